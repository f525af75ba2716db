#include "types/tenant_scope.hpp"

namespace kestro::types {

TenantId current_tenant_scope() {
  const TaskContext* task = current_task();
  return task ? task->tenant : nullptr;
}

std::string tenant_scope_suffix() {
  TenantId tenant = current_tenant_scope();
  if (!tenant) return {};
  std::string out = " [tenant_id=";
  out += *tenant;
  out += ']';
  return out;
}

}  // namespace kestro::types
