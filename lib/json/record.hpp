#pragma once
// Declarative reading of records, enumerations and unions from JSON text or buffered values.
//
// A record is described once by specialising `JsonRecord<T>`: its expecting text and its fields
// in declaration order. A field is a key, a member pointer and a rule:
//   required(key, &T::m)        missing fails "missing field `key`"; null is rejected by m's reader
//   optional(key, &T::m)        m is std::optional<X>: missing or null leaves it empty (in the
//                               array form its element must be there, null or not)
//   defaulted(key, &T::m)       missing keeps m's initial value; null is rejected
//   null_as_default(key, &T::m) missing or null keeps m's initial value
// A field may name its own reader: required<MyReader>(key, &T::m). Every record is read from an
// object (unknown keys skipped, a repeated known key fails "duplicate field `key`") or from an
// array of its field values in declaration order.
//
//   struct Endpoint { std::string host; uint16_t port = 0; bool tls = false; };
//   template <> struct JsonRecord<Endpoint> {
//     static constexpr std::string_view expecting = "struct Endpoint";
//     static constexpr auto fields = std::make_tuple(required("host", &Endpoint::host),
//                                                    required("port", &Endpoint::port),
//                                                    null_as_default("tls", &Endpoint::tls));
//   };
//   Result<Endpoint> e = read_json<Endpoint>(text);
//
// Readers are `JsonRead<T>` specialisations with `template <class Source> static bool
// read(Source&, T&)`, written once for both sources (source.hpp). Built in: std::string,
// `SharedText`, bool, uint16_t, uint32_t, uint64_t, int64_t, std::optional<T>, std::vector<T>,
// `TextMap`, `JsonValue`, every `JsonRecord` and every `JsonEnum`. Unions are read with
// `read_externally_tagged`, `read_internally_tagged` and `read_untagged` inside a `JsonRead` of
// their own. A conversion that fails reports its message with `source.fail_data(message)`.
//
// Enumerations of unit variants (C++ enums whose values are the variant numbers 0..n-1) are
// described by specialising `JsonEnum<E>` with `static constexpr VariantTable table`.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/shared_text.hpp"
#include "base/text_map.hpp"
#include "json/buffered.hpp"
#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"

namespace kestro::json {

template <class T>
struct JsonRead;
template <class T>
struct JsonRecord;
template <class T>
struct JsonEnum;

// A free map of texts (base/text_map.hpp): one entry per key, a repeated key keeps its later
// value.
using kestro::TextMap;

enum class FieldRule : uint8_t { required, optional, defaulted, null_as_default };

template <class Reader, class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  FieldRule rule;

  template <class Source>
  bool read(Source& src, R& out) const {
    if (rule == FieldRule::null_as_default) {
      bool is_null = false;
      if (!src.read_null(is_null)) return false;
      if (is_null) return true;
    }
    return Reader::read(src, out.*member);
  }
};

template <class Reader = void, class R, class M>
constexpr auto required(std::string_view key, M R::*member) {
  using Rd = std::conditional_t<std::is_void_v<Reader>, JsonRead<M>, Reader>;
  return Field<Rd, R, M>{key, member, FieldRule::required};
}
template <class Reader = void, class R, class M>
constexpr auto optional(std::string_view key, M R::*member) {
  using Rd = std::conditional_t<std::is_void_v<Reader>, JsonRead<M>, Reader>;
  return Field<Rd, R, M>{key, member, FieldRule::optional};
}
template <class Reader = void, class R, class M>
constexpr auto defaulted(std::string_view key, M R::*member) {
  using Rd = std::conditional_t<std::is_void_v<Reader>, JsonRead<M>, Reader>;
  return Field<Rd, R, M>{key, member, FieldRule::defaulted};
}
template <class Reader = void, class R, class M>
constexpr auto null_as_default(std::string_view key, M R::*member) {
  using Rd = std::conditional_t<std::is_void_v<Reader>, JsonRead<M>, Reader>;
  return Field<Rd, R, M>{key, member, FieldRule::null_as_default};
}

