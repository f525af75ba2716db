#pragma once
// The reply script of the fake control plane executable, and the JSON line it records per call.
//
// A script is a JSON object keyed by method name; each method has a list of replies, taken in
// order by its calls, the last one repeating:
//
//   {
//     "GetPolicy": [
//       {"message": {"policy": "{}"}, "initial_metadata": {"x-head": "1"},
//        "trailing_metadata": {"cache-control": "max-age=60"}, "delay_ms": 20},
//       {"code": "UNAVAILABLE", "status_message": "down", "trailers_only": true},
//       {"no_message": true},
//       {"raw_hex": "0a05"}
//     ],
//     "GetCommands": [{"stream": [{"message": {"ping": {}}}, {"raw_base64": "CgA="}],
//                      "hang": true}]
//   }
//
// Reply fields: one payload ("message": the response in protobuf's JSON mapping, "raw_base64",
// "raw_hex", or "no_message": true for OK without a message; none means an empty message),
// "code" (0..16 or a name such as "NOT_FOUND"), "status_message", "initial_metadata" and
// "trailing_metadata" (objects of texts; a key may repeat; "-bin" keys take base64 values),
// "trailers_only", "delay_ms", and for GetCommands "stream" (payload objects) and "hang". An
// unknown method or field, two payloads, or a message that does not fit the method's response
// type fails with the line and column.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "control_plane/fake_control_plane.hpp"
#include "json/error.hpp"

namespace kestro::testing {

struct ReplyScript {
  // By method name ("GetPolicy"); a method without replies answers OK with an empty message.
  std::map<std::string, std::vector<ScriptedReply>, std::less<>> replies;
};

Result<ReplyScript> read_reply_script(std::string_view text);

// The seven method names of the service.
const std::vector<std::string>& service_method_names();
// A new, empty request or response message of a method; null for an unknown method.
std::unique_ptr<google::protobuf::Message> new_request(std::string_view method_name);
std::unique_ptr<google::protobuf::Message> new_response(std::string_view method_name);

// One call as a JSON line (no newline): method, `:authority`, the authorization header's
// presence, count, scheme and length (never its value), the deadline's milliseconds left at
// `received`, and the request decoded (protobuf's JSON mapping, proto field names) or, when it
// does not decode, its bytes in base64.
std::string call_record_line(const RecordedCall& call,
                             std::chrono::system_clock::time_point received);

}  // namespace kestro::testing
