#include "controlplane/transport/wire_codec.hpp"

#include <random>

#include <gtest/gtest.h>

#include "base/debug_record.hpp"
#include "controlplane/proto/kestro.pb.h"

namespace kestro::controlplane {
namespace {

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size() + 1;) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

TEST(WireEncode, ByteExamples) {
  EXPECT_EQ(hex(encode_to_string(PolicyRequest{"{}", "", ""})), "0A 02 7B 7D");
  EXPECT_EQ(encode_to_string(PolicyRequest{}), "");
  AssignedServerWorkloadsRequest r;
  EXPECT_EQ(encode_to_string(r), "");
  r.filter.emplace();
  EXPECT_EQ(hex(encode_to_string(r)), "22 00");
  r.filter->application_protocol = "";
  EXPECT_EQ(hex(encode_to_string(r)), "22 02 0A 00");
  r.filter->application_protocol = "http";
  EXPECT_EQ(hex(encode_to_string(r)), "22 06 0A 04 68 74 74 70");
  r.agent_assessment = "a";
  EXPECT_EQ(hex(encode_to_string(r)), "0A 01 61 22 06 0A 04 68 74 74 70");
}

// The events text goes on after its head without a copy: head and text together must be the
// whole encoding, at every length where the length's varint grows by a byte.
TEST(WireEncode, EventsHeadAndTextAreTheWholeMessage) {
  struct Case {
    size_t length;
    const char* head;
  };
  const Case cases[] = {{0, ""},
                        {1, "0A 01"},
                        {127, "0A 7F"},
                        {128, "0A 80 01"},
                        {16383, "0A FF 7F"},
                        {16384, "0A 80 80 01"},
                        {2097152, "0A 80 80 80 01"}};
  for (const Case& c : cases) {
    EventRequests m{std::string(c.length, 'e')};
    std::string head = encode_head(m);
    EXPECT_EQ(hex(head), c.head) << c.length;
    EXPECT_EQ(head + m.events, encode_to_string(m)) << c.length;
  }
}

TEST(WireDecode, AcceptedInputs) {
  EXPECT_EQ(decode_command_response("")->command, CommandType::Unknown);
  EXPECT_EQ(static_cast<int32_t>(decode_command_response(unhex("08 07"))->command), 7);
  // Negative values arrive as ten-byte varints and keep their low 32 bits.
  EXPECT_EQ(static_cast<int32_t>(
                decode_command_response(unhex("08 FF FF FF FF FF FF FF FF FF 01"))->command),
            -1);
  EXPECT_EQ(decode_policy_response(unhex("0A 01 61 0A 01 62"))->policy, "b");
  // Unknown tag 9 of every wire type, a well-formed group included.
  EXPECT_EQ(decode_policy_response(unhex("48 05 0A 01 61"))->policy, "a");
  EXPECT_EQ(decode_policy_response(unhex("49 01 02 03 04 05 06 07 08 0A 01 61"))->policy, "a");
  EXPECT_EQ(decode_policy_response(unhex("4A 02 01 02 0A 01 61"))->policy, "a");
  EXPECT_EQ(decode_policy_response(unhex("4D 01 02 03 04 0A 01 61"))->policy, "a");
  EXPECT_EQ(decode_policy_response(unhex("4B 50 01 53 08 01 54 4C 0A 01 61"))->policy, "a");
  EXPECT_TRUE(decode_event_response(unhex("0A 03 61 62 63 10 01")));

  // port 2^32 + 5 keeps its low 32 bits; a repeated service_endpoint merges.
  std::string endpoint_host = unhex("22 01 68");           // host "h"
  std::string endpoint_port = unhex("28 85 80 80 80 10");  // port 2^32+5
  std::string workload = unhex("0A 01 69") + "\x1A" + char(endpoint_host.size()) + endpoint_host +
                         "\x1A" + char(endpoint_port.size()) + endpoint_port;
  std::string body = "\x0A" + std::string(1, char(workload.size())) + workload + "\x0A" +
                     std::string(1, char(workload.size())) + workload;
  auto decoded = decode_assigned_server_workloads_response(body);
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_EQ(decoded->workloads.size(), 2u);
  EXPECT_EQ(decoded->workloads[0].id, "i");
  ASSERT_TRUE(decoded->workloads[0].service_endpoint);
  EXPECT_EQ(decoded->workloads[0].service_endpoint->host, "h");
  EXPECT_EQ(decoded->workloads[0].service_endpoint->port, 5u);
  EXPECT_TRUE(decode_assigned_server_workloads_response("")->workloads.empty());
}

TEST(WireDecode, EveryErrorWithItsFieldPath) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::string p = "failed to decode Protobuf message: ";
  std::string nested_groups;
  for (int i = 0; i < 101; ++i) nested_groups += "\x4B";
  std::vector<Case> cases = {
      {"key above 32 bits", unhex("80 80 80 80 10"), p + "invalid key value: 4294967296"},
      {"wire type 6", unhex("4E"), p + "invalid wire type value: 6"},
      {"wire type 7", unhex("4F"), p + "invalid wire type value: 7"},
      {"tag 0", unhex("02 00"), p + "invalid tag value: 0"},
      {"wrong wire type", unhex("08 01"),
       p + "PolicyResponse.policy: invalid wire type: Varint (expected LengthDelimited)"},
      {"string past the end", unhex("0A 05 61"), p + "PolicyResponse.policy: buffer underflow"},
      {"fixed past the end", unhex("49 01 02"), p + "buffer underflow"},
      {"invalid UTF-8", unhex("0A 02 C3 28"),
       p + "PolicyResponse.policy: invalid string value: data is not UTF-8 encoded"},
      {"truncated varint", unhex("0A"), p + "PolicyResponse.policy: invalid varint"},
      {"eleven-byte varint", unhex("48 FF FF FF FF FF FF FF FF FF FF 01"), p + "invalid varint"},
      {"stray end group", unhex("4C"), p + "unexpected end group tag"},
      {"wrong end group", unhex("4B 54"), p + "unexpected end group tag"},
      {"groups nested too deep", nested_groups, p + "recursion limit reached"},
      {"port as a string", unhex("0A 06 1A 04 2A 02 35 35"),
       p + "AssignedServerWorkloadServiceEndpoint.port: AssignedServerWorkload.service_endpoint: "
           "AssignedServerWorkloadsResponse.workloads: invalid wire type: LengthDelimited "
           "(expected Varint)"},
      {"nested field runs past its message", unhex("0A 02 0A 05 61 62 63 64 65"),
       p + "AssignedServerWorkloadsResponse.workloads: delimited length exceeded"},
      {"nested length past the end", unhex("0A 09 0A"),
       p + "AssignedServerWorkloadsResponse.workloads: buffer underflow"},
      {"tls as fixed64", unhex("0A 0B 1A 09 11 01 02 03 04 05 06 07 08"),
       p + "AssignedServerWorkloadServiceEndpoint.tls: AssignedServerWorkload.service_endpoint: "
           "AssignedServerWorkloadsResponse.workloads: invalid wire type: SixtyFourBit "
           "(expected Varint)"},
      {"command as a string", unhex("0A 00"),
       p + "CommandResponse.command: invalid wire type: LengthDelimited (expected Varint)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name).starts_with("port") ||
        std::string_view(c.name).starts_with("nested") ||
        std::string_view(c.name).starts_with("tls")) {
      auto r = decode_assigned_server_workloads_response(c.bytes);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.text);
    } else if (std::string_view(c.name).starts_with("command")) {
      auto r = decode_command_response(c.bytes);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.text);
    } else {
      auto r = decode_policy_response(c.bytes);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
  // Exactly 100 nested groups are within the budget.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "\x4B";
  for (int i = 0; i < 100; ++i) deep += "\x4C";
  EXPECT_TRUE(decode_policy_response(deep));
}

