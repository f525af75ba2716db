#pragma once
// The generic JSON value: the one in-memory JSON model of the program.
//
// - Objects hold their members ordered by key in ascending byte order, each key once
//   (`JsonObject` is a sorted vector with heterogeneous lookup). Reading a text with a repeated
//   key keeps the later value.
// - A value takes 16 bytes; short strings and short number texts live inside it, so a document of
//   many small values costs little more than its own size (the memory budget of a reading).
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
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"

namespace kestro::json {

// A number: its kind and value, and the text it was read from (a view; empty for numbers built in
// code). `JsonValue` keeps its own copy of the text; a `JsonNumber` taken from one views it.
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
  // A number as read from text, viewing its text.
  static JsonNumber from_token(const NumberToken& t);

  Kind kind() const noexcept { return kind_; }
  bool is_integer() const noexcept { return kind_ != Kind::floating; }
  std::optional<uint64_t> as_u64() const noexcept;  // unsigned kind only
  std::optional<int64_t> as_i64() const noexcept;   // integers within i64
  double as_f64() const noexcept;                   // every kind, rounded for large integers
  // The text the number was read from; empty for numbers built in code.
  std::string_view source_text() const noexcept { return text_; }

  Unexpected describe() const;
  // Equal kind and value; the source text does not take part.
  friend bool operator==(const JsonNumber& a, const JsonNumber& b) noexcept;

 private:
  friend class JsonValue;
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
  std::string_view text_;
};

class JsonValue;

namespace detail {

// A vector in one heap block: the size and the capacity, then the elements. An empty one holds no
// block, so it is one pointer wide. The storage of arrays and of objects; the members that need
// `T` complete are defined where `T` is, for the two element types.
template <class T>
class BlockVector {
 public:
  BlockVector() noexcept = default;
  BlockVector(const BlockVector& other);
  BlockVector(BlockVector&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  BlockVector& operator=(const BlockVector& other) {
    if (this != &other) BlockVector(other).swap(*this);
    return *this;
  }
  BlockVector& operator=(BlockVector&& other) noexcept {
    if (this != &other) BlockVector(std::move(other)).swap(*this);
    return *this;
  }
  ~BlockVector();

  void swap(BlockVector& other) noexcept { std::swap(block_, other.block_); }
  size_t size() const noexcept { return block_ ? block_->size : 0; }
  size_t capacity() const noexcept { return block_ ? block_->capacity : 0; }
  T* data() noexcept { return block_ ? reinterpret_cast<T*>(block_ + 1) : nullptr; }
  const T* data() const noexcept {
    return block_ ? reinterpret_cast<const T*>(block_ + 1) : nullptr;
  }
  void reserve(size_t n);
  void clear() noexcept;
  // Constructs an element at the end; the arguments may refer to an element.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size() == capacity()) {
      T made(std::forward<Args>(args)...);
      reserve(capacity() == 0 ? 4 : 2 * capacity());
      return place(std::move(made));
    }
    return place(std::forward<Args>(args)...);
  }
  void pop_back() noexcept;

 private:
  struct Header {
    uint32_t size;
    uint32_t capacity;
  };
  template <class... Args>
  T& place(Args&&... args) {
    T* slot = new (data() + block_->size) T(std::forward<Args>(args)...);
    ++block_->size;
    return *slot;
  }
  Header* block_ = nullptr;  // followed by `capacity` element slots
};

}  // namespace detail

// The elements of an array: one pointer to a block holding the size, the capacity and the
// elements (none for an empty array). The usual vector operations.
class JsonArray {
 public:
  using value_type = JsonValue;
  using size_type = size_t;
  using iterator = JsonValue*;
  using const_iterator = const JsonValue*;
  using reference = JsonValue&;
  using const_reference = const JsonValue&;

  JsonArray() noexcept = default;
  JsonArray(std::initializer_list<JsonValue> values);

