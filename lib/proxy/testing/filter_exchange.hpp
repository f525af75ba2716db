#pragma once
// One exchange through one filter, for the filters' own tests: a context and a message as the
// chain has them when the filter's turn comes, and the access-event fields the filter left.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "proxy/exchange/filter.hpp"
#include "proxy/exchange/mcp.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::proxy::testing {

// What a filter records for the access event, and the proxy's own answer when it gave one.
struct Recorded {
  EventSeverity severity = EventSeverity::Info;
  EventOutcome outcome = EventOutcome::Passthrough;
  std::optional<std::string> reason;
  std::optional<McpException> exception;
  std::vector<bool> injection_results;
  std::optional<uint16_t> answered;  // the status of the proxy's answer

  friend bool operator==(const Recorded&, const Recorded&) = default;
  friend void PrintTo(const Recorded& r, std::ostream* out) {
    std::string injections;
    for (bool ok : r.injection_results) injections += ok ? 'T' : 'F';
    *out << fmt::format(
        "{{severity {}, outcome {}, reason {}, exception {}, injections [{}], answered {}}}",
        static_cast<int>(r.severity), static_cast<int>(r.outcome),
        r.reason ? "\"" + *r.reason + "\"" : "none",
        r.exception ? fmt::format("{}/{}", r.exception->category_name(), r.exception->code_name())
                    : "none",
        injections, r.answered ? std::to_string(*r.answered) : "none");
  }
};

// A failure record of the injectors: reason, severity, exception code and one false entry.
inline Recorded failure(McpException exception, std::string reason, EventSeverity severity,
                        EventOutcome outcome = EventOutcome::Passthrough) {
  return Recorded{severity, outcome, std::move(reason), exception, {false}, std::nullopt};
}
// A successful injection step: outcome Modified and one true entry.
inline Recorded injected() {
  return Recorded{EventSeverity::Info, EventOutcome::Modified, std::nullopt, std::nullopt, {true},
                  std::nullopt};
}
// Nothing recorded but the severity.
inline Recorded severity_only(EventSeverity severity) {
  Recorded r;
  r.severity = severity;
  return r;
}
// A refusal answered by the proxy with `status`, severity Error.
inline Recorded refusal(uint16_t status, std::string reason) {
  return Recorded{
      EventSeverity::Error, EventOutcome::Passthrough, std::move(reason), std::nullopt, {}, status};
}

// The warnings and errors logged while it lives, each as "LEVEL message" (no time, target or
// task id), for the tables that pin a failure's log line.
class ProblemLog {
 public:
  ProblemLog() : capture_(log::LevelFilter::Warn) {}
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& line : capture_.lines()) {
      size_t level = line.find(' ');
      size_t level_end = line.find(' ', level + 1);
      size_t message = line.find(" - ");
      if (level == std::string::npos || level_end == std::string::npos ||
          message == std::string::npos) {
        out.push_back(line);
        continue;
      }
      out.push_back(line.substr(level + 1, level_end - level) + line.substr(message + 3));
    }
    return out;
  }

 private:
  kestro::testing::LogCapture capture_;
};

struct FilterExchange {
  // An MCP record is present so that the injectors' exception codes are recorded too.
  FilterExchange() : context(std::make_shared<ProxiedConnection>()) { context.event.mcp.emplace(); }

  // A request of `method` to `uri` with these headers and `body`.
  http::Request& request(std::string_view uri,
                         std::vector<std::pair<std::string, std::string>> headers = {},
                         std::string body = {}, std::string_view method = "GET") {
    auto& r = message.request.emplace();
    r.head.method = std::string(method);
    auto parsed = http::RequestUri::parse(uri);
    if (!parsed) throw std::runtime_error("test URI does not parse: " + std::string(uri));
    r.head.uri = std::move(*parsed);
    for (const auto& [name, value] : headers) (void)r.head.headers.append(name, value);
    r.body = http::memory_body(std::move(body));
    return r;
  }

  void run(Filter& filter) { kestro::testing::run_awaitable(filter.apply(context, message)); }

  Recorded recorded() const {
    Recorded r{context.event.severity,
               context.event.outcome,
               context.event.reason,
               context.event.mcp ? context.event.mcp->exception : std::nullopt,
               context.event.injection_results,
               std::nullopt};
    if (context.event.answered_by_proxy && message.response)
      r.answered = message.response->head.status;
    return r;
  }

  ExchangeContext context;
  WorkloadMessage message;
};

}  // namespace kestro::proxy::testing
