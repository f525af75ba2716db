// LoopBlocker's refusal: a destination that is this proxy (by address or by a name that
// resolves to it) is answered with 403, its reason and severity Error; any other destination,
// or one that does not resolve, goes on.

#include "proxy/filters/loop_blocker.hpp"

#include <gtest/gtest.h>

#include "proxy/testing/filter_exchange.hpp"

namespace kestro::proxy::filters {
namespace {

namespace asio = boost::asio;
using testing::Recorded;
using testing::refusal;

// Names under ".loop" resolve to 127.0.0.1 on the port they carry; every other name fails.
class LoopNames final : public DnsForwardLookup {
 public:
  asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve(std::string address) override {
    co_return answer(address);
  }
  static Result<asio::ip::tcp::endpoint> answer(std::string_view address) {
    auto colon = address.rfind(':');
    std::string_view host = address.substr(0, colon);
    if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
    auto port = static_cast<uint16_t>(std::stoi(std::string(address.substr(colon + 1))));
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(std::string(host), ec);
    if (!ec) return asio::ip::tcp::endpoint(literal, port);
    if (host.ends_with(".loop") || host.ends_with(".loop.")) {
      return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    }
    return fail("no such name");
  }
};

struct Case {
  std::string name;
  std::string uri;
};

TEST(LoopBlocker, RefusesADestinationThatIsThisProxy) {
  const uint16_t own = 47613;
  add_listening_port(own);
  const auto port = std::to_string(own);
  const std::vector<Case> refused = {
      {"IPv4 loopback", "http://127.0.0.1:" + port + "/"},
      {"IPv6 loopback", "http://[::1]:" + port + "/"},
      {"IPv4-mapped loopback", "http://[::ffff:127.0.0.1]:" + port + "/"},
      {"the unspecified address", "http://0.0.0.0:" + port + "/"},
      {"a name of this host", "http://me.loop:" + port + "/"},
      {"a name outside the host rule", "http://me_too.loop.:" + port + "/"},
      {"a name whose second address is this host", "http://me.dual:" + port + "/"},
  };
  const std::vector<Case> passed = {
      {"another port", "http://127.0.0.1:47614/"},
      {"another port of a name with two addresses", "http://me.dual:47614/"},
      {"a name that does not resolve", "http://nowhere.example:" + port + "/"},
      {"no scheme", "/"},
  };
  for (bool answer_at_once : {false, true}) {
    class Lookup final : public DnsForwardLookup {
     public:
      explicit Lookup(bool now) : now_(now) {}
      asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve(std::string address) override {
        co_return LoopNames::answer(address);
      }
      std::optional<Result<asio::ip::tcp::endpoint>> resolve_now(std::string_view a) override {
        if (!now_) return std::nullopt;
        return LoopNames::answer(a);
      }
      // Names under ".dual" have a documentation address first and 127.0.0.1 second.
      asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> resolve_all(
          std::string address) override {
        co_return all(address);
      }
      std::optional<Result<std::vector<asio::ip::tcp::endpoint>>> resolve_all_now(
          std::string_view a) override {
        if (!now_) return std::nullopt;
        return all(a);
      }
      static Result<std::vector<asio::ip::tcp::endpoint>> all(std::string_view address) {
        auto colon = address.rfind(':');
        auto port = static_cast<uint16_t>(std::stoi(std::string(address.substr(colon + 1))));
        if (address.substr(0, colon).ends_with(".dual")) {
          return std::vector<asio::ip::tcp::endpoint>{{asio::ip::make_address("192.0.2.1"), port},
                                                      {asio::ip::make_address("127.0.0.1"), port}};
        }
        auto one = LoopNames::answer(address);
        if (!one) return pass_error(one);
        return std::vector<asio::ip::tcp::endpoint>{*one};
      }

     private:
      bool now_;
    };
    LoopBlocker filter(std::make_shared<Lookup>(answer_at_once));
    for (const auto& [cases, expected] :
         {std::pair{refused, refusal(403, std::string(kLoopBlockMessage))},
          std::pair{passed, Recorded{}}}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (answer_at_once ? " (answered at once)" : " (awaited)"));
        testing::FilterExchange exchange;
        exchange.request(c.uri, {{"host", "localhost"}});
        exchange.run(filter);
        EXPECT_EQ(exchange.recorded(), expected);
        EXPECT_EQ(exchange.message.request.has_value(), !expected.answered);
      }
    }
  }
  remove_listening_port(own);
}

}  // namespace
}  // namespace kestro::proxy::filters
