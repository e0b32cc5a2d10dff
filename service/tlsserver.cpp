/*
 * Builds the OpenSSL server context from the configuration (certificate chain, private key,
 * optional CA list for client certificates, verify mode and session cache) and keeps it behind
 * FLock. Reload can then swap in a freshly built context while connections are running. Open takes
 * a copy of the current context for each accepted socket, wraps the socket in a TLS transport and
 * runs the handshake under a temporary socket time-out. Build checks every file before OpenSSL
 * reads it, so an error names the settings key involved.
 */
#include "service/tlsserver.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"
#include "common/tls.h"

namespace velmora {
namespace {

// Session resumption: the cache and tickets are bound to this context name.
constexpr unsigned char kSessionContext[] = "velmora3";

// A file the context needs: a clear message for a missing or unreadable one before OpenSSL's.
void CheckReadable(const std::string& AFile, std::string_view AKey) {
  // An empty path fails with ENOENT before access is tried; otherwise access's errno becomes both
  // the message text and the error number.
  if (AFile.empty()) throw TVLError("TLS: settings key " + std::string(AKey) + " is empty", ENOENT);
  if (::access(AFile.c_str(), R_OK) != 0) {
    // errno is saved first because building the message strings may change it.
    const int err = errno;
    throw TVLError("TLS: cannot read " + AFile + " (settings key " + std::string(AKey) +
                       "): " + std::strerror(err),
                   err);
  }
}

// Adapts TVLTLSChannel to the server's transport interface. Pending reports bytes OpenSSL has
// already decrypted and buffered, which readiness of the socket itself would not reveal.
class TVLTLSTransport : public TVLTransport {
 public:
  TVLTLSTransport(SSL* ASsl, int AFd) : FChannel(ASsl, AFd) {}
  TVLTLSChannel& Channel() { return FChannel; }

  std::size_t Read(std::span<std::uint8_t> ABuffer) override {
    return FChannel.Read(ABuffer.data(), ABuffer.size());
  }
  void Write(std::span<const std::uint8_t> AData) override {
    FChannel.Write(AData.data(), AData.size());
  }
  bool Pending() const noexcept override { return SSL_has_pending(FChannel.Handle()) == 1; }
  void Close() noexcept override { FChannel.Close(); }
  std::string Describe() const override {
    std::string s = FChannel.Description();
    if (FChannel.Resumed()) s += ", resumed";
    const std::string subject = FChannel.PeerSubject();
    if (!subject.empty()) s += ", client " + subject;
    return s;
  }

 private:
  TVLTLSChannel FChannel;
};

// Sets a receive and send time-out on the socket for its life and puts the old ones back.
class TSocketTimeout {
 public:
  // The old time-outs are read first so the destructor can put them back. The new value is split
  // into seconds and microseconds; for example, 2500 ms gives tv_sec 2 and tv_usec 500000.
  TSocketTimeout(int AFd, std::chrono::milliseconds ATimeout) : FFd(AFd) {
    socklen_t len = sizeof FOldRcv;
    ::getsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &FOldRcv, &len);
    len = sizeof FOldSnd;
    ::getsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &FOldSnd, &len);
    const auto ms = ATimeout.count();
    const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~TSocketTimeout() {
    ::setsockopt(FFd, SOL_SOCKET, SO_RCVTIMEO, &FOldRcv, sizeof FOldRcv);
    ::setsockopt(FFd, SOL_SOCKET, SO_SNDTIMEO, &FOldSnd, sizeof FOldSnd);
  }
  TSocketTimeout(const TSocketTimeout&) = delete;
  TSocketTimeout& operator=(const TSocketTimeout&) = delete;

 private:
  int FFd;
  timeval FOldRcv{};
  timeval FOldSnd{};
};

}  // namespace

// Matching ignores case. Empty text or "none" gives None, and "REQUIRE" gives Require. Any other
// text raises EINVAL and quotes the text as it was given.
TVLClientCertMode ParseClientCertMode(std::string_view AText) {
  std::string t(AText);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.empty() || t == "none") return TVLClientCertMode::None;
  if (t == "optional") return TVLClientCertMode::Optional;
  if (t == "require") return TVLClientCertMode::Require;
  throw TVLError("TLS: settings key TLSClientCert is \"" + std::string(AText) +
                     "\"; use none, optional or require",
                 EINVAL);
}

