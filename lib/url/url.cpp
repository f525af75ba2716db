#include "url/url.hpp"

#include <algorithm>

#include "url/percent.hpp"

namespace kestro::url {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }
char lower(int c) noexcept { return static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c); }

bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// "." or "%2e" in any case.
bool is_single_dot(std::string_view s) noexcept { return s == "." || equals_ignore_case(s, "%2e"); }

// "..", ".%2e", "%2e." or "%2e%2e" in any case.
bool is_double_dot(std::string_view s) noexcept {
  switch (s.size()) {
    case 2: return s == "..";
    case 4: return equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.");
    case 6: return equals_ignore_case(s, "%2e%2e");
    default: return false;
  }
}

bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Trims C0 controls and spaces at both ends and removes tabs and newlines; reads ill-formed
// UTF-8 as U+FFFD. Returns a view of `input` when nothing changes, else of `owned`.
std::string_view preprocess(std::string_view input, std::string& owned) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  bool has_tab_or_newline = false, has_non_ascii = false;
  for (char c : input) {
    has_tab_or_newline |= c == '\t' || c == '\n' || c == '\r';
    has_non_ascii |= static_cast<unsigned char>(c) >= 0x80;
  }
  if (!has_tab_or_newline && !has_non_ascii) return input;
  std::string stripped;
  if (has_tab_or_newline) {
    stripped.reserve(input.size());
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') stripped.push_back(c);
    input = stripped;
  }
  if (has_non_ascii) {
    append_utf8_lossy(owned, input);
  } else {
    owned = std::move(stripped);
  }
  return owned;
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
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
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  std::uint32_t port_value = 0;  // saturates above the largest port; leading zeros allowed
  bool port_digits = false;
  State state = State::SchemeStart;

  // Whether c ends an authority, a host or a port.
  auto ends_authority = [&](int c) {
    return c == kEof || c == '/' || c == '?' || c == '#' || (url.special_ && c == '\\');
  };
  auto shorten_path = [&] {
    if (url.scheme_ == "file" && url.path_.size() == 3 && url.path_.rfind('/') == 0 &&
        is_alpha(url.path_[1]) && url.path_[2] == ':')
      return;
    size_t slash = url.path_.rfind('/');
    if (slash != std::string::npos) url.path_.erase(slash);
  };

  // `p` is unsigned; stepping back from 0 wraps and the loop's ++p brings it back to 0.
  for (size_t p = 0; p <= n; ++p) {
    const int c = p < n ? static_cast<unsigned char>(in[p]) : kEof;
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(c));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          url.special_ = is_special_scheme(url.scheme_);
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
        } else {
          buffer.clear();
          state = State::NoScheme;
          p = static_cast<size_t>(-1);  // start over from the first code point
        }
        break;

      case State::NoScheme:
        return fail(UrlError::RelativeUrlWithoutBase);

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

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_append(password_token_seen ? url.password_ : url.username_,
                                  std::string_view(&b, 1), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen && buffer.empty()) return fail(UrlError::EmptyHost);
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail(UrlError::EmptyHost);
          auto host = parse_host(buffer, !url.special_);
          if (!host) return std::unexpected(std::move(host.error()));
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (ends_authority(c)) {
          --p;
          if (url.special_ && buffer.empty()) return fail(UrlError::EmptyHost);
          auto host = parse_host(buffer, !url.special_);
          if (!host) return std::unexpected(std::move(host.error()));
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          port_value = std::min<std::uint32_t>(port_value * 10 + static_cast<std::uint32_t>(c - '0'),
                                               65536);
          port_digits = true;
        } else if (ends_authority(c)) {
          if (port_digits) {
            if (port_value > 65535) return fail(UrlError::InvalidPort);
            auto port = static_cast<std::uint16_t>(port_value);
            if (default_port(url.scheme_) == port) {
              url.port_.reset();
            } else {
              url.port_ = port;
            }
          }
          state = State::PathStart;
          --p;
        } else {
          return fail(UrlError::InvalidPort);
        }
        break;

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
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment; buffer goes on to the
            // path state as it is.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_ = EmptyHost{};
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(std::move(host.error()));
            if (auto* d = std::get_if<Domain>(&*host); d && d->name == "localhost") {
              url.host_ = EmptyHost{};
            } else {
              url.host_ = std::move(*host);
            }
            buffer.clear();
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

      case State::Path:
        if (c == kEof || c == '/' || (url.special_ && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special_ && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) url.path_.push_back('/');
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path_.push_back('/');
          } else {
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.path_.push_back('/');
            url.path_.append(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::Fragment;
          }
        } else {
          // The rest of the segment in one go.
          size_t end = p;
          while (end < n && in[end] != '/' && in[end] != '?' && in[end] != '#' &&
                 !(url.special_ && in[end] == '\\'))
            ++end;
          percent_encode_append(buffer, in.substr(p, end - p), EncodeSet::Path);
          p = end - 1;
        }
        break;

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
