#pragma once
// OpenSSL's error queue as one reason text (the HTTP library's, shared).

#include "http/tls_errors.hpp"

namespace kestro::controlplane {

using http::openssl_error_text;

}  // namespace kestro::controlplane
