// Client process facts: the step over a scripted reader (cache, hash, failures, abandoned reads)
// and over a reader of this machine's /proc with a real child process, whose executable's
// digest must equal sha256sum's.
#include "assessment/process_facts.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assessment/file_hash.hpp"
#include "assessment/sha256sum_oracle.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"
#include "testing/waiting.hpp"

extern char** environ;

namespace kestro::assessment {
namespace {

// A log line of `level` under `target` (with or without the task tag after it) holding `message`.
::testing::Matcher<std::string> LogLine(const std::string& level, const std::string& target,
                                        const std::string& message) {
  return ::testing::AllOf(::testing::HasSubstr(" " + level + " " + target + " "),
                          ::testing::HasSubstr("- " + message));
}

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::run_awaitable;
using testing::sha256sum;

enum class FakeError { Read = 1 };
constexpr std::string_view error_domain(FakeError) { return "test.process"; }

const std::string kDisabled =
    "Process assessment gathering is disabled, but directive specifies collection of the client "
    "process hash.";

// A reader that answers from its fields; `failing` names the one operation that fails and
// `hang_name` holds get_name until it is cancelled.
struct ScriptedReader final : ProcessReading {
  fs::path exe = "/opt/tool/bin/tool";
  std::string failing;
  bool hang_name = false;
  std::atomic<int> calls{0};
  std::atomic<bool> name_cancelled{false};

  template <class T>
  Result<T> answer(std::string_view op, T value) {
    ++calls;
    if (failing == op) return fail(FakeError::Read, std::string(op) + " failed");
    return value;
  }
  Gathered<fs::path> get_exe_path(uint32_t) override { co_return answer("exe_path", exe); }
  Gathered<SystemTime> get_exe_mtime(const fs::path&) override {
    co_return answer("exe_mtime", SystemTime{});
  }
  Gathered<std::string> get_user_name(uint32_t) override {
    co_return answer<std::string>("user_name", "alice");
  }
  Gathered<std::string> get_name(uint32_t) override {
    if (hang_name) {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
      try {
        co_await never.async_wait(asio::use_awaitable);
      } catch (...) {
        name_cancelled = true;
        throw;
      }
    }
    co_return answer<std::string>("name", "tool");
  }
  Gathered<std::string> get_command_line(uint32_t) override {
    co_return answer<std::string>("command_line", "tool --serve");
  }
};

struct Step {
  std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();
  AssessmentGatheringParameters parameters;
  ProcessAssessmentCache cache;
  std::shared_ptr<FileHashCache> hashes = FileHashCache::with_capacity(10);
  CachingFileHasher hasher{hashes};
  Step() { parameters.process_reader = reader; }

  std::optional<ProcessAssessment> run(std::optional<TimestampedPid> client, bool hash) {
    HostAssessment host;
    run_awaitable(gather_process_assessment(host, client, hash, parameters, cache, hasher));
    return host.process;
  }
};

TEST(ProcessFacts, MissingInputsLeaveNoProcessAndWarnOnlyForAHash) {
  struct Case {
    bool reader;
    bool client;
    bool hash;
    bool warned;
  };
  const Case cases[] = {{false, true, false, false},
                        {false, true, true, true},
                        {true, false, false, false},
                        {true, false, true, true},
                        {false, false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.reader << c.client << c.hash);
    Step step;
    if (!c.reader) step.parameters.process_reader = nullptr;
    testing::LogCapture logs(log::LevelFilter::Trace);
    auto process =
        step.run(c.client ? std::optional<TimestampedPid>({42, 7}) : std::nullopt, c.hash);
    EXPECT_EQ(process, std::nullopt);
    if (c.warned)
      EXPECT_THAT(logs.lines(), ElementsAre(LogLine("WARN", "kestro_assessment::host", kDisabled)));
    else
      EXPECT_THAT(logs.lines(), IsEmpty());
    EXPECT_EQ(step.reader->calls, 0);
  }
}

TEST(ProcessFacts, ReadOnceThenFromTheCacheWhereAHashIsAddedLater) {
  testing::TempDir dir;
  Step step;
  step.reader->exe = dir.write("tool", "#!/bin/true\n");
  testing::LogCapture logs(log::LevelFilter::Debug);

  auto first = step.run(TimestampedPid{42, 7}, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ProcessAssessment{step.reader->exe.string(), "alice", 42, "tool",
                                       "tool --serve", std::nullopt}));
  EXPECT_EQ(step.reader->calls, 5);
  EXPECT_THAT(logs.lines(), ::testing::Contains(LogLine("DEBUG", "kestro_assessment::host",
                                                        "Collecting fresh process "
                                                        "metadata; PID: 42")));
  EXPECT_THAT(logs.text(), HasSubstr("Caching process assessment; PID: 42; exe_path: " +
                                     step.reader->exe.string() + ". With exe_hash: false"));

