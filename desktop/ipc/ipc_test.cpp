#include "desktop/ipc/ipc.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <future>

#include "testing/fake_clocks.hpp"
#include "testing/waiting.hpp"
#include "testing/log_capture.hpp"

namespace kestro::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

struct IpcTest : ::testing::Test {
  IpcTest() {
    char tmpl[] = "/tmp/jxd-ipc-XXXXXX";
    dir = mkdtemp(tmpl);
    socket_path = dir / "proxyd";
  }
  ~IpcTest() override {
    clocks.reset();
    fs::remove_all(dir);
  }

  // Runs ready handlers for a moment.
  void pump() {
    if (io.stopped()) io.restart();  // it stops whenever it runs out of work
    io.run_one_for(std::chrono::milliseconds(20));
  }
  // Runs the io_context until the future is ready.
  template <class T>
  T wait(std::future<T> f) {
    testing::wait_until(
        [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        "an IPC operation to complete", [&] { pump(); });
    return f.get();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return wait(asio::co_spawn(io, std::move(a), asio::use_future));
  }

  // Serves with a handler that answers "echo:<line>" and obeys "close" and "stop"; "silent" gets
  // no reply.
  std::future<Status> serve(IpcListener& listener) {
    return asio::co_spawn(
        io, listener.serve([](std::string line) -> asio::awaitable<Result<IpcLineReply>> {
          if (line == "stop") co_return IpcLineReply{{"bye"}, ConnectionDisposition::StopListener};
          if (line == "close") co_return IpcLineReply{{}, ConnectionDisposition::Close};
          if (line == "silent") co_return IpcLineReply{};
          if (line == "fail") co_return fail("handler failed");
          co_return IpcLineReply{{"echo:" + line}, ConnectionDisposition::KeepOpen};
        }),
        asio::use_future);
  }

  fs::path dir, socket_path;
  asio::io_context io;
  std::shared_ptr<testing::FakeClocks> clocks = std::make_shared<testing::FakeClocks>();
};

TEST_F(IpcTest, RequestsRepliesAndTheStopOfTheListener) {
  auto listener = IpcListener::bind(io.get_executor(), socket_path);
  ASSERT_TRUE(listener) << listener.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto served = serve(**listener);

  auto client = run(IpcConnection::connect(socket_path, clocks));
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(*run((*client)->request_line("hello")), "echo:hello");
  std::string long_line(5000, 'x');
  EXPECT_EQ(*run((*client)->request_line(long_line)), "echo:" + long_line);
  // Two messages in one write, the second ending in CR LF: two replies, in order.
  ASSERT_TRUE(run((*client)->send_line("a\nb\r")));
  EXPECT_EQ(*run((*client)->receive_line()), "echo:a");
  EXPECT_EQ(*run((*client)->receive_line()), "echo:b");

  // Another client stops the listener; the first connection keeps working.
  auto second = run(IpcConnection::connect(socket_path, clocks));
  ASSERT_TRUE(second);
  EXPECT_EQ(*run((*second)->request_line("stop")), "bye");
  EXPECT_TRUE(wait(std::move(served)));
  EXPECT_EQ(*run((*client)->request_line("still")), "echo:still");

  // A failing handler drops the connection: the client reads the end of the stream.
  EXPECT_EQ(*run((*client)->request_line("fail")), "");
}

TEST_F(IpcTest, ConnectAndBindFailures) {
  auto none = run(IpcConnection::connect(socket_path, clocks));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(IpcError::Connect));
  EXPECT_EQ(none.error().message(), "Unable to connect to named pipe " + socket_path.string());

