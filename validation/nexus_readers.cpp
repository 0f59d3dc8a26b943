// Writes a NEXUS tree log with the project's NexusTreeLog for the taxon names of a file (one per
// line), and beside it what every reader must find in it: per tree its label and, for every
// branch, the tips below it (numbers in the names' order) with the branch's length.
//
//   nexus_readers NAMES OUT.trees OUT.expected [OUT.heights]
//
// OUT.heights, when given, receives the root age of every tree, one per line.
//
//   nexus_readers --parameter-log OUT.log
//
// writes instead a parameter log with the sampler's columns whose numbers test the readers of
// traces: 101 rows of ordinary values, then rows with a subnormal, the largest double, -0,
// -Infinity and NaN.
//
// The trees are five pure-birth trees simulated with fixed seeds, their ages scaled by factors
// from 1e-6 to 1e6 so that short and long branch lengths are both read.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "distributions/PureBirthProcess.h"
#include "distributions/RandomNumberGenerator.h"
#include "output/NexusTreeLog.h"
#include "output/NumberText.h"
#include "output/ParameterLog.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"

namespace {

int writeParameterLog(const std::string& path) {
    ParameterLog log;
    std::string message;
    const std::vector<std::string> columns = {"state",       "posterior",  "likelihood",
                                              "prior",       "birth_rate", "clock_rate",
                                              "tree_height", "tree_length"};
    if (!log.create(path, columns, true, message)) {
        std::cerr << message << "\n";
        return 1;
    }
    for (int i = 0; i <= 100; ++i) {
        const double lnL = -1200.0 - 0.1 * i;
        const double prior = -34.25 + 0.01 * (i % 7);
        log.writeRow(1000LL * i, {lnL + prior, lnL, prior, 0.5 + (i % 10) / 3.0, 1.0,
                                  2.5 + i * 1e-3, 5.0 / (i + 1)});
    }
    const double inf = std::numeric_limits<double>::infinity();
    log.writeRow(101000, {-inf, -inf, -34.25, 5e-324, 1.0, 1.7976931348623157e308, -0.0});
    log.writeRow(102000,
                 {-1234.5, -1200.25, -34.25, 2.2250738585072009e-308, std::nan(""), 1e-300, 0.0});
    if (!log.close(message)) {
        std::cerr << message << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--parameter-log") return writeParameterLog(argv[2]);
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: nexus_readers NAMES OUT.trees OUT.expected [OUT.heights]\n";
        return 2;
    }
    std::vector<std::string> names;
    std::ifstream namesIn(argv[1], std::ios::binary);
    for (std::string line; std::getline(namesIn, line);) names.push_back(line);
    if (names.size() < 2) {
        std::cerr << "Error: \"" << argv[1] << "\" holds fewer than two names\n";
        return 1;
    }
    const double scales[] = {1.0, 1e-6, 1.0, 1e6, 0.37};

    NexusTreeLog log;
    std::string message;
    if (!log.create(argv[2], names, true, message)) {
        std::cerr << message << "\n";
        return 1;
    }
    std::ofstream expected(argv[3], std::ios::binary);
    expected << "tree\ttips\tlength\n";
    std::ofstream heights;
    if (argc == 5) heights.open(argv[4], std::ios::binary);

    double rate = 1.0;
    PureBirthProcess process(names, &rate);
    for (int k = 0; k < 5; ++k) {
        RandomNumberGenerator rng(static_cast<uint32_t>(101 + k));
        std::unique_ptr<Tree> tree(process.rv(&rng));
        TimeTree t;
        if (!TimeTree::fromTree(*tree, names, t, message)) {
            std::cerr << "Error: " << message << "\n";
            return 1;
        }
        for (int v = 0; v < t.numberOfNodes(); ++v) t.setAge(v, t.age(v) * scales[k]);
        const long long state = 1000LL * k;
        log.writeTree(state, t);
        if (heights.is_open()) heights << NumberText::shortest(t.height()) << "\n";

        // The tips below every node, from the children up.
        std::vector<int> order;
        t.postOrder(order);
        std::vector<std::vector<int>> below(t.numberOfNodes());
        for (int v : order) {
            if (t.isTip(v)) {
                below[v] = {v + 1};
            } else {
                below[v] = below[t.left(v)];
                below[v].insert(below[v].end(), below[t.right(v)].begin(), below[t.right(v)].end());
                std::sort(below[v].begin(), below[v].end());
            }
            if (v == t.root()) continue;
            expected << "STATE_" << state << "\t";
            for (std::size_t i = 0; i < below[v].size(); ++i)
                expected << (i ? "," : "") << below[v][i];
            expected << "\t" << NumberText::shortest(t.branchLength(v)) << "\n";
        }
    }
    log.finish();
    if (!log.close(message)) {
        std::cerr << message << "\n";
        return 1;
    }
    return 0;
}
