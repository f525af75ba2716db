#include "url/url.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "url/percent.hpp"

namespace kestro::url {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// "." or "%2e" in any case.
bool is_single_dot(std::string_view s) noexcept { return s == "." || ascii::iequals(s, "%2e"); }

// "..", ".%2e", "%2e." or "%2e%2e" in any case.
bool is_double_dot(std::string_view s) noexcept {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return ascii::iequals(s, ".%2e") || ascii::iequals(s, "%2e.");
    case 6:
      return ascii::iequals(s, "%2e%2e");
    default:
      return false;
  }
}

bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Trims C0 controls and spaces at both ends, reads ill-formed UTF-8 as U+FFFD and then removes
// tabs and newlines (in that order: a tab never joins the bytes around it into one character).
// Returns a view of `input` when nothing changes, else of `owned`.
std::string_view preprocess(std::string_view input, std::string& owned) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  bool has_tab_or_newline = false, has_non_ascii = false;
  for (char c : input) {
    has_tab_or_newline |= c == '\t' || c == '\n' || c == '\r';
    has_non_ascii |= static_cast<unsigned char>(c) >= 0x80;
  }
  const bool ill_formed = has_non_ascii && !unicode::is_valid_utf8(input);
  if (!has_tab_or_newline && !ill_formed) return input;
  std::string repaired;
  if (ill_formed) {
    append_utf8_lossy(repaired, input);
    input = repaired;
  }
  if (has_tab_or_newline) {
    owned.reserve(input.size());
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') owned.push_back(c);
  } else {
    owned = std::move(repaired);
  }
  return owned;
}

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "file" || default_port(scheme).has_value();
}

