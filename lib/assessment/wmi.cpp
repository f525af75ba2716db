#include "assessment/wmi.hpp"

#include <fmt/format.h>

#include "platform/host_facts.hpp"

namespace kestro::assessment {
namespace {

constexpr uint32_t kAccessDenied = 0x80070005;
constexpr uint32_t kFailed = 0x80004005;
constexpr uint32_t kNotFound = 0x80041002;      // a property the object does not have
constexpr uint32_t kInvalidQuery = 0x80041017;  // a query this provider does not answer

Result<std::string> text_property(const WmiObject& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) return std::unexpected(wmi_call_failed(kNotFound));
  const WmiValue& value = it->second;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  auto invalid = [](std::string found) {
    return fail(WmiError::InvalidType, fmt::format("invalid type: {}, expected a string", found));
  };
  return std::visit(
      [&](const auto& v) -> Result<std::string> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, WmiEmpty>)
          return invalid("unit value");
        else if constexpr (std::is_same_v<V, WmiNull>)
          return invalid("Option value");
        else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>)
          return invalid(fmt::format("integer `{}`", v));
        else if constexpr (std::is_same_v<V, double>)
          return invalid(fmt::format("floating point `{}`", v));
        else if constexpr (std::is_same_v<V, bool>)
          return invalid(fmt::format("boolean `{}`", v ? "true" : "false"));
        else if constexpr (std::is_same_v<V, WmiArray>)
          return invalid("sequence");
        else if constexpr (std::is_same_v<V, WmiUnrepresentable>)
          return fail(WmiError::InvalidVariant,
                      fmt::format("Invalid variant {} during deserialization", v.variant_type));
        else
          return std::string();  // the text case, taken above
      },
      value);
}

template <class Row>
Result<std::string> first_row(WmiQuerying& connection, std::string_view field) {
  auto results = connection.exec_wql_query(build_wmi_query<Row>());
  if (!results) return pass_error(results);
  std::vector<std::string> rows;
  for (auto& object : *results) {
    if (!object) return pass_error(object);
    auto value = text_property(*object, field);
    if (!value) return value;
    rows.push_back(std::move(*value));
  }
  if (rows.empty()) return fail(WmiError::NoResults, "No results returned");
  return std::move(rows.front());
}

// One object holding `field`, none when the source is missing, the access code when unreadable.
Result<WmiResults> single_text(std::string_view field, Result<std::string> fact) {
  if (fact) return WmiResults{WmiObject{{std::string(field), WmiValue(std::move(*fact))}}};
  if (fact.error().is(platform::HostFactError::NotFound)) return WmiResults{};
  if (fact.error().is(platform::HostFactError::AccessDenied))
    return std::unexpected(wmi_call_failed(kAccessDenied));
  return std::unexpected(wmi_call_failed(kFailed));
}

}  // namespace

Error wmi_call_failed(uint32_t hresult) {
  return Error(WmiError::CallFailed, fmt::format("HRESULT Call failed with: 0x{:08X}", hresult));
}

Result<std::string> query_win32_bios(WmiQuerying& connection) {
  return first_row<Win32_BIOS>(connection, "SerialNumber");
}

Result<std::string> query_win32_computer_system(WmiQuerying& connection) {
  return first_row<Win32_ComputerSystem>(connection, "Domain");
}

Result<WmiResults> SystemWmi::exec_wql_query(std::string_view wql) {
  if (wql == build_wmi_query<Win32_BIOS>())
    return single_text("SerialNumber", platform::read_firmware_serial(root_));
  if (wql == build_wmi_query<Win32_ComputerSystem>())
    return single_text("Domain",
                       platform::read_machine_domain(platform::DomainSources::under(root_)));
  return std::unexpected(wmi_call_failed(kInvalidQuery));
}

}  // namespace kestro::assessment
