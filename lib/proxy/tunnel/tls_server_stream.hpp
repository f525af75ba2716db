#pragma once
// `TlsServerStream`: the server side of an intercepted TLS session, with OpenSSL reading from and
// writing to the tool's socket itself (a BIO of our own over the socket, which first hands out
// the replayed bytes that came with the CONNECT head).
//
// Why not Asio's `ssl::stream`: its engine holds two 17 KiB buffers and a BIO pair of two more
// for the session's whole life, about 68 KiB, on top of OpenSSL's own record buffers. A tool
// keeps many keep-alive connections open and idle, so that memory was most of what each one
// cost. Here the session asks OpenSSL to free its record buffers whenever they are empty
// (`SSL_MODE_RELEASE_BUFFERS`), so an idle connection holds the session's state and nothing of
// record size.
//
// The operations are those of Asio's stream (handshake, `async_read_some`, `async_write_some`,
// `async_shutdown`), with the same error codes: the peer's close_notify reads as
// `asio::error::eof`, an end of the connection without one as `ssl::error::stream_truncated`,
// a failure of the socket as its own error. Each operation tries the TLS call at once and waits
// for the socket to become readable or writable only when OpenSSL asks for it; per-operation
// cancellation ends such a wait. A read and a write may be pending at the same time; like every
// step of a connection they run on its executor, one at a time. The shutdown sends our
// close_notify and does not wait for the tool's.

#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

#include "proxy/exchange/streams.hpp"

namespace kestro::proxy {

class TlsServerStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // A session of `context` (which it holds a reference to) over `next`; the bytes still to be
  // replayed are taken over from it. Allocation failures show at the handshake.
  TlsServerStream(ReplayStream next, SSL_CTX* context);
  ~TlsServerStream();
  TlsServerStream(const TlsServerStream&) = delete;
  TlsServerStream& operator=(const TlsServerStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  ReplayStream& next_layer() noexcept { return next_; }
  SSL* native_handle() noexcept { return ssl_; }

  // The server handshake (only the server side is supported: a client type fails at once).
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return run(
        [this, type](boost::system::error_code& ec, size_t&) {
          if (type != boost::asio::ssl::stream_base::server) {
            ec = boost::asio::error::operation_not_supported;
            return Want::Nothing;
          }
          return handshake_step(ec);
        },
        std::forward<Token>(token), std::false_type{});
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first = first_buffer<boost::asio::mutable_buffer>(buffers);
    return run(
        [this, first](boost::system::error_code& ec, size_t& n) { return read_step(first, n, ec); },
        std::forward<Token>(token));
  }

