#pragma once
// The request header a Google Compute Engine metadata server requires of every request.

#include "http/client.hpp"

namespace kestro::assessment {

// Adds "Metadata-Flavor: Google" to a request for a cloud metadata server.
void add_google_metadata_flavor(http::ClientRequest& request);

}  // namespace kestro::assessment
