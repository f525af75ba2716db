#include "types/net_collect.hpp"

#include <array>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "types/overloaded.hpp"
#include "types/types_error.hpp"

namespace kestro::types {

namespace {

constexpr std::array<std::string_view, 3> kLocationJson = {"http.header", "http.body",
                                                           "http.identity"};
constexpr std::array<std::string_view, 3> kLocationDisplay = {"header", "body", "identity"};
constexpr std::array<std::string_view, 3> kFormatJson = {"text", "json",
                                                         "aws.signature.v4.accessKeyId"};

template <class Enum, size_t N>
std::optional<Enum> lookup(const std::array<std::string_view, N>& names, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

std::unexpected<Error> collect_error(std::string message) {
  return fail(TypesError::CollectRequest, std::move(message));
}

// Rendering in the style of a pretty-printed debug dump: every item on its own line, four spaces
// deeper than its container, followed by a comma.
class DebugWriter {
 public:
  void open(std::string_view name, char bracket) {
    line();
    out_ += name;
    out_ += bracket;
    ++depth_;
  }
  void close(char bracket) {
    --depth_;
    line();
    out_ += bracket;
    if (depth_ > 0) out_ += ',';
  }
  void quoted(std::string_view text) {
    line();
    append_debug_quoted(out_, text);
    out_ += ',';
  }
  void path(const HttpPath& p) {
    open("HttpPath ", '{');
    if (p.segments.empty()) {
      line();
      out_ += "segments: [],";
    } else {
      open("segments: ", '[');
      for (const auto& s : p.segments) quoted(s);
      close(']');
    }
    close('}');
  }
  std::string take() && { return std::move(out_); }

 private:
  void line() {
    if (!out_.empty()) out_ += '\n';
    out_.append(4 * depth_, ' ');
  }
  std::string out_;
  size_t depth_ = 0;
};

}  // namespace

std::optional<CollectLocation> collect_location_from_json(std::string_view name) noexcept {
  return lookup<CollectLocation>(kLocationJson, name);
}
std::optional<DataFormat> data_format_from_json(std::string_view name) noexcept {
  return lookup<DataFormat>(kFormatJson, name);
}
std::string_view json_name(CollectLocation l) noexcept {
  return kLocationJson[static_cast<size_t>(l)];
}
std::string_view json_name(DataFormat f) noexcept { return kFormatJson[static_cast<size_t>(f)]; }
std::string_view display_name(CollectLocation l) noexcept {
  return kLocationDisplay[static_cast<size_t>(l)];
}
std::string_view display_name(DataFormat f) noexcept { return json_name(f); }

Result<ValidatedHttpCollectRequest> validate_http_collect_request(
    HttpCollectRequestUnchecked request) {
  if (request.path.segments.empty()) {
    return collect_error("Non-empty path to data required for valid HTTP collect requests");
  }
  switch (request.type) {
    case CollectLocation::Body:
      if (request.format != DataFormat::Json) {
        return collect_error(
            fmt::format("Body collect requests must have a json format, but provided format was {}",
                        display_name(request.format)));
      }
      return NonIdentityHttpCollectRequest(BodyAsJson{std::move(request.path)});
    case CollectLocation::Identity:
      if (request.format != DataFormat::Json) {
        return collect_error(fmt::format(
            "Identity collect requests must have a json format, but provided format was {}",
            display_name(request.format)));
      }
      return IdentityAsJson{std::move(request.path)};
    case CollectLocation::Header:
      break;
  }
  if (request.path.segments.size() > 1) {
    return collect_error(fmt::format(
        "Expected a single segment for HTTP {} collect request, but provided path was {}",
        display_name(request.type), request.path.text()));
  }
  std::string name = std::move(request.path.segments.front());
  switch (request.format) {
    case DataFormat::Text:
      return NonIdentityHttpCollectRequest(HeaderAsText{std::move(name)});
    case DataFormat::AwsSignatureV4AccessKeyId:
      return NonIdentityHttpCollectRequest(HeaderAsAWSSignatureV4AccessKeyId{std::move(name)});
    case DataFormat::Json:
      break;
  }
  return collect_error(fmt::format(
      "Header collect requests must have a text or aws sigv4 format, but provided format was {}",
      display_name(request.format)));
}

Result<IdentityHttpCollectRequest> require_identity_collect_request(
    ValidatedHttpCollectRequest request) {
  if (auto* identity = std::get_if<IdentityHttpCollectRequest>(&request)) {
    return std::move(*identity);
  }
  return collect_error("Expected an identity HTTP collect request, found " + debug_string(request));
}

Result<NonIdentityHttpCollectRequest> require_non_identity_collect_request(
    ValidatedHttpCollectRequest request) {
  if (auto* base = std::get_if<NonIdentityHttpCollectRequest>(&request)) return std::move(*base);
  return collect_error("Expected a non-identity HTTP collect request, found " +
                       debug_string(request));
}

HttpCollectRequestUnchecked HttpCollectRequestUnchecked::from_validated(
    ValidatedHttpCollectRequest request) {
  auto header = [](DataFormat format, std::string name) {
    return HttpCollectRequestUnchecked{CollectLocation::Header, format,
                                       HttpPath{{std::move(name)}}};
  };
  return std::visit(
      Overloaded{[&](NonIdentityHttpCollectRequest& base) {
                   return std::visit(
                       Overloaded{[&](HeaderAsText& r) {
                                    return header(DataFormat::Text, std::move(r.name));
                                  },
                                  [&](HeaderAsAWSSignatureV4AccessKeyId& r) {
                                    return header(DataFormat::AwsSignatureV4AccessKeyId,
                                                  std::move(r.name));
                                  },
                                  [](BodyAsJson& r) {
                                    return HttpCollectRequestUnchecked{
                                        CollectLocation::Body, DataFormat::Json, std::move(r.path)};
                                  }},
                       base);
                 },
                 [](IdentityAsJson& r) {
                   return HttpCollectRequestUnchecked{CollectLocation::Identity, DataFormat::Json,
                                                      std::move(r.path)};
                 }},
      request);
}

std::string debug_string(const ValidatedHttpCollectRequest& request) {
  DebugWriter w;
  std::visit(Overloaded{[&](const NonIdentityHttpCollectRequest& base) {
                          w.open("NonIdentity", '(');
                          std::visit(Overloaded{[&](const HeaderAsText& r) {
                                                  w.open("HeaderAsText", '(');
                                                  w.quoted(r.name);
                                                },
                                                [&](const HeaderAsAWSSignatureV4AccessKeyId& r) {
                                                  w.open("HeaderAsAWSSignatureV4AccessKeyId", '(');
                                                  w.quoted(r.name);
                                                },
                                                [&](const BodyAsJson& r) {
                                                  w.open("BodyAsJson", '(');
                                                  w.path(r.path);
                                                }},
                                     base);
                        },
                        [&](const IdentityAsJson& r) {
                          w.open("Identity", '(');
                          w.open("IdentityAsJson", '(');
                          w.path(r.path);
                        }},
             request);
  w.close(')');
  w.close(')');
  return std::move(w).take();
}

CollectedHttpData CollectedHttpData::from_request(ValidatedHttpCollectRequest request,
                                                  std::optional<std::string> value) {
  auto raw = HttpCollectRequestUnchecked::from_validated(std::move(request));
  return CollectedHttpData{raw.type, std::move(raw.path), std::move(value)};
}

void CollectedHttpData::write_json(json::JsonWriter& writer) const {
  writer.begin_object().key("type").string(json_name(type)).key("path").string(path.text());
  writer.key("value");
  if (value) {
    writer.string(*value);
  } else {
    writer.null();
  }
  writer.end_object();
}

}  // namespace kestro::types
