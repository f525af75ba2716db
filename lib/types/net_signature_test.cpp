#include "types/net_signature.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "types/net_http.hpp"

namespace kestro::types {
namespace {

SignatureKind signature(std::string key, std::string secret, std::string token) {
  return SignatureKind{{AwsSignatureVersion::V4a, ServiceName{"s3"}, "us-east-1",
                        ResolvableValue::from(std::move(key)),
                        ResolvableValue::from(std::move(secret)),
                        ResolvableValue::from(std::move(token))}};
}

TEST(SignatureKind, VariablesToResolve) {
  auto all = signature("$KEY", "$SECRET", "$KEY").variables_to_resolve();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<std::string>{"KEY", "SECRET", "KEY"}));

  for (auto s : {signature("AKIA", "$S", "$T"), signature("$K", "literal", "$T"),
                 signature("$K", "$S", "")}) {
    auto r = s.variables_to_resolve();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kSignatureAlreadyResolved);
  }
}

TEST(SignatureKind, DebugFormHidesResolvedCredentials) {
  std::ostringstream os;
  os << signature("$KEY", "wJalrXUtnFEMI/K7MDENG", "$TOKEN");
  EXPECT_EQ(os.str(),
            "Aws { version: V4a, service_name: \"s3\", region: \"us-east-1\", access_key_id: "
            "Unresolved($KEY), secret_access_key: Resolved(**REDACTED**), session_token: "
            "Unresolved($TOKEN) }");
}

TEST(AwsSignatureVersion, NamesAndDisplay) {
  EXPECT_EQ(aws_signature_version_from_json("4"), AwsSignatureVersion::V4);
  EXPECT_EQ(aws_signature_version_from_json("4a"), AwsSignatureVersion::V4a);
  for (auto bad : {"4A", "V4", "v4a", "", " 4", "5"}) {
    EXPECT_EQ(aws_signature_version_from_json(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(json_name(AwsSignatureVersion::V4a), "4a");
  EXPECT_EQ(display_name(AwsSignatureVersion::V4), "V4");
  EXPECT_EQ(display_name(AwsSignatureVersion::V4a), "V4a");
}

TEST(HttpMethod, ExactUpperCaseNames) {
  const char* names[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                         "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (size_t i = 0; i < std::size(names); ++i) {
    auto m = http_method_from_json(names[i]);
    ASSERT_TRUE(m) << names[i];
    EXPECT_EQ(static_cast<size_t>(*m), i);
    EXPECT_EQ(method_name(*m), names[i]);
  }
  for (auto bad : {"patch", "Get", "", "GET ", "PROPFIND"}) {
    EXPECT_EQ(http_method_from_json(bad), std::nullopt) << bad;
  }
}

TEST(KeyValue, ExactlyOneMember) {
  auto one = KeyValue::try_from({{"X-Api-Key", "$KEY"}});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (KeyValue{"X-Api-Key", "$KEY"}));
  struct Case {
    TextMap map;
    std::string message;
  };
  const Case cases[] = {
      {{}, "Key value object must have exactly one key-value pair, but it has 0"},
      {{{"a", "1"}, {"b", "2"}},
       "Key value object must have exactly one key-value pair, but it has 2"},
  };
  for (const auto& c : cases) {
    auto r = KeyValue::try_from(c.map);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(SigningParams, FromResolvedSignatureSettings) {
  SignatureKind kind{{AwsSignatureVersion::V4a, ServiceName{"s3"}, "us-east-1,eu-west-1",
                      ResolvableValue::from("AKID"), ResolvableValue::from("secret"),
                      ResolvableValue::from("")}};
  auto p = build_signing_params(kind, aws::SigningTime{std::chrono::seconds(1440938160)});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, AwsSignatureVersion::V4a);
  EXPECT_EQ(p->service, "s3");
  EXPECT_EQ(p->region, "us-east-1,eu-west-1");
  EXPECT_EQ(p->identity->access_key_id, "AKID");
  EXPECT_EQ(p->identity->session_token, std::nullopt);
  EXPECT_FALSE(p->settings.double_uri_encode);
  kind.aws.secret_access_key = ResolvableValue::from("$SECRET");
  EXPECT_EQ(build_signing_params(kind, aws::SigningTime{}).error().message(),
            "AWS signing credentials are not resolved");
}

}  // namespace
}  // namespace kestro::types
