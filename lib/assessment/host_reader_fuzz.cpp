// Feeds arbitrary bytes to the host-fact readers: the CrowdStrike record's JSON reader and the
// bytes-to-text conversion. Every reading ends in a value or an error; a record read writes back
// into the same form, and the conversion succeeds exactly for UTF-8, keeping every byte.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "assessment/host_sources.hpp"
#include "assessment/host_writer.hpp"
#include "base/error.hpp"
#include "base/unicode.hpp"
#include "json/value.hpp"

using namespace kestro::assessment;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto sensor = read_crowdstrike_falcon_assessment(text)) {
    HostAssessment host;
    host.sensors = SensorAssessments{*sensor};
    std::string out;
    if (!write_host_assessment(out, host) || !kestro::json::parse_json_value(out))
      kestro::fatal("a record read does not write back as JSON");
  }
  auto converted = bytes_to_utf8(std::vector<uint8_t>(data, data + size));
  if (converted.has_value() != kestro::unicode::is_valid_utf8(text))
    kestro::fatal("the conversion disagrees with the UTF-8 check");
  if (converted && *converted != text) kestro::fatal("the conversion changed the bytes");
  if (!converted && converted.error().message().find("utf-8") == std::string::npos)
    kestro::fatal("the conversion's error does not name the decoding");
  return 0;
}
