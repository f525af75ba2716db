#include "url/host.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "url/percent.hpp"

namespace kestro::url {
namespace {

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) noexcept { return ascii::hex_value(c) >= 0; }
using ascii::hex_value;

bool is_forbidden_host_code_point(unsigned char c) noexcept {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) noexcept {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Numbers above 2^32 all fail later, so the value saturates just above that.
constexpr std::uint64_t kIpv4NumberCap = (std::uint64_t{1} << 32) + 1;

// The IPv4 number parser; nullopt on failure.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) noexcept {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      digit = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_ascii_digit(c) || static_cast<unsigned>(c - '0') >= radix) return std::nullopt;
      digit = static_cast<unsigned>(c - '0');
    }
    value = std::min(value * radix + digit, kIpv4NumberCap);
  }
  return value;
}

// A label starting with "xn--" (any case) needs Punycode checks even when all ASCII.
bool has_ace_label(std::string_view domain) noexcept {
  size_t start = 0;
  while (start <= domain.size()) {
    std::string_view label = domain.substr(start, 4);
    if (label.size() == 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
        label[2] == '-' && label[3] == '-')
      return true;
    size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return false;
}

const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* p =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    if (U_FAILURE(status)) fatal("cannot open the ICU UTS #46 processor");
    return p;
  }();
  return idna;
}

// Errors that CheckHyphens=false and VerifyDnsLength=false leave out.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU's whole-name conversion; the error flags go to `errors`.
std::optional<std::string> icu_to_ascii(std::string_view domain, std::uint32_t& errors) {
  if (domain.size() > static_cast<size_t>(INT32_MAX / 4)) return std::nullopt;
  std::string out(std::max<size_t>(64, domain.size() + domain.size() / 2 + 16), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n =
        uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    errors = info.errors;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::nullopt;
}

const icu::Normalizer2& uts46_mapping() {
  static const icu::Normalizer2* mapping = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n =
        icu::Normalizer2::getInstance(nullptr, "uts46", UNORM2_COMPOSE, status);
    if (U_FAILURE(status)) fatal("cannot open the ICU UTS #46 mapping");
    return n;
  }();
  return *mapping;
}

// Whether the text holds a right-to-left or Arabic-number character (a "Bidi domain name" holds
// one in some label).
bool has_rtl(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unicode::Decoded d = unicode::decode_utf8(text, i);
    i += d.length;
    if (d.code_point < 0x80) continue;
    UCharDirection dir = u_charDirection(static_cast<UChar32>(d.code_point));
    if (dir == U_RIGHT_TO_LEFT || dir == U_RIGHT_TO_LEFT_ARABIC || dir == U_ARABIC_NUMBER)
      return true;
  }
  return false;
}

