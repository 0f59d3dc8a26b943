/*
 * Computes the log-likelihood of a dated tree by Felsenstein pruning under a reversible
 * substitution model with rate classes and an invariable class, redoing just the nodes that a
 * change reaches. A call walks the tree children first, compares branches, children and process
 * with the cached ones, queues the differing nodes, and then fills their tables: nodes with few
 * distinct subtree patterns once per own pattern, then the wide ones block by block up to the
 * root. The pattern logarithms are summed with an error bound first and exactly on demand. store()
 * marks a state whose buffers later calls leave alone; accept() keeps the newer state and
 * restore() flips back to the marked one. An optional thread pool shares the work by class or by
 * run of blocks.
 */
#include "substitution/MixtureTreeLikelihood.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "data/SitePatterns.h"
#include "substitution/PruningKernel.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "tree/TimeTree.h"

namespace {

// Compares representations, not values: a NaN equals the same NaN, so it does not force a
// recomputation by itself, while 0.0 and -0.0 count as different, which costs at most needless
// work.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The size test comes first, so memcmp stays within both vectors.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The log-likelihood of one pattern from each class's four root entries e[c] and scale count,
// the frequencies pi, the class weights and the invariable class's part (see the header).
double lnMixed(const double* const* e, const int32_t* count, std::size_t classes,
               const double* pi, const double* weights, double constant) {
    double sum[SiteModel::kMaxCategories];
    int32_t fewest = std::numeric_limits<int32_t>::max();
    for (std::size_t c = 0; c < classes; ++c) {
        double s = pi[0] * e[c][0];
        for (int j = 1; j < 4; ++j) s += pi[j] * e[c][j];
        sum[c] = s;
        // A class whose sum is 0 has no say in the reference count: it adds nothing at any scale,
        // and a low count from it would leave the other classes scaled down needlessly, perhaps to
        // 0.
        if (s > 0.0) fewest = std::min(fewest, count[c]);
    }
    if (fewest == std::numeric_limits<int32_t>::max()) fewest = 0;  // every class gives 0
    // With an invariable part the variable classes that were rescaled are far below it (by
    // 2^-256 at least) and are added at their true size; without one, the sum is taken relative
    // to the class with the fewest rescalings, whose count is taken out as a logarithm.
    const int32_t shift = constant > 0.0 ? 0 : fewest;
    double total = 0.0;
    for (std::size_t c = 0; c < classes; ++c) {
        // With counts 3 and 1 and no invariable part, shift is 1: the second class enters as it is
        // and the first is multiplied by 2^-512. A negative difference can arise just for a class
        // whose sum is 0, and scaling 0 up still gives 0.
        const int32_t steps = count[c] - shift;
        const double term = weights[c] * sum[c];
        total += steps == 0 ? term : std::ldexp(term, -256 * steps);
    }
    // When the constant is positive, shift is 0, so it is added to terms at their true size. If it
    // is 0 and every class gives 0, the logarithm is minus infinity.
    total += constant;
    const double ln = std::log(total);
    return shift != 0 ? ln - static_cast<double>(shift) * PruningKernel::kLnScaleStep : ln;
}

}  // namespace

