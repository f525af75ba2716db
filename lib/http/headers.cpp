#include "http/headers.hpp"

#include <algorithm>
#include "base/ascii.hpp"

namespace kestro::http {

namespace {

std::string lower_name(std::string_view name) { return ascii::to_lower_copy(name); }

Status check(std::string_view name, std::string_view value) {
  if (!is_token(name)) return fail(HttpError::InvalidHeaderName, "invalid HTTP header name");
  // The value may be a credential: never quote it.
  if (!has_no_cr_lf_nul(value)) {
    return fail(HttpError::InvalidHeaderValue,
                "invalid HTTP header value for header '" + std::string(name) + "'");
  }
  return {};
}

}  // namespace

bool is_token_char(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool is_field_value(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return ascii::is_visible_or_blank(c) || static_cast<unsigned char>(c) >= 0x80;
  });
}

bool has_no_cr_lf_nul(std::string_view text) noexcept {
  // One pass over the bytes (a set search would look each byte up in the set).
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

Status HeaderMap::append(std::string_view name, std::string_view value, bool sensitive) {
  if (auto ok = check(name, value); !ok) return ok;
  entries_.push_back({lower_name(name), std::string(value), sensitive});
  return {};
}

Status HeaderMap::set(std::string_view name, std::string_view value, bool sensitive) {
  if (auto ok = check(name, value); !ok) return ok;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const HeaderEntry& e) { return ascii::iequals(e.name, name); });
  if (it == entries_.end()) {
    entries_.push_back({lower_name(name), std::string(value), sensitive});
    return {};
  }
  it->value.assign(value);
  it->sensitive = sensitive;
  auto rest = std::remove_if(std::next(it), entries_.end(),
                             [&](const HeaderEntry& e) { return ascii::iequals(e.name, name); });
  entries_.erase(rest, entries_.end());
  return {};
}

size_t HeaderMap::remove(std::string_view name) {
  auto rest = std::remove_if(entries_.begin(), entries_.end(),
                             [&](const HeaderEntry& e) { return ascii::iequals(e.name, name); });
  auto removed = static_cast<size_t>(entries_.end() - rest);
  entries_.erase(rest, entries_.end());
  return removed;
}

const HeaderEntry* HeaderMap::find(std::string_view name) const noexcept {
  for (const auto& e : entries_) {
    if (ascii::iequals(e.name, name)) return &e;
  }
  return nullptr;
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const noexcept {
  const HeaderEntry* e = find(name);
  if (e == nullptr) return std::nullopt;
  return e->value;
}

std::vector<std::string_view> HeaderMap::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (ascii::iequals(e.name, name)) out.push_back(e.value);
  }
  return out;
}

std::string HeaderMap::debug_string() const {
  std::string out;
  for (const auto& e : entries_) {
    if (!out.empty()) out += '\n';
    out += e.name;
    out += ": ";
    out += e.sensitive ? std::string_view("Sensitive") : std::string_view(e.value);
  }
  return out;
}

}  // namespace kestro::http
