#pragma once
// Percent-encoding with the URL Standard's encode sets, percent-decoding, and the
// application/x-www-form-urlencoded serializer and parser.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::url {

// Each set contains the one before it in the standard's definitions, except that the fragment
// and query sets are siblings. Every set holds the C0 controls and all bytes above 0x7E, so the
// bytes of a multi-byte UTF-8 character are always encoded.
enum class EncodeSet : std::uint8_t {
  C0Control,       // C0 controls and > 0x7E
  Fragment,        // + space " < > `
  Query,           // C0Control + space " # < >
  SpecialQuery,    // Query + '
  Path,            // Query + ? ^ ` { }
  Userinfo,        // Path + / : ; = @ [ \ ] |
  Component,       // Userinfo + $ % & + ,
  FormUrlencoded,  // Component + ! ' ( ) ~ : everything but ASCII alphanumerics and * - . _
};

bool in_encode_set(unsigned char byte, EncodeSet set) noexcept;

// Appends `bytes` to `out`, each byte of the set written as "%" and two upper-case hex digits.
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set);

// Decodes every "%" followed by two hex digits; any other "%" stays as it is. Works on bytes:
// the result need not be UTF-8.
std::string percent_decode(std::string_view text);

// The form-urlencoded byte serializer: ASCII alphanumerics and "*-._" stay, a space becomes "+",
// every other byte is percent-encoded.
void append_form_urlencoded(std::string& out, std::string_view bytes);

// Appends the pair as "name=value", preceded by "&" when `out` is not empty.
void append_form_pair(std::string& out, std::string_view name, std::string_view value);

using FormPair = std::pair<std::string, std::string>;

// The form-urlencoded parser: "&" separates pairs (empty ones are skipped), the first "="
// separates name and value, "+" is a space, percent escapes are decoded, and invalid UTF-8
// becomes U+FFFD. Never fails.
std::vector<FormPair> parse_form_urlencoded(std::string_view bytes);

// Appends `bytes` with every ill-formed UTF-8 sequence (each maximal subpart) replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);

}  // namespace kestro::url
