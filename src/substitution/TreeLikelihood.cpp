#include "substitution/TreeLikelihood.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "data/SitePatterns.h"
#include "substitution/PruningKernel.h"
#include "tree/TimeTree.h"

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Worker threads that each compute one part of the pattern range of every evaluation; the
// calling thread computes part 0. Created once by setThreads; an evaluation only wakes them.
class TreeLikelihood::Pool {
  public:
    Pool(TreeLikelihood* owner, unsigned workers) : owner(owner) {
        threads.reserve(workers);
        for (unsigned w = 0; w < workers; ++w) threads.emplace_back([this, w] { loop(w + 1); });
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            stopping = true;
            ++generation;
        }
        start.notify_all();
        for (std::thread& t : threads) t.join();
    }
    // Waits until every thread of the evaluation has arrived here (spinning: the threads are
    // all busy with the same evaluation, and the wait is short).
    void arrive() {
        const unsigned phase = barrierPhase.load(std::memory_order_acquire);
        if (barrierCount.fetch_add(1, std::memory_order_acq_rel) + 1 == threads.size() + 1) {
            barrierCount.store(0, std::memory_order_relaxed);
            barrierPhase.store(phase + 1, std::memory_order_release);
            return;
        }
        while (barrierPhase.load(std::memory_order_acquire) == phase) std::this_thread::yield();
    }

    void run() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            remaining = threads.size();
            ++generation;
        }
        start.notify_all();
        owner->computeRange(0);
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [this] { return remaining == 0; });
    }

  private:
    void loop(unsigned part) {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                start.wait(lock, [&] { return generation != seen; });
                seen = generation;
                if (stopping) return;
            }
            owner->computeRange(part);
            std::lock_guard<std::mutex> guard(mutex);
            if (--remaining == 0) done.notify_one();
        }
    }

    TreeLikelihood* owner;
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable start, done;
    uint64_t generation = 0;
    std::size_t remaining = 0;
    bool stopping = false;
    std::atomic<unsigned> barrierCount{0}, barrierPhase{0};
};

TreeLikelihood::TreeLikelihood(const TimeTree* t, const Alignment* a, const double* cr)
    : tree(t), alignment(a), clockRate(cr) {
    for (int c = 0; c < 16; ++c) {
        for (int l = 0; l < 4; ++l) tipTable[4 * c + l] = (c >> l) & 1;
    }
    if (alignment == nullptr || alignment->getNumberOfTaxa() == 0) return;
    taxa = static_cast<int>(alignment->getNumberOfTaxa());
    sites = alignment->getNumberOfSites();
    const std::size_t nT = static_cast<std::size_t>(taxa);

    // The distinct columns in order of first appearance; the tips' codes pattern by pattern,
    // copied in tiles of 64 patterns, which stay in the cache.
    const SitePatterns data(*alignment);
    patterns = data.count();
    patternOfSite = data.patternOf();
    constexpr std::size_t kTile = 64;
    tipCodes.reset(new uint32_t[nT * patterns + 1]);
    for (std::size_t p0 = 0; p0 < patterns; p0 += kTile) {
        const std::size_t p1 = std::min(patterns, p0 + kTile);
        for (std::size_t j = 0; j < nT; ++j) {
            uint32_t* row = tipCodes.get() + j * patterns;
            for (std::size_t p = p0; p < p1; ++p) row[p] = data.code(p, j);
        }
    }

    const std::size_t nodes = 2 * nT - 1;
    const std::size_t innerNodes = nT - 1;
    smallLimit = patterns / 4;
    // Allocated, not filled: the pages a node never writes are never used.
    tables[0].reset(new double[innerNodes * patterns * 4 + 1]);
    scaleCounts[0].reset(new int32_t[innerNodes * patterns + 1]);
    for (int s = 0; s < 2; ++s) {
        maps[s].reset(new uint32_t[innerNodes * patterns + 1]);
        pairList[s].reset(new uint32_t[innerNodes * 2 * smallLimit + 1]);
        shapes[s].assign(nodes, Shape{});
        shapeOf[s].assign(nodes, 0);
    }
    sumStore.reset(new double[innerNodes * 4 * smallLimit + 1]);
    smallChildren.reserve(2 * innerNodes);
    pairIds.assign(4 * patterns + 256, 0);
    pairStamps.assign(4 * patterns + 256, 0);
    active.assign(nodes, 0);
    cachedLeft.assign(nodes, -1);
    cachedRight.assign(nodes, -1);
    cachedBranch.assign(nodes, 0.0);
    storedLeft = cachedLeft;
    storedRight = cachedRight;
    storedBranch = cachedBranch;
    written.assign(nodes, 0);
    writtenSinceStore.reserve(nodes);
    order.reserve(nodes);
    stack.reserve(nodes);
    dirty.assign(nodes, 0);
    reshaped.assign(nodes, 0);
    toCompute.reserve(nodes);
    level.assign(nodes, 0);
    smallToCompute.assign(nodes, 0);
    levelStart.assign(nodes + 2, 0);
    matrices.assign(nodes * kPerNode, 0.0);
    lnPatterns.assign(patterns, 0.0);
    blocks = (patterns + kBlock - 1) / kBlock;
    scaled[0].assign(innerNodes * blocks, 0);
    scaled[1].assign(innerNodes * blocks, 0);
    setThreads(1);
}

