#pragma once
// Network attestation: a network attestor vouches for this machine with a signed identity
// document, asked for by the machine's firmware serial number. A background refresh task keeps
// the latest document in a shared state and renews it at 80 % of its remaining life; gathering
// runs read the state through a `NetworkAttestationHandle` and cache the document until its own
// `expiresAt`.
//
//   auto handle = co_await start_network_attestation(urls, Duration::from_secs(5), backoff);
//   auto document = co_await handle->wait_for_document(Duration::from_secs(2), *clocks);
//
// The refresh task runs until its io_context stops; there is no stop operation and dropping every
// handle does not end it. It logs under `kestro_assessment::network_attestation`; the document's
// texts never appear in a log line.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assessment/cache.hpp"
#include "assessment/gatherers.hpp"
#include "assessment/metadata.hpp"
#include "assessment/model.hpp"
#include "assessment/retry_gate.hpp"
#include "base/async_rwlock.hpp"
#include "base/backoff.hpp"
#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/task_group.hpp"
#include "url/url.hpp"

namespace kestro::assessment {

// Reads an attestor's reply body: an object with `document`, `signature`, `signatureAlg` and
// `certSerial` (required) and `certFingerprint` (missing or null: none), other keys skipped, a
// repeated key an error; or an array of the five values in that order. Only whitespace may follow.
Result<AttestedNetIdentityDocument> read_attested_net_identity_document(std::string_view bytes);

// `base` with its path replaced by the absolute `path` and without query or fragment: the
// resolution of an absolute-path reference. Fails for a URL with an opaque path ("mailto:x").
Result<url::Url> with_absolute_path(const url::Url& base, std::string_view path);

// An instant in UTC: seconds since 1970-01-01T00:00:00Z (negative before) and nanoseconds.
struct UtcInstant {
  int64_t secs = 0;
  uint32_t nanos = 0;
  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

// An RFC 3339 date-time ("2026-03-01T12:00:00.5+02:00"; "t" or a space may separate date and
// time, "z" may stand for "Z") as a UTC instant. Errors describe the fault: "invalid characters",
// "premature end of input", "trailing input" or "input is out of range".
Result<UtcInstant> parse_rfc3339(std::string_view text);

// The instant as a system time; nothing when the system clock cannot represent it.
std::optional<SystemTime> to_system_time(UtcInstant instant);

// The `expiresAt` of the document's signed statement (standard base64 of a JSON object).
Result<UtcInstant> decode_attested_document(const AttestedNetIdentityDocument& document);

// The pause before the next refresh: 80 % (single precision, as the attestors' clients compute
// it) of the time from `now` to the document's expiry. "Identity document is already expired."
// when that is not positive.
Result<Duration> compute_identity_refresh_delay(const AttestedNetIdentityDocument& document,
                                                SystemTime now);

// What the refresh task has published.
struct NetworkAttestationState {
  struct InitialEmpty {};
  struct Current {
    AttestedNetIdentityDocument document;
  };
  struct Expired {
    AttestedNetIdentityDocument document;
  };
  std::variant<InitialEmpty, Current, Expired> value;

  std::string_view name() const noexcept;  // "InitialEmpty", "Current" or "Expired"
};
// "NetworkAttestationState::<name>"; the document is never shown.
std::ostream& operator<<(std::ostream& os, const NetworkAttestationState& state);

// A gathering run's access to the published state. Copies share the one state.
class NetworkAttestationHandle {
 public:
  using SharedState = RwLocked<NetworkAttestationState>;

  // A handle over a new `InitialEmpty` state with no task behind it.
  NetworkAttestationHandle();
  explicit NetworkAttestationHandle(std::shared_ptr<SharedState> state)
      : shared_state(std::move(state)) {}

  // A copy of the current document. While the state is `InitialEmpty` it looks again every
  // 20 ms (the lock released meanwhile) until `limit` has passed on `clocks`' monotonic clock;
  // `Expired` gives nothing at once.
  boost::asio::awaitable<std::optional<AttestedNetIdentityDocument>> wait_for_document(
      Duration limit, const Clocks& clocks) const;

  // Stops the refresh task (`start_network_attestation`) and waits for it: a graceful cancel
  // (its wait between attempts ends), a forced one after `limit`. True when it ended in time.
  boost::asio::awaitable<bool> stop(const Clocks& clocks, Duration limit);

  std::shared_ptr<SharedState> shared_state;
  // The refresh task, when one was started for this handle.
  std::shared_ptr<TaskGroup> refresh = std::make_shared<TaskGroup>();
};

inline constexpr Duration kNetworkDocumentPollInterval = Duration::from_millis(20);
inline constexpr Duration kNetworkDocumentWaitLimit = Duration::from_secs(2);

// What the refresh task works with; it owns all of it for its whole life.
struct NetworkAttestationTask {
  std::vector<url::Url> attestor_urls;  // shuffled in place each cycle
  Duration request_timeout;
  ExponentialBackoff backoff;
  std::shared_ptr<NetworkAttestationHandle::SharedState> state;
  std::shared_ptr<SerialNumberGathering> serial_number;
  std::shared_ptr<MetadataClient> client;  // its clocks time the requests and the sleeps
};

// The refresh task: asks the attestors in a freshly shuffled order until one answers with a
// document, publishes it, sleeps 80 % of its remaining life, and again; after a failed cycle it
// marks a lapsed document `Expired` and waits the back-off. Never returns.
boost::asio::awaitable<void> fetch_network_identity_document(NetworkAttestationTask task);

// One cycle of the refresh task: the document, or the cycle's error (its text is what the task
// logs). `attestor_urls` is shuffled in place.
boost::asio::awaitable<Result<AttestedNetIdentityDocument>> obtain_network_identity_document(
    NetworkAttestationTask& task);

// Creates the state and spawns the refresh task on the calling coroutine's executor, with the
// machine's firmware serial number and the process-wide metadata client unless given others.
boost::asio::awaitable<std::shared_ptr<NetworkAttestationHandle>> start_network_attestation(
    std::vector<url::Url> attestor_urls, Duration request_timeout, ExponentialBackoff backoff,
    std::shared_ptr<SerialNumberGathering> serial_number = nullptr,
    std::shared_ptr<MetadataClient> client = nullptr);

// The network-document step of a gathering run: the cached document while fresh; else, when the
// gate allows, the handle's document (waiting up to 2 s for a first one), recorded with the gate
// and cached until its `expiresAt`. Nothing when the gate is closed or no document is there.
boost::asio::awaitable<std::optional<AttestedNetIdentityDocument>> gather_network_attested_document(
    AssessmentCache& cache, RwLocked<RetryBackoff>& gate, const NetworkAttestationHandle& handle);

}  // namespace kestro::assessment
