/*
 * Draws a random tree with simulate, simulates a new alignment along it under the caller's models,
 * and returns both, the tree converted to a TimeTree against the alignment's taxon names.
 */
#include "support/ModelData.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "distributions/Xoshiro256StarStar.h"
#include "substitution/ModelSimulation.h"
#include "support/SimulatedData.h"
#include "tree/Tree.h"

namespace testing_support {

ModelData simulateUnderModel(std::size_t taxa, std::size_t sites, uint32_t treeSeed,
                             double birthRate, const SubstitutionModel& model,
                             const SiteModel& siteModel, uint64_t alignmentSeed) {
    SimulatedData shape = simulate(taxa, 100, treeSeed, birthRate);
    const std::unique_ptr<Tree> tree(shape.tree);
    // simulate hands over two raw pointers. Only its tree is used, so its own 100 columns are
    // freed here.
    delete shape.alignment;
    Xoshiro256StarStar rng(alignmentSeed);
    ModelData d;
    d.alignment = ModelSimulation(*tree, model, siteModel, 1.0).simulate(sites, rng);
    std::string message;
    if (!TimeTree::fromTree(*tree, d.alignment->getTaxonNames(), d.tree, message)) {
        std::fprintf(stderr, "simulateUnderModel: %s\n", message.c_str());
        std::abort();  // the simulated tree always has the alignment's names
    }
    return d;
}

}  // namespace testing_support
