/*
 * Builds one OpenSSL client context from the options and makes a channel per connection from it.
 * The options set the verification mode, the CA source, an optional client certificate and key,
 * and session caching. Connect creates the SSL object, sets the name to send and to verify, offers
 * the stored session when Resume is on, and leaves the handshake to the channel. With Resume, the
 * constructor stores its own pointer in the context's ex-data slot. The static NewSession callback
 * finds the object through that slot and replaces the kept session under FLock, and Connect reads
 * it under the same lock.
 */
#include "client/tlsclient.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace velmora {
namespace {

// The slot index is allocated once per process, on first use, and every context stores its pointer
// at that same index.
int ContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Checked before OpenSSL opens the file, so a missing or unreadable file is reported with its
// errno text.
void CheckReadable(const std::string& AFile, const char* AWhat) {
  if (::access(AFile.c_str(), R_OK) != 0) {
    const int err = errno;
    throw TVLError(
        std::string("TLS: cannot read the ") + AWhat + " " + AFile + ": " + std::strerror(err),
        err);
  }
}

// True only for a literal IPv4 or IPv6 address; the 16-byte buffer holds either parsed form.
bool IsAddress(const std::string& AHost) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, AHost.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, AHost.c_str(), buf) == 1;
}

}  // namespace

TVLTLSClientContext::TVLTLSClientContext(TVLTLSClientOptions AOptions)
    : FOptions(std::move(AOptions)) {
  // Empties this thread's OpenSSL error queue, so errors from earlier calls are not mixed into the
  // messages below.
  ERR_clear_error();
  FCtx = SSL_CTX_new(TLS_client_method());
  if (!FCtx) throw TVLError("TLS: cannot create the client context: " + TLSErrorText(), ENOMEM);
  try {
    RestrictTLSVersions(FCtx);
    if (FOptions.InsecureSkipVerify) {
      SSL_CTX_set_verify(FCtx, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_CTX_set_verify(FCtx, SSL_VERIFY_PEER, nullptr);
      if (FOptions.CAFile.empty()) {
        if (SSL_CTX_set_default_verify_paths(FCtx) != 1)
          throw TVLError("TLS: cannot load the system's CA store: " + TLSErrorText(), EINVAL);
      } else {
        CheckReadable(FOptions.CAFile, "CA file");
        if (SSL_CTX_load_verify_locations(FCtx, FOptions.CAFile.c_str(), nullptr) != 1)
          throw TVLError("TLS: no CA certificate in " + FOptions.CAFile + ": " + TLSErrorText(),
                         EINVAL);
      }
    }
    if (!FOptions.CertFile.empty()) {
      // With no KeyFile, the private key is read from the certificate's own PEM file.
      const std::string& key = FOptions.KeyFile.empty() ? FOptions.CertFile : FOptions.KeyFile;
      CheckReadable(FOptions.CertFile, "client certificate");
      CheckReadable(key, "client key");
      if (SSL_CTX_use_certificate_chain_file(FCtx, FOptions.CertFile.c_str()) != 1)
        throw TVLError("TLS: no certificate in " + FOptions.CertFile + ": " + TLSErrorText(),
                       EINVAL);
      // The key check makes a key that does not belong to the certificate fail here, before any
      // connection is made.
      if (SSL_CTX_use_PrivateKey_file(FCtx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(FCtx) != 1)
        throw TVLError(
            "TLS: the key in " + key + " does not fit " + FOptions.CertFile + ": " + TLSErrorText(),
            EINVAL);
    } else if (!FOptions.KeyFile.empty()) {
      // A key with no certificate cannot be presented, so it is rejected rather than ignored.
      throw TVLError("TLS: a client key needs its certificate", EINVAL);
    }
    if (FOptions.Resume) {
      // Sessions (TLS 1.3: tickets, which arrive after the handshake) are kept by the callback.
      SSL_CTX_set_session_cache_mode(FCtx,
                                     SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      // NewSession reaches this object only through this pointer, so the object must keep its
      // address; copying is deleted.
      SSL_CTX_set_ex_data(FCtx, ContextIndex(), this);
      SSL_CTX_sess_set_new_cb(FCtx, &TVLTLSClientContext::NewSession);
    } else {
      // Without Resume, nothing is cached, and tickets are refused so the server does not send
      // any.
      SSL_CTX_set_session_cache_mode(FCtx, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(FCtx, SSL_OP_NO_TICKET);
    }
  } catch (...) {
    // A constructor that throws never runs the destructor, so the context is freed here before the
    // error goes on.
    SSL_CTX_free(FCtx);
    throw;
  }
}

TVLTLSClientContext::~TVLTLSClientContext() {
  if (FSession) SSL_SESSION_free(FSession);
  SSL_CTX_free(FCtx);
}

// Only the latest session is kept, shared by all connections of the context. It returns 0 when no
// object is registered, which leaves the session with OpenSSL.
int TVLTLSClientContext::NewSession(ssl_st* ASsl, ssl_session_st* ASession) {
  auto* self =
      static_cast<TVLTLSClientContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ASsl), ContextIndex()));
  if (!self) return 0;
  std::lock_guard lock(self->FLock);
  if (self->FSession) SSL_SESSION_free(self->FSession);
  self->FSession = ASession;
  return 1;  // the reference is ours now
}

std::unique_ptr<TVLTLSChannel> TVLTLSClientContext::Connect(int AFd, const std::string& AHost) {
  ERR_clear_error();
  SSL* ssl = SSL_new(FCtx);
  if (!ssl) throw TVLError("TLS: cannot create a connection: " + TLSErrorText(), ENOMEM);
  auto channel = std::make_unique<TVLTLSChannel>(ssl, AFd);
  // A non-empty ServerName takes the place of AHost for both the name sent and the name checked.
  const std::string& name = FOptions.ServerName.empty() ? AHost : FOptions.ServerName;
  // The name is sent only for host names; for a literal address it is left out.
  if (!IsAddress(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!FOptions.InsecureSkipVerify) {
    // Host names are matched against the certificate's DNS names, addresses against its IP
    // addresses; wildcards only as a whole left-most label.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int ok = IsAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    if (ok != 1) throw TVLError("TLS: cannot check the server name \"" + name + "\"", EINVAL);
  }
  if (FOptions.Resume) {
    std::lock_guard lock(FLock);
    // SSL_set_session takes its own reference, so the kept session stays owned by the context. The
    // lock stops NewSession from freeing it during the call.
    if (FSession) SSL_set_session(ssl, FSession);
  }
  // The handshake, and any rejection of the server, happen inside the channel's Connect.
  channel->Connect();
  return channel;
}

}  // namespace velmora
