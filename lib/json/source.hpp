#pragma once
// The two reading sources of the record framework. Field readers are written once as templates
// over a source and run on either:
//
// - `TextSource`: reads in place from a `JsonTextReader`, with the reader's positions;
// - `BufferSource`: reads one node of a `BufferedValue`, by value or by reference (the modes
//   differ only in whether `{}` is accepted as the payload of a unit variant). Its errors carry no
//   position; when they surface into text reading they are positioned there.
//
// Both offer the same operations (all return false on failure, keeping the first error):
//   read_null(bool& is_null)          consumes a `null` when one comes next
//   read_string(view, expecting)      a string ("a string" unless told)
//   read_bool(b), read_unsigned(u, max, expecting), read_signed(i, expecting), read_json_value(v)
//   read_list(element)                element(Source&) per element
//   read_map(expecting, entry)        entry(key, Source&) per member
//   read_variant(table, index, payload)   an enumeration or externally tagged union
//   read_internally_tagged(table, index, body)
//   with_buffer(f)                    f(BufferSource&) over the whole value, by reference
//   fail_data(message), fail_data_here(message), fail_invalid_type(expecting)
// plus the record protocol used by `read_record` (record.hpp).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/buffered.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace kestro::json {

// One accepted name of a variant. Tables list the names in the order messages show them.
struct VariantName {
  std::string_view name;
  uint32_t variant;
};

enum class VariantShape : uint8_t { unit, newtype, struct_variant };

// An enumeration or union: its expecting text ("enum X", "internally tagged enum X"), its
// accepted names, its number of variants and, for externally tagged unions, each variant's
// shape (empty: all unit variants).
struct VariantTable {
  std::string_view expecting;
  std::span<const VariantName> names;
  size_t variant_count;
  std::span<const VariantShape> shapes = {};

  VariantShape shape(size_t variant) const {
    return shapes.empty() ? VariantShape::unit : shapes[variant];
  }
};

// The variant an accepted name selects, or nothing (exact bytes, length first).
std::optional<size_t> find_variant(const VariantTable& table, std::string_view name) noexcept;
std::string unknown_variant_message(std::string_view name, const VariantTable& table);
// The field a key selects, or `keys.size()` for the ignore slot.
size_t identify_field(std::span<const std::string_view> keys, std::string_view key) noexcept;
// "struct X with N elements" ("1 element").
std::string length_text(std::string_view expecting, size_t fields);

class BufferSource;

class TextSource {
 public:
  explicit TextSource(JsonTextReader& reader) noexcept : r_(reader) {}
  JsonTextReader& reader() noexcept { return r_; }

  bool fail_data(std::string message) { return r_.fail_data(std::move(message)); }
  bool fail_data_here(std::string message) { return r_.fail_data_here(std::move(message)); }
  bool fail_invalid_type(std::string_view expecting) { return r_.fail_invalid_type(expecting); }

  bool read_null(bool& is_null);
  bool read_string(std::string_view& out, std::string_view expecting = "a string");
  bool read_bool(bool& out);
  bool read_unsigned(uint64_t& out, uint64_t max, std::string_view expecting);
  // A whole number within i64; a fraction or exponent is the wrong type even when whole.
  bool read_signed(int64_t& out, std::string_view expecting);
  bool read_json_value(JsonValue& out) { return kestro::json::read_json_value(r_, out); }
  // Charges what a typed reader allocates (a string's bytes, a list's storage) to the memory
  // budget.
  bool charge_memory(size_t bytes) { return r_.charge_memory(bytes); }

  template <class F>
  bool read_list(F&& element) {
    char c = 0;
    if (!r_.peek_value(c)) return false;
    if (c != '[') return r_.fail_invalid_type("a sequence");
    if (!r_.begin_container()) return false;
    bool has = false;
    for (bool first = true;; first = false) {
      if (!r_.next_element(first, has)) return false;
      if (!has) break;
      if (!element(*this)) {
        r_.settle_in_list();
        return false;
      }
    }
    r_.end_container();
    return true;
  }