TreeLikelihood::~TreeLikelihood() {}

void TreeLikelihood::setThreads(unsigned count) {
    count = std::min(std::max(count, 1u), kMostThreads);
    if (count == parts && !partStart.empty()) return;
    pool.reset();
    parts = count;
    partStart.assign(parts + 1, blocks);
    for (unsigned p = 0; p < parts; ++p) partStart[p] = blocks * p / parts;
    sliceScaled.assign(static_cast<std::size_t>(parts) * (2 * std::size_t(taxa) + 1), 0);
    if (parts > 1) pool = std::make_unique<Pool>(this, parts - 1);
}

bool TreeLikelihood::walk() {
    if (taxa == 0 || tree == nullptr || tree->numberOfTips() != taxa) return false;
    return tree->checkedPostOrder(order, stack, dirty);  // dirty here: met already
}

int TreeLikelihood::smallNodes() const {
    int n = 0;
    for (int v = taxa; v < 2 * taxa - 1; ++v) {
        if (shapes[shapeOf[active[v]][v]][v].small) ++n;
    }
    return n;
}

double TreeLikelihood::lnLikelihood() {
    if (!walk()) return std::numeric_limits<double>::quiet_NaN();
    const double rate = clockRate != nullptr ? *clockRate : 1.0;
    const bool everything = !cacheValid || !sameBits(rate, cachedRate);

    // Children first: find what changed, flip buffers, find new subtree patterns and compute
    // the small nodes at once; the wide ones wait for the blocks below.
    toCompute.clear();
    for (int v : order) {
        dirty[v] = 0;
        reshaped[v] = 0;
        if (v < taxa) continue;
        const int l = tree->left(v), r = tree->right(v);
        const double bl = tree->age(v) - tree->age(l);
        const double br = tree->age(v) - tree->age(r);
        const bool newShape =
            !cacheValid || l != cachedLeft[v] || r != cachedRight[v] || reshaped[l] || reshaped[r];
        if (!everything && !newShape && sameBits(bl, cachedBranch[l]) &&
            sameBits(br, cachedBranch[r]) && !dirty[l] && !dirty[r]) {
            continue;
        }
        dirty[v] = 1;
        reshaped[v] = newShape ? 1 : 0;
        cachedLeft[v] = l;
        cachedRight[v] = r;
        cachedBranch[l] = bl;
        cachedBranch[r] = br;
        // The matrices of both branches and, for a tip child, its sums for every kind of
        // character, so the kernel only looks them up.
        double* m = matrices.data() + kPerNode * static_cast<std::size_t>(v);
        PruningKernel::columnMatrix(rateMatrix, bl, rate, m);
        PruningKernel::columnMatrix(rateMatrix, br, rate, m + 16);
        if (l < taxa) PruningKernel::childSums(m, tipTable, 16, m + 32);
        if (r < taxa) PruningKernel::childSums(m + 16, tipTable, 16, m + 96);

        // The buffers as of store() are never written: values go to the other value buffer,
        // new patterns to the pattern buffer that the stored values do not use.
        const int shapeNow = shapeOf[active[v]][v];
        int kept = -1;
        if (storeActive) kept = shapeOf[written[v] ? active[v] ^ 1 : active[v]][v];
        if (storeActive && !written[v]) {
            written[v] = 1;
            writtenSinceStore.push_back(v);
            active[v] ^= 1;
        }
        if (newShape) {
            const int shape = kept >= 0 ? 1 - kept : shapeNow;
            shapeOf[active[v]][v] = static_cast<uint8_t>(shape);
            findPatterns(v, shape);
        } else {
            shapeOf[active[v]][v] = static_cast<uint8_t>(shapeNow);
        }
        ++computedNodes;
        if (!shapeOfNode(v).small) toCompute.push_back(v);
    }
    // The small nodes to compute, by level (a small node is one level above its highest small
    // child), so that each level can be shared among the threads.
    maxLevel = 0;
    std::fill(levelStart.begin(), levelStart.end(), 0);
    for (int v : order) {
        level[v] = 0;
        if (v < taxa || !shapeOfNode(v).small) continue;
        level[v] = 1 + std::max(level[cachedLeft[v]], level[cachedRight[v]]);
        if (!dirty[v]) continue;
        maxLevel = std::max(maxLevel, level[v]);
        ++levelStart[level[v] + 1];
    }
    for (int l = 1; l <= maxLevel + 1; ++l) levelStart[l] += levelStart[l - 1];
    for (int v : order) {
        if (v >= taxa && dirty[v] && level[v] > 0) smallToCompute[levelStart[level[v]]++] = v;
    }
    for (int l = maxLevel; l >= 1; --l) levelStart[l] = levelStart[l - 1];
    levelStart[0] = 0;
    smallChildren.clear();
    for (int v : toCompute) {
        const double* m = matrices.data() + kPerNode * static_cast<std::size_t>(v);
        if (cachedLeft[v] >= taxa && shapeOfNode(cachedLeft[v]).small) {
            smallChildren.emplace_back(cachedLeft[v], m);
        }
        if (cachedRight[v] >= taxa && shapeOfNode(cachedRight[v]).small) {
            smallChildren.emplace_back(cachedRight[v], m + 16);
        }
    }
    rootNode = tree->root();
    rootChanged = everything || dirty[rootNode] || rootNode != cachedRoot;
    if (toCompute.empty() && maxLevel == 0 && !rootChanged) return cachedLnL;

    if (pool) {
        pool->run();
    } else {
        computeRange(0);
    }

    double lnL = 0.0;
    for (uint32_t p : patternOfSite) lnL += lnPatterns[p];
    cachedLnL = lnL;
    cachedRate = rate;
    cachedRoot = rootNode;
    cacheValid = true;
    return lnL;
}

