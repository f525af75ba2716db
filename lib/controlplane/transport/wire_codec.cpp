#include "controlplane/transport/wire_codec.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace kestro::controlplane {
namespace {

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType t) {
  switch (t) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "";
}

constexpr uint32_t kRecursionLimit = 100;

// ---- encoding ----

void put_varint(std::string& out, uint64_t v) {
  char buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

void put_string_always(std::string& out, uint32_t tag, std::string_view s) {
  put_varint(out, (uint64_t{tag} << 3) | 2);
  put_varint(out, s.size());
  out.append(s);
}

void put_string(std::string& out, uint32_t tag, std::string_view s) {
  if (!s.empty()) put_string_always(out, tag, s);
}

size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// ---- decoding ----

class Reader {
 public:
  explicit Reader(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool has_remaining() const { return p_ != end_; }

  // Up to ten bytes; the tenth may only hold the top bit of a 64-bit value.
  bool varint(uint64_t& out) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return false;
      uint8_t b = *p_++;
      if (i == 9 && b > 1) return false;
      v |= uint64_t{static_cast<uint8_t>(b & 0x7F)} << (7 * i);
      if (b < 0x80) {
        out = v;
        return true;
      }
    }
    return false;
  }
  void advance(size_t n) { p_ += n; }
  std::string_view take(size_t n) {
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// A decode failure while it unwinds: the description and the fields being decoded, innermost
// first; the public calls answer it as a `WireError::Malformed` with `text()` as the message.
struct DecodeError {
  struct Field {
    std::string_view message;
    std::string_view field;
  };
  std::string description;
  std::vector<Field> path;

  // "failed to decode Protobuf message: M.f: ...: description"
  std::string text() const;
};

DecodeError error(std::string description) { return DecodeError{std::move(description), {}}; }

using Step = std::expected<void, DecodeError>;

Step read_varint(Reader& r, uint64_t& out) {
  if (!r.varint(out)) return std::unexpected(error("invalid varint"));
  return {};
}

struct Key {
  uint32_t tag;
  WireType wire_type;
};

std::expected<Key, DecodeError> read_key(Reader& r) {
  uint64_t key = 0;
  if (auto s = read_varint(r, key); !s) return pass_error(s);
  if (key > 0xFFFFFFFFu) return std::unexpected(error(fmt::format("invalid key value: {}", key)));
  uint64_t wt = key & 7;
  if (wt > 5) return std::unexpected(error(fmt::format("invalid wire type value: {}", wt)));
  auto tag = static_cast<uint32_t>(key >> 3);
  if (tag == 0) return std::unexpected(error("invalid tag value: 0"));
  return Key{tag, static_cast<WireType>(wt)};
}

Step check_wire_type(WireType expected, WireType actual) {
  if (expected == actual) return {};
  return std::unexpected(error(fmt::format("invalid wire type: {} (expected {})",
                                           wire_type_name(actual), wire_type_name(expected))));
}

// Skips one field of an unknown tag. A skip that starts with no budget left fails.
Step skip_field(Reader& r, Key key, uint32_t budget) {
  if (budget == 0) return std::unexpected(error("recursion limit reached"));
  uint64_t len = 0;
  switch (key.wire_type) {
    case WireType::Varint:
      if (auto s = read_varint(r, len); !s) return s;
      len = 0;
      break;
    case WireType::SixtyFourBit:
      len = 8;
      break;
    case WireType::ThirtyTwoBit:
      len = 4;
      break;
    case WireType::LengthDelimited:
      if (auto s = read_varint(r, len); !s) return s;
      break;
    case WireType::StartGroup:
      for (;;) {
        auto inner = read_key(r);
        if (!inner) return pass_error(inner);
        if (inner->wire_type == WireType::EndGroup) {
          if (inner->tag != key.tag) return std::unexpected(error("unexpected end group tag"));
          break;
        }
        if (auto s = skip_field(r, *inner, budget - 1); !s) return s;
      }
      len = 0;
      break;
    case WireType::EndGroup:
      return std::unexpected(error("unexpected end group tag"));
  }
  if (len > r.remaining()) return std::unexpected(error("buffer underflow"));
  r.advance(static_cast<size_t>(len));
  return {};
}

Step merge_string(Reader& r, WireType wt, std::string& out) {
  if (auto s = check_wire_type(WireType::LengthDelimited, wt); !s) return s;
  uint64_t len = 0;
  if (auto s = read_varint(r, len); !s) return s;
  if (len > r.remaining()) return std::unexpected(error("buffer underflow"));
  auto bytes = r.take(static_cast<size_t>(len));
  if (!unicode::is_valid_utf8(bytes)) {
    return std::unexpected(error("invalid string value: data is not UTF-8 encoded"));
  }
  out.assign(bytes);
  return {};
}

Step merge_optional_string(Reader& r, WireType wt, std::optional<std::string>& out) {
  if (!out) out.emplace();
  return merge_string(r, wt, *out);
}

Step merge_varint(Reader& r, WireType wt, uint64_t& out) {
  if (auto s = check_wire_type(WireType::Varint, wt); !s) return s;
  return read_varint(r, out);
}

// A message's field decoder: given the key, decodes one field into the message, or returns
// false in `known` for a tag the message does not define.
template <class Message>
struct Fields;

// Reads fields until `limit` bytes remain; unknown ones are skipped.
template <class Message>
Step merge_fields(Reader& r, Message& m, size_t limit, uint32_t budget) {
  while (r.remaining() > limit) {
    auto key = read_key(r);
    if (!key) return pass_error(key);
    if (auto s = Fields<Message>::merge(r, m, *key, budget); !s) return s;
  }
  return {};
}

// A nested message of a length-delimited field, decoded with one level less.
template <class Message>
Step merge_message(Reader& r, WireType wt, Message& m, uint32_t budget) {
  if (auto s = check_wire_type(WireType::LengthDelimited, wt); !s) return s;
  if (budget == 0) return std::unexpected(error("recursion limit reached"));
  uint64_t len = 0;
  if (auto s = read_varint(r, len); !s) return s;
  size_t remaining = r.remaining();
  if (len > remaining) return std::unexpected(error("buffer underflow"));
  size_t limit = remaining - static_cast<size_t>(len);
  if (auto s = merge_fields(r, m, limit, budget - 1); !s) return s;
  if (r.remaining() != limit) return std::unexpected(error("delimited length exceeded"));
  return {};
}

// Adds the field being decoded to a failure's path.
Step in_field(Step s, std::string_view message, std::string_view field) {
  if (!s) s.error().path.push_back({message, field});
  return s;
}

template <>
struct Fields<PolicyResponse> {
  static Step merge(Reader& r, PolicyResponse& m, Key k, uint32_t budget) {
    if (k.tag == 1)
      return in_field(merge_string(r, k.wire_type, m.policy), "PolicyResponse", "policy");
    return skip_field(r, k, budget);
  }
};

template <>
struct Fields<CommandResponse> {
  static Step merge(Reader& r, CommandResponse& m, Key k, uint32_t budget) {
    if (k.tag == 1) {
      uint64_t v = 0;
      auto s = merge_varint(r, k.wire_type, v);
      if (s) m.command = static_cast<CommandType>(static_cast<int32_t>(static_cast<uint32_t>(v)));
      return in_field(std::move(s), "CommandResponse", "command");
    }
    return skip_field(r, k, budget);
  }
};

template <>
struct Fields<ConfigurationResponse> {
  static Step merge(Reader& r, ConfigurationResponse& m, Key k, uint32_t budget) {
    if (k.tag == 1) {
      return in_field(merge_string(r, k.wire_type, m.configuration), "ConfigurationResponse",
                      "configuration");
    }
    return skip_field(r, k, budget);
  }
};

template <>
struct Fields<CertificateResponse> {
  static Step merge(Reader& r, CertificateResponse& m, Key k, uint32_t budget) {
    if (k.tag == 1) {
      return in_field(merge_string(r, k.wire_type, m.certificate_chain), "CertificateResponse",
                      "certificate_chain");
    }
    return skip_field(r, k, budget);
  }
};

template <>
struct Fields<CredentialsResponse> {
  static Step merge(Reader& r, CredentialsResponse& m, Key k, uint32_t budget) {
    if (k.tag == 1) {
      return in_field(merge_string(r, k.wire_type, m.credentials), "CredentialsResponse",
                      "credentials");
    }
    return skip_field(r, k, budget);
  }
};

template <>
struct Fields<EventResponse> {
  static Step merge(Reader& r, EventResponse&, Key k, uint32_t budget) {
    return skip_field(r, k, budget);
  }
};

template <>
struct Fields<AssignedServerWorkloadServiceEndpoint> {
  static Step merge(Reader& r, AssignedServerWorkloadServiceEndpoint& m, Key k, uint32_t budget) {
    constexpr std::string_view kName = "AssignedServerWorkloadServiceEndpoint";
    switch (k.tag) {
      case 1:
        return in_field(merge_string(r, k.wire_type, m.application_protocol), kName,
                        "application_protocol");
      case 2: {
        uint64_t v = 0;
        auto s = merge_varint(r, k.wire_type, v);
        if (s) m.tls = v != 0;
        return in_field(std::move(s), kName, "tls");
      }
      case 3:
        return in_field(merge_string(r, k.wire_type, m.transport_protocol), kName,
                        "transport_protocol");
      case 4:
        return in_field(merge_string(r, k.wire_type, m.host), kName, "host");
      case 5: {
        uint64_t v = 0;
        auto s = merge_varint(r, k.wire_type, v);
        if (s) m.port = static_cast<uint32_t>(v);
        return in_field(std::move(s), kName, "port");
      }
      case 6:
        return in_field(merge_optional_string(r, k.wire_type, m.http_path), kName, "http_path");
      default:
        return skip_field(r, k, budget);
    }
  }
};

template <>
struct Fields<AssignedServerWorkload> {
  static Step merge(Reader& r, AssignedServerWorkload& m, Key k, uint32_t budget) {
    constexpr std::string_view kName = "AssignedServerWorkload";
    switch (k.tag) {
      case 1:
        return in_field(merge_string(r, k.wire_type, m.id), kName, "id");
      case 2:
        return in_field(merge_string(r, k.wire_type, m.name), kName, "name");
      case 3: {
        if (!m.service_endpoint) m.service_endpoint.emplace();
        return in_field(merge_message(r, k.wire_type, *m.service_endpoint, budget), kName,
                        "service_endpoint");
      }
      default:
        return skip_field(r, k, budget);
    }
  }
};

template <>
struct Fields<AssignedServerWorkloadsResponse> {
  static Step merge(Reader& r, AssignedServerWorkloadsResponse& m, Key k, uint32_t budget) {
    if (k.tag == 1) {
      AssignedServerWorkload w;
      auto s = merge_message(r, k.wire_type, w, budget);
      if (s) m.workloads.push_back(std::move(w));
      return in_field(std::move(s), "AssignedServerWorkloadsResponse", "workloads");
    }
    return skip_field(r, k, budget);
  }
};

template <class Message>
Result<Message> decode(std::string_view bytes) {
  Reader r(bytes);
  Message m;
  if (auto s = merge_fields(r, m, 0, kRecursionLimit); !s) {
    return fail(WireError::Malformed, s.error().text());
  }
  return m;
}

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& f : path) {
    out.append(f.message).append(".").append(f.field).append(": ");
  }
  out.append(description);
  return out;
}

}  // namespace