TVLTLSServer::TVLTLSServer(TVLTLSServerConfig AConfig) : FConfig(std::move(AConfig)) {
  FCtx = Build();
}

TVLTLSServer::~TVLTLSServer() = default;

std::shared_ptr<ssl_ctx_st> TVLTLSServer::Build() const {
  CheckReadable(FConfig.CertFile, "TLSCertFile");
  CheckReadable(FConfig.KeyFile, "TLSKeyFile");
  // Optional and required client certificates are both verified against the CA file, so either
  // mode without a CA file is refused.
  if (FConfig.ClientCert != TVLClientCertMode::None) {
    if (FConfig.CAFile.empty())
      throw TVLError("TLS: TLSClientCert needs TLSCAFile, the CAs client certificates chain to",
                     EINVAL);
  }
  if (!FConfig.CAFile.empty()) CheckReadable(FConfig.CAFile, "TLSCAFile");

  // Clearing the queue first means TLSErrorText describes only failures from this build.
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) throw TVLError("TLS: cannot create the server context: " + TLSErrorText(), ENOMEM);
  RestrictTLSVersions(ctx.get());
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), FConfig.CertFile.c_str()) != 1)
    throw TVLError("TLS: no certificate in " + FConfig.CertFile + ": " + TLSErrorText(), EINVAL);
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), FConfig.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The reason is peeked from the last queued error before TLSErrorText builds its text. A key
    // that does not match the certificate then gets its own message.
    const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    const std::string why = TLSErrorText();
    if (mismatch)
      throw TVLError("TLS: the key in " + FConfig.KeyFile + " does not match the certificate in " +
                         FConfig.CertFile,
                     EINVAL);
    throw TVLError("TLS: no private key in " + FConfig.KeyFile + ": " + why, EINVAL);
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    throw TVLError("TLS: the key in " + FConfig.KeyFile + " does not match the certificate in " +
                       FConfig.CertFile + ": " + TLSErrorText(),
                   EINVAL);
  if (!FConfig.CAFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), FConfig.CAFile.c_str(), nullptr) != 1)
      throw TVLError("TLS: no CA certificate in " + FConfig.CAFile + ": " + TLSErrorText(), EINVAL);
    // These CA names are offered to clients so they can pick a matching certificate. A file that
    // yields no names leaves the list unset.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(FConfig.CAFile.c_str()))
      SSL_CTX_set_client_CA_list(ctx.get(), names);
  }
  // None sends no certificate request. Optional verifies a certificate the client sends but lets
  // the client send none; Require also fails the handshake when the client sends none.
  int mode = SSL_VERIFY_NONE;
  if (FConfig.ClientCert == TVLClientCertMode::Optional) mode = SSL_VERIFY_PEER;
  if (FConfig.ClientCert == TVLClientCertMode::Require)
    mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(ctx.get(), mode, nullptr);
  // The length excludes the terminating NUL, so eight bytes are used.
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER);
  return ctx;
}

void TVLTLSServer::Reload() {
  // Build runs before the lock is taken. A failing build therefore raises and leaves the current
  // context in place, and the lock covers only the swap.
  std::shared_ptr<SSL_CTX> fresh = Build();
  std::lock_guard lock(FLock);
  FCtx.swap(fresh);
  // The old context goes with the last connection still using it.
}

std::unique_ptr<TVLTransport> TVLTLSServer::Open(int AFd) {
  std::shared_ptr<SSL_CTX> ctx;
  {
    std::lock_guard lock(FLock);
    // The copy is taken under the lock so a concurrent Reload cannot free the context while
    // SSL_new uses it.
    ctx = FCtx;
  }
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx.get());  // holds its own reference to the context
  if (!ssl) throw TVLError("TLS: cannot create a connection: " + TLSErrorText(), ENOMEM);
  auto transport = std::make_unique<TVLTLSTransport>(ssl, AFd);
  // The time-out covers only the handshake. Its destructor restores the old values whether Accept
  // returns or raises, and a raise also frees the transport.
  TSocketTimeout timeout(AFd, HandshakeTimeout);
  transport->Channel().Accept();
  return transport;
}

}  // namespace velmora
