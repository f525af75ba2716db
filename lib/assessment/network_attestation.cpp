#include "assessment/network_attestation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "assessment/host_sources.hpp"
#include "base/base64.hpp"
#include "base/civil_time.hpp"
#include "base/logging.hpp"
#include "base/random.hpp"
#include "base/runtime.hpp"
#include "base/timeout.hpp"
#include "http/body.hpp"
#include "http/status.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace kestro::json {

template <>
struct JsonRecord<assessment::AttestedNetIdentityDocument> {
  using T = assessment::AttestedNetIdentityDocument;
  static constexpr std::string_view expecting = "struct AttestedNetIdentityDocument";
  static constexpr auto fields = std::make_tuple(
      required("document", &T::document), required("signature", &T::signature),
      required("signatureAlg", &T::signature_alg), required("certSerial", &T::cert_serial),
      optional("certFingerprint", &T::cert_fingerprint));
};

}  // namespace kestro::json

namespace kestro::assessment {
namespace {

constexpr log::Target kLog{"kestro_assessment::network_attestation"};
constexpr log::Target kGatherLog{"kestro_assessment::gather"};

enum class NetworkAttestationError {
  Timestamp = 1,
  Document,
  SerialNumber,
  AttestorPath,
  Send,
  Parse,
  NoAttestor,
  Expired,
};
constexpr std::string_view error_domain(NetworkAttestationError) {
  return "assessment.network_attestation";
}

// --- RFC 3339 ------------------------------------------------------------------------------------

class DateTimeScanner {
 public:
  explicit DateTimeScanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip() { ++pos_; }

  // Exactly `count` digits.
  Result<unsigned> digits(size_t count) {
    unsigned value = 0;
    for (size_t i = 0; i < count; ++i) {
      if (at_end()) return fail(NetworkAttestationError::Timestamp, "premature end of input");
      char c = text_[pos_];
      if (c < '0' || c > '9') return fail(NetworkAttestationError::Timestamp, "invalid characters");
      value = value * 10 + static_cast<unsigned>(c - '0');
      ++pos_;
    }
    return value;
  }

