#pragma once
// A small table-driven command-line parser.
//
// A `Command` is a table of `Option`s. Each option has a long name, at most one environment
// variable and an optional default text; its value comes from the command line, else from the
// variable, else from the default, and every one of these texts goes through the option's
// `ValueParser`, so a bad default fails exactly like a bad argument. The environment is read
// through an injectable `EnvironmentReading` when the option is added, never during a parse.
//
// Parsing yields a `ParseResult`: per option id an entry with the converted values, a presence
// test, and typed take operations that move the values out. Failures are `Error`s of the `cli`
// domain; `exit_code` maps them to the process exit code (2 for usage errors, 0 for the help and
// version displays, whose message is the text to print) and `render` gives the text to print.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kestro::cli {

enum class CliError {
  UnknownArgument = 1,      // an argument the table does not know
  InvalidValue,             // a value its parser rejects
  MissingRequiredArgument,  // a required option, or an option another one requires, is absent
  NoValueExpected,          // a value attached to an option that takes none
  MissingValue,             // an option that takes a value is last on the command line
  ArgumentRepeated,         // a single-valued option or flag given twice
  DisplayHelp,              // -h/--help: the message is the help text
  DisplayVersion,           // -V/--version: the message is the version line
  ArgumentConflict,         // two options that exclude each other were both given
  InvalidSubcommand,        // a word where a sub-command is expected names none
  MissingSubcommand,        // a command that requires a sub-command was given none
  // A command that requires a sub-command was given no argument at all: the message is its help
  // text, printed as a usage error (standard error, exit code 2).
  DisplayHelpOnMissingArgument,
};
constexpr std::string_view error_domain(CliError) { return "cli"; }

// An error of the missing-required-argument kind carrying `message` unchanged.
Error missing_required_argument(std::string message);

// 0 for the help and version displays, 2 for every other parse error.
int exit_code(const Error& error);

// Where the process environment comes from. Tests pass a `MapEnvironment` instead of touching
// the real one.
class EnvironmentReading {
 public:
  virtual ~EnvironmentReading() = default;
  // The raw bytes of the variable, or nothing when it is not set.
  virtual std::optional<std::string> read(std::string_view name) const = 0;
};

std::shared_ptr<const EnvironmentReading> process_environment();

