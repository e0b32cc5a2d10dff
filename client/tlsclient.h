// The client library's TLS: what to trust and present, kept in one context that many
// connections may share (and through which they resume each other's sessions).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/tls.h"

struct ssl_session_st;

namespace velmora {

struct TVLTLSClientOptions {
  bool Enabled = false;
  std::string CAFile;    // PEM CAs the server certificate must chain to; "": the system's store
  std::string CertFile;  // client certificate (PEM, chain allowed) for mutual TLS; "": none
  std::string KeyFile;   // its private key; "": taken from CertFile
  // Accepts any server certificate and name. Only for test setups with self-made certificates:
  // anyone on the network path can then read and change the session.
  bool InsecureSkipVerify = false;
  std::string ServerName;  // name the certificate must carry; "": the host connected to
  bool Resume = true;      // offer the previous session of the context to the server
};

// Threads: any number of connections on any threads may use one context. It must outlive every
// channel made from it (session tickets of TLS 1.3 arrive with the channel's later reads).
class TVLTLSClientContext {
 public:
  // Raises TVLError when a file cannot be read or the key does not match the certificate.
  explicit TVLTLSClientContext(TVLTLSClientOptions AOptions);
  ~TVLTLSClientContext();
  TVLTLSClientContext(const TVLTLSClientContext&) = delete;
  TVLTLSClientContext& operator=(const TVLTLSClientContext&) = delete;

  const TVLTLSClientOptions& Options() const noexcept { return FOptions; }

  // Handshake on the connected socket AFd for AHost (host name or address): the certificate must
  // chain to the CAs and name AHost (or ServerName) unless InsecureSkipVerify. Raises TVLError
  // saying why the server was not accepted.
  std::unique_ptr<TVLTLSChannel> Connect(int AFd, const std::string& AHost);

 private:
  static int NewSession(ssl_st* ASsl, ssl_session_st* ASession);
  TVLTLSClientOptions FOptions;
  ssl_ctx_st* FCtx = nullptr;
  std::mutex FLock;
  ssl_session_st* FSession = nullptr;  // the latest session the server offered, for resumption
};

}  // namespace velmora
