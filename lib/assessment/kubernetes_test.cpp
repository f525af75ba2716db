// The Kubernetes reader over a mount directory of the test's own, laid out as a pod's.
#include "assessment/kubernetes.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/writer.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::assessment {
namespace {

// A log line of `level` under `target` (with or without the task tag after it) holding `message`.
::testing::Matcher<std::string> LogLine(const std::string& level, const std::string& target,
                                        const std::string& message) {
  return ::testing::AllOf(::testing::HasSubstr(" " + level + " " + target + " "),
                          ::testing::HasSubstr("- " + message));
}

namespace fs = std::filesystem;
using directive::ConfigMapPath;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::run_awaitable;

struct Pod {
  Pod() {
    char pattern[] = "/tmp/kubernetes_test.XXXXXX";
    base = ::mkdtemp(pattern);
    fs::create_directories(base / "mnt");
    locations = {base / "mnt/", base / "secrets/token"};
  }
  ~Pod() { fs::remove_all(base); }
  void write(const fs::path& relative, const std::string& bytes) const {
    fs::create_directories((base / relative).parent_path());
    std::ofstream(base / relative, std::ios::binary | std::ios::trunc) << bytes;
  }
  // A value mounted as a pod mounts it: name/key -> ..data/key, ..data -> a dated directory.
  void mount(const std::string& name, const std::string& key, const std::string& bytes) const {
    fs::path map = base / "mnt" / name;
    write(fs::path("mnt") / name / "..2026_03_01_00_00_00.1" / key, bytes);
    if (!fs::exists(fs::symlink_status(map / "..data")))
      fs::create_directory_symlink("..2026_03_01_00_00_00.1", map / "..data");
    fs::create_symlink(fs::path("..data") / key, map / key);
  }
  std::string gather(std::optional<std::vector<ConfigMapPath>> paths) const {
    auto value = run_awaitable(gather_kubernetes_assessment(std::move(paths), locations));
    return json::to_compact_json(value, json::NumberForm::standard);
  }
  fs::path base;
  KubernetesLocations locations;
};

TEST(Kubernetes, TheResultByWhatIsThere) {
  {
    Pod pod;
    testing::LogCapture logs(log::LevelFilter::Debug);
    EXPECT_EQ(pod.gather(std::nullopt), "null");
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], LogLine("DEBUG", "kestro_assessment::kubernetes",
                                  "Getting Kubernetes assessment."));
    EXPECT_THAT(lines[1], LogLine("WARN", "kestro_assessment::kubernetes",
                                  "Unable to get Kubernetes "
                                  "assessment: No such file or directory (os error 2)"));
    EXPECT_THAT(lines[2], HasSubstr("Finished getting Kubernetes assessment."));
    EXPECT_EQ(pod.gather(std::vector<ConfigMapPath>{}), "null");  // an empty list asks nothing
  }
  {
    Pod pod;
    pod.write("secrets/token", "eyJ.token\n");  // kept with its line feed
    EXPECT_EQ(pod.gather(std::nullopt), R"({"serviceAccountToken":"eyJ.token\n"})");
    EXPECT_EQ(pod.gather(std::vector<ConfigMapPath>{}), R"({"serviceAccountToken":"eyJ.token\n"})");
  }
  {
    Pod pod;
    pod.write("secrets/token", "t");
    pod.mount("db", "x", "1");
    pod.mount("app", "b", "B\n");
    pod.mount("app", "a", "A");
    pod.mount("app", "settings.json", "{}");
    EXPECT_EQ(pod.gather(std::vector<ConfigMapPath>{
                  {"db", "x"}, {"app", "b"}, {"app", "a"}, {"app", "settings.json"}, {"app", "a"}}),
              R"({"configmap":{"app":{"a":"A","b":"B\n","settings.json":"{}"},"db":{"x":"1"}},)"
              R"("serviceAccountToken":"t"})");
  }
}

