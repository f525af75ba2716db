#pragma once
// JSON writers: a streaming writer for records (members come out in the order they are written,
// which for records is their declaration order), and the compact and pretty forms of a
// `JsonValue` (whose objects come out in key order).
//
// Strings escape `"`, `\`, \b \t \n \f \r and the other controls as \u00xx (lower-case hex);
// everything else, the solidus, DEL and non-ASCII included, is written as it is. A string that is
// not UTF-8 has each maximal ill-formed subpart written as U+FFFD, so the output is always JSON.
// Integers are written in decimal; doubles in the shortest round-trip form (see append_double);
// a number read from text is written back with its own text. A non-finite double has no JSON
// form and is written as null. Pretty output indents by two spaces, puts every member and element on its own
// line, writes ": " after keys and "[]"/"{}" for empty containers, and ends without a line end.
//
//   std::string out;
//   JsonWriter w(out);
//   w.begin_object().key("version").string("1.0.0");
//   w.key("port").number(uint64_t{8000}).end_object();

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kestro::json {

// How numbers read from text are written: in the standard form (decimal integers, shortest
// round-trip doubles), or with the text they were read from (bodies edited by injection, which
// must keep every number they do not touch). Every writer is given one by its caller: nothing
// gets the source text by default.
enum class NumberForm : uint8_t { standard, source_text };

class JsonWriter {
 public:
  enum class Style { compact, pretty };

  JsonWriter(std::string& out, NumberForm numbers, Style style = Style::compact)
      : out_(out), style_(style), numbers_(numbers) {}

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  JsonWriter& key(std::string_view k);

  JsonWriter& null();
  JsonWriter& boolean(bool b);
  JsonWriter& string(std::string_view s);
  JsonWriter& number(uint64_t v);
  JsonWriter& number(int64_t v);
  JsonWriter& number(double v);
  JsonWriter& number(const JsonNumber& n);
  JsonWriter& value(const JsonValue& v);

 private:
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  void before_value();
  void newline_indent(size_t depth);

  std::string& out_;
  Style style_;
  NumberForm numbers_;
  std::vector<uint32_t> counts_;  // items written so far in each open container
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal.
void append_json_string(std::string& out, std::string_view s);

// The compact and pretty forms, with the numbers written as `numbers` says.
std::string to_compact_json(const JsonValue& value, NumberForm numbers);
std::string to_pretty_json(const JsonValue& value, NumberForm numbers);

}  // namespace kestro::json
