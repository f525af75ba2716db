#include "types/tenancy.hpp"

#include "base/debug_text.hpp"

namespace kestro::types {

namespace {

std::string tenant_url(const Tenancy& t, std::string_view service) {
  std::string out;
  out.reserve(8 + t.tenant.size() + service.size() + 2 + t.stack_domain.size());
  out += "https://";
  out += t.tenant;
  out += '.';
  out += service;
  out += '.';
  out += t.stack_domain;
  return out;
}

}  // namespace

std::string Tenancy::ec_url() const { return tenant_url(*this, "ec"); }
std::string Tenancy::ec_url_with_trailing_slash() const { return ec_url() + "/"; }
std::string Tenancy::api_url() const { return tenant_url(*this, "api"); }
std::string Tenancy::id_url() const { return tenant_url(*this, "id"); }

std::string Tenancy::root_ca_base_url() const {
  // Dropping the first "."-separated piece leaves what follows the first "." (empty pieces
  // included), or nothing when there is no ".".
  size_t dot = stack_domain.find('.');
  std::string_view parent = dot == std::string::npos
                                ? std::string_view()
                                : std::string_view(stack_domain).substr(dot + 1);
  std::string out = "https://";
  out += tenant;
  out += '.';
  out += parent;
  return out;
}

std::string debug_string(const Tenancy& tenancy) {
  std::string out = "Tenancy { tenant: ";
  append_debug_quoted(out, tenancy.tenant);
  out += ", stack_domain: ";
  append_debug_quoted(out, tenancy.stack_domain);
  out += " }";
  return out;
}

std::string join_issuer_path(std::string_view issuer, std::string_view path) {
  size_t end = issuer.find_last_not_of('/');
  std::string out(end == std::string_view::npos ? std::string_view() : issuer.substr(0, end + 1));
  out += path;
  return out;
}

}  // namespace kestro::types
