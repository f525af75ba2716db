#include "types/template_variables.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/unicode.hpp"

namespace kestro::types {

namespace {

// Word-class membership of the Basic Multilingual Plane, computed once from ICU: one bit test
// instead of several property lookups for each non-ASCII character of a name.
class BmpWordTable {
 public:
  BmpWordTable() {
    for (char32_t cp = 0; cp < 0x10000; ++cp) {
      if (unicode::is_word(cp)) bits_[cp >> 6] |= uint64_t{1} << (cp & 63);
    }
  }
  bool contains(char32_t cp) const noexcept { return (bits_[cp >> 6] >> (cp & 63)) & 1; }

 private:
  std::array<uint64_t, 0x10000 / 64> bits_{};
};

bool is_word(char32_t cp) noexcept {
  static const BmpWordTable table;
  return cp < 0x10000 ? table.contains(cp) : unicode::is_word(cp);
}

// The end of the run of word characters that starts at `pos` (pos itself when there is none).
size_t word_run_end(std::string_view text, size_t pos) noexcept {
  while (pos < text.size()) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (!unicode::is_ascii_word(c)) break;
      ++pos;
      continue;
    }
    // Two-byte sequences (Latin, Greek, Cyrillic, Hebrew, Arabic, combining marks) inline.
    if (c >= 0xC2 && c <= 0xDF && pos + 1 < text.size() &&
        (static_cast<unsigned char>(text[pos + 1]) & 0xC0) == 0x80) {
      if (!is_word(((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[pos + 1]) & 0x3Fu))) break;
      pos += 2;
      continue;
    }
    unicode::Decoded d = unicode::decode_utf8(text, pos);
    if (!d.valid || !is_word(d.code_point)) break;
    pos += d.length;
  }
  return pos;
}

// `text` with each variable for which `wanted(name)` holds replaced by `value`: a borrowed
// result when nothing qualifies, nothing when the result would exceed `limit` bytes (noticed
// before more than `limit` bytes are written).
template <class Wanted>
std::optional<ReplacedText> replace_matching(std::string_view text, std::string_view value,
                                             Wanted wanted, size_t limit) {
  std::optional<TemplateMatch> m = next_template_variable(text);
  while (m && !wanted(m->name)) m = next_template_variable(text, m->end);
  if (!m) return ReplacedText(text);
  std::string out;
  out.reserve(std::min(limit, text.size() + value.size()));
  size_t copied = 0;
  for (; m; m = next_template_variable(text, m->end)) {
    if (!wanted(m->name)) continue;
    size_t before = m->begin - copied;
    if (before > limit - out.size() || value.size() > limit - out.size() - before) {
      return std::nullopt;
    }
    out.append(text, copied, before);
    out.append(value);
    copied = m->end;
  }
  if (text.size() - copied > limit - out.size()) return std::nullopt;
  out.append(text, copied);
  return ReplacedText(std::move(out));
}

constexpr size_t kNoLimit = static_cast<size_t>(-1);

}  // namespace

std::optional<TemplateMatch> next_template_variable(std::string_view text, size_t from) noexcept {
  while (from < text.size()) {
    const void* hit = std::memchr(text.data() + from, '$', text.size() - from);
    if (hit == nullptr) return std::nullopt;
    size_t dollar = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    size_t end = word_run_end(text, dollar + 1);
    if (end > dollar + 1) {
      return TemplateMatch{dollar, end, text.substr(dollar + 1, end - dollar - 1)};
    }
    from = dollar + 1;
  }
  return std::nullopt;
}

bool is_template_variable(std::string_view text) noexcept {
  return text.size() >= 2 && text[0] == '$' && word_run_end(text, 1) == text.size();
}

std::optional<std::string_view> find_template_variable(std::string_view text) noexcept {
  if (auto m = next_template_variable(text)) return m->name;
  return std::nullopt;
}

std::vector<std::string> template_variables(std::string_view text) {
  std::vector<std::string> names;
  for (auto m = next_template_variable(text); m; m = next_template_variable(text, m->end)) {
    names.emplace_back(m->name);
  }
  return names;
}

ReplacedText replace_template_variable(std::string_view text, std::string_view value) {
  return *replace_matching(
      text, value, [](std::string_view) { return true; }, kNoLimit);
}

std::optional<ReplacedText> replace_template_variable_within(std::string_view text,
                                                             std::string_view value, size_t limit) {
  return replace_matching(
      text, value, [](std::string_view) { return true; }, limit);
}

ReplacedText replace_named_template_variable(std::string_view text, std::string_view name,
                                             std::string_view value) {
  return *replace_matching(
      text, value, [name](std::string_view found) { return found == name; }, kNoLimit);
}

}  // namespace kestro::types
