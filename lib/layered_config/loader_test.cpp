#include "layered_config/loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/runtime.hpp"

namespace kestro::layered_config {
namespace {
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char name[] = "/tmp/layered-config-XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path / "locked", fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

struct Layer {
  std::optional<int> a, b;
  static Result<Layer> parse(std::string_view text) {
    if (text == "bad") return fail("not a layer");
    Layer l;
    if (text.find('a') != std::string_view::npos) l.a = static_cast<int>(text.size());
    if (text.find('b') != std::string_view::npos) l.b = static_cast<int>(text.size());
    return l;
  }
  static void merge(Layer& into, const Layer& later) {
    if (later.a) into.a = later.a;
    if (later.b) into.b = later.b;
  }
};

TEST(LayeredConfig, FilesThatAreMissingUnreadableOrMalformed) {
  TempDir dir;
  std::ofstream(dir.path / "good") << "ab";
  std::ofstream(dir.path / "bad") << "bad";
  fs::create_directory(dir.path / "sub");
  std::ofstream(dir.path / "plain") << "x";

  // Missing, and under a path component that is a file: both "no such file".
  for (fs::path missing : {dir.path / "none.json", dir.path / "plain" / "x.json"}) {
    auto text = read_layer_text(missing);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_FALSE(text->has_value()) << missing;
  }
  auto good = read_layer_text(dir.path / "good");
  ASSERT_TRUE(good && *good);
  EXPECT_EQ(**good, "ab");

  auto directory = read_layer_text(dir.path / "sub");
  ASSERT_FALSE(directory);
  EXPECT_EQ(format_error_chain(directory.error()),
            "Unable to read " + (dir.path / "sub").string() + "; Is a directory (os error 21)");

  if (geteuid() != 0) {
    std::ofstream(dir.path / "locked") << "a";
    fs::permissions(dir.path / "locked", fs::perms::none);
    auto locked = read_layer_text(dir.path / "locked");
    ASSERT_FALSE(locked);
    EXPECT_EQ(
        format_error_chain(locked.error()),
        "Unable to read " + (dir.path / "locked").string() + "; Permission denied (os error 13)");
  }

  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime);
  auto parsed = (*runtime)->block_on(read_config_layer<Layer>(dir.path / "bad", &Layer::parse));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(format_error_chain(parsed.error()),
            "Unable to read " + (dir.path / "bad").string() + "; not a layer");
  auto absent = (*runtime)->block_on(read_config_layer<Layer>(dir.path / "none", &Layer::parse));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST(LayeredConfig, LaterLayersWinLeafByLeafAndAbsentOnesAreSkipped) {
  std::optional<Layer> first = Layer{1, 1}, missing, second = Layer{std::nullopt, 2};
  Layer merged = merge_layers(Layer{0, 0}, {&first, &missing, &second}, &Layer::merge);
  EXPECT_EQ(merged.a, 1);
  EXPECT_EQ(merged.b, 2);
}

}  // namespace
}  // namespace kestro::layered_config
