#include "json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kestro::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Unexpected NumberToken::describe() const {
  switch (kind) {
    case Kind::unsigned_integer:
      return Unexpected::of_u64(u);
    case Kind::signed_integer:
      return Unexpected::of_i64(i);
    case Kind::floating:
      break;
  }
  return Unexpected::of_f64(f);
}

void position_of(std::string_view text, size_t p, uint64_t& line, uint64_t& column) {
  std::string_view head = text.substr(0, p);
  size_t last_lf = head.rfind('\n');
  size_t s = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  line = 1 + static_cast<uint64_t>(std::count(head.begin(), head.begin() + s, '\n'));
  column = p - s;
}

JsonTextReader::JsonTextReader(std::string_view text) noexcept : text_(text) {}

bool JsonTextReader::fail_memory() {
  std::string budget = memory_budget_ % (size_t{1} << 20) == 0
                           ? fmt::format("{} MiB", memory_budget_ >> 20)
                           : fmt::format("{} bytes", memory_budget_);
  return fail_syntax_pos("document exceeds the memory budget of " + budget, pos_);
}

size_t JsonTextReader::count_elements_ahead() const noexcept {
  size_t count = 0;
  size_t depth = 0;
  const size_t n = text_.size();
  for (size_t at = pos_; at < n; ++at) {
    switch (text_[at]) {
      case '"':
        for (++at; at < n && text_[at] != '"'; ++at)
          if (text_[at] == '\\') ++at;
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (depth == 0) return count;
        --depth;
        break;
      case ',':
        if (depth == 0) ++count;
        break;
      default:
        break;
    }
  }
  return 0;
}

bool JsonTextReader::charge_scratch_to(size_t capacity) {
  if (capacity <= scratch_charged_) return true;
  size_t before = scratch_charged_ > 15 ? heap_block_bytes(scratch_charged_ + 1) : 0;
  scratch_charged_ = capacity;
  return capacity <= 15 || charge_memory(heap_block_bytes(capacity + 1) - before);
}

bool JsonTextReader::grow_scratch(size_t need) {
  // Doubling, as the string itself would grow, but charged before the block is taken.
  size_t next = std::max(need, 2 * scratch_.capacity());
  if (!charge_scratch_to(next)) return false;
  scratch_.reserve(next);
  return charge_scratch_to(scratch_.capacity());
}

// --- Failures --------------------------------------------------------------------------------

bool JsonTextReader::fail_syntax_pos(std::string_view message, size_t p) {
  if (failed_) return false;
  failed_ = true;
  error_.message.assign(message);
  position_of(text_, std::min(p, text_.size()), error_.line, error_.column);
  return false;
}

bool JsonTextReader::fail_syntax_at(std::string_view message, size_t at) {
  return fail_syntax_pos(message, at + 1);
}

bool JsonTextReader::fail_eof(std::string_view message) {
  return fail_syntax_pos(message, text_.size());
}

bool JsonTextReader::fail_data(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_ = JsonReadError{std::move(message), 0, 0};
  // A message that already ends in " at line N column M" carries its own position.
  std::string_view m = error_.message;
  size_t col_at = m.rfind(" column ");
  size_t line_at = m.rfind(" at line ", col_at);
  if (col_at == std::string_view::npos || line_at == std::string_view::npos) return false;
  std::string_view line_digits = m.substr(line_at + 9, col_at - line_at - 9);
  std::string_view col_digits = m.substr(col_at + 8);
  auto all_digits = [](std::string_view d) {
    return !d.empty() && std::all_of(d.begin(), d.end(), is_digit);
  };
  if (!all_digits(line_digits) || !all_digits(col_digits)) return false;
  uint64_t line = 0, column = 0;
  auto r1 = std::from_chars(line_digits.data(), line_digits.data() + line_digits.size(), line);
  auto r2 = std::from_chars(col_digits.data(), col_digits.data() + col_digits.size(), column);
  if (r1.ec != std::errc() || r2.ec != std::errc()) return false;
  error_.line = line;
  error_.column = column;
  error_.message.resize(line_at);
  return false;
}

bool JsonTextReader::fail_data_here(std::string message) {
  fail_data(std::move(message));
  position_here();
  return false;
}

void JsonTextReader::position_here() noexcept {
  if (failed_ && error_.line == 0) position_of(text_, pos_, error_.line, error_.column);
}

void JsonTextReader::settle_in_object(char closing) {
  if (!failed_ || error_.line != 0) return;
  skip_whitespace();
  if (pos_ < text_.size() && text_[pos_] == closing) ++pos_;
  position_here();
}

void JsonTextReader::settle_in_list() {
  if (!failed_ || error_.line != 0) return;
  skip_whitespace();
  if (pos_ < text_.size()) {
    if (text_[pos_] == ']') {
      ++pos_;
    } else if (text_[pos_] == ',') {
      ++pos_;
      skip_whitespace();
    }
  }
  position_here();
}