// --- Records ---------------------------------------------------------------------------------

namespace detail {

template <class Fields, size_t... I>
constexpr auto keys_of(const Fields& fields, std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(fields).key...};
}

template <class Fields, class Source, class R, size_t... I>
bool read_field(const Fields& fields, size_t index, Source& src, R& out,
                std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I && (ok = std::get<I>(fields).read(src, out), true)) || ...);
  return ok;
}

template <class Fields, size_t... I>
constexpr FieldRule rule_of(const Fields& fields, size_t index, std::index_sequence<I...>) {
  FieldRule rule = FieldRule::required;
  (void)((index == I && (rule = std::get<I>(fields).rule, true)) || ...);
  return rule;
}

}  // namespace detail

// Reads a record described by `fields` (a tuple of `Field`) with the given expecting text.
template <class R, class Fields, class Source>
bool read_record_with(Source& src, std::string_view expecting, const Fields& fields, R& out) {
  constexpr size_t n = std::tuple_size_v<Fields>;
  static_assert(n <= 64, "records have at most 64 fields");
  using Seq = std::make_index_sequence<n>;
  const auto keys = detail::keys_of(fields, Seq{});
  bool object_form = true;
  if (!src.record_begin(expecting, object_form)) return false;
  auto body = [&]() -> bool {
    if (object_form) {
      uint64_t filled = 0;
      bool has = false;
      for (bool first = true;; first = false) {
        std::string_view key;
        if (!src.record_next_key(first, has, key)) return false;
        if (!has) break;
        size_t index = identify_field(keys, key);
        if (index == n) {
          if (!src.record_skip_value()) return false;
          continue;
        }
        if (filled & (uint64_t{1} << index)) return src.fail_data(duplicate_field_message(key));
        filled |= uint64_t{1} << index;
        if (!src.record_read_value(
                [&](auto& value) { return detail::read_field(fields, index, value, out, Seq{}); }))
          return false;
      }
      for (size_t i = 0; i < n; ++i)
        if (!(filled & (uint64_t{1} << i)) &&
            detail::rule_of(fields, i, Seq{}) == FieldRule::required)
          return src.fail_data(missing_field_message(keys[i]));
      return true;
    }
    size_t i = 0;
    for (; i < n; ++i) {
      bool has = false;
      if (!src.record_next_element(i == 0, has)) return false;
      if (!has) break;
      if (!src.record_read_element(
              [&](auto& value) { return detail::read_field(fields, i, value, out, Seq{}); }))
        return false;
    }
    if (i == n) return src.record_after_last(n);
    // A short array: only fields with a default may be left out (an optional field keeps its
    // place).
    for (; i < n; ++i) {
      FieldRule rule = detail::rule_of(fields, i, Seq{});
      if (rule == FieldRule::required || rule == FieldRule::optional)
        return src.fail_data(invalid_length_message(i, length_text(expecting, n)));
    }
    return true;
  };
  if (!body()) {
    src.record_settle(object_form);
    return false;
  }
  src.record_end();
  return true;
}

template <class T>
concept JsonRecordType = requires {
  { JsonRecord<T>::expecting } -> std::convertible_to<std::string_view>;
  JsonRecord<T>::fields;
};

template <class T>
concept JsonEnumType = std::is_enum_v<T> && requires {
  { JsonEnum<T>::table } -> std::convertible_to<const VariantTable&>;
};

template <JsonRecordType R>
struct JsonRead<R> {
  template <class Source>
  static bool read(Source& src, R& out) {
    return read_record_with(src, JsonRecord<R>::expecting, JsonRecord<R>::fields, out);
  }
};

// --- Scalars, lists, maps, generic values ----------------------------------------------------

template <>
struct JsonRead<std::string> {
  template <class Source>
  static bool read(Source& src, std::string& out) {
    std::string_view s;
    if (!src.read_string(s) || !src.charge_memory(value_cost::string_bytes(s.size()))) return false;
    out.assign(s);
    return true;
  }
};

