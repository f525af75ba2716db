#pragma once
// `BufferedValue`: an in-memory copy of one JSON value, for the unions whose alternative is only
// known once the whole value has been seen. Unlike `JsonValue` it keeps object members in
// document order, repeated keys as further pairs, and strings without escapes as views into the
// input text.
//
// A node takes 16 bytes: lists and objects point at their contiguous children, decoded strings
// at their bytes, and all of it lives in the `BufferStore` of the reader that buffered it (so a
// buffered value must outlive neither that reader nor its text). Numbers keep their value, not
// their text. Everything a reader buffers counts against its memory budget.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace kestro::json {

struct BufferedPair;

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
  using Pair = BufferedPair;

  BufferedValue() = default;  // unit
  static BufferedValue of_bool(bool b);
  static BufferedValue of_number(const NumberToken& n);
  // A text that outlives the value (a view into the input or into a store).
  static BufferedValue of_view(std::string_view view);
  static BufferedValue of_list(std::span<const BufferedValue> items);
  static BufferedValue of_map(std::span<const Pair> pairs);

  Kind kind() const noexcept { return kind_; }
  bool boolean() const noexcept { return b_; }
  uint64_t unsigned_integer() const noexcept { return u_; }
  int64_t signed_integer() const noexcept { return i_; }
  double floating() const noexcept { return f_; }
  std::string_view text() const noexcept { return {text_, size_}; }
  std::span<const BufferedValue> list() const noexcept {
    return kind_ == Kind::list ? std::span<const BufferedValue>(items_, size_)
                               : std::span<const BufferedValue>();
  }
  std::span<const Pair> map() const noexcept;

  Unexpected describe() const;
  // The generic value: null, numbers, texts, lists, and objects with one member per key (the
  // later pair wins), ordered by key.
  JsonValue to_json_value() const;
  // The same, charging what it builds to the memory budget of `budget`; false (with the
  // reader's budget error) once the budget is passed.
  bool to_json_value(JsonTextReader& budget, JsonValue& out) const;
  // The sizes of this value's lists, this one included, in the order their brackets come in the
  // text (for reading the value again with each list's storage reserved exactly); the sizes'
  // storage is charged to `budget`.
  bool list_sizes(JsonTextReader& budget, std::vector<uint32_t>& out) const;

 private:
  Kind kind_ = Kind::unit;
  bool b_ = false;
  uint32_t size_ = 0;
  union {
    uint64_t u_ = 0;
    int64_t i_;
    double f_;
    const char* text_;
    const BufferedValue* items_;
    const Pair* pairs_;
  };
};

struct BufferedPair {
  BufferedValue first;
  BufferedValue second;
};

inline std::span<const BufferedPair> BufferedValue::map() const noexcept {
  return kind_ == Kind::map ? std::span<const BufferedPair>(pairs_, size_)
                            : std::span<const BufferedPair>();
}

// Where the buffered values of one reader live: blocks of nodes and bytes, and the stack on
// which the children of open lists and objects wait until they are complete. The real bytes it
// allocates (whole blocks, and the stack's segments) are charged to the reader's memory budget
// before they are allocated, so a document never holds more than its budget.
class BufferStore {
 public:
  explicit BufferStore(JsonTextReader& reader) : reader_(reader) {}
  BufferStore(const BufferStore&) = delete;
  BufferStore& operator=(const BufferStore&) = delete;
  ~BufferStore();

  // A copy of `s` that lives as long as the store.
  bool copy_text(std::string_view s, std::string_view& out);
  // The stack of waiting children. `mark()` before a container, `push` each child (a pair is
  // pushed as key then value), then `take_list`/`take_map` moves them into the store.
  size_t mark() const noexcept { return pending_size_; }
  bool push(const BufferedValue& v) {
    size_t at = pending_size_ % kSegment;
    if (at == 0 && !grow_pending()) return false;
    new (segments_[pending_size_ / kSegment].get() + at * sizeof(BufferedValue)) BufferedValue(v);
    ++pending_size_;
    return true;
  }
  bool take_list(size_t mark, BufferedValue& out);
  bool take_map(size_t mark, BufferedValue& out);
  // A list that reaches `kLongList` waiting children is moved into storage of `capacity` nodes
  // (its known length), and its further children are stored there directly; `grow_list`
  // doubles that storage should the length have been short (only for text the reading rejects).
  static constexpr size_t kLongList = 1024;
  bool move_list(size_t mark, size_t capacity, BufferedValue*& items);
  bool grow_list(BufferedValue*& items, size_t size, size_t& capacity);
  void drop_pending(size_t mark) noexcept { pop_pending(mark); }

  // What the store holds at one moment; `rewind` frees (and gives back to the budget) all that
  // was stored after it, once no buffered value made since is used any more. The first block
  // made after it is kept for what comes next when it is small.
  struct Checkpoint {
    size_t blocks = 0;
    std::byte* at = nullptr;
    size_t left = 0;
  };
  Checkpoint checkpoint() const noexcept { return {blocks_.size(), block_at_, block_left_}; }
  void rewind(const Checkpoint& to) noexcept;

 private:
  // The waiting stack grows by segments of this many nodes: no reallocation, no copy, and no
  // more than one segment beyond what waits.
  static constexpr size_t kSegment = 512;
  // The largest block that a rewind keeps for reuse.
  static constexpr size_t kKeptBlock = size_t{64} << 10;

  void* allocate(size_t bytes);
  bool grow_pending();
  const BufferedValue& pending(size_t at) const noexcept {
    return *std::launder(reinterpret_cast<const BufferedValue*>(
        segments_[at / kSegment].get() + (at % kSegment) * sizeof(BufferedValue)));
  }
  // Drops the waiting children from `mark` on, freeing the segments no longer needed (one spare
  // is kept).
  void pop_pending(size_t mark) noexcept;

  JsonTextReader& reader_;
  struct Block {
    std::unique_ptr<std::byte[]> bytes;
    size_t size = 0;
  };
  std::vector<Block> blocks_;
  size_t block_left_ = 0;
  std::byte* block_at_ = nullptr;
  size_t next_block_ = 4096;
  std::vector<std::unique_ptr<std::byte[]>> segments_;  // raw node storage
  size_t pending_size_ = 0;
};

// Buffers the next value of the text (nesting budget, memory budget and syntax rules of the
// reader; strings without escapes stay views into the reader's text).
bool buffer_value(JsonTextReader& reader, BufferedValue& out);

}  // namespace kestro::json