  Status literal(char expected) {
    if (at_end()) return fail(NetworkAttestationError::Timestamp, "premature end of input");
    if (text_[pos_] != expected)
      return fail(NetworkAttestationError::Timestamp, "invalid characters");
    ++pos_;
    return {};
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::unexpected<Error> out_of_range() {
  return fail(NetworkAttestationError::Timestamp, "input is out of range");
}

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

UtcInstant instant_of(SystemTime time) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<uint32_t>(rest)};
}

// --- The attestor exchange -----------------------------------------------------------------------

std::string chain_of(const Error& error) { return format_error_chain(error); }

boost::asio::awaitable<Result<AttestedNetIdentityDocument>> ask_attestor(
    const url::Url& attestor, std::string serial, Duration timeout,
    std::shared_ptr<MetadataClient> client) {
  auto target = with_absolute_path(attestor, "/netidentity");
  if (!target)
    co_return fail(
        NetworkAttestationError::AttestorPath,
        fmt::format("Unable to create network attestor path: {}", chain_of(target.error())));
  target->append_form_pair("system_serial", serial);

  const Clocks& clocks = *client->clocks();
  const MonotonicTime deadline = add_clamped(clocks.monotonic_now(), timeout);
  const std::string shown_url = http::url_for_errors(*target);
  http::ClientRequest request;
  request.url = std::move(*target);

  auto response = co_await with_timeout(clocks, timeout, client->http_client()->send(request));
  if (!response)
    co_return fail(NetworkAttestationError::Send,
                   fmt::format("Unable to send request to network attestor: the request to {} "
                               "timed out after {} ms",
                               shown_url, timeout.as_millis_saturating()));
  if (!*response)
    co_return fail(
        NetworkAttestationError::Send,
        fmt::format("Unable to send request to network attestor: {}", chain_of(response->error())));
  const uint16_t status = (*response)->head.status;
  if (status >= 400 && status <= 599)
    co_return fail(NetworkAttestationError::Send,
                   fmt::format("Unable to send request to network attestor: HTTP status {} for "
                               "URL {}",
                               http::status_text(status), shown_url));

  Duration remaining = Duration::from_chrono(deadline - clocks.monotonic_now());
  auto body = co_await with_timeout(clocks, remaining, http::collect_body(*(*response)->body));
  if (!body)
    co_return fail(NetworkAttestationError::Parse,
                   fmt::format("Unable to parse response from network attestor: reading the body "
                               "from {} timed out after {} ms",
                               shown_url, timeout.as_millis_saturating()));
  if (!*body)
    co_return fail(
        NetworkAttestationError::Parse,
        fmt::format("Unable to parse response from network attestor: {}", chain_of(body->error())));
  auto document = read_attested_net_identity_document((*body)->data);
  if (!document)
    co_return fail(NetworkAttestationError::Parse,
                   fmt::format("Unable to parse response from network attestor: {}",
                               chain_of(document.error())));
  co_return std::move(*document);
}

std::mt19937_64& shuffle_generator() {
  thread_local std::mt19937_64 generator = [] {
    std::array<uint8_t, 8> seed{};
    random_bytes(seed);
    uint64_t value = 0;
    for (uint8_t b : seed) value = value << 8 | b;
    return std::mt19937_64(value);
  }();
  return generator;
}

}  // namespace

Result<AttestedNetIdentityDocument> read_attested_net_identity_document(std::string_view bytes) {
  auto read = json::read_json<AttestedNetIdentityDocument>(bytes);
  if (!read) return pass_error(read);
  return std::move(*read);
}

Result<url::Url> with_absolute_path(const url::Url& base, std::string_view path) {
  if (base.has_opaque_path())
    return fail(NetworkAttestationError::AttestorPath, "relative URL with a cannot-be-a-base base");
  std::string text = base.scheme() + ":";
  if (base.host()) {
    text += "//";
    if (!base.username().empty() || !base.password().empty()) {
      text += base.username();
      if (!base.password().empty()) text += ":" + base.password();
      text += "@";
    }
    text += base.host_text();
    if (base.port()) text += fmt::format(":{}", *base.port());
  }
  text += path;
  return url::Url::parse(text);
}

Result<UtcInstant> parse_rfc3339(std::string_view text) {
  DateTimeScanner in(text);
  auto year = in.digits(4);
  if (!year) return pass_error(year);
  if (auto s = in.literal('-'); !s) return pass_error(s);
  auto month = in.digits(2);
  if (!month) return pass_error(month);
  if (auto s = in.literal('-'); !s) return pass_error(s);
  auto day = in.digits(2);
  if (!day) return pass_error(day);
  if (in.at_end()) return fail(NetworkAttestationError::Timestamp, "premature end of input");
  if (char c = in.peek(); c == 'T' || c == 't' || c == ' ') {
    in.skip();
  } else {
    return fail(NetworkAttestationError::Timestamp, "invalid characters");
  }
  auto hour = in.digits(2);
  if (!hour) return pass_error(hour);
  if (auto s = in.literal(':'); !s) return pass_error(s);
  auto minute = in.digits(2);
  if (!minute) return pass_error(minute);
  if (auto s = in.literal(':'); !s) return pass_error(s);
  auto second = in.digits(2);
  if (!second) return pass_error(second);

  uint32_t nanos = 0;
  if (!in.at_end() && in.peek() == '.') {
    in.skip();
    size_t count = 0;
    while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<uint32_t>(in.peek() - '0');
      ++count;
      in.skip();
    }
    if (count == 0) {
      if (in.at_end()) return fail(NetworkAttestationError::Timestamp, "premature end of input");
      return fail(NetworkAttestationError::Timestamp, "invalid characters");
    }
    for (size_t i = count; i < 9; ++i) nanos *= 10;
  }

  if (in.at_end()) return fail(NetworkAttestationError::Timestamp, "premature end of input");
  int64_t offset_secs = 0;
  if (char c = in.peek(); c == 'Z' || c == 'z') {
    in.skip();
  } else if (c == '+' || c == '-') {
    in.skip();
    auto offset_hour = in.digits(2);
    if (!offset_hour) return pass_error(offset_hour);
    if (auto s = in.literal(':'); !s) return pass_error(s);
    auto offset_minute = in.digits(2);
    if (!offset_minute) return pass_error(offset_minute);
    if (*offset_hour > 23 || *offset_minute > 59) return out_of_range();
    offset_secs = static_cast<int64_t>(*offset_hour) * 3600 + *offset_minute * 60;
    if (c == '-') offset_secs = -offset_secs;
  } else {
    return fail(NetworkAttestationError::Timestamp, "invalid characters");
  }
  if (!in.at_end()) return fail(NetworkAttestationError::Timestamp, "trailing input");

  if (*month < 1 || *month > 12) return out_of_range();
  if (*day < 1 || *day > days_in_month(*year, *month)) return out_of_range();
  if (*hour > 23 || *minute > 59 || *second > 59) return out_of_range();
  int64_t days = days_from_civil(*year, *month, *day);
  int64_t local = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  return UtcInstant{local - offset_secs, nanos};
}