class MapEnvironment final : public EnvironmentReading {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  std::optional<std::string> read(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// A converted value, its type erased until a typed take. It is built only from a tag and a
// std::any: a type constructible from one argument of any type (as std::any is) cannot be
// carried by a Result.
struct AnyValue {
  AnyValue(std::in_place_t, std::any v) : value(std::move(v)) {}
  std::any value;
};

// A value text rejected by its parser (`CliError::InvalidValue`): the reason is shown after the
// option's name; an empty reason on a parser with possible values shows those instead.
inline std::unexpected<Error> reject_value(std::string reason = {}) {
  return fail(CliError::InvalidValue, std::move(reason));
}

// Converts one value text; a rejection is a `reject_value`.
struct ValueParser {
  std::function<Result<AnyValue>(std::string_view text, bool ignore_case)> convert;
  // Listed in help and in the invalid-value error, in this order.
  std::vector<std::string> possible_values;
};

template <class T, class F>
ValueParser typed_parser(F f, std::vector<std::string> possible_values = {}) {
  return ValueParser{
      [f = std::move(f)](std::string_view text, bool ignore_case) -> Result<AnyValue> {
        Result<T> r = f(text, ignore_case);
        if (!r) return pass_error(r);
        return AnyValue(std::in_place, std::any(std::move(*r)));
      },
      std::move(possible_values)};
}

// The standard value parsers.
ValueParser text_parser();      // any UTF-8 text, as std::string
ValueParser raw_text_parser();  // any bytes, as the operating system hands them, as std::string
ValueParser boolean_parser();   // y yes t true on 1 / n no f false off 0, any case, as bool
ValueParser u64_parser();       // decimal with an optional '+', as uint64_t
ValueParser positive_u64_parser();
ValueParser port_parser();  // 1 to 65535, as uint16_t

// Decimal integer parsing with the classic reasons: "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type", "number would be
// zero for non-zero type". An optional leading '+' is accepted.
Result<uint64_t> parse_unsigned(std::string_view text, uint64_t max, bool non_zero);
// The same for a signed 64-bit integer with an optional '+' or '-'; below the smallest value:
// "number too small to fit in target type".
Result<int64_t> parse_signed(std::string_view text);
ValueParser i64_parser();  // as int64_t

enum class Action {
  Set,      // one value
  Append,   // values of every occurrence collected in order
  SetTrue,  // a plain flag: takes no value on the command line and stands for "true"
};

struct Option {
  std::string id{};
  std::string long_name{};
  char short_name = 0;  // 0: none; only plain flags have one
  std::string value_name{};
  std::string env{};  // empty: no environment variable
  std::string help{};
  std::string long_help{};  // empty: --help shows `help` too
  Action action = Action::Set;
  ValueParser parser{};
  std::optional<std::string> default_text{};
  // The value when the option is given without one. With `require_equals` an optional value can
  // only be attached (--opt=value) and the next word is never taken; without it the next word is
  // the value unless it starts with '-'.
  std::optional<std::string> default_missing_text{};
  bool require_equals = false;
  char delimiter = 0;  // split every value text at this character
  bool required = false;
  bool hidden = false;
  bool ignore_case = false;  // handed to the value parser
  bool hide_default = false;
  bool hide_possible_values = false;
  std::string requires_id{};     // giving this option (command line or environment) needs that one
  std::string conflicts_with{};  // the id of an option that may not be given together with this
  // A positional argument that takes the first word that is no option of the command and every
  // word after it, hyphens or not, "--" kept as a word (the arguments handed on to another
  // program). Action Append.
  bool trailing = false;
  // Default when another option's text, as given, equals `equals`; checked before default_text.
  struct DefaultIf {
    std::string other_id{};
    std::string equals{};
    std::string text{};
  };
  std::vector<DefaultIf> default_if{};
};

// A named set of options shown together in help; it constrains nothing.
struct Group {
  std::string id{};
  std::vector<std::string> members{};
};

// Where a parsed value came from.
enum class ParseSource { CommandLine, Environment, Default };

// One option's texts and converted values, as a parse collects them.
struct ParseEntry {
  std::string id;
  ParseSource source;
  std::vector<std::string> texts;
  std::vector<std::any> values;
};

class ParseResult;

class Command {
 public:
  Command(std::string name, std::shared_ptr<const EnvironmentReading> env);

  Command& about(std::string text);
  // Shown by --help in place of the about text.
  Command& long_about(std::string text);
  // The version line of -V/--version, shown by every sub-command that has none of its own.
  Command& version(std::string text);
  // The program name that usage lines start with (sub-commands add their names after it).
  Command& bin_name(std::string name);
  // Left off help pages and sub-command lists, but fully usable.
  Command& hide();
  // A sub-command must be given; with no argument at all the help page is the (usage) error.
  Command& require_subcommand();
  // Adds a sub-command after the others. A command with sub-commands also accepts `help
  // [<name>...]`, which shows the long help of the command it names.
  Command& add_subcommand(Command sub);
  // Adds the option after the others and reads its environment variable now.
  Command& add_option(Option option);
  Command& add_group(Group group);

  const std::string& name() const { return name_; }
  const EnvironmentReading& environment() const { return *env_; }
  Option* find_option(std::string_view id);
  const Option* find_option(std::string_view id) const;
  // Options in declaration order.
  std::span<Option> options() { return options_; }
  std::span<const Option> options() const { return options_; }
  std::span<const Group> groups() const { return groups_; }
  const Command* find_subcommand(std::string_view name) const;
  bool hidden() const { return hidden_; }

  // Parses the arguments after the program name.
  Result<ParseResult> parse(std::span<const std::string> args) const;

  // `parse`, with a failure's message already rendered against the (sub-)command it concerns:
  // the text to print before the process ends with `exit_code(error)`, to standard output when
  // that code is 0 (help and version), else to standard error (usage errors).
  Result<ParseResult> parse_or_exit(std::span<const std::string> args) const;

  std::string help(bool long_help) const;
  std::string usage() const;
  // The text to print for a parse error: the help or version text, or "error: ..." with the
  // usage line for a usage error.
  std::string render(const Error& error) const;

 private:
  Result<ParseResult> parse_at(std::span<const std::string> args, const std::string& path,
                               const std::string& version, const Command*& concerned,
                               std::string& concerned_path) const;
  // The steps of `parse_at`: the sub-command a word names (or `help [<name>...]`), the
  // converted values of one text, the environment and default values of the options not given,
  // and the checks between options once every value is known.
  Result<ParseResult> parse_subcommand(std::string_view word, std::span<const std::string> rest,
                                       const std::string& path, const std::string& version,
                                       const Command*& concerned,
                                       std::string& concerned_path) const;
  struct ShortFlags {
    std::vector<size_t> flags;
    char stop = 0;
    bool known = true;
  };
  ShortFlags scan_short_flags(std::string_view letters, bool has_version) const;
  Status set_flags(std::span<const size_t> flags,
                   std::vector<std::optional<ParseEntry>>& found) const;
  Status add_values(size_t index, ParseEntry& entry, std::string_view text) const;
  Status fill_unset(std::vector<std::optional<ParseEntry>>& found) const;
  Status check_relations(const std::vector<std::optional<ParseEntry>>& found,
                         const std::string& path, bool has_subcommand) const;
  std::string help_at(bool long_help, const std::string& path, const std::string& version) const;
  std::string usage_at(const std::string& path) const;
  std::string render_at(const Error& error, const std::string& path) const;

  std::string name_;
  std::string bin_name_;
  std::string about_;
  std::string long_about_;
  std::string version_;
  bool hidden_ = false;
  bool subcommand_required_ = false;
  std::vector<Command> subcommands_;
  std::shared_ptr<const EnvironmentReading> env_;
  std::vector<Option> options_;
  std::vector<std::optional<std::string>> env_values_;  // parallel to options_
  std::vector<Group> groups_;
};

// What a parse found: per option id the converted values, from whichever source won.
class ParseResult {
 public:
  using Source = ParseSource;

  // The name of the sub-command given, and what was parsed for it; empty and null when none.
  const std::string& subcommand_name() const { return subcommand_name_; }
  ParseResult* subcommand() { return sub_.empty() ? nullptr : &sub_.front(); }

  // Whether the parse result holds an entry for the id, whatever its source.
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  std::optional<Source> source(std::string_view id) const;

  // The first value of the id, removing its entry; nothing when there is none. Asking for a
  // type other than the one the option's parser stores is a programming fault.
  template <class T>
  std::optional<T> take_one(std::string_view id) {
    std::optional<std::vector<std::any>> values = take_entry(id);
    if (!values || values->empty()) return std::nullopt;
    return std::move(cast<T>(id, values->front()));
  }

  // Every value of the id in order, removing its entry; nothing when there is no entry.
  template <class T>
  std::optional<std::vector<T>> take_many(std::string_view id) {
    std::optional<std::vector<std::any>> values = take_entry(id);
    if (!values) return std::nullopt;
    std::vector<T> out;
    out.reserve(values->size());
    for (std::any& v : *values) out.push_back(std::move(cast<T>(id, v)));
    return out;
  }

 private:
  friend class Command;
  using Entry = ParseEntry;
  const Entry* find(std::string_view id) const;
  std::optional<std::vector<std::any>> take_entry(std::string_view id);
  [[noreturn]] static void mismatch(std::string_view id, const std::type_info& wanted,
                                    const std::type_info& stored);
  template <class T>
  static T& cast(std::string_view id, std::any& value) {
    if (T* p = std::any_cast<T>(&value)) return *p;
    mismatch(id, typeid(T), value.type());
  }

  std::vector<Entry> entries_;
  std::string subcommand_name_;
  std::vector<ParseResult> sub_;  // none or one
};

}  // namespace kestro::cli
