// Feeds arbitrary bytes to the readers of what attestors and the agent controller send: the
// network identity document reply, the expiry inside a signed statement (as base64 and as raw
// RFC 3339 text), the Kerberos document's expiry and the controller's WWW-Authenticate value.
// Every reading ends in a value or an error; a delay is never zero.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "assessment/kerberos.hpp"
#include "assessment/network_attestation.hpp"
#include "base/base64.hpp"
#include "base/error.hpp"

using namespace kestro::assessment;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto document = read_attested_net_identity_document(text)) {
    (void)decode_attested_document(*document);
    if (auto delay = compute_identity_refresh_delay(*document, kestro::SystemTime{}))
      if (delay->is_zero()) kestro::fatal("a refresh delay of zero");
  }
  // The same bytes as the signed statement itself.
  AttestedNetIdentityDocument statement{kestro::encode_base64(text), "s", "a", "c", std::nullopt};
  if (auto expiry = decode_attested_document(statement)) (void)to_system_time(*expiry);
  if (auto instant = parse_rfc3339(text))
    if (instant->nanos >= 1'000'000'000) kestro::fatal("nanoseconds out of range");
  (void)kerberos_document_expiry({kestro::encode_base64(text), "s"});
  (void)kerberos_document_expiry({std::string(text), "s"});
  (void)read_negotiate_answer(text);
  return 0;
}
