#include "assessment/sts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace kestro::assessment {
namespace {

bool is_region_name(std::string_view region) {
  if (region.empty() || region.size() > 63) return false;
  bool group_open = false;  // inside a group of letters and digits
  for (char c : region) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      group_open = true;
    } else if (c == '-' && group_open) {
      group_open = false;
    } else {
      return false;
    }
  }
  return group_open;
}

// The text between the first <name> and the </name> after it.
std::optional<std::string_view> element_text(std::string_view xml, std::string_view name) {
  std::string open = fmt::format("<{}>", name);
  std::string close = fmt::format("</{}>", name);
  size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  size_t end = xml.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return xml.substr(start, end - start);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Result<std::string> sts_endpoint_host(std::string_view region) {
  if (!is_region_name(region)) return fail(StsError::InvalidRegion, "not a valid AWS region name");
  if (region.starts_with("cn-")) return fmt::format("sts.{}.amazonaws.com.cn", region);
  if (region.starts_with("us-isob-")) return fmt::format("sts.{}.sc2s.sgov.gov", region);
  if (region.starts_with("us-iso-")) return fmt::format("sts.{}.c2s.ic.gov", region);
  return fmt::format("sts.{}.amazonaws.com", region);
}

Result<TextMap> sign_sts_caller_identity(const aws::AwsCredentials& credentials,
                                         std::string_view region, std::string_view url,
                                         SystemTime time) {
  aws::SigningParams params;
  params.version = aws::AwsSignatureVersion::V4;
  params.service = "sts";
  params.region = std::string(region);
  params.identity = credentials;
  params.time = time;
  aws::SignableRequest request{"POST", url, {}};
  auto signed_request =
      aws::sign_request(request, params, aws::PayloadMode::bytes(kStsGetCallerIdentityBody));
  if (!signed_request)
    return std::unexpected(Error::with_context(StsError::Signing,
                                               "the GetCallerIdentity request could not be signed",
                                               std::move(signed_request.error())));
  TextMap headers;
  for (auto& header : signed_request->headers)
    headers.insert_or_assign(std::move(header.name), std::move(header.value));
  return headers;
}

Result<StsGetCallerIdentityRequestParameters> sts_request_parameters(
    const aws::AwsCredentials& credentials, std::string region, SystemTime time) {
  auto host = sts_endpoint_host(region);
  if (!host) return pass_error(host);
  auto headers =
      sign_sts_caller_identity(credentials, region, fmt::format("https://{}/", *host), time);
  if (!headers) return pass_error(headers);
  return StsGetCallerIdentityRequestParameters{std::move(*headers), std::move(region)};
}

Result<std::string> read_sts_account(std::string_view reply) {
  auto result = element_text(reply, "GetCallerIdentityResult");
  auto account = result ? element_text(*result, "Account") : std::nullopt;
  if (!account) return fail(StsError::Reply, "the GetCallerIdentity reply holds no account");
  std::string_view text = *account;
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  bool digits = text.size() == 12 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return fail(StsError::Reply, "the GetCallerIdentity reply holds no valid account");
  return std::string(text);
}

std::string read_sts_error_code(std::string_view reply) {
  auto code = element_text(reply, "Code");
  if (!code || code->empty() || code->size() > 64) return {};
  for (char c : *code)
    if (!is_letter_or_digit(c) && c != '.') return {};
  return std::string(*code);
}

}  // namespace kestro::assessment
