#include "desktop/ipc.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <future>

#include "testing/fake_clocks.hpp"
#include "testing/waiting.hpp"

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
        io,
        listener.serve([](std::string line) -> asio::awaitable<Result<IpcLineReply>> {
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
