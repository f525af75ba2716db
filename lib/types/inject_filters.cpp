#include "types/inject_filters.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "http/body.hpp"
#include "http/headers.hpp"
#include "types/template_variables.hpp"
#include "types/types_error.hpp"

namespace kestro::types {

namespace {

constexpr std::string_view kMissingBodyValue = "Body filter is missing its value field";

std::unexpected<Error> filter_error(std::string message) {
  return fail(TypesError::FilterConversion, std::move(message));
}

// Header and query-parameter filters share their map form: "action" plus one named member.
struct NameValueAction {
  std::string name;
  std::string value;
  InjectAction action;
};

Result<NameValueAction> name_value_from_map(TextMap map, std::string_view kind) {
  if (map.size() != 2) {
    return filter_error(fmt::format("{}, expected {}, found {}",
                                    "Filter has the wrong number of fields", 2, map.size()));
  }
  auto action_node = map.extract("action");
  if (action_node.empty()) return filter_error(fmt::format("{} is missing 'action' field", kind));
  auto action = inject_action_try_from(action_node.mapped());
  if (!action) return pass_error(action);
  auto node = map.extract(map.begin());
  return NameValueAction{std::move(node.key()), std::move(node.mapped()), *action};
}

TextMap name_value_into_map(std::string name, std::string value, InjectAction action) {
  TextMap map;
  map.insert_or_assign(std::move(name), std::move(value));
  map.insert_or_assign("action", std::string(display_name(action)));
  return map;
}

std::string quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace

Result<InjectAction> inject_action_try_from(std::string_view text) {
  if (text == "replace") return InjectAction::Replace;
  if (text == "delete") return InjectAction::Delete;
  return filter_error(fmt::format("Invalid inject action: '{}'", text));
}

std::string_view display_name(InjectAction action) noexcept {
  return action == InjectAction::Replace ? "replace" : "delete";
}

std::string_view debug_name(InjectAction action) noexcept {
  return action == InjectAction::Replace ? "Replace" : "Delete";
}

Result<HeaderFilter> HeaderFilter::try_from(TextMap map) {
  auto f = name_value_from_map(std::move(map), "HeaderFilter");
  if (!f) return pass_error(f);
  return HeaderFilter{std::move(f->name), std::move(f->value), f->action};
}

TextMap HeaderFilter::into_map() && {
  return name_value_into_map(std::move(field_name), std::move(field_value), action);
}

std::optional<HttpInjectFilter> HeaderFilter::as_resolvable() {
  if (!variable_name()) return std::nullopt;
  return HttpInjectFilter(this);
}

std::optional<std::string_view> HeaderFilter::variable_name() const noexcept {
  return find_template_variable(field_value);
}

std::ostream& operator<<(std::ostream& os, const HeaderFilter& f) {
  return os << "HeaderFilter { field_name: " << quoted(f.field_name)
            << ", field_value: **REDACTED**, action: " << debug_name(f.action) << " }";
}

Result<QueryParamFilter> QueryParamFilter::try_from(TextMap map) {
  auto f = name_value_from_map(std::move(map), "QueryParamFilter");
  if (!f) return pass_error(f);
  return QueryParamFilter{std::move(f->name), std::move(f->value), f->action};
}

TextMap QueryParamFilter::into_map() && {
  return name_value_into_map(std::move(param_name), std::move(param_value), action);
}

std::optional<HttpInjectFilter> QueryParamFilter::as_resolvable() {
  if (!variable_name()) return std::nullopt;
  return HttpInjectFilter(this);
}

std::optional<std::string_view> QueryParamFilter::variable_name() const noexcept {
  return find_template_variable(param_value);
}

std::ostream& operator<<(std::ostream& os, const QueryParamFilter& f) {
  return os << "QueryParamFilter { param_name: " << quoted(f.param_name)
            << ", param_value: **REDACTED**, action: " << debug_name(f.action) << " }";
}

Result<BodyFilter> BodyFilter::try_from(BodyFilterUnchecked unchecked) {
  return create(std::move(unchecked.value), std::move(unchecked.path), unchecked.action);
}

Result<BodyFilter> BodyFilter::create(std::optional<std::string> value,
                                      std::optional<std::string> path, InjectAction action) {
  if (action == InjectAction::Delete && !path) {
    return filter_error("BodyFilter requires a 'path' field to perform deletion");
  }
  if (action == InjectAction::Replace && !value) {
    return filter_error("BodyFilter requires a 'value' field to perform replacement");
  }
  return BodyFilter(std::move(value), action, std::move(path));
}

std::optional<HttpInjectFilter> BodyFilter::as_resolvable() {
  if (!variable_name()) return std::nullopt;
  return HttpInjectFilter(this);
}

std::optional<std::string_view> BodyFilter::variable_name() const noexcept {
  if (!value_) return std::nullopt;
  return find_template_variable(*value_);
}

Status BodyFilter::apply_to_json_body(json::JsonValue& body) const {
  if (!path_) {
    return fail(TypesError::BodyEdit,
                "Tried modifying a JSON body without a 'path' field in the body filter");
  }
  if (action_ == InjectAction::Replace && !value_) {
    return fail(TypesError::BodyEdit, std::string(kMissingBodyValue));
  }
  std::string_view path = *path_;
  size_t dot = path.rfind('.');
  std::string_view parent =
      dot == std::string_view::npos ? std::string_view() : path.substr(0, dot);
  std::string_view key = dot == std::string_view::npos ? path : path.substr(dot + 1);
  json::JsonValue* target = body.pointer(json_pointer_from_path(parent));
  json::JsonObject* object = target != nullptr ? target->as_object() : nullptr;
  if (object == nullptr) return {};
  if (action_ == InjectAction::Delete) {
    if (auto it = object->find(key); it != object->end()) object->erase(it);
  } else {
    object->insert_or_assign(std::string(key), json::JsonValue(*value_));
  }
  return {};
}

Status BodyFilter::apply_to_text_body(std::string& body) const {
  if (action_ == InjectAction::Delete) {
    return fail(TypesError::BodyEdit,
                fmt::format("Unsupported action '{}' for HTTP text body", display_name(action_)));
  }
  if (!value_) return fail(TypesError::BodyEdit, std::string(kMissingBodyValue));
  std::optional<ReplacedText> replaced =
      replace_template_variable_within(body, *value_, http::kBodyLimit);
  if (!replaced) {
    return fail(TypesError::BodyEdit,
                fmt::format("The HTTP text body would be larger than the body limit of {} bytes "
                            "once its template variables are replaced",
                            http::kBodyLimit));
  }
  if (replaced->is_owned()) body = std::move(*replaced).into_owned();
  return {};
}

std::ostream& operator<<(std::ostream& os, const BodyFilter& f) {
  os << "BodyFilter { value: " << (f.value_ ? "Some(**REDACTED**)" : "None")
     << ", action: " << debug_name(f.action_) << ", path: ";
  if (f.path_) {
    os << "Some(" << quoted(*f.path_) << ")";
  } else {
    os << "None";
  }
  return os << " }";
}

std::string_view HttpInjectFilter::variable_name() const noexcept {
  auto name = find_template_variable(value());
  if (!name) kestro::fatal("inject filter view on a value without a template variable");
  return *name;
}

void HttpInjectFilter::resolve_variable(std::string_view credential) {
  std::string& v = value();
  ReplacedText replaced = replace_template_variable(v, credential);
  if (replaced.is_owned()) v = std::move(replaced).into_owned();
}

std::string& HttpInjectFilter::value() const noexcept {
  struct {
    std::string& operator()(HeaderFilter* f) const { return f->field_value; }
    std::string& operator()(QueryParamFilter* f) const { return f->param_value; }
    std::string& operator()(BodyFilter* f) const {
      if (!f->value_) kestro::fatal("inject filter view on a body filter without a value");
      return *f->value_;
    }
  } slot;
  return std::visit(slot, target_);
}

HttpContentType HttpContentType::from_text(std::string text) {
  if (text == "application/json") return {Kind::Json, {}};
  if (text == "application/x-www-form-urlencoded") return {Kind::XWwwFormUrlencoded, {}};
  return {Kind::Unsupported, std::move(text)};
}

Result<HttpContentType> HttpContentType::from_json(const json::JsonValue& value) {
  if (std::optional<std::string_view> text = value.as_string())
    return from_text(std::string(*text));
  return filter_error("data did not match any variant of untagged enum HttpContentType");
}

std::optional<std::vector<BodyFilter>> body_filters_for_path(const TextMap& match,
                                                             std::span<const BodyFilter> filters,
                                                             std::string_view request_path) {
  auto type = match.find("type");
  auto value = match.find("value");
  if (type != match.end() && value != match.end() && type->second == "path" &&
      value->second != request_path) {
    return std::nullopt;
  }
  if (filters.empty()) return std::nullopt;
  return std::vector<BodyFilter>(filters.begin(), filters.end());
}

std::string json_pointer_from_path(std::string_view path) {
  if (path.empty()) return {};
  std::string pointer;
  pointer.reserve(path.size() + 1);
  pointer += '/';
  for (char c : path) pointer += c == '.' ? '/' : c;
  return pointer;
}

Status check_header_injection(std::span<const HeaderFilter> filters) {
  for (const HeaderFilter& f : filters) {
    if (f.action != InjectAction::Replace) continue;
    if (!http::is_token(f.field_name)) {
      return fail(TypesError::HeaderInjection,
                  "Cannot inject a header whose name is not a valid HTTP header name");
    }
    if (!http::has_no_cr_lf_nul(f.field_value)) {
      return fail(
          TypesError::HeaderInjection,
          fmt::format("Cannot inject header {}: its value contains CR, LF or NUL", f.field_name));
    }
  }
  return {};
}

}  // namespace kestro::types
