#include "proxy/tunnel/tls_decryption.hpp"
#include "proxy/upstream/outbound_tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "testing/fake_clocks.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/test_ca.hpp"

namespace kestro::proxy {
namespace {

using ::testing::HasSubstr;

struct ReadRequest {
  X509_REQ* req = nullptr;
  ~ReadRequest() { X509_REQ_free(req); }
  explicit ReadRequest(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  std::string common_name() const {
    X509_NAME* n = X509_REQ_get_subject_name(req);
    int i = X509_NAME_get_index_by_NID(n, NID_commonName, -1);
    if (i < 0) return "";
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                       ASN1_STRING_length(v));
  }
  int subject_entries() const { return X509_NAME_entry_count(X509_REQ_get_subject_name(req)); }
  // "DNS:x" or "IP:1.2.3.4"; the number of requested extensions.
  std::pair<std::vector<std::string>, int> sans() const {
    std::vector<std::string> out;
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    int count = exts ? sk_X509_EXTENSION_num(exts) : 0;
    for (int i = 0; i < count; ++i) {
      X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
      if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
      auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
      for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
        GENERAL_NAME* g = sk_GENERAL_NAME_value(names, j);
        if (g->type == GEN_DNS) {
          out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(
                                                 ASN1_STRING_get0_data(g->d.dNSName)),
                                             ASN1_STRING_length(g->d.dNSName)));
        } else if (g->type == GEN_IPADD) {
          auto* d = ASN1_STRING_get0_data(g->d.iPAddress);
          int len = ASN1_STRING_length(g->d.iPAddress);
          if (len == 4) {
            boost::asio::ip::address_v4::bytes_type b;
            std::copy(d, d + 4, b.begin());
            out.push_back("IP:" + boost::asio::ip::address_v4(b).to_string());
          } else {
            boost::asio::ip::address_v6::bytes_type b;
            std::copy(d, d + 16, b.begin());
            out.push_back("IP:" + boost::asio::ip::address_v6(b).to_string());
          }
        }
      }
      GENERAL_NAMES_free(names);
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return {out, count};
  }
};

TEST(GenerateKeyPairAndCsr, SubjectAndAlternativeNames) {
  struct Case {
    std::string host;
    std::string san;
    std::string cn;
  };
  std::string long_host = std::string(60, 'a') + ".test";  // 65 characters
  std::vector<Case> cases = {
      {"localhost", "DNS:localhost", "localhost"},
      {"10.1.2.3", "IP:10.1.2.3", "10.1.2.3"},
      {"::1", "IP:::1", "::1"},
      {"[::1]", "IP:::1", "[::1]"},
      {std::string(59, 'b') + ".test", "DNS:" + std::string(59, 'b') + ".test",
       std::string(59, 'b') + ".test"},
      {long_host, "DNS:" + long_host, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto made = generate_key_pair_and_csr(c.host);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_THAT(made->csr_pem, HasSubstr("-----BEGIN CERTIFICATE REQUEST-----"));
    ReadRequest req(made->csr_pem);
    ASSERT_NE(req.req, nullptr);
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.req);
    EXPECT_EQ(X509_REQ_verify(req.req, pub), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
    char group[64];
    size_t glen = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &glen), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_REQ_get_signature_nid(req.req), NID_ecdsa_with_SHA256);
    auto [sans, extension_count] = req.sans();
    EXPECT_EQ(extension_count, 1);
    EXPECT_THAT(sans, ::testing::ElementsAre(c.san));
    EXPECT_EQ(req.common_name(), c.cn);
    EXPECT_EQ(req.subject_entries(), c.cn.empty() ? 0 : 1);
    // The key is PKCS#8 DER that matches the request's public key.
    const auto* p = reinterpret_cast<const unsigned char*>(made->private_key.data());
    PKCS8_PRIV_KEY_INFO* p8 =
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(made->private_key.size()));
    ASSERT_NE(p8, nullptr);
    EVP_PKEY* key = EVP_PKCS82PKEY(p8);
    EXPECT_EQ(EVP_PKEY_eq(key, pub), 1);
    EVP_PKEY_free(key);
    PKCS8_PRIV_KEY_INFO_free(p8);
  }
  auto non_ascii = generate_key_pair_and_csr(
      "b\xc3\xbc"
      "cher.test");
  ASSERT_FALSE(non_ascii);
  EXPECT_TRUE(non_ascii.error().is(TlsError::KeyGeneration));
}

