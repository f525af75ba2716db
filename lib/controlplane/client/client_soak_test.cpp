// Soak: many GetPolicy calls through the default client over real TLS to the fake control plane,
// the server failing at random (statuses, missing or undecodable messages, bad policies,
// restarts), and afterwards no descriptor and no pending Asio operation left over (and no
// thread beyond what gRPC's pools keep).
#include <dirent.h>

#include <cstdlib>
#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "control_plane/fake_control_plane.hpp"
#include "control_plane/test_pki.hpp"
#include "controlplane/transport/channel.hpp"
#include "controlplane/client/client_default.hpp"
#include "controlplane/proto/kestro.pb.h"
#include "fake_clocks.hpp"

namespace kestro::controlplane {
namespace {

namespace asio = boost::asio;
using testing::FakeClocks;
using testing::FakeControlPlane;
using testing::RecordedCall;
using testing::ScriptedReply;
using E = ControlPlaneClientError;

constexpr std::string_view kDirective =
    R"({"version":"1","id":"d","issuedAt":"i","expirationTime":"e","targetWorkload":{"action":"forward"}})";

size_t entries(const char* dir) {
  size_t n = 0;
  DIR* d = opendir(dir);
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}
// Less the directory stream's own descriptor.
size_t open_descriptors() { return entries("/proc/self/fd") - 1; }
size_t threads() { return entries("/proc/self/task"); }

// How the server answers one call; the client names it in the request, so that both sides
// agree on the outcome whatever the order of concurrent calls.
enum class Kind { Ok, Unavailable, NoMessage, Undecodable, BadPolicy, StatusWithHead, Count };

ScriptedReply reply_for(Kind kind) {
  kestro::PolicyResponse m;
  switch (kind) {
    case Kind::Ok: {
      m.set_policy(std::string(kDirective));
      auto r = ScriptedReply::typed(m);
      r.initial_metadata = {{"cache-control", "max-age=60"}};
      return r;
    }
    case Kind::Unavailable:
      return ScriptedReply::error(grpc::StatusCode::UNAVAILABLE, "overloaded");
    case Kind::NoMessage: {
      ScriptedReply r;
      r.message.reset();
      return r;
    }
    case Kind::Undecodable:
      return ScriptedReply::raw(std::string("\x0a\xff\xff\xff\xff\x0f", 6));  // length past the end
    case Kind::BadPolicy:
      m.set_policy(R"({"version":"1"})");
      return ScriptedReply::typed(m);
    case Kind::StatusWithHead: {
      ScriptedReply r = ScriptedReply::error(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down");
      r.trailers_only = false;
      r.initial_metadata = {{"x-head", "1"}};
      r.trailing_metadata = {{"cache-control", "max-age=5"}};
      return r;
    }
    case Kind::Count:
      break;
  }
  return {};
}

Kind kind_of(const RecordedCall& call) {
  auto* request = dynamic_cast<kestro::PolicyRequest*>(call.decoded.get());
  if (!request) return Kind::Unavailable;
  return static_cast<Kind>(std::atoi(request->client_request().c_str()));
}

struct Tally {
  size_t calls = 0;
  size_t ok = 0;
  size_t failed = 0;
  size_t unexpected = 0;
  std::string first_unexpected;
};

// Whether `outcome` is what the server's answer of `kind` must give.
bool as_expected(Kind kind, const Result<DirectiveAnswer>& outcome) {
  if (kind == Kind::Ok) return outcome && outcome->directive.id == "d" && outcome->ttl_secs == 60u;
  if (outcome) return false;
  switch (kind) {
    case Kind::Unavailable:
      return outcome.error().message() ==
             "Kestro: Internal error occurred. gRPC status status: Unavailable, message: "
             "\"overloaded\".";
    case Kind::NoMessage:
      return outcome.error().is(E::Kind::GrpcStatusError) &&
             outcome.error().message().find("Missing response message.") != std::string::npos;
    case Kind::Undecodable:
      return outcome.error().is(E::Kind::GrpcStatusError) &&
             outcome.error().message().find("status: Internal") != std::string::npos;
    case Kind::BadPolicy:
      return outcome.error().is(E::Kind::PayloadParseFailure);
    case Kind::StatusWithHead:
      return outcome.error().is(E::Kind::GrpcStatusError) &&
             outcome.error().message().find("ResourceExhausted") != std::string::npos;
    default:
      return false;
  }
}

class Soak {
 public:
  Soak(FakeControlPlane& server, asio::io_context& io, std::shared_ptr<FakeClocks> clocks)
      : server_(server), io_(io), clocks_(std::move(clocks)) {}

  // `rounds` rounds of `workers` concurrent callers making `per_worker` calls each; the server
  // restarts before every `restart_every`-th round. Calls of the round after a restart may also
  // fail (the old connection's end may reach the client only with the next call).
  asio::awaitable<Tally> run(int rounds, int workers, int per_worker, int restart_every,
                             uint32_t seed) {
    auto roots = build_root_store(CertificateSources{testing::test_pki().ca_cert, std::nullopt});
    // Named first: g++ 12 may destroy a temporary of a co_await expression twice.
    ChannelEnvironment environment{clocks_, io_.get_executor(), system_resolver()};
    auto channel = co_await open_channel(server_.url(), {}, {}, *roots, std::move(environment));
    Tally tally;
    if (!channel) {
      tally.unexpected = 1;
      tally.first_unexpected = format_error_chain(channel.error());
      co_return tally;
    }
    auto holder = std::make_shared<ConnectionHolder>();
    holder->channel.emplace(
        *channel, []() -> asio::awaitable<std::optional<std::string>> { co_return "tok.en"; });
    DefaultControlPlaneClient client(holder);
    std::mt19937 random(seed);
    for (int round = 0; round < rounds; ++round) {
      const bool restarted = restart_every > 0 && round > 0 && round % restart_every == 0;
      if (restarted) server_.restart();
      std::vector<std::vector<Kind>> plans(static_cast<size_t>(workers));
      for (auto& plan : plans) {
        for (int i = 0; i < per_worker; ++i) {
          // Mostly answers; every kind of failure often enough to matter.
          uint32_t pick = random() % 10;
          plan.push_back(pick < 5 ? Kind::Ok : static_cast<Kind>(pick - 4));
        }
      }
      asio::steady_timer done(io_, asio::steady_timer::time_point::max());
      Round state{&client, &tally, &done, workers, restarted};
      for (const auto& plan : plans) asio::co_spawn(io_, call_all(plan, &state), asio::detached);
      if (state.pending > 0) {
        boost::system::error_code ignored;
        co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
    }
    co_return tally;
  }

 private:
  struct Round {
    DefaultControlPlaneClient* client;
    Tally* tally;
    asio::steady_timer* done;
    int pending;
    bool restarted;
  };

  // One caller: its calls in order, each outcome checked. (A coroutine of its own rather than a
  // lambda with captures: g++ 12 may destroy a coroutine lambda's owning captures twice.)
  static asio::awaitable<void> call_all(std::vector<Kind> plan, Round* round) {
    Tally& tally = *round->tally;
    for (Kind kind : plan) {
      std::string request = std::to_string(static_cast<int>(kind)), workload = "workload",
                  agent = "agent";
      auto outcome = co_await round->client->get_directive(std::move(request), std::move(workload),
                                                           std::move(agent));
      ++tally.calls;
      outcome ? ++tally.ok : ++tally.failed;
      if (!as_expected(kind, outcome) && !(round->restarted && !outcome)) {
        if (tally.unexpected++ == 0) {
          tally.first_unexpected =
              outcome ? "an answer for kind " + std::to_string(static_cast<int>(kind))
                      : outcome.error().message();
        }
      }
    }
    if (--round->pending == 0) round->done->cancel();
  }

  FakeControlPlane& server_;
  asio::io_context& io_;
  std::shared_ptr<FakeClocks> clocks_;
};

// Runs the soak on an io_context without a work guard: `run` returns only once nothing is
// pending any more (no relay, no call, no timer), which the test checks.
Tally soak(FakeControlPlane& server, int rounds, int workers, int per_worker, int restart_every,
           uint32_t seed, bool* drained) {
  asio::io_context io;
  auto clocks = std::make_shared<FakeClocks>();
  Soak soak(server, io, clocks);
  Tally tally;
  asio::co_spawn(io, soak.run(rounds, workers, per_worker, restart_every, seed),
                 [&](std::exception_ptr e, Tally t) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       ADD_FAILURE() << "the soak threw: " << x.what();
                     }
                     return;
                   }
                   tally = std::move(t);
                 });
  // Everything the client started ends with it; a bounded real-time wait, not a timer.
  io.run_for(std::chrono::seconds(120));
  *drained = io.stopped();
  EXPECT_EQ(clocks->pending_sleeps(), 0u);
  return tally;
}

TEST(ClientSoak, TenThousandPolicyCallsWithRandomFailuresLeaveNothingBehind) {
  FakeControlPlane::Options options;
  options.record_calls = false;
  FakeControlPlane server(options);
  server.respond("GetPolicy", [](const RecordedCall& call) { return reply_for(kind_of(call)); });
  bool drained = false;
  // Warm-up: gRPC's and OpenSSL's process-wide state (queue threads, pollers, caches) is made
  // on first use and kept; it is not what the soak measures.
  // The same concurrency, so that gRPC's thread pools have grown to what the soak needs.
  Tally warm = soak(server, 4, 8, 25, 2, 7, &drained);
  ASSERT_EQ(warm.unexpected, 0u) << warm.first_unexpected;
  ASSERT_TRUE(drained);
  server.stop();
  const size_t fds_before = open_descriptors();
  const size_t threads_before = threads();
  server.restart();

  // 50 rounds of 8 callers with 25 calls each: 10,000 calls, 4 server restarts.
  constexpr int kRounds = 50, kWorkers = 8, kPerWorker = 25, kRestartEvery = 10;
  const uint32_t seed = 20261215;
  Tally tally = soak(server, kRounds, kWorkers, kPerWorker, kRestartEvery, seed, &drained);
  SCOPED_TRACE("seed " + std::to_string(seed));
  EXPECT_EQ(tally.calls, size_t{kRounds * kWorkers * kPerWorker});
  EXPECT_EQ(tally.unexpected, 0u) << tally.first_unexpected;
  EXPECT_GT(tally.ok, tally.calls / 3);
  EXPECT_GT(tally.failed, tally.calls / 3);
  EXPECT_TRUE(drained) << "a task or operation of the client outlived it";

  server.stop();  // the server's ends of the connections close with it
  EXPECT_EQ(open_descriptors(), fds_before);
  // gRPC's own pools start and retire threads as load comes and goes, so their count moves a
  // little; a thread per call or per connection would show as hundreds.
  EXPECT_LE(threads(), threads_before + 16);
}

}  // namespace
}  // namespace kestro::controlplane
