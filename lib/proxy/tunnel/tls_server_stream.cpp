#include "proxy/tunnel/tls_server_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

#include "base/error.hpp"

namespace kestro::proxy {

namespace {

int socket_bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int socket_bio_destroy(BIO* bio) {
  BIO_set_data(bio, nullptr);
  return 1;
}

int socket_bio_read(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  auto* stream = static_cast<TlsServerStream*>(BIO_get_data(bio));
  if (stream == nullptr || size <= 0) return 0;
  int n = stream->bio_read(out, size);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return n;
}

int socket_bio_write(BIO* bio, const char* in, int size) {
  BIO_clear_retry_flags(bio);
  auto* stream = static_cast<TlsServerStream*>(BIO_get_data(bio));
  if (stream == nullptr) return -1;
  if (size <= 0) return 0;
  int n = stream->bio_write(in, size);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return n;
}

long socket_bio_ctrl(BIO*, int command, long, void*) {
  // Writes go straight to the socket: there is nothing to flush. Every other request (duplicates,
  // kernel TLS, ...) is not supported.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestro tls socket");
    if (made == nullptr || BIO_meth_set_create(made, socket_bio_create) != 1 ||
        BIO_meth_set_destroy(made, socket_bio_destroy) != 1 ||
        BIO_meth_set_read(made, socket_bio_read) != 1 ||
        BIO_meth_set_write(made, socket_bio_write) != 1 ||
        BIO_meth_set_ctrl(made, socket_bio_ctrl) != 1) {
      fatal("cannot make the BIO method of the intercepted TLS sessions");
    }
    return made;
  }();
  return method;
}

}  // namespace

TlsServerStream::TlsServerStream(ReplayStream next, SSL_CTX* context)
    : next_(std::move(next)), replay_(next_.take_pending()), ssl_(SSL_new(context)) {
  if (ssl_ == nullptr) return;
  BIO* bio = BIO_new(socket_bio_method());
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS);
  // Whole records in one read where they have arrived: the record buffer is still freed once
  // everything read has been handed out.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_accept_state(ssl_);
}

TlsServerStream::~TlsServerStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

int TlsServerStream::bio_read(char* out, int size) {
  if (replay_offset_ < replay_.size()) {
    size_t n = std::min(static_cast<size_t>(size), replay_.size() - replay_offset_);
    std::memcpy(out, replay_.data() + replay_offset_, n);
    replay_offset_ += n;
    if (replay_offset_ == replay_.size()) {
      replay_.clear();
      replay_.shrink_to_fit();
      replay_offset_ = 0;
    }
    return static_cast<int>(n);
  }
  ssize_t n = ::recv(next_.socket().native_handle(), out, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n < 0) {
    socket_errno_ = errno;
    return -1;
  }
  return static_cast<int>(n);
}

int TlsServerStream::bio_write(const char* in, int size) {
  if (sealing_) {
    sealed_.append(in, static_cast<size_t>(size));
    return size;
  }
  ssize_t n = ::send(next_.socket().native_handle(), in, static_cast<size_t>(size),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    socket_errno_ = errno;
    return -1;
  }
  return static_cast<int>(n);
}

TlsServerStream::Want TlsServerStream::outcome(int result, boost::system::error_code& ec) {
  const int code = SSL_get_error(ssl_, result);
  switch (code) {
    case SSL_ERROR_NONE:
      ec = {};
      return Want::Nothing;
    case SSL_ERROR_WANT_READ:
      return Want::Read;
    case SSL_ERROR_WANT_WRITE:
      return Want::Write;
    case SSL_ERROR_ZERO_RETURN:
      ec = boost::asio::error::eof;
      return Want::Nothing;
    case SSL_ERROR_SSL:
      // The library's packed reason, as Asio reports it (a connection ended without the
      // peer's close_notify is `stream_truncated`).
      ec = boost::system::error_code(static_cast<int>(ERR_get_error()),
                                     boost::asio::error::get_ssl_category());
      return Want::Nothing;
    case SSL_ERROR_SYSCALL: {
      unsigned long queued = ERR_get_error();
      if (queued != 0) {
        ec = boost::system::error_code(static_cast<int>(queued),
                                       boost::asio::error::get_ssl_category());
      } else if (socket_errno_ != 0) {
        ec = boost::system::error_code(socket_errno_, boost::system::system_category());
      } else {
        ec = boost::asio::ssl::error::stream_truncated;
      }
      return Want::Nothing;
    }
    default:
      ec = boost::asio::ssl::error::unexpected_result;
      return Want::Nothing;
  }
}

