// The fake control plane executable as a real process: a reply script in a file, calls made with
// the control-plane client over TLS, and the JSON lines it records. Also the script reader's
// errors, in process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_plane/reply_script.hpp"
#include "controlplane/proto/kestro.pb.h"
#include "controlplane/transport/root_store.hpp"
#include "controlplane/transport/test_fixture.hpp"
#include "json/value.hpp"
#include "test_ca.hpp"
#include "waiting.hpp"

extern char** environ;

namespace kestro::controlplane {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The executable, started with its stdout on a pipe (for the port) and its stderr in a file.
class FakeProcess {
 public:
  FakeProcess(const std::string& dir, std::vector<std::string> args) : stderr_file_(dir + "/err") {
    args.insert(args.begin(), KESTRO_FAKE_CONTROL_PLANE_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_ = out[0];
  }
  ~FakeProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGTERM);
      (void)wait();
    }
    if (stdout_ >= 0) close(stdout_);
  }

  // The port line, or 0 once stdout ends without one (the process failed).
  uint16_t port() {
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line.empty() ? 0 : static_cast<uint16_t>(std::stoul(line));
  }
  void signal(int sig) { kill(pid_, sig); }
  // The exit status.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string stderr_text() const { return slurp(stderr_file_); }

 private:
  std::string stderr_file_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  bool exited_ = false;
};

std::vector<json::JsonValue> record_lines(const std::string& path) {
  std::vector<json::JsonValue> out;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse_json_value(line);
    EXPECT_TRUE(v) << line;
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

class FakeExecutableTest : public ChannelTest {
 protected:
  std::string write_script(const std::string& text) {
    std::string path = dir_.path().string() + "/script.json";
    std::ofstream(path) << text;
    return path;
  }
  std::string path(const char* name) const { return dir_.path().string() + "/" + name; }

  kestro::testing::TempDir dir_;
};

TEST_F(FakeExecutableTest, ServesScriptedRepliesInOrderAndRecordsCalls) {
  auto script = write_script(R"({
    "GetPolicy": [
      {"message": {"policy": "{\"version\":1}"}, "initial_metadata": {"x-head": "1"},
       "trailing_metadata": {"cache-control": "max-age=60", "x-bin": "AAE="}},
      {"code": "UNAVAILABLE", "status_message": "down", "trailers_only": true},
      {"no_message": true},
      {"raw_hex": "0a05"},
      {"code": 7, "status_message": "denied", "raw_base64": "CgF4"}
    ],
    "GetCommands": [{"stream": [{"message": {"command": "GET_CONFIGURATION"}}, {"raw_hex": "0807"}],
                     "initial_metadata": {"x-stream": "yes"}}],
    "GetCertificate": [{"message": {"certificate_chain": "PEM"}, "delay_ms": 150}]
  })");
  FakeProcess fake(dir_.path().string(), {"--script", script, "--ca-out", path("ca.pem"),
                                          "--record", path("calls.jsonl")});
  uint16_t port = fake.port();
  ASSERT_NE(port, 0) << fake.stderr_text();

  auto roots = build_root_store(CertificateSources{path("ca.pem"), std::nullopt});
  ASSERT_TRUE(roots);
  auto channel = open("https://localhost:" + std::to_string(port), *roots);
  ASSERT_TRUE(channel) << format_error_chain(channel.error());
  TavelCommanderClient client(BearerTokenService(*channel, token("secret-token-value")));

  auto first = run(client.get_policy(PolicyRequest{"{}", "agent", "workload"}, unary_options()));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->message.policy, "{\"version\":1}");
  EXPECT_EQ(first->metadata.find("x-head"), "1");
  EXPECT_EQ(first->metadata.find("cache-control"), "max-age=60");

  struct Case {
    StatusCode code;
    std::string message;
  };
  std::vector<Case> then = {
      {StatusCode::Unavailable, "down"},
      {StatusCode::Internal, "Missing response message."},
      {StatusCode::Internal,
       "failed to decode Protobuf message: PolicyResponse.policy: buffer underflow"},
      {StatusCode::PermissionDenied, "denied"},
      {StatusCode::PermissionDenied, "denied"},  // the last reply repeats
  };
  for (size_t i = 0; i < then.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = run(client.get_policy(PolicyRequest{}, unary_options()));
    ASSERT_FALSE(r);
    EXPECT_EQ(status_code(r.error()), then[i].code);
    EXPECT_EQ(r.error().message(), then[i].message);
  }

  auto opened = run(client.get_commands(CommandRequest{"{}"}, {}));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->metadata.find("x-stream"), "yes");
  auto c1 = run(opened->message->next());
  ASSERT_TRUE(c1 && *c1);
  EXPECT_EQ((*c1)->command, CommandType::GetConfiguration);
  auto c2 = run(opened->message->next());
  ASSERT_TRUE(c2 && *c2);
  EXPECT_EQ(static_cast<int32_t>((*c2)->command), 7);
  auto end = run(opened->message->next());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // A delayed reply comes no sooner than its delay.
  auto before = std::chrono::steady_clock::now();
  auto cert = run(client.get_certificate(CertificateRequest{}, unary_options()));
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(cert->message.certificate_chain, "PEM");
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150));

  // A method without a script answers OK with an empty message.
  auto events = run(client.report_events(EventRequests{"{}"}, unary_options()));
  EXPECT_TRUE(events) << events.error().message();

  fake.signal(SIGTERM);
  EXPECT_EQ(fake.wait(), 0) << fake.stderr_text();

  std::string record = slurp(path("calls.jsonl"));
  EXPECT_THAT(record, ::testing::Not(HasSubstr("secret-token-value")));
  auto lines = record_lines(path("calls.jsonl"));
  ASSERT_EQ(lines.size(), 9u) << record;
  const auto& call = lines[0];
  EXPECT_EQ(*call.pointer("/method")->as_string(), "/kestro.TavelCommander/GetPolicy");
  EXPECT_EQ(*call.pointer("/authority")->as_string(), "localhost:" + std::to_string(port));
  EXPECT_EQ(*call.pointer("/authorization/scheme")->as_string(), "Bearer");
  EXPECT_EQ(call.pointer("/authorization/count")->as_number()->as_u64(), 1u);
  EXPECT_EQ(call.pointer("/authorization/length")->as_number()->as_u64(),
            std::string("Bearer secret-token-value").size());
  auto deadline = call.pointer("/deadline_ms")->as_number()->as_i64();
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline, 25'000);
  EXPECT_LE(*deadline, 31'000);
  EXPECT_EQ(*call.pointer("/request/client_request")->as_string(), "{}");
  EXPECT_EQ(*call.pointer("/request/agent_assessment")->as_string(), "agent");
  EXPECT_EQ(*call.pointer("/request/workload_assessment")->as_string(), "workload");
  EXPECT_EQ(*lines[6].pointer("/method")->as_string(), "/kestro.TavelCommander/GetCommands");
  EXPECT_TRUE(lines[6].pointer("/deadline_ms")->is_null());
  EXPECT_EQ(*lines[8].pointer("/method")->as_string(), "/kestro.TavelCommander/ReportEvents");
}

