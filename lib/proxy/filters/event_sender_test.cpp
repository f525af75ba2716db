// EventSender hands the built event to the queue once, whether the queue takes it at once or
// must be awaited (a full queue that drops it included), and keeps the context's event.

#include "proxy/filters/event_sender.hpp"

#include <gtest/gtest.h>

#include "proxy/testing/filter_exchange.hpp"

namespace kestro::proxy::filters {
namespace {

// Takes events at once, or only when awaited, or drops them when awaited (a full queue).
class RecordingQueue final : public EventQueuing {
 public:
  enum class Mode { AtOnce, Awaited, Full };
  explicit RecordingQueue(Mode mode) : mode_(mode) {}
  boost::asio::awaitable<void> queue_events(std::vector<EventJson> events) override {
    for (auto& e : events) co_await queue_event(std::move(e));
  }
  boost::asio::awaitable<void> queue_event(EventJson event) override {
    ++awaited;
    if (mode_ != Mode::Full) queued.push_back(std::move(event.text));
    co_return;
  }
  bool try_queue_event(EventJson& event) override {
    if (mode_ != Mode::AtOnce) return false;
    queued.push_back(event.text);
    return true;
  }

  std::vector<std::string> queued;
  int awaited = 0;

 private:
  Mode mode_;
};

TEST(EventSender, HandsTheEventToTheQueueOnceAndKeepsIt) {
  using Mode = RecordingQueue::Mode;
  struct Case {
    std::string name;
    Mode mode;
    std::optional<std::string> event;
    std::vector<std::string> queued;
    int awaited;
  };
  const std::vector<Case> cases = {
      {"no event", Mode::AtOnce, std::nullopt, {}, 0},
      {"taken at once", Mode::AtOnce, R"({"e":1})", {R"({"e":1})"}, 0},
      {"awaited", Mode::Awaited, R"({"e":1})", {R"({"e":1})"}, 1},
      {"a full queue", Mode::Full, R"({"e":1})", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = std::make_shared<RecordingQueue>(c.mode);
    EventSender filter(queue);
    testing::FilterExchange exchange;
    exchange.request("http://localhost/", {{"host", "localhost"}});
    if (c.event) exchange.context.event.json.emplace().text = *c.event;
    testing::ProblemLog log;
    exchange.run(filter);
    EXPECT_EQ(queue->queued, c.queued);
    EXPECT_EQ(queue->awaited, c.awaited);
    EXPECT_EQ(exchange.recorded(), testing::Recorded{}) << "the exchange goes on untouched";
    EXPECT_EQ(exchange.context.event.json.has_value(), c.event.has_value());
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace kestro::proxy::filters
