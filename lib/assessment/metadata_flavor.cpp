#include "assessment/metadata_flavor.hpp"

namespace kestro::assessment {

void add_google_metadata_flavor(http::ClientRequest& request) {
  (void)request.headers.append("Metadata-Flavor", "Google");  // a valid field
}

}  // namespace kestro::assessment