  size_t size() const noexcept { return items_.size(); }
  size_t capacity() const noexcept { return items_.capacity(); }
  bool empty() const noexcept { return size() == 0; }
  void reserve(size_t n) { items_.reserve(n); }
  void clear() noexcept { items_.clear(); }

  JsonValue* data() noexcept { return items_.data(); }
  const JsonValue* data() const noexcept { return items_.data(); }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept;
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept;
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  JsonValue& operator[](size_t i) noexcept;
  const JsonValue& operator[](size_t i) const noexcept;
  JsonValue& front() noexcept { return *data(); }
  const JsonValue& front() const noexcept { return *data(); }
  JsonValue& back() noexcept;
  const JsonValue& back() const noexcept;

  void push_back(const JsonValue& v);
  void push_back(JsonValue&& v);
  template <class... Args>
  JsonValue& emplace_back(Args&&... args);
  void pop_back() noexcept { items_.pop_back(); }

  friend bool operator==(const JsonArray& a, const JsonArray& b) noexcept;

 private:
  detail::BlockVector<JsonValue> items_;
};

using JsonMember = std::pair<std::string, JsonValue>;

// The members of an object, ordered by key in ascending byte order, each key once: one pointer to
// a block holding the size, the capacity and the members (none for an empty object). The map
// operations the program uses, with heterogeneous lookup; an iterator is a member pointer.
class JsonObject {
 public:
  using key_type = std::string;
  using mapped_type = JsonValue;
  using value_type = JsonMember;
  using size_type = size_t;
  using iterator = JsonMember*;
  using const_iterator = const JsonMember*;

  JsonObject() noexcept = default;
  // Of members with equal keys the first is kept, as a map's insertion does.
  JsonObject(std::initializer_list<JsonMember> members);

  size_t size() const noexcept { return members_.size(); }
  size_t capacity() const noexcept { return members_.capacity(); }
  bool empty() const noexcept { return size() == 0; }
  void reserve(size_t n) { members_.reserve(n); }
  void clear() noexcept { members_.clear(); }

  iterator begin() noexcept { return data(); }
  iterator end() noexcept;
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept;
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }

  iterator find(std::string_view key) noexcept;
  const_iterator find(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != end(); }
  size_t count(std::string_view key) const noexcept { return contains(key) ? 1 : 0; }
  JsonValue& at(std::string_view key);
  const JsonValue& at(std::string_view key) const;
  JsonValue& operator[](std::string_view key);

  // Adds the member when the key is new (the value is not used otherwise).
  template <class V>
  std::pair<iterator, bool> emplace(std::string_view key, V&& value);
  template <class V>
  std::pair<iterator, bool> try_emplace(std::string_view key, V&& value) {
    return emplace(key, std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(JsonMember member);
  // Adds the member or replaces the value of the member with this key.
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value);
  size_t erase(std::string_view key) noexcept;
  iterator erase(const_iterator at) noexcept;

  friend bool operator==(const JsonObject& a, const JsonObject& b) noexcept;

  // For readers, which meet the members in text order: `append` adds a member at the end,
  // whatever its key; `in_order` tells whether the members are ordered with unique keys, and
  // `restore_order` puts them in key order, keeping the last member of each key.
  JsonValue& append(std::string key);
  bool in_order() const noexcept;
  void restore_order();

 private:
  JsonMember* data() noexcept { return members_.data(); }
  const JsonMember* data() const noexcept { return members_.data(); }
  // The first member whose key is not below `key`.
  JsonMember* lower_bound(std::string_view key) noexcept;
  iterator insert_at(JsonMember* at, std::string_view key);  // a null value
  detail::BlockVector<JsonMember> members_;
};

// The generic value, 16 bytes: a tag, then null, a boolean, a number (kind, value, and its source
// text inline up to 6 bytes or in a block with the value), a string (inline up to 14 bytes or in a
// block of its own), an array or an object.
class JsonValue {
 public:
  enum class Type : uint8_t { null, boolean, number, string, array, object };

