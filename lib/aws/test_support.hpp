#pragma once
// Helpers shared by the signing tests: running an awaitable to completion, capturing the signing
// log, verifying ECDSA signatures.

#include <openssl/evp.h>
#include <openssl/params.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "testing/log_capture.hpp"
#include "aws/crypto.hpp"
#include "testing/run_awaitable.hpp"

namespace kestro::aws::aws_test {

template <class T>
T run(boost::asio::awaitable<T> task) {
  return kestro::testing::run_awaitable(std::move(task));
}

// Records the signing log while it lives.
class LogCapture {
 public:
  // `line` is a lower-case level word ("warning", "info", ...), a blank and the message.
  bool contains(std::string_view line) const {
    static constexpr std::pair<std::string_view, std::string_view> kLevels[] = {
        {"error", "ERROR"}, {"warning", "WARN"}, {"info", "INFO"}, {"debug", "DEBUG"}};
    size_t blank = line.find(' ');
    std::string level;
    for (auto [word, name] : kLevels) {
      if (line.substr(0, blank) == word) level = name;
    }
    std::string head = " " + level + " kestro_types::signing";
    std::string tail = "- " + std::string(line.substr(blank + 1));
    for (const std::string& l : capture_.lines()) {
      if (l.find(head) != std::string::npos && l.ends_with(tail)) return true;
    }
    return false;
  }
  std::string text() const { return capture_.text(); }

 private:
  kestro::testing::LogCapture capture_;
};

// Verifies a DER hex signature over SHA-256(message) with an uncompressed public point (hex).
inline bool verify_ecdsa(const std::string& public_hex, std::string_view message,
                         const std::string& sig_hex) {
  auto unhex = [](const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
      out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return out;
  };
  std::string pub = unhex(public_hex), sig = unhex(sig_hex);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string("pub", pub.data(), pub.size()), OSSL_PARAM_construct_end()};
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  auto digest = sha256(message);
  EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_verify_init(vctx);
  int ok = EVP_PKEY_verify(vctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                           digest.data(), digest.size());
  EVP_PKEY_CTX_free(vctx);
  EVP_PKEY_free(pkey);
  return ok == 1;
}

}  // namespace kestro::aws::aws_test
