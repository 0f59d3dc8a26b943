#ifndef QUORVANTA_SUBSTITUTION_PHYLOCTMC_H
#define QUORVANTA_SUBSTITUTION_PHYLOCTMC_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class Alignment;
class RandomNumberGenerator;
class RateMatrix_JC;
class Tree;
class TreeNode;

// The phylogenetic continuous-time Markov chain: the probability of a nucleotide alignment on a
// time tree under a substitution model, with every branch length multiplied by a clock rate.
//
// The tree, the rate matrix and the clock rate are read through non-owning pointers at every
// evaluation (a null clock rate stands for 1.0). Tip data is matched by position: row j of the
// alignment belongs to the tip whose index is j; names are never compared.
//
// The log-likelihood is Felsenstein's pruning, every node recomputed on every call. Per site and
// per parent state j, sL = sum over k ascending of P_left[j][k] * L[k] (starting from 0.0), the
// same for the right child, and the node's entry is sL * sR; at the root each site adds
// ln(sum over j ascending of root[j] * 0.25), in site order. The result is reproducible to the
// last bit from these rules; the speed comes from computing each value once only:
//
// - A node's values at a site depend only on the tip characters below it, so each node keeps
//   one entry per distinct pattern of its subtree (a tip has one per kind of character). The
//   patterns are found from the tree's shape at the first evaluation after setValue, and found
//   again whenever the shape has changed since.
// - The root adds the logarithm of each of its patterns once per site, in site order, so the
//   sum is the one the site-by-site rule gives.
// - The pruning step and its rescaling are PruningKernel's: entries stay the plain products
//   wherever one of a pattern's four entries is a normal double, so such results have the bits
//   of the plain rules; a pattern that would underflow is computed again from children
//   multiplied by powers of 2^256 (exact), and 256 ln 2 per step is taken back out of its
//   logarithm, so large trees do not underflow to minus infinity.
//
// The alignment is read once, by setValue: its counts and characters are recorded there, and
// evaluations never look at the alignment object again. Changing or replacing that object
// (even by one of another size) leaves the recorded data in force until setValue is called
// again.
//
// lnProbability returns NaN when no alignment is attached or the tree does not fit it: a tip
// count other than the taxon count, a tip index at or above it (or used twice), a node index at
// or above 2 nT - 1, or a node with one child. After setValue an evaluation allocates nothing
// unless the tree's shape has changed since the last one.
class PhyloCTMC {
  public:
    PhyloCTMC(const Tree* t, const RateMatrix_JC* rm, const double* cr);
    virtual ~PhyloCTMC();

    void setValue(const Alignment* a);
    double lnProbability() const;
    std::vector<std::vector<double>> computeTransitionProbabilityMatrix(const TreeNode* node) const;
    // Recomputes every node of the subtree below node (a node of the attached tree).
    void computeLnLikelihoodRecursively(const TreeNode* node) const;
    void initializeConditionalLikelihoods();

    // A new alignment of 100 sites owned by the caller, drawn along the tree at rate 1.0 (the
    // clock rate is not read): the root's sites from the stationary distribution, then every
    // node's sites from its parent's, in pre-order (node, left subtree, right subtree), 100
    // draws per node. Row i holds the tip with index i, under that tip's name. A tree whose root
    // is a tip gives one row holding the root's sequence.
    Alignment* rv(RandomNumberGenerator* rng);
    // Draws the sequences of node and of every node below it from the parent's sequence, and
    // writes each tip's into the row of its index.
    void simulateAlignmentRecursively(std::vector<std::vector<char>>& matrix,
                                      const std::vector<char>& parentSequence, const TreeNode* node,
                                      RandomNumberGenerator* rng);

  private:
    // One node of the tree in post-order, with the patterns of its subtree.
    struct PlanNode {
        const TreeNode* node;  // refreshed by every evaluation
        int32_t left;          // plan ids of the children; -1 for a tip
        int32_t right;
        uint32_t subtreeSize;       // nodes in the subtree, this one included
        uint32_t numberOfPatterns;  // entries of this node's table
        std::size_t offset;         // of the table in conditionalLikelihoods (doubles)
        std::size_t patternOffset;  // of the (left, right) pattern pairs in childPatterns
    };

    // Walks the tree and checks that it fits the alignment; rebuilds the patterns when the
    // shape differs from the one they were built for. False when the tree does not fit.
    bool preparePlan() const;
    void buildPlan() const;
    void computeRange(std::size_t first, std::size_t last) const;

    std::vector<std::size_t> activeLikelihood;
    // The tables of all nodes, one after the other: four doubles per pattern, state order
    // A, C, G, T. The first 64 doubles are the tips' shared table: the indicators of the 16
    // possible kinds of character (a bit per admitted state).
    mutable std::vector<double> conditionalLikelihoods;
    std::size_t numberOfStates;
    const Tree* tree;
    const RateMatrix_JC* rateMatrix;
    const double* clockRate;
    const Alignment* alignment;

    std::vector<uint8_t> tipCodes;  // [taxon * sites + site]: the kind of character, 0..15
    std::size_t numberOfTaxa;       // of the alignment as setValue found it
    std::size_t numberOfSites;
    mutable bool planReady;
    mutable std::vector<int64_t> planSignature;  // the shape the plan was built for
    mutable std::vector<PlanNode> plan;
    mutable std::vector<uint32_t> childPatterns;
    mutable std::vector<uint32_t> rootPatternOfSite;
    mutable std::vector<int32_t> scaleCounts;  // per pattern, at the same positions / 4
    mutable std::vector<char> subtreeScaled;   // per plan node
    mutable std::vector<double> lnPatternLikelihood;
    mutable std::vector<double> sumsLeft, sumsRight;  // a child's sums, per pattern of its own
    mutable std::vector<const TreeNode*> walkOrder;
    mutable std::vector<int64_t> walkSignature;
    mutable std::vector<std::pair<const TreeNode*, bool>> walkStack;
    mutable std::vector<char> tipSeen;
};

#endif
