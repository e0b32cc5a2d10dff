/*
 * Runs TLS over a connected socket descriptor through a custom BIO, turning OpenSSL failures into
 * TVLError. A channel takes ownership of an SSL object, runs Accept or Connect, then Read and
 * Write. Close sends close_notify only while FFailed is unset. Raise, unexpected end of stream and
 * Close itself set FFailed, so no shutdown is attempted after an error or twice.
 */
#include "common/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/error.h"

namespace velmora {
namespace {

// The descriptor travels as an integer in the BIO's data pointer, stored by the constructor.
int SockFd(BIO* ABio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(ABio)));
}

// Retries only on EINTR. On failure send's -1 is returned with errno left for Raise to read.
int SockWrite(BIO* ABio, const char* AData, int ASize) {
  BIO_clear_retry_flags(ABio);
  ssize_t n;
  do {
    n = ::send(SockFd(ABio), AData, static_cast<std::size_t>(ASize), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// recv's 0 at end of stream reaches Read as a syscall error or unexpected EOF, both handled there.
int SockRead(BIO* ABio, char* AOut, int ASize) {
  BIO_clear_retry_flags(ABio);
  ssize_t n;
  do {
    n = ::recv(SockFd(ABio), AOut, static_cast<std::size_t>(ASize), 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// Only a flush reports success; every other control command answers 0.
long SockCtrl(BIO*, int ACmd, long, void*) {
  return ACmd == BIO_CTRL_FLUSH ? 1 : 0;
}

// The BIO has no state to allocate, so it is marked initialised at once.
int SockCreate(BIO* ABio) {
  BIO_set_init(ABio, 1);
  return 1;
}

// The socket BIO of OpenSSL writes with write(2), which raises SIGPIPE on a closed connection;
// this one sends with MSG_NOSIGNAL. A socket time-out (EAGAIN) is an error, not a retry.
BIO_METHOD* SocketMethod() {
  // Built once on first use and shared by every channel.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora socket");
    BIO_meth_set_write(m, SockWrite);
    BIO_meth_set_read(m, SockRead);
    BIO_meth_set_ctrl(m, SockCtrl);
    BIO_meth_set_create(m, SockCreate);
    return m;
  }();
  return method;
}

}  // namespace

// Drains this thread's OpenSSL error queue. A reason already contained in the text is not added
// again.
std::string TLSErrorText(std::string_view AFallback) {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    // "error:0A000086:SSL routines::certificate verify failed" -> the reason part.
    std::string one = buf;
    const auto colon = one.rfind(':');
    if (colon != std::string::npos) one = one.substr(colon + 1);
    if (text.find(one) != std::string::npos) continue;
    if (!text.empty()) text += "; ";
    text += one;
  }
  return text.empty() ? std::string(AFallback) : text;
}

void RestrictTLSVersions(ssl_ctx_st* ACtx) {
  // Older protocol versions are refused.
  SSL_CTX_set_min_proto_version(ACtx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ACtx, TLS1_3_VERSION);
  // One receive call takes whatever has arrived instead of a record header and then its body:
  // half the system calls for small requests and replies.
  SSL_CTX_set_read_ahead(ACtx, 1);
}

// On BIO failure ASsl is freed here, because the destructor does not run when a constructor
// throws. SSL_set_bio hands the one BIO to FSsl for both directions, so SSL_free in the destructor
// releases it.
TVLTLSChannel::TVLTLSChannel(ssl_st* ASsl, int AFd) : FSsl(ASsl), FFd(AFd) {
  BIO* bio = BIO_new(SocketMethod());
  if (!bio) {
    SSL_free(FSsl);
    throw TVLError("Cannot create the TLS socket layer: " + TLSErrorText(), ENOMEM);
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(AFd)));
  SSL_set_bio(FSsl, bio, bio);
}

TVLTLSChannel::~TVLTLSChannel() {
  SSL_free(FSsl);
}

void TVLTLSChannel::Raise(int ARet, std::string_view AWhat) {
  // errno is saved first, because SSL_get_error and TLSErrorText may change it.
  const int err = errno;
  const int kind = SSL_get_error(FSsl, ARet);
  FFailed = true;
  if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
    const std::string queued = TLSErrorText("");
    // A receive or send time-out on the socket surfaces as EAGAIN and is reported as ETIMEDOUT.
    if (err == EAGAIN || err == EWOULDBLOCK)
      throw TVLError(std::string(AWhat) + ": timed out", ETIMEDOUT);
    if (err != 0 && queued.empty())
      throw TVLError(std::string(AWhat) + ": " + std::strerror(err), err);
    throw TVLError(
        std::string(AWhat) + ": " + (queued.empty() ? std::string("connection closed") : queued),
        queued.empty() ? ECONNRESET : EPROTO);
  }
  if (kind == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    throw TVLError(std::string(AWhat) + ": connection closed", ECONNRESET);
  }
  throw TVLError(std::string(AWhat) + ": " + TLSErrorText(), EPROTO);
}

void TVLTLSChannel::Handshake(int (*AStep)(ssl_st*), const char* APeer) {
  // Clearing the queue and errno first makes Raise and the verify check see only this step's
  // state.
  ERR_clear_error();
  errno = 0;
  const int rc = AStep(FSsl);
  if (rc != 1) {
    const long verify = SSL_get_verify_result(FSsl);
    // A rejected certificate is reported with the verifier's reason and the peer's role rather
    // than the generic queue text.
    if (verify != X509_V_OK) {
      ERR_clear_error();
      FFailed = true;
      throw TVLError(std::string("TLS handshake failed: the ") + APeer +
                         " certificate was not accepted (" + X509_verify_cert_error_string(verify) +
                         ")",
                     EPROTO);
    }
    Raise(rc, "TLS handshake failed");
  }
}

void TVLTLSChannel::Accept() {
  Handshake(&SSL_accept, "client");
}

void TVLTLSChannel::Connect() {
  Handshake(&SSL_connect, "server");
}

std::size_t TVLTLSChannel::Read(void* ABuffer, std::size_t ASize) {
  ERR_clear_error();
  errno = 0;
  std::size_t got = 0;
  const int rc = SSL_read_ex(FSsl, ABuffer, ASize, &got);
  if (rc == 1) return got;
  const int kind = SSL_get_error(FSsl, rc);
  // A close_notify from the peer returns 0 and leaves FFailed unset, so Close can still answer it.
  if (kind == SSL_ERROR_ZERO_RETURN) return 0;
  // End of stream without close_notify: taken as a close too, as the plain socket does.
  if (kind == SSL_ERROR_SYSCALL && errno == 0 && ERR_peek_error() == 0) return 0;
  // End of stream without close_notify also returns 0, but marks the channel failed so Close sends
  // nothing.
  if (kind == SSL_ERROR_SSL &&
      ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    FFailed = true;
    return 0;
  }
  Raise(rc, "TLS read error");
}

void TVLTLSChannel::Write(const void* AData, std::size_t ASize) {
  const auto* p = static_cast<const std::uint8_t*>(AData);
  while (ASize > 0) {
    ERR_clear_error();
    errno = 0;
    std::size_t sent = 0;
    const int rc = SSL_write_ex(FSsl, p, ASize, &sent);
    // SSL_write_ex may report a partial count; the loop sends the rest.
    if (rc != 1) Raise(rc, "TLS write error");
    p += sent;
    ASize -= sent;
  }
}

void TVLTLSChannel::Close() noexcept {
  if (FFailed) return;
  ERR_clear_error();
  // One call sends close_notify; the peer's answer is not awaited.
  if (SSL_is_init_finished(FSsl)) SSL_shutdown(FSsl);
  ERR_clear_error();
  FFailed = true;
}

bool TVLTLSChannel::Resumed() const noexcept {
  return SSL_session_reused(FSsl) == 1;
}

std::string TVLTLSChannel::Description() const {
  return std::string(SSL_get_version(FSsl)) + " " + SSL_get_cipher_name(FSsl);
}

std::string TVLTLSChannel::PeerSubject() const {
  // This call takes a reference, hence X509_free below.
  X509* cert = SSL_get1_peer_certificate(FSsl);
  if (!cert) return {};
  std::string out;
  if (BIO* mem = BIO_new(BIO_s_mem())) {
    // RFC 2253 order, for example "CN=host,O=Org". The result stays empty when no certificate was
    // sent or the memory BIO cannot be created.
    X509_NAME_print_ex(mem, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem, &data);
    if (n > 0) out.assign(data, static_cast<std::size_t>(n));
    BIO_free(mem);
  }
  X509_free(cert);
  return out;
}

}  // namespace velmora
