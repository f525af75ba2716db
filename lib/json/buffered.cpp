#include "json/buffered.hpp"

namespace kestro::json {

BufferedValue BufferedValue::of_bool(bool b) {
  BufferedValue v;
  v.kind_ = Kind::boolean;
  v.b_ = b;
  return v;
}

BufferedValue BufferedValue::of_number(const NumberToken& n) {
  BufferedValue v;
  switch (n.kind) {
    case NumberToken::Kind::unsigned_integer: v.kind_ = Kind::unsigned_integer; break;
    case NumberToken::Kind::signed_integer: v.kind_ = Kind::signed_integer; break;
    case NumberToken::Kind::floating: v.kind_ = Kind::floating; break;
  }
  v.number_ = n;
  return v;
}

BufferedValue BufferedValue::of_view(std::string_view view) {
  BufferedValue v;
  v.kind_ = Kind::text;
  v.view_ = view;
  return v;
}

BufferedValue BufferedValue::of_owned(std::string text) {
  BufferedValue v;
  v.kind_ = Kind::text;
  v.owned_text_ = true;
  v.owned_ = std::move(text);
  return v;
}

BufferedValue BufferedValue::of_list(std::vector<BufferedValue> items) {
  BufferedValue v;
  v.kind_ = Kind::list;
  v.list_ = std::move(items);
  return v;
}

BufferedValue BufferedValue::of_map(std::vector<Pair> pairs) {
  BufferedValue v;
  v.kind_ = Kind::map;
  v.map_ = std::move(pairs);
  return v;
}

Unexpected BufferedValue::describe() const {
  switch (kind_) {
    case Kind::unit: return Unexpected::of_null();
    case Kind::boolean: return Unexpected::of_bool(b_);
    case Kind::unsigned_integer:
    case Kind::signed_integer:
    case Kind::floating: return number_.describe();
    case Kind::text: return Unexpected::of_string(text());
    case Kind::list: return Unexpected::of(Unexpected::Kind::sequence);
    case Kind::map: break;
  }
  return Unexpected::of(Unexpected::Kind::map);
}

JsonValue BufferedValue::to_json_value() const {
  switch (kind_) {
    case Kind::unit: return JsonValue();
    case Kind::boolean: return JsonValue(b_);
    case Kind::unsigned_integer:
    case Kind::signed_integer:
    case Kind::floating: return JsonValue(JsonNumber::from_token(number_));
    case Kind::text: return JsonValue(text());
    case Kind::list: {
      JsonArray array;
      array.reserve(list_.size());
      for (const BufferedValue& item : list_) array.push_back(item.to_json_value());
      return JsonValue(std::move(array));
    }
    case Kind::map: break;
  }
  JsonObject object;
  for (const auto& [key, value] : map_)
    object.insert_or_assign(std::string(key.text()), value.to_json_value());
  return JsonValue(std::move(object));
}

namespace {

// A string at the reader: a view when it had no escapes, an owned copy of the decoded text else.
bool buffer_string(JsonTextReader& reader, BufferedValue& out) {
  std::string_view s;
  if (!reader.read_string(s)) return false;
  out = reader.last_string_decoded() ? BufferedValue::of_owned(std::string(s))
                                     : BufferedValue::of_view(s);
  return true;
}

}  // namespace

bool buffer_value(JsonTextReader& reader, BufferedValue& out) {
  char c = 0;
  if (!reader.peek_value(c)) return false;
  switch (c) {
    case '"': return buffer_string(reader, out);
    case 't': out = BufferedValue::of_bool(true); return reader.read_literal("true");
    case 'f': out = BufferedValue::of_bool(false); return reader.read_literal("false");
    case 'n': out = BufferedValue(); return reader.read_literal("null");
    case '[': {
      if (!reader.begin_container()) return false;
      std::vector<BufferedValue> items;
      bool has = false;
      for (bool first = true;; first = false) {
        if (!reader.next_element(first, has)) return false;
        if (!has) break;
        if (!buffer_value(reader, items.emplace_back())) return false;
      }
      reader.end_container();
      out = BufferedValue::of_list(std::move(items));
      return true;
    }
    case '{': {
      if (!reader.begin_container()) return false;
      std::vector<BufferedValue::Pair> pairs;
      bool has = false;
      for (bool first = true;; first = false) {
        if (!reader.next_member(first, has)) return false;
        if (!has) break;
        auto& pair = pairs.emplace_back();
        if (!buffer_string(reader, pair.first) || !reader.expect_colon() ||
            !buffer_value(reader, pair.second))
          return false;
      }
      reader.end_container();
      out = BufferedValue::of_map(std::move(pairs));
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        NumberToken number;
        if (!reader.read_number(number)) return false;
        out = BufferedValue::of_number(number);
        return true;
      }
      return reader.fail_syntax_at("expected value", reader.offset());
  }
}

}  // namespace kestro::json