  JsonValue() noexcept { bytes_[0] = 0; }  // null
  JsonValue(std::nullptr_t) noexcept : JsonValue() {}
  JsonValue(bool b) noexcept;
  JsonValue(const JsonNumber& n);
  JsonValue(int v) : JsonValue(JsonNumber::from_i64(v)) {}
  JsonValue(int64_t v) : JsonValue(JsonNumber::from_i64(v)) {}
  JsonValue(uint64_t v) : JsonValue(JsonNumber::from_u64(v)) {}
  JsonValue(double v) : JsonValue(JsonNumber::from_f64(v)) {}
  JsonValue(std::string_view s);
  JsonValue(const std::string& s) : JsonValue(std::string_view(s)) {}
  JsonValue(const char* s) : JsonValue(std::string_view(s)) {}
  JsonValue(JsonArray a) noexcept;
  JsonValue(JsonObject o) noexcept;

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue() { destroy(); }

  Type type() const noexcept { return static_cast<Type>(bytes_[0] & kTypeMask); }
  bool is_null() const noexcept { return type() == Type::null; }

  // Typed access; null (or none) when the value is of another type. A number and a string are
  // given as views of the value, valid until it changes.
  const bool* as_bool() const noexcept;
  std::optional<JsonNumber> as_number() const noexcept;
  std::optional<std::string_view> as_string() const noexcept;
  const JsonArray* as_array() const noexcept;
  JsonArray* as_array() noexcept;
  const JsonObject* as_object() const noexcept;
  JsonObject* as_object() noexcept;

  // RFC 6901: "" is the whole value; otherwise "/"-separated tokens in which "~1" stands for "/"
  // and "~0" for "~" (any other "~" stays as it is). In an array a token selects an element only
  // when it is "0" or a decimal without leading zeros within the array. A missing member, an index
  // out of range, "-", a pointer not starting with "/" or a step into a scalar reaches nothing.
  JsonValue* pointer(std::string_view ptr) noexcept;
  const JsonValue* pointer(std::string_view ptr) const noexcept;

  Unexpected describe() const;

  // Equal type and content; numbers compare by kind and value, not by source text.
  friend bool operator==(const JsonValue& a, const JsonValue& b) noexcept;

  // Texts up to these sizes are held inside the value.
  static constexpr size_t kInlineString = 14;
  static constexpr size_t kInlineNumberText = 6;

 private:
  static constexpr uint8_t kTypeMask = 0x07;
  static constexpr uint8_t kHeap = 0x08;     // a string or number text in a block
  static constexpr unsigned kKindShift = 4;  // a number's kind
  static constexpr uint8_t kKindMask = 0x30;

  void destroy() noexcept;
  void copy_from(const JsonValue& other);
  void take_from(JsonValue& other) noexcept;  // leaves `other` null

  unsigned char* payload() noexcept { return bytes_ + 8; }
  const unsigned char* payload() const noexcept { return bytes_ + 8; }
  uint32_t heap_size() const noexcept;
  void set_heap_size(uint32_t n) noexcept;
  char* heap_ptr() const noexcept;
  void set_heap_ptr(char* p) noexcept;

  // bytes_[0] is the tag, bytes_[1] an inline text's size, bytes_[2..7] the inline bytes of a
  // number's text (of a string's: bytes_[2..15]), bytes_[4..7] a block's text size, bytes_[8..15]
  // a boolean, a number's value, a block pointer, an array or an object.
  alignas(8) unsigned char bytes_[16];
};

static_assert(sizeof(JsonValue) == 16);
static_assert(sizeof(JsonArray) == 8 && sizeof(JsonObject) == 8);

extern template class detail::BlockVector<JsonValue>;
extern template class detail::BlockVector<JsonMember>;

