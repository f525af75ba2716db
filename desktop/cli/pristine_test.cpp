// pristine as a real process with "n" and "y" piped in, and its file table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "desktop/cli/commands.hpp"
#include "desktop/common/process_test_util.hpp"

namespace kestro::desktop {
namespace {
using testing::JxdRun;
using testing::run_jxd;
using testing::TempHome;
namespace fs = std::filesystem;

struct Desk {
  TempHome home;
  fs::path runtime = home.dir / "run";
  Desk() {
    fs::create_directory(runtime);
    ::chmod(runtime.c_str(), 0700);
  }
  JxdRun jxd(std::vector<std::string> args, const std::string& input = "") const {
    return run_jxd(home, std::move(args), {"XDG_RUNTIME_DIR=" + runtime.string(), "TZ=UTC"}, input);
  }
};

void touch(const fs::path& p, std::string_view text, time_t mtime) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  utimbuf t{mtime, mtime};
  ::utime(p.c_str(), &t);
}

TEST(Pristine, NothingToRemove) {
  Desk d;
  JxdRun r = d.jxd({"pristine"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Stopping background processes.\nDone.\n\nNo system configuration files found.\n"
            "No files to remove.\n");
  EXPECT_TRUE(fs::is_directory(d.home.config()));  // the store's directory is made first
}

TEST(Pristine, ListsAsksOnceAndRemovesOnlyOnYes) {
  Desk d;
  time_t now = time(nullptr);
  touch(d.home.config() / "Settings.json", "{}", now - 60);
  touch(d.home.credential_dir() / "credentials.json", R"({"key_id":"k-123","protected":"AAAA"})",
        now - 60);
  touch(d.home.logs() / "proxy-daemon.log", "x", 1704412800);  // Jan  5, 2024
  const fs::path key = d.home.data() / "KeyStore" / "io.Kestro.KestroDesktop:k-123";
  fs::create_directories(key.parent_path());
  std::ofstream(key) << "key";
  fs::create_symlink("/nonexistent", d.home.logs() / "dangling");
  fs::create_symlink(d.home.dir / "outside", d.home.logs() / "linked-dir");
  touch(d.home.dir / "outside" / "secret", "x", now);

  JxdRun no = d.jxd({"pristine"}, "n\n");
  EXPECT_EQ(no.exit_code, 0) << no.err;
  std::string config = d.home.config().string(), logs = d.home.logs().string();
  std::string table_start =
      "Stopping background processes.\nDone.\n\nNo system configuration files found.\n\n"
      "The following files were found:\n\n  Last Modified    Path\n";
  ASSERT_TRUE(no.out.starts_with(table_start)) << no.out;
  std::string rest = no.out.substr(table_start.size());
  // Recent files show the time of day, older ones the year; links are never walked into, and a
  // link to a directory is listed as one entry with its target's time (a dangling one not at all).
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = rest.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(rest.substr(at, nl - at));
  }
  ASSERT_GE(lines.size(), 9u) << no.out;
  EXPECT_TRUE(lines[0].ends_with("  " + config + "/Settings.json")) << lines[0];
  EXPECT_TRUE(lines[0].find("M  ") != std::string::npos) << lines[0];  // ...AM or ...PM
  EXPECT_TRUE(lines[1].ends_with(d.home.credential_dir().string() + "/credentials.json"));
  EXPECT_TRUE(lines[2].ends_with(logs + "/linked-dir")) << lines[2];
  EXPECT_EQ(lines[3], "  Jan  5, 2024     " + logs + "/proxy-daemon.log");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "This will permanently delete all of the paths listed above.");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7],
            "It will also remove the credential encryption key \"io.Kestro.KestroDesktop:k-123\" "
            "from Credential Manager.");
  EXPECT_EQ(lines[8], "");
  EXPECT_TRUE(no.out.ends_with("\nContinue? (y/n)\nAborted. Nothing was removed.\n")) << no.out;
  EXPECT_TRUE(fs::exists(d.home.config() / "Settings.json"));
  EXPECT_TRUE(fs::exists(key));

  JxdRun yes = d.jxd({"pristine"}, " Y \n");
  EXPECT_EQ(yes.exit_code, 0) << yes.err;
  EXPECT_TRUE(
      yes.out.ends_with("Continue? (y/n)\nRemoved the credential encryption key from "
                        "Credential Manager\nRemoving files...\nDone.\n"))
      << yes.out;
  EXPECT_FALSE(fs::exists(d.home.config()));
  EXPECT_FALSE(fs::exists(d.home.credential_dir()));
  EXPECT_FALSE(fs::exists(d.home.logs()));
  EXPECT_FALSE(fs::exists(key));
  EXPECT_TRUE(fs::exists(d.home.dir / "outside" / "secret"));  // a link's target stays
  EXPECT_TRUE(fs::exists(d.home.data()));
}

