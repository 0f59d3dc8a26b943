// The pruning step under a model with rate classes, per computed (node, pattern, class) cell:
// PruningKernel::prune as MixtureTreeLikelihood calls it (runs of 128 contiguous patterns of
// one class, two inner children), against the plain AVX2 kernel a reviewer would write by hand
// for the same products on the same contiguous data (each child entry broadcast from memory,
// multiplied by a column of the matrix and added, without fused multiply-add; the two sums
// multiplied lane by lane). Both are timed in the same run, block by block in turn, so that a
// change in the machine's load touches both alike; ratio = ours / plain. Arguments: patterns,
// classes (the cells of one node).
//
// MixtureLikelihoodThreads: the likelihood under HKY+G4 of data simulated along a pure-birth
// tree, one object computing alone and one sharing every evaluation among threads (kAlways, or
// kMeasured with the fourth argument 1), in alternating rounds of 30 proposals each (a node's
// age, or kappa: every node), each stored, evaluated and restored; speedup = alone / shared.
// Arguments: taxa, sites, threads, kind of change (0 age, 1 kappa), measured.
//   taskset -c 0,1 build/quorvanta_bench --benchmark_filter=MixtureLikelihoodThreads

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUORVANTA_BENCH_AVX2 1
#endif

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "data/Alignment.h"
#include "distributions/RandomNumberGenerator.h"
#include "distributions/Xoshiro256StarStar.h"
#include "substitution/MixtureTreeLikelihood.h"
#include "substitution/ModelSimulation.h"
#include "substitution/PruningKernel.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "substitution/TreeChanges.h"
#include "support/SimulatedData.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

#ifdef QUORVANTA_BENCH_AVX2
// The reference: straightforward AVX2, one pattern per step.
__attribute__((target("avx2"))) void plainKernel(const double* PL, const double* PR,
                                                 const double* L, const double* R, std::size_t n,
                                                 double* out) {
    const __m256d l0 = _mm256_loadu_pd(PL), l1 = _mm256_loadu_pd(PL + 4),
                  l2 = _mm256_loadu_pd(PL + 8), l3 = _mm256_loadu_pd(PL + 12);
    const __m256d r0 = _mm256_loadu_pd(PR), r1 = _mm256_loadu_pd(PR + 4),
                  r2 = _mm256_loadu_pd(PR + 8), r3 = _mm256_loadu_pd(PR + 12);
    for (std::size_t q = 0; q < n; ++q) {
        const double* a = L + 4 * q;
        const double* b = R + 4 * q;
        __m256d sl = _mm256_mul_pd(l0, _mm256_broadcast_sd(a));
        sl = _mm256_add_pd(sl, _mm256_mul_pd(l1, _mm256_broadcast_sd(a + 1)));
        sl = _mm256_add_pd(sl, _mm256_mul_pd(l2, _mm256_broadcast_sd(a + 2)));
        sl = _mm256_add_pd(sl, _mm256_mul_pd(l3, _mm256_broadcast_sd(a + 3)));
        __m256d sr = _mm256_mul_pd(r0, _mm256_broadcast_sd(b));
        sr = _mm256_add_pd(sr, _mm256_mul_pd(r1, _mm256_broadcast_sd(b + 1)));
        sr = _mm256_add_pd(sr, _mm256_mul_pd(r2, _mm256_broadcast_sd(b + 2)));
        sr = _mm256_add_pd(sr, _mm256_mul_pd(r3, _mm256_broadcast_sd(b + 3)));
        _mm256_storeu_pd(out + 4 * q, _mm256_mul_pd(sl, sr));
    }
}
#endif

