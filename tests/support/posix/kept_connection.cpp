/*
 * Opens a loopback client socket, optionally runs an OpenSSL client handshake on it, and reads
 * whatever the server sends. read_some is the single read step behind both read_until and
 * wait_for_end. It appends to received_ and, when nothing arrives, classifies how the connection
 * ended as a PeerEnd. Tls owns the SSL context and session, and the destructor resets it before
 * closing the descriptor the session was bound to. The 30-second socket timeouts are what turn a
 * silent server into PeerEnd::open.
 */
#include "support/posix/kept_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>

namespace orvik::testing {

struct KeptConnection::Tls {
  // Frees the session before the context it was created from.
  ~Tls() {
    if (ssl) SSL_free(ssl);
    if (context) SSL_CTX_free(context);
  }
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
};

const char* to_string(PeerEnd end) {
  switch (end) {
    case PeerEnd::closed:
      return "closed";
    case PeerEnd::closed_after_close_notify:
      return "closed after a close_notify";
    case PeerEnd::reset:
      return "reset";
    case PeerEnd::open:
      return "still open";
    case PeerEnd::failed:
      return "failed";
  }
  return "?";
}

KeptConnection::KeptConnection(std::uint16_t port, const std::filesystem::path& tls_ca)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // connected_ stays false on every early return, which is how callers see that the connection or
  // handshake did not succeed.
  if (fd_ < 0) return;
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Both directions time out after 30 s, so a blocked read or write returns with EAGAIN or
  // EWOULDBLOCK instead of waiting indefinitely.
  timeval timeout{.tv_sec = 30};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  // An empty CA path means plain TCP. tls_ stays null, and send and read_some check tls_ to choose
  // the plain socket calls.
  if (tls_ca.empty()) {
    connected_ = true;
    return;
  }
  tls_ = std::make_unique<Tls>();
  tls_->context = SSL_CTX_new(TLS_client_method());
  if (!tls_->context ||
      SSL_CTX_load_verify_locations(tls_->context, tls_ca.c_str(), nullptr) != 1) {
    return;
  }
  // With SSL_VERIFY_PEER the handshake fails unless the server's chain leads to the loaded CA. The
  // IP parameter set below also requires the certificate to name 127.0.0.1.
  SSL_CTX_set_verify(tls_->context, SSL_VERIFY_PEER, nullptr);
  tls_->ssl = SSL_new(tls_->context);
  if (!tls_->ssl || SSL_set_fd(tls_->ssl, fd_) != 1 ||
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls_->ssl), "127.0.0.1") != 1) {
    return;
  }
  connected_ = SSL_connect(tls_->ssl) == 1;
}

KeptConnection::~KeptConnection() {
  // The SSL session refers to fd_, so it is freed before the descriptor is closed.
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void KeptConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = tls_ ? SSL_write(tls_->ssl, bytes.data(), static_cast<int>(bytes.size()))
                        : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A failed write ends the loop without a report, since send returns nothing.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t KeptConnection::read_some(PeerEnd& end) {
  char chunk[4096];
  if (!tls_) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      received_.append(chunk, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    // recv returning 0 is an orderly TCP close. A timeout under SO_RCVTIMEO shows up as EAGAIN or
    // EWOULDBLOCK and is reported as open.
    end = n == 0                                      ? PeerEnd::closed
          : errno == ECONNRESET                       ? PeerEnd::reset
          : (errno == EAGAIN || errno == EWOULDBLOCK) ? PeerEnd::open
                                                      : PeerEnd::failed;
    return 0;
  }
  // Clearing the OpenSSL error queue and errno first means the checks below see only what this
  // SSL_read set.
  ERR_clear_error();
  errno = 0;
  const int n = SSL_read(tls_->ssl, chunk, sizeof chunk);
  // errno is saved at once, before SSL_get_error and the other calls below run.
  const int saved_errno = errno;
  if (n > 0) {
    received_.append(chunk, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
  const int error = SSL_get_error(tls_->ssl, n);
  // After a clean TLS shutdown, one more raw recv shows whether the TCP connection then closed,
  // was reset, or stayed open.
  if (error == SSL_ERROR_ZERO_RETURN) {
    // The close_notify came; now the TCP connection should end.
    const ssize_t more = ::recv(fd_, chunk, sizeof chunk, 0);
    end = more == 0                         ? PeerEnd::closed_after_close_notify
          : more < 0 && errno == ECONNRESET ? PeerEnd::reset
          : more < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? PeerEnd::open
                                                                  : PeerEnd::failed;
  } else if (error == SSL_ERROR_SSL &&
             ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    // A TCP close without a close_notify, which OpenSSL reports as an unexpected EOF, counts as
    // closed.
    end = PeerEnd::closed;
  } else if (error == SSL_ERROR_SYSCALL) {
    // SSL_ERROR_SYSCALL with n equal to 0 and no errno set is an end of file at the socket level.
    end = n == 0 && saved_errno == 0                              ? PeerEnd::closed
          : saved_errno == ECONNRESET                             ? PeerEnd::reset
          : (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) ? PeerEnd::open
                                                                  : PeerEnd::failed;
  } else {
    end = PeerEnd::failed;
  }
  return 0;
}

bool KeptConnection::read_until(std::string_view text, std::size_t from) {
  PeerEnd end = PeerEnd::open;
  // The size check keeps find from starting past the end. received_ only grows, so a later call
  // can pass a larger from to skip earlier replies.
  while (received_.size() < from || received_.find(text, from) == std::string::npos) {
    if (read_some(end) == 0) return false;
  }
  return true;
}

PeerEnd KeptConnection::wait_for_end() {
  PeerEnd end = PeerEnd::open;
  // Arriving bytes are kept in received_. The loop ends on the first read that returns nothing,
  // and end then holds the reason.
  while (read_some(end) > 0) {
  }
  return end;
}

}  // namespace orvik::testing
