#include "layered_config/loader.hpp"

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/unicode.hpp"

namespace kestro::layered_config {
Error unable_to_read(const std::filesystem::path& path, Error cause) {
  return Error::with_context(
      LayeredConfigError::Read,
      fmt::format("Unable to read {}", unicode::to_valid_utf8_lossy(path.native())),
      std::move(cause));
}

Result<std::optional<std::string>> read_layer_text(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kMaxLayerFile);
  if (!text) return std::unexpected(unable_to_read(path, std::move(text.error())));
  return text;
}

}  // namespace kestro::layered_config
