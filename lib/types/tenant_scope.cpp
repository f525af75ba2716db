#include "types/tenant_scope.hpp"

namespace kestro::types {

TenantId current_tenant() {
  const TaskContext* task = current_task();
  return task ? task->tenant : nullptr;
}

std::string tenant_log_suffix() {
  TenantId tenant = current_tenant();
  if (!tenant) return {};
  std::string out = " [tenant_id=";
  out += *tenant;
  out += ']';
  return out;
}

}  // namespace kestro::types