void MixtureKernelPerCell(benchmark::State& state) {
#ifndef QUORVANTA_BENCH_AVX2
    state.SkipWithError("the plain kernel needs x86-64 with AVX2");
    return;
#else
    if (!__builtin_cpu_supports("avx2")) {
        state.SkipWithError("the processor has no AVX2");
        return;
    }
    const std::size_t patterns = static_cast<std::size_t>(state.range(0));
    const std::size_t classes = static_cast<std::size_t>(state.range(1));
    const std::size_t cells = patterns * classes;
    RandomNumberGenerator g(17);
    // Children's entries of the size a deep node holds, and per class a pair of column
    // matrices of a branch (rows of a transition matrix: positive, summing to 1).
    std::vector<double> L(4 * cells), R(4 * cells), ours(4 * cells), plain(4 * cells);
    for (double& x : L) x = 1e-3 * (0.05 + g.uniform01());
    for (double& x : R) x = 1e-3 * (0.05 + g.uniform01());
    std::vector<double> matrices(32 * classes);
    for (std::size_t c = 0; c < classes; ++c) {
        for (int side = 0; side < 2; ++side) {
            double* m = matrices.data() + 32 * c + 16 * side;
            for (int j = 0; j < 4; ++j) {
                double row = 0.0;
                for (int k = 0; k < 4; ++k) row += (m[4 * k + j] = (j == k ? 5.0 : 0.0) + g.uniform01());
                for (int k = 0; k < 4; ++k) m[4 * k + j] /= row;
            }
        }
    }
    std::vector<int32_t> counts(cells);
    constexpr std::size_t kBlock = 128;
    auto runOurs = [&] {
        for (std::size_t c = 0; c < classes; ++c) {
            const double* m = matrices.data() + 32 * c;
            const std::size_t base = c * patterns;
            const PruningKernel::Child left{L.data() + 4 * base, nullptr, 1, nullptr, false, nullptr};
            const PruningKernel::Child right{R.data() + 4 * base, nullptr, 1, nullptr, false,
                                             nullptr};
            for (std::size_t first = 0; first < patterns; first += kBlock) {
                const std::size_t last = std::min(patterns, first + kBlock);
                PruningKernel::prune(m, m + 16, left, right, first, last, ours.data() + 4 * base,
                                     counts.data() + base);
            }
        }
    };
    auto runPlain = [&] {
        for (std::size_t c = 0; c < classes; ++c) {
            const double* m = matrices.data() + 32 * c;
            const std::size_t base = c * patterns;
            plainKernel(m, m + 16, L.data() + 4 * base, R.data() + 4 * base, patterns,
                        plain.data() + 4 * base);
        }
    };
    runOurs();
    runPlain();
    if (std::memcmp(ours.data(), plain.data(), ours.size() * sizeof(double)) != 0) {
        std::cerr << "the kernel and the plain kernel differ" << std::endl;
        std::abort();
    }
    double oursSeconds = 0.0, plainSeconds = 0.0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        runOurs();
        oursSeconds += seconds(start);
        start = Clock::now();
        runPlain();
        plainSeconds += seconds(start);
        benchmark::DoNotOptimize(ours.data());
        benchmark::DoNotOptimize(plain.data());
        benchmark::ClobberMemory();
    }
    const double total = double(cells) * double(state.iterations());
    state.counters["ns_per_cell"] = oursSeconds / total * 1e9;
    state.counters["plain_ns_per_cell"] = plainSeconds / total * 1e9;
    state.counters["ratio_to_plain"] = oursSeconds / plainSeconds;
#endif
}
// One node's cells: in the first level of cache, in the second, and from memory.
BENCHMARK(MixtureKernelPerCell)
    ->Args({128, 4})
    ->Args({2000, 4})
    ->Args({20000, 4})
    ->Unit(benchmark::kMicrosecond);

struct Simulated {
    TimeTree tree;
    std::unique_ptr<Alignment> alignment;
};

const double kHkyRates[6] = {1, 4, 1, 1, 4, 1};
const double kHkyFrequencies[4] = {0.3, 0.2, 0.2, 0.3};

