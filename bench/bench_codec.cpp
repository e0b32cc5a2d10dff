// Throughput of the frame scrambler against memcpy of the same buffer, in one run.
#include <benchmark/benchmark.h>

#include <cstring>

#include "common/codec.h"

namespace {

void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  // The source is filled before timing so both buffers are allocated and touched outside the loop.
  velmora::TBytes src(n, 0x5A), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    // These two calls keep the compiler from dropping a copy whose result is never read.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Bytes times iterations lets the library report bytes per second for each benchmark alike.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_ScrambleEncode(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  velmora::TBytes buf(n, 0x5A);
  for (auto _ : state) {
    // Works in place, so each iteration scrambles the output of the one before; only the byte
    // count is used.
    velmora::ScrambleBytes(buf, true, 8);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_ScrambleDecode(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  velmora::TBytes buf(n, 0x5A);
  for (auto _ : state) {
    velmora::ScrambleBytes(buf, false, 0);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

// Each benchmark runs at 64 B, 4 KiB and 1 MiB.
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_ScrambleEncode)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_ScrambleDecode)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK_MAIN();
