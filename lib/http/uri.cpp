#include "http/uri.hpp"

#include <algorithm>

namespace kestro::http {

namespace {

// Visible bytes (obs-text included), without the fragment mark.
bool valid_target_bytes(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c != 0x7f && c != '#';
  });
}

bool valid_scheme(std::string_view s) noexcept {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

bool valid_authority(std::string_view a) noexcept {
  // One pass over the bytes (a set search would look each byte up in the set).
  return !a.empty() && valid_target_bytes(a) &&
         std::none_of(a.begin(), a.end(), [](char c) { return c == '/' || c == '?'; });
}

std::unexpected<Error> invalid(std::string_view why) {
  return fail(HttpError::InvalidUri, "invalid request URI: " + std::string(why));
}

}  // namespace

Result<RequestUri> RequestUri::parse(std::string_view text) {
  if (text.empty()) return invalid("empty");
  if (!valid_target_bytes(text)) return invalid("forbidden character");
  RequestUri uri;
  if (text == "*") {
    uri.form_ = UriForm::Asterisk;
    uri.path_and_query_.clear();
    return uri;
  }
  if (text[0] == '/') {
    uri.path_and_query_.assign(text);
    return uri;
  }
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    if (!valid_authority(text)) return invalid("bad authority");
    uri.form_ = UriForm::Authority;
    uri.authority_.assign(text);
    uri.path_and_query_.clear();
    return uri;
  }
  std::string_view rest = text.substr(sep + 3);
  size_t end = std::min(rest.find('/'), rest.find('?'));
  if (end == std::string_view::npos) end = rest.size();
  return from_parts(text.substr(0, sep), rest.substr(0, end), rest.substr(end));
}

Result<RequestUri> RequestUri::from_parts(std::string_view scheme, std::string_view authority,
                                          std::string_view path_and_query) {
  if (!path_and_query.empty() && path_and_query[0] != '/' && path_and_query[0] != '?') {
    return invalid("path must start with '/'");
  }
  if (!valid_target_bytes(path_and_query)) return invalid("forbidden character");
  RequestUri uri;
  if (path_and_query.empty() || path_and_query[0] == '?') {
    uri.path_and_query_ = "/";
    uri.path_and_query_.append(path_and_query);
  } else {
    uri.path_and_query_.assign(path_and_query);
  }
  if (scheme.empty() && authority.empty()) return uri;
  if (!valid_scheme(scheme)) return invalid("bad scheme");
  if (!valid_authority(authority)) return invalid("bad authority");
  uri.form_ = UriForm::Absolute;
  uri.scheme_.assign(scheme);
  uri.authority_.assign(authority);
  return uri;
}

std::string_view RequestUri::path() const noexcept {
  std::string_view pq = path_and_query_;
  return pq.substr(0, pq.find('?'));
}

std::optional<std::string_view> RequestUri::query() const noexcept {
  std::string_view pq = path_and_query_;
  size_t q = pq.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return pq.substr(q + 1);
}

std::string_view RequestUri::host_and_port() const noexcept {
  std::string_view a = authority_;
  size_t at = a.rfind('@');
  return at == std::string_view::npos ? a : a.substr(at + 1);
}

std::string RequestUri::to_string() const {
  switch (form_) {
    case UriForm::Origin:
      return path_and_query_;
    case UriForm::Authority:
      return authority_;
    case UriForm::Asterisk:
      return "*";
    case UriForm::Absolute:
      break;
  }
  std::string out;
  out.reserve(scheme_.size() + 3 + authority_.size() + path_and_query_.size());
  out += scheme_;
  out += "://";
  out += authority_;
  out += path_and_query_;
  return out;
}

}  // namespace kestro::http
