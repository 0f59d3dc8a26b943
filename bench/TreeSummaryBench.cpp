// Tree summaries: reading a tree log and summarising it, at two sizes ten times apart, so a cost
// that grows faster than the number of trees shows as a falling rate.
//
// The logs are written as quorvanta-mcmc writes them (NEXUS, Translate, numbers in the shortest
// form that reads back): 200 taxa, every tree a fixed random tree changed by three random
// nearest-neighbour interchanges, its ages drawn afresh, so nearly every tree is a topology of
// its own while the clades stay concentrated, as in a posterior of many taxa.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "summary/TreeLogReader.h"
#include "summary/TreeSummary.h"

namespace {

struct Topology {
    std::vector<int> left, right;  // inner node k is n + k; the root is the last
};

// A random topology of n tips: a random split of a shuffled taxon list, repeated.
Topology randomTopology(int n, std::mt19937_64& rng) {
    Topology t;
    t.left.assign(std::size_t(n - 1), -1);
    t.right.assign(std::size_t(n - 1), -1);
    std::vector<int> taxa(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) taxa[std::size_t(i)] = i;
    std::shuffle(taxa.begin(), taxa.end(), rng);
    // Each group of taxa [begin, end) becomes a node; nodes are numbered from the root down, then
    // the numbers are reversed so children come before parents.
    struct Group {
        int begin, end, node;
    };
    int next = 0;
    std::vector<Group> stack{{0, n, next++}};
    std::vector<std::pair<int, int>> children(std::size_t(n - 1));
    auto nodeOf = [&](int begin, int end) {
        if (end - begin == 1) return -1 - taxa[std::size_t(begin)];
        const int node = next++;
        stack.push_back({begin, end, node});
        return node;
    };
    while (!stack.empty()) {
        const Group g = stack.back();
        stack.pop_back();
        std::uniform_int_distribution<int> split(g.begin + 1, g.end - 1);
        const int m = split(rng);
        const int a = nodeOf(g.begin, m);
        const int b = nodeOf(m, g.end);
        children[std::size_t(g.node)] = {a, b};
    }
    auto renumber = [&](int c) { return c < 0 ? -1 - c : n + (n - 2 - c); };
    for (int k = 0; k < n - 1; ++k) {
        const int inner = n + (n - 2 - k) - n;
        t.left[std::size_t(inner)] = renumber(children[std::size_t(k)].first);
        t.right[std::size_t(inner)] = renumber(children[std::size_t(k)].second);
    }
    return t;
}

void appendNumber(std::string& out, double v) {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    out.append(buffer, r.ptr);
}

}  // namespace

