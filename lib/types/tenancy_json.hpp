#pragma once
// The JSON record of `Tenancy` ("struct Tenancy": "tenant", "stack_domain", both required), for
// records that hold one.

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
