#pragma once
// The two option groups nested in the agent proxy's option record: the AWS environment a
// container hands to a process, and the Kerberos attestation switch. Each is at once a group of
// options flattened into the agent proxy's command and a plain record of its own.
//
// Reading follows one rule for building and updating (`ReadMode`): a member whose id has an entry
// in the parse result takes its value out of it; an absent id leaves an updated member as it was
// and a built member empty, except that a required member must be present when building.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/cli.hpp"
#include "base/error.hpp"
#include "json/writer.hpp"

namespace kestro::types {

enum class ReadMode { build, update };

namespace option_reading {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional_vector : std::false_type {};
template <class T>
struct is_optional_vector<std::optional<std::vector<T>>> : std::true_type {};

// Members that are records of their own read themselves with `read_members`.
template <class T>
concept OptionGroup = requires(T& t, cli::ParseResult& r) {
  { t.read_members(r, ReadMode::build) } -> std::same_as<Status>;
};

// Reads one member by its kind: a group, an optional list, an optional value, a list, or a
// required value.
template <class T>
Status read_member(cli::ParseResult& result, std::string_view id, T& member, ReadMode mode) {
  if constexpr (OptionGroup<T>) {
    return member.read_members(result, mode);
  } else {
    bool present = result.contains(id);
    if (mode == ReadMode::update && !present) return {};
    if constexpr (is_optional_vector<T>::value) {
      using Item = typename T::value_type::value_type;
      if (!present) {
        member.reset();
      } else {
        member = result.take_many<Item>(id).value_or(std::vector<Item>{});
      }
    } else if constexpr (is_optional<T>::value) {
      member = result.take_one<typename T::value_type>(id);
    } else if constexpr (is_vector<T>::value) {
      member = result.take_many<typename T::value_type>(id).value_or(T{});
    } else {
      std::optional<T> value = result.take_one<T>(id);
      if (!value) {
        return std::unexpected(cli::missing_required_argument(
            "the following required argument was not provided: " + std::string(id)));
      }
      member = std::move(*value);
    }
    return {};
  }
}

// Reads every member a record's `visit_members` names, in order; the first failure ends it.
template <class Record>
Status read_all(Record& record, cli::ParseResult& result, ReadMode mode) {
  Status status;
  Record::visit_members(record, [&](std::string_view id, auto& member) {
    if (status) status = read_member(result, id, member, mode);
  });
  return status;
}

// The display form's writer. Value overloads take it first, so that overloads declared next to
// the member types (in this namespace) are found wherever the templates below are used.
struct JsonOut {
  json::JsonWriter& w;
};

void write_value(JsonOut out, bool value);
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) void write_value(JsonOut out, T value) {
  out.w.number(uint64_t{value});
}
void write_value(JsonOut out, std::string_view value);
template <class T>
void write_value(JsonOut out, const std::optional<T>& value) {
  if (value) {
    write_value(out, *value);
  } else {
    out.w.null();
  }
}
template <class T>
void write_value(JsonOut out, const std::vector<T>& values) {
  out.w.begin_array();
  for (const T& value : values) write_value(out, value);
  out.w.end_array();
}

// Writes a record as an object of its members in declaration order.
template <class Record>
void write_record(JsonOut out, const Record& record) {
  out.w.begin_object();
  Record::visit_members(record, [&](std::string_view id, const auto& member) {
    out.w.key(id);
    write_value(out, member);
  });
  out.w.end_object();
}

// The four readers every option record offers, built on its `visit_members`:
// `take_from_parse_result` builds a record taking the values out of the parse result,
// `take_update_from_parse_result` updates a record in place, and the other two do the same on a
// copy, leaving the caller's parse result as it was.
template <class Record>
struct Reading {
  static Result<Record> take_from_parse_result(cli::ParseResult& result) {
    Record record;
    if (Status s = record.read_members(result, ReadMode::build); !s) {
      return pass_error(s);
    }
    return record;
  }
  static Result<Record> from_parse_result(const cli::ParseResult& result) {
    cli::ParseResult copy = result;
    return take_from_parse_result(copy);
  }
  Status take_update_from_parse_result(cli::ParseResult& result) {
    return self().read_members(result, ReadMode::update);
  }
  Status update_from_parse_result(const cli::ParseResult& result) {
    cli::ParseResult copy = result;
    return take_update_from_parse_result(copy);
  }
  Status read_members(cli::ParseResult& result, ReadMode mode) {
    return read_all(self(), result, mode);
  }
  friend bool operator==(const Reading&, const Reading&) = default;

 private:
  Record& self() { return static_cast<Record&>(*this); }
};

}  // namespace option_reading

struct AwsEnvironmentVariablesArgs : option_reading::Reading<AwsEnvironmentVariablesArgs> {
  std::string ecs_container_metadata_uri;  // always present, may be empty
  std::optional<std::string> aws_region;
  std::optional<std::string> aws_default_region;
  std::optional<std::string> aws_container_credentials_full_url;
  std::optional<std::string> aws_container_credentials_relative_url;

  // The group "AwsEnvironmentVariablesArgs" and its five hidden options.
  static cli::Command& add_options(cli::Command& command);
  // The same: none of the group's options is required.
  static cli::Command& add_update_options(cli::Command& command);

  template <class Self, class F>
  static void visit_members(Self& self, F&& f) {
    f("ecs_container_metadata_uri", self.ecs_container_metadata_uri);
    f("aws_region", self.aws_region);
    f("aws_default_region", self.aws_default_region);
    f("aws_container_credentials_full_url", self.aws_container_credentials_full_url);
    f("aws_container_credentials_relative_url", self.aws_container_credentials_relative_url);
  }

  friend bool operator==(const AwsEnvironmentVariablesArgs&,
                         const AwsEnvironmentVariablesArgs&) = default;
};

struct WindowsKerberosArgs : option_reading::Reading<WindowsKerberosArgs> {
  bool kerberos_attestation_enabled = false;

  // The group "WindowsKerberosArgs" and its one option.
  static cli::Command& add_options(cli::Command& command);
  static cli::Command& add_update_options(cli::Command& command);

  template <class Self, class F>
  static void visit_members(Self& self, F&& f) {
    f("kerberos_attestation_enabled", self.kerberos_attestation_enabled);
  }

  friend bool operator==(const WindowsKerberosArgs&, const WindowsKerberosArgs&) = default;
};

namespace option_reading {
inline void write_value(JsonOut out, const AwsEnvironmentVariablesArgs& value) {
  write_record(out, value);
}
inline void write_value(JsonOut out, const WindowsKerberosArgs& value) { write_record(out, value); }
}  // namespace option_reading

}  // namespace kestro::types
