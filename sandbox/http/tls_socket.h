#pragma once
// One connection's TLS, driven directly on its non-blocking socket: OpenSSL reads and writes the
// records, and Asio only says when the socket is ready for what OpenSSL asked for. That keeps a
// connection to its socket and OpenSSL's own state (with SSL_MODE_RELEASE_BUFFERS, no record
// buffers while idle), where Asio's TLS stream would hold two fixed 17 KiB buffers each.

#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string_view>
#include <utility>

#include "core/c_handle.h"

namespace paydemo::sandbox {

class TlsSocket {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // What a step of TLS came to: done, waiting for the socket to be readable or writable (call
  // AwaitReady), or ended (the peer closed, or TLS failed; the connection is over).
  enum class Io { kDone, kWantRead, kWantWrite, kEnded };

  explicit TlsSocket(Socket socket) : socket_(std::move(socket)) {}

  // The server's side of a new TLS connection under `context`; false when it cannot be set up.
  bool Start(SSL_CTX* context);

  Io Handshake();
  // At most `size` bytes into `data`; `got` says how many came when the result is kDone.
  Io Read(char* data, std::size_t size, std::size_t& got);
  // At least one byte of `data` (all of it as far as the socket takes it); `wrote` says how
  // many when the result is kDone.
  Io Write(std::string_view data, std::size_t& wrote);
  // TLS's close_notify, without waiting for the peer's.
  void Shutdown();

  // Calls `ready` once the socket can be read (or written, with `forWrite`), or once the wait is
  // cancelled by Close. Asio's reactor is edge-triggered and a wait is never tried at once, so
  // readiness that came between OpenSSL's EAGAIN and the wait would be missed: once the wait is
  // queued, poll finds it and cancels the wait, whose handler then simply tries again.
  template <typename Ready>
  void AwaitReady(bool forWrite, Ready ready) {
    socket_.async_wait(forWrite ? Socket::wait_write : Socket::wait_read,
                       [ready = std::move(ready)](const boost::system::error_code&) { ready(); });
    pollfd p{socket_.native_handle(), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, 0) == 1 && p.revents != 0) {
      boost::system::error_code ec;
      socket_.cancel(ec);
    }
  }

  // The same descriptor, and TLS state, on a socket of `executor`'s loop.
  boost::system::error_code MoveTo(const boost::asio::any_io_executor& executor);

  Socket& socket() { return socket_; }
  // The connection's TLS once Start has set it up, for what a connection fault changes of it.
  SSL* ssl() { return ssl_.get(); }
  void Close();

  // For tls_cut: what TLS writes from here on is kept rather than sent, until SendPartOfHeld
  // sends the first half of it.
  bool HoldOutput();
  std::size_t HeldOutput() const;
  void SendPartOfHeld();

 private:
  Io Outcome(int result);

  Socket socket_;
  Owned<SSL, SSL_free> ssl_;
};

}  // namespace paydemo::sandbox
