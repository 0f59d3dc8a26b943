#ifndef QUORVANTA_MOVES_REGRAFTMOVE_H
#define QUORVANTA_MOVES_REGRAFTMOVE_H

#include <memory>
#include <vector>

#include "moves/Move.h"
#include "tree/TimeTree.h"

class Alignment;
class AttachmentLikelihood;
class SiteModel;
class SubstitutionModel;

// A subtree put back where the data say it belongs, at the age it has: a node v, uniform among
// the nodes whose parent p is not the root, is cut off with p, and p is put back at its own age
// h on one of the k branches that cross h in the rest of the tree (p's old place among them),
// drawn with probability proportional to the likelihood of the tree it makes
// (AttachmentLikelihood, summed over the data's partitions). Every age stays; only the topology
// changes, as far as one regraft can change it, so a clade whose members are uncertain between
// distant places of the tree moves in one step where a slide or an exchange walks there through
// worse trees.
//
// Proposal and Hastings ratio. From tree i the move picks v with probability 1 / (N - 3) (N
// nodes: all but the root and its two children), and place j with probability
// e^(l_j) / Z, l the attachment log-likelihoods and Z their sum. From tree j the same v is
// picked with the same probability (v's parent is still p, which is not the root), the rest of
// the tree is the same, and so are the places and their values (AttachmentLikelihood computes
// them from the rest alone, in an order the rest fixes); so the reverse has e^(l_i) / Z and
//   log Hastings ratio = l_i - l_j.
// No Jacobian: the ages do not move. The chain's posterior ratio then carries the exact
// likelihood and the prior (which a calibration or constraint makes topology-dependent), so the
// acceptance is min(1, e^(L_j - l_j - (L_i - l_i)) prior_j / prior_i): 1 up to round-off where
// the tree prior depends on the ages alone (Yule, birth-death) and nothing constrains the
// clades. Drawing p's old place leaves the tree as it was (a proposal of ratio 1).
//
// Cost: the places of one proposal cost 7 to 22 full evaluations of the likelihood (about 26
// places on 50 tips; bench/AttachmentLikelihoodBench.cpp), and the chain evaluates the tree
// drawn besides; so the move is off by default. It pays where the topology mixes slowest: on a
// deep, saturated 50-taxon tree it raised the effective samples per second of the uncertain
// clades' indicators, and lowered those of the ages (docs/models.md, Moves).
//
// Changes: the tree's topology. No tuning parameter. Needs a tree of at least three tips.
class RegraftMove : public Move {
  public:
    RegraftMove(double weight, TimeTree* tree);
    ~RegraftMove() override;

    // A partition of the data (the first, or another with the same tips): its alignment, the
    // clock rate of its branches, and its model (both null for plain Jukes-Cantor), read at
    // every proposal.
    void addData(const Alignment* alignment, const double* clockRate,
                 const SubstitutionModel* model, const SiteModel* sites);

    // The distinct site patterns of its data, summed over the partitions.
    std::size_t numberOfPatterns() const;

    unsigned changes() const override { return kTree; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

  private:
    TimeTree* tree;
    TimeTree saved;
    std::vector<std::unique_ptr<AttachmentLikelihood>> data;
    std::vector<int> candidates, partCandidates;
    std::vector<double> total, part;
};

#endif