  template <class F>
  bool read_map(std::string_view expecting, F&& entry) {
    char c = 0;
    if (!r_.peek_value(c)) return false;
    if (c != '{') return r_.fail_invalid_type(expecting);
    if (!r_.begin_container()) return false;
    bool has = false;
    std::string owned_key;  // the value's strings reuse the scratch buffer
    for (bool first = true;; first = false) {
      std::string_view key;
      if (!r_.next_member(first, has)) return false;
      if (!has) break;
      if (!r_.read_string(key)) return false;
      owned_key.assign(key);
      if (!r_.expect_colon()) return false;
      if (!entry(std::string_view(owned_key), *this)) {
        r_.settle_in_object('}');
        return false;
      }
    }
    r_.end_container();
    return true;
  }

  // Record protocol.
  bool record_begin(std::string_view expecting, bool& object_form);
  bool record_next_key(bool first, bool& has, std::string_view& key);
  bool record_skip_value() { return r_.expect_colon() && r_.skip_value(); }
  template <class F>
  bool record_read_value(F&& f) {
    return r_.expect_colon() && f(*this);
  }
  bool record_next_element(bool first, bool& has) { return r_.next_element(first, has); }
  template <class F>
  bool record_read_element(F&& f) {
    return f(*this);
  }
  bool record_after_last(size_t fields);
  void record_end() noexcept { r_.end_container(); }
  void record_settle(bool object_form) { r_.settle_in_object(object_form ? '}' : ']'); }

  // Enumerations and externally tagged unions: a string naming the variant, or an object with
  // one member naming it and holding its payload. `payload(variant, source)` reads the payload of
  // newtype and struct variants.
  template <class F>
  bool read_variant(const VariantTable& table, size_t& variant, F&& payload) {
    char c = 0;
    if (!r_.peek_value(c)) return false;
    if (c == '"') {
      if (!identify(table, variant)) return false;
      switch (table.shape(variant)) {
        case VariantShape::unit:
          return true;
        case VariantShape::newtype:
          return fail_unit_variant("newtype variant");
        case VariantShape::struct_variant:
          return fail_unit_variant("struct variant");
      }
    }
    if (c != '{') return r_.fail_syntax_at("expected value", r_.offset());
    if (!r_.begin_container()) return false;
    r_.skip_whitespace();
    if (!variant_key(table, variant) || !r_.expect_colon()) return false;
    if (table.shape(variant) == VariantShape::unit) {
      bool is_null = false;
      if (!read_null(is_null)) return false;
      if (!is_null) return r_.fail_invalid_type("unit");
    } else if (!payload(variant, *this)) {
      return false;
    }
    return variant_close();
  }

  template <class F>
  bool read_internally_tagged(const VariantTable& table, size_t& variant, F&& body);

  template <class F>
  bool with_buffer(F&& f);
  // As `with_buffer`, for a union whose last alternative takes any value as a generic value:
  // when `f` (the other alternatives) fails, the buffered copy is released and `generic(JsonValue)`
  // receives the value read again from the text, so the two are never held at once.
  template <class F, class G>
  bool with_buffer_else_value(F&& f, G&& generic);

 private:
  bool identify(const VariantTable& table, size_t& variant);
  bool variant_key(const VariantTable& table, size_t& variant);
  bool variant_close();
  bool fail_unit_variant(std::string_view expecting);
  bool read_tag(const VariantTable& table, size_t& variant);
  // A number, after checking that one starts here (else the invalid-type error).
  bool read_number_token(NumberToken& n, std::string_view expecting);
  bool take_buffer_error(const std::string& message);

  JsonTextReader& r_;
};

// The error slot shared by the sources over one buffered tree.
struct BufferError {
  bool failed = false;
  std::string message;
  // The reader whose memory budget generic values built from the tree are charged to.
  JsonTextReader* budget = nullptr;
  // Untagged alternatives being tried: their failures are dropped, so no message is made.
  int trials = 0;
};

class BufferSource {
 public:
  BufferSource(const BufferedValue& node, BufferError& error, bool by_reference) noexcept
      : node_(&node), error_(&error), by_reference_(by_reference) {}

