// The transition matrices of one branch under HKY+G4 and GTR+G4 (four matrices, one per rate
// category), by the closed form and by the eigen decomposition, each as a ratio to the fixed
// program's Jukes-Cantor matrix of a branch (RateMatrix_JC, one matrix) timed in the same run,
// block by block in turn, so that a change in the machine's load touches both alike. Also the
// cost of setting a model's parameters (Q and its decomposition, as after every proposal that
// changes them).

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "substitution/RateMatrix_JC.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

enum Path { kHkyClosed, kHkyEigen, kGtrEigen, kHkySet, kGtrSet };
const char* const kPathNames[] = {"HKY+G4 closed form", "HKY+G4 eigen", "GTR+G4 eigen",
                                  "HKY setParameters", "GTR setParameters"};

const double kFrequencies[4] = {0.1, 0.2, 0.3, 0.4};
const double kHky[6] = {1, 4, 1, 1, 4, 1};
const double kGtr[6] = {1.2, 4.1, 0.7, 0.9, 5.3, 1};
constexpr int kBranches = 1024;

void SubstitutionModelBranch(benchmark::State& state) {
    const Path path = static_cast<Path>(state.range(0));
    state.SetLabel(kPathNames[path]);
    const bool gtr = path == kGtrEigen || path == kGtrSet;
    SubstitutionModel model(gtr ? SubstitutionModel::Family::kGTR : SubstitutionModel::Family::kHKY);
    model.setParameters(gtr ? kGtr : kHky, kFrequencies);
    SiteModel sites;
    sites.setParameters(4, 0.5, 0.0);
    RateMatrix_JC jc;
    std::vector<double> lengths(kBranches);
    for (int b = 0; b < kBranches; ++b) lengths[b] = 0.001 + 0.002 * b;
    double p[16], kappa[6];
    for (int i = 0; i < 6; ++i) kappa[i] = gtr ? kGtr[i] : kHky[i];
    double jcSeconds = 0.0, pathSeconds = 0.0;
    double sink = 0.0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        for (int b = 0; b < kBranches; ++b) {
            jc.fillTransitionProbabilities(lengths[b], 1.0, p);
            sink += p[1];
        }
        jcSeconds += seconds(start);
        start = Clock::now();
        for (int b = 0; b < kBranches; ++b) {
            switch (path) {
                case kHkyClosed:
                    for (int c = 0; c < 4; ++c) {
                        model.closedFormTransitionProbabilities(lengths[b] * sites.rates()[c], p);
                        sink += p[1];
                    }
                    break;
                case kHkyEigen:
                case kGtrEigen:
                    for (int c = 0; c < 4; ++c) {
                        model.eigenTransitionProbabilities(lengths[b] * sites.rates()[c], p);
                        sink += p[1];
                    }
                    break;
                case kHkySet:
                case kGtrSet:
                    // a new kappa (or AG rate) at every call, as a proposal makes
                    kappa[1] = kappa[4] = 2.0 + 0.001 * b;
                    if (gtr) kappa[4] = 5.3;
                    model.setParameters(kappa, kFrequencies);
                    sink += model.eigenvalues()[0];
                    break;
            }
        }
        pathSeconds += seconds(start);
        benchmark::DoNotOptimize(sink);
    }
    const double branches = double(kBranches) * double(state.iterations());
    state.counters["ns_per_branch"] = pathSeconds / branches * 1e9;
    state.counters["jc_ns_per_branch"] = jcSeconds / branches * 1e9;
    state.counters["ratio_to_jc"] = pathSeconds / jcSeconds;
}
BENCHMARK(SubstitutionModelBranch)->DenseRange(kHkyClosed, kGtrSet)->Unit(benchmark::kMicrosecond);

}  // namespace
