// The parameter summaries at two sizes, 4 chains of 10,000 and of 100,000 samples with the
// sampler's eight columns: reading the logs and building the table (statistics, Tracer ESS per
// chain, R-hat, bulk and tail ESS; the parameters in parallel threads, so timed by the wall
// clock) should cost about the same per sample when the chains grow tenfold.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "distributions/RandomNumberGenerator.h"
#include "summary/ParameterTable.h"
#include "summary/TraceSummary.h"

namespace {

const int kChains = 4;

// A log of the sampler's columns, AR(1) traces of coefficient 0.9 (autocorrelated like a real
// run, so the ESS sums run over many lags), the clock rate fixed.
std::string logText(std::size_t samples, uint32_t seed) {
    RandomNumberGenerator g(seed);
    auto normal = [&g]() {
        return std::sqrt(-2.0 * std::log(g.uniform01())) * std::cos(2.0 * M_PI * g.uniform01());
    };
    std::string text =
        "state\tposterior\tlikelihood\tprior\tbirth_rate\tclock_rate\ttree_height\ttree_length\n";
    double x[5] = {0, 0, 0, 0, 0};
    char buffer[32];
    auto add = [&](double v) {
        text += '\t';
        text.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
    };
    for (std::size_t i = 0; i < samples; ++i) {
        for (double& v : x) v = 0.9 * v + normal();
        text += std::to_string(1000 * i);
        add(-5000 + x[0] + x[1]);
        add(-4950 + x[0]);
        add(-50 + x[1]);
        add(4 + 0.1 * x[2]);
        text += "\t1";
        add(60 + x[3]);
        add(400 + 5 * x[4]);
        text += '\n';
    }
    return text;
}

std::vector<ParameterTable::Chain> readChains(const std::vector<std::string>& texts) {
    std::vector<ParameterTable::Chain> chains(texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) {
        std::istringstream in(texts[k]);
        std::string message;
        chains[k].fileName = "chain" + std::to_string(k + 1) + ".log";
        TraceSummary::readLog(in, chains[k].fileName, chains[k].states, chains[k].traces, message);
    }
    return chains;
}

std::vector<std::string> texts(std::size_t samples) {
    std::vector<std::string> t;
    for (int k = 0; k < kChains; ++k) t.push_back(logText(samples, 11 + k));
    return t;
}

void ReadLogs(benchmark::State& state) {
    const std::vector<std::string> t = texts(std::size_t(state.range(0)));
    std::size_t bytes = 0;
    for (const std::string& s : t) bytes += s.size();
    for (auto _ : state) benchmark::DoNotOptimize(readChains(t));
    state.SetBytesProcessed(state.iterations() * int64_t(bytes));
    state.SetItemsProcessed(state.iterations() * kChains * state.range(0));
    state.SetLabel("4 chains x " + std::to_string(state.range(0)) + " samples");
}
BENCHMARK(ReadLogs)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void SummariseChains(benchmark::State& state) {
    const std::vector<ParameterTable::Chain> chains =
        readChains(texts(std::size_t(state.range(0))));
    for (auto _ : state) {
        ParameterTable table;
        std::string message;
        ParameterTable::make(chains, 0.1, table, message);
        benchmark::DoNotOptimize(table.rows().data());
    }
    state.SetItemsProcessed(state.iterations() * kChains * state.range(0));
    state.SetLabel("4 chains x " + std::to_string(state.range(0)) + " samples x 7 parameters");
}
BENCHMARK(SummariseChains)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