  logs.clear();
  EXPECT_EQ(step.run(TimestampedPid{42, 7}, false), first);
  EXPECT_EQ(step.reader->calls, 5);  // nothing read
  EXPECT_THAT(
      logs.lines(),
      ElementsAre(HasSubstr("Re-using cached process assessment; PID: 42; With exe_hash: false")));

  // The hash is asked for: computed once, stored with the entry, then kept for every run.
  logs.clear();
  auto hashed = step.run(TimestampedPid{42, 7}, true);
  ASSERT_TRUE(hashed && hashed->exe_hash);
  EXPECT_EQ(*hashed->exe_hash, sha256sum(step.reader->exe));
  EXPECT_THAT(logs.text(), HasSubstr("With exe_hash: true"));
  logs.clear();
  auto again = step.run(TimestampedPid{42, 7}, false);
  EXPECT_EQ(again, hashed);
  EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("With exe_hash: true")));
  EXPECT_EQ(step.reader->calls, 5);

  // The same id with another start time is another process.
  EXPECT_TRUE(step.run(TimestampedPid{42, 8}, false));
  EXPECT_EQ(step.reader->calls, 10);
}

TEST(ProcessFacts, Failures) {
  struct Case {
    std::string failing;
    std::string warning;
    bool process;  // facts come back all the same (a failed hash)
  };
  const Case cases[] = {
      {"exe_path", "Failed to read process metadata; PID: 9; Cause: exe_path failed", false},
      {"user_name", "Failed to read process metadata; PID: 9; Cause: user_name failed", false},
      {"command_line", "Failed to read process metadata; PID: 9; Cause: command_line failed",
       false},
      {"exe_mtime", "exe_mtime failed", false},
      {"hash", "Error getting process assessment: No such file or directory (os error 2)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Step step;
    step.reader->failing = c.failing;
    step.reader->exe = "/nonexistent/tool";
    testing::LogCapture logs(log::LevelFilter::Warn);
    auto process = step.run(TimestampedPid{9, 1}, true);
    EXPECT_EQ(process.has_value(), c.process);
    EXPECT_THAT(logs.lines(), ElementsAre(LogLine("WARN", "kestro_assessment::host", c.warning)));
    EXPECT_EQ(step.cache.size(), c.process ? 1u : 0u);  // a failed read stores nothing
    if (process) {
      EXPECT_EQ(process->exe_hash, std::nullopt);
    }
  }
}

TEST(ProcessFacts, AFailedReadAbandonsTheOthers) {
  Step step;
  step.reader->failing = "user_name";
  step.reader->hang_name = true;
  testing::LogCapture logs(log::LevelFilter::Warn);
  EXPECT_EQ(step.run(TimestampedPid{5, 5}, false), std::nullopt);  // would hang a day otherwise
  EXPECT_TRUE(step.reader->name_cancelled);
  EXPECT_THAT(
      logs.lines(),
      ElementsAre(HasSubstr("Failed to read process metadata; PID: 5; Cause: user_name failed")));
}

TEST(ProcessFacts, TheCacheKeepsAThousandProcessesLeastRecentlyUsedOutFirst) {
  ProcessAssessmentCache cache;
  auto entry = [](uint32_t pid, std::optional<std::string> hash = std::nullopt) {
    ProcessAssessment assessment;
    assessment.pid = pid;
    assessment.exe_hash = std::move(hash);
    return assessment;
  };
  for (uint32_t pid = 0; pid < 1000; ++pid) cache.store({pid, 1}, entry(pid));
  ASSERT_NE(cache.find({0, 1}), nullptr);  // now the most recently used
  cache.store({1000, 1}, entry(1000));
  EXPECT_EQ(cache.size(), 1000u);
  EXPECT_EQ(cache.find({1, 1}), nullptr);
  EXPECT_NE(cache.find({0, 1}), nullptr);
  EXPECT_EQ(cache.find({0, 2}), nullptr);
  cache.store({0, 1}, entry(0, "h"));  // replaced, not added
  EXPECT_EQ(cache.find({0, 1})->exe_hash, "h");
  EXPECT_EQ(cache.size(), 1000u);

  auto shared = process_assessment_cache();
  EXPECT_EQ(shared, process_assessment_cache());
  for (uint32_t pid = 0; pid < 1001; ++pid) shared->store({pid, 99}, ProcessAssessment{});
  EXPECT_EQ(shared->size(), 1000u);
}

// Process facts from /proc, for tests on this machine.
class ProcfsProcessReader final : public ProcessReading {
 public:
  Gathered<fs::path> get_exe_path(uint32_t pid) override {
    std::error_code failed;
    fs::path exe = fs::read_symlink(proc(pid) / "exe", failed);
    if (failed) co_return fail(FakeError::Read, failed.message());
    co_return exe;
  }
  Gathered<SystemTime> get_exe_mtime(const fs::path& path) override {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) co_return fail(FakeError::Read, std::strerror(errno));
    co_return SystemTime(std::chrono::seconds(info.st_mtim.tv_sec));
  }
  Gathered<std::string> get_user_name(uint32_t pid) override {
    std::istringstream status(read(proc(pid) / "status"));
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("Uid:")) continue;
      uid_t uid = static_cast<uid_t>(std::stoul(line.substr(4)));
      if (const passwd* entry = ::getpwuid(uid)) co_return std::string(entry->pw_name);
      co_return fail(FakeError::Read, "no such user");
    }
    co_return fail(FakeError::Read, "no Uid line");
  }
  Gathered<std::string> get_name(uint32_t pid) override {
    std::string name = read(proc(pid) / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    co_return name;
  }
  Gathered<std::string> get_command_line(uint32_t pid) override {
    std::string line = read(proc(pid) / "cmdline");
    if (!line.empty() && line.back() == '\0') line.pop_back();
    for (char& c : line)
      if (c == '\0') c = ' ';
    co_return line;
  }
  static uint64_t start_time(uint32_t pid) {
    std::string stat = read(proc(pid) / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // after the name
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;  // the 22nd field: start time in ticks
    return std::stoull(field);
  }

 private:
  static fs::path proc(uint32_t pid) { return fs::path("/proc") / std::to_string(pid); }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST(ProcessFacts, ARealChildProcessAndItsExecutablesDigest) {
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  pid_t child = -1;
  char program[] = "cat";
  char option[] = "-u";
  char* argv[] = {program, option, nullptr};
  ASSERT_EQ(::posix_spawnp(&child, "cat", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  struct Reap {
    pid_t pid;
    int fd;
    ~Reap() {
      ::close(fd);  // cat sees the end of its input and leaves
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{child, input[1]};

  AssessmentGatheringParameters parameters;
  parameters.process_reader = std::make_shared<ProcfsProcessReader>();
  ProcessAssessmentCache cache;
  auto hashes = FileHashCache::with_capacity(10);
  CachingFileHasher hasher(hashes);
  auto pid = static_cast<uint32_t>(child);
  // The executable is in place once exec has happened, which the start time cannot tell: wait
  // for the name to turn into the program's.
  testing::wait_until(
      [&] { return run_awaitable(parameters.process_reader->get_name(pid)).value_or("") == "cat"; },
      "the child to run cat");
  HostAssessment host;
  run_awaitable(gather_process_assessment(host,
                                          TimestampedPid{pid, ProcfsProcessReader::start_time(pid)},
                                          true, parameters, cache, hasher));
  ASSERT_TRUE(host.process);
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe");
  EXPECT_EQ(host.process->exe_path, exe.string());
  EXPECT_EQ(host.process->name, "cat");
  EXPECT_EQ(host.process->command_line, "cat -u");
  EXPECT_EQ(host.process->pid, pid);
  EXPECT_EQ(host.process->user_name, std::string(::getpwuid(::getuid())->pw_name));
  ASSERT_TRUE(host.process->exe_hash);
  EXPECT_EQ(*host.process->exe_hash, sha256sum(exe));

  host.hostname = "h";
  Assessments pair;
  pair.workload_assessment.emplace();
  pair.workload_assessment->host = host;
  EXPECT_THAT(WorkloadAssessment::to_json_string(pair),
              HasSubstr(R"("exeHash":")" + *host.process->exe_hash + "\""));
}

}  // namespace
}  // namespace kestro::assessment