// --- Values ----------------------------------------------------------------------------------

bool JsonTextReader::peek_value(char& c) {
  skip_whitespace();
  if (pos_ >= text_.size()) return fail_eof(kEofValue);
  c = text_[pos_];
  return true;
}

bool JsonTextReader::finish() {
  skip_whitespace();
  if (pos_ < text_.size()) return fail_syntax_at("trailing characters", pos_);
  return true;
}

bool JsonTextReader::peek_is_null() {
  skip_whitespace();
  return pos_ < text_.size() && text_[pos_] == 'n';
}

bool JsonTextReader::read_literal(std::string_view word) {
  ++pos_;
  for (size_t k = 1; k < word.size(); ++k, ++pos_) {
    if (pos_ >= text_.size()) return fail_eof(kEofValue);
    if (text_[pos_] != word[k]) return fail_syntax_at("expected ident", pos_);
  }
  return true;
}

// Checks the number grammar from the current offset. `int_end` receives the end of the integer
// part; `is_integer` whether there is neither fraction nor exponent. When `skipping`, a number cut
// short by the end of the text is "invalid number" rather than an EOF.
bool JsonTextReader::scan_number(bool skipping, size_t& int_end, bool& is_integer) {
  const size_t n = text_.size();
  auto need_digit = [&]() -> bool {
    if (pos_ >= n) return skipping ? fail_eof("invalid number") : fail_eof(kEofValue);
    if (!is_digit(text_[pos_])) return fail_syntax_at("invalid number", pos_);
    return true;
  };
  if (text_[pos_] == '-') ++pos_;
  if (!need_digit()) return false;
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(text_[pos_])) return fail_syntax_at("invalid number", pos_);
  } else {
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  int_end = pos_;
  is_integer = true;
  if (pos_ < n && text_[pos_] == '.') {
    is_integer = false;
    ++pos_;
    if (!need_digit()) return false;
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_integer = false;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!need_digit()) return false;
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  return true;
}

bool JsonTextReader::read_number(NumberToken& out) {
  size_t start = pos_;
  size_t int_end = 0;
  bool is_integer = false;
  if (!scan_number(false, int_end, is_integer)) return false;
  std::string_view text = text_.substr(start, pos_ - start);
  out.text = text;
  bool negative = text.front() == '-';
  if (is_integer) {
    uint64_t magnitude = 0;
    bool overflow = false;
    for (size_t k = negative ? 1 : 0; k < text.size(); ++k) {
      auto d = static_cast<uint64_t>(text[k] - '0');
      if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        out.kind = NumberToken::Kind::unsigned_integer;
        out.u = magnitude;
        return true;
      }
      if (magnitude != 0 && magnitude <= (uint64_t{1} << 63)) {
        out.kind = NumberToken::Kind::signed_integer;
        out.i = static_cast<int64_t>(0 - magnitude);
        return true;
      }
    }
  }
  // A double, correctly rounded from all digits.
  out.kind = NumberToken::Kind::floating;
  double value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: the decimal magnitude (position of the first significant digit plus
    // the exponent) tells them apart. The exponent saturates, so any number of digits is fine.
    int64_t exponent = 0;
    size_t e_at = text.find_first_of("eE");
    if (e_at != std::string_view::npos) {
      size_t k = e_at + 1;
      bool exp_negative = text[k] == '-';
      if (text[k] == '+' || text[k] == '-') ++k;
      for (; k < text.size(); ++k)
        exponent = std::min<int64_t>(exponent * 10 + (text[k] - '0'), int64_t{1} << 40);
      if (exp_negative) exponent = -exponent;
    }
    std::string_view mantissa =
        text.substr(negative ? 1 : 0, std::min(e_at, text.size()) - (negative ? 1 : 0));
    size_t dot = mantissa.find('.');
    size_t int_len = dot == std::string_view::npos ? mantissa.size() : dot;
    size_t first = mantissa.find_first_not_of("0.");
    int64_t scale = first == std::string_view::npos
                        ? 0
                        : (first < int_len ? static_cast<int64_t>(int_len - first)
                                           : -static_cast<int64_t>(first - int_len - 1));
    if (first != std::string_view::npos && scale + exponent > 0)
      return fail_syntax_at("number out of range", pos_ - 1);
    value = negative ? -0.0 : 0.0;
  } else if (std::isinf(value)) {
    return fail_syntax_at("number out of range", pos_ - 1);
  }
  out.f = value;
  return true;
}

bool JsonTextReader::describe_next(Unexpected& out) {
  char c = 0;
  if (!peek_value(c)) return false;
  switch (c) {
    case '"': {
      std::string_view s;
      if (!read_string(s)) return false;
      out = Unexpected::of_string(s);
      return true;
    }
    case 't':
      out = Unexpected::of_bool(true);
      return read_literal("true");
    case 'f':
      out = Unexpected::of_bool(false);
      return read_literal("false");
    case 'n':
      out = Unexpected::of_null();
      return read_literal("null");
    case '[':
      out = Unexpected::of(Unexpected::Kind::sequence);
      return true;
    case '{':
      out = Unexpected::of(Unexpected::Kind::map);
      return true;
    default:
      if (c == '-' || is_digit(c)) {
        NumberToken number;
        if (!read_number(number)) return false;
        out = number.describe();
        return true;
      }
      return fail_syntax_at("expected value", pos_);
  }
}

