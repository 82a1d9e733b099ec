// Speed of the byte-array reply writer: output bytes per second over 64 MiB of random bytes.
// "prefaulted" keeps freed memory in the heap, so the output's pages are faulted in once and
// the figure is the writer's own; "fresh_pages" is what a process sees on its first big reply
// (every page of the 229 MB output faulted in and zeroed anew).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <casement/ipc.hpp>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);  // zero-filled, so every page is already faulted in
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = rng();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

void run(benchmark::State& state) {
  const auto bytes = random_bytes(static_cast<std::size_t>(state.range(0)) << 20);
  // One untimed call faults in the allocator's pages for an output of this size, so later
  // calls measure the writer, not the kernel.
  std::size_t out_size = casement::bytes_to_json_array(bytes).size();
  for (auto _ : state) {
    std::string out = casement::bytes_to_json_array(bytes);
    benchmark::DoNotOptimize(out.data());
    out_size = out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(out_size));
  state.counters["output_MiB"] = static_cast<double>(out_size) / (1 << 20);
}

void bytes_to_json_array_fresh_pages(benchmark::State& state) {
  run(state);
}

void bytes_to_json_array_prefaulted(benchmark::State& state) {
  // Large blocks come from the heap, not from mmap, and freed ones are not given back: the
  // next call reuses pages that are already mapped.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  run(state);
}

}  // namespace

// Registered in this order on purpose: the second changes the allocator for the process.
BENCHMARK(bytes_to_json_array_fresh_pages)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bytes_to_json_array_prefaulted)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
