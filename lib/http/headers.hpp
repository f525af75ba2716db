#pragma once
// The header map of HTTP requests, responses and trailers.
//
// Names are case-insensitive and stored lower-case; a name may carry several values, and the map
// keeps every (name, value) pair in insertion order. A value may be marked sensitive so that
// diagnostic renderings never show it. The map refuses names that are not RFC 9110 tokens and
// values holding CR, LF or NUL, so nothing placed in it can split a message on the wire.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/error.hpp"

namespace kestro::http {

// An RFC 9110 token character (tchar): a letter, a digit or one of !#$%&'*+-.^_`|~.
bool is_token_char(unsigned char c) noexcept;
// An RFC 9110 token: one or more token characters (what a header name is).
//   is_token("Content-Type")  // true; false for "", "a b" and "a:b"
bool is_token(std::string_view text) noexcept;
// The bytes of an RFC 9110 field value: each one a tab, a space, visible ASCII (0x21-0x7E) or
// obs-text (0x80-0xFF); so no control byte but the tab, and no DEL. Leading and trailing
// whitespace is not looked at.
//   is_field_value("a\tb \x80")  // true; false for "a\x01" and "a\x7f"
bool is_field_value(std::string_view text) noexcept;
// No CR, LF or NUL byte: what a header map accepts as a value (nothing in it can split a
// message); any other byte may appear.
bool has_no_cr_lf_nul(std::string_view text) noexcept;

struct HeaderEntry {
  std::string name;  // lower-case
  std::string value;
  bool sensitive = false;
};

class HeaderMap {
 public:
  // Adds one more value for `name`.
  Status append(std::string_view name, std::string_view value, bool sensitive = false);
  // Replaces every value of `name` with this one (kept at the place of the first old value).
  Status set(std::string_view name, std::string_view value, bool sensitive = false);
  // Removes every value of `name`; returns how many were removed.
  size_t remove(std::string_view name);

  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }
  // The first value of `name`.
  std::optional<std::string_view> first(std::string_view name) const noexcept;
  const HeaderEntry* find(std::string_view name) const noexcept;
  // Every value of `name`, in order.
  std::vector<std::string_view> all(std::string_view name) const;

  std::span<const HeaderEntry> entries() const noexcept { return entries_; }
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }
  // Room for `n` entries without regrowing.
  void reserve(size_t n) { entries_.reserve(n); }

  // "name: value" lines joined by "\n"; sensitive values show as "Sensitive".
  std::string debug_string() const;

 private:
  std::vector<HeaderEntry> entries_;
};

}  // namespace kestro::http
