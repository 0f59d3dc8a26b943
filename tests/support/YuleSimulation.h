#ifndef QUORVANTA_TESTS_SUPPORT_YULESIMULATION_H
#define QUORVANTA_TESTS_SUPPORT_YULESIMULATION_H

#include <string>
#include <vector>

class RandomNumberGenerator;
class Tree;

namespace testing_support {

// Exact draws from the Yule density of a time tree of n tips given the birth rate L,
//   p(tree | L) proportional to L^(n-1) e^(-L T)   (T the tree length),
// whose integral over the trees does not depend on L: so L drawn from its prior and a tree from
// this rule are a draw from the joint prior that the sampler's yule model states.
//
// Going back from the present, the k lineages alive wait an exponential time at rate k L
// (k = n, n - 1, ..., 2) and then a pair of them, uniformly chosen, joins; the last join is the
// root. Every ranked labelled history is equally likely, and T = sum of k t_k. (The project's
// PureBirthProcess::rv places the present at a random fraction of one more waiting interval, so
// its trees follow another law.)
class YuleSimulation {
  public:
    // A new tree owned by the caller, its tips named by names (at least two), all at age 0.
    // Draws 3 (n - 1) uniform numbers: per join the waiting time, then the two lineages.
    static Tree* rv(const std::vector<std::string>& names, double birthRate,
                    RandomNumberGenerator* rng);
};

}  // namespace testing_support

#endif