TEST(WireRendering, DiagnosticTexts) {
  EXPECT_EQ(debug_string(CommandResponse{CommandType::GetConfiguration}),
            "CommandResponse { command: GetConfiguration }");
  EXPECT_EQ(debug_string(CommandResponse{static_cast<CommandType>(7)}),
            "CommandResponse { command: 7 }");
  EXPECT_EQ(debug_string(CommandResponse{}), "CommandResponse { command: Unknown }");
  EXPECT_EQ(debug_string(PolicyResponse{"{\"password\":\"p\"}"}),
            "PolicyResponse { policy: <redacted, 16 bytes> }");
  AssignedServerWorkloadServiceEndpoint e{"http", true, "tcp", "h", 443, "/p"};
  EXPECT_EQ(debug_string(e),
            "AssignedServerWorkloadServiceEndpoint { application_protocol: \"http\", tls: true, "
            "transport_protocol: \"tcp\", host: \"h\", port: 443, http_path: Some(\"/p\") }");
  EXPECT_EQ(command_type_name(CommandType::GetConfiguration), "GET_CONFIGURATION");
  PolicyRequest r{"x", "y", ""};
  reset(r);
  EXPECT_EQ(r, PolicyRequest{});
}

TEST(WireMessages, ServiceEndpointUrl) {
  struct Case {
    bool tls;
    std::string host;
    uint32_t port;
    std::optional<std::string> path;
    std::string href;  // empty: the parse fails
  };
  const Case cases[] = {
      {true, "10.0.0.5", 8443, "/api", "https://10.0.0.5:8443/api"},
      {false, "10.0.0.5", 8080, std::nullopt, "http://10.0.0.5:8080/"},
      // The scheme's own port is not written; a path gains its "/", "?" and "#" stay in it.
      {true, "svc.example", 443, "v1/items", "https://svc.example/v1/items"},
      {false, "svc.example", 80, "/a?b#c", "http://svc.example/a%3Fb%23c"},
      {false, "svc.example", 81, "", "http://svc.example:81/"},
      {false, "::1", 80, std::nullopt, ""},   // an IPv6 host needs brackets
      {false, "h", 70000, std::nullopt, ""},  // beyond the port range
      {false, "", 80, std::nullopt, ""},      // no host at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    AssignedServerWorkloadServiceEndpoint endpoint{"http", c.tls, "tcp", c.host, c.port, c.path};
    auto url = service_endpoint_url(endpoint);
    if (c.href.empty()) {
      EXPECT_FALSE(url);
      continue;
    }
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->href(), c.href);
  }
}

