#ifndef QUORVANTA_SUBSTITUTION_MIXTURETREELIKELIHOOD_H
#define QUORVANTA_SUBSTITUTION_MIXTURETREELIKELIHOOD_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "data/Alignment.h"
#include "substitution/TreeDescription.h"

class SiteModel;
class SubstitutionModel;
class TimeTree;

// The log-likelihood of an alignment under a reversible substitution model with rate classes,
// on a flat time tree that a sampler changes in place: row i of the alignment is the data of
// tip i, a branch of time length b in class c of the site model has b * clock rate * rates[c]
// expected substitutions, a site is invariable with the site model's invariable weight, and the
// root's states are drawn from the model's frequencies.
//
// A pattern's likelihood is
//   L = sum over c ascending of weights[c] * (sum over j ascending of pi_j * root_c[j])
//       + invariant * (sum over j ascending of pi_j * [every tip admits state j]),
// each root_c computed by PruningKernel from column matrices of the model for that class (so the
// rescaling, the vector steps and their bits are the kernel's), and the log-likelihood is the
// sum of the sites' ln L in site order.
//
// The protocol is TreeLikelihood's: store() before a proposal, lnLikelihood() for the proposed
// state, then accept() or, after putting everything back, restore(). Every evaluation compares
// what it depends on with what the cached values describe, bit for bit: per inner node its
// children and their branch lengths; and the clock rate, the model's exchangeabilities and
// frequencies and the site model's rates and weights, a change of any of which recomputes every
// node. So a value
// is never stale, and it has the bits of a fresh object's first evaluation of the same state.
//
// Layout: per inner node and value buffer, the entries of class c, pattern q, state j at
// ((c * patterns + q) * 4 + j), with one scale count per (class, pattern) and one flag per
// (class, block of 128 patterns) saying whether any count there is nonzero. The kernel then
// runs over contiguous patterns of one class with one pair of matrices, as in the Jukes-Cantor
// likelihood; the nodes are computed block by block, children first, so that a block of a child
// is still in the cache when its parent reads it. Nothing is allocated per evaluation.
//
// Invariants: whenever cached.valid is set, for every inner node v the value buffer active[v]
// holds v's entries for the children cached.left[v], cached.right[v] at the branch lengths
// cached.branch[child] and the process described by cachedProcess; written[v] is set exactly for
// the nodes in writtenSinceStore, whose other buffer still holds their entries as of store().
//
// lnLikelihood returns NaN when the tree does not fit the alignment, and minus infinity where a
// site's likelihood is 0.
class MixtureTreeLikelihood {
  public:
    // The models are read through their pointers at every evaluation; the site model's number of
    // classes must stay what it was at construction (another count gives NaN).
    MixtureTreeLikelihood(const TimeTree* tree, const Alignment* alignment, const double* clockRate,
                          const SubstitutionModel* model, const SiteModel* sites);
    ~MixtureTreeLikelihood();
    MixtureTreeLikelihood(const MixtureTreeLikelihood&) = delete;
    MixtureTreeLikelihood& operator=(const MixtureTreeLikelihood&) = delete;

    double lnLikelihood();
    void store();
    void accept();
    void restore();

    std::size_t numberOfPatterns() const { return patterns; }
    uint64_t nodeComputations() const { return computedNodes; }

  private:
    static constexpr std::size_t kBlock = 128;
    // Per node and class: the left and right column matrices, then a tip child's sums per kind
    // of character (left, right).
    static constexpr std::size_t kPerClass = 16 + 16 + 64 + 64;

    std::size_t inner(int v) const { return static_cast<std::size_t>(v - taxa); }
    double* table(int v, int buffer, std::size_t c) {
        return tables[buffer].get() + ((inner(v) * classes + c) * patterns) * 4;
    }
    int32_t* counts(int v, int buffer, std::size_t c) {
        return scaleCounts[buffer].get() + (inner(v) * classes + c) * patterns;
    }
    char& scaledFlag(int v, int buffer, std::size_t c, std::size_t block) {
        return scaled[buffer][(inner(v) * classes + c) * blocks + block];
    }
    double* matricesOf(int v, std::size_t c) {
        return matrices.data() + (static_cast<std::size_t>(v) * classes + c) * kPerClass;
    }
    // The numbers that define the process, in a fixed order: clock rate, exchangeabilities,
    // frequencies, invariant proportion, then rates and weights by class.
    void describeProcess(std::vector<double>& out) const;
    double lnPatternAtRoot(std::size_t q, std::size_t block);

    const TimeTree* tree;
    const Alignment* alignment;
    const double* clockRate;
    const SubstitutionModel* model;
    const SiteModel* sites;

    int taxa = 0;
    std::size_t classes = 1;
    std::size_t patterns = 0;
    std::size_t blocks = 0;
    std::vector<uint32_t> patternOfSite;
    std::unique_ptr<uint32_t[]> tipCodes;  // [tip * patterns + pattern]: kind of character 0..15
    std::vector<uint8_t> invariantStates;  // per pattern: the states every tip admits (bits)
    double tipTable[64];                   // the four indicators of each kind of character

    std::unique_ptr<double[]> tables[2];
    std::unique_ptr<int32_t[]> scaleCounts[2];
    std::vector<char> scaled[2];
    std::vector<uint8_t> active;

    // What the cached values describe, and the same as of store().
    TreeDescription cached, stored;
    std::vector<double> cachedProcess, currentProcess;
    bool storeActive = false;
    std::vector<double> storedProcess;
    std::vector<char> written;
    std::vector<int> writtenSinceStore;

    std::vector<int> order, stack;
    std::vector<char> dirty;
    std::vector<int> toCompute;
    std::vector<double> matrices;
    std::vector<double> lnPatterns;
    std::vector<double> rootSums;  // per class, for one pattern at the root
    std::vector<int32_t> rootScales;
    uint64_t computedNodes = 0;
};

#endif
