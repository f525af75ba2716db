#pragma once
// The strict JSON text scanner (RFC 8259, no extensions) that every reading of JSON text goes
// through: value readers, the record framework, buffering and generic values.
//
// A `JsonTextReader` reads one complete text left to right. Its operations return false on
// failure and keep the first error (see `error()`); once failed, a reader is only good for taking
// that error. Strings without escapes are handed out as views into the text; strings with escapes
// are decoded into a scratch buffer that the next string reuses, so a caller that keeps a string
// copies it. Arrays and objects that are read take one unit of a nesting budget of 128 (so 127
// can be open at once); skipping takes none and uses no recursion.
//
// Positions: a syntax error points just past the byte that revealed it (the end of the text when
// it ended too early); a data error raised by a value operation points just past the consumed
// value (or at the bracket of a rejected array or object); other data errors stay unpositioned
// until the enclosing record or list settles them (`settle_in_object`, `settle_in_list`).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "json/error.hpp"

namespace kestro::json {

// A number as read: unsigned for non-negative integers up to 2^64-1, signed for negative ones
// down to -2^63, otherwise (fraction, exponent, "-0", out-of-range integers) a double.
struct NumberToken {
  enum class Kind : uint8_t { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string_view text;  // the number's bytes in the input

  Unexpected describe() const;
};

class BufferStore;
// Ends a reader's store of buffered values (json/buffered.hpp), which the reader holds without
// its definition.
struct BufferStoreDeleter {
  void operator()(BufferStore* store) const noexcept;
};

// What the allocator really takes for a block of `n` bytes (its header, 16-byte granules), the
// unit in which reading charges the memory budget.
constexpr size_t heap_block_bytes(size_t n) noexcept {
  size_t b = (n + 8 + 15) & ~size_t{15};
  return b < 32 ? 32 : b;
}

class JsonTextReader {
 public:
  static constexpr int kNestingBudget = 128;
  // What one document may hold in memory while it is read (buffered content, generic values,
  // the strings and lists of typed records, the scratch buffer of decoded strings).
  // Control-plane messages are at most 4 MiB, which this leaves room for.
  static constexpr size_t kMemoryBudget = size_t{64} << 20;

  explicit JsonTextReader(std::string_view text) noexcept;
  ~JsonTextReader() = default;
  JsonTextReader(const JsonTextReader&) = delete;
  JsonTextReader& operator=(const JsonTextReader&) = delete;

  std::string_view text() const noexcept { return text_; }
  size_t offset() const noexcept { return pos_; }
  // Moves back to `offset`, the start of a value this reader has already read whole at the
  // current nesting, to read it again.
  void rewind_to(size_t offset) noexcept { pos_ = offset; }

  // --- Failure state.
  bool failed() const noexcept { return failed_; }
  const JsonReadError& error() const noexcept { return error_; }
  JsonReadError take_error() noexcept { return std::move(error_); }
  // A syntax error revealed by the byte at `at` (positioned just past it).
  bool fail_syntax_at(std::string_view message, size_t at);
  // A syntax error at the end of the text.
  bool fail_eof(std::string_view message);
  // A syntax error positioned at offset `p` itself.
  bool fail_syntax_pos(std::string_view message, size_t p);
  // A data error without a position; a message ending in " at line N column M" carries its own.
  bool fail_data(std::string message);
  // A data error positioned at the current offset.
  bool fail_data_here(std::string message);
  // Gives a pending unpositioned error the current offset as its position.
  void position_here() noexcept;
  // Settling of an unpositioned data error by the enclosing record or list: skip whitespace,
  // consume the closing byte when it comes next (for lists also a comma and the whitespace after
  // it), then position the error there. Errors that already have a position keep it.
  void settle_in_object(char closing);
  void settle_in_list();

  // --- Scanning.
  void skip_whitespace() noexcept {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }
  // Skips whitespace and returns the byte that starts the next value, without consuming it.
  // Fails with "EOF while parsing a value" at the end of the text.
  bool peek_value(char& c);
  // Skips whitespace; true when the text is at its end, else false with "trailing characters".
  bool finish();
  bool peek_is_null();  // after whitespace: whether `null` starts here (nothing consumed)

