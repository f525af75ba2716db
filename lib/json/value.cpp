#include "json/value.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>
#include <numeric>
#include <span>
#include <stdexcept>

namespace kestro::json {

JsonNumber JsonNumber::from_token(const NumberToken& t) {
  JsonNumber n(t.kind, t.u, t.i, t.f);
  n.text_ = t.text;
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
    case Kind::unsigned_integer:
      return static_cast<double>(u_);
    case Kind::signed_integer:
      return static_cast<double>(i_);
    case Kind::floating:
      break;
  }
  return f_;
}

Unexpected JsonNumber::describe() const {
  switch (kind_) {
    case Kind::unsigned_integer:
      return Unexpected::of_u64(u_);
    case Kind::signed_integer:
      return Unexpected::of_i64(i_);
    case Kind::floating:
      break;
  }
  return Unexpected::of_f64(f_);
}

bool operator==(const JsonNumber& a, const JsonNumber& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonNumber::Kind::unsigned_integer:
      return a.u_ == b.u_;
    case JsonNumber::Kind::signed_integer:
      return a.i_ == b.i_;
    case JsonNumber::Kind::floating:
      break;
  }
  return a.f_ == b.f_;
}

namespace {

template <class T>
T load(const unsigned char* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store(unsigned char* p, T v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

uint32_t checked_size(size_t n) {
  if (n > UINT32_MAX) throw std::length_error("JSON value too large");
  return static_cast<uint32_t>(n);
}

}  // namespace

// ---- the block vector

namespace detail {

template <class T>
BlockVector<T>::BlockVector(const BlockVector& other) {
  if (other.size() == 0) return;
  reserve(other.size());
  try {
    for (const T& v : std::span(other.data(), other.size())) place(v);
  } catch (...) {
    this->~BlockVector();
    throw;
  }
}

template <class T>
BlockVector<T>::~BlockVector() {
  if (block_ == nullptr) return;
  clear();
  ::operator delete(block_);
}

template <class T>
void BlockVector<T>::reserve(size_t n) {
  if (n <= capacity()) return;
  uint32_t cap = checked_size(n);
  auto* next = static_cast<Header*>(::operator new(sizeof(Header) + cap * sizeof(T)));
  next->capacity = cap;
  next->size = 0;
  if (block_ != nullptr) {
    auto* to = reinterpret_cast<T*>(next + 1);
    T* from = data();
    for (uint32_t i = 0; i < block_->size; ++i) {
      new (to + i) T(std::move(from[i]));
      from[i].~T();
    }
    next->size = block_->size;
    ::operator delete(block_);
  }
  block_ = next;
}

template <class T>
void BlockVector<T>::clear() noexcept {
  if (block_ == nullptr) return;
  T* d = data();
  for (uint32_t i = 0; i < block_->size; ++i) d[i].~T();
  block_->size = 0;
}

template <class T>
void BlockVector<T>::pop_back() noexcept {
  data()[block_->size - 1].~T();
  --block_->size;
}

template class BlockVector<JsonValue>;
template class BlockVector<JsonMember>;

}  // namespace detail

// ---- JsonArray

JsonArray::JsonArray(std::initializer_list<JsonValue> values) {
  reserve(values.size());
  for (const JsonValue& v : values) push_back(v);
}

bool operator==(const JsonArray& a, const JsonArray& b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// ---- JsonObject

JsonObject::JsonObject(std::initializer_list<JsonMember> members) {
  reserve(members.size());
  for (const JsonMember& m : members) emplace(m.first, m.second);
}

JsonMember* JsonObject::lower_bound(std::string_view key) noexcept {
  return std::lower_bound(begin(), end(), key, [](const JsonMember& m, std::string_view k) {
    return std::string_view(m.first) < k;
  });
}

JsonObject::iterator JsonObject::find(std::string_view key) noexcept {
  JsonMember* at = lower_bound(key);
  return at != end() && at->first == key ? at : end();
}

JsonObject::const_iterator JsonObject::find(std::string_view key) const noexcept {
  return const_cast<JsonObject*>(this)->find(key);
}

JsonValue& JsonObject::at(std::string_view key) {
  iterator it = find(key);
  if (it == end()) throw std::out_of_range("no such JSON member");
  return it->second;
}

const JsonValue& JsonObject::at(std::string_view key) const {
  return const_cast<JsonObject*>(this)->at(key);
}

JsonValue& JsonObject::operator[](std::string_view key) {
  JsonMember* at = lower_bound(key);
  if (at != end() && at->first == key) return at->second;
  return insert_at(at, key)->second;
}

JsonObject::iterator JsonObject::insert_at(JsonMember* at, std::string_view key) {
  size_t index = static_cast<size_t>(at - begin());
  members_.emplace_back(std::string(key), JsonValue());  // the key may be a member's
  std::rotate(begin() + index, end() - 1, end());
  return begin() + index;
}

std::pair<JsonObject::iterator, bool> JsonObject::insert(JsonMember member) {
  JsonMember* at = lower_bound(member.first);
  if (at != end() && at->first == member.first) return {at, false};
  JsonMember* m = insert_at(at, member.first);
  m->second = std::move(member.second);
  return {m, true};
}

size_t JsonObject::erase(std::string_view key) noexcept {
  iterator it = find(key);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

JsonObject::iterator JsonObject::erase(const_iterator at) noexcept {
  size_t index = static_cast<size_t>(at - begin());
  std::move(begin() + index + 1, end(), begin() + index);
  members_.pop_back();
  return begin() + index;
}

JsonValue& JsonObject::append(std::string key) {
  return members_.emplace_back(std::move(key), JsonValue()).second;
}

bool JsonObject::in_order() const noexcept {
  const JsonMember* d = data();
  for (size_t i = 1; i < size(); ++i)
    if (!(d[i - 1].first < d[i].first)) return false;
  return true;
}

void JsonObject::restore_order() {
  if (in_order()) return;
  const size_t n = size();
  JsonMember* d = data();
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [d](uint32_t a, uint32_t b) {
    int c = d[a].first.compare(d[b].first);
    return c < 0 || (c == 0 && a < b);
  });
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i)
    if (i + 1 == n || d[order[i]].first != d[order[i + 1]].first) order[kept++] = order[i];
  JsonObject sorted;
  sorted.reserve(kept);
  for (size_t i = 0; i < kept; ++i) sorted.members_.emplace_back(std::move(d[order[i]]));
  members_.swap(sorted.members_);
}

bool operator==(const JsonObject& a, const JsonObject& b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// ---- JsonValue

uint32_t JsonValue::heap_size() const noexcept { return load<uint32_t>(bytes_ + 4); }
void JsonValue::set_heap_size(uint32_t n) noexcept { store(bytes_ + 4, n); }
char* JsonValue::heap_ptr() const noexcept { return load<char*>(payload()); }
void JsonValue::set_heap_ptr(char* p) noexcept { store(payload(), p); }

JsonValue::JsonValue(bool b) noexcept {
  bytes_[0] = static_cast<uint8_t>(Type::boolean);
  new (payload()) bool(b);
}

JsonValue::JsonValue(const JsonNumber& n) {
  uint64_t bits = 0;
  switch (n.kind_) {
    case JsonNumber::Kind::unsigned_integer:
      bits = n.u_;
      break;
    case JsonNumber::Kind::signed_integer:
      bits = static_cast<uint64_t>(n.i_);
      break;
    case JsonNumber::Kind::floating:
      bits = std::bit_cast<uint64_t>(n.f_);
      break;
  }
  const std::string_view text = n.text_;
  uint8_t tag = static_cast<uint8_t>(static_cast<uint8_t>(Type::number) |
                                     (static_cast<uint8_t>(n.kind_) << kKindShift));
  if (text.size() <= kInlineNumberText) {
    bytes_[1] = static_cast<unsigned char>(text.size());
    if (!text.empty()) std::memcpy(bytes_ + 2, text.data(), text.size());
    store(payload(), bits);
  } else {
    uint32_t size = checked_size(text.size());
    char* block = new char[8 + size];
    std::memcpy(block, &bits, 8);
    std::memcpy(block + 8, text.data(), size);
    set_heap_size(size);
    set_heap_ptr(block);
    tag |= kHeap;
  }
  bytes_[0] = tag;
}

JsonValue::JsonValue(std::string_view s) {
  if (s.size() <= kInlineString) {
    bytes_[0] = static_cast<uint8_t>(Type::string);
    bytes_[1] = static_cast<unsigned char>(s.size());
    if (!s.empty()) std::memcpy(bytes_ + 2, s.data(), s.size());
    return;
  }
  uint32_t size = checked_size(s.size());
  char* block = new char[size];
  std::memcpy(block, s.data(), size);
  set_heap_size(size);
  set_heap_ptr(block);
  bytes_[0] = static_cast<uint8_t>(Type::string) | kHeap;
}

JsonValue::JsonValue(JsonArray a) noexcept {
  bytes_[0] = static_cast<uint8_t>(Type::array);
  new (payload()) JsonArray(std::move(a));
}

JsonValue::JsonValue(JsonObject o) noexcept {
  bytes_[0] = static_cast<uint8_t>(Type::object);
  new (payload()) JsonObject(std::move(o));
}

JsonValue::JsonValue(const JsonValue& other) {
  bytes_[0] = 0;
  copy_from(other);
}

JsonValue::JsonValue(JsonValue&& other) noexcept {
  bytes_[0] = 0;
  take_from(other);
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    JsonValue copy(other);  // `other` may live inside this value
    destroy();
    take_from(copy);
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    JsonValue taken(std::move(other));  // `other` may live inside this value
    destroy();
    take_from(taken);
  }
  return *this;
}

void JsonValue::destroy() noexcept {
  switch (type()) {
    case Type::string:
    case Type::number:
      if (bytes_[0] & kHeap) delete[] heap_ptr();
      break;
    case Type::array:
      std::launder(reinterpret_cast<JsonArray*>(payload()))->~JsonArray();
      break;
    case Type::object:
      std::launder(reinterpret_cast<JsonObject*>(payload()))->~JsonObject();
      break;
    case Type::null:
    case Type::boolean:
      break;
  }
  bytes_[0] = 0;
}

void JsonValue::copy_from(const JsonValue& other) {
  switch (other.type()) {
    case Type::array:
      new (payload()) JsonArray(*other.as_array());
      bytes_[0] = other.bytes_[0];
      return;
    case Type::object:
      new (payload()) JsonObject(*other.as_object());
      bytes_[0] = other.bytes_[0];
      return;
    case Type::string:
    case Type::number:
      if (other.bytes_[0] & kHeap) {
        size_t n = other.heap_size() + (other.type() == Type::number ? 8 : 0);
        char* block = new char[n];
        std::memcpy(block, other.heap_ptr(), n);
        std::memcpy(bytes_, other.bytes_, 8);
        set_heap_ptr(block);
        return;
      }
      break;
    case Type::null:
    case Type::boolean:
      break;
  }
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
}

void JsonValue::take_from(JsonValue& other) noexcept {
  switch (other.type()) {
    case Type::array:
      new (payload()) JsonArray(std::move(*other.as_array()));
      break;
    case Type::object:
      new (payload()) JsonObject(std::move(*other.as_object()));
      break;
    default:
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.bytes_[0] = 0;  // the block, if any, changes hands
      return;
  }
  bytes_[0] = other.bytes_[0];
  other.destroy();
}

const bool* JsonValue::as_bool() const noexcept {
  return type() == Type::boolean ? std::launder(reinterpret_cast<const bool*>(payload())) : nullptr;
}

std::optional<JsonNumber> JsonValue::as_number() const noexcept {
  if (type() != Type::number) return std::nullopt;
  uint64_t bits = 0;
  std::string_view text;
  if (bytes_[0] & kHeap) {
    const char* block = heap_ptr();
    std::memcpy(&bits, block, 8);
    text = std::string_view(block + 8, heap_size());
  } else {
    bits = load<uint64_t>(payload());
    text = std::string_view(reinterpret_cast<const char*>(bytes_ + 2), bytes_[1]);
  }
  auto kind = static_cast<JsonNumber::Kind>((bytes_[0] & kKindMask) >> kKindShift);
  JsonNumber n(kind, bits, static_cast<int64_t>(bits), std::bit_cast<double>(bits));
  n.text_ = text;
  return n;
}

std::optional<std::string_view> JsonValue::as_string() const noexcept {
  if (type() != Type::string) return std::nullopt;
  if (bytes_[0] & kHeap) return std::string_view(heap_ptr(), heap_size());
  return std::string_view(reinterpret_cast<const char*>(bytes_ + 2), bytes_[1]);
}

const JsonArray* JsonValue::as_array() const noexcept {
  return type() == Type::array ? std::launder(reinterpret_cast<const JsonArray*>(payload()))
                               : nullptr;
}

JsonArray* JsonValue::as_array() noexcept {
  return type() == Type::array ? std::launder(reinterpret_cast<JsonArray*>(payload())) : nullptr;
}

const JsonObject* JsonValue::as_object() const noexcept {
  return type() == Type::object ? std::launder(reinterpret_cast<const JsonObject*>(payload()))
                                : nullptr;
}

JsonObject* JsonValue::as_object() noexcept {
  return type() == Type::object ? std::launder(reinterpret_cast<JsonObject*>(payload())) : nullptr;
}

bool operator==(const JsonValue& a, const JsonValue& b) noexcept {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case JsonValue::Type::null:
      return true;
    case JsonValue::Type::boolean:
      return *a.as_bool() == *b.as_bool();
    case JsonValue::Type::number:
      return *a.as_number() == *b.as_number();
    case JsonValue::Type::string:
      return *a.as_string() == *b.as_string();
    case JsonValue::Type::array:
      return *a.as_array() == *b.as_array();
    case JsonValue::Type::object:
      break;
  }
  return *a.as_object() == *b.as_object();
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
    case Type::null:
      return Unexpected::of_null();
    case Type::boolean:
      return Unexpected::of_bool(*as_bool());
    case Type::number:
      return as_number()->describe();
    case Type::string:
      return Unexpected::of_string(std::string(*as_string()));
    case Type::array:
      return Unexpected::of(Unexpected::Kind::sequence);
    case Type::object:
      break;
  }
  return Unexpected::of(Unexpected::Kind::map);
}

}  // namespace kestro::json