template <>
struct JsonRead<SharedText> {
  template <class Source>
  static bool read(Source& src, SharedText& out) {
    std::string_view s;
    if (!src.read_string(s) || !src.charge_memory(value_cost::string_bytes(s.size()))) return false;
    out = SharedText(s);
    return true;
  }
};

template <>
struct JsonRead<bool> {
  template <class Source>
  static bool read(Source& src, bool& out) {
    return src.read_bool(out);
  }
};

template <class U, std::string_view const& Expecting>
struct UnsignedReader {
  template <class Source>
  static bool read(Source& src, U& out) {
    uint64_t v = 0;
    if (!src.read_unsigned(v, std::numeric_limits<U>::max(), Expecting)) return false;
    out = static_cast<U>(v);
    return true;
  }
};
inline constexpr std::string_view kU16 = "u16";
inline constexpr std::string_view kU32 = "u32";
inline constexpr std::string_view kU64 = "u64";
template <>
struct JsonRead<uint16_t> : UnsignedReader<uint16_t, kU16> {};
template <>
struct JsonRead<uint32_t> : UnsignedReader<uint32_t, kU32> {};
template <>
struct JsonRead<uint64_t> : UnsignedReader<uint64_t, kU64> {};

inline constexpr std::string_view kI64 = "i64";
template <>
struct JsonRead<int64_t> {
  template <class Source>
  static bool read(Source& src, int64_t& out) {
    return src.read_signed(out, kI64);
  }
};

template <>
struct JsonRead<JsonValue> {
  template <class Source>
  static bool read(Source& src, JsonValue& out) {
    return src.read_json_value(out);
  }
};

