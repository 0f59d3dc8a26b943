/*
 * Builds and owns the data, the parameters and the densities the sampler evaluates. The
 * constructor loads the tree and the alignment, checks that their sizes agree, and then wires each
 * density to the parameters by pointer. After that the setters only overwrite a parameter's value,
 * and the density getters recompute from whatever is stored at that moment. The parameter objects
 * must therefore keep their addresses for the life of the model.
 */
#include "inference/Model.h"

#include <cstdlib>
#include <iostream>
#include <vector>

#include "data/Alignment.h"
#include "data/AlignmentReader.h"
#include "distributions/ExponentialDistribution.h"
#include "distributions/PureBirthProcess.h"
#include "distributions/UniformDistribution.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "tree/NewickTreeReader.h"
#include "tree/Tree.h"

namespace {

const char* const kTreeFileName = "primates.tre";

}  // namespace

Model::Model(const std::string& alignmentFileName)
    : alignment(nullptr),
      birthRate(nullptr),
      clockRate(nullptr),
      rateMatrix(nullptr),
      tree(nullptr),
      treePrior(nullptr),
      birthRatePrior(nullptr),
      clockRatePrior(nullptr),
      likelihood(nullptr),
      clockRateLowerBound(nullptr),
      clockRateUpperBound(nullptr),
      birthRatePriorRate(nullptr) {
    {
        NewickTreeReader treeReader;
        std::vector<Tree> trees = treeReader.readTrees(kTreeFileName);
        if (trees.empty()) {
            std::cerr << "Error: the model needs at least one tree in \"" << kTreeFileName
                      << "\", which holds none" << std::endl;
            std::exit(1);
        }
        // A copy is needed because the vector of trees ends with this block.
        tree = new Tree(trees.front());
    }
    {
        AlignmentReader alignmentReader;
        alignment = new Alignment(alignmentReader.readPhylip(alignmentFileName));
    }
    // A rooted binary tree with n tips has 2n - 1 nodes, so 23 nodes give (23 + 1) / 2 = 12 tips.
    const std::size_t tips = (tree->getNumberOfNodes() + 1) / 2;
    if (tips != alignment->getNumberOfTaxa()) {
        std::cerr << "Error: the tree of \"" << kTreeFileName << "\" has " << tips
                  << " tips but the alignment \"" << alignmentFileName << "\" has "
                  << alignment->getNumberOfTaxa() << " taxa; they must match" << std::endl;
        std::exit(1);
    }
    rateMatrix = new RateMatrix_JC();

    clockRateLowerBound = new double(0.0);
    clockRateUpperBound = new double(100.0);
    clockRatePrior = new UniformDistribution(clockRateLowerBound, clockRateUpperBound);
    clockRate = new double(1.0);
    clockRatePrior->setValue(clockRate);

    birthRatePriorRate = new double(1.0);
    birthRatePrior = new ExponentialDistribution(birthRatePriorRate);
    birthRate = new double(1.0);
    birthRatePrior->setValue(birthRate);

    // birthRate must already be allocated, since the pointer itself is copied here and would
    // otherwise stay null in the prior. The names serve only rv; the density reads just the rate
    // and the tree.
    treePrior = new PureBirthProcess(alignment->getTaxonNames(), birthRate);
    treePrior->setValue(tree);

    likelihood = new PhyloCTMC(tree, rateMatrix, clockRate);
    likelihood->setValue(alignment);
}

Model::~Model() {
    // The parameters and the tree go before the densities that point at them, so a density's
    // destructor must not read through its pointers.
    delete alignment;
    delete birthRate;
    delete clockRate;
    delete rateMatrix;
    delete tree;
    delete treePrior;
    delete birthRatePrior;
    delete clockRatePrior;
    delete likelihood;
    delete clockRateLowerBound;
    delete clockRateUpperBound;
    delete birthRatePriorRate;
}

double Model::getBirthRate() const { return *birthRate; }

// One write changes both the birth-rate prior and the tree prior. The range is not checked: a
// negative rate is stored as it is and shows up as NaN in the tree prior.
void Model::setBirthRate(double r) { *birthRate = r; }

double Model::getClockRate() const { return *clockRate; }

void Model::setClockRate(double r) { *clockRate = r; }

double Model::getBirthRatePrior() { return birthRatePrior->lnProbability(); }

double Model::getClockRatePrior() { return clockRatePrior->lnProbability(); }

double Model::getTreePrior() { return treePrior->lnProbability(); }

double Model::getLikelihood() { return likelihood->lnProbability(); }
