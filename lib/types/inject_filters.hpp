#pragma once
// A directive's HTTP inject filters: which headers, query parameters and body members to set or
// remove, with their conversions from the directive's JSON forms, the view through which
// credential resolution fills their template variables, and the body edits.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "json/value.hpp"
#include "types/text_map.hpp"

namespace kestro::types {

enum class InjectAction : uint8_t { Replace, Delete };

// "replace" or "delete", compared exactly.
Result<InjectAction> inject_action_try_from(std::string_view text);
// "replace" or "delete" (its JSON text).
std::string_view display_name(InjectAction action) noexcept;
inline std::ostream& operator<<(std::ostream& os, InjectAction a) { return os << display_name(a); }
// "Replace" or "Delete", as the filters' debug forms show it.
std::string_view debug_name(InjectAction action) noexcept;

class HttpInjectFilter;

// Debug forms of the filters show names and actions only: their values may hold credentials.
struct HeaderFilter {
  std::string field_name;
  std::string field_value;
  InjectAction action;

  static Result<HeaderFilter> try_from(TextMap map);
  TextMap into_map() &&;
  std::optional<HttpInjectFilter> as_resolvable();
  std::optional<std::string_view> variable_name() const noexcept;

  friend bool operator==(const HeaderFilter&, const HeaderFilter&) = default;
  friend std::ostream& operator<<(std::ostream& os, const HeaderFilter& f);
};

struct QueryParamFilter {
  std::string param_name;
  std::string param_value;
  InjectAction action;

  static Result<QueryParamFilter> try_from(TextMap map);
  TextMap into_map() &&;
  std::optional<HttpInjectFilter> as_resolvable();
  std::optional<std::string_view> variable_name() const noexcept;

  friend bool operator==(const QueryParamFilter&, const QueryParamFilter&) = default;
  friend std::ostream& operator<<(std::ostream& os, const QueryParamFilter& f);
};

// A body filter as read, before its members are checked against its action.
struct BodyFilterUnchecked {
  std::optional<std::string> value;
  InjectAction action;
  std::optional<std::string> path;
};

// A checked body filter: a Delete filter has a path, a Replace filter has a value.
class BodyFilter {
 public:
  static Result<BodyFilter> try_from(BodyFilterUnchecked unchecked);
  static Result<BodyFilter> create(std::optional<std::string> value,
                                   std::optional<std::string> path, InjectAction action);

  const std::optional<std::string>& value() const noexcept { return value_; }
  InjectAction action() const noexcept { return action_; }
  const std::optional<std::string>& path() const noexcept { return path_; }

  std::optional<HttpInjectFilter> as_resolvable();
  std::optional<std::string_view> variable_name() const noexcept;

  // Sets (Replace, always as a JSON string) or removes (Delete) the member that the dotted path
  // names. A path that reaches no object leaves the body as it is and succeeds.
  Status apply_to_json_body(json::JsonValue& body) const;
  // Replaces every template variable of the text by the value. Fails, leaving the body as it
  // is, when the result would exceed the body limit (`http::kBodyLimit`).
  Status apply_to_text_body(std::string& body) const;

  friend bool operator==(const BodyFilter&, const BodyFilter&) = default;
  friend std::ostream& operator<<(std::ostream& os, const BodyFilter& f);

 private:
  friend class HttpInjectFilter;
  BodyFilter(std::optional<std::string> value, InjectAction action, std::optional<std::string> path)
      : value_(std::move(value)), action_(action), path_(std::move(path)) {}

  std::optional<std::string> value_;
  InjectAction action_;
  std::optional<std::string> path_;
};

// A mutable, non-owning view of one filter whose value holds a template variable. Built only by
// the filters' `as_resolvable`, and valid while the filter lives.
class HttpInjectFilter {
 public:
  enum class Kind : uint8_t { Header, QueryParam, Body };

  Kind kind() const noexcept { return static_cast<Kind>(target_.index()); }
  // The first template variable of the filter's value.
  std::string_view variable_name() const noexcept;
  // Replaces every template variable of the value, whatever its name, by `credential`.
  void resolve_variable(std::string_view credential);

 private:
  friend struct HeaderFilter;
  friend struct QueryParamFilter;
  friend class BodyFilter;
  template <class F>
  explicit HttpInjectFilter(F* filter) : target_(filter) {}
  std::string& value() const noexcept;

  std::variant<HeaderFilter*, QueryParamFilter*, BodyFilter*> target_;
};

// The content type that an inject filter declares for the request body.
struct HttpContentType {
  enum class Kind : uint8_t { Json, XWwwFormUrlencoded, Unsupported };
  Kind kind;
  std::string unsupported;  // the text, for Kind::Unsupported only

  static HttpContentType from_text(std::string text);
  // A JSON string gives `from_text`; any other JSON value fails.
  static Result<HttpContentType> from_json(const json::JsonValue& value);
  friend bool operator==(const HttpContentType&, const HttpContentType&) = default;
};

// The body filters that apply to a request path: a copy of `filters`, or nothing when the list
// is empty or the match condition ("type" = "path" with a "value") names another path (compared
// byte for byte).
std::optional<std::vector<BodyFilter>> body_filters_for_path(const TextMap& match,
                                                             std::span<const BodyFilter> filters,
                                                             std::string_view request_path);

// A dotted path as an RFC 6901 pointer: "" stays "", "a.b" becomes "/a/b", "a..b" "/a//b".
std::string json_pointer_from_path(std::string_view path);

// Refuses, before anything is injected, a Replace filter whose name is not an HTTP field name or
// whose value holds CR, LF or NUL (which would split or truncate the request on the wire). The
// error names the header, never its value.
Status check_header_injection(std::span<const HeaderFilter> filters);

}  // namespace kestro::types