void TreeLikelihood::findPatterns(int v, int shape) {
    Shape& s = shapes[shape][v];
    s.small = false;
    s.count = static_cast<uint32_t>(patterns);
    // A child's numbering: the kinds of character of a tip, the map of a small node.
    const uint32_t* childMap[2];
    std::size_t childCount[2];
    const int children[2] = {cachedLeft[v], cachedRight[v]};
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
    if (smallLimit == 0 || v == tree->root() || childCount[0] * childCount[1] > pairIds.size()) {
        return;
    }
    // Number the (left, right) pairs in order of first appearance, giving up as soon as there
    // are more than a small node may have.
    if (++stamp == 0) {
        std::fill(pairStamps.begin(), pairStamps.end(), 0);
        stamp = 1;
    }
    uint32_t* own = map(v, shape);
    uint32_t* pr = pairs(v, shape);
    const uint32_t* ml = childMap[0];
    const uint32_t* mr = childMap[1];
    const std::size_t width = childCount[1];
    uint32_t count = 0;
    for (std::size_t g = 0; g < patterns; ++g) {
        const std::size_t key = ml[g] * width + mr[g];
        if (pairStamps[key] != stamp) {
            if (count == smallLimit) return;
            pairStamps[key] = stamp;
            pairIds[key] = count;
            pr[2 * count] = ml[g];
            pr[2 * count + 1] = mr[g];
            ++count;
        }
        own[g] = pairIds[key];
    }
    s.small = true;
    s.count = count;
}

