// The sampler on simulated data: states per second and effective samples per second of the
// posterior, the tree height and the birth rate, with the topology free and fixed, beside one
// full likelihood evaluation of the same data measured in the same run (the counter
// "full_evaluations_per_state" says what a state costs in those units).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "data/Alignment.h"
#include "sampling/Chain.h"
#include "sampling/StartTree.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "summary/TraceSummary.h"
#include "support/SimulatedData.h"
#include "tree/Tree.h"

namespace {

struct Shape {
    std::size_t taxa, sites;
    uint32_t seed;
    long long states;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void samplerRun(benchmark::State& state, Shape shape, bool fixTopology) {
    testing_support::SimulatedData sim =
        testing_support::simulate(shape.taxa, shape.sites, shape.seed, 1.0);
    std::unique_ptr<Tree> tree(sim.tree);
    std::unique_ptr<Alignment> data(sim.alignment);

    // The baseline: a fresh full evaluation of the start tree.
    const TimeTree start = StartTree::upgma(*data, 1.0);
    const Tree startCopy = start.toTree();
    RateMatrix_JC q;
    PhyloCTMC full(&startCopy, &q, nullptr);
    full.setValue(data.get());
    full.lnProbability();
    int reps = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (secondsSince(t0) < 0.3 || reps < 5) {
        benchmark::DoNotOptimize(full.lnProbability());
        ++reps;
    }
    const double fullSeconds = secondsSince(t0) / reps;

    RunSettings s;
    s.iterations = shape.states;
    s.burnin = shape.states / 10;
    s.fixTopology = fixTopology;
    for (auto _ : state) {
        Chain chain(s, data.get(), start, 1.0, 1.0, 2026u, 1223u);
        std::string message;
        if (!chain.initialize(message)) state.SkipWithError(message.c_str());
        for (long long i = 0; i < s.burnin; ++i) chain.step();
        std::vector<double> posterior, height, birthRate;
        const long long kept = shape.states - s.burnin;
        const auto t = std::chrono::steady_clock::now();
        for (long long i = 1; i <= kept; ++i) {
            chain.step();
            // Every state: an ESS cannot exceed the number of samples it is computed from.
            posterior.push_back(chain.posterior().value());
            height.push_back(chain.tree().height());
            birthRate.push_back(chain.birthRate());
        }
        const double seconds = secondsSince(t);
        state.SetIterationTime(seconds);
        const double perState = seconds / static_cast<double>(kept);
        state.counters["states_per_second"] = 1.0 / perState;
        state.counters["full_evaluations_per_state"] = perState / fullSeconds;
        state.counters["ess_per_second_posterior"] =
            TraceSummary::effectiveSampleSize(posterior) / seconds;
        state.counters["ess_per_second_height"] =
            TraceSummary::effectiveSampleSize(height) / seconds;
        state.counters["ess_per_second_birth_rate"] =
            TraceSummary::effectiveSampleSize(birthRate) / seconds;
    }
}

const Shape kSmall{50, 2000, 12, 100000};
const Shape kWide{64, 20000, 13, 20000};

BENCHMARK_CAPTURE(samplerRun, 50x2000_topology_free, kSmall, false)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(samplerRun, 50x2000_topology_fixed, kSmall, true)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(samplerRun, 64x20000_topology_free, kWide, false)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(samplerRun, 64x20000_topology_fixed, kWide, true)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