// Data under HKY{4}+G4{0.5} along a pure-birth tree of birth rate 1, at clock rate 0.1.
Simulated& hkyData(std::size_t taxa, std::size_t sites) {
    static std::map<std::pair<std::size_t, std::size_t>, Simulated> cache;
    Simulated& d = cache[{taxa, sites}];
    if (d.alignment) return d;
    testing_support::SimulatedData sim =
        testing_support::simulate(taxa, 10, uint32_t(60 + taxa + sites % 89), 1.0);
    std::unique_ptr<Tree> tree(sim.tree);
    std::unique_ptr<Alignment> names(sim.alignment);
    SubstitutionModel model(SubstitutionModel::Family::kHKY);
    model.setParameters(kHkyRates, kHkyFrequencies);
    SiteModel classes;
    classes.setParameters(4, 0.5, 0.0);
    Xoshiro256StarStar rng(uint64_t(sites) * 7 + taxa);
    d.alignment = ModelSimulation(*tree, model, classes, 0.1).simulate(sites, rng);
    std::string message;
    if (!TimeTree::fromTree(*tree, d.alignment->getTaxonNames(), d.tree, message)) std::abort();
    return d;
}

void MixtureLikelihoodThreads(benchmark::State& state) {
    const std::size_t taxa = std::size_t(state.range(0)), sites = std::size_t(state.range(1));
    const unsigned threads = unsigned(state.range(2));
    const bool kappa = state.range(3) != 0;
    const bool measured = state.range(4) != 0;
    Simulated& d = hkyData(taxa, sites);
    TimeTree tree = d.tree;
    double clock = 0.1;
    SubstitutionModel model(SubstitutionModel::Family::kHKY);
    model.setParameters(kHkyRates, kHkyFrequencies);
    SiteModel classes;
    classes.setParameters(4, 0.5, 0.0);
    MixtureTreeLikelihood one(&tree, d.alignment.get(), &clock, &model, &classes);
    MixtureTreeLikelihood shared(&tree, d.alignment.get(), &clock, &model, &classes);
    shared.setThreads(threads, 0,
                      measured ? MixtureTreeLikelihood::Sharing::kMeasured
                               : MixtureTreeLikelihood::Sharing::kAlways);
    const double a = shared.lnLikelihood(), b = one.lnLikelihood();
    if (std::memcmp(&a, &b, sizeof a) != 0) {
        std::cerr << "threads change the likelihood" << std::endl;
        std::abort();
    }
    const TimeTree start = tree;
    constexpr int kProposals = 30;
    auto round = [&](MixtureTreeLikelihood& likelihood, uint32_t seed) {
        RandomNumberGenerator g(seed);
        const auto began = Clock::now();
        for (int k = 0; k < kProposals; ++k) {
            likelihood.store();
            if (kappa) {
                double rates[6] = {1, 4, 1, 1, 4, 1};
                rates[1] = rates[4] = 4.0 * std::exp(0.2 * (g.uniform01() - 0.5));
                model.setParameters(rates, kHkyFrequencies);
            } else {
                testing_support::changeAge(g, tree);
            }
            benchmark::DoNotOptimize(likelihood.lnLikelihood());
            tree = start;
            model.setParameters(kHkyRates, kHkyFrequencies);
            likelihood.restore();
        }
        return seconds(began);
    };
    double oneSeconds = 0.0, sharedSeconds = 0.0;
    uint32_t seed = 1;
    for (auto _ : state) {
        oneSeconds += round(one, seed);
        sharedSeconds += round(shared, seed);
        ++seed;
    }
    state.SetLabel(std::to_string(taxa) + "x" + std::to_string(sites) + ", " +
                   std::to_string(threads) + " threads, " + (kappa ? "kappa" : "age"));
    state.counters["patterns"] = double(one.numberOfPatterns());
    const double proposals = double(kProposals) * double(state.iterations());
    state.counters["one_thread_us"] = oneSeconds / proposals * 1e6;
    state.counters["speedup"] = oneSeconds / sharedSeconds;
    state.counters["shared"] = double(shared.sharedEvaluations()) / (proposals + 1.0);
}
BENCHMARK(MixtureLikelihoodThreads)
    ->ArgsProduct({{64}, {20000}, {2}, {0, 1}, {0}})
    ->ArgsProduct({{50}, {250, 500, 1000, 2000, 4000}, {2}, {1}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