// Random messages: our encoding equals protobuf's, and protobuf's encoding decodes equal here.
class WireProperty : public ::testing::Test {
 protected:
  std::mt19937_64 rng{20260301};
  std::string text() {
    static const char* pieces[] = {"", "a", "{}", "é", "日本", "\x7f", "0123456789abcdef"};
    std::string s;
    int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) s += pieces[rng() % 7];
    if (rng() % 8 == 0) s += std::string(rng() % 300, 'x');
    return s;
  }
};

TEST_F(WireProperty, RequestsEncodeAsProtobufDoes) {
  for (int i = 0; i < 500; ++i) {
    PolicyRequest ours{text(), text(), text()};
    kestro::PolicyRequest theirs;
    theirs.set_client_request(ours.client_request);
    theirs.set_agent_assessment(ours.agent_assessment);
    theirs.set_workload_assessment(ours.workload_assessment);
    ASSERT_EQ(encode_to_string(ours), theirs.SerializeAsString());

    CredentialsRequest c{text(), text(), text(), text()};
    kestro::CredentialsRequest tc;
    tc.set_client_request(c.client_request);
    tc.set_agent_assessment(c.agent_assessment);
    tc.set_workload_assessment(c.workload_assessment);
    tc.set_credentials_request(c.credentials_request);
    ASSERT_EQ(encode_to_string(c), tc.SerializeAsString());

    CertificateRequest cr{text(), text(), text(), text()};
    kestro::CertificateRequest tcr;
    tcr.set_client_request(cr.client_request);
    tcr.set_agent_assessment(cr.agent_assessment);
    tcr.set_workload_assessment(cr.workload_assessment);
    tcr.set_certificate_signing_request(cr.certificate_signing_request);
    ASSERT_EQ(encode_to_string(cr), tcr.SerializeAsString());

    AssignedServerWorkloadsRequest a{text(), text(), std::nullopt};
    kestro::AssignedServerWorkloadsRequest ta;
    ta.set_agent_assessment(a.agent_assessment);
    ta.set_workload_assessment(a.workload_assessment);
    if (rng() % 2) {
      a.filter.emplace();
      auto* f = ta.mutable_filter();
      if (rng() % 2) {
        a.filter->application_protocol = text();
        f->set_application_protocol(*a.filter->application_protocol);
      }
    }
    ASSERT_EQ(encode_to_string(a), ta.SerializeAsString());

    EventRequests ev{text()};
    kestro::EventRequests tev;
    tev.set_events(ev.events);
    ASSERT_EQ(encode_to_string(ev), tev.SerializeAsString());
    ASSERT_EQ(encode_head(ev) + ev.events, tev.SerializeAsString());
    CommandRequest cm{text()};
    kestro::CommandRequest tcm;
    tcm.set_agent_assessment(cm.agent_assessment);
    ASSERT_EQ(encode_to_string(cm), tcm.SerializeAsString());
    ConfigurationRequest cf{text()};
    kestro::ConfigurationRequest tcf;
    tcf.set_agent_assessment(cf.agent_assessment);
    ASSERT_EQ(encode_to_string(cf), tcf.SerializeAsString());
  }
}