std::optional<SystemTime> to_system_time(UtcInstant instant) {
  using Rep = SystemTime::duration::rep;
  constexpr Rep kMaxSecs = std::numeric_limits<Rep>::max() / 1'000'000'000 - 1;
  if (instant.secs > kMaxSecs || instant.secs < -kMaxSecs) return std::nullopt;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(instant.secs) + std::chrono::nanoseconds(instant.nanos)));
}

Result<UtcInstant> decode_attested_document(const AttestedNetIdentityDocument& document) {
  auto decoded = decode_base64(document.document);
  if (!decoded)
    return fail(NetworkAttestationError::Document,
                "unable to base64 decode network attested document: the text is not padded "
                "standard base64");
  auto value = json::parse_json_value(*decoded);
  if (!value)
    return fail(
        NetworkAttestationError::Document,
        fmt::format("unable to parse network attested document JSON: {}", value.error().message()));
  const json::JsonObject* object = value->as_object();
  auto member = object ? object->find("expiresAt") : nullptr;
  if (!object || member == object->end())
    return fail(NetworkAttestationError::Document, "no field 'expiresAt' in decoded JSON");
  auto text = member->second.as_string();
  if (!text)
    return fail(NetworkAttestationError::Document,
                "unable to parse field 'expiresAt' in decoded JSON");
  auto instant = parse_rfc3339(*text);
  if (!instant)
    return fail(NetworkAttestationError::Document,
                fmt::format("unable to parse value of 'expiresAt' as valid timestamp: {}",
                            instant.error().message()));
  return *instant;
}

Result<Duration> compute_identity_refresh_delay(const AttestedNetIdentityDocument& document,
                                                SystemTime now) {
  auto expiry = decode_attested_document(document);
  if (!expiry) return pass_error(expiry);
  UtcInstant current = instant_of(now);
  // The expiry is within a few hundred billion seconds of the epoch and so is `now`: no overflow.
  int64_t secs = expiry->secs - current.secs;
  int64_t nanos = static_cast<int64_t>(expiry->nanos) - current.nanos;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  float seconds = (static_cast<float>(secs) + static_cast<float>(nanos) / 1e9f) * 0.8f;
  if (!(seconds > 0.0f))
    return fail(NetworkAttestationError::Expired, "Identity document is already expired.");
  double value = static_cast<double>(seconds);
  if (value >= 1.8e19) return Duration::max();
  double whole = std::floor(value);
  auto ns = static_cast<uint64_t>(std::llround((value - whole) * 1e9));
  return Duration(static_cast<uint64_t>(whole), 0).saturating_add(Duration::from_nanos(ns));
}

std::string_view NetworkAttestationState::name() const noexcept {
  switch (value.index()) {
    case 0:
      return "InitialEmpty";
    case 1:
      return "Current";
    default:
      return "Expired";
  }
}

std::ostream& operator<<(std::ostream& os, const NetworkAttestationState& state) {
  return os << "NetworkAttestationState::" << state.name();
}

NetworkAttestationHandle::NetworkAttestationHandle()
    : shared_state(std::make_shared<SharedState>(std::make_unique<NetworkAttestationState>())) {}

std::ostream& operator<<(std::ostream& os, const NetworkAttestationHandle&) {
  return os << "NetworkAttestationHandle { shared_state: .. }";
}

boost::asio::awaitable<std::optional<AttestedNetIdentityDocument>>
NetworkAttestationHandle::wait_for_document(Duration limit, const Clocks& clocks) const {
  // The state's answer: a document, nothing for good, or "look again".
  struct Look {
    bool settled = false;
    std::optional<AttestedNetIdentityDocument> document;
  };
  auto look = [](std::shared_ptr<SharedState> state) -> boost::asio::awaitable<Look> {
    auto guard = co_await state->read();
    if (const auto* current = std::get_if<NetworkAttestationState::Current>(&guard->value))
      co_return Look{true, current->document};
    if (std::holds_alternative<NetworkAttestationState::Expired>(guard->value))
      co_return Look{true, std::nullopt};
    co_return Look{};
  };
  Look first = co_await look(shared_state);
  if (first.settled) co_return std::move(first.document);
  const MonotonicTime start = clocks.monotonic_now();
  for (;;) {
    if (Duration::from_chrono(clocks.monotonic_now() - start) >= limit) co_return std::nullopt;
    Look again = co_await look(shared_state);
    if (again.settled) co_return std::move(again.document);
    if (!co_await clocks.sleep_for(kNetworkDocumentPollInterval)) co_return std::nullopt;
  }
}

