// The incremental likelihood of a sampler's proposals, per kind of change, against a full
// evaluation by PhyloCTMC measured in the same run; one evaluation split over threads; and the
// gradient of the log-likelihood with respect to the node ages against a full evaluation.

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/Alignment.h"
#include "distributions/RandomNumberGenerator.h"
#include "substitution/AgeGradient.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "substitution/TreeChanges.h"
#include "substitution/TreeLikelihood.h"
#include "support/GradientDeviation.h"
#include "support/SimulatedData.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"

namespace {

struct Shape {
    const char* name;
    std::size_t taxa, sites;
    uint32_t seed;
};

const Shape kShapes[] = {
    {"50x2000", 50, 2000, 31}, {"64x20000", 64, 20000, 32}, {"64x1000000", 64, 1000000, 33}};

const char* const kChanges[] = {"age", "narrow exchange", "prune and regraft", "clock rate"};

struct Data {
    TimeTree tree;
    std::unique_ptr<Alignment> alignment;
    double fullSeconds = 0.0;  // one PhyloCTMC evaluation, the best of several in this run
};

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double fresh(const TimeTree& tree, const Alignment& alignment, const double* clock) {
    const Tree copy = tree.toTree();
    RateMatrix_JC q;
    PhyloCTMC ctmc(&copy, &q, clock);
    ctmc.setValue(&alignment);
    return ctmc.lnProbability();
}

void requireSameBits(double got, double expected, const std::string& what) {
    if (std::memcmp(&got, &expected, sizeof got) != 0) {
        std::cerr << what << ": the incremental likelihood " << got << " differs from the fresh "
                  << expected << std::endl;
        std::abort();
    }
}

// One full PhyloCTMC evaluation of the tree, the best of several.
double fullSeconds(const TimeTree& tree, const Alignment& alignment, const double* clock) {
    const Tree copy = tree.toTree();
    RateMatrix_JC q;
    PhyloCTMC ctmc(&copy, &q, clock);
    ctmc.setValue(&alignment);
    ctmc.lnProbability();
    double best = 1e300, spent = 0.0;
    for (int k = 0; k < 3 || spent < 0.3; ++k) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ctmc.lnProbability());
        const double s = seconds(start);
        best = std::min(best, s);
        spent += s;
    }
    return best;
}

Data& dataFor(std::size_t i) {
    static std::map<std::size_t, Data> cache;
    Data& d = cache[i];
    if (d.alignment) return d;
    const Shape& shape = kShapes[i];
    testing_support::SimulatedData sim =
        testing_support::simulate(shape.taxa, shape.sites, shape.seed, 1.0);
    std::unique_ptr<Tree> tree(sim.tree);
    d.alignment.reset(sim.alignment);
    std::string message;
    if (!TimeTree::fromTree(*tree, d.alignment->getTaxonNames(), d.tree, message)) std::abort();

    d.fullSeconds = fullSeconds(d.tree, *d.alignment, nullptr);
    return d;
}