bool starts_with_ace(std::string_view label) noexcept {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

bool is_bidi_domain(std::string_view mapped) {
  for (size_t start = 0; start <= mapped.size();) {
    size_t dot = std::min(mapped.find('.', start), mapped.size());
    std::string_view label = mapped.substr(start, dot - start);
    if (starts_with_ace(label)) {
      std::string unicode(std::max<size_t>(64, label.size() * 4), '\0');
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t n = uidna_labelToUnicodeUTF8(uts46(), label.data(),
                                           static_cast<int32_t>(label.size()), unicode.data(),
                                           static_cast<int32_t>(unicode.size()), &info, &status);
      if (U_SUCCESS(status) && has_rtl(std::string_view(unicode).substr(0, static_cast<size_t>(n))))
        return true;
    } else if (has_rtl(label)) {
      return true;
    }
    start = dot + 1;
  }
  return false;
}

// Labels are converted in groups of about this many bytes: ICU's whole-name conversion costs
// time in the product of the name's length and its label count, so bounded groups keep the
// whole conversion linear.
constexpr size_t kLabelGroupBytes = 256;
// A right-to-left label that passes the Bidi rule; appended to each group of a Bidi domain name
// so that ICU checks the group's left-to-right labels as the whole name requires.
constexpr std::string_view kRtlLabel = "\xD7\x90";  // U+05D0
constexpr std::string_view kRtlLabelAscii = ".xn--4db";

// UTS #46 ToASCII label by label: the whole name is mapped once (linear), then converted in
// groups of whole labels. The flags of all groups are merged; the name-length flag is set for
// the whole result as the DNS rules define it.
std::optional<std::string> idna_to_ascii(std::string_view domain, std::uint32_t& errors) {
  if (!unicode::is_valid_utf8(domain)) return std::nullopt;  // U+FFFD is never allowed
  std::string mapped;
  {
    UErrorCode status = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&mapped, static_cast<int32_t>(domain.size()));
    uts46_mapping().normalizeUTF8(
        0, icu::StringPiece(domain.data(), static_cast<int32_t>(domain.size())), sink, nullptr,
        status);
    if (U_FAILURE(status)) return std::nullopt;
  }
  const bool bidi = is_bidi_domain(mapped);
  std::string out;
  out.reserve(mapped.size() + mapped.size() / 2);
  std::string group;
  errors = 0;
  size_t start = 0;
  while (start <= mapped.size()) {
    // Whole labels up to the group size; the last group takes what is left, so that no group
    // is a lone empty last label.
    size_t end = start;
    while (end < mapped.size() && end - start < kLabelGroupBytes) {
      end = std::min(mapped.find('.', end + 1), mapped.size());
    }
    if (end + 1 >= mapped.size()) end = mapped.size();
    group.assign(mapped, start, end - start);
    if (bidi) group.append(".").append(kRtlLabel);
    std::uint32_t group_errors = 0;
    auto ascii = icu_to_ascii(group, group_errors);
    if (!ascii) return std::nullopt;
    errors |= group_errors;
    if (bidi) ascii->resize(ascii->size() - kRtlLabelAscii.size());
    if (start != 0) out.push_back('.');
    out += *ascii;
    start = end + 1;
  }
  size_t length = out.size() - (!out.empty() && out.back() == '.' ? 1 : 0);
  if (length > 253)
    errors |= UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  else
    errors &= ~static_cast<std::uint32_t>(UIDNA_ERROR_DOMAIN_NAME_TOO_LONG);
  return out;
}

void append_ipv6_pieces(std::string& out, const std::array<std::uint16_t, 8>& pieces,
                        size_t count) {
  // The first longest run of at least two zero pieces is compressed.
  size_t best_start = count, best_len = 1;
  for (size_t i = 0; i < count;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < count && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  constexpr const char* kHexLower = ascii::kHexLower;
  for (size_t i = 0; i < count; ++i) {
    if (i == best_start) {
      out.append(i == 0 ? "::" : ":");
      i += best_len - 1;
      continue;
    }
    std::uint16_t v = pieces[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out.push_back(kHexLower[d]);
        started = true;
      }
    }
    if (i + 1 != count) out.push_back(':');
  }
}

}  // namespace

