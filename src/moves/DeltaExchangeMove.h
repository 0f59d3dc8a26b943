#ifndef QUORVANTA_MOVES_DELTAEXCHANGEMOVE_H
#define QUORVANTA_MOVES_DELTAEXCHANGEMOVE_H

#include <vector>

#include "moves/Move.h"

// A block of K values on the simplex (all positive, summing to 1: base frequencies, GTR's
// exchangeabilities) moved by BEAST's delta exchange: an amount passes from one component to
// another, so the sum stays 1.
//
// Proposal: two different components i and j, uniform among the K (K - 1) ordered pairs (two
// draws), and d = s u with u ~ U(0, 1): x_i' = x_i - d, x_j' = x_j + d. A component that would
// reach 0 or less is refused. Hastings ratio: 1 (log 0): the reverse move is the pair (j, i)
// with the same d, drawn with the same probability and density. Jacobian: 1 (a translation).
// Changes: the block (named by `changes`). Tuning parameter: s, the largest amount moved.
//
// Weighted (BEAST's weighted delta exchange, for the relative rates of partitions, whose mean
// weighted by the partitions' sites stays 1): positive values x with weights w keep
// sum w_k x_k; x_i' = x_i - d / w_i, x_j' = x_j + d / w_j. Hastings ratio and Jacobian 1 as
// above (the same pair and d undo it; a translation); a value that would reach 0 or less is
// refused, and no value is bounded above.
class DeltaExchangeMove : public Move {
  public:
    DeltaExchangeMove(std::string name, double weight, double* values, int count,
                      unsigned changes, double stepSize = 0.05);
    DeltaExchangeMove(std::string name, double weight, double* values,
                      std::vector<double> weights, unsigned changes, double stepSize);

    unsigned changes() const override { return changed; }
    double propose(ReplayableRandom& random) override;
    void undo() override;

  private:
    double* values;
    int count;
    std::vector<double> weights;  // empty: the simplex
    unsigned changed;
    int from = 0, to = 0;
    double oldFrom = 0.0, oldTo = 0.0;
};

#endif
