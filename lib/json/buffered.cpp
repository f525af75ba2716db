#include "json/buffered.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace kestro::json {

// The reader's buffered values live in a store it makes on first use, so a reader that never
// buffers (the typed records) allocates none.
BufferStore& JsonTextReader::buffer_store() {
  if (!store_) store_.reset(new BufferStore(*this));
  return *store_;
}

void BufferStoreDeleter::operator()(BufferStore* store) const noexcept { delete store; }

BufferedValue BufferedValue::of_bool(bool b) {
  BufferedValue v;
  v.kind_ = Kind::boolean;
  v.b_ = b;
  return v;
}

BufferedValue BufferedValue::of_number(const NumberToken& n) {
  BufferedValue v;
  switch (n.kind) {
    case NumberToken::Kind::unsigned_integer:
      v.kind_ = Kind::unsigned_integer;
      v.u_ = n.u;
      break;
    case NumberToken::Kind::signed_integer:
      v.kind_ = Kind::signed_integer;
      v.i_ = n.i;
      break;
    case NumberToken::Kind::floating:
      v.kind_ = Kind::floating;
      v.f_ = n.f;
      break;
  }
  return v;
}

BufferedValue BufferedValue::of_view(std::string_view view) {
  BufferedValue v;
  v.kind_ = Kind::text;
  v.text_ = view.data();
  v.size_ = static_cast<uint32_t>(view.size());
  return v;
}

BufferedValue BufferedValue::of_list(std::span<const BufferedValue> items) {
  BufferedValue v;
  v.kind_ = Kind::list;
  v.items_ = items.data();
  v.size_ = static_cast<uint32_t>(items.size());
  return v;
}

BufferedValue BufferedValue::of_map(std::span<const Pair> pairs) {
  BufferedValue v;
  v.kind_ = Kind::map;
  v.pairs_ = pairs.data();
  v.size_ = static_cast<uint32_t>(pairs.size());
  return v;
}

Unexpected BufferedValue::describe() const {
  switch (kind_) {
    case Kind::unit:
      return Unexpected::of_null();
    case Kind::boolean:
      return Unexpected::of_bool(b_);
    case Kind::unsigned_integer:
      return Unexpected::of_u64(u_);
    case Kind::signed_integer:
      return Unexpected::of_i64(i_);
    case Kind::floating:
      return Unexpected::of_f64(f_);
    case Kind::text:
      return Unexpected::of_string(text());
    case Kind::list:
      return Unexpected::of(Unexpected::Kind::sequence);
    case Kind::map:
      break;
  }
  return Unexpected::of(Unexpected::Kind::map);
}

JsonValue BufferedValue::to_json_value() const {
  switch (kind_) {
    case Kind::unit:
      return JsonValue();
    case Kind::boolean:
      return JsonValue(b_);
    case Kind::unsigned_integer:
      return JsonValue(JsonNumber::from_u64(u_));
    case Kind::signed_integer:
      return JsonValue(JsonNumber::from_i64(i_));
    case Kind::floating:
      return JsonValue(JsonNumber::from_f64(f_));
    case Kind::text:
      return JsonValue(text());
    case Kind::list: {
      JsonArray array;
      array.reserve(size_);
      for (const BufferedValue& item : list()) array.push_back(item.to_json_value());
      return JsonValue(std::move(array));
    }
    case Kind::map:
      break;
  }
  JsonObject object;
  object.reserve(size_);
  for (const auto& [key, value] : map())
    object.append(std::string(key.text())) = value.to_json_value();
  object.restore_order();  // a repeated key keeps its later value
  return JsonValue(std::move(object));
}

bool BufferedValue::to_json_value(JsonTextReader& budget, JsonValue& out) const {
  switch (kind_) {
    case Kind::text:
      if (!budget.charge_memory(value_cost::text_bytes(size_))) return false;
      out = JsonValue(text());
      return true;
    case Kind::list: {
      if (!budget.charge_memory(value_cost::array_bytes(size_))) return false;
      JsonArray array;
      array.reserve(size_);
      for (const BufferedValue& item : list())
        if (!item.to_json_value(budget, array.emplace_back())) return false;
      out = JsonValue(std::move(array));
      return true;
    }
    case Kind::map: {
      JsonObject object;
      for (const auto& [key, value] : map()) {
        JsonValue* member = value_cost::append_charged(budget, object, key.text());
        if (member == nullptr || !value.to_json_value(budget, *member)) return false;
      }
      // A repeated key keeps its later value.
      if (!value_cost::restore_order_charged(budget, object)) return false;
      out = JsonValue(std::move(object));
      return true;
    }
    default:
      out = to_json_value();
      return true;
  }
}

