// Transport of a connection other than the plain socket: the server hands an accepted socket to
// a factory, which wraps it (for TLS: after the handshake) on a worker thread; its reads and
// writes block and always run on workers. The
// frames, sessions and handlers above see the same reads and writes either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velmora {

// One wrapped connection. Used by the thread that runs the connection's event only; the socket
// stays owned by the context (another thread ends a blocked read by shutting the socket down).
class TVLTransport {
 public:
  virtual ~TVLTransport() = default;
  // At least one byte, or 0 once the peer closed. Raises TVLError on failure.
  virtual std::size_t Read(std::span<std::uint8_t> ABuffer) = 0;
  // The whole buffer. Raises TVLError on failure.
  virtual void Write(std::span<const std::uint8_t> AData) = 0;
  // True when bytes that arrived are decoded or buffered inside the transport, so a read would
  // not wait although the socket shows nothing to read.
  virtual bool Pending() const noexcept { return false; }
  // Orderly close before the socket goes (best effort, never raises).
  virtual void Close() noexcept {}
  // What the log tells about the connection ("TLSv1.3 ..., client CN=..."); "" for nothing.
  virtual std::string Describe() const { return {}; }
};

class TVLTransportFactory {
 public:
  virtual ~TVLTransportFactory() = default;
  // Wraps the accepted socket AFd; runs on a worker before any event. Raises
  // TVLError when the connection cannot be set up (failed handshake); the socket is then closed
  // without a byte of the protocol.
  virtual std::unique_ptr<TVLTransport> Open(int AFd) = 0;
};

}  // namespace velmora
