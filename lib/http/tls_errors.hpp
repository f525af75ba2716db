#pragma once
// OpenSSL's error queue as one reason text.

#include <string>

namespace kestro::http {

// The reasons queued on this thread, "; "-separated, oldest first; the queue is emptied.
// "unknown TLS error" when it is empty.
std::string openssl_error_text();

}  // namespace kestro::http