  // The node being read, for readers whose form depends on its kind, and the reading mode.
  const BufferedValue& node() const noexcept { return *node_; }
  bool by_reference() const noexcept { return by_reference_; }
  BufferSource child(const BufferedValue& node) const noexcept {
    return BufferSource(node, *error_, by_reference_);
  }

  bool fail_data(std::string message) {
    if (!error_->failed) {
      error_->failed = true;
      if (error_->trials == 0) error_->message = std::move(message);
    }
    return false;
  }
  bool fail_data_here(std::string message) { return fail_data(std::move(message)); }
  bool fail_invalid_type(std::string_view expecting) {
    if (error_->trials != 0) return fail_data({});
    return fail_data(invalid_type_message(node_->describe(), expecting));
  }
  // Whether a failure here is dropped (an untagged alternative being tried): a reader may then
  // fail without making its message.
  bool failure_dropped() const noexcept { return error_->trials != 0; }

  bool read_null(bool& is_null) {
    is_null = node_->kind() == BufferedValue::Kind::unit;
    return true;
  }
  bool read_string(std::string_view& out, std::string_view expecting = "a string");
  bool read_bool(bool& out);
  bool read_unsigned(uint64_t& out, uint64_t max, std::string_view expecting);
  bool read_signed(int64_t& out, std::string_view expecting);
  bool read_json_value(JsonValue& out) {
    if (error_->budget == nullptr) {
      out = node_->to_json_value();
      return true;
    }
    if (node_->to_json_value(*error_->budget, out)) return true;
    return fail_data(error_->budget->error().message);
  }
  bool charge_memory(size_t bytes) {
    if (error_->budget == nullptr || error_->budget->charge_memory(bytes)) return true;
    return fail_data(error_->budget->error().message);
  }

  template <class F>
  bool read_list(F&& element) {
    if (node_->kind() != BufferedValue::Kind::list) return fail_invalid_type("a sequence");
    for (const BufferedValue& item : node_->list()) {
      BufferSource src = child(item);
      if (!element(src)) return false;
    }
    return true;
  }

  template <class F>
  bool read_map(std::string_view expecting, F&& entry) {
    if (node_->kind() != BufferedValue::Kind::map) return fail_invalid_type(expecting);
    auto pairs = node_->map();
    for (size_t at = 0; at < pairs.size(); ++at) {
      if (at == skip_) continue;
      const auto& [key, value] = pairs[at];
      std::string_view k;
      BufferSource key_src = child(key);
      if (!key_src.read_string(k)) return false;
      BufferSource src = child(value);
      if (!entry(k, src)) return false;
    }
    return true;
  }

  // Record protocol.
  bool record_begin(std::string_view expecting, bool& object_form);
  bool record_next_key(bool first, bool& has, std::string_view& key);
  bool record_skip_value() {
    ++cursor_;
    return true;
  }
  template <class F>
  bool record_read_value(F&& f) {
    BufferSource src = child(node_->map()[cursor_++].second);
    return f(src);
  }
  bool record_next_element(bool, bool& has) {
    has = cursor_ < node_->list().size();
    return true;
  }
  template <class F>
  bool record_read_element(F&& f) {
    BufferSource src = child(node_->list()[cursor_++]);
    return f(src);
  }
  bool record_after_last(size_t fields);
  void record_end() noexcept {}
  void record_settle(bool) noexcept {}

  template <class F>
  bool read_variant(const VariantTable& table, size_t& variant, F&& payload) {
    using K = BufferedValue::Kind;
    const BufferedValue* value = nullptr;
    if (node_->kind() == K::text) {
      if (!identify_name(table, node_->text(), variant)) return false;
    } else if (node_->kind() == K::map) {
      if (node_->map().size() != 1)
        return fail_data(
            invalid_value_message(Unexpected::of(Unexpected::Kind::map), "map with a single key"));
      if (!child(node_->map()[0].first).identify_variant(table, variant)) return false;
      value = &node_->map()[0].second;
    } else {
      return fail_invalid_type("string or map");
    }
    switch (table.shape(variant)) {
      case VariantShape::unit:
        if (value == nullptr || value->kind() == K::unit) return true;
        if (!by_reference_ && value->kind() == K::map && value->map().empty()) return true;
        return child(*value).fail_invalid_type("unit");
      case VariantShape::newtype: {
        if (value == nullptr) return fail_unit_variant("newtype variant");
        BufferSource src = child(*value);
        return payload(variant, src);
      }
      case VariantShape::struct_variant: {
        if (value == nullptr) return fail_unit_variant("struct variant");
        if (value->kind() != K::map && value->kind() != K::list)
          return child(*value).fail_invalid_type("struct variant");
        BufferSource src = child(*value);
        return payload(variant, src);
      }
    }
    return false;
  }