TlsServerStream::Want TlsServerStream::handshake_step(boost::system::error_code& ec) {
  if (ssl_ == nullptr) {
    ec = boost::asio::error::no_memory;
    return Want::Nothing;
  }
  ERR_clear_error();
  socket_errno_ = 0;
  return outcome(SSL_do_handshake(ssl_), ec);
}

bool TlsServerStream::begin_transfer(size_t size, boost::system::error_code& ec) {
  if (ssl_ == nullptr) {
    ec = boost::asio::error::no_memory;
    return false;
  }
  if (size == 0) {
    ec = {};
    return false;
  }
  ERR_clear_error();
  socket_errno_ = 0;
  return true;
}

template <class Buffer, class Io>
TlsServerStream::Want TlsServerStream::io_step(Buffer buffer, size_t& n,
                                               boost::system::error_code& ec, Io io) {
  n = 0;
  if (!begin_transfer(buffer.size(), ec)) return Want::Nothing;
  size_t done = 0;
  int result = io(ssl_, buffer.data(), buffer.size(), &done);
  Want want = outcome(result, ec);
  if (want == Want::Nothing && !ec) n = done;
  return want;
}

TlsServerStream::Want TlsServerStream::read_step(boost::asio::mutable_buffer buffer, size_t& n,
                                                 boost::system::error_code& ec) {
  Want want = io_step(buffer, n, ec, SSL_read_ex);
  if (want != Want::Nothing || ec) return want;
  // SSL_read_ex hands out one record at a time: the records already taken from the socket fill
  // the rest of the buffer too. Whatever stops that (a record not yet whole, the peer's
  // close_notify, a failure) is met again by the next read.
  auto* out = static_cast<char*>(buffer.data());
  while (n < buffer.size() && SSL_has_pending(ssl_) == 1) {
    size_t more = 0;
    if (SSL_read_ex(ssl_, out + n, buffer.size() - n, &more) != 1) {
      ERR_clear_error();
      break;
    }
    n += more;
  }
  return Want::Nothing;
}

TlsServerStream::Want TlsServerStream::write_step(boost::asio::const_buffer buffer, bool& sealed,
                                                  size_t& n, boost::system::error_code& ec) {
  if (!sealed) {
    n = 0;
    if (!begin_transfer(buffer.size(), ec)) return Want::Nothing;
    // One record a call (partial writes): as many as the batch holds, into `sealed_`.
    const auto* in = static_cast<const char*>(buffer.data());
    const size_t batch = std::min(buffer.size(), kWriteBatch);
    // The batch's records fit the room kept for them, which stays while the connection is busy
    // (a larger batch of the same response grows it once).
    sealed_.reserve(sealed_room(batch));
    sealing_ = true;
    Want want = Want::Nothing;
    while (n < batch && !ec) {
      size_t done = 0;
      want = outcome(SSL_write_ex(ssl_, in + n, batch - n, &done), ec);
      if (want != Want::Nothing || ec) break;
      n += done;
    }
    sealing_ = false;
    if (n == 0 && (want != Want::Nothing || ec)) {
      sealed_.clear();
      return want;
    }
    // Some plaintext is sealed: it counts as written once its records are sent, and a failure
    // after it shows on the next write.
    ec = {};
    sealed = true;
  }
  return send_sealed(ec);
}

TlsServerStream::Want TlsServerStream::send_sealed(boost::system::error_code& ec) {
  while (sealed_offset_ < sealed_.size()) {
    ssize_t sent = ::send(next_.socket().native_handle(), sealed_.data() + sealed_offset_,
                          sealed_.size() - sealed_offset_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Want::Write;
      ec = boost::system::error_code(errno, boost::system::system_category());
      break;
    }
    sealed_offset_ += static_cast<size_t>(sent);
  }
  sealed_.clear();
  sealed_offset_ = 0;
  return Want::Nothing;
}

void TlsServerStream::release_sealed_room() noexcept {
  if (sealed_offset_ == 0 && sealed_.empty()) std::string().swap(sealed_);
}

TlsServerStream::Want TlsServerStream::shutdown_step(boost::system::error_code& ec) {
  if (ssl_ == nullptr) {
    ec = boost::asio::error::no_memory;
    return Want::Nothing;
  }
  release_sealed_room();
  ERR_clear_error();
  socket_errno_ = 0;
  int result = SSL_shutdown(ssl_);
  // 0: our close_notify is sent, the tool's not yet read, which is not waited for.
  if (result >= 0) {
    ec = {};
    return Want::Nothing;
  }
  return outcome(result, ec);
}

}  // namespace kestro::proxy