// The process is read through the pointers again at each call, so the model and site model must
// outlive this object; the alignment's patterns are copied here. Without taxa the constructor
// stops early, taxa stays 0 and the likelihood calls return NaN.
MixtureTreeLikelihood::MixtureTreeLikelihood(const TimeTree* t, const Alignment* a,
                                             const double* cr, const SubstitutionModel* m,
                                             const SiteModel* sm)
    : tree(t), alignment(a), clockRate(cr), model(m), sites(sm) {
    for (int c = 0; c < 16; ++c) {
        // Bit l of a code admits state l: code 5 (binary 0101) gives the entries 1, 0, 1, 0, and
        // code 15 gives four ones.
        for (int l = 0; l < 4; ++l) tipTable[4 * c + l] = (c >> l) & 1;
    }
    classes = static_cast<std::size_t>(sites->categoryCount());
    if (alignment == nullptr || alignment->getNumberOfTaxa() == 0) return;
    taxa = static_cast<int>(alignment->getNumberOfTaxa());
    const std::size_t nT = static_cast<std::size_t>(taxa);

    const SitePatterns data(*alignment);
    patterns = data.count();
    siteSum.reset(data.patternOf(), data.count());
    // Stored tip by tip, so that a tip's row can serve directly as a pattern-to-entry index into
    // tipTable, just as a small node's map does for its table.
    tipCodes.reset(new uint32_t[nT * patterns + 1]);
    // Starts from all four states and is intersected with each tip's code: codes 5 and 4 leave 4,
    // while 5 and 2 leave 0, a pattern that the invariable class cannot produce.
    invariantStates.assign(patterns, 15);
    for (std::size_t p = 0; p < patterns; ++p) {
        for (std::size_t j = 0; j < nT; ++j) {
            tipCodes[j * patterns + p] = data.code(p, j);
            invariantStates[p] &= data.code(p, j);
        }
    }

    // A rooted binary tree with nT tips has nT - 1 inner nodes. The tips are numbered from 0 and
    // the inner nodes from taxa on; the per-inner-node buffers rely on this.
    const std::size_t nodes = 2 * nT - 1;
    const std::size_t innerNodes = nT - 1;
    const std::size_t entries = innerNodes * classes * patterns;
    blocks = (patterns + kBlock - 1) / kBlock;
    // Below 4 patterns this is 0, which findPatterns takes as having no small nodes at all.
    smallLimit = patterns / 4;
    // Allocated, not filled: the pages a node never writes are never used.
    tables[0].reset(new double[entries * 4 + 1]);
    scaleCounts[0].reset(new int32_t[entries + 1]);
    // One flag per inner node, class and block says whether any rescaling took place there. A
    // small node is not cut into blocks and uses the flag of block 0.
    scaled[0].assign(innerNodes * classes * blocks, 0);
    scaled[1].assign(innerNodes * classes * blocks, 0);
    // Pattern numberings have two buffers of their own, apart from the two value buffers, so that
    // a node whose branches change but whose children do not can keep its numbering. shapeOf links
    // each value buffer to the numbering it was computed with.
    for (int s = 0; s < 2; ++s) {
        maps[s].reset(new uint32_t[innerNodes * patterns + 1]);
        pairList[s].reset(new uint32_t[innerNodes * 2 * smallLimit + 1]);
        shapes[s].assign(nodes, Shape{});
        shapeOf[s].assign(nodes, 0);
    }
    sumStore.reset(new double[innerNodes * classes * 4 * smallLimit + 1]);
    // Room for the pairs of two tips, 16 x 16 = 256, and for a tip beside the largest small node,
    // 16 x patterns / 4 = 4 x patterns.
    pairNumbering = PatternPairs(4 * patterns + 256);
    active.assign(nodes, 0);
    cached.reset(nodes);
    stored.reset(nodes);
    written.assign(nodes, 0);
    writtenSinceStore.reserve(nodes);
    order.reserve(nodes);
    stack.reserve(nodes);
    dirty.assign(nodes, 0);
    reshaped.assign(nodes, 0);
    toCompute.reserve(nodes);
    smallToCompute.reserve(nodes);
    smallChildren.reserve(2 * innerNodes);
    matrices.assign(nodes * classes * kPerClass, 0.0);
    lnPatterns.assign(patterns, 0.0);
    describeProcess(currentProcess);
    cachedProcess = currentProcess;
    storedProcess = currentProcess;
}

MixtureTreeLikelihood::~MixtureTreeLikelihood() = default;

// Sets how many parts the work is divided into. A count of 0 becomes 1, large counts are capped,
// and an alignment with fewer than fromPatterns patterns uses one part. The timings gathered so
// far are dropped in any case, but an existing pool of the right size is kept.
void MixtureTreeLikelihood::setThreads(unsigned count, std::size_t fromPatterns, Sharing how) {
    count = std::min(std::max(count, 1u), kMostThreads);
    if (patterns < fromPatterns) count = 1;
    sharingMode = how;
    shareFrom = how == Sharing::kEveryPhase ? 1 : kShareEntries;
    choice = SharingChoice();
    if (count == parts && (count == 1 || pool)) return;
    pool.reset();
    parts = count;
    if (parts == 1) return;
    // The pool keeps a raw pointer to this object for its callbacks, so the object must stay at
    // its address while the pool exists.
    pool = std::make_unique<TaskPool>(
        parts - 1,
        [](void* owner, std::size_t index) {
            static_cast<MixtureTreeLikelihood*>(owner)->runTask(index);
        },
        this);
}