// One proposal of the given kind, evaluated, then rejected (the tree put back and restored) or
// accepted, in turn: what a sampler does at every step.
void TreeLikelihoodProposal(benchmark::State& state) {
    const Shape& shape = kShapes[state.range(0)];
    const int kind = int(state.range(1));
    Data& d = dataFor(std::size_t(state.range(0)));
    TimeTree tree = d.tree;
    double clock = 1.0;
    TreeLikelihood likelihood(&tree, d.alignment.get(), &clock);
    likelihood.lnLikelihood();
    RandomNumberGenerator g(7);

    auto propose = [&] {
        switch (kind) {
            case 0:
                testing_support::changeAge(g, tree);
                break;
            case 1:
                while (testing_support::exchange(g, tree).empty()) {
                }
                break;
            case 2:
                while (testing_support::pruneAndRegraft(g, tree).empty()) {
                }
                break;
            default:
                clock = 1.0 + 0.1 * g.uniform01();
        }
    };
    // First the bits: a few proposals, each checked against a fresh evaluation.
    for (int k = 0; k < 3; ++k) {
        likelihood.store();
        propose();
        requireSameBits(likelihood.lnLikelihood(), fresh(tree, *d.alignment, &clock),
                        std::string(shape.name) + " " + kChanges[kind]);
        likelihood.accept();
    }

    TimeTree saved = tree;
    uint64_t proposals = 0;
    const uint64_t computedBefore = likelihood.nodeComputations();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const double savedClock = clock;
        likelihood.store();
        propose();
        benchmark::DoNotOptimize(likelihood.lnLikelihood());
        if (++proposals % 2 == 0) {
            likelihood.accept();
            saved = tree;
        } else {
            tree = saved;
            clock = savedClock;
            likelihood.restore();
        }
    }
    const double perProposal = seconds(start) / double(state.iterations());
    state.SetLabel(std::string(shape.name) + ", " + kChanges[kind]);
    state.counters["full_ms"] = d.fullSeconds * 1e3;
    state.counters["ratio_to_full"] = d.fullSeconds / perProposal;
    // Topology proposals leave a tree of another shape than the simulated one, whose full
    // evaluation may cost more or less: the same ratio against the tree as it ends.
    const double fullHere = fullSeconds(tree, *d.alignment, &clock);
    state.counters["full_here_ms"] = fullHere * 1e3;
    state.counters["ratio_to_full_here"] = fullHere / perProposal;
    state.counters["nodes_per_proposal"] =
        double(likelihood.nodeComputations() - computedBefore) / double(state.iterations());
    state.counters["small_nodes"] = likelihood.smallNodes();
}
BENCHMARK(TreeLikelihoodProposal)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMicrosecond);