bool TreeLikelihood::computeSmall(int v, std::size_t first, std::size_t last) {
    const int b = active[v];
    const uint32_t* pr = pairs(v, shapeOf[b][v]);
    const double* m = matrices.data() + kPerNode * static_cast<std::size_t>(v);
    const std::size_t n = shapes[shapeOf[b][v]][v].count;
    auto childOf = [&](int c, int side) {
        if (c < taxa) {
            return PruningKernel::Child{tipTable, pr + side, 2, nullptr, false, m + 32 + 64 * side};
        }
        const int cb = active[c];
        // A child with at most half as many patterns has its sums formed once per pattern of
        // its own, when one thread computes the whole node.
        const double* sums = nullptr;
        const std::size_t childCount = shapeOfNode(c).count;
        if (first == 0 && last == n && 2 * childCount <= n) {
            PruningKernel::childSums(m + 16 * side, table(c, cb), childCount, sumsOf(c));
            sums = sumsOf(c);
        }
        return PruningKernel::Child{
            table(c, cb), pr + side, 2, counts(c, cb), scaledFlag(c, cb, 0) != 0, sums};
    };
    return PruningKernel::prune(m, m + 16, childOf(cachedLeft[v], 0), childOf(cachedRight[v], 1),
                                first, last, table(v, b), counts(v, b));
}