  // A key or variant name given as a buffered value: a text names it, an unsigned integer is its
  // index.
  bool identify_variant(const VariantTable& table, size_t& variant);

  // The body is this node without its tag, read by value: the tag's member is passed over (the
  // members are shared, not copied), or the list is read from its second element.
  template <class F>
  bool read_internally_tagged(const VariantTable& table, size_t& variant, F&& body) {
    using K = BufferedValue::Kind;
    bool tagged = false;
    if (node_->kind() == K::map) {
      size_t tag_at = 0;
      auto pairs = node_->map();
      for (size_t k = 0; k < pairs.size(); ++k) {
        const auto& pair = pairs[k];
        if (pair.first.kind() == K::text && pair.first.text() == "type") {
          if (tagged) return fail_data(duplicate_field_message("type"));
          if (!child(pair.second).identify_variant(table, variant)) return false;
          tagged = true;
          tag_at = k;
        }
      }
      if (!tagged) return fail_data(missing_field_message("type"));
      BufferSource src(*node_, *error_, false);
      src.skip_ = tag_at;
      return body(variant, src);
    }
    if (node_->kind() == K::list) {
      auto items = node_->list();
      if (items.empty()) return fail_data(missing_field_message("type"));
      if (!child(items[0]).identify_variant(table, variant)) return false;
      BufferedValue rest = BufferedValue::of_list(items.subspan(1));
      BufferSource src(rest, *error_, false);
      return body(variant, src);
    }
    return fail_invalid_type(table.expecting);
  }

  template <class F>
  bool with_buffer(F&& f) {
    BufferSource src(*node_, *error_, true);
    return f(src);
  }
  template <class F, class G>
  bool with_buffer_else_value(F&& f, G&& generic) {
    BufferSource src(*node_, *error_, true);
    if (f(src)) return true;
    if (budget_passed()) return false;
    JsonValue value;
    if (!src.read_json_value(value)) return false;
    generic(std::move(value));
    return true;
  }

  // One alternative of an untagged union: reads this node by reference; a failure is dropped.
  template <class F>
  bool attempt(F&& f) {
    // A passed memory budget ends the reading: it is no alternative's failure to drop.
    if (budget_passed()) return false;
    BufferSource src(*node_, *error_, true);
    size_t charged = error_->budget != nullptr ? error_->budget->memory_used() : 0;
    ++error_->trials;
    bool ok = f(src);
    --error_->trials;
    if (ok) return true;
    if (budget_passed()) return false;
    // What the failed trial built is gone with it (trials store nothing in the buffer store).
    if (error_->budget != nullptr && error_->budget->memory_used() > charged)
      error_->budget->release_memory(error_->budget->memory_used() - charged);
    error_->failed = false;
    error_->message.clear();
    return false;
  }

 private:
  bool identify_name(const VariantTable& table, std::string_view name, size_t& variant);
  bool fail_unit_variant(std::string_view expecting) {
    return fail_data(
        invalid_type_message(Unexpected::of(Unexpected::Kind::unit_variant), expecting));
  }

  bool budget_passed() const noexcept {
    return error_->budget != nullptr && error_->budget->failed();
  }

  const BufferedValue* node_;
  BufferError* error_;
  bool by_reference_;
  size_t cursor_ = 0;
  size_t skip_ = SIZE_MAX;  // a member left out (the tag of an internally tagged body)
};

// --- TextSource templates that need BufferSource -------------------------------------------

