// The service-wide budget of request and reply buffers (setting MaxMemory): every large buffer a
// connection holds is charged to it, so the sum of what clients can make the service hold stays
// bounded whatever they send or fail to read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "database/datapacket.h"

namespace velmora {

// Threads: any; one mutex guards the counters. Amounts are bytes.
class TVLMemoryBudget {
 public:
  explicit TVLMemoryBudget(std::uint64_t ALimit = 0) : FLimit(ALimit) {}
  TVLMemoryBudget(const TVLMemoryBudget&) = delete;
  TVLMemoryBudget& operator=(const TVLMemoryBudget&) = delete;

  // 0: no limit. Set while nothing is charged (before the server starts).
  void SetLimit(std::uint64_t ALimit);
  std::uint64_t Limit() const;

  // Charges ABytes when they fit under the limit, waiting up to AWait for other charges to be
  // released; false (nothing charged) when they still do not fit, or never can (ABytes alone
  // exceed the limit).
  bool Acquire(std::uint64_t ABytes, std::chrono::milliseconds AWait);
  // Charges ABytes even past the limit: for buffers that exist already (a reply that was built),
  // so that new requests wait for them.
  void Force(std::uint64_t ABytes);
  void Release(std::uint64_t ABytes);

  std::uint64_t InUse() const;
  std::uint64_t Peak() const;  // highest InUse since creation

 private:
  mutable std::mutex FLock;
  std::condition_variable FFreed;
  std::uint64_t FLimit;
  std::uint64_t FInUse = 0;
  std::uint64_t FPeak = 0;
};

// What one buffer holds of a budget; released when the object goes. Owner thread only.
class TVLMemoryCharge {
 public:
  TVLMemoryCharge() = default;
  explicit TVLMemoryCharge(TVLMemoryBudget& ABudget) : FBudget(&ABudget) {}
  ~TVLMemoryCharge() { Reset(); }
  TVLMemoryCharge(TVLMemoryCharge&& AOther) noexcept;
  TVLMemoryCharge& operator=(TVLMemoryCharge&& AOther) noexcept;
  TVLMemoryCharge(const TVLMemoryCharge&) = delete;
  TVLMemoryCharge& operator=(const TVLMemoryCharge&) = delete;

  // Raises the charge to ATotal bytes (nothing when it is that much already): waits like
  // TVLMemoryBudget::Acquire and returns false when the budget has no room.
  bool GrowTo(std::uint64_t ATotal, std::chrono::milliseconds AWait);
  // The same without waiting and past the limit.
  void ForceTo(std::uint64_t ATotal);
  void Reset() noexcept;
  std::uint64_t Bytes() const noexcept { return FBytes; }

 private:
  TVLMemoryBudget* FBudget = nullptr;
  std::uint64_t FBytes = 0;
};

// A session's data packets as the budget sees them: a packet (with the result it is written
// from) is charged as it grows, past AFree bytes, and given back when it has been handed over
// (the reply that sends it is charged on its own). Where AMayWait says so, a growth waits up to
// AWait for room, as a request body does; elsewhere (an I/O thread) it does not wait. A growth
// that finds no room raises TVLError(AMessage, -1) (AMessage: a static text), which fails the
// fetch: the client gets E and the service keeps running, instead of building a packet the machine
// cannot hold. Threads: one writer at a time (the thread that writes the packet's rows).
class TVLPacketCharge : public TVLPacketBudget {
 public:
  TVLPacketCharge() = default;
  void Attach(TVLMemoryBudget& ABudget, std::size_t AFree, std::chrono::milliseconds AWait,
              bool (*AMayWait)() noexcept, const char* AMessage);
  void Grow(std::size_t ATotal) override;
  void Done() noexcept override { FCharge.Reset(); }

 private:
  TVLMemoryBudget* FBudget = nullptr;
  TVLMemoryCharge FCharge;
  std::size_t FFree = 0;
  std::chrono::milliseconds FWait{0};
  bool (*FMayWait)() noexcept = nullptr;
  const char* FMessage = "";  // static text
};

// A quarter of the machine's physical memory, and at least 256 MiB: the MaxMemory default.
std::uint64_t DefaultMaxMemory();

// Buffers at least this large are "large": the allocator maps each of its own (so freeing one
// returns it to the system at once), and a request that used one trims the heaps afterwards.
inline constexpr std::size_t kLargeBuffer = 256 * 1024;
// Process start, before any thread: large blocks are mapped on their own instead of being kept
// in the heaps after use (the allocator would otherwise raise that threshold as it sees them).
void ConfigureAllocator() noexcept;
// Returns the free memory of every heap to the system; at most once per ~200 ms (later calls
// within that time return at once). Any thread.
void ReleaseFreeMemory() noexcept;

}  // namespace velmora
