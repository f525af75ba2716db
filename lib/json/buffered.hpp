#pragma once
// `BufferedValue`: an in-memory copy of one JSON value, for the unions whose alternative is only
// known once the whole value has been seen. Unlike `JsonValue` it keeps object members in
// document order, repeated keys as further pairs, and strings without escapes as views into the
// input text (so a buffered value must not outlive the text it was read from).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace kestro::json {

class BufferedValue {
 public:
  enum class Kind : uint8_t {
    unit,
    boolean,
    unsigned_integer,
    signed_integer,
    floating,
    text,
    list,
    map
  };
  using Pair = std::pair<BufferedValue, BufferedValue>;

  BufferedValue() = default;  // unit
  static BufferedValue of_bool(bool b);
  static BufferedValue of_number(const NumberToken& n);
  // A text: `view` when the caller guarantees it outlives the value, else an owned copy.
  static BufferedValue of_view(std::string_view view);
  static BufferedValue of_owned(std::string text);
  static BufferedValue of_list(std::vector<BufferedValue> items);
  static BufferedValue of_map(std::vector<Pair> pairs);

  Kind kind() const noexcept { return kind_; }
  bool boolean() const noexcept { return b_; }
  uint64_t unsigned_integer() const noexcept { return number_.u; }
  int64_t signed_integer() const noexcept { return number_.i; }
  double floating() const noexcept { return number_.f; }
  const NumberToken& number() const noexcept { return number_; }
  std::string_view text() const noexcept { return owned_text_ ? std::string_view(owned_) : view_; }
  const std::vector<BufferedValue>& list() const noexcept { return list_; }
  const std::vector<Pair>& map() const noexcept { return map_; }

  Unexpected describe() const;
  // The generic value: null, numbers (keeping their text), texts, lists, and objects with one
  // member per key (the later pair wins), ordered by key.
  JsonValue to_json_value() const;

 private:
  Kind kind_ = Kind::unit;
  bool b_ = false;
  bool owned_text_ = false;
  NumberToken number_;
  std::string_view view_;
  std::string owned_;
  std::vector<BufferedValue> list_;
  std::vector<Pair> map_;
};

// Buffers the next value of the text (nesting budget and syntax rules of the reader; strings
// without escapes stay views into the reader's text).
bool buffer_value(JsonTextReader& reader, BufferedValue& out);

}  // namespace kestro::json
