#include "url/percent.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include "base/ascii.hpp"

namespace kestro::url {
namespace {

constexpr std::uint8_t bit(EncodeSet s) {
  return static_cast<std::uint8_t>(1u << static_cast<int>(s));
}

// One bit per encode set for every byte value.
constexpr std::array<std::uint8_t, 256> kSets = [] {
  std::array<std::uint8_t, 256> t{};
  auto add = [&](EncodeSet s, std::string_view chars) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bit(s);
  };
  auto extend = [&](EncodeSet s, EncodeSet from, std::string_view chars) {
    for (auto& v : t)
      if (v & bit(from)) v |= bit(s);
    add(s, chars);
  };
  for (int c = 0; c < 256; ++c)
    if (c < 0x20 || c > 0x7E) t[c] |= bit(EncodeSet::C0Control);
  extend(EncodeSet::Fragment, EncodeSet::C0Control, " \"<>`");
  extend(EncodeSet::Query, EncodeSet::C0Control, " \"#<>");
  extend(EncodeSet::SpecialQuery, EncodeSet::Query, "'");
  extend(EncodeSet::Path, EncodeSet::Query, "?^`{}");
  extend(EncodeSet::Userinfo, EncodeSet::Path, "/:;=@[\\]|");
  extend(EncodeSet::Component, EncodeSet::Userinfo, "$%&+,");
  extend(EncodeSet::FormUrlencoded, EncodeSet::Component, "!'()~");
  return t;
}();

constexpr const char* kHex = ascii::kHexUpper;

using ascii::hex_value;

void append_escape(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// Percent-decodes and turns "+" into a space, as the form parser does for names and values.
std::string form_decode(std::string_view bytes) {
  std::string plus;
  if (bytes.find('+') != std::string_view::npos) {
    plus.assign(bytes);
    for (char& c : plus)
      if (c == '+') c = ' ';
    bytes = plus;
  }
  std::string decoded = percent_decode(bytes);
  std::string out;
  append_utf8_lossy(out, decoded);
  return out;
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) noexcept { return kSets[byte] & bit(set); }

void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
  const std::uint8_t mask = bit(set);
  size_t run = 0;  // start of the pending run of bytes that stay as they are
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (!(kSets[b] & mask)) continue;
    out.append(bytes.substr(run, i - run));
    append_escape(out, b);
    run = i + 1;
  }
  out.append(bytes.substr(run));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int hi, lo;
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex_value(text[i + 1])) >= 0 &&
        (lo = hex_value(text[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void append_form_urlencoded(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      out.push_back('+');
    } else if (kSets[b] & bit(EncodeSet::FormUrlencoded)) {
      append_escape(out, b);
    } else {
      out.push_back(c);
    }
  }
}

void append_form_pair(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out.push_back('&');
  append_form_urlencoded(out, name);
  out.push_back('=');
  append_form_urlencoded(out, value);
}

std::vector<FormPair> parse_form_urlencoded(std::string_view bytes) {
  std::vector<FormPair> pairs;
  while (!bytes.empty()) {
    size_t amp = bytes.find('&');
    std::string_view item = bytes.substr(0, amp);
    bytes = amp == std::string_view::npos ? std::string_view{} : bytes.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    pairs.emplace_back(form_decode(name), form_decode(value));
  }
  return pairs;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t start = i;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    out.append(bytes.substr(start, i - start));
    if (i == bytes.size()) break;
    // A window of four bytes holds any well-formed character and any maximal subpart.
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data() + i);
    const auto window = static_cast<std::int32_t>(std::min<size_t>(4, bytes.size() - i));
    std::int32_t n = 0;
    UChar32 c;
    U8_NEXT(s, n, window, c);  // steps over one maximal subpart when ill-formed
    if (c < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
}

}  // namespace kestro::url
