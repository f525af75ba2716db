#include "json/record_writer.hpp"

#include <gtest/gtest.h>

#include "json/record_fixtures.hpp"

namespace kestro::json {
namespace {

TEST(RecordWriter, WritesFieldsInDeclarationOrderAndReadsBack) {
  fixtures::Endpoint e;
  e.transport = "TCP";
  e.host = "h\"x\n";
  e.port = 8443;
  e.mode = fixtures::Mode::none;
  std::string text = to_json_text(e);
  EXPECT_EQ(
      text,
      R"({"applicationProtocol":null,"transportProtocol":"TCP","host":"h\"x\n","port":8443,"tls":false,"mode":"noVerification"})");
  auto back = read_json<fixtures::Endpoint>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(to_json_text(*back), text);
  EXPECT_EQ(to_json_text(*back, JsonWriter::Style::pretty),
            "{\n"
            "  \"applicationProtocol\": null,\n"
            "  \"transportProtocol\": \"TCP\",\n"
            "  \"host\": \"h\\\"x\\n\",\n"
            "  \"port\": 8443,\n"
            "  \"tls\": false,\n"
            "  \"mode\": \"noVerification\"\n"
            "}");
}

TEST(RecordWriter, EnumerationsUseTheirFirstName) {
  EXPECT_EQ(to_json_text(std::vector<fixtures::Severity>{fixtures::Severity::info,
                                                         fixtures::Severity::error}),
            R"(["Info","Error"])");
}

}  // namespace
}  // namespace kestro::json