namespace {

size_t count_lists(const BufferedValue& v) noexcept {
  size_t n = 0;
  if (v.kind() == BufferedValue::Kind::list) {
    n = 1;
    for (const BufferedValue& item : v.list()) n += count_lists(item);
  } else if (v.kind() == BufferedValue::Kind::map) {
    for (const auto& pair : v.map()) n += count_lists(pair.second);
  }
  return n;
}

void append_list_sizes(const BufferedValue& v, std::vector<uint32_t>& out) {
  if (v.kind() == BufferedValue::Kind::list) {
    out.push_back(static_cast<uint32_t>(v.list().size()));
    for (const BufferedValue& item : v.list()) append_list_sizes(item, out);
  } else if (v.kind() == BufferedValue::Kind::map) {
    for (const auto& pair : v.map()) append_list_sizes(pair.second, out);
  }
}

}  // namespace

bool BufferedValue::list_sizes(JsonTextReader& budget, std::vector<uint32_t>& out) const {
  size_t n = count_lists(*this);
  out.clear();
  if (n == 0) return true;
  if (!budget.charge_memory(heap_block_bytes(n * sizeof(uint32_t)))) return false;
  out.reserve(n);
  append_list_sizes(*this, out);
  return true;
}

// --- BufferStore -------------------------------------------------------------------------------

BufferStore::~BufferStore() = default;

void* BufferStore::allocate(size_t bytes) {
  bytes = (bytes + 15) & ~size_t{15};
  if (bytes > block_left_) {
    // Blocks double up to 1 MiB; a larger request gets a block of its own size. The whole
    // block is charged, before it is allocated.
    size_t size = std::max(bytes, next_block_);
    if (!reader_.charge_memory(heap_block_bytes(size))) return nullptr;
    next_block_ = std::min<size_t>(next_block_ * 2, size_t{1} << 20);
    blocks_.push_back({std::unique_ptr<std::byte[]>(new std::byte[size]), size});
    block_at_ = blocks_.back().bytes.get();
    block_left_ = size;
  }
  void* p = block_at_;
  block_at_ += bytes;
  block_left_ -= bytes;
  return p;
}

void BufferStore::rewind(const Checkpoint& to) noexcept {
  const bool keep = blocks_.size() > to.blocks && blocks_[to.blocks].size <= kKeptBlock;
  while (blocks_.size() > to.blocks + (keep ? 1 : 0)) {
    reader_.release_memory(heap_block_bytes(blocks_.back().size));
    blocks_.pop_back();
  }
  if (keep) {
    block_at_ = blocks_.back().bytes.get();
    block_left_ = blocks_.back().size;
  } else {
    block_at_ = to.at;
    block_left_ = to.left;
  }
}

bool BufferStore::grow_pending() {
  size_t segment = pending_size_ / kSegment;
  if (segment < segments_.size()) return true;  // the spare
  if (!reader_.charge_memory(heap_block_bytes(kSegment * sizeof(BufferedValue)))) return false;
  segments_.push_back(
      std::make_unique_for_overwrite<std::byte[]>(kSegment * sizeof(BufferedValue)));
  return true;
}

void BufferStore::pop_pending(size_t mark) noexcept {
  pending_size_ = mark;
  size_t keep = (mark + kSegment - 1) / kSegment + 1;
  while (segments_.size() > keep) {
    segments_.pop_back();
    reader_.release_memory(heap_block_bytes(kSegment * sizeof(BufferedValue)));
  }
}

bool BufferStore::copy_text(std::string_view s, std::string_view& out) {
  if (s.empty()) {
    out = {};
    return true;
  }
  char* p = static_cast<char*>(allocate(s.size()));
  if (p == nullptr) return false;
  std::memcpy(p, s.data(), s.size());
  out = std::string_view(p, s.size());
  return true;
}

bool BufferStore::take_list(size_t mark, BufferedValue& out) {
  size_t n = pending_size_ - mark;
  BufferedValue* items = nullptr;
  if (n != 0) {
    items = static_cast<BufferedValue*>(allocate(n * sizeof(BufferedValue)));
    if (items == nullptr) return false;
    for (size_t k = 0; k < n; ++k) new (items + k) BufferedValue(pending(mark + k));
  }
  pop_pending(mark);
  out = BufferedValue::of_list(std::span<const BufferedValue>(items, n));
  return true;
}