// Writes a log of the given trees of n taxa to path, from the seed (for the benchmark and for
// timing the tool on logs of any size).
void writeBenchmarkTreeLog(const std::string& path, int n, int trees, unsigned long seed) {
    // One base tree for every seed, as chains of one analysis share their posterior; the seed
    // drives the changes.
    std::mt19937_64 baseRng(20261223);
    const Topology base = randomTopology(n, baseRng);
    std::mt19937_64 rng(seed);
    std::ofstream out(path, std::ios::binary);
    out << "#NEXUS\nBegin taxa;\n\tDimensions ntax=" << n << ";\n\tTaxlabels\n";
    for (int i = 0; i < n; ++i) out << "\t\ttaxon" << i << "\n";
    out << "\t\t;\nEnd;\nBegin trees;\n\tTranslate\n";
    for (int i = 0; i < n; ++i)
        out << "\t\t" << i + 1 << " taxon" << i << (i + 1 < n ? ",\n" : "\n");
    out << "\t\t;\n";
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string text;
    std::vector<double> age(std::size_t(2 * n - 1));
    for (int s = 0; s < trees; ++s) {
        Topology t = base;
        // Three interchanges: at an inner node whose right child is inner, swap its left child
        // with a child of that right child.
        for (int k = 0; k < 3; ++k) {
            std::uniform_int_distribution<int> pick(0, n - 2);
            const int v = pick(rng);
            const int w = t.right[std::size_t(v)];
            if (w < n) continue;
            std::swap(t.left[std::size_t(v)],
                      unit(rng) < 0.5 ? t.left[std::size_t(w - n)] : t.right[std::size_t(w - n)]);
        }
        // Ages in post-order (the interchanges broke the numbering's order), from an explicit
        // stack of (node, children done).
        std::vector<std::pair<int, bool>> order{{2 * n - 2, false}};
        while (!order.empty()) {
            auto [v, done] = order.back();
            order.pop_back();
            if (v < n) continue;
            const int l = t.left[std::size_t(v - n)], r = t.right[std::size_t(v - n)];
            if (!done) {
                order.push_back({v, true});
                order.push_back({l, false});
                order.push_back({r, false});
                continue;
            }
            age[std::size_t(v)] =
                std::max(age[std::size_t(l)], age[std::size_t(r)]) + 0.05 + 0.1 * unit(rng);
        }
        text = "tree STATE_" + std::to_string(s * 1000) + " = [&R] ";
        // Written with an explicit stack: (node, stage).
        std::vector<std::pair<int, int>> stack{{2 * n - 2, 0}};
        std::vector<int> parent(std::size_t(2 * n - 1), -1);
        for (int k = 0; k < n - 1; ++k) {
            parent[std::size_t(t.left[std::size_t(k)])] = n + k;
            parent[std::size_t(t.right[std::size_t(k)])] = n + k;
        }
        while (!stack.empty()) {
            auto& [v, stage] = stack.back();
            if (v < n || stage == 2) {
                if (v < n) text += std::to_string(v + 1);
                if (v >= n) text += ')';
                const int p = parent[std::size_t(v)];
                if (p >= 0) {
                    text += ':';
                    appendNumber(text, age[std::size_t(p)] - age[std::size_t(v)]);
                }
                stack.pop_back();
                continue;
            }
            text += stage == 0 ? '(' : ',';
            const int child = stage == 0 ? t.left[std::size_t(v - n)] : t.right[std::size_t(v - n)];
            ++stage;
            stack.emplace_back(child, 0);
        }
        text += ";\n";
        out << text;
    }
    out << "End;\n";
}

namespace {

const std::string& logOf(int trees) {
    static std::string paths[2];
    std::string& path = paths[trees > 5000 ? 1 : 0];
    if (path.empty()) {
        path = (std::filesystem::temp_directory_path() /
                ("quorvanta-bench-" + std::to_string(trees) + ".trees"))
                   .string();
        writeBenchmarkTreeLog(path, 200, trees, 1);
    }
    return path;
}

void BM_TreeSummary(benchmark::State& state) {
    const int trees = static_cast<int>(state.range(0));
    const std::string& path = logOf(trees);
    const auto bytes = std::filesystem::file_size(path);
    for (auto _ : state) {
        TreeSummary summary;
        std::string message;
        summary.add(path, 0.1);
        if (!summary.finish(message)) {
            state.SkipWithError(message.c_str());
            break;
        }
        benchmark::DoNotOptimize(summary.clades().size());
    }
    state.counters["trees_per_s"] =
        benchmark::Counter(double(trees), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["MB_per_s"] =
        benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TreeSummary)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The baseline: one plain reading of every tree of the same log. The summary reads a log three
// times (counting, clades, the summary tree), one of them without the branch lengths.
void BM_TreeLogRead(benchmark::State& state) {
    const int trees = static_cast<int>(state.range(0));
    const std::string& path = logOf(trees);
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        TreeLogReader reader(in, path);
        TreeSample tree;
        int read = 0;
        while (reader.next(tree)) ++read;
        if (read != trees) state.SkipWithError("the log did not read back");
        benchmark::DoNotOptimize(tree.age.data());
    }
    state.counters["trees_per_s"] =
        benchmark::Counter(double(trees), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TreeLogRead)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
