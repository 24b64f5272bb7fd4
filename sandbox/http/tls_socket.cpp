#include "sandbox/http/tls_socket.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>

namespace paydemo::sandbox {

bool TlsSocket::Start(SSL_CTX* context) {
  ssl_.reset(SSL_new(context));
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (!ssl_ || ec || SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) return false;
  SSL_set_accept_state(ssl_.get());
  return true;
}

TlsSocket::Io TlsSocket::Outcome(int result) {
  // Asked before the error queue is cleared, because SSL_get_error looks at that queue to tell a
  // failure from a wait.
  const int why = SSL_get_error(ssl_.get(), result);
  // What OpenSSL queued for this connection must not show up as another's error.
  ERR_clear_error();
  if (why == SSL_ERROR_WANT_READ) return Io::kWantRead;
  if (why == SSL_ERROR_WANT_WRITE) return Io::kWantWrite;
  return Io::kEnded;
}

TlsSocket::Io TlsSocket::Handshake() {
  const int r = SSL_do_handshake(ssl_.get());
  return r == 1 ? Io::kDone : Outcome(r);
}

TlsSocket::Io TlsSocket::Read(char* data, std::size_t size, std::size_t& got) {
  const int n = SSL_read(ssl_.get(), data, static_cast<int>(size));
  if (n <= 0) return Outcome(n);
  got = static_cast<std::size_t>(n);
  return Io::kDone;
}

TlsSocket::Io TlsSocket::Write(std::string_view data, std::size_t& wrote) {
  // A megabyte at a time: SSL_write takes an int, and the HAR of a full log can be larger.
  const int n = SSL_write(ssl_.get(), data.data(),
                          static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
  if (n <= 0) return Outcome(n);
  wrote = static_cast<std::size_t>(n);
  return Io::kDone;
}

void TlsSocket::Shutdown() {
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

// Release gives the descriptor up without closing it and its number stays the same, so the OpenSSL
// session bound to it in Start carries on. The protocol is read first, because assign needs it and
// the old socket cannot be asked once it has been released.
boost::system::error_code TlsSocket::MoveTo(const boost::asio::any_io_executor& executor) {
  boost::system::error_code ec;
  const auto protocol = socket_.local_endpoint(ec).protocol();
  if (ec) return ec;
  Socket moved(executor);
  const int fd = socket_.release(ec);
  if (ec) return ec;
  moved.assign(protocol, fd, ec);
  socket_ = std::move(moved);
  if (!ec) socket_.non_blocking(true, ec);
  return ec;
}

bool TlsSocket::HoldOutput() {
  BIO* held = BIO_new(BIO_s_mem());
  if (!held) return false;
  SSL_set0_wbio(ssl_.get(), held);
  return true;
}

std::size_t TlsSocket::HeldOutput() const {
  BIO* out = SSL_get_wbio(ssl_.get());
  return out ? BIO_ctrl_pending(out) : 0;
}

void TlsSocket::SendPartOfHeld() {
  BIO* out = SSL_get_wbio(ssl_.get());
  char* data = nullptr;
  const long size = out ? BIO_get_mem_data(out, &data) : 0;
  // The server's first flight is a few KiB, which the socket's buffer takes at once; what it
  // does not take is dropped as well, since the connection ends here.
  if (size > 1)
    ::send(socket_.native_handle(), data, static_cast<std::size_t>(size) / 2,
           MSG_DONTWAIT | MSG_NOSIGNAL);
}

void TlsSocket::Close() {
  boost::system::error_code ec;
  socket_.cancel(ec);
  socket_.close(ec);
}

}  // namespace paydemo::sandbox
