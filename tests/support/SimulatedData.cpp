/*
 * Builds test data: alignments from given rows, trees and alignments drawn from a seed, and
 * caterpillar trees as Newick text. simulate takes the tree and then the columns from one
 * generator, so the order of the draws decides the data. simulateWithAmbiguities takes ownership
 * of that result, converts the tree and then overwrites random cells.
 */
#include "support/SimulatedData.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "SiteSimulation.h"
#include "data/Alignment.h"
#include "distributions/PureBirthProcess.h"
#include "distributions/RandomNumberGenerator.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "tree/Tree.h"

namespace testing_support {

// The caller owns the alignment. Its width is that of the first row, and no rows give a 0 by 0
// alignment.
Alignment* alignmentOf(const std::vector<std::string>& names,
                       const std::vector<std::string>& rows) {
    Alignment* a = new Alignment(rows.size(), rows.empty() ? 0 : rows[0].size());
    std::vector<std::vector<char>> matrix;
    for (const std::string& r : rows) matrix.emplace_back(r.begin(), r.end());
    a->setTaxonNames(names);
    a->setMatrix(matrix);
    return a;
}

SimulatedData simulate(std::size_t taxa, std::size_t sites, uint32_t seed, double birthRate) {
    RandomNumberGenerator rng(seed);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < taxa; ++i) names.push_back("taxon" + std::to_string(i));
    double rate = birthRate;
    PureBirthProcess process(names, &rate);
    Tree* tree = process.rv(&rng);
    RateMatrix_JC q;
    PhyloCTMC ctmc(tree, &q, nullptr);
    Alignment* alignment = SiteSimulation::simulate(ctmc, &rng, sites);
    // Both are raw pointers that the caller has to delete.
    return {tree, alignment};
}

// Needs at least 2 tips. For 3 tips and unit 1, two brackets open, "t0:1,t1:1)" closes the inner
// pair, and i = 2 appends ":1,t2:2)", giving "((t0:1,t1:1):1,t2:2);". Tip i hangs i units below
// its parent, level with the others. The 17 digits let each length read back as the same double.
std::string caterpillarNewick(int tips, double unit) {
    auto number = [](double v) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.17g", v);
        return std::string(buffer);
    };
    std::string text(std::size_t(tips - 1), '(');
    text += "t0:" + number(unit) + ",t1:" + number(unit) + ")";
    for (int i = 2; i < tips; ++i) {
        text += ":" + number(unit) + ",t" + std::to_string(i) + ":" + number(i * unit) + ")";
    }
    return text + ";";
}

}  // namespace testing_support

namespace testing_support {

SimulatedTimeTree simulateWithAmbiguities(std::size_t taxa, std::size_t sites, uint32_t seed,
                                          double birthRate, std::size_t changes) {
    SimulatedData d = simulate(taxa, sites, seed, birthRate);
    std::unique_ptr<Tree> tree(d.tree);
    SimulatedTimeTree result;
    result.alignment.reset(d.alignment);
    std::string message;
    if (!TimeTree::fromTree(*tree, result.alignment->getTaxonNames(), result.tree, message)) {
        std::fprintf(stderr, "simulateWithAmbiguities: %s\n", message.c_str());
        std::abort();  // the simulated tree always has the alignment's names
    }
    // A generator of its own, so the changes don't depend on how many draws simulate made.
    RandomNumberGenerator g(seed);
    const char codes[] = "-N?RYKMSWBDHV";
    for (std::size_t i = 0; i < changes; ++i) {
        // Truncation turns a draw from [0, 1) into an index from 0 to 12, one for each of the 13
        // codes. A cell can be drawn twice, so changes is an upper limit on the cells altered.
        result.alignment->setNucleotide(codes[std::size_t(g.uniform01() * 13)],
                                        std::size_t(g.uniform01() * taxa),
                                        std::size_t(g.uniform01() * sites));
    }
    return result;
}

}  // namespace testing_support
