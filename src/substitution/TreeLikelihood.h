#ifndef QUORVANTA_SUBSTITUTION_TREELIKELIHOOD_H
#define QUORVANTA_SUBSTITUTION_TREELIKELIHOOD_H

#include <memory>

#include "data/Alignment.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"

class TimeTree;

// The Jukes-Cantor log-likelihood of an alignment on a flat time tree that a sampler changes in
// place: row i of the alignment is the data of tip i of the tree, and every branch length is
// multiplied by the clock rate read through its pointer.
//
// Every value it returns has the same bits as a fresh PhyloCTMC::lnProbability of the same tree
// (TimeTree::toTree) and the same alignment.
//
// Around a proposal a sampler calls store() before it changes the tree or the clock rate, then
// lnLikelihood() for the proposed state, and then either accept() or, after putting the tree
// and the clock rate back as they were, restore(). lnLikelihood() may also be called on its own
// at any time; it always describes the tree as it is at the call.
class TreeLikelihood {
  public:
    TreeLikelihood(const TimeTree* tree, const Alignment* alignment, const double* clockRate);
    ~TreeLikelihood();
    TreeLikelihood(const TreeLikelihood&) = delete;
    TreeLikelihood& operator=(const TreeLikelihood&) = delete;

    double lnLikelihood();
    void store();
    void accept();
    void restore();

    // Threads that share one evaluation (1: the calling thread alone). The result does not
    // depend on the count.
    void setThreads(unsigned count);

  private:
    const TimeTree* tree;
    const Alignment* alignment;
    const double* clockRate;
    RateMatrix_JC rateMatrix;
};

#endif
