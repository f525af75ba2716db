#pragma once
// Errors are values: every fallible operation returns `Result<T>`, a std::expected<T, Error>
// that cannot be dropped.
//
// An Error carries the kind of its component (a domain name plus the component's own code), a
// one-line message, and at most one underlying cause. Callers add context by wrapping an error:
// the new error's message is the caller's text and its cause is the wrapped error.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kestro {

// The component an error comes from and its code there. Components define their own enum and an
// ADL-visible `constexpr std::string_view error_domain(Enum)` naming the component.
struct ErrorKind {
  std::string_view domain = "generic";
  int code = 0;
  friend bool operator==(const ErrorKind&, const ErrorKind&) = default;
};

template <class E>
concept ErrorCode = std::is_enum_v<E> && requires(E e) {
  { error_domain(e) } -> std::convertible_to<std::string_view>;
};

class Error {
 public:
  // A plain message error without a cause.
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message, std::shared_ptr<const Error> cause = nullptr)
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}
  template <ErrorCode E>
  Error(E code, std::string message, std::shared_ptr<const Error> cause = nullptr)
      : Error(ErrorKind{error_domain(code), static_cast<int>(code)}, std::move(message),
              std::move(cause)) {}

  // An error whose message is `outer` and whose cause is `inner`.
  static Error with_context(std::string outer, Error inner) {
    ErrorKind kind = inner.kind_;
    return Error(kind, std::move(outer), std::make_shared<const Error>(std::move(inner)));
  }
  template <ErrorCode E>
  static Error with_context(E code, std::string outer, Error inner) {
    return Error(code, std::move(outer), std::make_shared<const Error>(std::move(inner)));
  }

  const ErrorKind& kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }

  template <ErrorCode E>
  bool is(E code) const noexcept {
    return kind_ == ErrorKind{error_domain(code), static_cast<int>(code)};
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// `std::expected<T, Error>` that cannot be dropped: ignoring a returned `Result` is a compile
// error (with `-Werror`). Discard one only on purpose, with a cast to void and a comment.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) noexcept(std::is_nothrow_move_constructible_v<Base>)
      : Base(std::move(other)) {}
};
using Status = Result<void>;

// A failed result's error, handed on as the caller's own failure, moved out of `failed` (copied
// where `failed` is const):
//   auto host = parse_host(text);
//   if (!host) return pass_error(host);  // co_return in a coroutine
template <class T, class E>
std::unexpected<E> pass_error(std::expected<T, E>& failed) {
  return std::unexpected<E>(std::move(failed.error()));
}
template <class T, class E>
std::unexpected<E> pass_error(std::expected<T, E>&& failed) {
  return std::unexpected<E>(std::move(failed.error()));
}
// A result the caller still reads afterwards (or holds const): its error is copied.
template <class T, class E>
std::unexpected<E> pass_error(const std::expected<T, E>& failed) {
  return std::unexpected<E>(failed.error());
}

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
template <ErrorCode E>
std::unexpected<Error> fail(E code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}

// The message of the error followed by the message of each cause, outermost first, each
// introduced by "; ". Messages are used verbatim.
std::string format_error_chain(const Error& error);

// A broken internal precondition: a programming fault, never outside input. Logs the message to
// standard error and aborts the process.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace kestro