Result<Url> Url::parse(std::string_view raw) {
  std::string owned;
  const std::string_view in = preprocess(raw, owned);
  const size_t n = in.size();

  Url url;
  std::string buffer;  // the file host as it is read
  State state = State::SchemeStart;

  auto is_path_end = [&](char c) {
    return c == '/' || c == '?' || c == '#' || (url.special_ && c == '\\');
  };
  auto shorten_path = [&] {
    if (url.scheme_ == "file" && url.path_.size() == 3 && url.path_[0] == '/' &&
        is_alpha(url.path_[1]) && url.path_[2] == ':')
      return;
    size_t slash = url.path_.rfind('/');
    if (slash != std::string::npos) url.path_.erase(slash);
  };
  auto set_host = [&](std::string_view text) -> Status {
    auto host = parse_host(text, !url.special_);
    if (!host) return pass_error(host);
    url.host_ = std::move(*host);
    return {};
  };

  // `p` is unsigned; stepping back from 0 wraps and the loop's ++p brings it back to 0.
  for (size_t p = 0; p <= n; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in[p]) : kEof;
    switch (state) {
      case State::SchemeStart:
        // Without a base URL, a text that does not start with a scheme cannot be parsed.
        if (!is_alpha(c)) return fail(UrlError::RelativeUrlWithoutBase);
        state = State::Scheme;
        --p;
        break;

      case State::Scheme: {
        size_t end = p;
        while (end < n && (is_alpha(in[end]) || is_digit(in[end]) || in[end] == '+' ||
                           in[end] == '-' || in[end] == '.'))
          ++end;
        if (end == n || in[end] != ':') return fail(UrlError::RelativeUrlWithoutBase);
        url.scheme_.resize(end - p);
        std::transform(in.begin() + p, in.begin() + end, url.scheme_.begin(), ascii::to_lower);
        url.special_ = is_special_scheme(url.scheme_);
        p = end;
        if (url.scheme_ == "file") {
          state = State::File;
        } else if (url.special_) {
          state = State::SpecialAuthoritySlashes;
        } else if (p + 1 < n && in[p + 1] == '/') {
          state = State::PathOrAuthority;
          ++p;
        } else {
          url.opaque_path_ = true;
          state = State::OpaquePath;
        }
        break;
      }

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && p + 1 < n && in[p + 1] == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Authority: {
        // The authority, the userinfo before its last "@", the host up to a ":" outside
        // brackets and the port are taken as whole runs of the input.
        size_t end = p;
        while (end < n && !is_path_end(in[end])) ++end;
        std::string_view authority = in.substr(p, end - p);
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
          // Each "@" but the last, and each ":" but the first, is encoded as userinfo.
          std::string_view userinfo = authority.substr(0, at);
          size_t colon = userinfo.find(':');
          percent_encode_append(url.username_, userinfo.substr(0, colon), EncodeSet::Userinfo);
          if (colon != std::string_view::npos)
            percent_encode_append(url.password_, userinfo.substr(colon + 1), EncodeSet::Userinfo);
          authority.remove_prefix(at + 1);
          if (authority.empty()) return fail(UrlError::EmptyHost);
        }
        size_t colon = std::string_view::npos;
        bool inside_brackets = false;
        for (size_t i = 0; i < authority.size() && colon == std::string_view::npos; ++i) {
          if (authority[i] == '[') inside_brackets = true;
          if (authority[i] == ']') inside_brackets = false;
          if (authority[i] == ':' && !inside_brackets) colon = i;
        }
        std::string_view host = authority.substr(0, colon);
        if (host.empty() && (url.special_ || colon != std::string_view::npos))
          return fail(UrlError::EmptyHost);
        if (auto ok = set_host(host); !ok) return pass_error(ok);
        if (colon != std::string_view::npos) {
          std::string_view digits = authority.substr(colon + 1);
          std::uint32_t port = 0;  // leading zeros are allowed; saturates above the largest port
          for (char d : digits) {
            if (!is_digit(d)) return fail(UrlError::InvalidPort);
            port = std::min<std::uint32_t>(port * 10 + static_cast<std::uint32_t>(d - '0'), 65536);
          }
          if (port > 65535) return fail(UrlError::InvalidPort);
          if (!digits.empty() && default_port(url.scheme_) != port)
            url.port_ = static_cast<std::uint16_t>(port);
        }
        state = State::PathStart;
        p = end - 1;
        break;
      }

      case State::File:
        url.host_ = EmptyHost{};
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is read again as the first path segment.
            p -= buffer.size() + 1;
            state = State::Path;
          } else if (buffer.empty()) {
            --p;
            state = State::PathStart;
          } else {
            --p;
            if (auto ok = set_host(buffer); !ok) return pass_error(ok);
            if (auto* d = std::get_if<Domain>(&*url.host_); d && d->name == "localhost")
              url.host_ = EmptyHost{};
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (url.special_) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        // One segment per round, encoded straight into the path and taken out again when it is
        // a dot segment.
        size_t end = p;
        while (end < n && !is_path_end(in[end])) ++end;
        const size_t start = url.path_.size();
        url.path_.push_back('/');
        percent_encode_append(url.path_, in.substr(p, end - p), EncodeSet::Path);
        const std::string_view segment = std::string_view(url.path_).substr(start + 1);
        const int next = end < n ? static_cast<unsigned char>(in[end]) : kEof;
        const bool slash = next == '/' || (url.special_ && next == '\\');
        if (is_double_dot(segment)) {
          url.path_.resize(start);
          shorten_path();
          if (!slash) url.path_.push_back('/');
        } else if (is_single_dot(segment)) {
          url.path_.resize(start);
          if (!slash) url.path_.push_back('/');
        } else if (start == 0 && url.scheme_ == "file" && is_windows_drive_letter(segment)) {
          url.path_[2] = ':';
        }
        if (next == '?') {
          url.query_.emplace();
          state = State::Query;
        } else if (next == '#') {
          url.fragment_.emplace();
          state = State::Fragment;
        }
        p = end;
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.query_.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          size_t end = std::min(in.find_first_of("?#", p), n);
          percent_encode_append(url.path_, in.substr(p, end - p), EncodeSet::C0Control);
          p = end - 1;
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment_.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          size_t end = std::min(in.find('#', p), n);
          percent_encode_append(*url.query_, in.substr(p, end - p),
                                url.special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
          p = end - 1;
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          percent_encode_append(*url.fragment_, in.substr(p), EncodeSet::Fragment);
          p = n - 1;
        }
        break;
    }
  }
  return url;
}

std::string Url::host_text() const { return host_ ? to_string(*host_) : std::string(); }

std::optional<std::uint16_t> Url::port_or_known_default() const noexcept {
  return port_ ? port_ : default_port(scheme_);
}

void Url::append_form_pair(std::string_view name, std::string_view value) {
  if (!query_) query_.emplace();
  url::append_form_pair(*query_, name, value);
}

std::string Url::href() const {
  std::string out;
  out.reserve(scheme_.size() + username_.size() + password_.size() + path_.size() +
              (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0) + 64);
  out.append(scheme_);
  out.push_back(':');
  if (host_) {
    out.append("//");
    if (!username_.empty() || !password_.empty()) {
      out.append(username_);
      if (!password_.empty()) {
        out.push_back(':');
        out.append(password_);
      }
      out.push_back('@');
    }
    append_host(out, *host_);
    if (port_) {
      out.push_back(':');
      out.append(std::to_string(*port_));
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // Without this "/." the first empty segment would read back as an authority.
    out.append("/.");
  }
  out.append(path_);
  if (query_) {
    out.push_back('?');
    out.append(*query_);
  }
  if (fragment_) {
    out.push_back('#');
    out.append(*fragment_);
  }
  return out;
}

}  // namespace kestro::url
