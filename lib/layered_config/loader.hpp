#pragma once
// The layered settings loader: a program's settings come in layers of one record shape, read from
// files that may be missing and merged in order, a later layer replacing each value it sets.
//
// The record type is the program's: it supplies the parse of a file's text and a merge that
// writes a later layer into an earlier one. This library reads the files (on the runtime's
// blocking pool) with the one rule for a missing file and the one wording of a failure, and runs
// the merge.
//
//   auto layer = co_await read_config_layer<MyLayer>(path, &MyLayer::parse);
//   MyLayer merged = merge_layers(defaults(), {machine, user, env, managed}, &MyLayer::merge);

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace kestro::layered_config {

enum class LayeredConfigError { Read = 1 };
constexpr std::string_view error_domain(LayeredConfigError) { return "layered_config"; }

// The largest settings file read.
inline constexpr size_t kMaxLayerFile = 1 << 20;

// The whole content of a settings file, nothing when it does not exist (ENOENT, or a path whose
// directory part is not a directory: ENOTDIR), or "Unable to read <path>" with the cause: the
// operating system's error, a path that is not a regular file (a FIFO, a device, a directory:
// never waited on) or a file over `kMaxLayerFile`. Blocking.
Result<std::optional<std::string>> read_layer_text(const std::filesystem::path& path);

// "Unable to read <path>" with `cause`.
Error unable_to_read(const std::filesystem::path& path, Error cause);

// Reads a file into a layer on the blocking pool: nothing for a missing file; a parse failure is
// "Unable to read <path>" with the parse error as cause.
template <class Layer, class Parse>
boost::asio::awaitable<Result<std::optional<Layer>>> read_config_layer(std::filesystem::path path,
                                                                       Parse parse) {
  // The lambda captures a pointer into this frame: see the coroutine pitfalls in ARCHITECTURE.md.
  const std::filesystem::path* file = &path;
  Result<std::optional<std::string>> text =
      co_await spawn_blocking([file] { return read_layer_text(*file); });
  if (!text) co_return pass_error(text);
  if (!*text) co_return std::optional<Layer>{};
  Result<Layer> layer = parse(std::string_view(**text));
  if (!layer) co_return std::unexpected(unable_to_read(path, std::move(layer.error())));
  co_return std::optional<Layer>(std::move(*layer));
}

// Starts from `base` and merges each present layer into it, in order.
template <class Layer, class Merge>
Layer merge_layers(Layer base, std::initializer_list<const std::optional<Layer>*> later,
                   Merge merge) {
  for (const std::optional<Layer>* layer : later) {
    if (layer != nullptr && layer->has_value()) std::invoke(merge, base, **layer);
  }
  return base;
}

}  // namespace kestro::layered_config
