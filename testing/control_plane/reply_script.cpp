#include "control_plane/reply_script.hpp"

#include <array>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include "base/ascii.hpp"
#include "base/base64.hpp"
#include "controlplane/proto/kestro.pb.h"
#include "json/record.hpp"
#include "json/source.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kestro::testing {
namespace {

using json::TextSource;

constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

std::optional<std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Metadata as gRPC accepts it: lower-case key characters, printable ASCII values unless binary.
std::optional<std::string> metadata_problem(std::string_view key, std::string_view value) {
  if (key.empty()) return "an empty metadata key";
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok)
      return fmt::format("metadata key `{}` is not lower-case letters, digits, -, _ or .", key);
  }
  if (key.starts_with("grpc-") || key.starts_with(':')) {
    return fmt::format("metadata key `{}` is reserved", key);
  }
  if (key.ends_with("-bin")) return std::nullopt;
  if (!ascii::is_visible_or_space(value)) {
    return fmt::format("metadata value of `{}` holds a byte outside printable ASCII", key);
  }
  return std::nullopt;
}

class ScriptReader {
 public:
  explicit ScriptReader(TextSource& src) : src_(src) {}

  bool read(ReplyScript& out) {
    std::set<std::string, std::less<>> seen;
    return src_.read_map("a map of method names to lists of replies", [&](std::string_view key,
                                                                          TextSource& value) {
      std::string method(key);
      if (!new_response(method)) {
        return value.fail_data_here(fmt::format("unknown method `{}`, expected one of {}", method,
                                                fmt::join(service_method_names(), ", ")));
      }
      if (!seen.insert(method).second) {
        return value.fail_data_here(fmt::format("duplicate method `{}`", method));
      }
      auto& replies = out.replies[method];
      return value.read_list([&](TextSource& element) {
        ScriptedReply reply;
        if (!read_reply(method, element, reply)) return false;
        replies.push_back(std::move(reply));
        return true;
      });
    });
  }

 private:
  // One payload field ("message", "raw_base64", "raw_hex") into `out`.
  bool read_payload_field(std::string_view method, std::string_view key, TextSource& value,
                          std::string& out) {
    if (key == "message") {
      json::JsonValue v;
      if (!value.read_json_value(v)) return false;
      if (!v.as_object()) return value.fail_data("a message is a JSON object");
      auto message = new_response(method);
      google::protobuf::util::JsonParseOptions options;
      auto status = google::protobuf::util::JsonStringToMessage(
          json::to_compact_json(v, json::NumberForm::source_text), message.get(), options);
      if (!status.ok()) {
        return value.fail_data(fmt::format("not a {}: {}", message->GetDescriptor()->name(),
                                           std::string(status.message())));
      }
      out = message->SerializeAsString();
      return true;
    }
    std::string_view text;
    if (!value.read_string(text)) return false;
    auto bytes = key == "raw_hex" ? decode_hex(text) : decode_base64(text);
    if (!bytes) {
      return value.fail_data(key == "raw_hex" ? "raw_hex is not an even number of hex digits"
                                              : "raw_base64 is not valid base64");
    }
    out = std::move(*bytes);
    return true;
  }

  static bool is_payload_key(std::string_view key) {
    return key == "message" || key == "raw_base64" || key == "raw_hex";
  }

  bool read_stream_element(std::string_view method, TextSource& src, std::string& out) {
    bool have = false;
    bool ok = src.read_map("a stream message", [&](std::string_view key, TextSource& value) {
      if (!is_payload_key(key)) {
        return value.fail_data_here(
            fmt::format("unknown field `{}`, expected one of message, raw_base64, raw_hex", key));
      }
      if (have) return value.fail_data_here("a stream message has one payload");
      have = true;
      return read_payload_field(method, key, value, out);
    });
    if (ok && !have) return src.fail_data("a stream message needs message, raw_base64 or raw_hex");
    return ok;
  }

