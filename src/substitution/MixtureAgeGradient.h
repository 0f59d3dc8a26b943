#ifndef QUORVANTA_SUBSTITUTION_MIXTUREAGEGRADIENT_H
#define QUORVANTA_SUBSTITUTION_MIXTUREAGEGRADIENT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "substitution/SmallSubtrees.h"

class Alignment;
class SiteModel;
class SubstitutionModel;
class TimeTree;

// The gradient of MixtureTreeLikelihood's log-likelihood (a reversible substitution model, rate
// classes and an invariable class) with respect to the ages of the inner nodes and the clock
// rate, for the Hamiltonian move under every model beyond plain Jukes-Cantor (which has
// AgeGradient, its own faster path).
//
// The conventions are MixtureTreeLikelihood's: row i of the alignment is tip i; characters admit
// the states Alignment::getNucleotideStates says (ambiguity codes, gaps and N included); the
// branch above v has b_v = clockRate * (age(parent) - age(v)) (a null clock rate stands for 1.0)
// and, in class c of the site model, r_c b_v substitutions per site; the root's states are drawn
// from the model's frequencies pi; a site is invariable with the site model's invariable weight.
// The models are read through their pointers at every call, the alignment once, by the
// constructor (kept as its distinct columns with their counts).
//
// How it is computed. In class c, P_c(b) = exp(Q r_c b) and dP_c/db = r_c V diag(lambda
// e^(lambda r_c b)) V^-1 (the eigen decomposition; the eigenvalue 0 drops out exactly, so the
// derivative of a long branch keeps its relative precision where Q P(b) would be a difference of
// nearly equal terms). Per pattern and class, a post-order pass forms U_v (partial likelihoods,
// U_p = X_left o X_right) and X_v = P_c(b_v) U_v, and the pattern's class likelihoods give the
// posterior class weights gamma_c = weight_c L_c / L, L including the invariable class (which
// does not depend on any b). A pre-order pass forms the outside vectors, O_root = pi and, for a
// child v of p with sibling s, D_v = O_p o X_s and O_v = P_c(b_v)^T D_v. Then
//   dlnL/db_v = sum over patterns of w sum over c of gamma_c (D_v . P_c'(b_v) U_v) / z_p,c,
// where z_p,c = D_v . X_v = O_p . U_p is L_c up to the rescaling of U and O, the same for both
// children of p; and
//   dlnL/d age(v) = rate (sum over the children c of dlnL/db_c - [v not root] dlnL/db_v),
//   dlnL/d rate   = sum over branches of (age(parent) - age(v)) dlnL/db_v.
// Rescaling: a U whose largest entry for a pattern falls below 2^-256 is multiplied by 2^256
// (exactly) and the pattern's class counts the step, for gamma; an O, in whose ratios every
// factor cancels, is raised the same way without counting. A tip's X and P' U come from tables
// of the 16 kinds of character per branch and class, made once per call.
//
// Small subtrees. A node's U and X depend only on the tip characters below it. An inner node
// whose children are tips or small nodes and whose subtree shows at most a quarter as many
// distinct patterns as the alignment (fewer where their room would pass 256 MB; SmallSubtrees)
// is small: its U, scale count and X are computed per class once per own pattern, before the
// blocks, and its wide parent reads them through the node's map. Every term below a small node is linear in the outside vector D of
// each of the alignment's patterns times that pattern's ratio w gamma_c / z, so the wide parent
// adds ratio D into the small child's own pattern, and the subtree's pre-order pass runs on
// those sums, own pattern by own pattern (where U was raised by f there, the children's sums
// carry f: their ratios at the wide path's parent would be f times larger). Which nodes are
// small is found again only when some node's children differ from the previous call's.
//
// Layout. The patterns are processed in blocks of kBlock (the last one padded with columns of
// N at weight 0): both passes run over one block for every node and class before the next block
// starts, so that the block's vectors stay in the cache. A block's vector of a node and class is
// stored state by state (kBlock values of state A, then C, ...), so every loop runs over the
// patterns of the block with the same operations in each lane and is vectorised; where the
// processor has AVX2, a copy compiled for it is chosen at run time (the same operations in the
// same order, without fused multiply-adds, so the same bits). The per-pattern terms are added
// lane by lane and the lanes summed in a fixed order at the end: a call's result depends only on
// the tree, the clock rate, the models and the alignment.
//
// Invariants: patterns (the distinct columns) and weights (their counts) are fixed by the
// constructor; codes holds kBlock codes (0..15) per tip and block, blocks * kBlock >= patterns;
// classes is the site model's category count at construction; shapes describes the tree of the
// last call. Every buffer is sized by the constructor (the small nodes' room, `limit` own
// patterns per inner node and class, is allocated but touched only by the nodes that are
// small), so a call allocates nothing once the caller's vector has the size of the tree.
//
// One object serves one caller at a time.
class MixtureAgeGradient {
  public:
    MixtureAgeGradient(const TimeTree* tree, const Alignment* alignment, const double* clockRate,
                       const SubstitutionModel* model, const SiteModel* sites);
    ~MixtureAgeGradient();
    MixtureAgeGradient(const MixtureAgeGradient&) = delete;
    MixtureAgeGradient& operator=(const MixtureAgeGradient&) = delete;

