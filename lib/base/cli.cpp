#include "base/cli.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>

#include "base/cli_text.hpp"
#include "base/unicode.hpp"

namespace kestro::cli {

Error missing_required_argument(std::string message) {
  return Error(CliError::MissingRequiredArgument, std::move(message));
}

int exit_code(const Error& error) {
  return error.is(CliError::DisplayHelp) || error.is(CliError::DisplayVersion) ? 0 : 2;
}

using detail::display;
using detail::join;

namespace {

class ProcessEnvironment final : public EnvironmentReading {
 public:
  std::optional<std::string> read(std::string_view name) const override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

std::string demangle(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
  return out;
}

}  // namespace

std::shared_ptr<const EnvironmentReading> process_environment() {
  static const auto env = std::make_shared<const ProcessEnvironment>();
  return env;
}

std::optional<std::string> MapEnvironment::read(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

Command::Command(std::string name, std::shared_ptr<const EnvironmentReading> env)
    : name_(std::move(name)), env_(std::move(env)) {}

Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}

Command& Command::long_about(std::string text) {
  long_about_ = std::move(text);
  return *this;
}

Command& Command::version(std::string text) {
  version_ = std::move(text);
  return *this;
}

Command& Command::bin_name(std::string name) {
  bin_name_ = std::move(name);
  return *this;
}

Command& Command::hide() {
  hidden_ = true;
  return *this;
}

Command& Command::require_subcommand() {
  subcommand_required_ = true;
  return *this;
}

Command& Command::add_subcommand(Command sub) {
  subcommands_.push_back(std::move(sub));
  return *this;
}

const Command* Command::find_subcommand(std::string_view name) const {
  for (const Command& c : subcommands_) {
    if (c.name_ == name) return &c;
  }
  return nullptr;
}

Command& Command::add_option(Option option) {
  env_values_.push_back(option.env.empty() ? std::nullopt : env_->read(option.env));
  options_.push_back(std::move(option));
  return *this;
}

Command& Command::add_group(Group group) {
  groups_.push_back(std::move(group));
  return *this;
}

Option* Command::find_option(std::string_view id) {
  for (Option& o : options_) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

const Option* Command::find_option(std::string_view id) const {
  return const_cast<Command*>(this)->find_option(id);
}

Result<ParseResult> Command::parse(std::span<const std::string> args) const {
  const Command* concerned = this;
  std::string concerned_path;
  return parse_at(args, bin_name_.empty() ? name_ : bin_name_, version_, concerned, concerned_path);
}

Result<ParseResult> Command::parse_or_exit(std::span<const std::string> args) const {
  const Command* concerned = this;
  std::string path = bin_name_.empty() ? name_ : bin_name_;
  std::string concerned_path = path;
  auto result = parse_at(args, path, version_, concerned, concerned_path);
  if (result) return std::move(*result);
  const Error& e = result.error();
  return std::unexpected(Error(e.kind(), concerned->render_at(e, concerned_path)));
}

Result<ParseResult> Command::parse_at(std::span<const std::string> args, const std::string& path,
                                      const std::string& inherited_version,
                                      const Command*& concerned,
                                      std::string& concerned_path) const {
  concerned = this;
  concerned_path = path;
  const std::string& version = version_.empty() ? inherited_version : version_;
  if (args.empty() && subcommand_required_) {
    return fail(CliError::DisplayHelpOnMissingArgument, help_at(false, path, version));
  }
  std::string subcommand_name;
  std::optional<ParseResult> subcommand;
  size_t trailing = options_.size();
  for (size_t i = 0; i < options_.size(); ++i) {
    if (options_[i].trailing) trailing = i;
  }

  std::vector<std::optional<ParseEntry>> found(options_.size());

  // Every word from `from` on belongs to the trailing positional argument.
  auto take_trailing = [&](size_t from) -> Status {
    found[trailing] = ParseEntry{options_[trailing].id, ParseSource::CommandLine, {}, {}};
    for (size_t j = from; j < args.size(); ++j) {
      if (Status s = add_values(trailing, *found[trailing], args[j]); !s) return s;
    }
    return {};
  };
  auto help_error = [&](bool long_help) {
    return fail(CliError::DisplayHelp, help_at(long_help, path, version));
  };
  auto version_error = [&] {
    return fail(CliError::DisplayVersion, fmt::format("{} {}\n", name_, version));
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return help_error(arg == "--help");
    if (!version.empty() && (arg == "-V" || arg == "--version")) return version_error();
    // A trailing argument takes every word from the first that is none of the command's
    // options, "--" included: the words are handed on as given.
    if (arg == "--" && trailing < options_.size()) {
      if (Status s = take_trailing(i); !s) return pass_error(s);
      break;
    }
    if (arg == "--" && i + 1 == args.size()) break;
    std::string_view word = arg;
    bool is_option = word != "--" && word.size() > 1 && word.starts_with('-');
    if (!is_option && !subcommands_.empty() && word != "--") {
      std::span<const std::string> rest = args.subspan(i + 1);
      auto parsed = parse_subcommand(word, rest, path, version, concerned, concerned_path);
      if (!parsed) return parsed;
      subcommand_name = find_subcommand(word)->name_;
      subcommand = std::move(*parsed);
      concerned = this;
      concerned_path = path;
      break;
    }
    if (!is_option) {
      if (trailing < options_.size() && word != "--") {
        if (Status s = take_trailing(i); !s) return pass_error(s);
        break;
      }
      std::string_view unexpected = word == "--" ? std::string_view(args[i + 1]) : word;
      return fail(CliError::UnknownArgument, fmt::format("unexpected argument '{}' found",
                                                         unicode::to_valid_utf8_lossy(unexpected)));
    }
    size_t index = 0;
    std::optional<std::string_view> attached;
    if (!word.starts_with("--")) {
      // A short flag, or a cluster of them ("-vq").
      ShortFlags scan = scan_short_flags(word.substr(1), !version.empty());
      if (scan.stop == 'h') return help_error(false);
      if (scan.stop == 'V') return version_error();
      if (!scan.known) {
        if (trailing < options_.size()) {
          if (Status s = take_trailing(i); !s) return pass_error(s);
          break;
        }
        return fail(CliError::UnknownArgument, fmt::format("unexpected argument '{}' found",
                                                           unicode::to_valid_utf8_lossy(word)));
      }
      if (Status s = set_flags(scan.flags, found); !s) return pass_error(s);
      continue;
    }
    word.remove_prefix(2);
    if (size_t eq = word.find('='); eq != std::string_view::npos) {
      attached = word.substr(eq + 1);
      word = word.substr(0, eq);
    }
    while (index < options_.size() &&
           (options_[index].long_name != word || options_[index].trailing)) {
      ++index;
    }
    if (index == options_.size()) {
      if (trailing < options_.size()) {
        if (Status s = take_trailing(i); !s) return pass_error(s);
        break;
      }
      return fail(CliError::UnknownArgument, fmt::format("unexpected argument '--{}' found",
                                                         unicode::to_valid_utf8_lossy(word)));
    }
    const Option& o = options_[index];
    if (found[index] && o.action != Action::Append) {
      return fail(CliError::ArgumentRepeated,
                  fmt::format("the argument '{}' cannot be used multiple times", display(o)));
    }
    std::string_view text;
    if (o.action == Action::SetTrue) {
      if (attached) {
        return fail(CliError::NoValueExpected,
                    fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                unicode::to_valid_utf8_lossy(*attached), display(o)));
      }
      text = "true";
    } else if (attached) {
      text = *attached;
    } else if (o.default_missing_text) {
      bool next_is_value =
          !o.require_equals && i + 1 < args.size() && !args[i + 1].starts_with('-');
      text =
          next_is_value ? std::string_view(args[++i]) : std::string_view(*o.default_missing_text);
    } else if (i + 1 < args.size()) {
      text = args[++i];
    } else {
      return fail(CliError::MissingValue,
                  fmt::format("a value is required for '{}' but none was supplied", display(o)));
    }
    if (!found[index]) found[index] = ParseEntry{o.id, ParseSource::CommandLine, {}, {}};
    if (Status s = add_values(index, *found[index], text); !s) return pass_error(s);
  }

  if (Status s = fill_unset(found); !s) return pass_error(s);
  if (Status s = check_relations(found, path, subcommand.has_value()); !s) {
    return pass_error(s);
  }

  ParseResult result;
  for (auto& entry : found) {
    if (entry) result.entries_.push_back(std::move(*entry));
  }
  if (subcommand) {
    result.subcommand_name_ = std::move(subcommand_name);
    result.sub_.push_back(std::move(*subcommand));
  }
  return result;
}

Result<ParseResult> Command::parse_subcommand(std::string_view word,
                                              std::span<const std::string> rest,
                                              const std::string& path, const std::string& version,
                                              const Command*& concerned,
                                              std::string& concerned_path) const {
  if (word == "help") {
    const Command* target = this;
    std::string target_path = path;
    for (const std::string& name : rest) {
      const Command* next = target->find_subcommand(name);
      if (next == nullptr) {
        return fail(CliError::InvalidSubcommand, fmt::format("unrecognized subcommand '{}'",
                                                             unicode::to_valid_utf8_lossy(name)));
      }
      target_path += " " + next->name_;
      target = next;
    }
    return fail(CliError::DisplayHelp, target->help_at(true, target_path, version));
  }
  const Command* sub = find_subcommand(word);
  if (sub == nullptr) {
    return fail(CliError::InvalidSubcommand,
                fmt::format("unrecognized subcommand '{}'", unicode::to_valid_utf8_lossy(word)));
  }
  return sub->parse_at(rest, path + " " + sub->name_, version, concerned, concerned_path);
}

// The flags of a cluster of short flags ("-vq"), up to the first letter that is none of them.
// 'h', and 'V' when there is a version, end the scan in `stop`.
Command::ShortFlags Command::scan_short_flags(std::string_view letters, bool has_version) const {
  ShortFlags scan;
  for (char c : letters) {
    if (c == 'h' || (c == 'V' && has_version)) {
      scan.stop = c;
      return scan;
    }
    size_t k = 0;
    while (k < options_.size() &&
           (options_[k].short_name != c || options_[k].action != Action::SetTrue)) {
      ++k;
    }
    if (k == options_.size()) {
      scan.known = false;
      return scan;
    }
    scan.flags.push_back(k);
  }
  return scan;
}

Status Command::set_flags(std::span<const size_t> flags,
                          std::vector<std::optional<ParseEntry>>& found) const {
  for (size_t k : flags) {
    if (found[k]) {
      return fail(
          CliError::ArgumentRepeated,
          fmt::format("the argument '{}' cannot be used multiple times", display(options_[k])));
    }
    found[k] = ParseEntry{options_[k].id, ParseSource::CommandLine, {}, {}};
    if (Status s = add_values(k, *found[k], "true"); !s) return s;
  }
  return {};
}

// Splits the text at the option's delimiter and converts every item.
Status Command::add_values(size_t index, ParseEntry& entry, std::string_view text) const {
  const Option& o = options_[index];
  auto add_item = [&](std::string_view item) -> Status {
    auto value = o.parser.convert(item, o.ignore_case);
    if (!value) {
      std::string shown = unicode::to_valid_utf8_lossy(item);
      if (value.error().message().empty()) {
        return fail(CliError::InvalidValue,
                    fmt::format("invalid value '{}' for '{}' (possible values: {})", shown,
                                display(o), join(o.parser.possible_values, ", ")));
      }
      return fail(CliError::InvalidValue, fmt::format("invalid value '{}' for '{}': {}", shown,
                                                      display(o), value.error().message()));
    }
    entry.texts.emplace_back(item);
    entry.values.push_back(std::move(value->value));
    return {};
  };
  if (o.delimiter == 0) return add_item(text);
  size_t start = 0;
  while (true) {
    size_t end = text.find(o.delimiter, start);
    if (Status s = add_item(text.substr(start, end - start)); !s) return s;
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

// The environment's values, then the defaults, of the options the command line did not give.
Status Command::fill_unset(std::vector<std::optional<ParseEntry>>& found) const {
  for (size_t index = 0; index < options_.size(); ++index) {
    if (found[index] || !env_values_[index]) continue;
    found[index] = ParseEntry{options_[index].id, ParseSource::Environment, {}, {}};
    if (Status s = add_values(index, *found[index], *env_values_[index]); !s) {
      return s;
    }
  }

  // Defaults last, so that a conditional default sees the other option's given text.
  auto given_text = [&](std::string_view id) -> const std::string* {
    for (const auto& entry : found) {
      if (entry && entry->id == id && entry->source != ParseSource::Default &&
          entry->texts.size() == 1) {
        return &entry->texts.front();
      }
    }
    return nullptr;
  };
  for (size_t index = 0; index < options_.size(); ++index) {
    const Option& o = options_[index];
    if (found[index]) continue;
    const std::string* text = o.default_text ? &*o.default_text : nullptr;
    for (const Option::DefaultIf& d : o.default_if) {
      if (const std::string* other = given_text(d.other_id); other && *other == d.equals) {
        text = &d.text;
        break;
      }
    }
    static const std::string kFalse = "false";
    if (text == nullptr && o.action == Action::SetTrue) text = &kFalse;
    if (text == nullptr) continue;
    found[index] = ParseEntry{o.id, ParseSource::Default, {}, {}};
    if (Status s = add_values(index, *found[index], *text); !s) return s;
  }
  return {};
}

// Conflicting options, required options and companions, and a required sub-command.
Status Command::check_relations(const std::vector<std::optional<ParseEntry>>& found,
                                const std::string& path, bool has_subcommand) const {
  for (size_t index = 0; index < options_.size(); ++index) {
    const Option& o = options_[index];
    if (o.conflicts_with.empty() || !found[index] ||
        found[index]->source != ParseSource::CommandLine) {
      continue;
    }
    const Option* other = find_option(o.conflicts_with);
    if (other == nullptr) continue;
    const auto& theirs = found[static_cast<size_t>(other - options_.data())];
    if (theirs && theirs->source == ParseSource::CommandLine) {
      return fail(
          CliError::ArgumentConflict,
          fmt::format("the argument '{}' cannot be used with '{}'", display(o), display(*other)));
    }
  }

  std::vector<std::string> missing;
  for (size_t index = 0; index < options_.size(); ++index) {
    if (options_[index].required && !found[index]) missing.push_back(display(options_[index]));
  }
  for (size_t index = 0; index < options_.size() && missing.empty(); ++index) {
    const Option& o = options_[index];
    // Only an option that was given needs its companion; its default does not.
    if (!found[index] || found[index]->source == ParseSource::Default || o.requires_id.empty()) {
      continue;
    }
    const Option* other = find_option(o.requires_id);
    if (other != nullptr && !found[static_cast<size_t>(other - options_.data())]) {
      missing.push_back(display(*other));
    }
  }
  if (!missing.empty()) {
    return fail(CliError::MissingRequiredArgument,
                fmt::format("the following required argument{} not provided: {}",
                            missing.size() == 1 ? " was" : "s were", join(missing, ", ")));
  }

  if (subcommand_required_ && !has_subcommand) {
    return fail(CliError::MissingSubcommand,
                fmt::format("'{}' requires a subcommand but one was not provided", path));
  }
  return {};
}

std::optional<ParseResult::Source> ParseResult::source(std::string_view id) const {
  const Entry* entry = find(id);
  if (entry == nullptr) return std::nullopt;
  return entry->source;
}

const ParseResult::Entry* ParseResult::find(std::string_view id) const {
  for (const Entry& entry : entries_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

std::optional<std::vector<std::any>> ParseResult::take_entry(std::string_view id) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id == id) {
      std::vector<std::any> values = std::move(it->values);
      entries_.erase(it);
      return values;
    }
  }
  return std::nullopt;
}

void ParseResult::mismatch(std::string_view id, const std::type_info& wanted,
                           const std::type_info& stored) {
  fatal(
      fmt::format("Mismatch between definition and access of `{}`. Could not downcast to {}, "
                  "need to downcast to {}",
                  id, demangle(wanted), demangle(stored)));
}

}  // namespace kestro::cli
