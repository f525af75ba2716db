#include "http/body.hpp"

namespace kestro::http {

MemoryBody::MemoryBody(std::string content) {
  data_bytes_ = content.size();
  if (!content.empty()) frames_.emplace_back(DataFrame{std::move(content)});
}

MemoryBody::MemoryBody(std::vector<Result<BodyFrame>> frames) {
  for (auto& f : frames) {
    if (f && std::holds_alternative<DataFrame>(*f)) {
      data_bytes_ += std::get<DataFrame>(*f).bytes.size();
    } else {
      only_data_ = false;
    }
    frames_.push_back(std::move(f));
  }
}

Result<BodyFrame> MemoryBody::take() {
  if (frames_.empty()) return Result<BodyFrame>(std::in_place, std::in_place_type<EndOfStream>);
  Result<BodyFrame> f = std::move(frames_.front());
  frames_.pop_front();
  if (f && std::holds_alternative<DataFrame>(*f)) {
    data_bytes_ -= std::get<DataFrame>(*f).bytes.size();
  }
  return f;
}

boost::asio::awaitable<Result<BodyFrame>> MemoryBody::next_frame() { co_return take(); }

SizeHint MemoryBody::size_hint() const {
  if (!only_data_) return {data_bytes_, std::nullopt};
  return {data_bytes_, data_bytes_};
}

const std::string* MemoryBody::in_memory() const {
  static const std::string kEmpty;
  if (frames_.empty()) return &kEmpty;
  if (frames_.size() == 1 && frames_.front() &&
      std::holds_alternative<DataFrame>(*frames_.front())) {
    return &std::get<DataFrame>(*frames_.front()).bytes;
  }
  return nullptr;
}

namespace {

// What `MemoryBody` of no bytes does, without its frame queue: every message starts with one
// (most keep it), and an empty queue would still cost two allocations.
class EmptyBody final : public Body {
 public:
  boost::asio::awaitable<Result<BodyFrame>> next_frame() override {
    co_return Result<BodyFrame>(std::in_place, std::in_place_type<EndOfStream>);
  }
  bool is_end_stream() const override { return true; }
  bool frame_ready() const override { return true; }
  SizeHint size_hint() const override { return {0, 0}; }
  const std::string* in_memory() const override {
    static const std::string kEmpty;
    return &kEmpty;
  }
};

}  // namespace

BodyPtr empty_body() { return std::make_unique<EmptyBody>(); }
BodyPtr memory_body(std::string content) {
  return std::make_unique<MemoryBody>(std::move(content));
}

boost::asio::awaitable<Result<CollectedBody>> collect_body(Body& body) {
  CollectedBody out;
  for (;;) {
    Result<BodyFrame> frame = co_await body.next_frame();
    if (!frame) co_return pass_error(frame);
    if (auto* d = std::get_if<DataFrame>(&*frame)) {
      out.data += d->bytes;
    } else if (auto* t = std::get_if<TrailersFrame>(&*frame)) {
      out.trailers = std::move(t->trailers);
    } else {
      co_return out;
    }
  }
}

}  // namespace kestro::http