  auto first = IpcListener::bind(io.get_executor(), socket_path);
  ASSERT_TRUE(first);
  auto second = IpcListener::bind(io.get_executor(), socket_path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Unable to create named pipe " + socket_path.string());
  EXPECT_NE(format_error_chain(second.error()).find("Address already in use"), std::string::npos);
  first->reset();
  EXPECT_FALSE(fs::exists(socket_path));

  // A socket file left by a server that was killed does not stop the next one.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(socket_path));
  EXPECT_TRUE(IpcListener::bind(io.get_executor(), socket_path));
}

TEST_F(IpcTest, ALateReplyIsNeverReadAsTheNextAnswer) {
  auto listener = IpcListener::bind(io.get_executor(), socket_path);
  ASSERT_TRUE(listener);
  auto served = serve(**listener);
  auto client = run(IpcConnection::connect(socket_path, clocks));
  ASSERT_TRUE(client);
  auto pending = asio::co_spawn(io, (*client)->request_line("silent"), asio::use_future);
  testing::wait_until([&] { return clocks->pending_sleeps() > 0; },
                      "the request to wait for its reply", [&] { pump(); });
  clocks->advance(kIpcRequestLimit);
  auto timed_out = wait(std::move(pending));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(),
            "An IPC connection timed out while waiting for a response.");
  auto next = run((*client)->request_line("hello"));
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().is(IpcError::Send));
}

TEST_F(IpcTest, AcceptOneLine) {
  auto listener = IpcListener::bind(io.get_executor(), socket_path);
  ASSERT_TRUE(listener);
  auto accepted = asio::co_spawn(io, (*listener)->accept_line(), asio::use_future);
  {
    auto client = run(IpcConnection::connect(socket_path, clocks));
    ASSERT_TRUE(client);
  }  // closed without sending
  auto empty = wait(std::move(accepted));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Empty IPC message received");

  accepted = asio::co_spawn(io, (*listener)->accept_line(), asio::use_future);
  auto client = run(IpcConnection::connect(socket_path, clocks));
  ASSERT_TRUE(run((*client)->send_line("{\"Started\":{}}")));
  EXPECT_EQ(*wait(std::move(accepted)), "{\"Started\":{}}");
}

TEST_F(IpcTest, APeerOfAnotherUserIsRefusedBeforeAByteIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  auto listener = IpcListener::bind(io.get_executor(), socket_path);
  ASSERT_TRUE(listener);
  auto served = serve(**listener);
  // Open the way for the other user so that only the peer check stands in between.
  ::chmod(dir.c_str(), 0755);
  ::chmod(socket_path.c_str(), 0666);
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
    // No SIGPIPE when the server has already closed: that is the refusal.
    if (::send(fd, "hello\n", 6, MSG_NOSIGNAL) != 6) _exit(0);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    _exit(n <= 0 ? 0 : 12);  // the end of the stream, never "echo:hello"
  }
  int status = 0;
  testing::wait_until([&] { return waitpid(pid, &status, WNOHANG) != 0; },
                      "the other user's client to end", [&] { pump(); });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The listener still serves this user.
  auto client = run(IpcConnection::connect(socket_path, clocks));
  ASSERT_TRUE(client);
  EXPECT_EQ(*run((*client)->request_line("x")), "echo:x");
}

// A peer that ends the stream after a part of a line: the part is the last line, and every read
// after the end answers at once with nothing, where another read of the socket could wait.
TEST_F(IpcTest, ReadsAfterTheEndOfTheStreamAnswerAtOnce) {
  LocalSocket writer(io), reader(io);
  asio::local::connect_pair(writer, reader);
  IpcStream stream(std::move(reader));
  const std::string sent = "{\"a\":1}\n\r\x0e";
  ASSERT_EQ(::write(writer.native_handle(), sent.data(), sent.size()),
            static_cast<ssize_t>(sent.size()));
  writer.close();
  EXPECT_EQ(*run(stream.read_line()), "{\"a\":1}");
  EXPECT_EQ(*run(stream.read_line()), "\r\x0e");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*run(stream.read_line()), "");
  EXPECT_TRUE(stream.ready_to_read());
}