TEST(Kubernetes, UnreadableValuesAreNullWithAWarning) {
  Pod pod;
  pod.mount("app", "good", "ok");
  pod.write("mnt/app/latin1", "caf\xe9");
  ASSERT_EQ(::mkfifo((pod.base / "mnt/app/fifo").c_str(), 0600), 0);  // must not block the read
  fs::create_directories(pod.base / "mnt/app/dir");
  testing::LogCapture logs(log::LevelFilter::Warn);
  EXPECT_EQ(pod.gather(std::vector<ConfigMapPath>{{"app", "missing"},
                                                  {"app", "good"},
                                                  {"app", "latin1"},
                                                  {"app", "fifo"},
                                                  {"app", "dir"},
                                                  {"nomap", "k"}}),
            R"({"configmap":{"app":{"dir":null,"fifo":null,"good":"ok","latin1":null,)"
            R"("missing":null},"nomap":{"k":null}}})");
  std::string mount = (pod.base / "mnt").string();
  EXPECT_THAT(
      logs.lines(),
      ElementsAre(HasSubstr("Couldn't read value at " + mount + "/app/missing: No such file"),
                  HasSubstr("Couldn't read value at " + mount + "/app/latin1: "),
                  HasSubstr("Couldn't read value at " + mount + "/app/fifo: not a regular file"),
                  HasSubstr("Couldn't read value at " + mount + "/app/dir: Is a directory"),
                  HasSubstr("Couldn't read value at " + mount + "/nomap/k: No such file"),
                  HasSubstr("Unable to get Kubernetes assessment: ")));
}

TEST(Kubernetes, NothingOutsideTheMountDirectoryIsRead) {
  Pod pod;
  const std::string secret = "outside-secret";
  pod.write("secrets/token", secret);  // beside the mount directory
  pod.write("outside.txt", secret);
  pod.mount("app", "inside", "fine");
  fs::create_symlink(pod.base / "outside.txt", pod.base / "mnt/app/absolute-link");
  fs::create_symlink("../../outside.txt", pod.base / "mnt/app/climbing-link");
  fs::create_directory_symlink(pod.base, pod.base / "mnt/escape");
  fs::create_symlink("inside", pod.base / "mnt/app/sibling-link");  // stays inside: read
  fs::create_symlink(pod.base / "mnt/app/inside", pod.base / "mnt/app/absolute-inside");

  struct Case {
    ConfigMapPath path;
    bool readable;
  };
  const Case cases[] = {
      {{"..", "outside.txt"}, false},
      {{"app", "../../outside.txt"}, false},
      {{"app", ".."}, false},
      {{".", "app"}, false},
      {{"app", "/etc/hostname"}, false},
      {{"/tmp", "x"}, false},
      {{"app", "a\\b"}, false},
      {{"app", "C:token"}, false},
      {{"", "app"}, false},
      {{"app", ""}, false},
      {{"app", "absolute-link"}, false},
      {{"app", "climbing-link"}, false},
      {{"escape", "outside.txt"}, false},
      {{"app", "absolute-inside"}, false},
      {{"app", "sibling-link"}, true},
      {{"app", "inside"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.name + " / " + c.path.key);
    testing::LogCapture logs(log::LevelFilter::Warn);
    auto value = run_awaitable(read_configmap_value(pod.locations.configmap_directory, c.path));
    if (c.readable) {
      EXPECT_EQ(value, "fine");
      EXPECT_EQ(logs.text(), "");
    } else {
      EXPECT_EQ(value, std::nullopt);
      EXPECT_THAT(logs.text(), HasSubstr("Couldn't read value at "));
      EXPECT_THAT(logs.text(), Not(HasSubstr(secret)));
    }
  }
}

TEST(Kubernetes, GroupingOrdersNamesAndKeysAndKeepsTheLaterValue) {
  std::vector<ConfigMapValue> values = {
      {"b", "z", "1"}, {"a", "y", std::nullopt}, {"b", "x", "2"}, {"b", "z", "3"}};
  json::JsonValue grouped(group_configmap_values(std::move(values)));
  EXPECT_EQ(json::to_compact_json(grouped, json::NumberForm::standard),
            R"({"a":{"y":null},"b":{"x":"2","z":"3"}})");
  EXPECT_TRUE(group_configmap_values({}).empty());
}

}  // namespace
}  // namespace kestro::assessment