int MixtureTreeLikelihood::smallNodes() const {
    int n = 0;
    for (int v = taxa; v < 2 * taxa - 1; ++v) {
        if (shapeOfNode(v).small) ++n;
    }
    return n;
}

// Lists every number besides the tree that the likelihood depends on, in a fixed order: 12 values
// and two per class, so 20 for four classes. lnLikelihoodBounded reads the clock rate back as
// element 0, so a new parameter must go after it, and one left out would let stale entries pass as
// current.
void MixtureTreeLikelihood::describeProcess(std::vector<double>& out) const {
    out.clear();
    out.push_back(clockRate != nullptr ? *clockRate : 1.0);
    for (int k = 0; k < 6; ++k) out.push_back(model->exchangeabilities()[k]);
    for (int k = 0; k < 4; ++k) out.push_back(model->frequencies()[k]);
    out.push_back(sites->invariableWeight());
    for (std::size_t c = 0; c < classes; ++c) {
        out.push_back(sites->rates()[c]);
        out.push_back(sites->weights()[c]);
    }
}

double MixtureTreeLikelihood::lnLikelihood() {
    double error = 0.0;
    const double value = lnLikelihoodBounded(error);
    return sumPending ? finishLnLikelihood() : value;  // not pending: the cache's, or NaN
}

// Turns a pending sum into the exact one. It has to run while lnPatterns still holds that call's
// values, which is why the next evaluation, store() and accept() begin with it.
double MixtureTreeLikelihood::finishLnLikelihood() {
    if (sumPending) {
        cached.lnLikelihood = siteSum.exact(lnPatterns.data());
        sumPending = false;
    }
    return cached.lnLikelihood;
}

