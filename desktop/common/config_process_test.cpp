// beta config get and set as real processes against a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/common/process_test_util.hpp"

namespace kestro::desktop {
namespace {
using testing::run_jxd;
using testing::TempHome;

TEST(ConfigCommands, GetShowsTheMergedLayersAndWarnsWhenTheyDoNotResolve) {
  TempHome home;
  auto all = run_jxd(home, {"beta", "config", "get", "--all"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(
      all.out,
      "{\n  \"log_level\": \"info\",\n  \"proxy\": {\n    \"http_port\": 8000\n  },\n"
      "  \"tenant\": {\n    \"ping_interval_secs\": 60,\n    \"ping_timeout_secs\": 60\n  }\n}\n");
  EXPECT_EQ(run_jxd(home, {"beta", "config", "get"}).out, "{}\n");
  EXPECT_EQ(run_jxd(home, {"beta", "config", "get", "--stack-domain"}).out, "{}\n");
  EXPECT_EQ(
      run_jxd(home, {"beta", "config", "get", "--proxy-http-port", "--tenant-id"},
              {"KESTRO_TENANT_ID=acme"})
          .out,
      "{\n  \"proxy\": {\n    \"http_port\": 8000\n  },\n  \"tenant\": {\n    \"id\": \"acme\"\n  }\n}\n");

  auto loud = run_jxd(home, {"beta", "config", "get", "--log-level"}, {"KESTRO_LOG_LEVEL=loud"});
  EXPECT_EQ(loud.exit_code, 0);
  EXPECT_EQ(loud.out, "[WARNING]: Invalid log level 'loud'\n{\n  \"log_level\": \"loud\"\n}\n");

  auto bad_env = run_jxd(home, {"beta", "config", "get", "--all"}, {"KESTRO_PROXY_HTTP_PORT=80x"});
  EXPECT_EQ(bad_env.exit_code, 1);
  EXPECT_EQ(bad_env.out, "");
  EXPECT_EQ(bad_env.err,
            "Error: Unable to parse KESTRO_PROXY_HTTP_PORT: invalid digit found in string\n");
}

TEST(ConfigCommands, SetEditsOnlyTheUserFileInTableOrder) {
  TempHome home;
  // No configuration directory yet: the operating system's error, and no "Done".
  auto missing = run_jxd(home, {"beta", "config", "set", "--tenant-id", "abc"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "Setting tenant.id=abc\n");
  EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");

  std::filesystem::create_directories(home.config());
  auto set = run_jxd(home, {"beta", "config", "set", "--tenant-id", "abc", "--proxy-http-port",
                            "8080", "--log-level", "DEBUG"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out,
            "Setting log_level=DEBUG\nSetting proxy.http_port=8080\nSetting tenant.id=abc\nDone\n");
  std::filesystem::path file = home.config() / "Settings.json";
  EXPECT_EQ(testing::slurp_file(file),
            "{\n  \"log_level\": \"DEBUG\",\n  \"proxy\": {\n    \"http_port\": 8080\n  },\n"
            "  \"tenant\": {\n    \"id\": \"abc\"\n  }\n}");
  EXPECT_EQ(run_jxd(home, {"beta", "config", "get", "--all"}).out,
            "{\n  \"log_level\": \"DEBUG\",\n  \"proxy\": {\n    \"http_port\": 8080\n  },\n"
            "  \"tenant\": {\n    \"id\": \"abc\",\n    \"ping_interval_secs\": 60,\n"
            "    \"ping_timeout_secs\": 60\n  }\n}\n");

  // A failed check leaves the file as it was, after the lines of the options before it.
  std::string before = testing::slurp_file(file);
  for (auto [args, out, err] :
       std::vector<std::tuple<std::vector<std::string>, std::string, std::string>>{
           {{"--tenant-id", "x", "--tenant-ping-timeout-secs", "1000"},
            "Setting tenant.id=x\n",
            "Error: Must be between 5 and 900\n"},
           {{"--proxy-http-port", "0"},
            "",
            "Error: Invalid HTTP proxy port: Must be between 1 and 65535\n"},
           {{"--proxy-http-port", "65536"},
            "",
            "Error: Invalid HTTP proxy port: Must be between 1 and 65535\n"},
           {{"--tenant-ping-interval-secs", "29"}, "", "Error: Must be between 30 and 7200\n"},
           {{"--log-level", "verbose"},
            "",
            "Error: Unable to set log_level\n\nCaused by:\n    Invalid log level 'verbose'\n"}}) {
    args.insert(args.begin(), {"beta", "config", "set"});
    auto r = run_jxd(home, args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(testing::slurp_file(file), before);
  }

  // Unknown keys and nulls are dropped by the rewrite; no option still rewrites.
  testing::slurp_file(file);
  std::ofstream(file) << R"({"colour":"blue","tenant":{"id":null,"stack_domain":"a.b.c"}})";
  auto plain = run_jxd(home, {"beta", "config", "set"});
  EXPECT_EQ(plain.out, "Done\n");
  EXPECT_EQ(testing::slurp_file(file),
            "{\n  \"tenant\": {\n    \"stack_domain\": \"a.b.c\"\n  }\n}");

  std::ofstream(file) << "{";
  auto broken = run_jxd(home, {"beta", "config", "set", "--tenant-id", "y"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, "Error: Unable to read " + file.string() +
                            "\n\nCaused by:\n    EOF while parsing an object at line 1 column 1\n");
  EXPECT_EQ(testing::slurp_file(file), "{");
}

// What is at the settings path is read only when it is a regular file within the size cap: a
// FIFO (which would block the open for ever), a link to /dev/zero (which never ends) and an
// oversized file each end the command with a clear error, for get, set and start alike (start
// before any daemon is looked at).
TEST(ConfigCommands, ASettingsPathThatIsNoRegularFileOrTooLargeIsAClearError) {
  TempHome home;
  std::filesystem::create_directories(home.config());
  const std::filesystem::path runtime = home.dir / "run";
  std::filesystem::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  const std::filesystem::path file = home.config() / "Settings.json";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "not a regular file but a FIFO"},
      {"/dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); },
       "not a regular file but a character device"},
      {"oversized", [&] { std::ofstream(file) << "{}" << std::string(1 << 20, ' '); },
       "the file is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(file);
    c.make();
    for (std::vector<std::string> args :
         {std::vector<std::string>{"beta", "config", "get"},
          std::vector<std::string>{"beta", "config", "set"}, std::vector<std::string>{"start"}}) {
      auto r = run_jxd(home, args, {"XDG_RUNTIME_DIR=" + runtime.string()});
      EXPECT_EQ(r.exit_code, 1) << c.name << " " << args.back();
      EXPECT_EQ(r.err,
                "Error: Unable to read " + file.string() + "\n\nCaused by:\n    " + c.cause + "\n")
          << c.name << " " << args.back();
    }
    EXPECT_FALSE(std::filesystem::exists(runtime / "kestro_desktop" / "credentiald")) << c.name;
  }
}

// A `config set` killed while it writes (here by the file size limit, part-way through) leaves
// the settings file as it was, and every command still reads it.
TEST(ConfigCommands, ASetKilledWhileWritingLeavesTheOldFileWhole) {
  TempHome home;
  std::filesystem::create_directories(home.config());
  ASSERT_EQ(run_jxd(home, {"beta", "config", "set", "--tenant-id", "before"}).exit_code, 0);
  const std::filesystem::path file = home.config() / "Settings.json";
  const std::string before = testing::slurp_file(file);
  // Files of the process may grow to one block of 512 bytes; the new file is longer.
  auto killed = testing::run_program(
      home, "/bin/sh",
      {"-c", "ulimit -f 1; exec \"$0\" beta config set --tenant-id " + std::string(700, 'x'),
       testing::jxd_path()});
  EXPECT_NE(killed.exit_code, 0);
  EXPECT_EQ(testing::slurp_file(file), before);
  auto get = run_jxd(home, {"beta", "config", "get", "--tenant-id"});
  EXPECT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out, "{\n  \"tenant\": {\n    \"id\": \"before\"\n  }\n}\n");
}

}  // namespace
}  // namespace kestro::desktop
