#pragma once
// The choice of the sub-command object for a parsed command line: every sub-command the program
// has, from the configuration commands to the daemons' start.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "desktop/common/cli_args.hpp"
#include "desktop/common/paths.hpp"
#include "desktop/common/subcommand.hpp"

namespace kestro::desktop {

// Builds the sub-command object of the parsed command.
boost::asio::awaitable<Result<std::unique_ptr<Subcommand>>> dispatch_subcommand(
    const DesktopCommand& command, std::shared_ptr<const DesktopPaths> paths,
    const EnvSnapshot& env);

}  // namespace kestro::desktop
