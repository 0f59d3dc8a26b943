#include "substitution/TreeLikelihood.h"

#include "tree/Tree.h"
#include "tree/TimeTree.h"

TreeLikelihood::TreeLikelihood(const TimeTree* t, const Alignment* a, const double* cr)
    : tree(t), alignment(a), clockRate(cr) {}

TreeLikelihood::~TreeLikelihood() {}

double TreeLikelihood::lnLikelihood() {
    // Plain evaluation: the tree rebuilt as a Tree and evaluated afresh.
    const Tree copy = tree->toTree();
    PhyloCTMC likelihood(&copy, &rateMatrix, clockRate);
    likelihood.setValue(alignment);
    return likelihood.lnProbability();
}

void TreeLikelihood::store() {}

void TreeLikelihood::accept() {}

void TreeLikelihood::restore() {}

void TreeLikelihood::setThreads(unsigned) {}
