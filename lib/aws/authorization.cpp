#include "aws/authorization.hpp"

#include "aws/crypto.hpp"
#include "base/unicode.hpp"

namespace kestro::aws {

namespace {

constexpr std::string_view kNotSigV4 = "Header is not a valid AWS SigV4 format or is incomplete.";

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  size_t pos() const { return pos_; }

  bool literal(std::string_view s) {
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }
  // Code points for which `pred` holds; returns how many were taken.
  template <class Pred>
  size_t run(Pred pred, size_t max = SIZE_MAX) {
    size_t n = 0;
    while (pos_ < text_.size() && n < max) {
      unicode::Decoded d = unicode::decode_utf8(text_, pos_);
      if (!pred(d)) break;
      pos_ += d.length;
      ++n;
    }
    return n;
  }
  size_t blanks() {
    return run(
        [](const unicode::Decoded& d) { return d.valid && unicode::is_white_space(d.code_point); });
  }
  template <class Pred>
  size_t ascii_run(Pred pred) {
    size_t start = pos_;
    while (pos_ < text_.size() && pred(text_[pos_])) ++pos_;
    return pos_ - start;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The credential scope, when `text` matches the header form.
bool match_header(std::string_view text, std::string_view& scope) {
  Scanner s(text);
  if (!s.literal("AWS4-")) return false;
  auto not_blank = [](const unicode::Decoded& d) {
    return !(d.valid && unicode::is_white_space(d.code_point));
  };
  if (s.run(not_blank) == 0 || s.blanks() == 0 || !s.literal("Credential=")) return false;
  size_t scope_start = s.pos();
  if (s.ascii_run(upper_or_digit) == 0 || !s.literal("/")) return false;
  if (s.run(
          [](const unicode::Decoded& d) {
            return d.valid && unicode::is_decimal_digit(d.code_point);
          },
          8) != 8 ||
      !s.literal("/")) {
    return false;
  }
  // One or two segments without "/", then "aws4_request," and the rest, which holds no "/".
  std::string_view rest = text.substr(s.pos());
  size_t first = rest.find('/');
  if (first == std::string_view::npos || first == 0) return false;
  size_t last = rest.rfind('/');
  if (last != first) {
    if (rest.find('/', first + 1) != last || last == first + 1) return false;
  }
  constexpr std::string_view kTerminator = "aws4_request,";
  std::string_view tail = rest.substr(last + 1);
  if (!tail.starts_with(kTerminator)) return false;
  // The scope ends before the comma of the terminator.
  scope = text.substr(scope_start, s.pos() + last + kTerminator.size() - scope_start);

  Scanner t(tail.substr(kTerminator.size()));
  t.blanks();
  if (!t.literal("SignedHeaders=")) return false;
  if (t.ascii_run([](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ';' || c == '-';
      }) == 0) {
    return false;
  }
  if (!t.literal(",")) return false;
  t.blanks();
  if (!t.literal("Signature=")) return false;
  if (t.ascii_run([](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      }) == 0) {
    return false;
  }
  return t.at_end();
}

}  // namespace

Result<std::string> parse_sigv4_authorization(std::string_view header_value) {
  std::string_view scope;
  if (!match_header(header_value, scope))
    return fail(SigningError::InvalidRequest, std::string(kNotSigV4));
  return access_key_from_credential(scope);
}

Result<std::string> access_key_from_credential(std::string_view credential) {
  std::string_view key = credential.substr(0, credential.find('/'));
  if (key.empty())
    return fail(SigningError::InvalidRequest, "Invalid credential format: missing access key");
  for (char c : key) {
    if (!upper_or_digit(c)) {
      return fail(SigningError::InvalidRequest,
                  "Invalid credential format: access key contains invalid characters");
    }
  }
  return std::string(key);
}

}  // namespace kestro::aws
