// The service's TLS: one server context built from the certificate, key and CA files, swapped
// whole on reload, and the transport factory of the TLS listener.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service/transport.h"

struct ssl_ctx_st;

namespace velmora {

enum class TVLClientCertMode { None, Optional, Require };

// "none", "optional", "require" in any letter case; raises TVLError for anything else.
TVLClientCertMode ParseClientCertMode(std::string_view AText);

struct TVLTLSServerConfig {
  std::string CertFile;  // PEM: the certificate, then its chain
  std::string KeyFile;   // PEM private key of the certificate
  std::string CAFile;    // PEM CAs that client certificates must chain to ("": none)
  TVLClientCertMode ClientCert = TVLClientCertMode::None;
};

// Threads: Open runs on worker threads, Reload on any other; the context is swapped under a
// lock and each handshake keeps the context it started with alive.
class TVLTLSServer : public TVLTransportFactory {
 public:
  // Builds the context; raises TVLError naming the file and the reason when a file is missing,
  // unreadable or the key does not match the certificate.
  explicit TVLTLSServer(TVLTLSServerConfig AConfig);
  ~TVLTLSServer() override;

  // Builds a new context from the same files; on success the next handshakes use it, on failure
  // it raises TVLError and the old context stays.
  void Reload();

  // Handshake on AFd, bounded by HandshakeTimeout; raises TVLError when it fails (the message
  // says why: protocol version, missing client certificate, ...).
  std::unique_ptr<TVLTransport> Open(int AFd) override;

  std::chrono::milliseconds HandshakeTimeout{30000};

 private:
  std::shared_ptr<ssl_ctx_st> Build() const;

  TVLTLSServerConfig FConfig;
  std::mutex FLock;
  std::shared_ptr<ssl_ctx_st> FCtx;
};

}  // namespace velmora