TEST_F(WireProperty, ProtobufResponsesDecodeEqual) {
  for (int i = 0; i < 500; ++i) {
    kestro::AssignedServerWorkloadsResponse theirs;
    AssignedServerWorkloadsResponse expected;
    int n = static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) {
      auto* w = theirs.add_workloads();
      AssignedServerWorkload ew{text(), text(), std::nullopt};
      w->set_id(ew.id);
      w->set_name(ew.name);
      if (rng() % 2) {
        auto* e = w->mutable_service_endpoint();
        AssignedServerWorkloadServiceEndpoint ee{
            text(), rng() % 2 == 0, text(), text(), static_cast<uint32_t>(rng()), std::nullopt};
        e->set_application_protocol(ee.application_protocol);
        e->set_tls(ee.tls);
        e->set_transport_protocol(ee.transport_protocol);
        e->set_host(ee.host);
        e->set_port(ee.port);
        if (rng() % 2) {
          ee.http_path = text();
          e->set_http_path(*ee.http_path);
        }
        ew.service_endpoint = ee;
      }
      expected.workloads.push_back(ew);
    }
    auto ours = decode_assigned_server_workloads_response(theirs.SerializeAsString());
    ASSERT_TRUE(ours) << ours.error().message();
    ASSERT_EQ(*ours, expected);

    kestro::CommandResponse tc;
    auto value = static_cast<int32_t>(rng());
    tc.set_command(static_cast<kestro::CommandType>(value));
    ASSERT_EQ(static_cast<int32_t>(decode_command_response(tc.SerializeAsString())->command),
              value);

    kestro::PolicyResponse tp;
    tp.set_policy(text());
    ASSERT_EQ(decode_policy_response(tp.SerializeAsString())->policy, tp.policy());
    kestro::CredentialsResponse tcr;
    tcr.set_credentials(text());
    ASSERT_EQ(decode_credentials_response(tcr.SerializeAsString())->credentials, tcr.credentials());
    kestro::CertificateResponse tce;
    tce.set_certificate_chain(text());
    ASSERT_EQ(decode_certificate_response(tce.SerializeAsString())->certificate_chain,
              tce.certificate_chain());
    kestro::ConfigurationResponse tcf;
    tcf.set_configuration(text());
    ASSERT_EQ(decode_configuration_response(tcf.SerializeAsString())->configuration,
              tcf.configuration());
  }
}

}  // namespace
}  // namespace kestro::controlplane