void TreeLikelihood::computeRange(unsigned part) {
    // The small nodes, level by level, each split into one slice per thread. A small node has
    // one scale flag; where some slice was scaled, the others write zero counts, so that the
    // flag covers all of them.
    const std::size_t stride = 2 * static_cast<std::size_t>(taxa) + 1;
    for (int l = 1; l <= maxLevel; ++l) {
        for (std::size_t i = levelStart[l]; i < levelStart[l + 1]; ++i) {
            const int v = smallToCompute[i];
            const std::size_t n = shapeOfNode(v).count;
            const std::size_t first = n * part / parts, last = n * (part + 1) / parts;
            sliceScaled[part * stride + v] = first < last && computeSmall(v, first, last);
        }
        if (pool) pool->arrive();
        for (std::size_t i = levelStart[l]; i < levelStart[l + 1]; ++i) {
            const int v = smallToCompute[i];
            bool any = false;
            for (unsigned p = 0; p < parts; ++p) any = any || sliceScaled[p * stride + v];
            const int b = active[v];
            if (any && !sliceScaled[part * stride + v]) {
                const std::size_t n = shapeOfNode(v).count;
                int32_t* c = counts(v, b);
                for (std::size_t q = n * part / parts; q < n * (part + 1) / parts; ++q) c[q] = 0;
            }
            if (part == 0) scaledFlag(v, b, 0) = any ? 1 : 0;
        }
        if (pool) pool->arrive();
    }

    // The sums of the wide nodes' small children, which are all computed by now.
    if (!smallChildren.empty()) {
        for (std::size_t i = part; i < smallChildren.size(); i += parts) {
            const int c = smallChildren[i].first;
            PruningKernel::childSums(smallChildren[i].second, table(c, active[c]),
                                     shapeOfNode(c).count, sumsOf(c));
        }
        if (pool) pool->arrive();
    }

    // Block by block through every wide node to compute: a block of a node's wide children was
    // written moments before, so it is read from the cache, not from memory.
    for (std::size_t block = partStart[part]; block < partStart[part + 1]; ++block) {
        const std::size_t first = block * kBlock;
        const std::size_t last = std::min(patterns, first + kBlock);
        auto childOf = [&](int c, const double* tipSums) {
            if (c < taxa) {
                return PruningKernel::Child{
                    tipTable, tipCodes.get() + c * patterns, 1, nullptr, false, tipSums};
            }
            const int cb = active[c];
            const int shape = shapeOf[cb][c];
            if (shapes[shape][c].small) {
                return PruningKernel::Child{
                    table(c, cb), map(c, shape), 1, counts(c, cb), scaledFlag(c, cb, 0) != 0,
                    sumsOf(c)};
            }
            return PruningKernel::Child{
                table(c, cb), nullptr, 1, counts(c, cb), scaledFlag(c, cb, block) != 0, nullptr};
        };
        for (int v : toCompute) {
            const double* m = matrices.data() + kPerNode * static_cast<std::size_t>(v);
            const int b = active[v];
            const bool any = PruningKernel::prune(m, m + 16, childOf(cachedLeft[v], m + 32),
                                                  childOf(cachedRight[v], m + 96), first, last,
                                                  table(v, b), counts(v, b));
            scaledFlag(v, b, block) = any ? 1 : 0;
        }
        if (!rootChanged) continue;
        if (rootNode < taxa) {
            const uint32_t* codes = tipCodes.get() + rootNode * patterns;
            for (std::size_t q = first; q < last; ++q) {
                lnPatterns[q] = PruningKernel::lnPattern(tipTable + 4 * codes[q], 0);
            }
            continue;
        }
        const int b = active[rootNode];
        const double* values = table(rootNode, b);
        const int32_t* c = counts(rootNode, b);
        const bool any = scaledFlag(rootNode, b, block) != 0;
        for (std::size_t q = first; q < last; ++q) {
            lnPatterns[q] = PruningKernel::lnPattern(values + 4 * q, any ? c[q] : 0);
        }
    }
}

void TreeLikelihood::store() {
    if (taxa == 0) return;
    if (!tables[1]) {
        const std::size_t entries = static_cast<std::size_t>(taxa - 1) * patterns;
        tables[1].reset(new double[entries * 4 + 1]);
        scaleCounts[1].reset(new int32_t[entries + 1]);
    }
    for (int v : writtenSinceStore) written[v] = 0;
    writtenSinceStore.clear();
    storeActive = true;
    storedValid = cacheValid;
    storedRate = cachedRate;
    storedRoot = cachedRoot;
    storedLnL = cachedLnL;
    std::copy(cachedLeft.begin(), cachedLeft.end(), storedLeft.begin());
    std::copy(cachedRight.begin(), cachedRight.end(), storedRight.begin());
    std::copy(cachedBranch.begin(), cachedBranch.end(), storedBranch.begin());
}

void TreeLikelihood::accept() {
    for (int v : writtenSinceStore) written[v] = 0;
    writtenSinceStore.clear();
    storeActive = false;
}

void TreeLikelihood::restore() {
    if (!storeActive) return;
    for (int v : writtenSinceStore) {
        written[v] = 0;
        active[v] ^= 1;
    }
    writtenSinceStore.clear();
    storeActive = false;
    cacheValid = storedValid;
    cachedRate = storedRate;
    cachedRoot = storedRoot;
    cachedLnL = storedLnL;
    std::copy(storedLeft.begin(), storedLeft.end(), cachedLeft.begin());
    std::copy(storedRight.begin(), storedRight.end(), cachedRight.begin());
    std::copy(storedBranch.begin(), storedBranch.end(), cachedBranch.begin());
}
