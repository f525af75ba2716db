#include "types/tenancy_json.hpp"

#include "json/record_writer.hpp"

namespace kestro::types {

std::string to_json(const Tenancy& tenancy) { return json::to_json_text(tenancy); }

Result<Tenancy> tenancy_from_json(std::string_view text) {
  auto tenancy = json::read_json<Tenancy>(text);
  if (!tenancy) return pass_error(tenancy);
  return std::move(*tenancy);
}

}  // namespace kestro::types
