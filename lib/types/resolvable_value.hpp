#pragma once
// A directive value that is either a value already (Resolved) or the name of a credential still
// to be fetched (Unresolved, held as its template such as "$API_KEY"). Its debug form never shows
// a resolved value.

#include <concepts>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "types/template_variables.hpp"
#include "types/types_error.hpp"

namespace kestro::types {

// An entry of the credential list that resolution consumes: a name and, when the control plane
// returned one, a value.
template <class E>
concept CredentialEntry = requires(E e) {
  { std::as_const(e).name } -> std::convertible_to<std::string_view>;
  { e.value } -> std::same_as<std::optional<std::string>&>;
};

inline constexpr std::string_view kAlreadyResolved =
    "Tried to resolve an already resolved variable";
inline constexpr std::string_view kMissingCredential =
    "Missing credential when trying to resolve variable";
inline constexpr std::string_view kUnresolvedCredential =
    "Credential to replace variable with is unresolved";

class ResolvableValue {
 public:
  // Unresolved when the whole text is "$" followed by word characters, else Resolved. The text is
  // kept unchanged either way.
  static ResolvableValue from(std::string text) {
    bool variable = is_template_variable(text);
    return ResolvableValue(std::move(text), !variable);
  }

  bool is_resolved() const noexcept { return resolved_; }

  // The credential name of an Unresolved value (its text without the "$").
  std::optional<std::string_view> variable_name() const noexcept {
    if (resolved_) return std::nullopt;
    return std::string_view(text_).substr(1);
  }

  // Takes the value of the first credential named like this variable and removes that entry by
  // moving the last entry into its place. On failure neither the value nor the list changes.
  template <CredentialEntry Entry>
  Status resolve(std::vector<Entry>& credentials) {
    if (resolved_) return fail(TypesError::Resolution, std::string(kAlreadyResolved));
    std::string_view name = std::string_view(text_).substr(1);
    for (size_t i = 0; i < credentials.size(); ++i) {
      if (std::string_view(std::as_const(credentials[i]).name) != name) continue;
      if (!credentials[i].value) {
        return fail(TypesError::Resolution, std::string(kUnresolvedCredential));
      }
      text_ = std::move(*credentials[i].value);
      resolved_ = true;
      if (i + 1 != credentials.size()) credentials[i] = std::move(credentials.back());
      credentials.pop_back();
      return {};
    }
    return fail(TypesError::Resolution, std::string(kMissingCredential));
  }

  // The resolved text, moved out; nothing for an Unresolved value.
  std::optional<std::string> into_resolved() && {
    if (!resolved_) return std::nullopt;
    return std::move(text_);
  }

  // "Resolved(**REDACTED**)" or "Unresolved($NAME)".
  std::string debug_string() const {
    if (resolved_) return "Resolved(**REDACTED**)";
    return "Unresolved(" + text_ + ")";
  }

  friend bool operator==(const ResolvableValue&, const ResolvableValue&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ResolvableValue& v) {
    return os << v.debug_string();
  }

 private:
  ResolvableValue(std::string text, bool resolved) : text_(std::move(text)), resolved_(resolved) {}

  std::string text_;
  bool resolved_;
};

}  // namespace kestro::types
