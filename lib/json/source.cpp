#include "json/source.hpp"

#include <fmt/format.h>

#include <limits>

namespace kestro::json {

std::optional<size_t> find_variant(const VariantTable& table, std::string_view name) noexcept {
  for (const VariantName& n : table.names)
    if (n.name.size() == name.size() && n.name == name) return n.variant;
  return std::nullopt;
}

std::string unknown_variant_message(std::string_view name, const VariantTable& table) {
  std::vector<std::string_view> names;
  names.reserve(table.names.size());
  for (const VariantName& n : table.names) names.push_back(n.name);
  return unknown_variant_message(name, std::span<const std::string_view>(names));
}

namespace {

// Byte equality of two texts of equal length; keys are short, so a loop beats a memcmp call.
bool same_bytes(const char* a, const char* b, size_t n) noexcept {
  for (size_t k = 0; k < n; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

}  // namespace

size_t identify_field(std::span<const std::string_view> keys, std::string_view key) noexcept {
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i].size() == key.size() && same_bytes(keys[i].data(), key.data(), key.size()))
      return i;
  return keys.size();
}

std::string length_text(std::string_view expecting, size_t fields) {
  return fmt::format("{} with {} element{}", expecting, fields, fields == 1 ? "" : "s");
}

// --- TextSource ------------------------------------------------------------------------------

bool TextSource::read_null(bool& is_null) {
  is_null = r_.peek_is_null();
  return !is_null || r_.read_literal("null");
}

bool TextSource::read_string(std::string_view& out, std::string_view expecting) {
  char c = 0;
  if (!r_.peek_value(c)) return false;
  if (c != '"') return r_.fail_invalid_type(expecting);
  return r_.read_string(out);
}

bool TextSource::read_bool(bool& out) {
  char c = 0;
  if (!r_.peek_value(c)) return false;
  if (c == 't') {
    out = true;
    return r_.read_literal("true");
  }
  if (c == 'f') {
    out = false;
    return r_.read_literal("false");
  }
  return r_.fail_invalid_type("a boolean");
}

bool TextSource::read_number_token(NumberToken& n, std::string_view expecting) {
  char c = 0;
  if (!r_.peek_value(c)) return false;
  if (c != '-' && (c < '0' || c > '9')) return r_.fail_invalid_type(expecting);
  return r_.read_number(n);
}

bool TextSource::read_unsigned(uint64_t& out, uint64_t max, std::string_view expecting) {
  NumberToken n;
  if (!read_number_token(n, expecting)) return false;
  switch (n.kind) {
    case NumberToken::Kind::unsigned_integer:
      if (n.u <= max) {
        out = n.u;
        return true;
      }
      return r_.fail_data_here(invalid_value_message(n.describe(), expecting));
    case NumberToken::Kind::signed_integer:
      return r_.fail_data_here(invalid_value_message(n.describe(), expecting));
    case NumberToken::Kind::floating:
      break;
  }
  return r_.fail_data_here(invalid_type_message(n.describe(), expecting));
}

bool TextSource::read_signed(int64_t& out, std::string_view expecting) {
  NumberToken n;
  if (!read_number_token(n, expecting)) return false;
  switch (n.kind) {
    case NumberToken::Kind::unsigned_integer:
      if (n.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(n.u);
        return true;
      }
      return r_.fail_data_here(invalid_value_message(n.describe(), expecting));
    case NumberToken::Kind::signed_integer:
      out = n.i;
      return true;
    case NumberToken::Kind::floating:
      break;
  }
  return r_.fail_data_here(invalid_type_message(n.describe(), expecting));
}

bool TextSource::record_begin(std::string_view expecting, bool& object_form) {
  char c = 0;
  if (!r_.peek_value(c)) return false;
  if (c != '{' && c != '[') return r_.fail_invalid_type(expecting);
  object_form = c == '{';
  return r_.begin_container();
}

bool TextSource::record_next_key(bool first, bool& has, std::string_view& key) {
  if (!r_.next_member(first, has)) return false;
  return !has || r_.read_string(key);
}

bool TextSource::record_after_last(size_t) {
  JsonTextReader& r = r_;
  r.skip_whitespace();
  std::string_view text = r.text();
  size_t at = r.offset();
  if (at >= text.size()) return r.fail_eof("EOF while parsing a list");
  if (text[at] == ']') return true;
  if (text[at] == ',') {
    // Look past the comma without consuming it: the error names the byte after it.
    size_t next = at + 1;
    while (next < text.size() &&
           (text[next] == ' ' || text[next] == '\n' || text[next] == '\t' || text[next] == '\r'))
      ++next;
    if (next < text.size() && text[next] == ']') return r.fail_syntax_at("trailing comma", next);
    return r.fail_syntax_at("trailing characters", next);
  }
  return r.fail_syntax_at("trailing characters", at);
}

bool TextSource::identify(const VariantTable& table, size_t& variant) {
  std::string_view name;
  if (!r_.read_string(name)) return false;
  std::optional<size_t> v = find_variant(table, name);
  if (!v) return r_.fail_data_here(unknown_variant_message(name, table));
  variant = *v;
  return true;
}

bool TextSource::variant_key(const VariantTable& table, size_t& variant) {
  std::string_view text = r_.text();
  size_t at = r_.offset();
  if (at >= text.size()) return r_.fail_eof("EOF while parsing an object");
  if (text[at] == '}') return r_.fail_syntax_at("expected value", at);
  if (text[at] != '"') return r_.fail_syntax_at("key must be a string", at);
  return identify(table, variant);
}

bool TextSource::variant_close() {
  r_.skip_whitespace();
  std::string_view text = r_.text();
  size_t at = r_.offset();
  if (at >= text.size()) return r_.fail_eof("EOF while parsing an object");
  if (text[at] != '}') return r_.fail_syntax_pos("expected value", at);
  r_.end_container();
  return true;
}

bool TextSource::fail_unit_variant(std::string_view expecting) {
  return r_.fail_data(
      invalid_type_message(Unexpected::of(Unexpected::Kind::unit_variant), expecting));
}

bool TextSource::read_tag(const VariantTable& table, size_t& variant) {
  char c = 0;
  if (!r_.peek_value(c)) return false;
  if (c != '"') return r_.fail_invalid_type("variant identifier");
  return identify(table, variant);
}

bool TextSource::take_buffer_error(const std::string& message) { return r_.fail_data(message); }

// --- BufferSource ----------------------------------------------------------------------------

bool BufferSource::read_string(std::string_view& out, std::string_view expecting) {
  if (node_->kind() != BufferedValue::Kind::text) return fail_invalid_type(expecting);
  out = node_->text();
  return true;
}

bool BufferSource::read_bool(bool& out) {
  if (node_->kind() != BufferedValue::Kind::boolean) return fail_invalid_type("a boolean");
  out = node_->boolean();
  return true;
}

bool BufferSource::read_unsigned(uint64_t& out, uint64_t max, std::string_view expecting) {
  switch (node_->kind()) {
    case BufferedValue::Kind::unsigned_integer:
      if (node_->unsigned_integer() <= max) {
        out = node_->unsigned_integer();
        return true;
      }
      return fail_data(invalid_value_message(node_->describe(), expecting));
    case BufferedValue::Kind::signed_integer:
      return fail_data(invalid_value_message(node_->describe(), expecting));
    default:
      return fail_invalid_type(expecting);
  }
}

bool BufferSource::read_signed(int64_t& out, std::string_view expecting) {
  switch (node_->kind()) {
    case BufferedValue::Kind::unsigned_integer:
      if (node_->unsigned_integer() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(node_->unsigned_integer());
        return true;
      }
      return fail_data(invalid_value_message(node_->describe(), expecting));
    case BufferedValue::Kind::signed_integer:
      out = node_->signed_integer();
      return true;
    default:
      return fail_invalid_type(expecting);
  }
}

bool BufferSource::record_begin(std::string_view expecting, bool& object_form) {
  if (node_->kind() == BufferedValue::Kind::map) {
    object_form = true;
  } else if (node_->kind() == BufferedValue::Kind::list) {
    object_form = false;
  } else {
    return fail_invalid_type(expecting);
  }
  cursor_ = 0;
  return true;
}

bool BufferSource::record_next_key(bool, bool& has, std::string_view& key) {
  if (cursor_ == skip_) ++cursor_;
  has = cursor_ < node_->map().size();
  if (!has) return true;
  const BufferedValue& k = node_->map()[cursor_].first;
  if (k.kind() != BufferedValue::Kind::text) return child(k).fail_invalid_type("field identifier");
  key = k.text();
  return true;
}

bool BufferSource::record_after_last(size_t fields) {
  size_t length = node_->list().size();
  if (length <= fields) return true;
  return fail_data(
      invalid_length_message(length, fields == 1 ? std::string("1 element in sequence")
                                                 : fmt::format("{} elements in sequence", fields)));
}

bool BufferSource::identify_name(const VariantTable& table, std::string_view name,
                                 size_t& variant) {
  std::optional<size_t> v = find_variant(table, name);
  if (!v) return fail_data(unknown_variant_message(name, table));
  variant = *v;
  return true;
}

bool BufferSource::identify_variant(const VariantTable& table, size_t& variant) {
  switch (node_->kind()) {
    case BufferedValue::Kind::text:
      return identify_name(table, node_->text(), variant);
    case BufferedValue::Kind::unsigned_integer:
      if (node_->unsigned_integer() < table.variant_count) {
        variant = static_cast<size_t>(node_->unsigned_integer());
        return true;
      }
      return fail_data(invalid_value_message(
          node_->describe(), fmt::format("variant index 0 <= i < {}", table.variant_count)));
    default:
      return fail_invalid_type("variant identifier");
  }
}

}  // namespace kestro::json
