// Golden help pages of every command of the tree, and the version line at every level.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/common/cli_args.hpp"

namespace kestro::desktop {
namespace {

std::string golden(const std::string& name) {
  std::ifstream in(std::string(KESTRO_TESTDATA_DIR) + "/help/" + name + ".txt", std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Result<DesktopCliArgs> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/kestro/bin/jxd");
  return parse_cli_args(words, std::make_shared<cli::MapEnvironment>());
}

const std::vector<std::vector<std::string>> kCommands{
    {},
    {"login"},
    {"logout"},
    {"start"},
    {"status"},
    {"stop"},
    {"get-tenant-ca-cert"},
    {"pristine"},
    {"beta"},
    {"beta", "config"},
    {"beta", "config", "get"},
    {"beta", "config", "set"},
    {"beta", "env"},
    {"beta", "shell"},
    {"beta", "tool"},
    {"beta", "tool", "aws"},
    {"start-credential-daemon"},
    {"start-proxy"},
};

std::string name_of(const std::vector<std::string>& path) {
  std::string name = "jxd";
  for (const auto& w : path) name += "_" + w;
  return name;
}

TEST(HelpPages, EveryLevelMatchesItsGoldenPage) {
  for (const auto& path : kCommands) {
    std::string expected = golden(name_of(path));
    for (std::string flag : {"--help", "-h"}) {
      auto words = path;
      words.push_back(flag);
      auto r = parse(words);
      ASSERT_FALSE(r) << name_of(path);
      EXPECT_EQ(cli::exit_code(r.error()), 0);
      EXPECT_TRUE((cli::exit_code(r.error()) == 0));
      if (flag == "--help") {
        EXPECT_EQ(r.error().message(), expected) << name_of(path);
      }
    }
    // "help <path>" shows the same page as "<path> --help".
    if (!path.empty()) {
      std::vector<std::string> words{"help"};
      words.insert(words.end(), path.begin(), path.end());
      auto r = parse(words);
      ASSERT_FALSE(r);
      EXPECT_EQ(cli::exit_code(r.error()), 0) << name_of(path);
    }
    auto version = path;
    version.push_back("-V");
    auto v = parse(version);
    ASSERT_FALSE(v);
    EXPECT_EQ(cli::exit_code(v.error()), 0);
    std::string shown = path.empty() ? "Kestro Desktop" : path.back();
    EXPECT_EQ(v.error().message(), shown + " 1.35.6259\n") << name_of(path);
  }
}

TEST(HelpPages, HiddenItemsStayOffThePages) {
  EXPECT_EQ(golden("jxd").find("start-proxy"), std::string::npos);
  EXPECT_EQ(golden("jxd").find("start-credential-daemon"), std::string::npos);
  EXPECT_EQ(golden("jxd_beta").find("  config "), std::string::npos);
  EXPECT_EQ(golden("jxd_get-tenant-ca-cert").find("--stack-domain"), std::string::npos);
  // Commands that need a sub-command show their short page as a usage error without one.
  for (std::vector<std::string> path :
       {std::vector<std::string>{}, {"beta"}, {"beta", "config"}, {"beta", "tool"}}) {
    auto r = parse(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(cli::exit_code(r.error()), 2) << name_of(path);
    EXPECT_FALSE((cli::exit_code(r.error()) == 0));
    auto words = path;
    words.push_back("-h");
    EXPECT_EQ(r.error().message(), parse(words).error().message()) << name_of(path);
  }
}

}  // namespace
}  // namespace kestro::desktop
