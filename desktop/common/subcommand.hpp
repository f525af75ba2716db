#pragma once
// The contract of every sub-command object, and the dispatch from the parsed command line to one.
//
// A sub-command is built by an asynchronous constructor from its own arguments, the shared paths
// and the environment snapshot, then run once with the output writer (standard output, by line).

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/common/cli_args.hpp"
#include "desktop/common/paths.hpp"

namespace kestro::desktop {

// The environment variables a run reads: the names the patterns "^KESTRO_", "^SHELL$" and
// "^PSModulePath$" admit, ordered by the names' bytes. Names that are not UTF-8 are left out;
// values are kept as they are.
using EnvSnapshot = std::map<std::string, std::string, std::less<>>;

// Takes the snapshot from `environ`-style "NAME=value" entries.
EnvSnapshot collect_environment(char** environment);

// Where a sub-command writes its results.
class OutputWriting {
 public:
  virtual ~OutputWriting() = default;
  virtual Status write(std::string_view text) = 0;
  virtual Status flush() = 0;
};

// Standard output, buffered by line.
class StdoutOutput final : public OutputWriting {
 public:
  Status write(std::string_view text) override;
  Status flush() override;
};

class Subcommand {
 public:
  virtual ~Subcommand() = default;
  virtual boost::asio::awaitable<Status> run(OutputWriting& out) const = 0;
};

}  // namespace kestro::desktop
