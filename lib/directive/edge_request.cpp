#include "directive/edge_request.hpp"

#include "base/ascii.hpp"
#include "http/headers.hpp"
#include "json/writer.hpp"
#include "types/net_http.hpp"

namespace kestro::directive {

Result<PreparedRequest> build_request(const HttpRequestFunctionParts& parts,
                                      std::shared_ptr<const Clocks> clocks) {
  std::string text = std::string(parts.tls ? "https" : "http") + "://" + parts.host + ":" +
                     std::to_string(parts.port) + parts.path.value_or("");
  auto url = url::Url::parse(text);
  if (!url) return pass_error(url);

  http::ClientSettings settings;
  settings.clocks = std::move(clocks);
  settings.connect_timeout = Duration::from_secs(parts.timeout_connect);
  settings.total_timeout = Duration::from_secs(parts.timeout);
  auto client = http::Client::create(std::move(settings));
  if (!client) return pass_error(client);

  http::ClientRequest request;
  request.method = std::string(types::method_name(parts.method));
  request.url = std::move(*url);
  std::optional<Error> header_error;
  for (const auto& h : parts.headers) {
    if (http::is_token(h.key) && !http::is_field_value(h.value)) {
      const std::string name = ascii::to_lower_copy(h.key);
      header_error = Error(http::HttpError::InvalidHeaderValue,
                           "invalid value for HTTP header \"" + name + "\"");
    } else if (auto ok = request.headers.append(h.key, h.value); !ok) {
      header_error = ok.error();
    }
    if (header_error) break;
  }
  for (const auto& q : parts.query_params) request.url.append_form_pair(q.key, q.value);
  if (parts.body_template) {
    const auto& body = *parts.body_template;
    if (body.kind == HttpBodyTemplate::Kind::Json) {
      request.body = json::to_compact_json(body.json, json::NumberForm::standard);
      if (!header_error && !request.headers.contains("content-type")) {
        (void)request.headers.append("content-type", "application/json");
      }
    } else {
      request.body = body.text;
    }
  }
  if (header_error) {
    return PreparedRequest(std::move(*client),
                           std::unexpected(Error::with_context(http::ClientError::InvalidRequest,
                                                               "error building the request",
                                                               std::move(*header_error))));
  }
  return PreparedRequest(std::move(*client), std::move(request));
}

}  // namespace kestro::directive
