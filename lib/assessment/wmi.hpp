#pragma once
// The management-query layer behind two host facts: the firmware serial number
// (`Win32_BIOS.SerialNumber`) and the machine's domain (`Win32_ComputerSystem.Domain`). A row
// type names its class and properties; the query text comes from it; rows arrive as typed values
// and convert to the row type, the first row answering. Every call blocks: the sources that use
// this layer run it on the blocking pool.
//
// `SystemWmi` answers the two queries from this machine's own sources: the firmware's DMI serial
// file and the Kerberos default realm or DNS domain (platform/host_facts.hpp). A missing source
// answers no rows, an unreadable one the access-denied code.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace kestro::assessment {

enum class WmiError {
  CallFailed = 1,   // "HRESULT Call failed with: 0x…"
  NoResults = 2,    // "No results returned"
  InvalidType = 3,  // "invalid type: …, expected …"
  InvalidVariant = 4,
  NullResult = 5,  // "Null pointer was sent as part of query result"
};
constexpr std::string_view error_domain(WmiError) { return "assessment.wmi"; }

// A property value as a query result carries it.
struct WmiEmpty {
  friend bool operator==(WmiEmpty, WmiEmpty) = default;
};
struct WmiNull {
  friend bool operator==(WmiNull, WmiNull) = default;
};
struct WmiArray {
  friend bool operator==(WmiArray, WmiArray) = default;
};
struct WmiUnrepresentable {  // a variant type the client has no form for
  uint16_t variant_type = 0;
  friend bool operator==(WmiUnrepresentable, WmiUnrepresentable) = default;
};
using WmiValue = std::variant<WmiEmpty, WmiNull, int64_t, uint64_t, double, bool, std::string,
                              WmiArray, WmiUnrepresentable>;
// One result object: its properties by name. A property the object lacks fails its reading.
using WmiObject = std::map<std::string, WmiValue, std::less<>>;

// A result set as the enumerator hands it out: each step gives an object, or fails.
using WmiResults = std::vector<Result<WmiObject>>;

// A connection to the local machine's management namespace.
class WmiQuerying {
 public:
  virtual ~WmiQuerying() = default;
  virtual Result<WmiResults> exec_wql_query(std::string_view wql) = 0;
};

struct Win32_BIOS {
  static constexpr std::string_view kClass = "Win32_BIOS";
  static constexpr std::string_view kFields[] = {"SerialNumber"};
  std::string SerialNumber;
};

struct Win32_ComputerSystem {
  static constexpr std::string_view kClass = "Win32_ComputerSystem";
  static constexpr std::string_view kFields[] = {"Domain"};
  std::string Domain;
};

// "SELECT <fields joined by ','> FROM <class> ": no condition, so one trailing blank.
template <class Row>
std::string build_wmi_query() {
  std::string query = "SELECT ";
  bool first = true;
  for (std::string_view field : Row::kFields) {
    if (!first) query += ',';
    query += field;
    first = false;
  }
  query += " FROM ";
  query += Row::kClass;
  query += ' ';
  return query;
}

// The error of a failed call: "HRESULT Call failed with: 0x%08X".
Error wmi_call_failed(uint32_t hresult);

// The first row's value, "No results returned" without rows; every row is converted before the
// first is used, and the first conversion that fails is the answer.
Result<std::string> query_win32_bios(WmiQuerying& connection);
Result<std::string> query_win32_computer_system(WmiQuerying& connection);

// This machine's answers to the two queries; files are read under `root`.
class SystemWmi final : public WmiQuerying {
 public:
  explicit SystemWmi(std::filesystem::path root = "/") : root_(std::move(root)) {}
  Result<WmiResults> exec_wql_query(std::string_view wql) override;

 private:
  std::filesystem::path root_;
};

}  // namespace kestro::assessment
