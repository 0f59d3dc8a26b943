// The machine's memory bandwidth, as a ceiling for the likelihood on wide alignments: an
// evaluation of 64 x 1,000,000 under Jukes-Cantor streams about half a gigabyte of node values,
// so past the caches it runs no faster than memory can feed it. Each of T threads copies an
// array of its own (64 MB, far beyond any cache) into another, four passes per iteration, all
// threads started together and joined; bytes counts what is read and what is written, and the
// rate is over wall-clock time, summed over the threads. Argument: T.
//   taskset -c 0-7 build/quorvanta_bench --benchmark_filter=StreamBandwidth
// gives bytes_per_second for 1, 2, 4 and 8 threads in one run.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace {
constexpr std::size_t kDoubles = std::size_t(8) << 20;  // 64 MB per array
constexpr int kPasses = 4;

struct Arrays {
    std::vector<double> from = std::vector<double>(kDoubles, 1.0);
    std::vector<double> to = std::vector<double>(kDoubles, 0.0);
};

void copyPasses(Arrays& a, double bump) {
    const double* in = a.from.data();
    double* out = a.to.data();
    for (int pass = 0; pass < kPasses; ++pass) {
        // A plain loop the compiler turns into vector loads and stores; the bump differs from
        // pass to pass, so that no pass can be folded into the one before it.
        const double add = bump + pass;
        for (std::size_t i = 0; i < kDoubles; ++i) out[i] = in[i] + add;
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}

void StreamBandwidth(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    std::vector<Arrays> arrays(static_cast<std::size_t>(threads));  // touched once before timing
    double bump = 0.0;
    for (auto _ : state) {
        std::vector<std::thread> running;
        for (int t = 1; t < threads; ++t) running.emplace_back(copyPasses, std::ref(arrays[t]), bump);
        copyPasses(arrays[0], bump);
        for (std::thread& t : running) t.join();
        bump += kPasses;
    }
    state.SetBytesProcessed(state.iterations() * threads * kPasses *
                            static_cast<long long>(2 * kDoubles * sizeof(double)));
}
BENCHMARK(StreamBandwidth)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
}  // namespace
