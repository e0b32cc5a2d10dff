/*
 * Implements the byte budget that caps the buffers held service-wide, the move-only charge a
 * single buffer holds against it, and the packet charge that a data packet writer grows as rows
 * are added. Acquire waits on a condition variable that Release signals, so a charge blocked by
 * the limit goes ahead once others give bytes back. Force charges past the limit so that buffers
 * which already exist still count. The file also sizes the default limit from physical memory and
 * tunes the glibc allocator.
 */
#include "service/membudget.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "common/error.h"

namespace velmora {

void TVLMemoryBudget::SetLimit(std::uint64_t ALimit) {
  std::lock_guard lock(FLock);
  FLimit = ALimit;
}

std::uint64_t TVLMemoryBudget::Limit() const {
  std::lock_guard lock(FLock);
  return FLimit;
}

bool TVLMemoryBudget::Acquire(std::uint64_t ABytes, std::chrono::milliseconds AWait) {
  std::unique_lock lock(FLock);
  // A request larger than the whole limit is refused at once, because no amount of releasing could
  // make room for it.
  if (FLimit > 0 && ABytes > FLimit) return false;
  const auto fits = [&] { return FLimit == 0 || FInUse + ABytes <= FLimit; };
  // The predicate form of wait_for rechecks fits after each wakeup and returns its last value on
  // timeout, so a spurious wakeup or a Release too small to help keeps it waiting. With AWait at 0
  // it tests once.
  if (!fits() && !FFreed.wait_for(lock, AWait, fits)) return false;
  FInUse += ABytes;
  FPeak = std::max(FPeak, FInUse);
  return true;
}

void TVLMemoryBudget::Force(std::uint64_t ABytes) {
  std::lock_guard lock(FLock);
  FInUse += ABytes;
  FPeak = std::max(FPeak, FInUse);
}

void TVLMemoryBudget::Release(std::uint64_t ABytes) {
  {
    std::lock_guard lock(FLock);
    // Clamped so that releasing more than is charged leaves InUse at 0 instead of wrapping the
    // unsigned counter.
    FInUse -= std::min(FInUse, ABytes);
  }
  // Notified after the lock is dropped, so woken waiters can take it at once. All waiters are
  // woken because any of them may now fit.
  FFreed.notify_all();
}

std::uint64_t TVLMemoryBudget::InUse() const {
  std::lock_guard lock(FLock);
  return FInUse;
}

std::uint64_t TVLMemoryBudget::Peak() const {
  std::lock_guard lock(FLock);
  return FPeak;
}

TVLMemoryCharge::TVLMemoryCharge(TVLMemoryCharge&& AOther) noexcept
    : FBudget(AOther.FBudget), FBytes(AOther.FBytes) {
  AOther.FBytes = 0;
}

TVLMemoryCharge& TVLMemoryCharge::operator=(TVLMemoryCharge&& AOther) noexcept {
  if (this != &AOther) {
    // The bytes this object held are released first, so moving one charge onto another never
    // leaves its old bytes counted in the budget.
    Reset();
    FBudget = AOther.FBudget;
    FBytes = AOther.FBytes;
    AOther.FBytes = 0;
  }
  return *this;
}

bool TVLMemoryCharge::GrowTo(std::uint64_t ATotal, std::chrono::milliseconds AWait) {
  // Only the growth is acquired: a 64 KiB charge raised to 100 KiB acquires 36 KiB. On failure
  // FBytes stays as it was.
  if (!FBudget || ATotal <= FBytes) return true;
  if (!FBudget->Acquire(ATotal - FBytes, AWait)) return false;
  FBytes = ATotal;
  return true;
}

void TVLMemoryCharge::ForceTo(std::uint64_t ATotal) {
  if (!FBudget || ATotal <= FBytes) return;
  FBudget->Force(ATotal - FBytes);
  FBytes = ATotal;
}

void TVLMemoryCharge::Reset() noexcept {
  if (FBudget && FBytes > 0) FBudget->Release(FBytes);
  FBytes = 0;
}

void TVLPacketCharge::Attach(TVLMemoryBudget& ABudget, std::size_t AFree,
                             std::chrono::milliseconds AWait, bool (*AMayWait)() noexcept,
                             const char* AMessage) {
  FBudget = &ABudget;
  // Assigning a fresh charge releases whatever a previous Attach left charged.
  FCharge = TVLMemoryCharge(ABudget);
  FFree = AFree;
  FWait = AWait;
  FMayWait = AMayWait;
  FMessage = AMessage;
}

void TVLPacketCharge::Grow(std::size_t ATotal) {
  // Packets up to FFree bytes are never charged. Past that the whole size is charged: with FFree
  // at 64 KiB, an ATotal of 100 KiB raises the charge to 100 KiB.
  if (ATotal <= FFree || FBudget == nullptr) return;
  // A packet larger than the whole budget can never fit: refused without waiting.
  const std::uint64_t limit = FBudget->Limit();
  const bool never = limit > 0 && ATotal > limit;
  // Waiting is allowed only when the callback says this thread may block. Otherwise the wait is 0,
  // and GrowTo fails at once when the budget is full.
  const auto wait = !never && FMayWait && FMayWait() ? FWait : std::chrono::milliseconds(0);
  if (never || !FCharge.GrowTo(ATotal, wait)) throw TVLError(FMessage, -1);
}

std::uint64_t DefaultMaxMemory() {
  constexpr std::uint64_t kFloor = 256ull << 20;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return kFloor;
  // A quarter of physical memory: 16 GiB gives 4 GiB, while 512 MiB would give 128 MiB and is
  // raised to the 256 MiB floor.
  return std::max(kFloor, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) / 4);
}

void ConfigureAllocator() noexcept {
#ifdef __GLIBC__
  // With kLargeBuffer at 256 KiB, blocks of that size or more are mapped on their own, and the top
  // of a heap is trimmed once 1 MiB of it is free.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBuffer));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(4 * kLargeBuffer));
#endif
}

void ReleaseFreeMemory() noexcept {
#ifdef __GLIBC__
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t seen = last.load(std::memory_order_relaxed);
  // The compare-exchange lets only one of the threads that see an elapsed interval claim it. The
  // rest, and any call within 200 ms of the last trim, return without trimming.
  if (now - seen < 200 || !last.compare_exchange_strong(seen, now)) return;
  malloc_trim(0);
#endif
}

}  // namespace velmora