    // ageGradient[v] = d lnL / d age(v) for every inner node v; the vector is resized to
    // tree->numberOfNodes() and tips get 0. Returns false when the tree does not fit the
    // alignment (another tip count, or not a complete binary tree below its root) or the site
    // model has another number of classes than at construction; the vector's content is then
    // unspecified. When some pattern is impossible on the tree (its likelihood is 0), every inner
    // node's entry and the clock-rate derivative are NaN, and the call returns true.
    bool gradient(std::vector<double>& ageGradient);

    // d lnL / d clockRate at the last successful call.
    double clockRateDerivative() const { return rateDerivative; }
    std::size_t numberOfPatterns() const { return patterns; }
    // How many inner nodes were small at the last call.
    int smallNodes() const { return static_cast<int>(shapes.smallOrder().size()); }

    // For tests: true selects the portable kernel, false the best one (AVX2 where the processor
    // has it). Returns whether the selection could be made as asked. Not to be called while a
    // gradient is computed.
    static bool usePortableKernel(bool portable);

    static constexpr std::size_t kBlock = 32;

  private:
    bool walk();  // the inner nodes in post-order into order; false when it does not fit
    void branchTables(double rate);
    void smallUp();    // the small nodes' U, counts and X per class and own pattern
    void smallDown();  // the terms of the small nodes and their tips, from their outside sums
    // The first own pattern of small node v in class c, in units of own patterns.
    std::size_t own(int v, std::size_t c) const {
        return (static_cast<std::size_t>(v - taxa) * classes + c) * limit;
    }
    // A small node's child's X and outside sums in class c, four values per own pattern (a
    // tip's own patterns are its kinds of character).
    const double* childX(int child, std::size_t c) const {
        return child < taxa ? tipX.data() + (static_cast<std::size_t>(child) * classes + c) * 64
                            : ownX.get() + 4 * own(child, c);
    }
    double* childD(int child, std::size_t c) {
        return child < taxa ? tipD.data() + (static_cast<std::size_t>(child) * classes + c) * 64
                            : ownD.get() + 4 * own(child, c);
    }

    const TimeTree* tree;
    const double* clockRate;
    const SubstitutionModel* model;
    const SiteModel* sites;

    int taxa = 0;
    std::size_t classes = 1;
    std::size_t patterns = 0;
    std::size_t blocks = 0;
    std::vector<int32_t> codes;         // [block][tip][kBlock]
    std::vector<double> weights;        // [block * kBlock + lane]
    std::vector<uint8_t> commonStates;  // [block * kBlock + lane]: the states every tip admits

    // Per call: the tree as read.
    std::vector<int> walkOrder, order, stack;  // order: inner nodes, children before parents
    std::vector<char> seen;
    std::vector<int> lefts, rights;
    std::vector<double> spans;  // age(parent) - age(v), 0 at the root
    // Per node and class: P (row-major, P[4 j + i] = P(j -> i)) and P' (its derivative in b);
    // per tip and class, X and P' U of each kind of character (16 x 4 each).
    std::vector<double> matrices, derivatives, tipX, tipY;
    double invariableOf[16];  // invariable weight times the frequencies of the states in the set

    // Which inner nodes are small, found again only when some node's children differ from the
    // last call's; per small node, class and own pattern: U (4, raised by 2^256 as often as its
    // own steps say), the scale steps of its subtree and its own, X = P U (4) and the outside
    // sum D (4); per tip, class and kind of character: D (4).
    SmallSubtrees shapes;
    std::size_t limit = 0, padded = 0;
    std::unique_ptr<double[]> ownU, ownCounts, ownSteps, ownX, ownD;
    std::vector<double> tipD;

    // Per block: X (every node and class), U (inner nodes and classes), O (inner nodes, one class
    // at a time), the classes' scale counts and weights w gamma, and scratch; lanes (every node)
    // across the blocks.
    std::unique_ptr<double[]> work;
    std::vector<double> lanes;
    std::vector<double> branchDerivative;
    double rateDerivative = 0.0;
};

#endif