boost::asio::awaitable<Result<AttestedNetIdentityDocument>> obtain_network_identity_document(
    NetworkAttestationTask& task) {
  auto serial = co_await task.serial_number->get();
  if (!serial)
    co_return fail(NetworkAttestationError::SerialNumber,
                   fmt::format("Unable to retrieve the system serial number; Cause: {}",
                               chain_of(serial.error())));
  std::shuffle(task.attestor_urls.begin(), task.attestor_urls.end(), shuffle_generator());
  const bool several = task.attestor_urls.size() > 1;
  for (const url::Url& attestor : task.attestor_urls) {
    auto document = co_await ask_attestor(attestor, *serial, task.request_timeout, task.client);
    if (document) co_return std::move(*document);
    if (!several) co_return pass_error(document);
    kLog.error("{}", chain_of(document.error()));
  }
  co_return fail(
      NetworkAttestationError::NoAttestor,
      "Unable to obtain an identity document from any of the configured network attestor URLs.");
}

boost::asio::awaitable<void> fetch_network_identity_document(NetworkAttestationTask task) {
  const Clocks& clocks = *task.client->clocks();
  for (;;) {
    auto document = co_await obtain_network_identity_document(task);
    Result<Duration> delay = document ? compute_identity_refresh_delay(*document, clocks.wall_now())
                                      : Result<Duration>(pass_error(document));
    if (delay) {
      {
        auto guard = co_await task.state->write();
        guard->value = NetworkAttestationState::Current{std::move(*document)};
      }
      task.backoff.reset();
      kLog.info("Obtained network identity document. Will refresh it in {}s", delay->secs());
      if (!co_await clocks.sleep_for(*delay)) co_return;
      continue;
    }
    {
      auto guard = co_await task.state->write();
      if (auto* current = std::get_if<NetworkAttestationState::Current>(&guard->value)) {
        auto expiry = decode_attested_document(current->document);
        if (expiry && *expiry < instant_of(clocks.wall_now()))
          guard->value = NetworkAttestationState::Expired{std::move(current->document)};
      }
      next_backoff(task.backoff);
      kLog.error("{}; Will attempt to acquire network identity document again in {}s",
                 chain_of(delay.error()), task.backoff.current.secs());
    }
    if (!co_await clocks.sleep_for(task.backoff.current)) co_return;
  }
}

boost::asio::awaitable<bool> NetworkAttestationHandle::stop(const Clocks& clocks, Duration limit) {
  co_return co_await refresh->drain(clocks, limit);
}

boost::asio::awaitable<std::shared_ptr<NetworkAttestationHandle>> start_network_attestation(
    std::vector<url::Url> attestor_urls, Duration request_timeout, ExponentialBackoff backoff,
    std::shared_ptr<SerialNumberGathering> serial_number, std::shared_ptr<MetadataClient> client) {
  auto handle = std::make_shared<NetworkAttestationHandle>();
  NetworkAttestationTask task{
      std::move(attestor_urls),
      request_timeout,
      backoff,
      handle->shared_state,
      serial_number ? std::move(serial_number) : std::make_shared<WmiSerialNumberGathering>(),
      client ? std::move(client) : MetadataClient::process_wide(),
  };
  auto executor = co_await boost::asio::this_coro::executor;
  handle->refresh->spawn(executor, fetch_network_identity_document(std::move(task)));
  kLog.debug("Spawned network identity attestion refresh task.");
  co_return handle;
}

boost::asio::awaitable<std::optional<AttestedNetIdentityDocument>> gather_network_attested_document(
    AssessmentCache& cache, RwLocked<RetryBackoff>& gate, const NetworkAttestationHandle& handle) {
  if (auto cached = co_await cache.cached_if_unexpired(cache.network_identity_document))
    co_return cached;
  {
    auto guard = co_await gate.read();
    if (!guard->should_attempt()) co_return std::nullopt;
  }
  kGatherLog.debug("Getting network attested document.");
  auto document = co_await handle.wait_for_document(kNetworkDocumentWaitLimit, *cache.clocks());
  {
    auto guard = co_await gate.write();
    guard->record_attempt(document.has_value());
  }
  if (!document) co_return std::nullopt;
  auto expiry = decode_attested_document(*document);
  if (!expiry) {
    kGatherLog.error(
        "Failed to write network attested document to cache: retrieving expiration from the "
        "network attested document failed; skipping attestation-document caching: {}",
        chain_of(expiry.error()));
    co_return document;
  }
  auto until = to_system_time(*expiry);
  if (!until) {
    kGatherLog.error(
        "Failed to write network attested document to cache: its expiration lies outside the "
        "range of the system clock");
    co_return document;
  }
  co_await cache.store_until(cache.network_identity_document, *document, *until);
  kGatherLog.debug("Cached network attested document.");
  co_return document;
}

}  // namespace kestro::assessment