void encode(const PolicyRequest& m, std::string& out) {
  put_string(out, 1, m.client_request);
  put_string(out, 2, m.agent_assessment);
  put_string(out, 3, m.workload_assessment);
}

void encode(const CommandRequest& m, std::string& out) { put_string(out, 1, m.agent_assessment); }

void encode(const ConfigurationRequest& m, std::string& out) {
  put_string(out, 1, m.agent_assessment);
}

void encode(const CertificateRequest& m, std::string& out) {
  put_string(out, 1, m.client_request);
  put_string(out, 2, m.agent_assessment);
  put_string(out, 3, m.workload_assessment);
  put_string(out, 4, m.certificate_signing_request);
}

void encode(const CredentialsRequest& m, std::string& out) {
  put_string(out, 1, m.client_request);
  put_string(out, 2, m.agent_assessment);
  put_string(out, 3, m.workload_assessment);
  put_string(out, 4, m.credentials_request);
}

void encode(const EventRequests& m, std::string& out) { put_string(out, 1, m.events); }

std::string encode_head(const EventRequests& m) {
  std::string out;
  if (!m.events.empty()) {
    put_varint(out, (1 << 3) | 2);
    put_varint(out, m.events.size());
  }
  return out;
}

void encode(const AssignedServerWorkloadsRequest& m, std::string& out) {
  put_string(out, 1, m.agent_assessment);
  put_string(out, 2, m.workload_assessment);
  if (m.filter) {
    size_t body = 0;
    if (const auto& p = m.filter->application_protocol) {
      body = 1 + varint_size(p->size()) + p->size();
    }
    put_varint(out, (4 << 3) | 2);
    put_varint(out, body);
    if (const auto& p = m.filter->application_protocol) put_string_always(out, 1, *p);
  }
}

Result<PolicyResponse> decode_policy_response(std::string_view b) {
  return decode<PolicyResponse>(b);
}
Result<CommandResponse> decode_command_response(std::string_view b) {
  return decode<CommandResponse>(b);
}
Result<ConfigurationResponse> decode_configuration_response(std::string_view b) {
  return decode<ConfigurationResponse>(b);
}
Result<CertificateResponse> decode_certificate_response(std::string_view b) {
  return decode<CertificateResponse>(b);
}
Result<CredentialsResponse> decode_credentials_response(std::string_view b) {
  return decode<CredentialsResponse>(b);
}
Result<EventResponse> decode_event_response(std::string_view b) { return decode<EventResponse>(b); }
Result<AssignedServerWorkloadsResponse> decode_assigned_server_workloads_response(
    std::string_view b) {
  return decode<AssignedServerWorkloadsResponse>(b);
}

}  // namespace kestro::controlplane