TEST_F(FakeExecutableTest, StopsAndRestartsOnTheSamePortWithGivenCertificate) {
  auto script = write_script(R"({"GetPolicy": [{"message": {"policy": "p"}}]})");
  testing::TestCa ca;
  auto leaf = ca.issue_for({"localhost", "127.0.0.1"});
  auto cert = dir_.write("server.pem", leaf.chain_pem);
  auto key = dir_.write("server.key", leaf.key_pem);
  auto ca_file = dir_.write("ca.pem", ca.certificate_pem());
  FakeProcess fake(dir_.path().string(),
                   {"--script", script, "--cert", cert.string(), "--key", key.string()});
  uint16_t port = fake.port();
  ASSERT_NE(port, 0) << fake.stderr_text();
  auto roots = build_root_store(CertificateSources{ca_file.string(), std::nullopt});
  ASSERT_TRUE(roots);
  std::string url = "https://127.0.0.1:" + std::to_string(port);

  auto call = [&]() -> Result<PolicyResponse> {
    auto channel = open(url, *roots);
    if (!channel) return pass_error(channel);
    TavelCommanderClient client(BearerTokenService(*channel, token("t")));
    auto r = run(client.get_policy(PolicyRequest{}, unary_options()));
    if (!r) return std::unexpected(Error(r.error().message()));
    return r->message;
  };
  auto served = call();
  ASSERT_TRUE(served) << format_error_chain(served.error());
  EXPECT_EQ(served->policy, "p");

  // Stopped, the port refuses; the signal is handled once the process has closed its listener,
  // so poll a plain connect for the refusal.
  fake.signal(SIGUSR1);
  auto refused = [&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(fd);
    return r;
  };
  bool was_refused = false;
  const auto refused_by = std::chrono::steady_clock::now() + testing::kWaitLimit;
  while (!(was_refused = refused()) && std::chrono::steady_clock::now() < refused_by) {
    usleep(10'000);
  }
  EXPECT_TRUE(was_refused);
  auto failed = call();
  EXPECT_FALSE(failed);

  fake.signal(SIGUSR2);
  Result<PolicyResponse> again = std::unexpected(Error("not yet"));
  const auto served_by = std::chrono::steady_clock::now() + testing::kWaitLimit;
  while (!(again = call()) && std::chrono::steady_clock::now() < served_by) usleep(10'000);
  ASSERT_TRUE(again) << format_error_chain(again.error());
  EXPECT_EQ(again->policy, "p");
}

TEST(FakeExecutable, BadScriptOrArgumentsExitTwoWithAClearError) {
  testing::TempDir dir;
  auto bad = dir.write("bad.json", "{\n  \"GetPolicy\": [\n    {\"mesage\": {}}\n  ]\n}\n");
  FakeProcess fake(dir.path().string(), {"--script", bad.string()});
  EXPECT_EQ(fake.port(), 0);
  EXPECT_EQ(fake.wait(), 2);
  EXPECT_THAT(fake.stderr_text(), HasSubstr("bad.json: unknown field `mesage`"));
  EXPECT_THAT(fake.stderr_text(), HasSubstr("at line 3 column"));

  FakeProcess missing(dir.path().string(), {"--port", "x"});
  EXPECT_EQ(missing.wait(), 2);
  EXPECT_THAT(missing.stderr_text(), HasSubstr("usage: fake_control_plane"));
}

TEST(ReplyScript, ReadsEveryField) {
  auto script = kestro::testing::read_reply_script(R"({
    "GetPolicy": [{"message": {"policy": "x"}, "code": "NOT_FOUND", "status_message": "gone",
                   "initial_metadata": {"a": "1", "a": "2"}, "trailing_metadata": {"t-bin": "AAE="},
                   "delay_ms": 12},
                  {"trailers_only": true, "code": 14}, {"no_message": true}],
    "GetCommands": [{"stream": [{"raw_base64": "CAE="}], "hang": true}]
  })");
  ASSERT_TRUE(script) << script.error().message();
  const auto& policy = script->replies.at("GetPolicy");
  ASSERT_EQ(policy.size(), 3u);
  kestro::PolicyResponse expected;
  expected.set_policy("x");
  EXPECT_EQ(policy[0].message, expected.SerializeAsString());
  EXPECT_EQ(policy[0].code, grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(policy[0].status_message, "gone");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(policy[0].initial_metadata, (Pairs{{"a", "1"}, {"a", "2"}}));
  EXPECT_EQ(policy[0].trailing_metadata, (Pairs{{"t-bin", std::string("\0\1", 2)}}));
  EXPECT_EQ(policy[0].delay, std::chrono::milliseconds(12));
  EXPECT_TRUE(policy[1].trailers_only);
  EXPECT_EQ(policy[1].code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(policy[1].message);
  EXPECT_FALSE(policy[2].message);
  const auto& commands = script->replies.at("GetCommands");
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].stream, std::vector<std::string>{"\x08\x01"});
  EXPECT_TRUE(commands[0].hang);
}

TEST(ReplyScript, ErrorsNameTheProblemAndItsPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"GetPolice": []})", "unknown method `GetPolice`, expected one of GetCommands"},
      {R"({"GetPolicy": [{"mesage": {}}]})", "unknown field `mesage`, expected one of message"},
      {R"({"GetPolicy": [{"message": {"polcy": "x"}}]})", "not a PolicyResponse: "},
      {R"({"GetPolicy": [{"message": "x"}]})", "a message is a JSON object"},
      {R"({"GetPolicy": [{"message": {}, "raw_hex": "00"}]})",
       "`message` and `raw_hex`: a reply has one payload"},
      {R"({"GetPolicy": [{"raw_hex": "0g"}]})", "raw_hex is not an even number of hex digits"},
      {R"({"GetPolicy": [{"raw_base64": "!!"}]})", "raw_base64 is not valid base64"},
      {R"({"GetPolicy": [{"code": 17}]})", "a status code is 0..16 or a name"},
      {R"({"GetPolicy": [{"code": "DOWN"}]})", "a status code is 0..16 or a name"},
      {R"({"GetPolicy": [{"trailers_only": true}]})",
       "a trailers-only reply needs a status code other than OK"},
      {R"({"GetPolicy": [{"initial_metadata": {"X-Up": "1"}}]})",
       "metadata key `X-Up` is not lower-case"},
      {R"({"GetPolicy": [{"initial_metadata": {"x": "a\nb"}}]})", "outside printable ASCII"},
      {R"({"GetPolicy": [{"initial_metadata": {"grpc-status": "0"}}]})", "is reserved"},
      {R"({"GetPolicy": [{"stream": []}]})", "`stream` is for GetCommands only"},
      {R"({"GetCommands": [{"message": {}}]})", "GetCommands replies give their messages in"},
      {R"({"GetCommands": [{"stream": [{}]}]})", "a stream message needs message"},
      {R"({"GetPolicy": [{"delay_ms": -1}]})", "milliseconds up to an hour"},
      {R"({"GetPolicy": [], "GetPolicy": []})", "duplicate method `GetPolicy`"},
      {R"({"GetPolicy": [{"code": 1, "code": 2}]})", "duplicate field `code`"},
      {R"({"GetPolicy": {}})", "a sequence"},
      {R"({"GetPolicy": [)", "EOF while parsing"},
      {"[]", "a map of method names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto script = kestro::testing::read_reply_script(c.text);
    ASSERT_FALSE(script);
    EXPECT_THAT(script.error().message(), HasSubstr(c.error));
    EXPECT_THAT(script.error().message(), MatchesRegex(".* at line [0-9]+ column [0-9]+"));
  }
}

}  // namespace
}  // namespace kestro::controlplane
