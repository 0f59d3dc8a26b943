#ifndef QUORVANTA_MOVES_WILSONBALDINGMOVE_H
#define QUORVANTA_MOVES_WILSONBALDINGMOVE_H

#include "moves/Move.h"
#include "tree/TimeTree.h"

// Wilson-Balding: the subtree of a random node i is cut off with its parent p and reattached on
// a random branch j -> parent(j) elsewhere in the tree, p at a uniform new age on that branch
// above both i and j. The root stays where it is (p is never the root and j never the root).
// Changes: the tree. No tuning parameter. Needs a tree of at least three tips.
class WilsonBaldingMove : public Move {
  public:
    WilsonBaldingMove(double weight, TimeTree* tree);

    unsigned changes() const override { return kTree; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

  private:
    TimeTree* tree;
    TimeTree saved;
};

#endif
