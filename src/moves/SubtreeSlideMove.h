#ifndef QUORVANTA_MOVES_SUBTREESLIDEMOVE_H
#define QUORVANTA_MOVES_SUBTREESLIDEMOVE_H

#include <vector>

#include "moves/Move.h"
#include "tree/TimeTree.h"

// Subtree slide: the parent p of a random non-root node i moves up or down by a uniform step,
// taking i's subtree with it; where p passes a node it slides past it (up: onto the branch above
// the ancestor it passes; down: onto a branch of the sibling's subtree chosen at random), so it
// changes the topology, the root included. Changes: the tree. Tuning parameter: the window
// width w of the step.
class SubtreeSlideMove : public Move {
  public:
    SubtreeSlideMove(double weight, TimeTree* tree, double window);

    unsigned changes() const override { return kTree; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

  private:
    // The nodes v of the subtree below top, top excluded, whose branch crosses age h.
    void crossing(int top, double h, std::vector<int>& found);

    TimeTree* tree;
    TimeTree saved;
    std::vector<int> stack;
    std::vector<int> found;
};

#endif
