// Request bodies the proxy looks into: the content coding named by the first byte (bits 0-1:
// none, gzip, x-gzip, deflate) decoded within a limit (bit 2: 1 KiB instead of the introspection
// limit), and the body read as JSON with `read_body_as_json` as the data collector and the body
// injector read it. The rest of the input is the body as it came from the client.
//
// A decoding keeps within its limit and re-encodes to bytes that decode to the same text; a body
// that is no JSON (or does not decode) stays in its slot byte for byte; a JSON body put back with
// `put_body_back` reads again as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/body.hpp"
#include "json/writer.hpp"
#include "proxy/exchange/body_codec.hpp"

namespace {

namespace asio = boost::asio;
using namespace kestro;

asio::awaitable<void> read_as_json(std::string body, const proxy::BodyCodec* codec) {
  http::BodyPtr slot = http::memory_body(body);
  auto value = co_await proxy::read_body_as_json(slot, codec);
  if (!value) {
    auto left = co_await http::collect_body(*slot);
    if (!left || left->data != body) std::abort();
    co_return;
  }
  if (!proxy::put_body_back(slot, codec,
                            json::to_compact_json(*value, json::NumberForm::source_text)))
    std::abort();
  auto again = co_await proxy::read_body_as_json(slot, codec);
  if (!again || !(*again == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kCodings[] = {"", "gzip", "x-gzip", "deflate"};
  const uint8_t flags = data[0];
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::HeaderMap headers;
  const std::string_view coding = kCodings[flags & 3];
  if (!coding.empty() && !headers.append("content-encoding", coding)) std::abort();
  auto codec = proxy::decoder_for_content_encoding(headers);
  if (!codec) std::abort();
  if (coding.empty() != (*codec == nullptr)) std::abort();

  if (*codec) {
    const uint64_t limit = (flags & 4) != 0 ? 1024 : proxy::kBodyIntrospectionLimit;
    auto decoded = (*codec)->decode(body, limit);
    if (decoded) {
      if (decoded->size() > limit) std::abort();
      auto encoded = (*codec)->encode(*decoded);
      if (!encoded) std::abort();
      auto round = (*codec)->decode(*encoded, limit);
      if (!round || *round != *decoded) std::abort();
    }
  }

  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await read_as_json(body, codec->get());
        done = true;
      },
      asio::detached);
  io.run();
  if (!done) std::abort();
  return 0;
}