  bool read_metadata(TextSource& src, std::vector<std::pair<std::string, std::string>>& out) {
    return src.read_map("a map of metadata", [&](std::string_view k, TextSource& value) {
      std::string key(k);
      std::string_view text;
      if (!value.read_string(text)) return false;
      if (auto problem = metadata_problem(key, text)) return value.fail_data(*problem);
      std::string v(text);
      if (key.ends_with("-bin")) {
        auto bytes = decode_base64(v);
        if (!bytes) return value.fail_data(fmt::format("metadata `{}` is not valid base64", key));
        v = std::move(*bytes);
      }
      out.emplace_back(std::move(key), std::move(v));
      return true;
    });
  }

  bool read_code(TextSource& src, grpc::StatusCode& out) {
    json::JsonValue v;
    if (!src.read_json_value(v)) return false;
    if (auto n = v.as_number(); n && n->as_u64() && *n->as_u64() < kCodeNames.size()) {
      out = static_cast<grpc::StatusCode>(*n->as_u64());
      return true;
    }
    if (auto s = v.as_string()) {
      for (size_t i = 0; i < kCodeNames.size(); ++i) {
        if (*s == kCodeNames[i]) {
          out = static_cast<grpc::StatusCode>(i);
          return true;
        }
      }
    }
    return src.fail_data("a status code is 0..16 or a name such as \"UNAVAILABLE\"");
  }

  bool read_reply(const std::string& method, TextSource& src, ScriptedReply& reply) {
    static constexpr std::string_view kKeys =
        "message, raw_base64, raw_hex, no_message, code, status_message, initial_metadata, "
        "trailing_metadata, trailers_only, delay_ms, stream, hang";
    const bool streaming = method == "GetCommands";
    std::set<std::string, std::less<>> seen;
    std::optional<std::string> payload_key;
    bool ok = src.read_map("a reply", [&](std::string_view k, TextSource& value) {
      std::string key(k);
      if (!seen.insert(key).second) {
        return value.fail_data_here(fmt::format("duplicate field `{}`", key));
      }
      if (is_payload_key(key) || key == "no_message") {
        if (streaming) {
          return value.fail_data_here("GetCommands replies give their messages in `stream`");
        }
        if (payload_key) {
          return value.fail_data_here(
              fmt::format("`{}` and `{}`: a reply has one payload", *payload_key, key));
        }
        payload_key = key;
        if (key == "no_message") {
          bool b = false;
          if (!value.read_bool(b)) return false;
          if (b) reply.message.reset();
          return true;
        }
        std::string bytes;
        if (!read_payload_field(method, key, value, bytes)) return false;
        reply.message = std::move(bytes);
        return true;
      }
      if (key == "code") return read_code(value, reply.code);
      if (key == "status_message") {
        std::string_view text;
        if (!value.read_string(text)) return false;
        reply.status_message.assign(text);
        return true;
      }
      if (key == "initial_metadata") return read_metadata(value, reply.initial_metadata);
      if (key == "trailing_metadata") return read_metadata(value, reply.trailing_metadata);
      if (key == "trailers_only") return value.read_bool(reply.trailers_only);
      if (key == "delay_ms") {
        uint64_t ms = 0;
        if (!value.read_unsigned(ms, 3'600'000, "milliseconds up to an hour")) return false;
        reply.delay = std::chrono::milliseconds(ms);
        return true;
      }
      if ((key == "stream" || key == "hang") && !streaming) {
        return value.fail_data_here(fmt::format("`{}` is for GetCommands only", key));
      }
      if (key == "stream") {
        return value.read_list([&](TextSource& element) {
          std::string bytes;
          if (!read_stream_element(method, element, bytes)) return false;
          reply.stream.push_back(std::move(bytes));
          return true;
        });
      }
      if (key == "hang") return value.read_bool(reply.hang);
      return value.fail_data_here(
          fmt::format("unknown field `{}`, expected one of {}", key, kKeys));
    });
    if (!ok) return false;
    if (reply.trailers_only && reply.code == grpc::StatusCode::OK) {
      return src.fail_data("a trailers-only reply needs a status code other than OK");
    }
    if (reply.trailers_only) reply.message.reset();
    return true;
  }