bool JsonTextReader::fail_invalid_type(std::string_view expecting) {
  Unexpected u;
  if (!describe_next(u)) return false;
  return fail_data_here(invalid_type_message(u, expecting));
}

// --- Containers ------------------------------------------------------------------------------

bool JsonTextReader::begin_container() {
  if (!enter()) return false;
  ++pos_;
  return true;
}

bool JsonTextReader::next_member(bool first, bool& has) {
  skip_whitespace();
  if (pos_ >= text_.size()) return fail_eof(kEofObject);
  char c = text_[pos_];
  if (!first) {
    if (c == '}') {
      has = false;
      return true;
    }
    if (c != ',') return fail_syntax_at("expected `,` or `}`", pos_);
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return fail_eof(kEofValue);
    c = text_[pos_];
    if (c == '}') return fail_syntax_at("trailing comma", pos_);
  } else if (c == '}') {
    has = false;
    return true;
  }
  if (c != '"') return fail_syntax_at("key must be a string", pos_);
  has = true;
  return true;
}

bool JsonTextReader::expect_colon() {
  skip_whitespace();
  if (pos_ >= text_.size()) return fail_eof(kEofObject);
  if (text_[pos_] != ':') return fail_syntax_at("expected `:`", pos_);
  ++pos_;
  return true;
}

bool JsonTextReader::next_element(bool first, bool& has) {
  skip_whitespace();
  if (pos_ >= text_.size()) return fail_eof(kEofList);
  char c = text_[pos_];
  if (c == ']') {
    has = false;
    return true;
  }
  if (!first) {
    if (c != ',') return fail_syntax_at("expected `,` or `]`", pos_);
    ++pos_;
    skip_whitespace();
    if (pos_ < text_.size() && text_[pos_] == ']') return fail_syntax_at("trailing comma", pos_);
  }
  has = true;
  return true;
}

// --- Skipping --------------------------------------------------------------------------------

bool JsonTextReader::skip_number() {
  size_t int_end = 0;
  bool is_integer = false;
  return scan_number(true, int_end, is_integer);
}

bool JsonTextReader::skip_value() {
  const size_t base = skip_stack_.size();
  const size_t n = text_.size();
  for (;;) {
    // A value is required here.
    skip_whitespace();
    if (pos_ >= n) return fail_eof(kEofValue);
    char c = text_[pos_];
    bool scalar = true;
    switch (c) {
      case '"':
        if (!skip_string()) return false;
        break;
      case 't':
        if (!read_literal("true")) return false;
        break;
      case 'f':
        if (!read_literal("false")) return false;
        break;
      case 'n':
        if (!read_literal("null")) return false;
        break;
      case '[':
        ++pos_;
        skip_whitespace();
        if (pos_ >= n) return fail_eof(kEofList);
        if (text_[pos_] == ']') {
          ++pos_;
        } else {
          skip_stack_ += '[';
          scalar = false;
        }
        break;
      case '{':
        ++pos_;
        skip_whitespace();
        if (pos_ >= n) return fail_eof(kEofObject);
        if (text_[pos_] == '}') {
          ++pos_;
        } else {
          if (text_[pos_] != '"') return fail_syntax_at("key must be a string", pos_);
          skip_stack_ += '{';
          if (!skip_string() || !expect_colon()) return false;
          scalar = false;
        }
        break;
      default:
        if (c != '-' && !is_digit(c)) return fail_syntax_at("expected value", pos_);
        if (!skip_number()) return false;
    }
    if (!scalar) continue;
    // After a complete value: close containers until one needs a further value.
    for (;;) {
      if (skip_stack_.size() == base) return true;
      skip_whitespace();
      bool array = skip_stack_.back() == '[';
      if (pos_ >= n) return fail_eof(array ? kEofList : kEofObject);
      c = text_[pos_];
      if (c == (array ? ']' : '}')) {
        ++pos_;
        skip_stack_.pop_back();
        continue;
      }
      if (c != ',')
        return fail_syntax_at(array ? "expected `,` or `]`" : "expected `,` or `}`", pos_);
      ++pos_;
      skip_whitespace();
      if (array) {
        if (pos_ < n && text_[pos_] == ']') return fail_syntax_at("expected value", pos_);
      } else {
        if (pos_ >= n) return fail_eof(kEofObject);
        if (text_[pos_] != '"') return fail_syntax_at("key must be a string", pos_);
        if (!skip_string() || !expect_colon()) return false;
      }
      break;
    }
  }
}

}  // namespace kestro::json
