#include "json/value.hpp"

#include <charconv>

namespace kestro::json {

JsonNumber JsonNumber::from_token(const NumberToken& t) {
  JsonNumber n(t.kind, t.u, t.i, t.f);
  n.text_.assign(t.text);
  return n;
}

std::optional<uint64_t> JsonNumber::as_u64() const noexcept {
  if (kind_ == Kind::unsigned_integer) return u_;
  return std::nullopt;
}

std::optional<int64_t> JsonNumber::as_i64() const noexcept {
  if (kind_ == Kind::signed_integer) return i_;
  if (kind_ == Kind::unsigned_integer && u_ <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(u_);
  return std::nullopt;
}

double JsonNumber::as_f64() const noexcept {
  switch (kind_) {
    case Kind::unsigned_integer: return static_cast<double>(u_);
    case Kind::signed_integer: return static_cast<double>(i_);
    case Kind::floating: break;
  }
  return f_;
}

Unexpected JsonNumber::describe() const {
  switch (kind_) {
    case Kind::unsigned_integer: return Unexpected::of_u64(u_);
    case Kind::signed_integer: return Unexpected::of_i64(i_);
    case Kind::floating: break;
  }
  return Unexpected::of_f64(f_);
}

bool operator==(const JsonNumber& a, const JsonNumber& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonNumber::Kind::unsigned_integer: return a.u_ == b.u_;
    case JsonNumber::Kind::signed_integer: return a.i_ == b.i_;
    case JsonNumber::Kind::floating: break;
  }
  return a.f_ == b.f_;
}

namespace {

// An array index token: "0" or a decimal without leading zeros that fits.
std::optional<size_t> array_index(std::string_view token) {
  if (token.empty() || token.size() > 19) return std::nullopt;
  if (token.size() > 1 && token[0] == '0') return std::nullopt;
  size_t index = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), index);
  if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return std::nullopt;
  return index;
}

void unescape_token(std::string_view raw, std::string& out) {
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
      out += raw[i + 1] == '1' ? '/' : '~';
      ++i;
    } else {
      out += raw[i];
    }
  }
}

}  // namespace

JsonValue* JsonValue::pointer(std::string_view ptr) noexcept {
  return const_cast<JsonValue*>(std::as_const(*this).pointer(ptr));
}

const JsonValue* JsonValue::pointer(std::string_view ptr) const noexcept {
  if (ptr.empty()) return this;
  if (ptr.front() != '/') return nullptr;
  const JsonValue* at = this;
  std::string token;
  size_t pos = 1;
  for (;;) {
    size_t end = ptr.find('/', pos);
    std::string_view raw = ptr.substr(pos, end == std::string_view::npos ? ptr.npos : end - pos);
    if (const JsonObject* obj = at->as_object()) {
      unescape_token(raw, token);
      auto it = obj->find(token);
      if (it == obj->end()) return nullptr;
      at = &it->second;
    } else if (const JsonArray* arr = at->as_array()) {
      std::optional<size_t> index = array_index(raw);
      if (!index || *index >= arr->size()) return nullptr;
      at = &(*arr)[*index];
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return at;
    pos = end + 1;
  }
}

Unexpected JsonValue::describe() const {
  switch (type()) {
    case Type::null: return Unexpected::of_null();
    case Type::boolean: return Unexpected::of_bool(*as_bool());
    case Type::number: return as_number()->describe();
    case Type::string: return Unexpected::of_string(*as_string());
    case Type::array: return Unexpected::of(Unexpected::Kind::sequence);
    case Type::object: break;
  }
  return Unexpected::of(Unexpected::Kind::map);
}

bool value_cost::push_charged(JsonTextReader& budget, JsonArray& array) {
  if (array.size() == array.capacity()) {
    size_t old = array.capacity();
    size_t next = old == 0 ? 4 : 2 * old;
    // Old and new storage are both held while the elements move.
    if (!budget.charge_memory(array_bytes(next))) return false;
    array.reserve(next);
    budget.release_memory(array_bytes(old));
  }
  array.emplace_back();
  return true;
}

// Every allocation a generic value read from text makes is charged to the reader's memory
// budget before it is made.
namespace {

// The known sizes of the lists still to come, or none.
struct ListSizes {
  const uint32_t* at = nullptr;
  const uint32_t* end = nullptr;
};

bool read_value(JsonTextReader& reader, JsonValue& out, ListSizes& sizes) {
  char c = 0;
  if (!reader.peek_value(c)) return false;
  switch (c) {
    case '"': {
      std::string_view s;
      if (!reader.read_string(s) || !reader.charge_memory(value_cost::string_bytes(s.size())))
        return false;
      out = JsonValue(s);
      return true;
    }
    case 't': out = JsonValue(true); return reader.read_literal("true");
    case 'f': out = JsonValue(false); return reader.read_literal("false");
    case 'n': out = JsonValue(); return reader.read_literal("null");
    case '[': {
      if (!reader.begin_container()) return false;
      JsonArray array;
      if (sizes.at != sizes.end) {
        size_t n = *sizes.at++;
        if (!reader.charge_memory(value_cost::array_bytes(n))) return false;
        array.reserve(n);
      }
      bool has = false;
      for (bool first = true;; first = false) {
        if (!reader.next_element(first, has)) return false;
        if (!has) break;
        if (array.size() < array.capacity()) {
          array.emplace_back();
        } else if (!value_cost::push_charged(reader, array)) {
          return false;
        }
        if (!read_value(reader, array.back(), sizes)) return false;
      }
      reader.end_container();
      out = JsonValue(std::move(array));
      return true;
    }
    case '{': {
      if (!reader.begin_container()) return false;
      JsonObject object;
      bool has = false;
      std::string key;
      for (bool first = true;; first = false) {
        if (!reader.next_member(first, has)) return false;
        if (!has) break;
        std::string_view k;
        if (!reader.read_string(k)) return false;
        key.assign(k);
        if (!reader.charge_memory(value_cost::member_bytes(key.size())) || !reader.expect_colon())
          return false;
        JsonValue member;
        if (!read_value(reader, member, sizes)) return false;
        object.insert_or_assign(key, std::move(member));
      }
      reader.end_container();
      out = JsonValue(std::move(object));
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        NumberToken number;
        if (!reader.read_number(number) ||
            !reader.charge_memory(value_cost::string_bytes(number.text.size())))
          return false;
        out = JsonValue(JsonNumber::from_token(number));
        return true;
      }
      return reader.fail_syntax_at("expected value", reader.offset());
  }
}

}  // namespace

bool read_json_value(JsonTextReader& reader, JsonValue& out) {
  ListSizes none;
  return read_value(reader, out, none);
}

bool read_json_value(JsonTextReader& reader, JsonValue& out, std::span<const uint32_t> list_sizes) {
  ListSizes sizes{list_sizes.data(), list_sizes.data() + list_sizes.size()};
  return read_value(reader, out, sizes);
}

JsonResult<JsonValue> parse_json_value(std::string_view text) {
  JsonTextReader reader(text);
  JsonValue value;
  if (!read_json_value(reader, value) || !reader.finish())
    return std::unexpected(reader.take_error());
  return value;
}

}  // namespace kestro::json