  // Up to `kWriteBatch` bytes of the buffers go out as records sent together (one send where the
  // socket takes them), not one send per record.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    boost::asio::const_buffer first = first_buffer<boost::asio::const_buffer>(buffers);
    return run(
        [this, first, sealed = false](boost::system::error_code& ec, size_t& n) mutable {
          return write_step(first, sealed, n, ec);
        },
        std::forward<Token>(token));
  }

  // Sends our close_notify.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return run([this](boost::system::error_code& ec, size_t&) { return shutdown_step(ec); },
               std::forward<Token>(token), std::false_type{});
  }

  // Completes once a read may find something without waiting: bytes the session holds already
  // (decrypted or of a record begun), replayed bytes not yet read, or a readable socket (which
  // may bring a record of no application data: the read after it then waits on). Only
  // `wait_read` is supported. Lets an idle connection wait without a read buffer.
  template <class Token>
  auto async_wait(boost::asio::socket_base::wait_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, boost::asio::socket_base::wait_type type) {
          // Waiting for the next request: the room of the last write's records goes.
          release_sealed_room();
          boost::system::error_code at_once;
          if (type != boost::asio::socket_base::wait_read) {
            at_once = boost::asio::error::operation_not_supported;
          } else if (!has_buffered_input()) {
            next_.socket().async_wait(type, std::move(handler));
            return;
          }
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          boost::asio::post(ex,
                            [h = std::move(handler), at_once]() mutable { std::move(h)(at_once); });
        },
        token, type);
  }

  // The most plaintext one write seals into records before it sends them.
  static constexpr size_t kWriteBatch = 64 * 1024;
  // The room the records of `plaintext` bytes take: the bytes, and for each record (at most 16 KiB
  // of plaintext) more than the header, nonce, tag or MAC and padding of any suite add. A small
  // answer takes a small block: a 64 KiB block for every response, freed as the connection goes
  // idle, made the allocator give its heap's top back (madvise, with a TLB flush on every
  // processor the process runs on) once per request.
  static constexpr size_t kRecordOverhead = 128;
  static constexpr size_t sealed_room(size_t plaintext) noexcept {
    return plaintext + (plaintext / (16 * 1024) + 1) * kRecordOverhead;
  }
  // The room kept for sealed records now (a write under way keeps it until the connection waits
  // idle).
  size_t sealed_capacity() const noexcept { return sealed_.capacity(); }

  // Bytes of the replay not yet read by the session.
  size_t replay_pending() const noexcept { return replay_.size() - replay_offset_; }

  // Whether a read can make progress without the socket: replayed bytes, or bytes the session
  // has taken from the socket and not yet handed out.
  bool has_buffered_input() const noexcept {
    return replay_pending() > 0 || (ssl_ != nullptr && SSL_has_pending(ssl_) == 1);
  }
  // For a connection about to wait idle outside `async_wait`: the room of the last write's
  // records goes.
  void release_idle_memory() noexcept { release_sealed_room(); }

  // Used by the socket BIO.
  int bio_read(char* out, int size);
  int bio_write(const char* in, int size);

 private:
  enum class Want { Nothing, Read, Write };

  template <class Buffer, class Buffers>
  static Buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }

  // One try of each operation: done (with `ec` set on failure), or the socket readiness it
  // waits for before the next try.
  Want handshake_step(boost::system::error_code& ec);
  Want read_step(boost::asio::mutable_buffer buffer, size_t& n, boost::system::error_code& ec);
  // Seals up to `kWriteBatch` bytes of `buffer` into `sealed_` once (`sealed` tells whether
  // it has been done), then sends what is sealed; done once all of it is sent.
  Want write_step(boost::asio::const_buffer buffer, bool& sealed, size_t& n,
                  boost::system::error_code& ec);
  // Sends what `sealed_` still holds; `Want::Write` while the socket takes no more.
  Want send_sealed(boost::system::error_code& ec);
  // Frees the room of sealed records once none wait to be sent (a connection going idle).
  void release_sealed_room() noexcept;
  // Whether a read or write of `size` bytes goes to the session: false (done, `ec` set) without
  // a session or with nothing to transfer.
  bool begin_transfer(size_t size, boost::system::error_code& ec);
  // One SSL_read_ex over the buffer, with the checks and the reading of its error.
  template <class Buffer, class Io>
  Want io_step(Buffer buffer, size_t& n, boost::system::error_code& ec, Io io);
  Want shutdown_step(boost::system::error_code& ec);
  Want outcome(int result, boost::system::error_code& ec);

  // Retries `step` until it is done. An operation done at its first try completes through a
  // post, as Asio's own operations do, never inside the initiating call.
  template <class Step>
  struct Operation {
    Operation(TlsServerStream* s, Step st) : stream(s), step(std::move(st)) {}
    TlsServerStream* stream;
    Step step;
    bool waited = false;
    bool done = false;
    boost::system::error_code result;
    size_t transferred = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code wait_error = {}) {
      if (done) {
        finish(self);
        return;
      }
      if (wait_error) {
        result = wait_error;
        finish(self);
        return;
      }
      if (waited && self.cancelled() != boost::asio::cancellation_type::none) {
        result = boost::asio::error::operation_aborted;
        finish(self);
        return;
      }
      Want want = step(result, transferred);
      if (want == Want::Nothing) {
        done = true;
        if (!waited) {
          boost::asio::post(stream->get_executor(), std::move(self));
          return;
        }
        finish(self);
        return;
      }
      waited = true;
      stream->next_.socket().async_wait(want == Want::Read ? boost::asio::socket_base::wait_read
                                                           : boost::asio::socket_base::wait_write,
                                        std::move(self));
    }

    template <class Self>
    void finish(Self& self) {
      if constexpr (requires { self.complete(result, transferred); }) {
        self.complete(result, transferred);
      } else {
        self.complete(result);
      }
    }
  };

  template <class Step, class Token>
  auto run(Step step, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        Operation<Step>(this, std::move(step)), token, next_.socket());
  }
  // The same for an operation that transfers nothing (handshake, shutdown).
  template <class Step, class Token>
  auto run(Step step, Token&& token, std::false_type) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Operation<Step>(this, std::move(step)), token, next_.socket());
  }

  ReplayStream next_;
  std::string replay_;
  size_t replay_offset_ = 0;
  int socket_errno_ = 0;  // the socket's last failure, for an SSL_ERROR_SYSCALL
  // Records of the write under way, sealed and not yet sent (`sealing_`: the BIO collects them
  // here instead of sending each). The room stays from one write to the next, so that a long
  // response does not allocate it for each, and goes when the connection waits idle or shuts.
  bool sealing_ = false;
  std::string sealed_;
  size_t sealed_offset_ = 0;
  SSL* ssl_ = nullptr;
};

}  // namespace kestro::proxy