// The first evaluation (patterns of the alignment, then every node), against the full
// PhyloCTMC evaluation.
void TreeLikelihoodFirstEvaluation(benchmark::State& state) {
    const Shape& shape = kShapes[state.range(0)];
    Data& d = dataFor(std::size_t(state.range(0)));
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        TreeLikelihood likelihood(&d.tree, d.alignment.get(), nullptr);
        benchmark::DoNotOptimize(likelihood.lnLikelihood());
    }
    const double each = seconds(start) / double(state.iterations());
    state.SetLabel(shape.name);
    state.counters["evaluations"] = each / d.fullSeconds;
}
BENCHMARK(TreeLikelihoodFirstEvaluation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A full evaluation (a new clock rate) split over threads, against one thread in the same run.
void TreeLikelihoodThreads(benchmark::State& state) {
    const std::size_t shapeIndex = std::size_t(state.range(0));
    const unsigned threads = unsigned(state.range(1));
    static std::map<std::size_t, Data> cache;
    Data& d = cache[shapeIndex];
    if (!d.alignment) {
        const Shape& shape = kShapes[shapeIndex];
        testing_support::SimulatedData sim =
            testing_support::simulate(shape.taxa, shape.sites, shape.seed, 1.0);
        std::unique_ptr<Tree> tree(sim.tree);
        d.alignment.reset(sim.alignment);
        std::string message;
        if (!TimeTree::fromTree(*tree, d.alignment->getTaxonNames(), d.tree, message)) std::abort();
    }
    double clock = 1.0;
    TreeLikelihood likelihood(&d.tree, d.alignment.get(), &clock);
    const double one = likelihood.lnLikelihood();
    auto timeFull = [&](int repeats) {
        double best = 1e300;
        for (int k = 0; k < repeats; ++k) {
            clock = clock == 1.0 ? 1.0 + 1e-9 : 1.0;
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(likelihood.lnLikelihood());
            best = std::min(best, seconds(start));
        }
        return best;
    };
    const double single = timeFull(3);
    likelihood.setThreads(threads, 0, TreeLikelihood::Sharing::kAlways);
    clock = 1.0;
    requireSameBits(likelihood.lnLikelihood(), one, "threads");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        clock = clock == 1.0 ? 1.0 + 1e-9 : 1.0;
        benchmark::DoNotOptimize(likelihood.lnLikelihood());
    }
    const double each = seconds(start) / double(state.iterations());
    state.SetLabel(std::string(kShapes[shapeIndex].name) + ", " + std::to_string(threads) +
                   " threads");
    state.counters["one_thread_ms"] = single * 1e3;
    state.counters["speedup"] = single / each;
}
BENCHMARK(TreeLikelihoodThreads)
    ->ArgsProduct({{1}, {2, 4, 6, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(TreeLikelihoodThreads)
    ->ArgsProduct({{2}, {2, 4, 6, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

// Threads that keep every core this process may run on busy for as long as the object lives,
// as other processes on a shared machine do.
class BusyCores {
  public:
    explicit BusyCores(bool on) {
        if (!on) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        for (int i = 0; i < cores; ++i) {
            threads.emplace_back([this] {
                uint64_t x = 1;
                while (!stop.load(std::memory_order_relaxed)) {
                    x = x * 6364136223846793005u + 1;
                    benchmark::DoNotOptimize(x);
                }
            });
        }
    }
    ~BusyCores() {
        stop.store(true);
        for (std::thread& t : threads) t.join();
    }
    std::size_t count() const { return threads.size(); }

  private:
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

// A sampler's steps (a new age for one inner node, evaluated, then rejected and restored) on
// 50 taxa by the number of sites, with the given threads against one thread in the same run,
// on idle cores (third argument 0) or with a busy thread on every core this process may use
// (1), the threads sharing every evaluation (fourth argument 0: Sharing::kAlways) or as the
// likelihood's own measurements choose (1: kMeasured, what quorvanta-mcmc uses). The two
// likelihoods take turns in rounds of the same proposals, so that both see the same load;
// "speedup" is the one thread's time over the threads' (below 1: the threads are slower), from
// the sums over all rounds, and "shared" the fraction of evaluations that were shared. Every
// width is allowed here (setThreads with fromPatterns 0): the always-shared rows on idle cores
// are how the width for threads was chosen.
//   taskset -c 0,1 build/quorvanta_bench --benchmark_filter=TreeLikelihoodThreadsByWidth
void TreeLikelihoodThreadsByWidth(benchmark::State& state) {
    const std::size_t sites = std::size_t(state.range(0));
    const unsigned threads = unsigned(state.range(1));
    const bool loaded = state.range(2) != 0;
    const bool measured = state.range(3) != 0;
    static std::map<std::size_t, Data> cache;
    Data& d = cache[sites];
    if (!d.alignment) {
        testing_support::SimulatedData sim =
            testing_support::simulate(50, sites, uint32_t(40 + sites % 97), 1.0);
        std::unique_ptr<Tree> tree(sim.tree);
        d.alignment.reset(sim.alignment);
        std::string message;
        if (!TimeTree::fromTree(*tree, d.alignment->getTaxonNames(), d.tree, message)) std::abort();
    }
    TimeTree tree = d.tree;
    double clock = 1.0;
    TreeLikelihood one(&tree, d.alignment.get(), &clock);
    TreeLikelihood shared(&tree, d.alignment.get(), &clock);
    shared.setThreads(threads, 0,
                      measured ? TreeLikelihood::Sharing::kMeasured
                               : TreeLikelihood::Sharing::kAlways);
    requireSameBits(shared.lnLikelihood(), one.lnLikelihood(), "threads");
    const TimeTree start = tree;
    auto round = [&](TreeLikelihood& likelihood, uint32_t seed) {
        RandomNumberGenerator g(seed);
        const auto began = std::chrono::steady_clock::now();
        for (int k = 0; k < 50; ++k) {
            likelihood.store();
            testing_support::changeAge(g, tree);
            benchmark::DoNotOptimize(likelihood.lnLikelihood());
            tree = start;
            likelihood.restore();
        }
        return seconds(began);
    };
    BusyCores busy(loaded);
    double oneSeconds = 0.0, sharedSeconds = 0.0;
    uint32_t seed = 1;
    for (auto _ : state) {
        oneSeconds += round(one, seed);
        sharedSeconds += round(shared, seed);
        ++seed;
    }
    state.SetLabel("50x" + std::to_string(sites) + ", " + std::to_string(threads) + " threads" +
                   (loaded ? ", " + std::to_string(busy.count()) + " busy" : ""));
    state.counters["patterns"] = double(one.numberOfPatterns());
    state.counters["one_thread_us"] = oneSeconds / (50.0 * double(state.iterations())) * 1e6;
    state.counters["speedup"] = oneSeconds / sharedSeconds;
    state.counters["shared"] = double(shared.sharedEvaluations()) /
                               (50.0 * double(state.iterations()) + 1.0);
}
BENCHMARK(TreeLikelihoodThreadsByWidth)
    ->ArgsProduct({{500, 1000, 2000, 3000, 5000, 20000}, {2}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0);

// The gradient with respect to every inner node's age, in double (second argument 0) or by
// the single-precision fastGradient (1), against one full TreeLikelihood evaluation (every node
// computed: the clock rate changes between evaluations) in the same run. The two alternate, so
// that both see the same load of the machine (the gradient warm, and the evaluation after two
// others); the ratio is that of the fastest of each ("evaluations") and that of the means. The
// fast path's largest deviation from the double gradient, relative to the larger of the entry
// and the gradient's norm, is reported as "deviation" in both, and whether the timed call
// kept to single precision as "in_single".
void AgeGradientCall(benchmark::State& state) {
    const Shape& shape = kShapes[state.range(0)];
    const bool fast = state.range(1) != 0;
    Data& d = dataFor(std::size_t(state.range(0)));
    double clock = 1.0, gradientClock = 1.0;
    TreeLikelihood likelihood(&d.tree, d.alignment.get(), &clock);
    likelihood.lnLikelihood();
    AgeGradient gradient(&d.tree, d.alignment.get(), &gradientClock);
    std::vector<double> ages, exact;
    if (!gradient.gradient(exact) || !gradient.fastGradient(ages)) std::abort();
    const double deviation = testing_support::gradientDeviation(ages, exact);
    auto call = [&] { return fast ? gradient.fastGradient(ages) : gradient.gradient(ages); };
    double fullBest = 1e300, fullTotal = 0.0, best = 1e300, total = 0.0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        call();
        benchmark::DoNotOptimize(ages.data());
        const double each = seconds(start);
        best = std::min(best, each);
        total += each;
        // Three full evaluations, the last of which counts: the first ones bring the
        // likelihood's tables back into the cache, as they are in a run of evaluations.
        state.PauseTiming();
        double full = 0.0;
        for (int k = 0; k < 3; ++k) {
            clock = clock == 1.0 ? 1.0 + 1e-9 : 1.0;
            start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(likelihood.lnLikelihood());
            full = seconds(start);
        }
        fullBest = std::min(fullBest, full);
        fullTotal += full;
        state.ResumeTiming();
    }
    state.SetLabel(std::string(shape.name) + (fast ? ", single precision" : ", double"));
    state.counters["full_ms"] = fullBest * 1e3;
    state.counters["evaluations"] = best / fullBest;
    state.counters["deviation"] = deviation;
    state.counters["in_single"] = gradient.lastInSinglePrecision();
    state.counters["evaluations_mean"] = total / fullTotal;
    state.counters["patterns"] = double(gradient.numberOfPatterns());
    state.counters["small_nodes"] = gradient.smallNodes();
}
BENCHMARK(AgeGradientCall)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace
