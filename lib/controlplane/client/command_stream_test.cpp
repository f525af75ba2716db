// The command stream of the default client against the fake control plane, its silence limit
// on a fake clock.
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_plane/fake_control_plane.hpp"
#include "controlplane/client/client_default.hpp"
#include "controlplane/transport/connection_status.hpp"
#include "controlplane/proto/kestro.pb.h"
#include "controlplane/transport/test_fixture.hpp"
#include "controlplane/tokens/token_provider.hpp"
#include "fake_clocks.hpp"
#include "log_capture.hpp"
#include "waiting.hpp"
#include "testing/error_matchers.hpp"

namespace kestro::controlplane {
namespace {

using ::testing::Contains;
using testing::FakeClocks;
using testing::FakeControlPlane;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::ScriptedReply;
using E = ControlPlaneClientError;

std::string command(int value) {
  kestro::CommandResponse m;
  m.set_command(static_cast<kestro::CommandType>(value));
  return m.SerializeAsString();
}

// Waits (in real time) for something another thread does; never for a timer.
template <class Predicate>
bool eventually(Predicate p) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kWaitLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return p();
}

size_t count_lines(const LogCapture& logs, std::string_view needle) {
  auto lines = logs.lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(needle) != std::string::npos;
  }));
}

class CommandStreamTest : public ChannelTest {
 protected:
  void TearDown() override {
    clocks_.reset();
    ChannelTest::TearDown();
  }

  std::shared_ptr<DefaultControlPlaneClient> client_for(const FakeControlPlane& server) {
    auto channel = open(server.url(), trust_test_ca());
    if (!channel) throw std::runtime_error("channel: " + format_error_chain(channel.error()));
    auto holder = std::make_shared<ConnectionHolder>();
    holder->channel.emplace(*channel, token("tok.en"));
    return std::make_shared<DefaultControlPlaneClient>(holder, clocks_);
  }

  std::shared_ptr<FakeClocks> clocks_ = std::make_shared<FakeClocks>();
};

TEST_F(CommandStreamTest, CommandsAreHandledAndSilenceBreaksTheChannel) {
  LogCapture logs(log::LevelFilter::Trace);
  FakeControlPlane server({});
  ScriptedReply stream;
  stream.stream = {command(1), command(7), command(0)};
  stream.hang = true;
  server.script("GetCommands", stream);
  server.script("GetConfiguration", ScriptedReply::error(grpc::StatusCode::INTERNAL, "cfg down"));
  auto client = client_for(server);
  connection_status::set_connected();

  auto done = spawn(client->get_commands("REQ", 65));
  ASSERT_TRUE(eventually([&] {
    return count_lines(logs, "Unknown command=CommandResponse { command: Unknown }") == 1;
  }));
  clocks_->wait_until_sleeping(1);
  EXPECT_THAT(logs.lines(),
              Contains(HasSubstr("ERROR kestro_controlplane::commands - Unable to get "
                                 "configuration: status: Internal, message: \"cfg down\"")));
  EXPECT_THAT(logs.lines(), Contains(HasSubstr("INFO kestro_controlplane::commands - Unknown "
                                               "command=CommandResponse { command: 7 }")));
  EXPECT_EQ(count_lines(logs, "GetCommands response received"), 3u);

  // 64 s of silence: still open. A message then starts a fresh limit.
  clocks_->advance(Duration::from_secs(64));
  EXPECT_EQ(clocks_->pending_sleeps(), 1u);
  server.script("GetConfiguration", ScriptedReply{});
  ASSERT_EQ(server.push_command(command(1)), 1u);
  ASSERT_TRUE(
      eventually([&] { return count_lines(logs, "Successfully retrieved configuration.") == 1; }));
  clocks_->wait_until_sleeping(1);
  clocks_->advance(Duration::from_secs(64));
  EXPECT_EQ(clocks_->pending_sleeps(), 1u);
  EXPECT_EQ(connection_status::current(), ConnectionStatus::Connected);
  clocks_->advance(Duration::from_secs(1));

  auto outcome = done.get();
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error(), kestro::testing::SameError(E::broken_channel()));
  EXPECT_EQ(connection_status::current(), ConnectionStatus::Disconnected);
  EXPECT_THAT(logs.lines(),
              Contains(HasSubstr("ERROR kestro_controlplane::commands - No GetCommands "
                                 "prompt received from server. Assuming channel is broken.")));

  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "/kestro.TavelCommander/GetCommands");
  EXPECT_FALSE(calls[0].deadline);
  auto* opened = dynamic_cast<kestro::CommandRequest*>(calls[0].decoded.get());
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->agent_assessment(), "REQ");
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(calls[i].method, "/kestro.TavelCommander/GetConfiguration");
    EXPECT_TRUE(calls[i].deadline);
    auto* c = dynamic_cast<kestro::ConfigurationRequest*>(calls[i].decoded.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->agent_assessment(), "REQ");
  }
}

TEST_F(CommandStreamTest, AStreamEndingWithOkCountsAsSilence) {
  LogCapture logs(log::LevelFilter::Trace);
  FakeControlPlane server({});
  ScriptedReply stream;
  stream.stream = {command(0)};
  server.script("GetCommands", stream);  // then closed with OK
  auto client = client_for(server);
  connection_status::set_connected();

  auto done = spawn(client->get_commands("REQ", 65));
  ASSERT_TRUE(eventually([&] { return count_lines(logs, "Unknown command=") == 1; }));
  clocks_->wait_until_sleeping(1);
  clocks_->advance(Duration::from_secs(30));
  EXPECT_EQ(clocks_->pending_sleeps(), 1u);
  clocks_->advance(Duration::from_secs(35));
  auto outcome = done.get();
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error(), kestro::testing::SameError(E::broken_channel()));
  EXPECT_EQ(connection_status::current(), ConnectionStatus::Disconnected);
  EXPECT_EQ(server.call_count(), 1u);  // the finished stream is not asked again
}

TEST_F(CommandStreamTest, AStatusFromTheStreamEndsItAndLeavesTheConnectionStatus) {
  FakeControlPlane server({});
  auto client = client_for(server);
  struct Case {
    grpc::StatusCode code;
    bool trailers_only;
    std::string text;
  };
  const Case cases[] = {
      {grpc::StatusCode::UNAVAILABLE, false, "status: Unavailable, message: \"going away\""},
      {grpc::StatusCode::INTERNAL, false, "status: Internal, message: \"going away\""},
      {grpc::StatusCode::PERMISSION_DENIED, true,
       "status: PermissionDenied, message: \"going away\""},
      {grpc::StatusCode::UNAUTHENTICATED, true, "status: Unauthenticated, message: \"going away\""},
      {grpc::StatusCode::DEADLINE_EXCEEDED, false,
       "status: DeadlineExceeded, message: \"going away\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture logs(log::LevelFilter::Trace);
    ScriptedReply reply;
    if (c.trailers_only) {
      reply = ScriptedReply::error(c.code, "going away");
    } else {
      reply.stream = {command(0)};
      reply.code = c.code;
      reply.status_message = "going away";
    }
    server.script("GetCommands", reply);
    connection_status::set_connected();
    auto outcome = run(client->get_commands("REQ", 65));
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error(), kestro::testing::SameError(E::grpc_status(c.text)));
    EXPECT_EQ(connection_status::current(), ConnectionStatus::Connected);
    EXPECT_THAT(logs.lines(), Not(Contains(HasSubstr("ERROR"))));
  }
}

}  // namespace
}  // namespace kestro::controlplane