std::array<std::uint8_t, 4> Ipv4Address::octets() const noexcept {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Ipv4Address Ipv4Address::from_octets(const std::array<std::uint8_t, 4>& o) noexcept {
  return {static_cast<std::uint32_t>(o[0]) << 24 | static_cast<std::uint32_t>(o[1]) << 16 |
          static_cast<std::uint32_t>(o[2]) << 8 | o[3]};
}

std::array<std::uint8_t, 16> Ipv6Address::octets() const noexcept {
  std::array<std::uint8_t, 16> o{};
  for (size_t i = 0; i < 8; ++i) {
    o[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    o[2 * i + 1] = static_cast<std::uint8_t>(pieces[i]);
  }
  return o;
}

Ipv6Address Ipv6Address::from_octets(const std::array<std::uint8_t, 16>& o) noexcept {
  Ipv6Address a;
  for (size_t i = 0; i < 8; ++i)
    a.pieces[i] = static_cast<std::uint16_t>(o[2 * i] << 8 | o[2 * i + 1]);
  return a;
}

bool ends_in_a_number(std::string_view domain) noexcept {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  size_t dot = domain.rfind('.');
  std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<Ipv4Address> parse_ipv4(std::string_view input) {
  if (!input.empty() && input.back() == '.') input.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  size_t count = 0;
  size_t start = 0;
  while (true) {
    if (count == 4) return fail(UrlError::InvalidIpv4Address);
    size_t dot = input.find('.', start);
    auto n =
        parse_ipv4_number(input.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!n) return fail(UrlError::InvalidIpv4Address);
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return fail(UrlError::InvalidIpv4Address);
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count))))
    return fail(UrlError::InvalidIpv4Address);
  std::uint64_t ipv4 = numbers[count - 1];
  for (size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return Ipv4Address{static_cast<std::uint32_t>(ipv4)};
}

Result<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address;
  auto& pieces = address.pieces;
  size_t piece_index = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  const size_t n = input.size();
  auto at = [&](size_t i) { return i < n ? input[i] : '\0'; };
  const auto bad = [] { return fail(UrlError::InvalidIpv6Address); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece_index;
  }
  while (p < n) {
    if (piece_index == 8) return bad();
    if (input[p] == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && p < n && is_ascii_hex(input[p])) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(input[p]));
      ++p;
      ++length;
    }
    if (p < n && input[p] == '.') {
      if (length == 0) return bad();
      p -= length;
      if (piece_index > 6) return bad();
      int numbers_seen = 0;
      while (p < n) {
        if (numbers_seen > 0) {
          if (input[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (!is_ascii_digit(at(p))) return bad();
        std::optional<unsigned> part;
        while (p < n && is_ascii_digit(input[p])) {
          unsigned digit = static_cast<unsigned>(input[p] - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return bad();
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return bad();
          ++p;
        }
        pieces[piece_index] = static_cast<std::uint16_t>(pieces[piece_index] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (p < n && input[p] == ':') {
      ++p;
      if (p == n) return bad();
    } else if (p < n) {
      return bad();
    }
    pieces[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(pieces[piece_index], pieces[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return bad();
  }
  return address;
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string ascii;
  bool all_ascii = std::all_of(domain.begin(), domain.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (all_ascii && !has_ace_label(domain)) {
    // UTS #46 maps ASCII (without STD3 rules) only by lower-casing it.
    ascii.resize(domain.size());
    std::transform(domain.begin(), domain.end(), ascii.begin(), ascii::to_lower);
  } else {
    std::uint32_t errors = 0;
    auto converted = idna_to_ascii(domain, errors);
    // The URL rules leave the hyphen and DNS length checks out.
    if (!converted || (errors & ~kIgnoredIdnaErrors) != 0)
      return fail(UrlError::InvalidInternationalDomainName);
    ascii = std::move(*converted);
  }
  if (ascii.empty()) return fail(UrlError::InvalidInternationalDomainName);
  for (char c : ascii)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return fail(UrlError::InvalidDomainCharacter);
  return ascii;
}

Result<Host> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(UrlError::InvalidIpv6Address);
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return pass_error(v6);
    return Host{*v6};
  }
  if (opaque) {
    if (input.empty()) return Host{EmptyHost{}};
    for (char c : input)
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
        return fail(UrlError::InvalidDomainCharacter);
    OpaqueHost host;
    percent_encode_append(host.text, input, EncodeSet::C0Control);
    return Host{std::move(host)};
  }
  if (input.empty()) return fail(UrlError::EmptyHost);
  std::string decoded;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    input = decoded;
  }
  auto ascii = domain_to_ascii(input);
  if (!ascii) return pass_error(ascii);
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return pass_error(v4);
    return Host{*v4};
  }
  return Host{Domain{std::move(*ascii)}};
}

void append_ipv4(std::string& out, const Ipv4Address& address) {
  auto o = address.octets();
  for (size_t i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    char digits[3];
    out.append(digits, std::to_chars(digits, digits + 3, o[i]).ptr);
  }
}

std::string to_string(const Ipv4Address& address) {
  std::string out;
  append_ipv4(out, address);
  return out;
}

void append_ipv6(std::string& out, const Ipv6Address& address) {
  const auto& p = address.pieces;
  if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0xFFFF) {
    out.append("::ffff:");
    append_ipv4(out, Ipv4Address{static_cast<std::uint32_t>(p[6]) << 16 | p[7]});
    return;
  }
  append_ipv6_pieces(out, p, 8);
}

std::string to_string(const Ipv6Address& address) {
  std::string out;
  append_ipv6(out, address);
  return out;
}

void append_host(std::string& out, const Host& host) {
  struct Visitor {
    std::string& out;
    void operator()(const Domain& d) const { out.append(d.name); }
    void operator()(const Ipv4Address& a) const { append_ipv4(out, a); }
    void operator()(const Ipv6Address& a) const {
      out.push_back('[');
      append_ipv6_pieces(out, a.pieces, 8);
      out.push_back(']');
    }
    void operator()(const OpaqueHost& h) const { out.append(h.text); }
    void operator()(const EmptyHost&) const {}
  };
  std::visit(Visitor{out}, host);
}

std::string to_string(const Host& host) {
  std::string out;
  append_host(out, host);
  return out;
}

}  // namespace kestro::url
