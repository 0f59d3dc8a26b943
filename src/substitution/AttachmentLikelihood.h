#ifndef QUORVANTA_SUBSTITUTION_ATTACHMENTLIKELIHOOD_H
#define QUORVANTA_SUBSTITUTION_ATTACHMENTLIKELIHOOD_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "substitution/SubstitutionModel.h"

class Alignment;
class SiteModel;
class TimeTree;

// The log-likelihoods of every place a pruned subtree can be put back at a given age: for a
// node v whose parent p is not the root, cut v's subtree off together with p (p's other child s
// then hangs from p's parent g, the rest R), and for every branch x -> parent(x) of R that
// crosses h = age(p) (age(x) < h < age(parent(x))), the log-likelihood of R with p inserted on
// that branch at age h and v's subtree below p. s's branch is one of them: the tree as it is.
// A move that draws the place by these values (RegraftMove) is a Gibbs step over the topologies
// that keep every age.
//
// The conventions are MixtureTreeLikelihood's: row i of the alignment is tip i; characters
// admit the states Alignment::getNucleotideStates says; a branch of time length t has
// clockRate * t substitutions per site (a null clock rate stands for 1.0) and, in class c of
// the site model, r_c times that; the root's states are drawn from the model's frequencies; a
// site is invariable with the site model's invariable weight. A null model and site model stand
// for plain Jukes-Cantor. The models are read at every call, the alignment once.
//
// How it is computed, per pattern and class, in one pass down and one up the tree:
// - inside vectors U (the partial likelihoods) of every node of R and of v's subtree, and
//   X_y = P(b_y) U_y at the top of each branch of R (b_y the branch's substitutions);
// - outside vectors F of the nodes of R older than h (F_root = pi), and for each child x of such
//   a node y, with sibling z, G_x = F_y o X_z and, where x is younger than h, F_x = P(b_x)^T G_x;
// - for a branch x that crosses h: A = P(age(y) - h)^T G_x above the new node, B = P(h -
//   age(x)) U_x and C = P(h - age(v)) U_v below it, and the class's likelihood A . (B o C).
// The classes are mixed with their weights and the invariable class added, per pattern. Each
// vector is rescaled by 2^256 (exactly) when its largest entry over the classes falls below
// 2^-256, and the steps counted per pattern and node. The patterns run in blocks of kBlock, all
// nodes per block, so that a block's vectors stay in the cache; the candidates' terms are added
// lane by lane and the lanes summed in a fixed order at the end.
//
// The values are those of a full evaluation of each candidate tree by another order of
// operations: they agree with MixtureTreeLikelihood to round-off, not to the bit, which a move
// that uses them as proposal weights does not need (its Hastings ratio carries them, and the
// chain's own likelihood decides). Every value is a deterministic function of R, v's subtree,
// h, the clock rate, the models and the alignment, so the move from one tree and the move back
// from the other see the same numbers.
//
// Invariants: patterns (the distinct columns) and weights (their counts) are fixed by the
// constructor; codes holds kBlock codes per tip and block (the padding: N at weight 0).
//
// One object serves one caller at a time.
class AttachmentLikelihood {
  public:
    AttachmentLikelihood(const Alignment* alignment, const double* clockRate,
                         const SubstitutionModel* model, const SiteModel* sites);
    ~AttachmentLikelihood();
    AttachmentLikelihood(const AttachmentLikelihood&) = delete;
    AttachmentLikelihood& operator=(const AttachmentLikelihood&) = delete;

    // The branches of R that cross age(parent(v)), by their lower node, in pre-order of R (the
    // left child before the right): the same list from the tree and from any tree the move
    // makes of it. Empty when v or its parent is the root.
    static void candidatesOf(const TimeTree& tree, int v, std::vector<int>& candidates);

    // lnL[k] for candidates[k] (as candidatesOf lists them). Returns false when the tree does
    // not fit the alignment (another tip count) or v or its parent is the root. A pattern that
    // is impossible at a place gives it minus infinity. Without patterns every value is 0.
    bool attachments(const TimeTree& tree, int v, std::vector<int>& candidates,
                     std::vector<double>& lnL);

    std::size_t numberOfPatterns() const { return patterns; }
    static constexpr std::size_t kBlock = 32;

  private:
    void prepare(const TimeTree& tree, int v);  // R, the orders and the matrices of a call
    void block(std::size_t k);                  // one block of patterns into lanes

    const double* clockRate;
    const SubstitutionModel* model;
    const SiteModel* sites;
    SubstitutionModel jukesCantorModel;  // what a null model stands for

    int taxa = 0;
    std::size_t classes = 1;
    std::size_t patterns = 0;
    std::size_t blocks = 0;
    std::vector<int32_t> codes;    // [block][tip][kBlock]
    std::vector<double> weights;   // [block * kBlock + lane]
    std::vector<uint8_t> common;   // [block * kBlock + lane]: the states every tip admits

    // Per call: R and v's subtree. up[y] is y's parent in R (-1 at the root); kids[2 y],
    // kids[2 y + 1] its children there.
    std::vector<int> up, kids;
    std::vector<double> ages;
    std::vector<int> restInner;    // R's inner nodes, children first
    std::vector<int> subtreeInner; // v's subtree's inner nodes, children first
    std::vector<int> top;          // R's nodes older than h, parents first
    std::vector<int> stack;
    std::vector<int> found;        // the candidates
    int pruned = -1;               // v
    double height = 0.0;           // h
    // Per node and class: P of the branch above the node (row-major, P[4 i + j] = P(i -> j));
    // for a tip, its X of each kind of character (16 x 4). Per candidate and class: P above and
    // below the new node, and below (the tips' kinds); v's P to h.
    std::vector<double> branchP, tipTable;
    std::vector<double> aboveP, belowP, belowTable;
    std::vector<double> prunedP, prunedTable;
    double classRates[16], classWeights[16], frequencies[4];
    double invariableOf[16];

    // Per block: U and X of every node (U of tips unused), per class, [class][4][kBlock]; their
    // scale steps per node and lane; F, G, C; the lane sums per candidate.
    std::vector<double> u, x, f, g, c, scratch;
    std::vector<int32_t> uSteps, fSteps, gSteps;
    std::vector<double> lanes;
};

#endif
