// Re-signing a client's request as the signatory filter does (`resign_request`): the method,
// request target, headers and body come from the tool, the credentials are fixed. The first
// byte picks the signature (bit 0: V4a instead of V4) and the service (bit 1: "s3", with its
// single encoding and no path normalisation, instead of "execute-api"); then come the method
// line, the target line, header lines "name: value" up to an empty line, and the body.
//
// Signing never throws; a signed request carries one authorization header of the version's
// algorithm naming the key id, every header value stays free of CR, LF and NUL, and the secret
// appears in no header, in the target, nor in an error. The body is then read to its end, as
// the upstream connection reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "aws/resign.hpp"
#include "http/body.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestro;

constexpr std::string_view kKeyId = "AKIDEXAMPLE";
constexpr std::string_view kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

std::string_view next_line(std::string_view& text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::Request request;
  request.head.method = std::string(next_line(text));
  auto uri = http::RequestUri::parse(next_line(text));
  if (!uri) return 0;
  request.head.uri = std::move(*uri);
  while (!text.empty()) {
    std::string_view line = next_line(text);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return 0;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    if (!request.head.headers.append(line.substr(0, colon), value)) return 0;
  }
  request.body = http::memory_body(std::string(text));

  const auto version =
      (flags & 1) != 0 ? aws::AwsSignatureVersion::V4a : aws::AwsSignatureVersion::V4;
  auto params = aws::build_signing_params(
      version, (flags & 2) != 0 ? "s3" : "execute-api", "us-east-1",
      aws::AwsCredentials(std::string(kKeyId), std::string(kSecret), std::nullopt),
      aws::SigningTime(std::chrono::seconds(1'700'000'000)));
  if (!params) std::abort();

  asio::io_context io;
  std::optional<Status> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          outcome = co_await aws::resign_request(request, *params);
          // The body as the upstream connection reads it: a streamed upload re-signs each chunk.
          if (*outcome) (void)co_await http::collect_body(*request.body);
        } catch (...) {
          std::abort();
        }
      },
      asio::detached);
  io.run();
  if (!outcome) std::abort();
  // A tool may well send the secret's text itself; only a secret that was not in the input
  // can have come from the signer.
  const bool secret_given =
      std::string_view(reinterpret_cast<const char*>(data), size).find(kSecret) !=
      std::string_view::npos;
  if (!*outcome) {
    if (!secret_given && format_error_chain(outcome->error()).find(kSecret) != std::string::npos) {
      std::abort();
    }
    return 0;
  }
  size_t authorizations = 0;
  for (const auto& field : request.head.headers.entries()) {
    if (!http::has_no_cr_lf_nul(field.value)) std::abort();
    if (!secret_given && field.value.find(kSecret) != std::string::npos) std::abort();
    if (field.name == "authorization") {
      ++authorizations;
      if (!field.value.starts_with(aws::algorithm_text(version))) std::abort();
      if (field.value.find(kKeyId) == std::string::npos) std::abort();
    }
  }
  if (authorizations != 1) std::abort();
  if (!secret_given && request.head.uri.to_string().find(kSecret) != std::string::npos)
    std::abort();
  return 0;
}
