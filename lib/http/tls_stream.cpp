#include "http/tls_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

#include "base/error.hpp"

namespace kestro::http {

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
  auto* stream = static_cast<TlsStreamBase*>(BIO_get_data(bio));
  if (stream == nullptr || size <= 0) return 0;
  int n = stream->bio_read(out, size);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return n;
}

int socket_bio_write(BIO* bio, const char* in, int size) {
  BIO_clear_retry_flags(bio);
  auto* stream = static_cast<TlsStreamBase*>(BIO_get_data(bio));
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
      fatal("cannot make the BIO method of the TLS sessions");
    }
    return made;
  }();
  return method;
}

}  // namespace

TlsStreamBase::TlsStreamBase(boost::asio::ip::tcp::socket& socket, SSL_CTX* context,
                             std::string replay)
    : socket_(&socket), replay_(std::move(replay)), ssl_(SSL_new(context)) {
  if (ssl_ == nullptr) return;
  BIO* bio = BIO_new(socket_bio_method());
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Asio's contexts ask for it; the buffers go at idle waits instead (see the header).
  SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  // Whole records, as many as the buffer holds, in one read where they have arrived.
  SSL_set_read_ahead(ssl_, 1);
}

TlsStreamBase::~TlsStreamBase() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

int TlsStreamBase::bio_read(char* out, int size) {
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
  ssize_t n = ::recv(socket_->native_handle(), out, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n < 0) {
    socket_errno_ = errno;
    return -1;
  }
  if (n == size) {
    filled_read_room_ = true;
    // A read at the start of the buffer asks for all of it; one for the rest of a record begun
    // asks for that rest alone.
    if (size >= SSL3_RT_MAX_PLAIN_LENGTH) filled_record_buffer_ = true;
  }
  return static_cast<int>(n);
}

int TlsStreamBase::bio_write(const char* in, int size) {
  // Records a read makes (a TLS 1.2 renegotiation's messages) go after those of a write still
  // waiting to be sent, never between them.
  if (sealing_ || sealed_offset_ < sealed_.size()) {
    sealed_.append(in, static_cast<size_t>(size));
    return size;
  }
  ssize_t n =
      ::send(socket_->native_handle(), in, static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    socket_errno_ = errno;
    return -1;
  }
  return static_cast<int>(n);
}