// Returns the sum of the pattern logarithms with its error bound in error, leaving the exact sum
// to finishLnLikelihood. When nothing has changed it returns the cached exact value with error 0;
// a tree that does not fit gives NaN and leaves the cached state as it was.
double MixtureTreeLikelihood::lnLikelihoodBounded(double& error) {
    error = 0.0;
    finishLnLikelihood();
    if (taxa == 0 || tree == nullptr || tree->numberOfTips() != taxa ||
        static_cast<std::size_t>(sites->categoryCount()) != classes ||
        !tree->checkedPostOrder(order, stack, dirty)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    describeProcess(currentProcess);
    // Any change in the process alters the matrices or the root mixture, so every inner node is
    // then recomputed, though subtree patterns are kept where the children are the same.
    const bool everything = !cached.valid || !sameBits(currentProcess, cachedProcess);
    const double rate = currentProcess[0];

    // Children first: find what changed, flip buffers and find new subtree patterns; the
    // entries are computed below.
    toCompute.clear();
    smallToCompute.clear();
    for (int v : order) {
        // The flags are reset as the walk reaches each node. Children come before parents, so the
        // flags read below for l and r already belong to this call.
        dirty[v] = 0;
        reshaped[v] = 0;
        if (v < taxa) continue;
        const int l = tree->left(v), r = tree->right(v);
        const double bl = tree->age(v) - tree->age(l);
        const double br = tree->age(v) - tree->age(r);
        // New children anywhere below change which tips a node covers, so the mark climbs to every
        // ancestor and their patterns are numbered again.
        const bool newShape = !cached.valid || l != cached.left[v] || r != cached.right[v] ||
                              reshaped[l] || reshaped[r];
        // Moving the age of one node changes its two child branches and the one above it, so that
        // node, its parent and the further ancestors are redone while the other subtrees keep
        // their tables.
        if (!everything && !newShape && sameBits(bl, cached.branch[l]) &&
            sameBits(br, cached.branch[r]) && !dirty[l] && !dirty[r]) {
            continue;
        }
        dirty[v] = 1;
        reshaped[v] = newShape ? 1 : 0;
        cached.left[v] = l;
        cached.right[v] = r;
        cached.branch[l] = bl;
        cached.branch[r] = br;
        // Per class the matrices of both branches and, for a tip child, its sums for every kind
        // of character, so the kernel only looks them up.
        for (std::size_t c = 0; c < classes; ++c) {
            const double classRate = sites->rates()[c];
            // Per class, the left branch's matrix is at 0, the right one's at 16, and the sums for
            // the 16 tip codes, four values each, at 32 for a left tip and at 96 for a right tip.
            // computeSmall and computeBlocks use the same offsets.
            double* m = matricesOf(v, c);
            model->columnTransitionProbabilities(bl * rate * classRate, m);
            model->columnTransitionProbabilities(br * rate * classRate, m + 16);
            if (l < taxa) PruningKernel::childSums(m, tipTable, 16, m + 32);
            if (r < taxa) PruningKernel::childSums(m + 16, tipTable, 16, m + 96);
        }
        // The buffers as of store() are never written: entries go to the other value buffer,
        // new patterns to the pattern buffer that the stored entries do not use.
        const int shapeNow = shapeOf[active[v]][v];
        int kept = -1;
        // The numbering used by the stored entries: they lie in the other value buffer if this
        // node was already written since store(), and in the active one if not.
        if (storeActive) kept = shapeOf[written[v] ? active[v] ^ 1 : active[v]][v];
        // The flip happens once per node between store() and its end; a second one would go back
        // to the stored buffer and overwrite it. Later calls rewrite the same side.
        if (storeActive && !written[v]) {
            written[v] = 1;
            writtenSinceStore.push_back(v);
            active[v] ^= 1;
        }
        if (newShape) {
            // If the stored entries use numbering 0, new patterns go to 1, also when the children
            // change again before accept() or restore(). Without a stored state the numbering is
            // replaced in place.
            const int shape = kept >= 0 ? 1 - kept : shapeNow;
            shapeOf[active[v]][v] = static_cast<uint8_t>(shape);
            findPatterns(v, shape);
        } else {
            shapeOf[active[v]][v] = static_cast<uint8_t>(shapeNow);
        }
        ++computedNodes;
        (shapeOfNode(v).small ? smallToCompute : toCompute).push_back(v);
    }
    // A wide parent reads a small child through sums formed per own pattern of the child. They
    // depend on the parent's branch matrix, so they are listed for each recomputed parent even if
    // the child's own table is unchanged.
    smallChildren.clear();
    for (int v : toCompute) {
        const int children[2] = {cached.left[v], cached.right[v]};
        for (int side = 0; side < 2; ++side) {
            const int c = children[side];
            if (c >= taxa && shapeOfNode(c).small) smallChildren.push_back(SmallChild{c, v, side});
        }
    }
    rootNode = tree->root();
    rootChanged = everything || dirty[rootNode] || rootNode != cached.root;
    // A dirty node makes its parent dirty, up to the root, so a clean root means that no node was
    // queued and the cached value still holds.
    if (!rootChanged) return cached.lnLikelihood;

    // The invariable class's part for each set of states that every tip admits.
    const double* pi = model->frequencies();
    const double invariant = sites->invariableWeight();
    // With pi[0] = 0.3, pi[2] = 0.2 and an invariable weight of 0.1, kind 5 gets 0.1 x 0.5 = 0.05.
    // Kind 0 gets 0.
    for (int kind = 0; kind < 16; ++kind) {
        double constant = 0.0;
        if (invariant > 0.0) {
            for (int j = 0; j < 4; ++j) {
                if ((kind >> j) & 1) constant += pi[j];
            }
            constant *= invariant;
        }
        constantOfKind[kind] = constant;
    }

    computeAll();

    const double lnL = siteSum.bounded(lnPatterns.data(), error);
    // cached.lnLikelihood still holds the former value here; the flag makes the next reader form
    // the exact sum first.
    sumPending = true;
    cachedProcess.swap(currentProcess);
    cached.root = rootNode;
    cached.valid = true;
    return lnL;
}

// Decides whether v is small and, if so, numbers the distinct pairs of child patterns below it.
// The node is entered as wide first, so each early return leaves a valid description, and the map
// and pair list are read just for small nodes. The children must have been handled before.
void MixtureTreeLikelihood::findPatterns(int v, int shape) {
    Shape& s = shapes[shape][v];
    s.small = false;
    s.count = static_cast<uint32_t>(patterns);
    // A child's numbering: the kinds of character of a tip, the map of a small node.
    const uint32_t* childMap[2];
    std::size_t childCount[2];
    const int children[2] = {cached.left[v], cached.right[v]};
    for (int side = 0; side < 2; ++side) {
        const int c = children[side];
        if (c < taxa) {
            childMap[side] = tipCodes.get() + c * patterns;
            childCount[side] = 16;
            continue;
        }
        const Shape& cs = shapeOfNode(c);
        if (!cs.small) return;  // a node above a wide one is wide
        childMap[side] = map(c, shapeOf[active[c]][c]);
        childCount[side] = cs.count;
    }
    // The root shows every pattern of the alignment, so it is never small.
    if (smallLimit == 0 || v == tree->root() || childCount[0] * childCount[1] > pairNumbering.keys()) {
        return;
    }
    // Number the (left, right) pairs in order of first appearance, giving up as soon as there
    // are more than a small node may have.
    uint32_t count = 0;
    // With 1000 patterns the limit is 250: two tips showing 40 different code pairs make a small
    // node with 40 entries, whereas a node with 251 pairs is given up and stays wide.
    if (!pairNumbering.number(childMap[0], childMap[1], childCount[1], patterns,
                              static_cast<uint32_t>(smallLimit), map(v, shape), pairs(v, shape),
                              count)) {
        return;
    }
    s.small = true;
    s.count = count;
}

// Fills the small nodes' tables for class c over their own patterns. The queue is in post-order,
// so a small child's table is ready before its parent reads it. Classes write to separate ranges,
// so they can run as parallel tasks.
void MixtureTreeLikelihood::computeSmall(std::size_t c) {
    for (int v : smallToCompute) {
        const int b = active[v];
        const int shape = shapeOf[b][v];
        const uint32_t* pr = pairs(v, shape);
        const double* m = matricesOf(v, c);
        const std::size_t n = shapes[shape][v].count;
        auto childOf = [&](int child, int side) {
            // The pair list interleaves left and right indices, hence the start at side and the
            // stride of 2. For a tip the index is its character code.
            if (child < taxa) {
                return PruningKernel::Child{tipTable, pr + side, 2, nullptr, false,
                                            m + 32 + 64 * side};
            }
            const int cb = active[child];
            // A child with at most half as many patterns has its sums formed once per pattern
            // of its own.
            const double* sums = nullptr;
            const std::size_t childCount = shapeOfNode(child).count;
            // A child with 40 patterns under a node with 100 has its sums formed 40 times and
            // looked up 100 times; with 60 patterns, 120 > 100, and the kernel works from the
            // child's table instead.
            if (2 * childCount <= n) {
                PruningKernel::childSums(m + 16 * side, table(child, cb, c), childCount,
                                         sumsOf(child, c));
                sums = sumsOf(child, c);
            }
            return PruningKernel::Child{table(child, cb, c), pr + side, 2, counts(child, cb, c),
                                        scaledFlag(child, cb, c, 0) != 0, sums};
        };
        const bool any = PruningKernel::prune(m, m + 16, childOf(cached.left[v], 0),
                                              childOf(cached.right[v], 1), 0, n, table(v, b, c),
                                              counts(v, b, c));
        scaledFlag(v, b, c, 0) = any ? 1 : 0;
    }
    // Runs after the loop above because it reads tables that the loop may just have written. A
    // child has one parent, so these sums cannot collide with those formed for a small parent.
    for (const SmallChild& s : smallChildren) {
        PruningKernel::childSums(matricesOf(s.parent, c) + 16 * s.side,
                                 table(s.child, active[s.child], c), shapeOfNode(s.child).count,
                                 sumsOf(s.child, c));
    }
}

// Runs the small nodes first and the wide ones after them, since the blocks read the small nodes'
// tables and sums. Each phase is shared just when it has at least shareFrom entries; otherwise the
// calling thread does it alone.
void MixtureTreeLikelihood::computeAll() {
    // Timed, and counted in entries, only where there are threads to choose.
    sharing = pool && (sharingMode != Sharing::kMeasured || choice.shared());
    if (sharing) ++sharedCount;
    std::chrono::steady_clock::time_point began;
    if (pool) began = std::chrono::steady_clock::now();
    if (sharing) pool->rouse();
    std::size_t smallEntries = 0;
    for (int v : smallToCompute) smallEntries += shapeOfNode(v).count;
    for (const SmallChild& s : smallChildren) smallEntries += shapeOfNode(s.child).count;
    smallEntries *= classes;
    // Counts at least one node, because the root mixture runs over all patterns even when no wide
    // node is queued, as when the root is a tip.
    const std::size_t wideEntries =
        patterns * std::max<std::size_t>(toCompute.size(), 1) * classes;

    // The small nodes, a class per task: the classes share nothing until the root.
    if (sharing && classes > 1 && smallEntries >= shareFrom) {
        phase = Phase::kSmall;
        pool->share(classes);
    } else if (!smallToCompute.empty() || !smallChildren.empty()) {
        for (std::size_t c = 0; c < classes; ++c) computeSmall(c);
    }
    // The wide nodes, in runs of blocks.
    if (!sharing || wideEntries < shareFrom) {
        computeBlocks(0, blocks);
    } else {
        const std::size_t tasks = kTasksPerThread * parts;
        // Both divisions round up: 100 blocks for 16 tasks give runs of 7 and hence 15 tasks, the
        // last covering blocks 98 and 99.
        blockRun = (blocks + tasks - 1) / tasks;
        phase = Phase::kBlocks;
        pool->share((blocks + blockRun - 1) / blockRun);
    }
    if (pool && sharingMode == Sharing::kMeasured) {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - began;
        choice.record(spent.count(), double(smallEntries + wideEntries));
    }
}

// phase and blockRun are set before the pool is given the tasks and must not change while they
// run. The upper end is clipped because the last run may be short.
void MixtureTreeLikelihood::runTask(std::size_t index) {
    if (phase == Phase::kSmall) {
        computeSmall(index);
    } else {
        computeBlocks(index * blockRun, std::min(blocks, (index + 1) * blockRun));
    }
}

// Computes the queued wide nodes and the pattern logarithms for blocks firstBlock up to but
// excluding lastBlock. It writes entries, flags and logarithms of these blocks alone, so disjoint
// ranges can run at the same time.
void MixtureTreeLikelihood::computeBlocks(std::size_t firstBlock, std::size_t lastBlock) {
    const double* pi = model->frequencies();
    const double* weights = sites->weights();
    const bool rootIsTip = rootNode < taxa;
    const int rb = rootIsTip ? 0 : active[rootNode];
    const bool rootSmall = !rootIsTip && shapeOfNode(rootNode).small;
    const uint32_t* rootMap = rootSmall ? map(rootNode, shapeOf[rb][rootNode]) : nullptr;
    for (std::size_t block = firstBlock; block < lastBlock; ++block) {
        const std::size_t first = block * kBlock;
        const std::size_t last = std::min(patterns, first + kBlock);
        // Block by block through every wide node to compute: a block of a node's wide children
        // was written moments before, so it is read from the cache, not from memory.
        for (int v : toCompute) {
            const int b = active[v];
            for (std::size_t c = 0; c < classes; ++c) {
                const double* m = matricesOf(v, c);
                auto childOf = [&](int child, const double* tipSums) {
                    if (child < taxa) {
                        return PruningKernel::Child{
                            tipTable, tipCodes.get() + child * patterns, 1, nullptr, false,
                            tipSums};
                    }
                    const int cb = active[child];
                    const int shape = shapeOf[cb][child];
                    // A small child is reached through its map, with its single flag at block 0
                    // and the sums that computeSmall prepared; a wide child shares the pattern
                    // index and has a flag for each block.
                    if (shapes[shape][child].small) {
                        return PruningKernel::Child{table(child, cb, c), map(child, shape), 1,
                                                    counts(child, cb, c),
                                                    scaledFlag(child, cb, c, 0) != 0,
                                                    sumsOf(child, c)};
                    }
                    return PruningKernel::Child{table(child, cb, c), nullptr, 1,
                                                counts(child, cb, c),
                                                scaledFlag(child, cb, c, block) != 0, nullptr};
                };
                const bool any = PruningKernel::prune(
                    m, m + 16, childOf(cached.left[v], m + 32), childOf(cached.right[v], m + 96),
                    first, last, table(v, b, c), counts(v, b, c));
                scaledFlag(v, b, c, block) = any ? 1 : 0;
            }
        }

        // The root: each class's sum over its states, mixed with the weights and the
        // invariable class.
        const double* rows[SiteModel::kMaxCategories];
        const int32_t* rowCounts[SiteModel::kMaxCategories];
        bool anyScaled = false;
        for (std::size_t c = 0; c < classes; ++c) {
            if (rootIsTip) {
                rows[c] = nullptr;
                rowCounts[c] = nullptr;
                continue;
            }
            rows[c] = table(rootNode, rb, c);
            const bool flag = scaledFlag(rootNode, rb, c, rootSmall ? 0 : block) != 0;
            // Without the flag the counts are not consulted and stand for 0, which also lets the
            // plain sum below be used when no class was rescaled.
            rowCounts[c] = flag ? counts(rootNode, rb, c) : nullptr;
            anyScaled = anyScaled || flag;
        }
        if (!rootIsTip && !rootSmall && !anyScaled) {
            // No rescaling here: the mixture of a pattern is a plain sum, formed for four
            // patterns at a time, then its logarithm.
            PruningKernel::mixRoots(rows, classes, pi, weights, constantOfKind,
                                    invariantStates.data(), first, last, lnPatterns.data());
            for (std::size_t q = first; q < last; ++q) lnPatterns[q] = std::log(lnPatterns[q]);
            continue;
        }
        const double* e[SiteModel::kMaxCategories];
        int32_t count[SiteModel::kMaxCategories];
        for (std::size_t q = first; q < last; ++q) {
            // A root with a numbering of its own is read at the pattern's own index, any other
            // root at the pattern itself. A tip as root, in a tree of one taxon, takes its entries
            // from tipTable with count 0.
            const std::size_t at = rootMap != nullptr ? rootMap[q] : q;
            for (std::size_t c = 0; c < classes; ++c) {
                e[c] = rootIsTip ? tipTable + 4 * tipCodes[static_cast<std::size_t>(rootNode) *
                                                               patterns + q]
                                 : rows[c] + 4 * at;
                count[c] = rowCounts[c] != nullptr ? rowCounts[c][at] : 0;
            }
            lnPatterns[q] =
                lnMixed(e, count, classes, pi, weights, constantOfKind[invariantStates[q]]);
        }
    }
}

// Marks the current state as the one to return to. No tables are copied: the first later write to
// a node flips it to its other buffer. The pending sum is finished first so that the copy holds
// the exact value.
void MixtureTreeLikelihood::store() {
    finishLnLikelihood();
    if (taxa == 0) return;
    // The second set of value buffers is needed from the first store() on, so a caller that does
    // not store does not pay for it.
    if (!tables[1]) {
        const std::size_t entries = static_cast<std::size_t>(taxa - 1) * classes * patterns;
        tables[1].reset(new double[entries * 4 + 1]);
        scaleCounts[1].reset(new int32_t[entries + 1]);
    }
    for (int v : writtenSinceStore) written[v] = 0;
    writtenSinceStore.clear();
    storeActive = true;
    stored = cached;  // equal sizes: copied in place
    storedProcess = cachedProcess;
}

// Keeps the current buffers as they are, whichever side each node is on. With storeActive off,
// later calls write in place until the next store().
void MixtureTreeLikelihood::accept() {
    finishLnLikelihood();
    for (int v : writtenSinceStore) written[v] = 0;
    writtenSinceStore.clear();
    storeActive = false;
}

void MixtureTreeLikelihood::restore() {
    sumPending = false;
    if (!storeActive) return;
    // Just the nodes written since store() were flipped, so flipping those back is enough, and
    // shapeOf leads each to the numbering it had.
    for (int v : writtenSinceStore) {
        written[v] = 0;
        active[v] ^= 1;
    }
    writtenSinceStore.clear();
    storeActive = false;
    // Matrices, child sums and lnPatterns keep the rejected state's values. That does no harm,
    // because an evaluation rewrites the ones it needs before it reads them, and the stored
    // log-likelihood is already exact.
    cached = stored;
    cachedProcess = storedProcess;
}