inline JsonArray::iterator JsonArray::end() noexcept { return data() + size(); }
inline JsonArray::const_iterator JsonArray::end() const noexcept { return data() + size(); }
inline JsonValue& JsonArray::operator[](size_t i) noexcept { return data()[i]; }
inline const JsonValue& JsonArray::operator[](size_t i) const noexcept { return data()[i]; }
inline JsonValue& JsonArray::back() noexcept { return data()[size() - 1]; }
inline const JsonValue& JsonArray::back() const noexcept { return data()[size() - 1]; }
inline void JsonArray::push_back(const JsonValue& v) { emplace_back(v); }
inline void JsonArray::push_back(JsonValue&& v) { emplace_back(std::move(v)); }
template <class... Args>
JsonValue& JsonArray::emplace_back(Args&&... args) {
  return items_.emplace_back(std::forward<Args>(args)...);
}

inline JsonObject::iterator JsonObject::end() noexcept { return data() + size(); }
inline JsonObject::const_iterator JsonObject::end() const noexcept { return data() + size(); }
template <class V>
std::pair<JsonObject::iterator, bool> JsonObject::emplace(std::string_view key, V&& value) {
  JsonMember* at = lower_bound(key);
  if (at != end() && at->first == key) return {at, false};
  JsonValue made(std::forward<V>(value));
  JsonMember* m = insert_at(at, key);
  m->second = std::move(made);
  return {m, true};
}
template <class V>
std::pair<JsonObject::iterator, bool> JsonObject::insert_or_assign(std::string_view key,
                                                                   V&& value) {
  JsonMember* at = lower_bound(key);
  if (at != end() && at->first == key) {
    at->second = JsonValue(std::forward<V>(value));
    return {at, false};
  }
  JsonValue made(std::forward<V>(value));
  JsonMember* m = insert_at(at, key);
  m->second = std::move(made);
  return {m, true};
}

// What building generic values costs the memory budget of a reading: the heap blocks of a
// string's bytes (a `std::string`'s, as object keys are, or a value's), of a number's long text,
// and of an array's and an object's storage.
namespace value_cost {
constexpr size_t string_bytes(size_t size) noexcept {
  return size > 15 ? heap_block_bytes(size + 1) : 0;  // shorter ones live inside the string
}
constexpr size_t text_bytes(size_t size) noexcept {
  return size > JsonValue::kInlineString ? heap_block_bytes(size) : 0;
}
constexpr size_t number_bytes(size_t text_size) noexcept {
  return text_size > JsonValue::kInlineNumberText ? heap_block_bytes(8 + text_size) : 0;
}
constexpr size_t array_bytes(size_t capacity) noexcept {
  return capacity == 0 ? 0 : heap_block_bytes(8 + capacity * sizeof(JsonValue));
}
constexpr size_t object_bytes(size_t capacity) noexcept {
  return capacity == 0 ? 0 : heap_block_bytes(8 + capacity * sizeof(JsonMember));
}
// Appends a null element, charging the storage the array grows to before it grows.
bool push_charged(JsonTextReader& budget, JsonArray& array);
// Appends a member with a null value at the end (`JsonObject::append`), charging its key and the
// storage the object grows to.
JsonValue* append_charged(JsonTextReader& budget, JsonObject& object, std::string_view key);
// Puts an object's appended members in key order, charging the storage it takes meanwhile.
bool restore_order_charged(JsonTextReader& budget, JsonObject& object);
}  // namespace value_cost

// Reads a whole text as one generic value (strict grammar, nesting budget, positions).
Result<JsonValue> parse_json_value(std::string_view text);
// Reads one generic value at the reader's position (the record framework's `read_json_value`).
bool read_json_value(JsonTextReader& reader, JsonValue& out);
// The same for a value read once already whose lists' sizes are known (in the order of their
// brackets, `BufferedValue::list_sizes`): each list's storage is reserved exactly, not grown.
bool read_json_value(JsonTextReader& reader, JsonValue& out, std::span<const uint32_t> list_sizes);

}  // namespace kestro::json
