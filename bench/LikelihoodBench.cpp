// The likelihood on generated data of several shapes, beside the plain nested-vector pruning
// measured in the same run, and the other densities and the simulation.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <vector>

#include "data/Alignment.h"
#include "distributions/PureBirthProcess.h"
#include "distributions/RandomNumberGenerator.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "support/ReferenceLikelihood.h"
#include "support/SimulatedData.h"
#include "tree/Tree.h"

namespace {

// Times PhyloCTMC and PureBirthProcess, both their densities and their simulation, with Google
// Benchmark. The two likelihood benchmarks take an index into a table of data shapes, and a shared
// function builds the data for that index on first use. The same function times the plain pruning
// and aborts unless the fast likelihood agrees with it bit for bit, so no speed is reported for a
// differing value. Later calls reuse the cached tree, alignment and baseline time. The other
// benchmarks build their own input before their timed loops.
struct Shape {
    const char* name;
    std::size_t taxa, sites, patterns;  // patterns 0: as simulated (mostly distinct)
    uint32_t seed;
};

// The benchmark argument is the index into this table, so adding or removing a row means changing
// both DenseRange(0, 4) registrations too.
const Shape kShapes[] = {
    {"8x300", 8, 300, 0, 11},       {"50x2000", 50, 2000, 0, 12},
    {"64x20000", 64, 20000, 0, 13}, {"64x20000/500patterns", 64, 20000, 500, 14},
    {"1000x100", 1000, 100, 0, 15},
};

struct Data {
    std::unique_ptr<Tree> tree;
    std::unique_ptr<Alignment> alignment;
    double referenceSeconds = 0.0;  // one plain evaluation, measured in this run
};

// Columns drawn with replacement from `patterns` simulated columns.
Alignment* repeatColumns(const Alignment& source, std::size_t sites, uint32_t seed) {
    RandomNumberGenerator g(seed);
    const std::size_t taxa = source.getNumberOfTaxa();
    std::vector<std::vector<char>> rows(taxa, std::vector<char>(sites));
    for (std::size_t s = 0; s < sites; ++s) {
        // Scales the draw to a column index and truncates: with 500 source columns, a draw of 0.5
        // picks column 250. All taxa then copy from this same column, so no new site pattern can
        // arise.
        const std::size_t from = std::size_t(g.uniform01() * double(source.getNumberOfSites()));
        for (std::size_t t = 0; t < taxa; ++t) rows[t][s] = source.getNucleotide(t, from);
    }
    // The caller owns the returned alignment.
    Alignment* a = new Alignment(taxa, sites);
    a->setTaxonNames(source.getTaxonNames());
    a->setMatrix(rows);
    return a;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Returns the data of shape i, built once per process. Google Benchmark may enter a benchmark
// function several times while it settles the iteration count, and the cache spares it the
// simulation and the slow baseline each time. References into a std::map stay valid when other
// shapes are inserted.
Data& dataFor(std::size_t i) {
    static std::map<std::size_t, Data> cache;
    Data& d = cache[i];
    // A set tree marks the entry as already built.
    if (d.tree) return d;
    const Shape& shape = kShapes[i];
    const std::size_t simulated = shape.patterns == 0 ? shape.sites : shape.patterns;
    testing_support::SimulatedData sim =
        testing_support::simulate(shape.taxa, simulated, shape.seed, 1.0);
    d.tree.reset(sim.tree);
    d.alignment.reset(sim.alignment);
    // The argument is evaluated before reset deletes the old alignment, so the source columns are
    // still alive while they are copied.
    if (shape.patterns != 0)
        d.alignment.reset(repeatColumns(*d.alignment, shape.sites, shape.seed));

    // The baseline: the best of a few plain evaluations, at least 0.3 s of them.
    testing_support::ReferencePruning reference(*d.tree, *d.alignment);
    double best = 1e300, spent = 0.0, value = 0.0;
    // Both conditions must be met to stop: evaluations of 0.2 s run three times, 0.6 s in all,
    // while shorter ones repeat until 0.3 s have been spent.
    for (int k = 0; k < 3 || spent < 0.3; ++k) {
        const auto start = std::chrono::steady_clock::now();
        value = reference.lnLikelihood(1.0, true);
        const double s = seconds(start);
        best = std::min(best, s);
        spent += s;
    }
    d.referenceSeconds = best;

    RateMatrix_JC q;
    PhyloCTMC ctmc(d.tree.get(), &q, nullptr);
    ctmc.setValue(d.alignment.get());
    const double fast = ctmc.lnProbability();
    // Compares the bytes, which is stricter than ==: even a difference in the last bit, or between
    // 0.0 and -0.0, stops the program.
    if (std::memcmp(&fast, &value, sizeof fast) != 0) {
        std::cerr << shape.name << ": the fast likelihood " << fast << " differs from the plain "
                  << value << std::endl;
        std::abort();
    }
    return d;
}

void Likelihood(benchmark::State& state) {
    const Shape& shape = kShapes[state.range(0)];
    Data& d = dataFor(std::size_t(state.range(0)));
    RateMatrix_JC q;
    const std::size_t heapBefore = mallinfo2().uordblks;
    PhyloCTMC ctmc(d.tree.get(), &q, nullptr);
    ctmc.setValue(d.alignment.get());
    // Evaluated once before the memory is read and the clock starts, so that what the first
    // evaluation allocates is counted as held and its set-up stays out of the timing.
    ctmc.lnProbability();
    const double heldMegabytes = double(mallinfo2().uordblks - heapBefore) / 1e6;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(ctmc.lnProbability());
    const double perEvaluation = seconds(start) / double(state.iterations());
    // A rooted binary tree has taxa - 1 inner nodes, so 50x2000 gives 49 * 2000 = 98,000 cells.
    // Sites are counted, not distinct patterns, so data with many repeated columns shows a lower
    // time per cell.
    const double cells = double(shape.sites) * double(shape.taxa - 1);
    state.SetLabel(shape.name);
    state.counters["ns_per_site_node"] = perEvaluation * 1e9 / cells;
    state.counters["plain_ns_per_site_node"] = d.referenceSeconds * 1e9 / cells;
    state.counters["speedup"] = d.referenceSeconds / perEvaluation;
    state.counters["held_MB"] = heldMegabytes;  // everything the likelihood keeps between calls
}
BENCHMARK(Likelihood)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// setValue and the first evaluation, which finds the patterns of every subtree.
void LikelihoodSetUp(benchmark::State& state) {
    const Shape& shape = kShapes[state.range(0)];
    Data& d = dataFor(std::size_t(state.range(0)));
    RateMatrix_JC q;
    for (auto _ : state) {
        // Built anew in each iteration, so construction and destruction are part of the measured
        // time.
        PhyloCTMC ctmc(d.tree.get(), &q, nullptr);
        ctmc.setValue(d.alignment.get());
        benchmark::DoNotOptimize(ctmc.lnProbability());
    }
    state.SetLabel(shape.name);
}
BENCHMARK(LikelihoodSetUp)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void AlignmentSimulation(benchmark::State& state) {
    testing_support::SimulatedData sim = testing_support::simulate(64, 1, 21, 1.0);
    std::unique_ptr<Tree> tree(sim.tree);
    // Only the tree is needed; the one-site alignment is held here just to be freed.
    std::unique_ptr<Alignment> ignored(sim.alignment);
    RateMatrix_JC q;
    PhyloCTMC ctmc(tree.get(), &q, nullptr);
    RandomNumberGenerator g(1);
    for (auto _ : state) {
        std::unique_ptr<Alignment> a(ctmc.rv(&g));
        benchmark::DoNotOptimize(a.get());
    }
    // The 100 is the site count given in the label and has to change with it.
    state.SetItemsProcessed(state.iterations() * 100 * int64_t(tree->getNumberOfNodes()));
    state.SetLabel("64 taxa, 100 sites; items are node sites");
}
BENCHMARK(AlignmentSimulation);

void PureBirthDensity(benchmark::State& state) {
    const std::size_t taxa = std::size_t(state.range(0));
    testing_support::SimulatedData sim = testing_support::simulate(taxa, 1, 22, 1.0);
    std::unique_ptr<Tree> tree(sim.tree);
    std::unique_ptr<Alignment> ignored(sim.alignment);
    double rate = 1.5;
    // No taxon names are passed, since the density is taken of the tree set below and nothing is
    // drawn.
    PureBirthProcess p({}, &rate);
    p.setValue(tree.get());
    for (auto _ : state) benchmark::DoNotOptimize(p.lnProbability());
    state.SetItemsProcessed(state.iterations() * int64_t(tree->getNumberOfNodes()));
}
BENCHMARK(PureBirthDensity)->Arg(1000)->Arg(100000);

void PureBirthSimulation(benchmark::State& state) {
    std::vector<std::string> names;
    for (int i = 0; i < state.range(0); ++i) names.push_back("t" + std::to_string(i));
    double rate = 1.0;
    PureBirthProcess p(names, &rate);
    RandomNumberGenerator g(5);
    for (auto _ : state) {
        // The drawn tree is freed at the end of each iteration, so its deletion is timed as well.
        std::unique_ptr<Tree> t(p.rv(&g));
        benchmark::DoNotOptimize(t.get());
    }
    // Items here are tips, whereas PureBirthDensity counts nodes, so the two rates are not
    // directly comparable.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(PureBirthSimulation)->Arg(1000)->Arg(10000);

}  // namespace