// The line cap: a line of the cap's length (a carriage return may follow) is read; one whose line
// feed has not come within the cap and its CR LF is a read error, and nothing more is buffered.
TEST_F(IpcTest, ALineOverTheCapIsAReadError) {
  struct Case {
    size_t length;
    bool read;
  };
  for (const Case& c : {Case{kIpcMaxLine, true}, Case{kIpcMaxLine + 2, false}}) {
    SCOPED_TRACE(c.length);
    LocalSocket writer(io), reader(io);
    asio::local::connect_pair(writer, reader);
    IpcStream stream(std::move(reader));
    auto line = std::make_shared<std::string>(c.length, 'x');
    line->push_back('\n');
    asio::async_write(writer, asio::buffer(*line), [line](boost::system::error_code, size_t) {});
    auto got = run(stream.read_line());
    if (c.read) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), c.length);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                fmt::format("a message is longer than {} bytes", kIpcMaxLine));
    }
    writer.close();
    for (int i = 0; i < 5; ++i) pump();
  }
}

TEST_F(IpcTest, ASocketServedByAnotherUserIsRefusedByTheClient) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
  ::chmod(dir.c_str(), 0777);  // the other user binds its socket here
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
      _exit(11);
    }
    if (::write(ready[1], "r", 1) != 1) _exit(12);
    char byte;
    (void)::read(release[0], &byte, 1);  // the end of the test closes the pipe
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  const bool listening = ::read(ready[0], &byte, 1) == 1;  // the child's exit ends it too
  ::close(ready[0]);
  if (listening) {
    auto client = run(IpcConnection::connect(socket_path, clocks));
    EXPECT_FALSE(client) << "connected to a socket of uid 65534";
    if (!client) {
      EXPECT_TRUE(client.error().is(IpcError::Connect));
      EXPECT_EQ(format_error_chain(client.error()),
                "Unable to connect to named pipe " + socket_path.string() +
                    "; the socket is served by uid 65534, not by this user");
    }
  }
  ::close(release[1]);
  int status = 0;
  testing::wait_until([&] { return waitpid(pid, &status, WNOHANG) != 0; },
                      "the other user's server to end");
  ASSERT_TRUE(listening) << "the other user's server did not start";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A raw client socket connected to the listener (the backlog takes it before any accept).
