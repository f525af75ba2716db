#pragma once
// Template variables inside free text: a "$" followed by the longest run of Unicode word
// characters (UTS #18 `\w`), for example the TOKEN of "Bearer $TOKEN". The scanners are
// hand-written: a memchr for "$" over the text, ASCII word characters tested inline and ICU
// consulted only for bytes of 0x80 and above. Invalid UTF-8 counts as non-word characters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestro::types {

// One template variable found in a text: [begin, end) covers the "$" and the name.
struct TemplateMatch {
  size_t begin;
  size_t end;
  std::string_view name;  // a view into the scanned text, without the "$"
};

// The leftmost template variable that starts at or after `from`.
std::optional<TemplateMatch> next_template_variable(std::string_view text,
                                                    size_t from = 0) noexcept;

// Whether the whole text is exactly one "$" followed by one or more word characters.
bool is_template_variable(std::string_view text) noexcept;

// The name of the first template variable, as a view into `text`.
std::optional<std::string_view> find_template_variable(std::string_view text) noexcept;

// The names of all template variables, left to right, duplicates kept.
std::vector<std::string> template_variables(std::string_view text);

// The result of a replacement: either the caller's own input (nothing was replaced, nothing was
// allocated) or a new text. A borrowed result views the input and must not outlive it.
class ReplacedText {
 public:
  explicit ReplacedText(std::string_view borrowed) noexcept : text_(borrowed) {}
  explicit ReplacedText(std::string owned) noexcept : text_(std::move(owned)) {}

  bool is_owned() const noexcept { return std::holds_alternative<std::string>(text_); }
  std::string_view view() const noexcept {
    if (const auto* s = std::get_if<std::string>(&text_)) return *s;
    return std::get<std::string_view>(text_);
  }
  // The text as an owned string; copies only when the result was borrowed.
  std::string into_owned() && {
    if (auto* s = std::get_if<std::string>(&text_)) return std::move(*s);
    return std::string(std::get<std::string_view>(text_));
  }

 private:
  std::variant<std::string_view, std::string> text_;
};

// Every template variable, whatever its name, replaced by `value` (inserted literally).
ReplacedText replace_template_variable(std::string_view text, std::string_view value);

// As above, but nothing when the result would be longer than `limit` bytes; the work stops
// there, so a short text of many variables cannot grow without bound.
std::optional<ReplacedText> replace_template_variable_within(std::string_view text,
                                                             std::string_view value, size_t limit);

// Every occurrence of the variable `name` (the whole run of word characters must equal it)
// replaced by `value`; other variables are left as they are.
ReplacedText replace_named_template_variable(std::string_view text, std::string_view name,
                                             std::string_view value);

// Whether a variable is one that the proxy's edge functions supply ("PROXY_" prefix).
constexpr bool is_edge_function_variable(std::string_view name) noexcept {
  return name.starts_with("PROXY_");
}

}  // namespace kestro::types
