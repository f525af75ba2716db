#include "controlplane/client/client.hpp"

#include <gtest/gtest.h>

#include "testing/error_matchers.hpp"

namespace kestro::controlplane {
namespace {

using E = ControlPlaneClientError;

TEST(ControlPlaneClientError, DisplayTextsWordForWord) {
  struct Case {
    Error error;
    const char* text;
  } cases[] = {
      {E::broken_channel(),
       "No GetCommands prompt received from server. Assuming channel is broken."},
      {E::no_client(), "No control plane client."},
      {E::no_client("Unable to get directive."),
       "No control plane client. Unable to get directive."},
      {E::empty_credentials_list(), "The list of requested credentials cannot be empty."},
      {E::unexpected_number_of_credentials(2, 1),
       "Either no Access Policy was matched or the Access Policy failed to provide the requested "
       "credential. Requested 2 credentials but received 1."},
      {E::ttl_header_missing(), "TTL missing from gRPC header of credentials response."},
      {E::payload_parse_failure("EOF while parsing a value at line 1 column 0"),
       "Failed to parse JSON: EOF while parsing a value at line 1 column 0"},
      {E::grpc_status("status: Unavailable"),
       "Kestro: Internal error occurred. gRPC status status: Unavailable."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.kind().domain, "control_plane_client");
  }
}

TEST(ControlPlaneClientError, AddContextChangesOnlyTheMissingClient) {
  EXPECT_EQ(add_context(E::no_client(), "Unable to get commands.").message(),
            "No control plane client. Unable to get commands.");
  EXPECT_EQ(add_context(E::no_client("inner"), "outer").message(),
            "No control plane client. outer inner");
  EXPECT_THAT(add_context(E::broken_channel(), "outer"),
              kestro::testing::SameError(E::broken_channel()));
  EXPECT_THAT(add_context(E::grpc_status("x"), "outer"),
              kestro::testing::SameError(E::grpc_status("x")));
}

}  // namespace
}  // namespace kestro::controlplane
