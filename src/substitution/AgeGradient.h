#ifndef QUORVANTA_SUBSTITUTION_AGEGRADIENT_H
#define QUORVANTA_SUBSTITUTION_AGEGRADIENT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "substitution/SmallSubtrees.h"

class Alignment;
class TimeTree;

// The gradient of the Jukes-Cantor log-likelihood of an alignment on a time tree with respect
// to the ages of the inner nodes (and, as a by-product, with respect to the clock rate), for
// moves that follow the gradient of the posterior, such as Hamiltonian Monte Carlo on all node
// ages at once.
//
// The conventions are TreeLikelihood's: row i of the alignment is tip i of the tree; characters
// admit the states Alignment::getNucleotideStates says (ambiguity codes, gaps and N included);
// the branch above node v has clockRate * (age(parent) - age(v)) substitutions per site (a null
// clock rate stands for 1.0). The alignment is read once, by the constructor, and kept as its
// distinct columns with their counts; the tree and the clock rate are read at every call.
//
// How it is computed. For JC, P(b) x = c S + e x with e = exp(-4b/3), c = (1 - e)/4 and S the
// sum of x's entries, and dP/db = J/3 - 4P/3. Per pattern, a post-order pass forms for every
// node v the partial likelihoods U_v and the vector Q_v = P(b_v) U_v (U_parent = Q_left o
// Q_right), and a pre-order pass forms the outside vectors: O_root = 1, and for a child v of p
// with sibling s, D_v = O_p o Q_s and O_v = P(b_v) D_v. Then
//   dlnL/db_v = sum over patterns of w (D_v . P'(b_v) U_v) / (D_v . Q_v)
//             = (e_v / 3) sum over patterns of w (S(U_v) S(D_v) - 4 D_v . U_v) / (D_v . Q_v),
// where D_v . Q_v is the same for both children of p (it is computed once per parent), and
//   dlnL/d age(v) = rate (sum over the children c of dlnL/db_c - [v not root] dlnL/db_v).
// The second form of the numerator keeps its precision on long branches, where D_v . P' U_v is
// small against its terms. Every ratio is unchanged when U_v or O_v of one pattern is multiplied
// by a positive number, so a vector whose largest entry (for O, the sum of its entries, which
// the step has already) falls below 2^-256 is multiplied by 2^256 (exactly, as often as it
// takes): deep trees do not underflow, and no scale counts are kept.
//
// Layout. The patterns are processed in blocks of kBlock (the last one padded with columns of
// N at weight 0): both passes run over one block for every node before the next block starts,
// so the block's vectors of all nodes stay in the cache. Within a block a node's vectors are
// contiguous and stored state by state (kBlock values of state A, then of C, ...), so that every
// loop runs over the patterns of the block with the same operations in each lane and the
// compiler vectorises it; where the processor has AVX2, a copy compiled for it is chosen at run
// time (the same operations in the same order, so the same bits). The per-pattern terms are
// added lane by lane and the lanes summed in a fixed order at the end, so a call's result
// depends only on the tree, the clock rate and the alignment.
//
// Small subtrees. A node's U and Q depend only on the tip characters below it. An inner node
// whose children are tips or small nodes, and whose subtree shows at most a quarter as many
// distinct patterns as the alignment ("own patterns"), is small: its U, Q and S are computed
// once per own pattern, before the blocks, and its wide parent reads them through the node's
// map from the alignment's patterns to its own. Below a small node the outside pass needs no
// pattern of the alignment either: every term of the subtree is linear in the outside vector
// D of each pattern divided by that pattern's likelihood D . Q, so the parent adds
// w D / (D . Q) of each of its patterns into the small child's own pattern, and the subtree's
// pre-order pass runs on those sums, own pattern by own pattern (a U rescaled there by f
// passes f on to its children's sums). Which nodes are small, their maps and the children's
// own patterns of each own pattern are found again only when some node's children differ from
// the previous call's (so a move on the ages alone, or on the clock rate, never pays for it).
//
// Single precision (fastGradient). The same passes with the block kernel's values in float,
// eight lanes to an AVX2 register and half the memory traffic: the block's vectors, the
// branches' e and c, the weights and the small nodes' Q (stored as the kernel reads them;
// their U, S and outside sums stay double, as do the lanes, so every sum over patterns is
// added in double). A float holds less range, so a vector is raised by 2^32 below 2^-32, once
// in the loop that writes it, in every lane alike, and again (rarely) afterwards. Where a
// pattern's largest entry or its likelihood falls below 2^-120 the float has lost digits (or
// all of them: a zero where the double is not), and the call is done again in double. Where
// the processor has AVX2, the small children's values are gathered and scattered with vector
// loads and shuffles (moves only: the same values, added in the same order).
//
// Invariants: patterns (the distinct columns) and weights (their counts) are fixed by the
// constructor; codes holds kBlock codes (the bit set of admitted states, 0..15) per tip and
// block, blocks * kBlock >= patterns; shapes describes the tree of the last call. Every
// buffer is sized by the constructor (the small nodes' room, a quarter of the patterns per
// inner node, is allocated but touched only by the nodes that are small), so a call allocates
// nothing once the caller's vector has the size of the tree.
//
// One object serves one caller at a time.
class AgeGradient {
  public:
    AgeGradient(const TimeTree* tree, const Alignment* alignment, const double* clockRate);

