#ifndef QUORVANTA_SUBSTITUTION_TREELIKELIHOOD_H
#define QUORVANTA_SUBSTITUTION_TREELIKELIHOOD_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "data/Alignment.h"
#include "substitution/PatternPairs.h"
#include "substitution/RateMatrix_JC.h"
#include "substitution/SharingChoice.h"
#include "substitution/SiteSum.h"
#include "substitution/TaskPool.h"
#include "substitution/TreeDescription.h"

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
// - The alignment is recorded once, by the constructor, as its distinct columns (patterns), in
//   order of first appearance; the root's logarithms are added once per site. Later changes to
//   the alignment object are not seen.
// - Each evaluation compares the tree with what the cached values were computed for: per inner
//   node its two children and their branch lengths (bit for bit), and the clock rate. Only the
//   nodes where one of these differs, and their ancestors, are computed again; a change of the
//   clock rate recomputes every node. Nothing else is trusted, so a value is never stale, even
//   for a caller that changes the tree without store() or puts it back only in part.
// - A node's values depend only on the tip characters below it. A node whose children are tips
//   or such small nodes, and whose subtree shows at most a quarter as many distinct patterns as
//   the alignment, keeps one entry per pattern of its own subtree ("small"); every other node
//   keeps one per pattern of the alignment ("wide"). A node's own patterns are found again only
//   when its subtree changed (its children, or a small node below it), from its children's
//   numbering alone: so a topology move costs a path of node updates.
// - A parent reads a small child through the child's sums over the branch (formed once per
//   evaluation of the parent) where the child has at most half the parent's entries: always for
//   a wide parent, and for a small one computed whole (in one slice).
// - Every inner node has two buffers of values and two of subtree patterns. After store(), the
//   first recomputation of a node writes into its other value buffer (and, if its subtree
//   changed, into its other pattern buffer); restore() flips the nodes that were written back,
//   and takes back the cached tree description and value, computing nothing. Memory for the
//   second value buffers is taken by the first store(); pages that a small node never touches
//   are never used.
// - Wide nodes are computed in blocks of 128 patterns through every node that needs it (a
//   block of a node needs only the same block of its wide children, which is then still in the
//   cache). Nothing is allocated per evaluation.
// - The sites' logarithms are added one after the other, each addition waiting for the last:
//   on wide alignments a sizeable part of an evaluation that no thread or vector can share
//   without changing the bits. lnLikelihoodBounded() leaves that sum pending and returns a fast
//   one within a stated bound (SiteSum), from which a sampler rejects most proposals; the exact
//   sum is taken only for the rest (finishLnLikelihood()).
// - With setThreads(N) on an alignment of at least kPatternsForThreads patterns, N - 1 worker
//   threads made by setThreads share each evaluation with the caller: the small nodes level by
//   level (in slices), the sums of the wide nodes' small children, then runs of blocks of the
//   wide nodes, each phase a list of tasks that any thread takes from a shared counter. The
//   caller takes tasks too and waits only for tasks that a worker has begun, so a worker that a
//   busy core keeps from running (not yet woken, or descheduled between tasks) leaves its share
//   to the others instead of stalling the evaluation; a phase too small to pay for waking
//   anyone is computed by the caller alone. Idle threads spin briefly, then sleep. A worker
//   descheduled in the middle of a task still holds the caller up until it runs again: where
//   that makes sharing slower than the caller alone, SharingChoice stops sharing. Which thread
//   computes a task, and how a node is sliced, never changes a bit (PruningKernel).
//
// Invariants: whenever cached.valid is set, for every inner node v the value buffer active[v]
// holds v's values for the children cached.left[v], cached.right[v] at the branch lengths
// cached.branch[child] and the clock rate cachedRate, over the patterns described by the pattern
// buffer shapeOf[active[v]][v]; written[v] is set exactly for the nodes listed in
// writtenSinceStore, whose other value buffer still holds their values as of store().
//
// One object serves one caller at a time (its own threads aside).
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
    // lnLikelihood() with the sum over the sites left pending where anything was computed:
    // the value returned is then SiteSum::bounded's, within *error of lnLikelihood()'s (0 when
    // that came from the cache), and finishLnLikelihood() gives the exact value. accept(),
    // restore() and the next evaluation finish or drop what is pending.
    double lnLikelihoodBounded(double& error);
    double finishLnLikelihood();
    void store();
    void accept();
    void restore();

    // Threads that share one evaluation (1: the calling thread alone; 0 counts as 1, and more
    // than kMostThreads as that many). The result does not depend on the count. Below
    // fromPatterns distinct site patterns the caller computes alone whatever the count: the
    // default is the width from which two threads were measured to beat one
    // (bench/TreeLikelihoodBench.cpp, TreeLikelihoodThreadsByWidth); 0 allows every width.
    // How evaluations are shared: kMeasured, only while that is measured to be faster than the
    // caller alone (SharingChoice); kAlways, every evaluation (each phase with kShareEntries
    // entries or more); kEveryPhase, every phase however small (for tests of the shared paths).
    enum class Sharing { kMeasured, kAlways, kEveryPhase };
    static constexpr unsigned kMostThreads = 256;
    static constexpr std::size_t kPatternsForThreads = 2000;
    void setThreads(unsigned count, std::size_t fromPatterns = kPatternsForThreads,
                    Sharing sharing = Sharing::kMeasured);
    // The threads that may share an evaluation (1 below the width for threads), and how many
    // evaluations were shared since construction.
    unsigned threadsInUse() const { return parts; }
    uint64_t sharedEvaluations() const { return sharedCount; }

    // The number of distinct site patterns; the inner-node computations done since construction
    // (what the evaluations cost, in nodes); and how many of the current nodes are small.
    std::size_t numberOfPatterns() const { return patterns; }
    uint64_t nodeComputations() const { return computedNodes; }
    int smallNodes() const;

  private:
    // The subtree patterns of one node in one pattern buffer.
    struct Shape {
        bool small = false;
        uint32_t count = 0;  // entries of the node's table: its patterns if small, else all
    };

    std::size_t inner(int v) const { return static_cast<std::size_t>(v - taxa); }
    double* table(int v, int buffer) { return tables[buffer].get() + inner(v) * patterns * 4; }
    int32_t* counts(int v, int buffer) { return scaleCounts[buffer].get() + inner(v) * patterns; }
    char& scaledFlag(int v, int buffer, std::size_t block) {
        return scaled[buffer][inner(v) * blocks + block];
    }
    uint32_t* map(int v, int shape) { return maps[shape].get() + inner(v) * patterns; }
    uint32_t* pairs(int v, int shape) { return pairList[shape].get() + inner(v) * 2 * smallLimit; }
    const Shape& shapeOfNode(int v) { return shapes[shapeOf[active[v]][v]][v]; }

    bool walk();  // post-order of the tree into order; false when it does not fit
    void findPatterns(int v, int shape);
    // One slice of a small node's patterns; returns whether some scale count there is nonzero.
    bool computeSmall(int v, std::size_t first, std::size_t last);
    // Every node to compute, in the three phases; the caller's part of a shared evaluation.
    void computeAll();
    // The wide nodes and the root's logarithms over the blocks first to last - 1.
    void computeBlocks(std::size_t first, std::size_t last);
    // Task index of the phase being shared (run by any thread of the pool).
    void runTask(std::size_t index);

    const TimeTree* tree;
    const Alignment* alignment;
    const double* clockRate;
    RateMatrix_JC rateMatrix;

    int taxa = 0;
    std::size_t sites = 0;
    std::size_t patterns = 0;
    std::size_t smallLimit = 0;  // the most patterns a small node may have
    SiteSum siteSum;
    bool sumPending = false;  // cached.lnLikelihood waits for finishLnLikelihood()
    // [tip * patterns + pattern]: the kind of character, 0..15 (filled once, so not zeroed first)
    std::unique_ptr<uint32_t[]> tipCodes;
    double tipTable[64];  // the four indicators of each kind of character

    // Per value buffer and inner node: four doubles and one scale count per entry (allocated,
    // not touched, in advance: a small node uses only the start of its part).
    std::unique_ptr<double[]> tables[2];
    std::unique_ptr<int32_t[]> scaleCounts[2];
    // Per value buffer, inner node and block of 128 patterns: whether any scale count there is
    // nonzero (the counts are read only then). A small node has one flag, at block 0.
    static constexpr std::size_t kBlock = 128;
    std::size_t blocks = 0;
    std::vector<char> scaled[2];
    std::vector<uint8_t> active;      // per node: the value buffer in use
    std::vector<uint8_t> shapeOf[2];  // per value buffer and node: its pattern buffer
    // Per pattern buffer and inner node: the shape, the map from the alignment's patterns to the
    // node's (small nodes), and per own pattern the children's patterns (left, right).
    std::vector<Shape> shapes[2];
    std::unique_ptr<uint32_t[]> maps[2];
    std::unique_ptr<uint32_t[]> pairList[2];

    // What the cached values describe, and the same as of store().
    TreeDescription cached, stored;
    double cachedRate = 0.0;
    bool storeActive = false;
    double storedRate = 0.0;
    std::vector<char> written;
    std::vector<int> writtenSinceStore;

    // Working state of one evaluation, sized by the constructor.
    std::vector<int> order;  // post-order of the tree
    std::vector<int> stack;
    std::vector<char> dirty, reshaped;
    std::vector<int> toCompute;  // wide inner nodes to compute, children first
    // The small children of the wide nodes to compute, each with its parent's matrix for its
    // branch; and per inner node the room for the sums over its branch of each of its entries
    // (PruningKernel::childSums), formed once per evaluation of the parent instead of once per
    // pattern of the alignment. Only an evaluation reads them.
    std::vector<std::pair<int, const double*>> smallChildren;
    std::unique_ptr<double[]> sumStore;
    double* sumsOf(int v) { return sumStore.get() + inner(v) * 4 * smallLimit; }
    // Per node: the left and right column matrices, then a tip child's sums per kind of
    // character (left, right).
    static constexpr std::size_t kPerNode = 16 + 16 + 64 + 64;
    std::vector<double> matrices;
    std::vector<int> level;           // per node: 0 for tips and wide nodes
    std::vector<int> smallToCompute;  // small nodes to compute, by level
    std::vector<std::size_t> levelStart;
    int maxLevel = 0;
    // The phase being shared and its tasks: slices of small nodes (node, first, last; those of
    // one node next to each other) with whether each was scaled, the small children's sums
    // (indices into smallChildren), or runs of blockRun blocks. Written by the caller before it
    // opens the phase, read-only while the phase runs.
    enum class Phase : uint8_t { kSmallSlices, kChildSums, kBlocks };
    struct Slice {
        int node;
        uint32_t first, last;
    };
    Phase phase = Phase::kBlocks;
    // A phase is shared in about kTasksPerThread tasks per thread (few enough that taking them
    // costs little, many enough that a worker that stops for a while holds up little), and only
    // when it has at least kShareEntries entries of nodes to compute (a few tens of
    // microseconds: less does not pay for waking a worker).
    static constexpr std::size_t kTasksPerThread = 8;
    static constexpr std::size_t kShareEntries = 2048;
    std::vector<Slice> slices;
    std::vector<char> sliceScaled;
    std::size_t blockRun = 1;
    PatternPairs pairNumbering;
    std::vector<double> lnPatterns;  // per pattern, at the root
    bool rootChanged = false;
    int rootNode = -1;
    uint64_t computedNodes = 0;

    unsigned parts = 1;  // threads in use: the pool's workers and the caller
    std::unique_ptr<TaskPool> pool;

    // Whether sharing pays now (SharingChoice), in seconds per node entry computed (an entry:
    // one pattern of one node).
    SharingChoice choice;
    Sharing sharingMode = Sharing::kMeasured;
    std::size_t shareFrom = kShareEntries;  // the entries from which a phase is shared
    bool sharing = false;  // the evaluation under way is shared
    uint64_t sharedCount = 0;
};

#endif