// `null` or a value of `Inner`.
template <class Inner>
struct OptionalReader {
  template <class Source, class T>
  static bool read(Source& src, std::optional<T>& out) {
    bool is_null = false;
    if (!src.read_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    return Inner::read(src, out.emplace());
  }
};

template <class T>
struct JsonRead<std::optional<T>> : OptionalReader<JsonRead<T>> {};

// Charges the storage a list of typed values grows to before it grows (the old and the new
// storage are both held while the elements move).
template <class Source, class T>
bool charge_growth(Source& src, const std::vector<T>& list) {
  if (list.size() < list.capacity()) return true;
  size_t next = list.capacity() == 0 ? 1 : 2 * list.capacity();
  return src.charge_memory(heap_block_bytes(next * sizeof(T)));
}

// A list whose elements are read with `ElementReader`.
template <class ElementReader>
struct ListOf {
  template <class Source, class T>
  static bool read(Source& src, std::vector<T>& out) {
    out.clear();
    return src.read_list([&](auto& element) {
      return charge_growth(element, out) && ElementReader::read(element, out.emplace_back());
    });
  }
};

template <class T>
struct JsonRead<std::vector<T>> : ListOf<JsonRead<T>> {};

template <>
struct JsonRead<TextMap> {
  template <class Source>
  static bool read(Source& src, TextMap& out) {
    out.clear();
    return src.read_map("a map", [&](std::string_view key, auto& value) {
      std::string_view text;
      if (!value.read_string(text) ||
          !value.charge_memory(heap_block_bytes(32 + sizeof(TextMap::value_type)) +
                               value_cost::string_bytes(key.size()) +
                               value_cost::string_bytes(text.size())))
        return false;
      out.insert_or_assign(std::string(key), std::string(text));
      return true;
    });
  }
};

// Reads `From`, then converts it with `convert`, which returns a `Result<To>`; a failed
// conversion fails the read with the conversion's message (unpositioned: the enclosing record or
// list positions it).
template <class From, auto Convert>
struct Converted {
  template <class Source, class To>
  static bool read(Source& src, To& out) {
    From from{};
    if (!JsonRead<From>::read(src, from)) return false;
    auto converted = Convert(std::move(from));
    if (!converted) return src.fail_data(converted.error().message());
    out = std::move(*converted);
    return true;
  }
};

// A list whose elements are read as `From` and converted at once with `Convert` (as for
// `Converted`); the first failed conversion fails the list with the conversion's message.
template <class From, auto Convert>
struct ConvertedList {
  template <class Source, class To>
  static bool read(Source& src, std::vector<To>& out) {
    out.clear();
    return src.read_list([&](auto& element) {
      From from{};
      if (!JsonRead<From>::read(element, from)) return false;
      auto converted = Convert(std::move(from));
      if (!converted) return element.fail_data(converted.error().message());
      if (!charge_growth(element, out)) return false;
      out.push_back(std::move(*converted));
      return true;
    });
  }
};

// --- Enumerations and unions -----------------------------------------------------------------

template <JsonEnumType E>
struct JsonRead<E> {
  template <class Source>
  static bool read(Source& src, E& out) {
    size_t variant = 0;
    if (!src.read_variant(JsonEnum<E>::table, variant, [](size_t, auto&) { return false; }))
      return false;
    out = static_cast<E>(variant);
    return true;
  }
};

// An externally tagged union: a string naming a unit variant, or an object with one member whose
// key names the variant and whose value is its payload. `payload(variant, source)` reads the
// payload of newtype and struct variants (declared in `table.shapes`).
template <class Source, class F>
bool read_externally_tagged(Source& src, const VariantTable& table, size_t& variant, F&& payload) {
  return src.read_variant(table, variant, std::forward<F>(payload));
}

// An internally tagged union: the `type` member (anywhere in the object, or the first element of
// an array) names the variant; `body(variant, BufferSource&)` reads the remaining members, by
// value, typically with read_record_with and the variant's payload table.
template <class Source, class F>
bool read_internally_tagged(Source& src, const VariantTable& table, size_t& variant, F&& body) {
  return src.read_internally_tagged(table, variant, std::forward<F>(body));
}

// An untagged union: the value is buffered and each alternative (a callable taking a
// BufferSource& reading by reference) is tried in order; the first that succeeds wins, failures
// are dropped, and when none fits the read fails with "data did not match any variant of
// untagged enum {union_name}".
template <class Source, class... Alternatives>
bool read_untagged(Source& src, std::string_view union_name, Alternatives&&... alternatives) {
  return src.with_buffer([&](BufferSource& buffer) {
    if ((buffer.attempt(alternatives) || ...)) return true;
    return buffer.fail_data(untagged_message(union_name));
  });
}

// An untagged union whose last alternative takes any value as a generic value: as
// `read_untagged`, but when none of `alternatives` fits, `generic(JsonValue&&)` receives the value,
// read from the text again after the buffered copy is released (so the two are never held at
// once). It cannot fail but for the memory budget.
template <class Source, class Generic, class... Alternatives>
bool read_untagged_else_value(Source& src, Generic&& generic, Alternatives&&... alternatives) {
  return src.with_buffer_else_value(
      [&](BufferSource& buffer) { return (buffer.attempt(alternatives) || ...); },
      std::forward<Generic>(generic));
}

// --- Entry points ----------------------------------------------------------------------------

// Reads a whole text as one T: only whitespace may follow it ("trailing characters").
template <class T, class Reader = JsonRead<T>>
Result<T> read_json(std::string_view text) {
  JsonTextReader reader(text);
  TextSource src(reader);
  T out{};
  if (!Reader::read(src, out) || !reader.finish())
    return std::unexpected(reader.take_error().to_error());
  return out;
}

// Reads a T from a buffered value (the error has no position).
template <class T, class Reader = JsonRead<T>>
Result<T> read_json(const BufferedValue& value, bool by_reference = false) {
  BufferError error;
  BufferSource src(value, error, by_reference);
  T out{};
  if (!Reader::read(src, out)) return fail(JsonError::read, std::move(error.message));
  return out;
}

}  // namespace kestro::json