TEST(CertificateChainPem, BlocksExpiryAndErrors) {
  kestro::testing::TestCa ca;
  auto a = ca.issue({.common_name = "a",
                     .dns_names = {"a"},
                     .ip_addresses = {},
                     .valid_days = 10,
                     .expired_days_ago = 0});
  auto b = ca.issue({.common_name = "b",
                     .dns_names = {"b"},
                     .ip_addresses = {},
                     .valid_days = 3,
                     .expired_days_ago = 0});
  std::string key_block = a.key_pem;
  auto chain = parse_certificate_chain_pem(a.certificate_pem + key_block + b.certificate_pem);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);  // the key block is skipped
  auto expiry = certificate_chain_expiry(*chain);
  ASSERT_TRUE(expiry && *expiry);
  auto in = **expiry - std::chrono::system_clock::now();
  EXPECT_GT(in, std::chrono::hours(71));
  EXPECT_LT(in, std::chrono::hours(73));  // the earlier of the two

  auto empty = parse_certificate_chain_pem("no blocks here\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto none = certificate_chain_expiry({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  EXPECT_FALSE(parse_certificate_chain_pem(
      "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"));
  EXPECT_FALSE(certificate_chain_expiry({std::string("not der")}));
  // The old label is not a certificate of this answer.
  std::string old = a.certificate_pem;
  old.replace(old.find("BEGIN CERTIFICATE"), 17, "BEGIN X509 CERTIFICATE");
  old.replace(old.find("END CERTIFICATE"), 15, "END X509 CERTIFICATE");
  auto skipped = parse_certificate_chain_pem(old);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
}

