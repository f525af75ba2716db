#pragma once
// The HTTP inject filters of a directive's filters, read in place: the injectors look at them on
// every request, and a copy of the whole set (header, query and body filters, the signature) per
// look is what the directive model's accessor gives.

#include <optional>
#include <variant>

#include "directive/model.hpp"

namespace kestro::proxy::filters {

inline const directive::AgentProxyDirectiveFiltersInjectHTTP* http_inject_of(
    const std::optional<directive::AgentProxyDirectiveFilters>& filters) {
  if (!filters) return nullptr;
  return std::get_if<directive::AgentProxyDirectiveFiltersInjectHTTP>(&filters->inject.content);
}

inline const directive::AgentProxyDirectiveFiltersInjectHTTP* http_inject_of(
    const directive::AgentProxyDirectiveFilters& filters) {
  return std::get_if<directive::AgentProxyDirectiveFiltersInjectHTTP>(&filters.inject.content);
}

inline directive::AgentProxyDirectiveFiltersInjectHTTP* http_inject_of(
    directive::AgentProxyDirectiveFilters& filters) {
  return std::get_if<directive::AgentProxyDirectiveFiltersInjectHTTP>(&filters.inject.content);
}

}  // namespace kestro::proxy::filters