  // Value pieces; each expects the reader on the value's first byte (after `peek_value`).
  bool read_string(std::string_view& out);
  // Whether the last string read had escapes (and so lives in the scratch buffer).
  bool last_string_decoded() const noexcept { return last_string_decoded_; }
  bool read_number(NumberToken& out);
  // `true`, `false` or `null` after its first letter was peeked; `word` is the whole literal.
  bool read_literal(std::string_view word);
  // Consumes any value that is not an array or object and describes it; arrays and objects are
  // described without being consumed. A byte that cannot start a value fails "expected value".
  bool describe_next(Unexpected& out);
  // Fails with the invalid-type message for the next value; positioned after a consumed scalar,
  // at the bracket of an array or object.
  bool fail_invalid_type(std::string_view expecting);
  bool skip_value();

  // Nesting: takes one unit for the bracket at the current offset, or fails.
  bool enter() {
    if (--budget_ == 0) return fail_syntax_at("recursion limit exceeded", pos_);
    return true;
  }
  void leave() noexcept { ++budget_; }

  // The number of elements still to come in the list being read, when the reader stands just
  // after one of its elements: exact for valid text; any number (0 when the text ends first) for
  // invalid text, which the reading itself then rejects. Consumes nothing.
  size_t count_elements_ahead() const noexcept;

  // Memory budget: `charge_memory` fails the reading, positioned here, once the document holds
  // more than the budget; `release_memory` gives back what was charged for a temporary.
  bool charge_memory(size_t bytes) {
    memory_ += bytes;
    return memory_ <= memory_budget_ || fail_memory();
  }
  void release_memory(size_t bytes) noexcept { memory_ -= bytes; }
  size_t memory_used() const noexcept { return memory_; }
  void set_memory_budget(size_t bytes) noexcept { memory_budget_ = bytes; }
  // The store of everything buffered from this text (buffered.hpp); made on first use.
  BufferStore& buffer_store();

  // Containers being read. `begin_*` takes a nesting unit and consumes the bracket. The `next_*`
  // calls move to the next member or element: `has` tells whether there is one; without one the
  // reader stands on the closing bracket, which `end_container` consumes (giving the unit back).
  bool begin_container();
  bool next_member(bool first, bool& has);  // on true with `has`, stands on the key's quote
  bool expect_colon();
  bool next_element(bool first, bool& has);
  void end_container() noexcept {
    ++pos_;
    leave();
  }

 private:
  bool skip_string();
  bool skip_number();
  bool scan_number(bool skipping, size_t& int_end, bool& is_integer);
  bool read_escaped(size_t start, std::string_view& out);
  bool read_hex4(uint32_t& out);
  bool check_utf8();
  bool fail_memory();
  // Room for `extra` more decoded bytes in the scratch buffer, its growth charged to the memory
  // budget before it is allocated.
  bool reserve_scratch(size_t extra) {
    return scratch_.size() + extra <= scratch_.capacity() || grow_scratch(scratch_.size() + extra);
  }
  bool grow_scratch(size_t need);
  // Charges the scratch buffer's capacity up to `capacity` bytes.
  bool charge_scratch_to(size_t capacity);

  std::string_view text_;
  size_t pos_ = 0;
  int budget_ = kNestingBudget;
  bool failed_ = false;
  bool last_string_decoded_ = false;
  JsonReadError error_;
  std::string scratch_;
  size_t scratch_charged_ = 0;  // the scratch capacity already charged
  std::string skip_stack_;
  size_t memory_ = 0;
  size_t memory_budget_ = kMemoryBudget;
  std::unique_ptr<BufferStore, BufferStoreDeleter> store_;
};

// The line and column of offset `p` in `text`.
void position_of(std::string_view text, size_t p, uint64_t& line, uint64_t& column);

}  // namespace kestro::json
