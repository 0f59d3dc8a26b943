#ifndef QUORVANTA_MOVES_NARROWEXCHANGEMOVE_H
#define QUORVANTA_MOVES_NARROWEXCHANGEMOVE_H

#include <memory>
#include <string>
#include <vector>

#include "moves/Move.h"

class CladeAncestors;
class TimeTree;

// Narrow exchange: in a node g with an inner child, the older child p swaps one of its children
// with g's other child u (p's "uncle" child), ages unchanged. Changes: the tree's topology. No
// tuning parameter. Needs a tree of at least three tips.
//
// With atRoot, g is always the root ("root-exchange"): the exchanges that change the root's
// split, which the plain move proposes in only 2 of its 2 G choices.
//
// Given a clade (a set of tips the prior keeps monophyletic), g is always its most recent common
// ancestor ("clade-exchange"): the exchanges that decide which of the clade's oldest lineages
// join first, and so which node is the ancestor and how old it is, which the plain move proposes
// once in G. The clade's tips are all of g's subtree before and after (p's subtree is a part of
// it), so g is the ancestor again, p stays its older child, and G = G' = 1 as at the root: log
// Hastings ratio 0. For a clade that may be broken (a free calibration) the ancestor could move
// down to p, and the reverse would start elsewhere; such clades do not get the move.
class NarrowExchangeMove : public Move {
  public:
    NarrowExchangeMove(double weight, TimeTree* tree, bool atRoot = false);
    NarrowExchangeMove(const std::string& name, double weight, TimeTree* tree,
                       std::vector<int> cladeTips);
    ~NarrowExchangeMove() override;

    unsigned changes() const override { return kTree; }
    double propose(ReplayableRandom& random) override;
    void undo() override;
    bool rareAcceptanceWarns() const override { return !clade; }

  private:
    // Inner nodes with at least one inner child.
    int eligibleCount() const;

    TimeTree* tree;
    bool atRoot;
    std::unique_ptr<CladeAncestors> clade;  // null: not at a clade's ancestor
    int g = -1, p = -1, i = -1, u = -1;
};

#endif