TlsStreamBase::Want TlsStreamBase::outcome(int result, boost::system::error_code& ec) {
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
    case SSL_ERROR_SSL: {
      // The library's packed reason, as Asio reports it; a connection that ended without the
      // peer's close_notify is `stream_truncated`, as Asio's stream reports it.
      const unsigned long queued = ERR_get_error();
      if (ERR_GET_LIB(queued) == ERR_LIB_SSL &&
          ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = boost::asio::ssl::error::stream_truncated;
      } else {
        ec = boost::system::error_code(static_cast<int>(queued),
                                       boost::asio::error::get_ssl_category());
      }
      return Want::Nothing;
    }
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

TlsStreamBase::Want TlsStreamBase::handshake_step(boost::system::error_code& ec) {
  if (!begin(ec)) return Want::Nothing;
  return outcome(SSL_do_handshake(ssl_), ec);
}

bool TlsStreamBase::begin(boost::system::error_code& ec) {
  if (ssl_ == nullptr) {
    ec = boost::asio::error::no_memory;
    return false;
  }
  ERR_clear_error();
  socket_errno_ = 0;
  records_released_ = false;
  return true;
}

TlsStreamBase::Want TlsStreamBase::read_step(boost::asio::mutable_buffer buffer, size_t& n,
                                             boost::system::error_code& ec) {
  n = 0;
  if (!begin(ec)) return Want::Nothing;
  if (buffer.size() == 0) {
    ec = {};
    return Want::Nothing;
  }
  filled_read_room_ = false;
  filled_record_buffer_ = false;
  auto* out = static_cast<char*>(buffer.data());
  size_t done = 0;
  Want want = outcome(SSL_read_ex(ssl_, out, buffer.size(), &done), ec);
  if (want == Want::Nothing && !ec) {
    n = done;
    // SSL_read_ex hands out one record at a time: the records already taken from the socket
    // fill the rest of the buffer too, and so do those still in the socket when its last
    // `recv` took all it asked for (OpenSSL reads the rest of a record begun, and no more, so
    // the buffer then holds nothing while the socket may). Whatever stops that (nothing more
    // in the socket, a record not yet whole, the peer's close_notify, a failure) is met again
    // by the next read.
    while (n < buffer.size() && (SSL_has_pending(ssl_) == 1 || filled_read_room_)) {
      filled_read_room_ = false;
      size_t more = 0;
      if (SSL_read_ex(ssl_, out + n, buffer.size() - n, &more) != 1) {
        ERR_clear_error();
        break;
      }
      n += more;
    }
  }
  grow_read_buffer();
  return want;
}

void TlsStreamBase::grow_read_buffer() noexcept {
  if (filled_record_buffer_ && !bulk_reads_ && SSL_is_init_finished(ssl_) == 1) {
    SSL_set_default_read_buffer_len(ssl_, kBulkReadBuffer);
    bulk_reads_ = true;
    bulk_buffer_made_ = false;
  }
  // OpenSSL sizes the buffer as it allocates it: the small one goes once it holds nothing (a
  // write under way keeps the record buffers, and this is tried again after the next read).
  if (bulk_reads_ && !bulk_buffer_made_ && SSL_has_pending(ssl_) == 0 &&
      SSL_free_buffers(ssl_) == 1) {
    bulk_buffer_made_ = true;
  }
}

TlsStreamBase::Want TlsStreamBase::write_step(const Gathered& gathered, bool& sealed, size_t& n,
                                              boost::system::error_code& ec) {
  if (!sealed) {
    n = 0;
    if (!begin(ec)) return Want::Nothing;
    // What this write seals: up to a batch, buffer after buffer, and the room its records take.
    std::array<size_t, kGatheredBuffers> takes{};
    size_t batch = 0, room = 0;
    for (size_t i = 0; i < gathered.count && batch < kWriteBatch; ++i) {
      takes[i] = std::min(gathered.buffers[i].size(), kWriteBatch - batch);
      batch += takes[i];
      room += sealed_room(takes[i]);
    }
    if (batch == 0) {
      ec = {};
      return Want::Nothing;
    }
    // The batch's records fit the room kept for them, which stays while the connection is busy
    // (a larger batch of the same response grows it once).
    sealed_.reserve(room);
    sealing_ = true;
    Want want = Want::Nothing;
    // One record a call (partial writes): as many as the batch holds, into `sealed_`.
    for (size_t i = 0; i < gathered.count && want == Want::Nothing && !ec; ++i) {
      const auto* in = static_cast<const char*>(gathered.buffers[i].data());
      size_t at = 0;
      while (at < takes[i]) {
        size_t done = 0;
        want = outcome(SSL_write_ex(ssl_, in + at, takes[i] - at, &done), ec);
        if (want != Want::Nothing || ec) break;
        at += done;
      }
      n += at;
    }
    sealing_ = false;
    if (n == 0 && ec) {
      sealed_.clear();
      sealed_offset_ = 0;
      return Want::Nothing;
    }
    if (n == 0 && want != Want::Nothing) {
      // No plaintext taken, but the library may have sealed records of its own first (the
      // messages of a renegotiation before it waits for the peer's): they go out before the
      // wait, and the next try calls the library again.
      const Want sending = send_sealed(ec);
      if (sending == Want::Write || ec) return sending;
      return want;
    }
    // Some plaintext is sealed: it counts as written once its records are sent, and a failure
    // after it shows on the next write.
    ec = {};
    sealed = true;
  }
  return send_sealed(ec);
}

TlsStreamBase::Want TlsStreamBase::send_sealed(boost::system::error_code& ec) {
  while (sealed_offset_ < sealed_.size()) {
    ssize_t sent = ::send(socket_->native_handle(), sealed_.data() + sealed_offset_,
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

void TlsStreamBase::release_sealed_room() noexcept {
  if (sealed_offset_ == 0 && sealed_.empty()) std::string().swap(sealed_);
}

void TlsStreamBase::release_idle_memory() noexcept {
  release_sealed_room();
  // Refused while the buffers hold bytes not yet handed out (or records not yet sent).
  if (ssl_ == nullptr || SSL_free_buffers(ssl_) != 1) return;
  records_released_ = true;
  if (bulk_reads_) {
    SSL_set_default_read_buffer_len(ssl_, 0);
    bulk_reads_ = false;
  }
}

TlsStreamBase::Want TlsStreamBase::shutdown_step(boost::system::error_code& ec) {
  if (!begin(ec)) return Want::Nothing;
  release_sealed_room();
  int result = SSL_shutdown(ssl_);
  // 0: our close_notify is sent, the peer's not yet read, which is not waited for.
  if (result >= 0) {
    ec = {};
    return Want::Nothing;
  }
  return outcome(result, ec);
}

}  // namespace kestro::http
