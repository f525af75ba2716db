// The reader's strings: the scan for the first byte that ends a plain run, the UTF-8 check of
// what is not ASCII, escapes decoded into the budget-charged scratch buffer, and skipping a
// string unread.
#include "json/reader.hpp"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace kestro::json {

namespace {
constexpr std::string_view kControlInString =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kEofString = "EOF while parsing a string";

// Byte classes inside strings: what stops the fast scan.
enum : uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kHigh };
constexpr std::array<uint8_t, 256> kStringClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}();

// Whether any of the 8 bytes at `p` stops a string scan (a quote, a backslash, a control byte or
// a non-ASCII byte). May report a false hit next to a real one, never miss one.
bool has_string_stop(const char* p) {
  constexpr uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  uint64_t v = 0;
  std::memcpy(&v, p, 8);
  uint64_t quote = v ^ (ones * '"');
  uint64_t backslash = v ^ (ones * '\\');
  uint64_t stops =
      ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | (v - ones * 0x20) | v;
  return (stops & high) != 0;
}

// Advances `pos` to the first byte that stops a string scan, or to the end of the text: 16 bytes
// at a time where SSE2 is there (the exact place of the first stop from one compare), else 8 at a
// time, then byte by byte.
void skip_plain(std::string_view text, size_t& pos) {
  const char* p = text.data();
  const size_t n = text.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (pos + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    // Signed: control bytes and non-ASCII bytes (negative) are both below 0x20.
    __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(stops);
    if (mask != 0) {
      pos += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      return;
    }
    pos += 16;
  }
#endif
  while (pos + 8 <= n && !has_string_stop(p + pos)) pos += 8;
  while (pos < n && kStringClass[static_cast<unsigned char>(p[pos])] == kPlain) ++pos;
}

using ascii::hex_value;

void append_code_point(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    unicode::append_utf8(out, cp);
  }
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid.
size_t utf8_length(std::string_view s, size_t pos) {
  unicode::Decoded d = unicode::decode_utf8(s, pos);
  return d.valid ? d.length : 0;
}

}  // namespace

bool JsonTextReader::check_utf8() {
  size_t len = utf8_length(text_, pos_);
  if (len == 0) return fail_syntax_at("invalid unicode code point", pos_);
  pos_ += len;
  return true;
}

bool JsonTextReader::read_string(std::string_view& out) {
  size_t start = ++pos_;
  const size_t n = text_.size();
  last_string_decoded_ = false;
  for (;;) {
    skip_plain(text_, pos_);
    if (pos_ >= n) break;
    switch (kStringClass[static_cast<unsigned char>(text_[pos_])]) {
      case kQuote:
        out = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      case kBackslash:
        return read_escaped(start, out);
      case kControl:
        return fail_syntax_at(kControlInString, pos_);
      default:
        if (!check_utf8()) return false;
    }
  }
  return fail_eof(kEofString);
}

// The four hex digits of a \u escape, judged one by one: the first that is no hex digit is the
// error, positioned just past it.
bool JsonTextReader::read_hex4(uint32_t& out) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k, ++pos_) {
    if (pos_ >= text_.size()) return fail_eof(kEofString);
    int h = hex_value(text_[pos_]);
    if (h < 0) return fail_syntax_at("invalid escape", pos_);
    v = v << 4 | static_cast<uint32_t>(h);
  }
  out = v;
  return true;
}

// The decoded text grows in the scratch buffer, whose every growth is charged to the memory
// budget before it is allocated: a long string of escapes ends with the budget error where it
// passes the budget, not after it was decoded whole.
bool JsonTextReader::read_escaped(size_t start, std::string_view& out) {
  scratch_.clear();
  if (!reserve_scratch(pos_ - start)) return false;
  scratch_.append(text_.data() + start, pos_ - start);
  last_string_decoded_ = true;
  const size_t n = text_.size();
  while (pos_ < n) {
    char c = text_[pos_];
    switch (kStringClass[static_cast<unsigned char>(c)]) {
      case kPlain: {
        size_t run = pos_;
        skip_plain(text_, pos_);
        if (!reserve_scratch(pos_ - run)) return false;
        scratch_.append(text_.data() + run, pos_ - run);
        break;
      }
      case kQuote:
        ++pos_;
        out = scratch_;
        return true;
      case kControl:
        return fail_syntax_at(kControlInString, pos_);
      case kHigh: {
        size_t at = pos_;
        if (!check_utf8()) return false;
        if (!reserve_scratch(pos_ - at)) return false;
        scratch_.append(text_.data() + at, pos_ - at);
        break;
      }
      case kBackslash: {
        // An escape adds at most 4 bytes (a code point in UTF-8).
        if (!reserve_scratch(4)) return false;
        if (++pos_ >= n) return fail_eof(kEofString);
        char e = text_[pos_++];
        switch (e) {
          case '"':
            scratch_ += '"';
            break;
          case '\\':
            scratch_ += '\\';
            break;
          case '/':
            scratch_ += '/';
            break;
          case 'b':
            scratch_ += '\b';
            break;
          case 'f':
            scratch_ += '\f';
            break;
          case 'n':
            scratch_ += '\n';
            break;
          case 'r':
            scratch_ += '\r';
            break;
          case 't':
            scratch_ += '\t';
            break;
          case 'u': {
            uint32_t cp = 0;
            if (!read_hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return fail_syntax_at("lone leading surrogate in hex escape", pos_ - 1);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (pos_ >= n) return fail_eof(kEofString);
              if (text_[pos_] != '\\') return fail_syntax_at("unexpected end of hex escape", pos_);
              if (++pos_ >= n) return fail_eof(kEofString);
              if (text_[pos_] != 'u') return fail_syntax_at("unexpected end of hex escape", pos_);
              ++pos_;
              uint32_t low = 0;
              if (!read_hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF)
                return fail_syntax_at("lone leading surrogate in hex escape", pos_ - 1);
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_code_point(scratch_, cp);
            break;
          }
          default:
            return fail_syntax_at("invalid escape", pos_ - 1);
        }
        break;
      }
    }
  }
  return fail_eof(kEofString);
}

bool JsonTextReader::skip_string() {
  ++pos_;
  const size_t n = text_.size();
  for (;;) {
    skip_plain(text_, pos_);
    if (pos_ >= n) break;
    switch (kStringClass[static_cast<unsigned char>(text_[pos_])]) {
      case kQuote:
        ++pos_;
        return true;
      case kControl:
        return fail_syntax_pos(kControlInString, pos_);
      case kHigh:
        if (!check_utf8()) return false;
        break;
      default: {  // a backslash
        if (++pos_ >= n) return fail_eof(kEofString);
        char e = text_[pos_++];
        if (e == 'u') {
          uint32_t ignored = 0;
          if (!read_hex4(ignored)) return false;
        } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
          return fail_syntax_at("invalid escape", pos_ - 1);
        }
      }
    }
  }
  return fail_eof(kEofString);
}

}  // namespace kestro::json