TEST(NeedsRenewal, EightyPercentAndLeadTime) {
  SystemTime t = std::chrono::system_clock::from_time_t(1'800'000'000);
  SystemTime expiry = t + std::chrono::seconds(100);
  EXPECT_FALSE(needs_renewal(t, expiry, t + std::chrono::seconds(79), std::nullopt));
  EXPECT_FALSE(
      needs_renewal(t, expiry, t + std::chrono::seconds(80), std::nullopt));  // strictly after
  EXPECT_TRUE(needs_renewal(t, expiry, t + std::chrono::seconds(80) + std::chrono::milliseconds(1),
                            std::nullopt));
  EXPECT_FALSE(needs_renewal(t, expiry, t + std::chrono::seconds(89), 10));
  EXPECT_TRUE(needs_renewal(t, expiry, t + std::chrono::seconds(90), 10));  // at or after
  // An expiry before the insertion is a life of zero: due at once.
  EXPECT_TRUE(
      needs_renewal(t, t - std::chrono::seconds(5), t + std::chrono::nanoseconds(1), std::nullopt));
}

TEST(ByteStringLiteral, EscapesLikeTheLogFormat) {
  EXPECT_EQ(byte_string_literal(std::string("a\t\r\n\\\"'\x00\x7f\xff", 10)),
            "b\"a\\t\\r\\n\\\\\\\"\\'\\x00\\x7f\\xff\"");
}

// A fetcher that signs the request with a test CA, with a scripted validity.
class CaFetcher final : public CertChainFetching {
 public:
  kestro::testing::TestCa ca{"Kestro Tenant t1 Root CA"};
  long valid_seconds = 100;
  int calls = 0;
  std::optional<Error> fail;
  boost::asio::awaitable<Result<std::vector<std::string>>> fetch_cert_chain_from_backend(
      std::optional<TimestampedPid>, std::string csr, const directive::DirectiveRequest&) override {
    ++calls;
    if (fail) co_return std::unexpected(*fail);
    co_return parse_certificate_chain_pem(ca.sign_request(csr, valid_seconds));
  }
};

TEST(GetOrCreateKeyPair, CachesRenewsAndKeepsServingOnRenewalFailure) {
  auto clocks = std::make_shared<kestro::testing::FakeClocks>();
  // The test CA dates certificates from the real clock.
  clocks->set_wall(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
  auto cache = make_tls_key_pair_cache(clocks);
  CaFetcher fetcher;
  fetcher.valid_seconds = 100;
  auto request = directive::DirectiveRequest::make({}, "svc.test", 443, "TCP", 8000);
  auto get = [&](std::optional<uint64_t> lead = std::nullopt) {
    return kestro::testing::run_awaitable(
        get_or_create_key_pair(*cache, "svc.test", request, std::nullopt, fetcher, lead));
  };
  kestro::testing::LogCapture logs(log::LevelFilter::Info, clocks);
  auto first = get();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE((*first)->context);
  EXPECT_EQ(fetcher.calls, 1);
  EXPECT_THAT(logs.text(),
              HasSubstr("No cached key-pair found for svc.test. Trying to create a new one."));
  EXPECT_THAT(logs.text(), HasSubstr("Caching key pair for svc.test, expiring at "));

  logs.clear();
  auto second = get();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get());  // the same entry, context included
  EXPECT_EQ(fetcher.calls, 1);
  EXPECT_THAT(logs.text(), HasSubstr("Cached key-pair found for svc.test."));

  // The certificate lives 100 s from insertion: renewal after 80 s.
  clocks->advance(Duration::from_secs(80));
  ASSERT_TRUE(get());
  EXPECT_EQ(fetcher.calls, 1);
  clocks->advance(Duration::from_secs(1));
  fetcher.fail = Error("control plane down");
  logs.clear();
  auto kept = get();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get(), first->get());
  EXPECT_EQ(fetcher.calls, 2);
  EXPECT_THAT(logs.text(),
              HasSubstr("Unable to proactively renew TLS decryption key pair: control plane down. "
                        "Using the cached key pair."));
  fetcher.fail.reset();
  auto renewed = get();
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->get(), first->get());
  EXPECT_EQ(fetcher.calls, 3);
  EXPECT_EQ(get()->get(), renewed->get());
  EXPECT_EQ(fetcher.calls, 3);

  // After expiry a failure reaches the caller.
  clocks->advance(Duration::from_secs(200));
  fetcher.fail = Error("control plane down");
  EXPECT_FALSE(get());
}

TEST(GetOrCreateKeyPair, EmptyChainIsUsedButNotCachedAndCannotServe) {
  auto clocks = std::make_shared<kestro::testing::FakeClocks>();
  auto cache = make_tls_key_pair_cache(clocks);
  class Empty final : public CertChainFetching {
   public:
    int calls = 0;
    boost::asio::awaitable<Result<std::vector<std::string>>> fetch_cert_chain_from_backend(
        std::optional<TimestampedPid>, std::string, const directive::DirectiveRequest&) override {
      ++calls;
      co_return std::vector<std::string>{};
    }
  } fetcher;
  kestro::testing::LogCapture logs(log::LevelFilter::Warn, clocks);
  auto request = directive::DirectiveRequest::make({}, "h", 443, "TCP", 8000);
  auto got = kestro::testing::run_awaitable(
      get_or_create_key_pair(*cache, "h", request, std::nullopt, fetcher, std::nullopt));
  ASSERT_TRUE(got);
  EXPECT_FALSE((*got)->context);
  ASSERT_TRUE((*got)->context_error);
  EXPECT_TRUE((*got)->context_error->is(TlsError::InvalidInput));
  EXPECT_THAT(
      logs.text(),
      HasSubstr("Failed to cache new TLS decryption key pair for h: No valid expiration time "
                "found for key pair or certificate chain.."));
  (void)kestro::testing::run_awaitable(
      get_or_create_key_pair(*cache, "h", request, std::nullopt, fetcher, std::nullopt));
  EXPECT_EQ(fetcher.calls, 2);
}

}  // namespace
}  // namespace kestro::proxy
