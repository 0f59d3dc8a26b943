#ifndef QUORVANTA_SUBSTITUTION_MODELSIMULATION_H
#define QUORVANTA_SUBSTITUTION_MODELSIMULATION_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class Alignment;
class SiteModel;
class SubstitutionModel;
class Tree;
class Xoshiro256StarStar;

// Alignments simulated along a time tree under a substitution model and a site model: the
// generative side of MixtureTreeLikelihood.
//
// Each site, one after the other, takes its draws from the generator in this order:
// 1. its class, by inversion of one uniform over the cumulative weights in the order: invariable
//    class (weight p), then the Gamma categories in the site model's order. This draw is made
//    only where there is more than one class with weight, that is, with p > 0 or more than one
//    category (so +I{0} gives the bits of the same model without +I);
// 2. the root's state, by inversion of one uniform over the frequencies (A, C, G, T);
// 3. for a variable site, down every branch in pre-order (a node, its left subtree, its right
//    subtree), the node's state from the row of its parent's state in
//    P(rate of the class x (clock rate x branch length)), by inversion of one uniform. An
//    invariable site keeps the root's state at every node and draws nothing more.
// Inversion of u over probabilities q0..q3 gives the number of the sums q0, q0 + q1,
// (q0 + q1) + q2 that are at most u, so a zero-probability state is never drawn and a branch of
// length 0 copies its parent's state whatever u is. A class of rate 0 (the limit of a tiny alpha
// under median rates) gives every branch the identity, even of infinite length.
//
// Rows are the tree's tips in index order (row i is the tip of index i) under their names, and
// every character is one of A, C, G, T.
//
// Invariants: the constructor computes the cumulative rows of every class and branch once
// (12 doubles per class and node); simulate reads only them and the generator, so a simulation
// does not depend on the model objects after construction and is the same for the same seed.
// Preconditions: a tree with at least one node, every age finite, every branch length at least
// 0, clockRate finite and at least 0; the models set as the caller wants them.
class ModelSimulation {
  public:
    ModelSimulation(const Tree& tree, const SubstitutionModel& model, const SiteModel& siteModel,
                    double clockRate);

    // A new alignment of `sites` sites, the draws taken from rng as above.
    std::unique_ptr<Alignment> simulate(std::size_t sites, Xoshiro256StarStar& rng) const;

  private:
    struct Step {
        std::size_t parent;  // position of the parent in the pre-order
        int tip;             // the tip's index (its row), or -1 for an inner node
    };
    // The nodes in pre-order, the root first (its parent entry unused).
    std::vector<Step> order;
    std::vector<std::string> names;  // by tip index
    // The cumulative weights p, p + w_0, ..., p + w_0 + ... + w_k-2 of the classes (the
    // invariable one first); the number of them at most u is the class of a site, 0 invariable,
    // i the category i - 1. Empty where no class draw is made.
    std::vector<double> classThresholds;
    double rootThresholds[3];
    // thresholds[((c * nodes) + position) * 12 + 3 * from + k]: the k-th cumulative sum of the
    // row `from` of the branch above the node at that pre-order position, for category c.
    std::vector<double> thresholds;
};

#endif
