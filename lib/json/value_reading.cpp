// Reading a generic value from text, and what its storage costs the reading's memory budget.
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace kestro::json {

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

JsonValue* value_cost::append_charged(JsonTextReader& budget, JsonObject& object,
                                      std::string_view key) {
  if (!budget.charge_memory(string_bytes(key.size()))) return nullptr;
  if (object.size() == object.capacity()) {
    size_t old = object.capacity();
    size_t next = old == 0 ? 1 : 2 * old;
    if (!budget.charge_memory(object_bytes(next))) return nullptr;
    object.reserve(next);
    budget.release_memory(object_bytes(old));
  }
  return &object.append(std::string(key));
}

bool value_cost::restore_order_charged(JsonTextReader& budget, JsonObject& object) {
  if (object.in_order()) return true;
  // The ordered copy and the index that orders it, while the members are still held.
  size_t meanwhile = object_bytes(object.size()) + heap_block_bytes(4 * object.size());
  if (!budget.charge_memory(meanwhile)) return false;
  size_t before = object_bytes(object.capacity());
  object.restore_order();
  budget.release_memory(before + meanwhile - object_bytes(object.capacity()));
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
      if (!reader.read_string(s) || !reader.charge_memory(value_cost::text_bytes(s.size())))
        return false;
      out = JsonValue(s);
      return true;
    }
    case 't':
      out = JsonValue(true);
      return reader.read_literal("true");
    case 'f':
      out = JsonValue(false);
      return reader.read_literal("false");
    case 'n':
      out = JsonValue();
      return reader.read_literal("null");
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
      for (bool first = true;; first = false) {
        if (!reader.next_member(first, has)) return false;
        if (!has) break;
        std::string_view k;
        if (!reader.read_string(k)) return false;
        JsonValue* member = value_cost::append_charged(reader, object, k);
        if (member == nullptr || !reader.expect_colon() || !read_value(reader, *member, sizes))
          return false;
      }
      // A repeated key keeps its later value.
      if (!value_cost::restore_order_charged(reader, object)) return false;
      reader.end_container();
      out = JsonValue(std::move(object));
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        NumberToken number;
        if (!reader.read_number(number) ||
            !reader.charge_memory(value_cost::number_bytes(number.text.size())))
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

Result<JsonValue> parse_json_value(std::string_view text) {
  JsonTextReader reader(text);
  JsonValue value;
  if (!read_json_value(reader, value) || !reader.finish())
    return std::unexpected(reader.take_error().to_error());
  return value;
}
}  // namespace kestro::json
