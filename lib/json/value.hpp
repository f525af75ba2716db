#pragma once
// The generic JSON value: the one in-memory JSON model of the program.
//
// - Objects hold their members ordered by key in ascending byte order, each key once
//   (`JsonObject` is a std::map with heterogeneous lookup). Reading a text with a repeated key
//   keeps the later value.
// - Numbers are unsigned (non-negative integers), signed (negative integers) or doubles, and a
//   number read from text keeps that text: writing the value back with `NumberForm::source_text`
//   reproduces the number exactly as it was given ("1.50", "1e2", "18446744073709551616") as
//   long as it was not replaced; `NumberForm::standard` writes the standard form.
// - `pointer()` is the RFC 6901 lookup, lenient: anything it cannot follow reaches nothing.
//
//   auto v = parse_json_value(R"({"a": {"b": [1, 2.50]}})");
//   if (JsonValue* b = v->pointer("/a/b/1")) *b = JsonValue("x");
//   v->as_object()->insert_or_assign("c", JsonValue(true));
//   std::string text = to_compact_json(*v, NumberForm::standard);  // {"a":{"b":[1,"x"]},"c":true}

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"

namespace kestro::json {

class JsonNumber {
 public:
  using Kind = NumberToken::Kind;

  JsonNumber() = default;
  // Non-negative signed values are held as unsigned, so equal numbers have equal kinds.
  static JsonNumber from_u64(uint64_t v) { return JsonNumber(Kind::unsigned_integer, v, 0, 0); }
  static JsonNumber from_i64(int64_t v) {
    return v >= 0 ? from_u64(static_cast<uint64_t>(v)) : JsonNumber(Kind::signed_integer, 0, v, 0);
  }
  static JsonNumber from_f64(double v) { return JsonNumber(Kind::floating, 0, 0, v); }
  // A number as read from text, keeping its text.
  static JsonNumber from_token(const NumberToken& t);

  Kind kind() const noexcept { return kind_; }
  bool is_integer() const noexcept { return kind_ != Kind::floating; }
  std::optional<uint64_t> as_u64() const noexcept;  // unsigned kind only
  std::optional<int64_t> as_i64() const noexcept;   // integers within i64
  double as_f64() const noexcept;                   // every kind, rounded for large integers
  // The text the number was read from; empty for numbers built in code.
  const std::string& source_text() const noexcept { return text_; }

  Unexpected describe() const;
  // Equal kind and value; the source text does not take part.
  friend bool operator==(const JsonNumber& a, const JsonNumber& b) noexcept;

 private:
  JsonNumber(Kind k, uint64_t u, int64_t i, double f) : kind_(k) {
    switch (k) {
      case Kind::unsigned_integer:
        u_ = u;
        break;
      case Kind::signed_integer:
        i_ = i;
        break;
      case Kind::floating:
        f_ = f;
        break;
    }
  }
  Kind kind_ = Kind::unsigned_integer;
  union {  // the member that `kind_` names
    uint64_t u_ = 0;
    int64_t i_;
    double f_;
  };
  std::string text_;
};

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

class JsonValue {
 public:
  enum class Type { null, boolean, number, string, array, object };

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(JsonNumber n) : v_(std::move(n)) {}
  JsonValue(int v) : v_(JsonNumber::from_i64(v)) {}
  JsonValue(int64_t v) : v_(JsonNumber::from_i64(v)) {}
  JsonValue(uint64_t v) : v_(JsonNumber::from_u64(v)) {}
  JsonValue(double v) : v_(JsonNumber::from_f64(v)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::null; }

  // Typed access; null when the value is of another type.
  const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
  const JsonNumber* as_number() const noexcept { return std::get_if<JsonNumber>(&v_); }
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* as_string() noexcept { return std::get_if<std::string>(&v_); }
  const JsonArray* as_array() const noexcept { return std::get_if<JsonArray>(&v_); }
  JsonArray* as_array() noexcept { return std::get_if<JsonArray>(&v_); }
  const JsonObject* as_object() const noexcept { return std::get_if<JsonObject>(&v_); }
  JsonObject* as_object() noexcept { return std::get_if<JsonObject>(&v_); }

  // RFC 6901: "" is the whole value; otherwise "/"-separated tokens in which "~1" stands for "/"
  // and "~0" for "~" (any other "~" stays as it is). In an array a token selects an element only
  // when it is "0" or a decimal without leading zeros within the array. A missing member, an index
  // out of range, "-", a pointer not starting with "/" or a step into a scalar reaches nothing.
  JsonValue* pointer(std::string_view ptr) noexcept;
  const JsonValue* pointer(std::string_view ptr) const noexcept;

  Unexpected describe() const;

  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject> v_;
};

// What building generic values costs the memory budget of a reading: the heap blocks of a
// string's bytes, of an array's element storage and of an object's member node.
namespace value_cost {
constexpr size_t string_bytes(size_t size) noexcept {
  return size > 15 ? heap_block_bytes(size + 1) : 0;  // shorter ones live inside the string
}
constexpr size_t array_bytes(size_t capacity) noexcept {
  return capacity == 0 ? 0 : heap_block_bytes(capacity * sizeof(JsonValue));
}
constexpr size_t member_bytes(size_t key_size) noexcept {
  // The tree node: its links and colour, then the key and the value.
  return heap_block_bytes(32 + sizeof(std::pair<const std::string, JsonValue>)) +
         string_bytes(key_size);
}
// Appends a null element, charging the storage the array grows to before it grows.
bool push_charged(JsonTextReader& budget, JsonArray& array);
}  // namespace value_cost

// Reads a whole text as one generic value (strict grammar, nesting budget, positions).
JsonResult<JsonValue> parse_json_value(std::string_view text);
// Reads one generic value at the reader's position (the record framework's `read_json_value`).
bool read_json_value(JsonTextReader& reader, JsonValue& out);
// The same for a value read once already whose lists' sizes are known (in the order of their
// brackets, `BufferedValue::list_sizes`): each list's storage is reserved exactly, not grown.
bool read_json_value(JsonTextReader& reader, JsonValue& out, std::span<const uint32_t> list_sizes);

}  // namespace kestro::json