int raw_client(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What has arrived on `fd` so far: the text, "<eof>" at the end of the stream, "" when nothing.
std::string received(int fd) {
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) return "<eof>";
  if (n < 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// Pumps the io_context until `done` holds, at most `rounds` times.
template <class Pred>
bool pump_until(IpcTest& t, Pred done, int rounds = 500) {
  for (int i = 0; i < rounds && !done(); ++i) t.pump();
  return done();
}

constexpr log::Target kLogWarm{"kestro_desktop::ipc"};

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

size_t count_of(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// With no descriptor left every accept fails at once: the listener pauses between attempts, for
// longer each time, instead of spinning and filling its log, and serves again once it can.
TEST_F(IpcTest, AcceptFailuresBackOffAndTheListenerRecovers) {
  testing::LogCapture logs(log::LevelFilter::Trace, clocks);
  auto listener = IpcListener::bind(io.get_executor(), socket_path, clocks);
  ASSERT_TRUE(listener);
  // Each step of the failure path once before the descriptors run out (the sanitizer's check of
  // a type first seen needs a pipe of its own): a client served, a pause raced with the stop.
  {
    Error warm(IpcError::Accept, "warm-up",
               std::make_shared<const Error>(
                   Error(fmt::format("{} (os error {})", std::strerror(EMFILE), EMFILE))));
    kLogWarm.error("{}", format_error_chain(warm));
    kLogWarm.error("{} {} {}", std::string("a"), 1, fmt::format("{}", warm.message()));
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto stop = std::make_shared<Channel>(io.get_executor(), 1);
    auto paused = asio::co_spawn(
        io,
        [](std::shared_ptr<testing::FakeClocks> c,
           std::shared_ptr<Channel> stop) -> asio::awaitable<size_t> {
          using namespace asio::experimental::awaitable_operators;
          auto r = co_await (c->sleep_for(kIpcAcceptRetryFirst) ||
                             stop->async_receive(asio::as_tuple(asio::use_awaitable)));
          co_return r.index();
        }(clocks, stop),
        asio::use_future);
    ASSERT_TRUE(pump_until(*this, [&] { return clocks->pending_sleeps() == 1; }));
    clocks->advance(kIpcAcceptRetryFirst);
    EXPECT_EQ(wait(std::move(paused)), 0u);
    logs.clear();
  }
  const std::string kFailed = "An error occurred while accepting an IPC client connection";
  auto served = serve(**listener);
  {
    const size_t descriptors = open_descriptors();
    int warm = raw_client(socket_path);
    ASSERT_EQ(::send(warm, "warm\n", 5, MSG_NOSIGNAL), 5);
    std::string reply;
    ASSERT_TRUE(pump_until(
        *this, [&] { return (reply += received(warm)).find('\n') != std::string::npos; }));
    ::close(warm);
    // Until the server has closed its end too: no descriptor may come free later.
    ASSERT_TRUE(pump_until(*this, [&] { return open_descriptors() == descriptors; }));
  }
  // The client that waits in the backlog while no descriptor is left.
  int client = raw_client(socket_path);
  ASSERT_GE(client, 0);
  // No descriptor can be made from here on: the lowest free one is at the limit.
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{old};

  ASSERT_TRUE(pump_until(*this, [&] { return count_of(logs.text(), kFailed) >= 1; }))
      << "the accept never failed";
  // However long it runs, nothing more happens until the pause is over.
  for (int i = 0; i < 100; ++i) {
    if (io.stopped()) io.restart();
    io.poll();
  }
  EXPECT_EQ(count_of(logs.text(), kFailed), 1u) << logs.text();
  EXPECT_NE(logs.text().find("Too many open files"), std::string::npos) << logs.text();
  ASSERT_EQ(clocks->pending_sleeps(), 1u);
  // 10 ms, then 20 ms: the pause doubles.
  clocks->advance(kIpcAcceptRetryFirst);
  ASSERT_TRUE(pump_until(*this, [&] { return count_of(logs.text(), kFailed) == 2; }));
  clocks->advance(kIpcAcceptRetryFirst);
  for (int i = 0; i < 20; ++i) pump();
  EXPECT_EQ(count_of(logs.text(), kFailed), 2u) << logs.text();
  clocks->advance(kIpcAcceptRetryFirst);
  ASSERT_TRUE(pump_until(*this, [&] { return count_of(logs.text(), kFailed) == 3; }));

  // Descriptors again: the waiting client is served after the current pause.
  ::setrlimit(RLIMIT_NOFILE, &old);
  clocks->advance(Duration::from_millis(40));
  ASSERT_EQ(::send(client, "ping\n", 5, MSG_NOSIGNAL), 5);
  std::string reply;
  ASSERT_TRUE(pump_until(*this, [&] {
    return (reply += received(client)).find('\n') != std::string::npos;
  })) << "no reply after the descriptors came back";
  EXPECT_EQ(reply, "echo:ping\n");
  EXPECT_EQ(count_of(logs.text(), kFailed), 3u);
  ::close(client);
}

// A client whose line is not whole within the limit is dropped, whether it sent part of one or
// nothing at all; the limit counts from the connection's start, and again from each reply.
TEST_F(IpcTest, ALineNotWholeWithinTheLimitEndsTheConnection) {
  auto listener = IpcListener::bind(io.get_executor(), socket_path, clocks);
  ASSERT_TRUE(listener);
  auto served = serve(**listener);
  int idle = raw_client(socket_path);
  int stalled = raw_client(socket_path);
  int answered = raw_client(socket_path);
  ASSERT_GE(idle, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(answered, 0);
  ASSERT_EQ(::send(stalled, "{\"Logo", 6, MSG_NOSIGNAL), 6);
  ASSERT_TRUE(pump_until(*this, [&] { return clocks->pending_sleeps() == 3; }))
      << "the three connections' lines are not timed";
  const Duration half = Duration::from_millis(kIpcLineLimit.as_millis_saturating() / 2);
  // Half the limit on, the third client's request is answered: its next line has the whole
  // limit again.
  clocks->advance(half);
  ASSERT_EQ(::send(answered, "hi\n", 3, MSG_NOSIGNAL), 3);
  std::string reply;
  ASSERT_TRUE(pump_until(
      *this, [&] { return (reply += received(answered)).find('\n') != std::string::npos; }));
  EXPECT_EQ(reply, "echo:hi\n");
  ASSERT_TRUE(pump_until(*this, [&] { return clocks->pending_sleeps() == 3; }));
  clocks->advance(half.saturating_sub(Duration::from_millis(1)));
  for (int i = 0; i < 10; ++i) pump();
  EXPECT_EQ(received(stalled), "");
  EXPECT_EQ(received(idle), "");
  clocks->advance(Duration::from_millis(1));
  ASSERT_TRUE(pump_until(*this, [&] { return received(stalled) == "<eof>"; }))
      << "the stalled client is still connected";
  ASSERT_TRUE(pump_until(*this, [&] { return received(idle) == "<eof>"; }))
      << "the idle client is still connected";
  EXPECT_EQ(received(answered), "") << "the answered client lost its new limit";
  clocks->advance(half);
  ASSERT_TRUE(pump_until(*this, [&] { return received(answered) == "<eof>"; }))
      << "the answered client is kept past its second limit";
  ::close(idle);
  ::close(stalled);
  ::close(answered);
  EXPECT_TRUE(pump_until(*this, [&] { return clocks->pending_sleeps() == 0; }))
      << "the sessions of the closed clients did not end";
}

// No more than the cap are served at once: with every place held by a client whose line has
// begun, the next client waits in the backlog until a place is free.
TEST_F(IpcTest, ConcurrentClientsAreCapped) {
  auto listener = IpcListener::bind(io.get_executor(), socket_path, clocks);
  ASSERT_TRUE(listener);
  auto served = serve(**listener);
  std::vector<int> clients;
  for (size_t i = 0; i < kIpcMaxClients; ++i) {
    int fd = raw_client(socket_path);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_EQ(::send(fd, "hi", 2, MSG_NOSIGNAL), 2);
  }
  ASSERT_TRUE(pump_until(*this, [&] { return clocks->pending_sleeps() == kIpcMaxClients; }))
      << "the begun lines are not all being read";
  int extra = raw_client(socket_path);
  ASSERT_GE(extra, 0);
  ASSERT_EQ(::send(extra, "hi\n", 3, MSG_NOSIGNAL), 3);
  for (int i = 0; i < 50; ++i) pump();
  EXPECT_EQ(received(extra), "") << "a client past the cap was served";
  for (int fd : clients) EXPECT_EQ(received(fd), "") << "a busy client was closed";
  ::close(clients.front());
  std::string reply;
  ASSERT_TRUE(pump_until(*this, [&] {
    return (reply += received(extra)).find('\n') != std::string::npos;
  })) << "the waiting client was not served when a place came free";
  EXPECT_EQ(reply, "echo:hi\n");
  for (size_t i = 1; i < clients.size(); ++i) ::close(clients[i]);
  ::close(extra);
  EXPECT_TRUE(pump_until(*this, [&] { return clocks->pending_sleeps() == 0; }))
      << "the sessions of the closed clients did not end";
}

// Idle connections cannot lock a command out: past the cap, every new client takes the place of
// the one that has waited longest without sending, and a request is answered at once, before
// any line limit has passed (the clock stands still).
TEST_F(IpcTest, IdleClientsGiveWayToACommand) {
  auto listener = IpcListener::bind(io.get_executor(), socket_path, clocks);
  ASSERT_TRUE(listener);
  auto served = serve(**listener);
  constexpr size_t kIdle = 40;
  static_assert(kIdle > kIpcMaxClients);
  std::vector<int> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    int fd = raw_client(socket_path);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  auto client = run(IpcConnection::connect(socket_path, clocks));
  ASSERT_TRUE(client) << client.error().message();
  auto answer = asio::co_spawn(io, (*client)->request_line("status"), asio::use_future);
  auto reply = wait(std::move(answer));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "echo:status");
  // The ones that gave way are the longest waiting: the first nine (eight for the idle clients
  // past the cap, one for the command); the rest are still served.
  for (size_t i = 0; i < kIdle; ++i) {
    const bool gave_way = i < kIdle - kIpcMaxClients + 1;
    if (gave_way) {
      EXPECT_TRUE(pump_until(*this, [&] { return received(idle[i]) == "<eof>"; }))
          << "idle client " << i << " was kept";
    } else {
      EXPECT_EQ(received(idle[i]), "") << "idle client " << i << " was closed";
    }
  }
  ASSERT_EQ(::send(idle.back(), "late\n", 5, MSG_NOSIGNAL), 5);
  std::string late;
  ASSERT_TRUE(pump_until(
      *this, [&] { return (late += received(idle.back())).find('\n') != std::string::npos; }));
  EXPECT_EQ(late, "echo:late\n");
  for (int fd : idle) ::close(fd);
  client->reset();
  EXPECT_TRUE(pump_until(*this, [&] { return clocks->pending_sleeps() == 0; }))
      << "the sessions of the closed clients did not end";
}

// A stop raised while the listener is taking another client still stops it. The stop's handler
// connects a second client and then lets a different number of the loop's steps pass in each
// round before its reply goes out, so that the stop falls in turn at every moment of that
// accept, among them the one between the accept and the listener's next wait for a stop.
TEST_F(IpcTest, AStopRaisedWhileAnotherClientIsTakenStopsTheListener) {
  for (int steps = 0; steps < 24; ++steps) {
    SCOPED_TRACE(fmt::format("the reply after {} steps", steps));
    auto listener = IpcListener::bind(io.get_executor(), socket_path, clocks);
    ASSERT_TRUE(listener);
    std::vector<int> others;
    auto served = asio::co_spawn(
        io, (*listener)->serve([&](std::string line) -> asio::awaitable<Result<IpcLineReply>> {
          if (line != "stop") co_return IpcLineReply{{"echo:" + line}};
          others.push_back(raw_client(socket_path));
          auto ex = co_await asio::this_coro::executor;
          for (int i = 0; i < steps; ++i) co_await asio::post(ex, asio::use_awaitable);
          co_return IpcLineReply{{"bye"}, ConnectionDisposition::StopListener};
        }),
        asio::use_future);
    auto client = run(IpcConnection::connect(socket_path, clocks));
    ASSERT_TRUE(client) << client.error().message();
    EXPECT_EQ(*run((*client)->request_line("stop")), "bye");
    ASSERT_TRUE(pump_until(*this, [&] {
      return served.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    })) << "the listener went on serving after the stop";
    EXPECT_TRUE(served.get());
    for (int fd : others) ::close(fd);
    client->reset();
    EXPECT_TRUE(run((*listener)->end_sessions(*clocks, Duration::from_secs(1))));
  }
}

TEST_F(IpcTest, PrivateDirectoryRules) {
  fs::path good = dir / "run" / "kestro_desktop";
  EXPECT_TRUE(ensure_private_directory(good));
  struct stat st {};
  ASSERT_EQ(::stat(good.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensure_private_directory(good));  // existing and safe

  fs::path open_dir = dir / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  EXPECT_FALSE(ensure_private_directory(open_dir));
  fs::path link = dir / "link";
  fs::create_directory_symlink(good, link);
  EXPECT_FALSE(ensure_private_directory(link));
}

}  // namespace
}  // namespace kestro::desktop