  TextSource& src_;
};

}  // namespace

Result<ReplyScript> read_reply_script(std::string_view text) {
  json::JsonTextReader reader(text);
  TextSource src(reader);
  ReplyScript out;
  ScriptReader script(src);
  if (!script.read(out) || !reader.finish()) return std::unexpected(reader.take_error().to_error());
  return out;
}

namespace {

// Each method with its request and response message types.
struct ServiceMethod {
  std::string_view name;
  std::unique_ptr<google::protobuf::Message> (*request)();
  std::unique_ptr<google::protobuf::Message> (*response)();
};

template <typename Message>
std::unique_ptr<google::protobuf::Message> make() {
  return std::make_unique<Message>();
}

constexpr ServiceMethod kServiceMethods[] = {
    {"GetCommands", make<kestro::CommandRequest>, make<kestro::CommandResponse>},
    {"GetConfiguration", make<kestro::ConfigurationRequest>, make<kestro::ConfigurationResponse>},
    {"GetPolicy", make<kestro::PolicyRequest>, make<kestro::PolicyResponse>},
    {"GetCredentials", make<kestro::CredentialsRequest>, make<kestro::CredentialsResponse>},
    {"GetCertificate", make<kestro::CertificateRequest>, make<kestro::CertificateResponse>},
    {"ReportEvents", make<kestro::EventRequests>, make<kestro::EventResponse>},
    {"GetAssignedServerWorkloads", make<kestro::AssignedServerWorkloadsRequest>,
     make<kestro::AssignedServerWorkloadsResponse>},
};

const ServiceMethod* find_method(std::string_view name) {
  for (const auto& method : kServiceMethods) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

}  // namespace

const std::vector<std::string>& service_method_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& method : kServiceMethods) out.emplace_back(method.name);
    return out;
  }();
  return names;
}

std::unique_ptr<google::protobuf::Message> new_request(std::string_view m) {
  const ServiceMethod* method = find_method(m);
  return method ? method->request() : nullptr;
}

std::unique_ptr<google::protobuf::Message> new_response(std::string_view m) {
  const ServiceMethod* method = find_method(m);
  return method ? method->response() : nullptr;
}

std::string call_record_line(const RecordedCall& call,
                             std::chrono::system_clock::time_point received) {
  json::JsonObject o;
  o.emplace("method", call.method);
  o.emplace("authority", call.authority);
  if (call.authorization) {
    json::JsonObject a;
    const std::string& v = *call.authorization;
    auto space = v.find(' ');
    a.emplace("count", static_cast<uint64_t>(call.authorization_count));
    a.emplace("scheme", space == std::string::npos ? std::string() : v.substr(0, space));
    a.emplace("length", static_cast<uint64_t>(v.size()));
    o.emplace("authorization", std::move(a));
  } else {
    o.emplace("authorization", nullptr);
  }
  if (call.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*call.deadline - received);
    o.emplace("deadline_ms", static_cast<int64_t>(left.count()));
  } else {
    o.emplace("deadline_ms", nullptr);
  }
  o.emplace("request_bytes", static_cast<uint64_t>(call.request.size()));
  json::JsonValue decoded;
  std::string name = call.method.substr(call.method.rfind('/') + 1);
  if (auto message = new_request(name); message && message->ParseFromString(call.request)) {
    std::string text;
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    if (google::protobuf::util::MessageToJsonString(*message, &text, options).ok()) {
      if (auto v = json::parse_json_value(text)) decoded = std::move(*v);
    }
  }
  if (decoded.is_null()) o.emplace("request_base64", encode_base64(call.request));
  o.emplace("request", std::move(decoded));
  return json::to_compact_json(json::JsonValue(std::move(o)), json::NumberForm::source_text);
}

}  // namespace kestro::testing
