#pragma once
// URLs parsed and serialised by the URL Standard's basic URL parser (without a base URL).
//
// Special schemes (ftp, file, http, https, ws, wss) get the host rules of host.hpp, default-port
// elision, backslashes read as slashes and "." / ".." segments resolved; other schemes keep an
// opaque host and, without "//", an opaque path. Components are stored in their serialised
// (percent-encoded) form, so href() is the concatenation of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "url/error.hpp"
#include "url/host.hpp"

namespace kestro::url {

// 21 for ftp, 80 for http and ws, 443 for https and wss; none for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;
bool is_special_scheme(std::string_view scheme) noexcept;

class Url {
 public:
  // Parses an absolute URL. Leading and trailing C0 controls and spaces are trimmed, tabs and
  // newlines removed, and ill-formed UTF-8 read as U+FFFD. A text without a scheme fails with
  // "relative URL without a base".
  static Result<Url> parse(std::string_view input);

  // Lower case, without the ":".
  const std::string& scheme() const noexcept { return scheme_; }
  bool is_special() const noexcept { return special_; }
  const std::string& username() const noexcept { return username_; }
  const std::string& password() const noexcept { return password_; }
  // None for URLs without an authority, such as "mailto:x" or "foo:/x".
  const std::optional<Host>& host() const noexcept { return host_; }
  // The serialised host (IPv6 in brackets), empty when there is none.
  std::string host_text() const;
  // None when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  std::optional<std::uint16_t> port_or_known_default() const noexcept;
  // The serialised path: "/"-led segments, or the opaque path of e.g. "mailto:".
  const std::string& path() const noexcept { return path_; }
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // Without the leading "?" / "#"; none when absent, empty when the URL ends in "?" / "#".
  const std::optional<std::string>& query() const noexcept { return query_; }
  const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  void clear_query() noexcept { query_.reset(); }
  // Appends "name=value" to the query with the form-urlencoded serializer, after an "&" when the
  // query is not empty; a URL without a query gains one.
  void append_form_pair(std::string_view name, std::string_view value);

  // The URL serializer.
  std::string href() const;

  friend bool operator==(const Url&, const Url&) = default;

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  bool special_ = false;
  bool opaque_path_ = false;
};

}  // namespace kestro::url
