#pragma once
// `TlsStream<Next>`: a TLS session, client or server, with OpenSSL reading from and writing to
// the TCP socket itself through a BIO of our own. The HTTP client's connections use it over
// their socket (`TlsStream<tcp::socket>`, which owns it); the proxy's intercepted sessions over
// a stream that first hands out bytes already taken from the socket (a next layer with
// `socket()` and `take_pending()`: those bytes are read by the session before the socket).
//
// Why not Asio's `ssl::stream`: its engine moves every byte through a BIO pair, 16 KiB a call
// (one system call per record each way, and a copy), and holds two 17 KiB buffers and the pair's
// two more for the session's whole life, about 68 KiB, on top of OpenSSL's own record buffers.
// Here:
// - reads: read-ahead, so one `recv` takes whatever has arrived up to the record buffer; a
//   session whose socket fills that buffer (a big transfer) moves to a buffer of several
//   records, and one read hands out every record already taken;
// - writes: up to `kWriteBatch` bytes of plaintext (across the buffers of the sequence) are
//   sealed into records that go out with one `send` where the socket takes them;
// - memory: `release_idle_memory` (and `async_wait`, the wait of an idle connection) frees
//   OpenSSL's record buffers and the room of sealed records, and puts the read buffer back to
//   one record, so an idle connection holds the session's state and nothing of record size.
//   They are not freed whenever empty (`SSL_MODE_RELEASE_BUFFERS`): that costs an allocation of
//   the whole buffer for each record of a busy connection.
//
// The operations are those of Asio's stream (`async_handshake(client|server)`,
// `async_read_some`, `async_write_some`, `async_shutdown`), with the same error codes: the peer's
// close_notify reads as `asio::error::eof`, an end of the connection without one as
// `ssl::error::stream_truncated`, a failure of the socket as its own error. Each operation tries
// the TLS call at once and waits for the socket to become readable or writable only when OpenSSL
// asks for it; per-operation cancellation ends such a wait. A read and a write may be pending at
// the same time; like every step of a connection they run on its executor, one at a time. The
// shutdown sends our close_notify and does not wait for the peer's.

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>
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

namespace kestro::http {

// The session over a socket it does not own: every operation of `TlsStream`.
class TlsStreamBase {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  TlsStreamBase(const TlsStreamBase&) = delete;
  TlsStreamBase& operator=(const TlsStreamBase&) = delete;

  executor_type get_executor() noexcept { return socket_->get_executor(); }
  SSL* native_handle() noexcept { return ssl_; }

  // The handshake in either role; the role is set by the first call.
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return run(
        [this, type, started = false](boost::system::error_code& ec, size_t&) mutable {
          if (!started) {
            started = true;
            if (ssl_ != nullptr) {
              if (type == boost::asio::ssl::stream_base::client) {
                SSL_set_connect_state(ssl_);
              } else {
                SSL_set_accept_state(ssl_);
              }
            }
          }
          return handshake_step(ec);
        },
        std::forward<Token>(token), std::false_type{});
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first = first_buffer(buffers);
    return run(
        [this, first](boost::system::error_code& ec, size_t& n) { return read_step(first, n, ec); },
        std::forward<Token>(token));
  }