bool BufferStore::move_list(size_t mark, size_t capacity, BufferedValue*& items) {
  items = static_cast<BufferedValue*>(allocate(capacity * sizeof(BufferedValue)));
  if (items == nullptr) return false;
  for (size_t k = mark; k < pending_size_; ++k) new (items + (k - mark)) BufferedValue(pending(k));
  return true;
}

bool BufferStore::grow_list(BufferedValue*& items, size_t size, size_t& capacity) {
  size_t next = capacity * 2;
  auto* grown = static_cast<BufferedValue*>(allocate(next * sizeof(BufferedValue)));
  if (grown == nullptr) return false;
  for (size_t k = 0; k < size; ++k) new (grown + k) BufferedValue(items[k]);
  items = grown;
  capacity = next;
  return true;
}

bool BufferStore::take_map(size_t mark, BufferedValue& out) {
  size_t n = (pending_size_ - mark) / 2;
  BufferedPair* pairs = nullptr;
  if (n != 0) {
    pairs = static_cast<BufferedPair*>(allocate(n * sizeof(BufferedPair)));
    if (pairs == nullptr) return false;
    for (size_t k = 0; k < n; ++k)
      new (pairs + k) BufferedPair{pending(mark + 2 * k), pending(mark + 2 * k + 1)};
  }
  pop_pending(mark);
  out = BufferedValue::of_map(std::span<const BufferedPair>(pairs, n));
  return true;
}

// --- Buffering ---------------------------------------------------------------------------------

namespace {

// A string at the reader: a view when it had no escapes, a stored copy of the decoded text else.
bool buffer_string(JsonTextReader& reader, BufferedValue& out) {
  std::string_view s;
  if (!reader.read_string(s)) return false;
  if (reader.last_string_decoded() && !reader.buffer_store().copy_text(s, s)) return false;
  out = BufferedValue::of_view(s);
  return true;
}

}  // namespace

bool buffer_value(JsonTextReader& reader, BufferedValue& out) {
  char c = 0;
  if (!reader.peek_value(c)) return false;
  switch (c) {
    case '"':
      return buffer_string(reader, out);
    case 't':
      out = BufferedValue::of_bool(true);
      return reader.read_literal("true");
    case 'f':
      out = BufferedValue::of_bool(false);
      return reader.read_literal("false");
    case 'n':
      out = BufferedValue();
      return reader.read_literal("null");
    case '[': {
      if (!reader.begin_container()) return false;
      BufferStore& store = reader.buffer_store();
      size_t mark = store.mark();
      // A long list is stored in place once its length is known, rather than waiting whole on
      // the stack and then copied (which would hold it twice).
      BufferedValue* items = nullptr;
      size_t size = 0, capacity = 0;
      bool has = false;
      for (bool first = true;; first = false) {
        if (!reader.next_element(first, has)) return false;
        if (!has) break;
        BufferedValue item;
        if (!buffer_value(reader, item)) return false;
        if (items != nullptr) {
          if (size == capacity && !store.grow_list(items, size, capacity)) return false;
          items[size++] = item;
          continue;
        }
        if (!store.push(item)) return false;
        if (store.mark() - mark == BufferStore::kLongList) {
          capacity = store.mark() - mark + reader.count_elements_ahead();
          if (!store.move_list(mark, capacity, items)) return false;
          size = store.mark() - mark;
          store.drop_pending(mark);
        }
      }
      reader.end_container();
      if (items != nullptr) {
        out = BufferedValue::of_list(std::span<const BufferedValue>(items, size));
        return true;
      }
      return store.take_list(mark, out);
    }
    case '{': {
      if (!reader.begin_container()) return false;
      BufferStore& store = reader.buffer_store();
      size_t mark = store.mark();
      bool has = false;
      for (bool first = true;; first = false) {
        if (!reader.next_member(first, has)) return false;
        if (!has) break;
        BufferedValue key, value;
        if (!buffer_string(reader, key) || !reader.expect_colon() || !buffer_value(reader, value) ||
            !store.push(key) || !store.push(value))
          return false;
      }
      reader.end_container();
      return store.take_map(mark, out);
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
