#ifndef QUORVANTA_SUBSTITUTION_TREELIKELIHOOD_H
#define QUORVANTA_SUBSTITUTION_TREELIKELIHOOD_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "data/Alignment.h"
#include "substitution/RateMatrix_JC.h"

class TimeTree;

// The Jukes-Cantor log-likelihood of an alignment on a flat time tree that a sampler changes in
// place: row i of the alignment is the data of tip i of the tree, and every branch length is
// multiplied by the clock rate read through its pointer (null: 1.0).
//
// Every value it returns has the same bits as a fresh PhyloCTMC::lnProbability of the same tree
// (TimeTree::toTree) and the same alignment: both use PruningKernel for every node and every
// root pattern, and add the sites' logarithms in site order.
//
// Around a proposal a sampler calls store() before it changes the tree or the clock rate, then
// lnLikelihood() for the proposed state, and then either accept() or, after putting the tree
// and the clock rate back as they were, restore(). lnLikelihood() may also be called on its own
// at any time; it always describes the tree as it is at the call.
//
// How it stays cheap:
// - The alignment is recorded once, by the constructor, as its distinct columns (patterns); a
//   node's values are kept per pattern, and the root's logarithms are added once per site.
//   Later changes to the alignment object are not seen.
// - Each evaluation compares the tree with what the cached values were computed for: per inner
//   node its two children and their branch lengths (bit for bit), and the clock rate. Only the
//   nodes where one of these differs, and their ancestors, are computed again; a change of the
//   clock rate recomputes every node. Nothing else is trusted, so a value is never stale, even
//   for a caller that changes the tree without store() or puts it back only in part.
// - Every inner node has two buffers. After store(), the first recomputation of a node writes
//   into its other buffer; restore() flips the nodes that were written back to the buffers they
//   had, and takes back the cached tree description and value, computing nothing. The second
//   buffers are made by the first store(), so a likelihood that is never stored keeps one.
// - Patterns are computed in blocks of 128 through every node that needs it (a node's block
//   needs only the same block of its children, which is then still in the cache). With
//   setThreads(N) the blocks are split over N threads, created by setThreads; nothing is
//   allocated per evaluation.
//
// Invariants: for every inner node v, active[v] names the buffer that holds v's values for the
// children cachedLeft[v], cachedRight[v] at the branch lengths cachedBranch[child] and the clock
// rate cachedRate, whenever cacheValid is set; written[v] is set exactly for the nodes listed in
// writtenSinceStore, whose other buffer holds their values as of store().
//
// lnLikelihood returns NaN when the tree does not fit the alignment (another tip count, or not
// a complete binary tree below its root).
class TreeLikelihood {
  public:
    TreeLikelihood(const TimeTree* tree, const Alignment* alignment, const double* clockRate);
    ~TreeLikelihood();
    TreeLikelihood(const TreeLikelihood&) = delete;
    TreeLikelihood& operator=(const TreeLikelihood&) = delete;

    double lnLikelihood();
    void store();
    void accept();
    void restore();

    // Threads that share one evaluation (1: the calling thread alone). The result does not
    // depend on the count.
    void setThreads(unsigned count);

    // The number of distinct site patterns, and of inner-node computations (one node over all
    // patterns) done since construction: what an evaluation cost.
    std::size_t numberOfPatterns() const { return patterns; }
    uint64_t nodeComputations() const { return computedNodes; }

  private:
    class Pool;

    double* table(int v, int buffer) { return tableBase[buffer] + offsetOf(v); }
    int32_t* counts(int v, int buffer) { return scaleCounts[buffer].data() + offsetOf(v) / 4; }
    std::size_t flagOf(int v, std::size_t block) const {
        return static_cast<std::size_t>(v - taxa) * blocks + block;
    }
    std::size_t offsetOf(int v) const { return static_cast<std::size_t>(v - taxa) * patterns * 4; }
    bool walk();  // post-order of the tree into order; false when it does not fit
    void computeRange(unsigned part);
    void resetCache();

    const TimeTree* tree;
    const Alignment* alignment;
    const double* clockRate;
    RateMatrix_JC rateMatrix;

    int taxa = 0;
    std::size_t sites = 0;
    std::size_t patterns = 0;
    std::vector<uint32_t> patternOfSite;
    std::vector<uint32_t> tipCodes;  // [tip * patterns + pattern]: kind of character, 0..15
    double tipTable[64];             // the four indicators of each kind of character

    // Per inner node and buffer: four doubles and one scale count per pattern.
    // (tableBase: the first double of tables[] on a 64-byte boundary, so that no pattern's four
    // entries straddle two cache lines.)
    std::vector<double> tables[2];
    double* tableBase[2] = {nullptr, nullptr};
    std::vector<int32_t> scaleCounts[2];
    // Patterns are computed in blocks of kBlock; per buffer, inner node and block: whether any
    // scale count there is nonzero (the counts are read only then).
    static constexpr std::size_t kBlock = 128;
    std::size_t blocks = 0;
    std::vector<char> scaled[2];
    std::vector<uint8_t> active;  // per node: the buffer in use

    // What the cached values describe.
    bool cacheValid = false;
    double cachedRate = 0.0;
    int cachedRoot = -1;
    double cachedLnL = 0.0;
    std::vector<int> cachedLeft, cachedRight;
    std::vector<double> cachedBranch;  // per node, as the child of its cached parent

    // The same as of store().
    bool storeActive = false;
    bool storedValid = false;
    double storedRate = 0.0;
    int storedRoot = -1;
    double storedLnL = 0.0;
    std::vector<int> storedLeft, storedRight;
    std::vector<double> storedBranch;
    std::vector<char> written;
    std::vector<int> writtenSinceStore;

    // Working state of one evaluation, sized by the constructor.
    std::vector<int> order;  // post-order of the tree
    std::vector<int> stack;
    std::vector<char> dirty;
    std::vector<int> toCompute;  // inner nodes, children first
    // Per node: the left and right column matrices, then a tip child's sums per kind of
    // character (left, right).
    static constexpr std::size_t kPerNode = 16 + 16 + 64 + 64;
    std::vector<double> matrices;
    std::vector<double> lnPatterns;  // per pattern, at the root
    bool rootChanged = false;
    int rootNode = -1;
    uint64_t computedNodes = 0;

    unsigned parts = 1;
    std::vector<std::size_t> partStart;  // parts + 1 bounds of the threads' ranges of blocks
    std::unique_ptr<Pool> pool;
};

#endif
