#ifndef QUORVANTA_SUBSTITUTION_BRANCHDERIVATIVES_H
#define QUORVANTA_SUBSTITUTION_BRANCHDERIVATIVES_H

#include <vector>

// From the derivatives of ln L with respect to each branch's length (in substitutions) to those
// with respect to the inner nodes' ages, as both age gradients hand them back:
//   dlnL/d age(v) = rate (sum over the children c of dlnL/db_c - [v not root] dlnL/db_v),
// tips 0, and every inner entry NaN where some branch's derivative is not finite.
class BranchDerivatives {
  public:
    // branch[v] is dlnL/db_v (per node; the root's is not read); lefts and rights the children
    // of the inner nodes taxa..; ageGradient is resized to the nodes.
    static void toAges(const std::vector<double>& branch, const std::vector<int>& lefts,
                       const std::vector<int>& rights, int taxa, int root, double rate,
                       bool finite, std::vector<double>& ageGradient);
};

#endif
