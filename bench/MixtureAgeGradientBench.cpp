// The gradient of the log-likelihood with respect to the node ages under HKY+G4 and GTR+G4+I
// (MixtureAgeGradient), against one full evaluation of MixtureTreeLikelihood on the same tree
// and data measured in the same run, in turn, so that a change in the machine's load touches
// both alike. The data: a pure-birth tree of 50 tips (birth rate 10, so the tree is about 0.3
// deep) and 2,000 sites simulated along it under the benchmarked model. A full evaluation is
// forced by a clock rate that differs in its last bit at every call (which recomputes every
// node); the gradient is computed afresh at every call anyway.
//
// Measured 2026-12-26 on 2 shared cores of an AMD EPYC virtual machine (AVX2 kernel): HKY+G4,
// 1,324 patterns, 1.97 ms per gradient against 0.66 ms per evaluation, ratio 3.0; GTR+G4+I,
// 1,155 patterns, ratio 3.4. The pre-order pass has two 4 x 4 products per inner branch (P' U
// and P^T D) where the evaluation has one, which is most of the difference. Since then the
// evaluation computes its small subtrees once per pattern of their own and the gradient does not:
// at 22:15 UTC (core 13 of the 15-core machine, two timing runs on other cores) the ratio was 7.4
// (2.75 ms against 0.37 ms) and 7.3. With the gradient's own small subtrees (23:50 UTC, cores 13
// and 14 at once, the old build beside the new): HKY+G4 3.11 -> 0.99 ms per gradient, ratio
// 7.7 -> 3.3; GTR+G4+I 2.33 -> 1.01 ms, 7.0 -> 3.3; on the deep tree (37 against 31 small
// nodes of 49) the ratios were 3.1 and 3.0.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "substitution/MixtureAgeGradient.h"
#include "substitution/MixtureTreeLikelihood.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "support/ModelData.h"
#include "tree/TimeTree.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Setting {
    const char* name;
    SubstitutionModel::Family family;
    double exchangeabilities[6];
    double invariable;
};
const Setting kSettings[] = {
    {"HKY{4}+G4{0.5}", SubstitutionModel::Family::kHKY, {1, 4, 1, 1, 4, 1}, 0.0},
    {"GTR+G4{0.5}+I{0.2}", SubstitutionModel::Family::kGTR, {1.2, 4.1, 0.7, 0.9, 5.3, 1}, 0.2},
};

// The second argument: 0 for the tree above, 1 for a deep one (birth rate 1, about 3 deep),
// where fewer subtrees show few patterns of their own.
void MixtureAgeGradientRatio(benchmark::State& state) {
    const Setting& s = kSettings[state.range(0)];
    const bool deep = state.range(1) == 1;
    const double frequencies[4] = {0.25, 0.25, 0.25, 0.25};
    SubstitutionModel model(s.family);
    model.setParameters(s.exchangeabilities, frequencies);
    SiteModel sites;
    sites.setParameters(4, 0.5, s.invariable);

    testing_support::ModelData data =
        testing_support::simulateUnderModel(50, 2000, 41, deep ? 1.0 : 10.0, model, sites, 42);
    TimeTree& timeTree = data.tree;
    const std::unique_ptr<Alignment>& alignment = data.alignment;

    double clock = 1.0;
    MixtureTreeLikelihood likelihood(&timeTree, alignment.get(), &clock, &model, &sites);
    MixtureAgeGradient gradient(&timeTree, alignment.get(), &clock, &model, &sites);
    std::vector<double> ages;
    double likelihoodSeconds = 0.0, gradientSeconds = 0.0, sink = 0.0;
    bool odd = false;
    for (auto _ : state) {
        odd = !odd;
        clock = odd ? std::nextafter(1.0, 2.0) : 1.0;
        Clock::time_point start = Clock::now();
        sink += likelihood.lnLikelihood();
        likelihoodSeconds += seconds(start);
        start = Clock::now();
        gradient.gradient(ages);
        gradientSeconds += seconds(start);
        sink += ages[timeTree.root()];
        benchmark::DoNotOptimize(sink);
    }
    const double n = double(state.iterations());
    state.SetLabel(std::string(s.name) + (deep ? ", deep, " : ", ") +
                   std::to_string(gradient.numberOfPatterns()) + " patterns, " +
                   std::to_string(gradient.smallNodes()) + " small nodes");
    state.counters["likelihood_us"] = likelihoodSeconds / n * 1e6;
    state.counters["gradient_us"] = gradientSeconds / n * 1e6;
    state.counters["ratio"] = gradientSeconds / likelihoodSeconds;
}
BENCHMARK(MixtureAgeGradientRatio)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
