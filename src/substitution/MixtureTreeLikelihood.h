#ifndef QUORVANTA_SUBSTITUTION_MIXTURETREELIKELIHOOD_H
#define QUORVANTA_SUBSTITUTION_MIXTURETREELIKELIHOOD_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "data/Alignment.h"
#include "substitution/PatternPairs.h"
#include "substitution/SharingChoice.h"
#include "substitution/SiteSum.h"
#include "substitution/TaskPool.h"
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
// The protocol is TreeLikelihood's (lnLikelihoodBounded() too): store() before a proposal,
// lnLikelihood() for the proposed state, then accept() or, after putting everything back,
// restore(). Every evaluation compares what it depends on with what the cached values describe,
// bit for bit: per inner node its children and their branch lengths; and the clock rate, the
// model's exchangeabilities and frequencies and the site model's rates and weights, a change of
// any of which recomputes every node. So a value is never stale, and it has the bits of a fresh
// object's first evaluation of the same state.
//
// How it stays cheap:
// - A node's values depend only on the tip characters below it. A node whose children are tips
//   or such small nodes, and whose subtree shows at most a quarter as many distinct patterns as
//   the alignment, keeps one entry per pattern of its own subtree ("small"), in every class;
//   every other node keeps one per pattern of the alignment ("wide"). A node's own patterns are
//   found again only when its subtree changed (its children, or a small node below it), from
//   its children's numbering alone, and they do not depend on the class: so most of the nodes
//   near the tips cost a few dozen entries per class, whatever the alignment's width.
// - A parent reads a small child through the child's sums over the branch (PruningKernel::
//   childSums, formed once per evaluation of the parent and class) where the child has at most
//   half the parent's entries: always for a wide parent.
// - Layout: per inner node, value buffer and class c, the entries of pattern q, state j at
//   ((c * patterns + q) * 4 + j) (a small node uses the first of them), with one scale count
//   per (class, pattern) and one flag per (class, block of 128 patterns) saying whether any
//   count there is nonzero (a small node has one flag per class, at block 0). The kernel runs
//   over contiguous patterns of one class with one pair of matrices; the wide nodes are
//   computed block by block, children first, so that a block of a child is still in the cache
//   when its parent reads it, and the root's logarithms of a block follow at once.
// - Every inner node has two value buffers and two pattern buffers: after store(), the first
//   recomputation of a node writes into its other value buffer (and, if its subtree changed,
//   into its other pattern buffer); restore() flips back the nodes that were written. Nothing
//   is allocated per evaluation.
// - With setThreads(N), N - 1 worker threads made by setThreads share each evaluation with the
//   caller as TreeLikelihood's do (TaskPool: tasks taken from a shared counter, no barrier
//   inside a phase, idle threads spin and then sleep; SharingChoice: shared only while that is
//   measured to be faster): first the small nodes, one task per class, then runs of blocks of
//   the wide nodes, every class of a block in one task. Which thread computes a task never
//   changes a bit.
//
// Invariants: whenever cached.valid is set, for every inner node v the value buffer active[v]
// holds v's entries for the children cached.left[v], cached.right[v] at the branch lengths
// cached.branch[child] and the process described by cachedProcess, over the patterns described
// by the pattern buffer shapeOf[active[v]][v]; written[v] is set exactly for the nodes in
// writtenSinceStore, whose other buffer still holds their entries as of store().
//
// One object serves one caller at a time (its own threads aside).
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
    // lnLikelihood() with the sum over the sites left pending where anything was computed:
    // the value returned is then SiteSum::bounded's, within *error of lnLikelihood()'s (0 when
    // that came from the cache), and finishLnLikelihood() gives the exact value. accept(),
    // restore() and the next evaluation finish or drop what is pending.
    double lnLikelihoodBounded(double& error);
    double finishLnLikelihood();
    void store();
    void accept();
    void restore();

    // Threads that share one evaluation, as TreeLikelihood::setThreads: 1 the caller alone (0
    // counts as 1, more than kMostThreads as that many); below fromPatterns distinct site
    // patterns the caller computes alone whatever the count (the default: TreeLikelihood's width;
    // bench/MixtureKernelBench.cpp, MixtureLikelihoodThreads, measures it under HKY+G4, on the
    // busy cores of 2026-12-26 too noisily below 2,556 patterns to set another); kMeasured
    // shares only while that is measured to be faster, kAlways every evaluation (each phase with
    // kShareEntries entries or more), kEveryPhase every phase however small (for tests). The
    // result does not depend on any of these.
    enum class Sharing { kMeasured, kAlways, kEveryPhase };
    static constexpr unsigned kMostThreads = 256;
    static constexpr std::size_t kPatternsForThreads = 2000;
    void setThreads(unsigned count, std::size_t fromPatterns = kPatternsForThreads,
                    Sharing sharing = Sharing::kMeasured);
    unsigned threadsInUse() const { return parts; }
    uint64_t sharedEvaluations() const { return sharedCount; }

    // The number of distinct site patterns; the inner-node computations done since construction
    // (all classes of a node count once); and how many of the current nodes are small.
    std::size_t numberOfPatterns() const { return patterns; }
    uint64_t nodeComputations() const { return computedNodes; }
    int smallNodes() const;

  private:
    static constexpr std::size_t kBlock = 128;
    // Per node and class: the left and right column matrices, then a tip child's sums per kind
    // of character (left, right).
    static constexpr std::size_t kPerClass = 16 + 16 + 64 + 64;

    struct Shape {
        bool small = false;
        uint32_t count = 0;  // entries per class: the node's own patterns if small, else all
    };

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
    uint32_t* map(int v, int shape) { return maps[shape].get() + inner(v) * patterns; }
    uint32_t* pairs(int v, int shape) { return pairList[shape].get() + inner(v) * 2 * smallLimit; }
    double* sumsOf(int v, std::size_t c) {
        return sumStore.get() + (inner(v) * classes + c) * 4 * smallLimit;
    }
    const Shape& shapeOfNode(int v) const { return shapes[shapeOf[active[v]][v]][v]; }

    // The numbers that define the process, in a fixed order: clock rate, exchangeabilities,
    // frequencies, invariant proportion, then rates and weights by class.
    void describeProcess(std::vector<double>& out) const;
    void findPatterns(int v, int shape);
    // Every small node to compute in class c, children first, then the sums of the wide
    // nodes' small children in that class.
    void computeSmall(std::size_t c);
    // The wide nodes and the root's logarithms over the blocks first to last - 1.
    void computeBlocks(std::size_t first, std::size_t last);
    void computeAll();
    void runTask(std::size_t index);

    const TimeTree* tree;
    const Alignment* alignment;
    const double* clockRate;
    const SubstitutionModel* model;
    const SiteModel* sites;

    int taxa = 0;
    std::size_t classes = 1;
    std::size_t patterns = 0;
    std::size_t blocks = 0;
    std::size_t smallLimit = 0;  // the most patterns a small node may have
    SiteSum siteSum;
    bool sumPending = false;               // cached.lnLikelihood waits for finishLnLikelihood()
    std::unique_ptr<uint32_t[]> tipCodes;  // [tip * patterns + pattern]: kind of character 0..15
    std::vector<uint8_t> invariantStates;  // per pattern: the states every tip admits (bits)
    double tipTable[64];                   // the four indicators of each kind of character

    std::unique_ptr<double[]> tables[2];
    std::unique_ptr<int32_t[]> scaleCounts[2];
    std::vector<char> scaled[2];
    std::vector<uint8_t> active;      // per node: the value buffer in use
    std::vector<uint8_t> shapeOf[2];  // per value buffer and node: its pattern buffer
    // Per pattern buffer and inner node: the shape, the map from the alignment's patterns to the
    // node's (small nodes), and per own pattern the children's patterns (left, right).
    std::vector<Shape> shapes[2];
    std::unique_ptr<uint32_t[]> maps[2];
    std::unique_ptr<uint32_t[]> pairList[2];
    std::unique_ptr<double[]> sumStore;  // per small node and class: its sums over its branch

    // What the cached values describe, and the same as of store().
    TreeDescription cached, stored;
    std::vector<double> cachedProcess, currentProcess;
    bool storeActive = false;
    std::vector<double> storedProcess;
    std::vector<char> written;
    std::vector<int> writtenSinceStore;

    // Working state of one evaluation, sized by the constructor.
    std::vector<int> order, stack;
    std::vector<char> dirty, reshaped;
    std::vector<int> toCompute;       // wide inner nodes to compute, children first
    std::vector<int> smallToCompute;  // small inner nodes to compute, children first
    // The small children of the wide nodes to compute, with the parent and its side.
    struct SmallChild {
        int child, parent, side;
    };
    std::vector<SmallChild> smallChildren;
    PatternPairs pairNumbering;
    std::vector<double> matrices;
    std::vector<double> lnPatterns;
    double constantOfKind[16];  // the invariable class's part for each set of admitted states
    bool rootChanged = false;
    int rootNode = -1;
    uint64_t computedNodes = 0;

    // Threads: the phase being shared (the small nodes, one task per class; or runs of blockRun
    // blocks), written by the caller before it opens the phase.
    static constexpr std::size_t kTasksPerThread = 8;
    static constexpr std::size_t kShareEntries = 2048;
    enum class Phase : uint8_t { kSmall, kBlocks };
    Phase phase = Phase::kBlocks;
    std::size_t blockRun = 1;
    unsigned parts = 1;
    std::unique_ptr<TaskPool> pool;
    SharingChoice choice;
    Sharing sharingMode = Sharing::kMeasured;
    std::size_t shareFrom = kShareEntries;
    bool sharing = false;
    uint64_t sharedCount = 0;
};

#endif
