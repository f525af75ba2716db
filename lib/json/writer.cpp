#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace kestro::json {

namespace {

constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// ASCII that a string writes as it is.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 0x80; ++c) t[c] = !kNeedsEscape[c];
  return t;
}();

template <class Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// The length of the longest prefix of printable ASCII that a string writes as it is, eight bytes
// at a time while no byte of a word needs a look (non-ASCII, a control, '"' or '\\').
size_t plain_prefix(std::string_view s) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  auto has_zero_byte = [](uint64_t v) { return (v - kOnes) & ~v; };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    uint64_t below_space = (w - kOnes * 0x20) & ~w;
    uint64_t look =
        w | below_space | has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\'));
    if ((look & kHighs) != 0) break;
  }
  while (i < s.size() && kPlainAscii[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  // Most texts are printable ASCII: one pass finds the first byte that is not.
  size_t plain = plain_prefix(s);
  if (plain == s.size()) {
    // One growth for the quotes and the bytes between them.
    const size_t at = out.size();
    out.append(s.size() + 2, '"');
    if (!s.empty()) std::memcpy(out.data() + at + 1, s.data(), s.size());
    return;
  }
  // The ASCII run before it cannot be part of an ill-formed sequence.
  if (!unicode::is_valid_utf8(s.substr(plain))) {
    // A JSON text is UTF-8: ill-formed bytes are written as U+FFFD.
    append_json_string(out, unicode::to_valid_utf8_lossy(s));
    return;
  }
  constexpr const char* kHex = ascii::kHexLower;
  out += '"';
  size_t run = 0;
  for (size_t i = plain; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void JsonWriter::newline_indent(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (style_ == Style::pretty) newline_indent(counts_.size());
}

JsonWriter& JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  counts_.push_back(0);
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  bool empty = counts_.back() == 0;
  counts_.pop_back();
  if (style_ == Style::pretty && !empty) newline_indent(counts_.size());
  out_ += bracket;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  return *this;
}

JsonWriter& JsonWriter::number(uint64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

JsonWriter& JsonWriter::number(int64_t v) {
  before_value();
  append_integer(out_, v);
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  before_value();
  if (std::isfinite(v)) {
    append_double(out_, v);
  } else {
    out_ += "null";
  }
  return *this;
}

JsonWriter& JsonWriter::number(const JsonNumber& n) {
  if (numbers_ == NumberForm::source_text && !n.source_text().empty()) {
    before_value();
    out_ += n.source_text();
    return *this;
  }
  switch (n.kind()) {
    case JsonNumber::Kind::unsigned_integer:
      return number(*n.as_u64());
    case JsonNumber::Kind::signed_integer:
      return number(*n.as_i64());
    case JsonNumber::Kind::floating:
      break;
  }
  return number(n.as_f64());
}

JsonWriter& JsonWriter::value(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::null:
      return null();
    case JsonValue::Type::boolean:
      return boolean(*v.as_bool());
    case JsonValue::Type::number:
      return number(*v.as_number());
    case JsonValue::Type::string:
      return string(*v.as_string());
    case JsonValue::Type::array:
      begin_array();
      for (const JsonValue& e : *v.as_array()) value(e);
      return end_array();
    case JsonValue::Type::object:
      begin_object();
      for (const auto& [k, e] : *v.as_object()) key(k).value(e);
      return end_object();
  }
  return *this;
}

std::string to_compact_json(const JsonValue& value, NumberForm numbers) {
  std::string out;
  JsonWriter(out, numbers).value(value);
  return out;
}

std::string to_pretty_json(const JsonValue& value, NumberForm numbers) {
  std::string out;
  JsonWriter(out, numbers, JsonWriter::Style::pretty).value(value);
  return out;
}

}  // namespace kestro::json
