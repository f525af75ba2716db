#pragma once
// A tenant and the stack (deployment) that serves it, with the base addresses of its services.
// The texts are inserted verbatim: no case folding, trimming or escaping.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kestro::types {

struct Tenancy {
  std::string tenant;
  std::string stack_domain;

  // "https://<tenant>.ec.<stack domain>": the control-plane (gRPC) endpoint.
  std::string ec_url() const;
  std::string ec_url_with_trailing_slash() const;
  // "https://<tenant>.api.<stack domain>".
  std::string api_url() const;
  // "https://<tenant>.id.<stack domain>".
  std::string id_url() const;
  // "https://<tenant>." and the stack domain without its first label (everything after its first
  // "."; nothing when it has none): the base of the tenant root-certificate download.
  std::string root_ca_base_url() const;

  friend bool operator==(const Tenancy&, const Tenancy&) = default;
};

// `Tenancy { tenant: "...", stack_domain: "..." }`.
std::string debug_string(const Tenancy& tenancy);

// The issuer without its trailing "/"s, followed by `path`.
std::string join_issuer_path(std::string_view issuer, std::string_view path);

}  // namespace kestro::types
