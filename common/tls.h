// TLS over a connected socket with OpenSSL, shared by the service and the client library. The
// OpenSSL types stay opaque here; only tls.cpp and the two sides' TLS files include OpenSSL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;

namespace velmora {

// The text of the calling thread's OpenSSL error queue, which is emptied; AFallback when empty.
std::string TLSErrorText(std::string_view AFallback = "unknown TLS error");

// TLS 1.2 and 1.3 only, and reads ahead, on a context of either side.
void RestrictTLSVersions(ssl_ctx_st* ACtx);

// One TLS connection over a socket it does not own. Reads and writes go through a BIO that
// sends with MSG_NOSIGNAL, so a peer that went away never raises SIGPIPE in the process.
// Threads: one thread at a time (the connection's own); another thread may shut the socket down
// to end a blocked read, which then fails like any closed connection.
// Errors raise TVLError: errno as number for socket failures (ETIMEDOUT for a socket time-out),
// EPROTO for TLS failures, with the library's reason in the message.
class TVLTLSChannel {
 public:
  // Takes ownership of ASsl (freed by the destructor) and binds it to AFd.
  TVLTLSChannel(ssl_st* ASsl, int AFd);
  ~TVLTLSChannel();
  TVLTLSChannel(const TVLTLSChannel&) = delete;
  TVLTLSChannel& operator=(const TVLTLSChannel&) = delete;

  void Accept();   // server handshake
  void Connect();  // client handshake
  // At least one byte into ABuffer, or 0 when the peer closed (close_notify or end of stream).
  std::size_t Read(void* ABuffer, std::size_t ASize);
  // The whole buffer.
  void Write(const void* AData, std::size_t ASize);
  // Sends close_notify, best effort, without waiting for the peer's.
  void Close() noexcept;

  ssl_st* Handle() const noexcept { return FSsl; }
  bool Resumed() const noexcept;
  // "TLSv1.3 TLS_AES_256_GCM_SHA384".
  std::string Description() const;
  // The peer certificate's subject in one line (RFC 2253), "" without a certificate.
  std::string PeerSubject() const;

 private:
  [[noreturn]] void Raise(int ARet, std::string_view AWhat);
  // The handshake step AStep (SSL_accept or SSL_connect); APeer names the side whose
  // certificate a failed verification refers to.
  void Handshake(int (*AStep)(ssl_st*), const char* APeer);
  ssl_st* FSsl;
  int FFd;
  bool FFailed = false;
};

}  // namespace velmora