// Settings and logs that earlier versions kept in the data directory are listed and removed with
// the files at their present places.
TEST(Pristine, ListsAndRemovesTheOldPlacesToo) {
  Desk d;
  time_t now = time(nullptr);
  touch(d.home.config() / "Settings.json", "{}", now);
  touch(d.home.credential_dir() / "Settings.json", "{}", now);
  touch(d.home.data() / "Logs" / "proxy-daemon.log", "old", now);
  touch(d.home.logs() / "proxy-daemon.log", "new", now);
  JxdRun r = d.jxd({"pristine"}, "y\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const fs::path& p :
       {d.home.config() / "Settings.json", d.home.credential_dir() / "Settings.json",
        d.home.data() / "Logs" / "proxy-daemon.log", d.home.logs() / "proxy-daemon.log"}) {
    EXPECT_NE(r.out.find("  " + p.string() + "\n"), std::string::npos) << p << "\n" << r.out;
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_TRUE(r.out.ends_with("Removing files...\nDone.\n")) << r.out;
}

// The key id comes from the credential file: one that climbs out of the key store directory is
// refused, and neither the file it names nor the user's directories are removed.
TEST(Pristine, KeyIdNamingAPathOutOfTheKeyStoreIsRefused) {
  Desk d;
  touch(d.home.dir / "victim", "keep", time(nullptr));
  fs::create_directories(d.home.data() / "KeyStore" / "io.Kestro.KestroDesktop:x");
  touch(d.home.credential_dir() / "credentials.json",
        R"({"key_id":"x/../../../../../victim","protected":"AAAA"})", time(nullptr));
  JxdRun r = d.jxd({"pristine"}, "y\n");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(r.err.starts_with("Error: Failed to remove the credential encryption key")) << r.err;
  EXPECT_TRUE(fs::exists(d.home.dir / "victim"));
  EXPECT_TRUE(fs::exists(d.home.credential_dir() / "credentials.json"));
}

// A credential file cut short names no key; pristine says so, and still removes every file it
// lists.
TEST(Pristine, AHalfWrittenCredentialFileDoesNotStopTheRemoval) {
  Desk d;
  touch(d.home.config() / "Settings.json", "{}", time(nullptr));
  touch(d.home.credential_dir() / "credentials.json", R"({"key_id":"kestro_desktop_abc","prot)",
        time(nullptr));
  JxdRun r = d.jxd({"pristine"}, "y\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nThe credential encryption key cannot be identified (The credential "
                       "encryption envelope could not be deserialized.; "),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Continue? (y/n)\nRemoving files...\nDone.\n")) << r.out;
  EXPECT_FALSE(fs::exists(d.home.config()));
}

TEST(Pristine, TableColumnsAndDates) {
  // 2026-03-01 09:05 UTC and a year earlier.
  SystemTime now = SystemTime(std::chrono::seconds(1772355900));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::string table = found_files_table({{"/a/x", now - std::chrono::hours(1)},
                                         {"/a/y", now - std::chrono::seconds(31622400)},
                                         {"/a/z", std::nullopt},
                                         {"/a/w", now + std::chrono::hours(24)}},
                                        now);
  EXPECT_EQ(table,
            "\nThe following files were found:\n\n"
            "  Last Modified    Path\n"
            "  Mar  1, 08:05AM  /a/x\n"
            "  Feb 28, 2025     /a/y\n"
            "  unknown          /a/z\n"
            "  Mar  2, 09:05AM  /a/w\n");
}

}  // namespace
}  // namespace kestro::desktop
