#pragma once
// An immutable text shared by its copies: copying one copies a pointer, so every record made
// from one reading of a large document (the cached fact, the reports of each gathering run and
// the cache keys made from them) holds that one buffer. Compares, orders and hashes as its
// characters do; an empty text holds no buffer.

#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestro {

class SharedText;

// A text of another type, compared with a `SharedText` as its characters.
template <class S>
concept OtherText =
    !std::is_same_v<S, SharedText> && std::is_convertible_v<const S&, std::string_view>;

class SharedText {
 public:
  SharedText() = default;
  // Implicit: a text stands wherever a std::string did.
  SharedText(std::string text)  // NOLINT(google-explicit-constructor)
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(std::string_view text)  // NOLINT(google-explicit-constructor)
      : SharedText(std::string(text)) {}
  SharedText(const char* text)  // NOLINT(google-explicit-constructor)
      : SharedText(std::string(text)) {}

  std::string_view view() const noexcept {
    return text_ ? std::string_view(*text_) : std::string_view();
  }
  // NOLINTNEXTLINE(google-explicit-constructor)
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }

  const char* data() const noexcept { return view().data(); }
  size_t size() const noexcept { return text_ ? text_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.text_ == b.text_ || a.view() == b.view();
  }
  template <OtherText S>
  friend bool operator==(const SharedText& a, const S& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.view() <=> b.view();
  }
  template <OtherText S>
  friend std::strong_ordering operator<=>(const SharedText& a, const S& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  // The characters as they are (as a std::string writes them).
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace kestro

template <>
struct std::hash<kestro::SharedText> {
  size_t operator()(const kestro::SharedText& t) const noexcept {
    return std::hash<std::string_view>{}(t.view());
  }
};
