#pragma once
// How a command's options are written in its errors and in its help (base/cli.hpp's parser and
// its help text share these).

#include <string>
#include <string_view>
#include <vector>

#include "base/cli.hpp"

namespace kestro::cli::detail {

// "--name <VALUE>", "--name[=<VALUE>]", "--name [<VALUE>]" or "--name".
std::string display(const Option& o);
// The items with `sep` between them.
std::string join(const std::vector<std::string>& items, std::string_view sep);

}  // namespace kestro::cli::detail
