// The places of the regraft move (AttachmentLikelihood: the log-likelihood of every branch that
// crosses the pruned node's parent's age) against one full evaluation of the likelihood on the
// same tree and data, measured in the same run, in turn, so that a change in the machine's load
// touches both alike. The data: pure-birth trees of 50 tips and 2,000 sites simulated along
// them, shallow (birth rate 10, about 0.4 deep) and deep (birth rate 1, about 4 deep: most
// sites saturated), under plain Jukes-Cantor and under HKY+G4. The pruned node cycles through
// every node that can be pruned, so the figures are the average over them. A full evaluation
// is forced by a clock rate that differs in its last bit at every call.
//
// Measured 2026-12-26 on one core of a shared AMD EPYC virtual machine (core 9): about 26
// places per call; the places cost 22.2 (JC, shallow), 13.1 (JC, deep), 10.5 (HKY+G4, shallow)
// and 8.7 (HKY+G4, deep) full evaluations; at 22:15 UTC (core 13, two timing runs on other
// cores) 14.5, 12.0, 8.9 and 6.9. The likelihood's small subtrees and AVX2 kernels make
// a full evaluation cheap; the places are computed by plain loops over every node.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "substitution/AttachmentLikelihood.h"
#include "substitution/MixtureTreeLikelihood.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "substitution/TreeLikelihood.h"
#include "support/ModelData.h"
#include "tree/TimeTree.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Setting {
    const char* name;
    bool plain;
    double birthRate;
};
const Setting kSettings[] = {
    {"JC, shallow", true, 10.0},
    {"JC, deep", true, 1.0},
    {"HKY{4}+G4{0.5}, shallow", false, 10.0},
    {"HKY{4}+G4{0.5}, deep", false, 1.0},
};

void RegraftPlacesRatio(benchmark::State& state) {
    const Setting& s = kSettings[state.range(0)];
    const double exchangeabilities[6] = {1, 4, 1, 1, 4, 1};
    const double frequencies[4] = {0.3, 0.2, 0.2, 0.3};
    SubstitutionModel model(s.plain ? SubstitutionModel::Family::kJC
                                    : SubstitutionModel::Family::kHKY);
    if (!s.plain) model.setParameters(exchangeabilities, frequencies);
    SiteModel sites;
    if (!s.plain) sites.setParameters(4, 0.5, 0.0);

    testing_support::ModelData data =
        testing_support::simulateUnderModel(50, 2000, 41, s.birthRate, model, sites, 42);
    TimeTree& timeTree = data.tree;
    const std::unique_ptr<Alignment>& alignment = data.alignment;

    double clock = 1.0;
    MixtureTreeLikelihood mixture(&timeTree, alignment.get(), &clock, &model, &sites);
    TreeLikelihood plain(&timeTree, alignment.get(), &clock);
    AttachmentLikelihood places(alignment.get(), &clock, s.plain ? nullptr : &model,
                                s.plain ? nullptr : &sites);
    std::vector<int> prunable;
    for (int v = 0; v < timeTree.numberOfNodes(); ++v) {
        if (v != timeTree.root() && timeTree.parent(v) != timeTree.root()) prunable.push_back(v);
    }
    std::vector<int> candidates;
    std::vector<double> lnL;
    double likelihoodSeconds = 0.0, placesSeconds = 0.0, sink = 0.0, count = 0.0;
    bool odd = false;
    std::size_t next = 0;
    for (auto _ : state) {
        odd = !odd;
        clock = odd ? std::nextafter(1.0, 2.0) : 1.0;
        Clock::time_point start = Clock::now();
        sink += s.plain ? plain.lnLikelihood() : mixture.lnLikelihood();
        likelihoodSeconds += seconds(start);
        const int v = prunable[next++ % prunable.size()];
        start = Clock::now();
        places.attachments(timeTree, v, candidates, lnL);
        placesSeconds += seconds(start);
        count += double(candidates.size());
        sink += lnL.empty() ? 0.0 : lnL[0];
        benchmark::DoNotOptimize(sink);
    }
    const double n = double(state.iterations());
    state.SetLabel(std::string(s.name) + ", " + std::to_string(places.numberOfPatterns()) +
                   " patterns");
    state.counters["likelihood_us"] = likelihoodSeconds / n * 1e6;
    state.counters["places_us"] = placesSeconds / n * 1e6;
    state.counters["places"] = count / n;
    state.counters["ratio"] = placesSeconds / likelihoodSeconds;
}
BENCHMARK(RegraftPlacesRatio)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
