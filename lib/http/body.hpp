#pragma once
// Streamed message bodies. A body is a source of frames: data, trailers, and the end of the
// stream; a failure of the underlying transport is an error value. Consumers pull frames with
// `co_await body.next_frame()` until they see the end or an error; after either, the body is
// done. Wrappers (decompression, re-signing) are bodies that own an inner body.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "http/headers.hpp"

namespace kestro::http {

// The most bytes of one body that are ever held whole in memory to be read or rewritten
// (16 MiB).
inline constexpr size_t kBodyLimit = 16 * 1024 * 1024;

struct DataFrame {
  std::string bytes;
};
struct TrailersFrame {
  HeaderMap trailers;
};
struct EndOfStream {};

using BodyFrame = std::variant<DataFrame, TrailersFrame, EndOfStream>;

struct SizeHint {
  uint64_t lower = 0;
  std::optional<uint64_t> upper;
};

class Body {
 public:
  virtual ~Body() = default;
  virtual boost::asio::awaitable<Result<BodyFrame>> next_frame() = 0;
  // Whether the next frame is known to be the end, without waiting.
  virtual bool is_end_stream() const { return false; }
  // Whether the next frame is already at hand: `next_frame()` completes without waiting for
  // input. A writer may then send it together with what it was about to write.
  virtual bool frame_ready() const { return false; }
  virtual SizeHint size_hint() const { return {}; }
  // The whole remaining content, when the body holds it in memory and nothing has been read yet
  // (and there are no trailers).
  virtual const std::string* in_memory() const { return nullptr; }
};

using BodyPtr = std::unique_ptr<Body>;

// A body whose frames are all known in advance: a complete content, or (for tests) any sequence
// of frames and errors. The end of the stream follows the last listed frame.
class MemoryBody final : public Body {
 public:
  explicit MemoryBody(std::string content);
  explicit MemoryBody(std::vector<Result<BodyFrame>> frames);

  boost::asio::awaitable<Result<BodyFrame>> next_frame() override;
  bool is_end_stream() const override { return frames_.empty(); }
  bool frame_ready() const override { return true; }
  SizeHint size_hint() const override;
  const std::string* in_memory() const override;

 private:
  Result<BodyFrame> take();

  std::deque<Result<BodyFrame>> frames_;
  uint64_t data_bytes_ = 0;
  bool only_data_ = true;
};

BodyPtr empty_body();
BodyPtr memory_body(std::string content);

// Reads the body to its end, concatenating the data frames; trailers are returned separately.
struct CollectedBody {
  std::string data;
  std::optional<HeaderMap> trailers;
};
boost::asio::awaitable<Result<CollectedBody>> collect_body(Body& body);

}  // namespace kestro::http