    // ageGradient[v] = d lnL / d age(v) for every inner node v; the vector is resized to
    // tree->numberOfNodes() and tips get 0. Returns false when the tree does not fit the
    // alignment (another tip count, or not a complete binary tree below its root); the vector's
    // content is then unspecified. When some pattern is impossible on the tree (its likelihood
    // is 0, so lnL is minus infinity: a character that admits no state, or different
    // characters across branches of length 0), every inner node's entry and the clock-rate
    // derivative are NaN, and the call returns true.
    bool gradient(std::vector<double>& ageGradient);

    // The same gradient, approximately and faster: the per-pattern values in single precision
    // (rescaled by 2^32 below 2^-32), their terms added in double. What differs from
    // gradient() is the rounding of each pattern's values to float (2^-24 relative); on the
    // tested trees every entry stays within 1e-4 of gradient()'s (within 1e-6 in fact),
    // relative to the larger of the entry and the gradient's norm. A value
    // that falls where a float keeps too few digits (below 2^-120: very short branches, or a
    // pattern that is impossible on the tree) or a result that is not finite has the call done
    // again by gradient(), so this one too is finite exactly where gradient() is, and NaN
    // where it says a pattern is impossible. Like gradient(), a deterministic function of the
    // tree, the clock rate and the alignment, with the same bits on every processor.
    bool fastGradient(std::vector<double>& ageGradient);

    // Whether the last successful call kept to single precision (false after gradient()).
    bool lastInSinglePrecision() const { return singleLast; }

    // Both calls come in a portable form and, where the processor has AVX2, a vector form
    // chosen at run time; both give the same bits. For tests: true selects the portable form,
    // false the best one. Returns whether the selection could be made as asked (there is no
    // vector form to select without AVX2). Not to be called while a gradient is computed.
    static bool usePortableKernel(bool portable);

    // d lnL / d clockRate at the last successful call (of either kind): the sum over the
    // branches of (age(parent) - age(v)) dlnL/db_v.
    double clockRateDerivative() const { return rateDerivative; }

    // The number of distinct columns, and how many inner nodes were small at the last call.
    std::size_t numberOfPatterns() const { return patterns; }
    int smallNodes() const { return static_cast<int>(shapes.smallOrder().size()); }

    static constexpr std::size_t kBlock = 64;

  private:
    bool walk();  // the inner nodes in post-order into order; false when it does not fit
    bool compute(std::vector<double>& ageGradient, bool single);
    template <typename T>
    int blocksIn();  // the wide nodes, block by block, in T; whether a float value was lost
    bool finish(std::vector<double>& ageGradient, double rate);  // false when not finite
    template <typename T>
    void smallUp();  // the small nodes' values per own pattern, their Q stored as T
    template <typename T>
    void smallDown();  // the small nodes' and their tips' terms, from their outside sums
    std::size_t slot(int v) const { return static_cast<std::size_t>(v - taxa); }

    const TimeTree* tree;
    const double* clockRate;

    int taxa = 0;
    std::size_t patterns = 0;
    std::size_t blocks = 0;
    std::size_t padded = 0;       // blocks * kBlock
    std::vector<int32_t> codes;   // [block][tip][kBlock]
    std::vector<double> weights;  // [block * kBlock + lane]

    // Per call: the tree as read, in the kernel's terms.
    std::vector<int> walkOrder;  // every node, children before parents
    std::vector<int> order;      // inner nodes, children before parents
    std::vector<int> stack;
    std::vector<char> seen;
    std::vector<int> lefts, rights;
    std::vector<double> decay, spread;  // per node: e and c of the branch above it
    std::vector<double> branchDerivative;

    // Which inner nodes are small, found again only when some node's children differ from the
    // last call's.
    SmallSubtrees shapes;
    std::size_t limit = 0;  // the own patterns a small node may have

    // Per small node and own pattern: U (4, rescaled by the power of two f), f, Q (4), S and
    // the sum of the outside terms D (4); per tip and code: Q (4) and D (4).
    std::unique_ptr<double[]> ownU, ownF, ownS, ownD;
    std::vector<double> tipD;
    // Q is stored in the kernel's value type (room for double), as the kernel reads it.
    std::unique_ptr<unsigned char[]> ownQ, tipQ;

    // Per block: Q and S (every node), U then O (inner nodes) and ones, of the kernel's value
    // type (with, in single precision, the weights and the branches' e and c), laid out in one
    // work area; the lane sums (every node) in double.
    std::unique_ptr<unsigned char[]> workBytes;
    std::vector<double> lanes;
    double rateDerivative = 0.0;
    bool singleLast = false;
};

#endif