  // Up to `kWriteBatch` bytes of the buffers (the first `kGatheredBuffers` of the sequence) go
  // out as records sent together, not one send per record or per buffer.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    Gathered gathered = gather(buffers);
    return run(
        [this, gathered, sealed = false](boost::system::error_code& ec, size_t& n) mutable {
          return write_step(gathered, sealed, n, ec);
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
  // `wait_read` is supported. Lets an idle connection wait without a read buffer: the record
  // buffers go first (`release_idle_memory`).
  template <class Token>
  auto async_wait(boost::asio::socket_base::wait_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, boost::asio::socket_base::wait_type type) {
          release_idle_memory();
          boost::system::error_code at_once;
          if (type != boost::asio::socket_base::wait_read) {
            at_once = boost::asio::error::operation_not_supported;
          } else if (!has_buffered_input()) {
            socket_->async_wait(type, std::move(handler));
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
  // The buffers of a sequence one write takes (a chunked body's write is three: size line, data,
  // line end).
  static constexpr size_t kGatheredBuffers = 4;
  // The room the records of `plaintext` bytes take: the bytes, and for each record (at most 16 KiB
  // of plaintext) more than the header, nonce, tag or MAC and padding of any suite add. A small
  // answer takes a small block: a 64 KiB block for every response, freed as the connection goes
  // idle, made the allocator give its heap's top back (madvise, with a TLB flush on every
  // processor the process runs on) once per request.
  static constexpr size_t kRecordOverhead = 128;
  static constexpr size_t sealed_room(size_t plaintext) noexcept {
    return plaintext + (plaintext / (16 * 1024) + 1) * kRecordOverhead;
  }
  // The read buffer of a session whose socket had more than one record's buffer could take: what
  // a batch of the peer's records takes (several records a `recv`). A session starts with
  // OpenSSL's one-record buffer, so that small exchanges, whose buffers go at every idle wait,
  // never allocate this much (the same heap trimming as above).
  static constexpr size_t kBulkReadBuffer =
      kWriteBatch + (kWriteBatch / (16 * 1024) + 1) * kRecordOverhead;

  // The room kept for sealed records now (a write under way keeps it until the connection waits
  // idle).
  size_t sealed_capacity() const noexcept { return sealed_.capacity(); }
  // Whether the session has moved to the bulk read buffer (it moves back when idle).
  bool bulk_reads() const noexcept { return bulk_reads_; }
  // Whether the session may hold a buffer only a busy one needs (OpenSSL's record buffers, room
  // for sealed records): false once an idle release freed them, until the next operation.
  bool holds_busy_buffers() const noexcept {
    return !records_released_ || sealed_.capacity() > std::string().capacity();
  }

  // Bytes of the replay not yet read by the session.
  size_t replay_pending() const noexcept { return replay_.size() - replay_offset_; }

  // Whether a read can make progress without the socket: replayed bytes, or bytes the session
  // has taken from the socket and not yet handed out.
  bool has_buffered_input() const noexcept {
    return replay_pending() > 0 || (ssl_ != nullptr && SSL_has_pending(ssl_) == 1);
  }
  // For a connection about to wait idle: OpenSSL's record buffers (unless they hold bytes not yet
  // handed out) and the last write's room go, and the read buffer is one record again.
  void release_idle_memory() noexcept;

  // Used by the socket BIO.
  int bio_read(char* out, int size);
  int bio_write(const char* in, int size);

 protected:
  // A session of `context` (which it holds a reference to) over `socket`, reading `replay`
  // before the socket. Allocation failures show at the handshake.
  TlsStreamBase(boost::asio::ip::tcp::socket& socket, SSL_CTX* context, std::string replay);
  ~TlsStreamBase();

 private:
  enum class Want { Nothing, Read, Write };

  struct Gathered {
    std::array<boost::asio::const_buffer, kGatheredBuffers> buffers;
    size_t count = 0;
  };

  template <class Buffers>
  static boost::asio::mutable_buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return {};
  }
  template <class Buffers>
  static Gathered gather(const Buffers& buffers) {
    Gathered out;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && out.count < kGatheredBuffers; ++it) {
      boost::asio::const_buffer buffer(*it);
      if (buffer.size() > 0) out.buffers[out.count++] = buffer;
    }
    return out;
  }

  // One try of each operation: done (with `ec` set on failure), or the socket readiness it
  // waits for before the next try.
  Want handshake_step(boost::system::error_code& ec);
  Want read_step(boost::asio::mutable_buffer buffer, size_t& n, boost::system::error_code& ec);
  // Seals up to `kWriteBatch` bytes of `gathered` into `sealed_` once (`sealed` tells whether
  // it has been done), then sends what is sealed; done once all of it is sent.
  Want write_step(const Gathered& gathered, bool& sealed, size_t& n, boost::system::error_code& ec);
  // Sends what `sealed_` still holds; `Want::Write` while the socket takes no more.
  Want send_sealed(boost::system::error_code& ec);
  // Frees the room of sealed records once none wait to be sent (a connection going idle).
  void release_sealed_room() noexcept;
  // After a read: moves to the bulk read buffer once the socket has filled the one-record one
  // (OpenSSL sizes it when it allocates it, so the small one goes as soon as it holds nothing).
  void grow_read_buffer() noexcept;
  // Whether an operation goes to the session: false (done, `ec` set) without a session.
  bool begin(boost::system::error_code& ec);
  Want shutdown_step(boost::system::error_code& ec);
  Want outcome(int result, boost::system::error_code& ec);

  // Retries `step` until it is done. An operation done at its first try completes through a
  // post, as Asio's own operations do, never inside the initiating call.
  template <class Step>
  struct Operation {
    Operation(TlsStreamBase* s, Step st) : stream(s), step(std::move(st)) {}
    TlsStreamBase* stream;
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
      stream->socket_->async_wait(want == Want::Read ? boost::asio::socket_base::wait_read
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
        Operation<Step>(this, std::move(step)), token, *socket_);
  }
  // The same for an operation that transfers nothing (handshake, shutdown).
  template <class Step, class Token>
  auto run(Step step, Token&& token, std::false_type) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Operation<Step>(this, std::move(step)), token, *socket_);
  }

  boost::asio::ip::tcp::socket* socket_;
  std::string replay_;
  size_t replay_offset_ = 0;
  int socket_errno_ = 0;  // the socket's last failure, for an SSL_ERROR_SYSCALL
  // Set by a `recv` that took all OpenSSL asked for: more may be waiting in the socket. The
  // second flag when that was a whole record buffer's room (a busy peer).
  bool filled_read_room_ = false;
  bool filled_record_buffer_ = false;
  bool bulk_reads_ = false;        // the default read buffer is the bulk one
  bool bulk_buffer_made_ = false;  // the one-record buffer has gone since
  bool records_released_ = false;
  // Records of the write under way, sealed and not yet sent (`sealing_`: the BIO collects them
  // here instead of sending each). The room stays from one write to the next, so that a long
  // response does not allocate it for each, and goes when the connection waits idle or shuts.
  bool sealing_ = false;
  std::string sealed_;
  size_t sealed_offset_ = 0;
  SSL* ssl_ = nullptr;
};

namespace detail {
// Holds the next layer ahead of the session, which is built over its socket.
template <class Next>
struct NextLayerHolder {
  Next next;
};
}  // namespace detail

template <class Next>
class TlsStream : private detail::NextLayerHolder<Next>, public TlsStreamBase {
 public:
  using next_layer_type = Next;

  // A session of `context` over `next` (moved in); bytes `next` still has to replay are taken
  // over and read first.
  TlsStream(Next next, SSL_CTX* context)
      : detail::NextLayerHolder<Next>{std::move(next)},
        TlsStreamBase(socket_of(this->next), context, pending_of(this->next)) {}

  Next& next_layer() noexcept { return this->next; }
  const Next& next_layer() const noexcept { return this->next; }

 private:
  static boost::asio::ip::tcp::socket& socket_of(Next& next) {
    if constexpr (std::is_same_v<Next, boost::asio::ip::tcp::socket>) {
      return next;
    } else {
      return next.socket();
    }
  }
  static std::string pending_of(Next& next) {
    if constexpr (requires { next.take_pending(); }) {
      return next.take_pending();
    } else {
      return {};
    }
  }
};

}  // namespace kestro::http
