#pragma once
// Writing records declared with `JsonRecord<T>` (record.hpp): an object with every field, in
// declaration order (an empty optional as null), streamed through a `JsonWriter`. Enumerations
// are written with the first accepted name of their variant. Other types get a `JsonWrite<T>`
// specialisation with `static void write(JsonWriter&, const T&)`.
//
//   std::string text = to_json_text(request);  // {"network":{...},"version":"1.0.0"}

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace kestro::json {

template <class T>
struct JsonWrite;

template <class T>
concept JsonWritable = requires(JsonWriter& w, const T& v) {
  JsonWrite<T>::write(w, v);
};

template <JsonWritable T>
void write_json(JsonWriter& w, const T& value) {
  JsonWrite<T>::write(w, value);
}

template <JsonRecordType R>
struct JsonWrite<R> {
  static void write(JsonWriter& w, const R& record) {
    w.begin_object();
    std::apply(
        [&](const auto&... field) {
          ((w.key(field.key), write_json(w, record.*field.member)), ...);
        },
        JsonRecord<R>::fields);
    w.end_object();
  }
};

template <JsonEnumType E>
struct JsonWrite<E> {
  static void write(JsonWriter& w, E value) {
    for (const VariantName& n : JsonEnum<E>::table.names) {
      if (n.variant == static_cast<uint32_t>(value)) {
        w.string(n.name);
        return;
      }
    }
    kestro::fatal("enumeration value without a name");
  }
};

template <>
struct JsonWrite<std::string> {
  static void write(JsonWriter& w, const std::string& s) { w.string(s); }
};
template <>
struct JsonWrite<bool> {
  static void write(JsonWriter& w, bool b) { w.boolean(b); }
};
template <class U>
requires(std::is_integral_v<U> && !std::is_same_v<U, bool>) struct JsonWrite<U> {
  static void write(JsonWriter& w, U v) {
    if constexpr (std::is_signed_v<U>) {
      w.number(static_cast<int64_t>(v));
    } else {
      w.number(static_cast<uint64_t>(v));
    }
  }
};
template <>
struct JsonWrite<double> {
  static void write(JsonWriter& w, double v) { w.number(v); }
};
template <>
struct JsonWrite<JsonValue> {
  static void write(JsonWriter& w, const JsonValue& v) { w.value(v); }
};
template <>
struct JsonWrite<TextMap> {
  static void write(JsonWriter& w, const TextMap& map) {
    w.begin_object();
    for (const auto& [k, v] : map) w.key(k).string(v);
    w.end_object();
  }
};
template <JsonWritable T>
struct JsonWrite<std::optional<T>> {
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      write_json(w, *v);
    } else {
      w.null();
    }
  }
};
template <JsonWritable T>
struct JsonWrite<std::vector<T>> {
  static void write(JsonWriter& w, const std::vector<T>& items) {
    w.begin_array();
    for (const T& item : items) write_json(w, item);
    w.end_array();
  }
};

template <JsonWritable T>
std::string to_json_text(const T& value, JsonWriter::Style style = JsonWriter::Style::compact) {
  std::string out;
  JsonWriter w(out, NumberForm::standard, style);  // records are written by the program
  write_json(w, value);
  return out;
}

}  // namespace kestro::json
