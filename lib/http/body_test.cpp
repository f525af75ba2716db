#include "http/body.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include "testing/run_awaitable.hpp"

namespace kestro::http {
namespace {

template <class T>
T run(boost::asio::awaitable<T> task) {
  return kestro::testing::run_awaitable(std::move(task));
}

TEST(MemoryBody, YieldsItsFramesThenTheEnd) {
  HeaderMap trailers;
  ASSERT_TRUE(trailers.append("x-amz-checksum-crc32", "abc"));
  std::vector<Result<BodyFrame>> frames;
  frames.emplace_back(DataFrame{"ab"});
  frames.emplace_back(DataFrame{"c"});
  frames.emplace_back(TrailersFrame{trailers});
  MemoryBody body(std::move(frames));
  EXPECT_EQ(body.size_hint().lower, 3u);
  EXPECT_EQ(body.size_hint().upper, std::nullopt);
  EXPECT_EQ(body.in_memory(), nullptr);
  auto all = run(collect_body(body));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->data, "abc");
  ASSERT_TRUE(all->trailers);
  EXPECT_EQ(all->trailers->first("X-Amz-Checksum-Crc32"), "abc");
  EXPECT_TRUE(body.is_end_stream());
  EXPECT_TRUE(std::holds_alternative<EndOfStream>(*run(body.next_frame())));
}

TEST(MemoryBody, CompleteContentIsInMemoryUntilRead) {
  MemoryBody body("hello");
  ASSERT_NE(body.in_memory(), nullptr);
  EXPECT_EQ(*body.in_memory(), "hello");
  EXPECT_EQ(body.size_hint().upper, 5u);
  auto frame = run(body.next_frame());
  EXPECT_EQ(std::get<DataFrame>(*frame).bytes, "hello");
  EXPECT_EQ(*body.in_memory(), "");
  EXPECT_TRUE(MemoryBody("").is_end_stream());
}

TEST(MemoryBody, ErrorsEndTheCollection) {
  std::vector<Result<BodyFrame>> frames;
  frames.emplace_back(DataFrame{"ab"});
  frames.emplace_back(std::unexpected(Error("connection reset")));
  MemoryBody body(std::move(frames));
  auto all = run(collect_body(body));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "connection reset");
}

}  // namespace
}  // namespace kestro::http
