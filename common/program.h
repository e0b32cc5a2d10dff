// Names every program of the product shares, and where the running program lives.
#pragma once

#include <chrono>
#include <filesystem>

namespace velmora {

// The systemd unit of the service (velmora3 --install writes <name>.service) and its description.
inline constexpr char kServiceName[] = "VelmoraDBMiddleware3";
inline constexpr char kServiceDisplayName[] = "Velmora DB Middleware 3";
// The service's program file, which the admin tool and the manager start from their own folder
// when no systemd runs.
inline constexpr char kServiceProgramName[] = "velmora3";

// The running executable (/proc/self/exe) and its folder, the default home folder of every
// program. Raise TVLError when the link cannot be read.
std::filesystem::path ProgramFile();
std::filesystem::path ProgramFolder();

// Names the calling thread (at most 15 characters are kept), so that `top -H`, `ps -L` and
// profilers tell the service's threads apart. A failure is ignored: the name is only shown.
void NameThisThread(const char* AName) noexcept;

// Asks the scheduler to run the calling thread in short slices of ASlice (the per-task slice of
// Linux's EEVDF scheduler, 6.12 and later): a thread that wakes for a moment's work (an I/O thread
// serving many connections) is then picked ahead of threads that asked for longer slices, instead
// of queueing behind every runnable client and database process. Its share of the CPU does not
// change, and no privilege is needed. Only for a thread of the normal policy; a kernel without
// per-task slices ignores the value. Best effort: a failure leaves the thread as it was.
void RequestShortSlice(std::chrono::microseconds ASlice) noexcept;

}  // namespace velmora