template <class F>
bool TextSource::read_internally_tagged(const VariantTable& table, size_t& variant, F&& body) {
  char c = 0;
  if (!r_.peek_value(c)) return false;
  bool tagged = false;
  BufferedValue rest;
  BufferStore& store = r_.buffer_store();
  const BufferStore::Checkpoint checkpoint = store.checkpoint();
  size_t mark = store.mark();
  // A data error inside the container, read on to its `closing` before the error is handed up.
  auto fail_settled = [&](std::string message, char closing) {
    r_.fail_data(std::move(message));
    r_.settle_in_object(closing);
    return false;
  };
  if (c == '{') {
    if (!r_.begin_container()) return false;
    bool has = false;
    for (bool first = true;; first = false) {
      std::string_view key;
      if (!r_.next_member(first, has)) return false;
      if (!has) break;
      if (!r_.read_string(key)) return false;
      if (key == "type") {
        if (tagged) return fail_settled(duplicate_field_message("type"), '}');
        if (!r_.expect_colon() || !read_tag(table, variant)) return false;
        tagged = true;
        continue;
      }
      if (r_.last_string_decoded() && !store.copy_text(key, key)) return false;
      BufferedValue value;
      if (!r_.expect_colon() || !buffer_value(r_, value) ||
          !store.push(BufferedValue::of_view(key)) || !store.push(value))
        return false;
    }
    if (!tagged) return fail_settled(missing_field_message("type"), '}');
    r_.end_container();
    if (!store.take_map(mark, rest)) return false;
  } else if (c == '[') {
    if (!r_.begin_container()) return false;
    bool has = false;
    for (bool first = true;; first = false) {
      if (!r_.next_element(first, has)) return false;
      if (!has) break;
      if (first) {
        if (!read_tag(table, variant)) return false;
        tagged = true;
        continue;
      }
      BufferedValue item;
      if (!buffer_value(r_, item) || !store.push(item)) return false;
    }
    if (!tagged) return fail_settled(missing_field_message("type"), ']');
    r_.end_container();
    if (!store.take_list(mark, rest)) return false;
  } else {
    return r_.fail_invalid_type(table.expecting);
  }
  BufferError error;
  error.budget = &r_;
  BufferSource src(rest, error, false);
  bool ok = body(variant, src);
  // What was read from the buffered body was copied out of it.
  store.rewind(checkpoint);
  return ok || take_buffer_error(error.message);
}

template <class F>
bool TextSource::with_buffer(F&& f) {
  BufferStore& store = r_.buffer_store();
  const BufferStore::Checkpoint checkpoint = store.checkpoint();
  BufferedValue value;
  if (!buffer_value(r_, value)) return false;
  BufferError error;
  error.budget = &r_;
  BufferSource src(value, error, true);
  bool ok = f(src);
  store.rewind(checkpoint);
  return ok || take_buffer_error(error.message);
}

template <class F, class G>
bool TextSource::with_buffer_else_value(F&& f, G&& generic) {
  char c = 0;
  if (!r_.peek_value(c)) return false;
  const size_t start = r_.offset();
  BufferStore& store = r_.buffer_store();
  const BufferStore::Checkpoint checkpoint = store.checkpoint();
  BufferedValue value;
  if (!buffer_value(r_, value)) return false;
  BufferError error;
  error.budget = &r_;
  BufferSource src(value, error, true);
  if (f(src)) {
    store.rewind(checkpoint);
    return true;
  }
  if (r_.failed()) return take_buffer_error(error.message);  // the budget, passed in a trial
  // No other alternative: the generic value is read again from the text (valid, as it was just
  // buffered), each list reserved at its known size, once the buffered copy is released.
  std::vector<uint32_t> sizes;
  if (!value.list_sizes(r_, sizes)) return false;
  store.rewind(checkpoint);
  r_.rewind_to(start);
  JsonValue generic_value;
  if (!kestro::json::read_json_value(r_, generic_value, sizes)) return false;
  r_.release_memory(sizes.empty() ? 0 : heap_block_bytes(sizes.size() * sizeof(uint32_t)));
  generic(std::move(generic_value));
  return true;
}

}  // namespace kestro::json
