#include "proxy/exchange/body_codec.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "testing/run_awaitable.hpp"

namespace kestro::proxy {
namespace {

std::string zlib_wrapped(std::string_view text) {
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
           text.size());
  out.resize(size);
  return out;
}

http::HeaderMap encoding(std::optional<std::string> value) {
  http::HeaderMap h;
  if (value) (void)h.set("content-encoding", *value);
  return h;
}

TEST(BodyCodec, ContentEncodingTable) {
  const std::string doc = R"({"a":1})";
  const std::string gz = *GzipCodec().encode(doc);
  const std::string raw = *DeflateCodec().encode(doc);
  struct Case {
    std::optional<std::string> header;
    std::string body;
    std::string expected;  // decoded, or the error text
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, doc, doc, true},
      {"gzip", gz, doc, true},
      {"x-gzip", gz, doc, true},
      {"deflate", raw, doc, true},
      {"deflate", zlib_wrapped(doc), "", false},
      {"gzip", raw, "", false},
      {"gzip", gz.substr(0, gz.size() - 4), "", false},
      {"identity", doc, "unsupported content encoding: identity", false},
      {"Gzip", gz, "unsupported content encoding: Gzip", false},
      {"br", doc, "unsupported content encoding: br", false},
      {"gzip, deflate", doc, "unsupported content encoding: gzip, deflate", false},
      {"", doc, "unsupported content encoding: ", false},
  };
  for (const auto& c : cases) {
    auto codec = decoder_for_content_encoding(encoding(c.header));
    if (!codec) {
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(codec.error().message(), c.expected);
      continue;
    }
    std::string bytes = c.body;
    auto decoded = decode_body(codec->get(), bytes);
    EXPECT_EQ(decoded.has_value(), c.ok) << c.header.value_or("none");
    EXPECT_EQ(bytes, c.ok ? c.expected : c.body) << "unchanged on failure";
  }
}

TEST(BodyCodec, BombStopsAtTheLimit) {
  // 10 KiB-ish of gzip that inflates to 64 MiB of zeros.
  std::string zeros(64 * 1024 * 1024, '\0');
  std::string bomb = *GzipCodec().encode(zeros);
  zeros.clear();
  zeros.shrink_to_fit();
  ASSERT_LT(bomb.size(), 100 * 1024u);
  auto decoded = GzipCodec().decode(bomb, kBodyIntrospectionLimit);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "decoded body exceeds 16777216 bytes");
  // 10 MiB of zeros, a few KiB compressed, still decodes.
  std::string ten(10 * 1024 * 1024, '\0');
  auto ok = GzipCodec().decode(*GzipCodec().encode(ten), kBodyIntrospectionLimit);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), ten.size());
}

class SizedBody final : public http::Body {
 public:
  explicit SizedBody(http::SizeHint hint) : hint_(hint) {}
  // Only the size hint is looked at.
  boost::asio::awaitable<Result<http::BodyFrame>> next_frame() override {
    co_return fail("a sized body has no content");
  }
  http::SizeHint size_hint() const override { return hint_; }

 private:
  http::SizeHint hint_;
};

TEST(BodyCodec, IntrospectionSizeLimit) {
  EXPECT_TRUE(
      check_body_introspection_size(SizedBody({kBodyIntrospectionLimit, kBodyIntrospectionLimit})));
  EXPECT_TRUE(check_body_introspection_size(SizedBody({0, 0})));
  auto over = check_body_introspection_size(SizedBody({0, kBodyIntrospectionLimit + 1}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "Request body size exceeded Kestro's introspection size. No body "
            "introspection/injection attempted.");
  auto unknown = check_body_introspection_size(SizedBody({0, std::nullopt}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "Request body size unknown. No body introspection/injection attempted by Kestro.");
}

TEST(BodyCodec, ReadBodyAsJsonKeepsTheBytesOnFailure) {
  GzipCodec gzip;
  http::BodyPtr slot = http::memory_body(*gzip.encode(R"({"a":[1,2]})"));
  auto value = testing::run_awaitable(read_body_as_json(slot, &gzip));
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->as_object() != nullptr);

  slot = http::memory_body("not gzip");
  auto bad = testing::run_awaitable(read_body_as_json(slot, &gzip));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Kestro was unable to decode the request body: "));
  ASSERT_NE(slot->in_memory(), nullptr);
  EXPECT_EQ(*slot->in_memory(), "not gzip");

  slot = http::memory_body("");
  auto empty = testing::run_awaitable(read_body_as_json(slot, nullptr));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Kestro unable to parse JSON in the request body.");

  // A gzip body that is no JSON goes on still gzip-encoded, byte for byte.
  const std::string not_json = *gzip.encode("plain text");
  slot = http::memory_body(not_json);
  auto text = testing::run_awaitable(read_body_as_json(slot, &gzip));
  ASSERT_FALSE(text);
  ASSERT_NE(slot->in_memory(), nullptr);
  EXPECT_EQ(*slot->in_memory(), not_json);
}

}  // namespace
}  // namespace kestro::proxy
