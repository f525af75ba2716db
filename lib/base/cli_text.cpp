// The texts a command shows: how an option is written, the usage line, the help, and a parse
// error as the user reads it.
#include "base/cli_text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestro::cli {

namespace detail {

std::string display(const Option& o) {
  if (o.action == Action::SetTrue) return "--" + o.long_name;
  if (o.default_missing_text) {
    return fmt::format(fmt::runtime(o.require_equals ? "--{}[=<{}>]" : "--{} [<{}>]"), o.long_name,
                       o.value_name);
  }
  return fmt::format("--{} <{}>", o.long_name, o.value_name);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

}  // namespace detail

using detail::display;
using detail::join;

namespace {
// Help and version texts are printed as they are; the help shown for a missing argument too.
bool is_display(const Error& error) {
  return exit_code(error) == 0 || error.is(CliError::DisplayHelpOnMissingArgument);
}
}  // namespace

std::string Command::usage() const { return usage_at(bin_name_.empty() ? name_ : bin_name_); }

std::string Command::usage_at(const std::string& path) const {
  std::string out = "Usage: " + path + " [OPTIONS]";
  for (const Option& o : options_) {
    if (o.required && !o.trailing) out += " " + display(o);
  }
  for (const Option& o : options_) {
    if (o.trailing) out += " [" + o.value_name + "]...";
  }
  if (!subcommands_.empty()) out += subcommand_required_ ? " <COMMAND>" : " [COMMAND]";
  return out;
}

std::string Command::help(bool long_help) const {
  return help_at(long_help, bin_name_.empty() ? name_ : bin_name_, version_);
}

std::string Command::help_at(bool long_help, const std::string& path,
                             const std::string& version) const {
  std::string out;
  const std::string& about = long_help && !long_about_.empty() ? long_about_ : about_;
  if (!about.empty()) out += about + "\n\n";
  out += usage_at(path) + "\n";
  auto item = [&](std::string_view head, std::string_view text) {
    out += "  ";
    out += head;
    out += '\n';
    size_t start = 0;
    while (start < text.size()) {
      size_t end = std::min(text.find('\n', start), text.size());
      if (end > start) out += "          ";
      out.append(text, start, end - start);
      out += '\n';
      start = end + 1;
    }
  };
  if (!subcommands_.empty()) {
    out += "\nCommands:\n";
    size_t width = 4;  // "help"
    for (const Command& c : subcommands_) {
      if (!c.hidden_) width = std::max(width, c.name_.size());
    }
    auto line = [&](std::string_view name, std::string_view text) {
      out += "  ";
      out += name;
      if (!text.empty()) {
        out.append(width - name.size() + 2, ' ');
        out += text;
      }
      out += '\n';
    };
    for (const Command& c : subcommands_) {
      if (!c.hidden_) line(c.name_, c.about_);
    }
    line("help", "Print this message or the help of the given subcommand(s)");
  }
  bool any_positional = false;
  for (const Option& o : options_) {
    if (!o.trailing || o.hidden) continue;
    if (!any_positional) out += "\nArguments:\n";
    any_positional = true;
    item("[" + o.value_name + "]...", long_help && !o.long_help.empty() ? o.long_help : o.help);
  }
  out += "\nOptions:\n";
  for (const Option& o : options_) {
    if (o.hidden || o.trailing) continue;
    std::string text = long_help && !o.long_help.empty() ? o.long_help : o.help;
    std::vector<std::string> notes;
    if (!o.env.empty()) notes.push_back("[env: " + o.env + "]");
    if (o.default_text && !o.hide_default && o.action != Action::SetTrue) {
      notes.push_back("[default: " + *o.default_text + "]");
    }
    if (!o.parser.possible_values.empty() && !o.hide_possible_values) {
      notes.push_back("[possible values: " + join(o.parser.possible_values, ", ") + "]");
    }
    for (const std::string& note : notes) {
      if (!text.empty()) text += '\n';
      text += note;
    }
    std::string head = o.short_name != 0 ? fmt::format("-{}, ", o.short_name) : "    ";
    item(head + display(o), text);
  }
  item("-h, --help",
       long_help ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')");
  if (!version.empty()) item("-V, --version", "Print version");
  return out;
}

std::string Command::render(const Error& error) const {
  return render_at(error, bin_name_.empty() ? name_ : bin_name_);
}

std::string Command::render_at(const Error& error, const std::string& path) const {
  if (is_display(error)) return error.message();
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", error.message(),
                     usage_at(path));
}

}  // namespace kestro::cli
