#pragma once
// The JSON record of `Tenancy` ("struct Tenancy": "tenant", "stack_domain", both required), for
// records that hold one, and the serialised form of a tenancy alone.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/record.hpp"
#include "types/tenancy.hpp"

namespace kestro::json {

template <>
struct JsonRecord<types::Tenancy> {
  static constexpr std::string_view expecting = "struct Tenancy";
  static constexpr auto fields =
      std::make_tuple(required("tenant", &types::Tenancy::tenant),
                      required("stack_domain", &types::Tenancy::stack_domain));
};

}  // namespace kestro::json

namespace kestro::types {

// The serialised form: `{"tenant":"...","stack_domain":"..."}` (members in this order).
std::string to_json(const Tenancy& tenancy);
// Reads the serialised form: both members required, other members ignored; the error is the
// JSON reading error with its position.
Result<Tenancy> tenancy_from_json(std::string_view text);

}  // namespace kestro::types
