// Spooling a body: the same bytes and trailers come back whether they stayed in memory or went
// through the temporary file, and the file's writes and reads run on the blocking pool, never on
// the thread that runs the io_context.
#include "http/spool.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"

namespace kestro::http {
namespace {

namespace asio = boost::asio;

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

BodyPtr frames_of(const std::string& content, size_t piece, std::optional<HeaderMap> trailers) {
  std::vector<Result<BodyFrame>> frames;
  for (size_t at = 0; at < content.size(); at += piece) {
    frames.emplace_back(std::in_place, std::in_place_type<DataFrame>, content.substr(at, piece));
  }
  if (trailers) frames.emplace_back(std::in_place, std::in_place_type<TrailersFrame>, *trailers);
  return std::make_unique<MemoryBody>(std::move(frames));
}

struct Outcome {
  std::string observed;
  std::string replayed;
  std::optional<HeaderMap> trailers;
  size_t pool_threads = 0;
};

// Spools and replays on an io_context run by this thread alone.
Outcome spool_and_replay(const std::string& content, size_t piece, size_t memory_limit,
                         std::optional<HeaderMap> trailers) {
  asio::io_context io;
  Outcome out;
  auto task = [&]() -> asio::awaitable<void> {
    auto source = frames_of(content, piece, trailers);
    auto spooled = co_await spool_body(
        *source, [&](std::string_view bytes) { out.observed.append(bytes); }, memory_limit);
    EXPECT_TRUE(spooled) << spooled.error().message();
    if (!spooled) co_return;
    auto collected = co_await collect_body(**spooled);
    EXPECT_TRUE(collected) << collected.error().message();
    if (!collected) co_return;
    out.replayed = std::move(collected->data);
    out.trailers = std::move(collected->trailers);
  };
  auto done = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  done.get();
  out.pool_threads = asio::use_service<BlockingPool>(io).thread_count();
  return out;
}

TEST(SpoolBody, ReplaysTheSameBytesAndTrailersFromMemoryOrFile) {
  HeaderMap trailers;
  ASSERT_TRUE(trailers.append("x-checksum", "abc"));
  struct Case {
    const char* name;
    size_t size, piece, memory_limit;
    bool with_trailers;
    bool on_file;
  };
  const Case cases[] = {
      {"empty", 0, 1, 16, false, false},
      {"empty with trailers", 0, 1, 16, true, false},
      {"in memory, exactly the limit", 4096, 1000, 4096, true, false},
      {"one byte over the limit", 4097, 1000, 4096, false, true},
      {"file, frames of one byte", 300, 1, 16, true, true},
      {"file, several replay frames", 200 * 1024 + 3, 7000, 1024, true, true},
      {"file, one large frame", 150 * 1024, 150 * 1024, 1024, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = pattern(c.size);
    auto t = c.with_trailers ? std::optional<HeaderMap>(trailers) : std::nullopt;
    Outcome out = spool_and_replay(content, c.piece, c.memory_limit, t);
    EXPECT_TRUE(out.observed == content);
    EXPECT_TRUE(out.replayed == content);
    ASSERT_EQ(out.trailers.has_value(), c.with_trailers);
    if (c.with_trailers) {
      EXPECT_EQ(out.trailers->first("x-checksum"), "abc");
    }
    // The file's writes and reads went to the pool; a body held in memory never needs it.
    if (c.on_file) {
      EXPECT_GE(out.pool_threads, 1u);
    } else {
      EXPECT_EQ(out.pool_threads, 0u);
    }
  }
}

TEST(SpoolFile, AsyncReadsAndWritesRunOffTheIoThread) {
  asio::io_context io;
  auto file = SpoolFile::create();
  ASSERT_TRUE(file) << file.error().message();
  const std::thread::id io_thread = std::this_thread::get_id();
  std::thread::id job_thread;
  auto task = [&]() -> asio::awaitable<void> {
    Status written = co_await file->append_async("hello, ");
    EXPECT_TRUE(written);
    Status more = co_await file->append_async("spool");
    EXPECT_TRUE(more);
    job_thread = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    Result<std::string> head = co_await file->read_async(0, 5);
    EXPECT_TRUE(head && *head == "hello");
    Result<std::string> rest = co_await file->read_async(7, 100);
    EXPECT_TRUE(rest && *rest == "spool") << "fewer bytes only at the end";
    Result<std::string> past = co_await file->read_async(50, 10);
    EXPECT_TRUE(past && past->empty());
  };
  auto done = asio::co_spawn(io, task(), asio::use_future);
  io.run();
  done.get();
  EXPECT_EQ(file->size(), 12u);
  EXPECT_NE(job_thread, io_thread);
  EXPECT_GE(asio::use_service<BlockingPool>(io).thread_count(), 1u);
}

}  // namespace
}  // namespace kestro::http
