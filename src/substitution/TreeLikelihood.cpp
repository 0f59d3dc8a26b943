#include "substitution/TreeLikelihood.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "data/SitePatterns.h"
#include "substitution/PruningKernel.h"
#include "substitution/TaskPool.h"
#include "tree/TimeTree.h"

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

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
    siteSum.reset(data.patternOf(), data.count());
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

void TreeLikelihood::setThreads(unsigned count, std::size_t fromPatterns, Sharing how) {
    count = std::min(std::max(count, 1u), kMostThreads);
    if (patterns < fromPatterns) count = 1;
    sharingMode = how;
    shareFrom = how == Sharing::kEveryPhase ? 1 : kShareEntries;
    choice = SharingChoice();
    if (count == parts && (count == 1 || pool)) return;
    pool.reset();
    parts = count;
    if (parts == 1) return;
    // Room for the most slices of one level: kTasksPerThread per thread, and one more per node.
    slices.reserve(kTasksPerThread * parts + 2 * static_cast<std::size_t>(taxa));
    sliceScaled.assign(slices.capacity(), 0);
    pool = std::make_unique<TaskPool>(
        parts - 1,
        [](void* owner, std::size_t index) { static_cast<TreeLikelihood*>(owner)->runTask(index); },
        this);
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
    double error = 0.0;
    const double value = lnLikelihoodBounded(error);
    return sumPending ? finishLnLikelihood() : value;  // not pending: the cache's, or NaN
}

double TreeLikelihood::finishLnLikelihood() {
    if (sumPending) {
        cached.lnLikelihood = siteSum.exact(lnPatterns.data());
        sumPending = false;
    }
    return cached.lnLikelihood;
}

double TreeLikelihood::lnLikelihoodBounded(double& error) {
    error = 0.0;
    finishLnLikelihood();
    if (!walk()) return std::numeric_limits<double>::quiet_NaN();
    const double rate = clockRate != nullptr ? *clockRate : 1.0;
    const bool everything = !cached.valid || !sameBits(rate, cachedRate);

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
            !cached.valid || l != cached.left[v] || r != cached.right[v] || reshaped[l] || reshaped[r];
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
        level[v] = 1 + std::max(level[cached.left[v]], level[cached.right[v]]);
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
        if (cached.left[v] >= taxa && shapeOfNode(cached.left[v]).small) {
            smallChildren.emplace_back(cached.left[v], m);
        }
        if (cached.right[v] >= taxa && shapeOfNode(cached.right[v]).small) {
            smallChildren.emplace_back(cached.right[v], m + 16);
        }
    }
    rootNode = tree->root();
    rootChanged = everything || dirty[rootNode] || rootNode != cached.root;
    if (toCompute.empty() && maxLevel == 0 && !rootChanged) return cached.lnLikelihood;

    computeAll();

    const double lnL = siteSum.bounded(lnPatterns.data(), error);
    sumPending = true;
    cachedRate = rate;
    cached.root = rootNode;
    cached.valid = true;
    return lnL;
}

void TreeLikelihood::findPatterns(int v, int shape) {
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
    if (!pairNumbering.number(childMap[0], childMap[1], childCount[1], patterns,
                              static_cast<uint32_t>(smallLimit), map(v, shape), pairs(v, shape),
                              count)) {
        return;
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
    return PruningKernel::prune(m, m + 16, childOf(cached.left[v], 0), childOf(cached.right[v], 1),
                                first, last, table(v, b), counts(v, b));
}

void TreeLikelihood::computeAll() {
    // Timed, and counted in entries, only where there are threads to choose.
    sharing = pool && (sharingMode != Sharing::kMeasured || choice.shared());
    if (sharing) ++sharedCount;
    std::chrono::steady_clock::time_point began;
    if (pool) began = std::chrono::steady_clock::now();
    if (sharing) pool->rouse();
    std::size_t computed = patterns * toCompute.size();
    // The small nodes, level by level. A level is shared as slices of about equal size when it
    // has entries enough; a small node has one scale flag, so where some slice of it was
    // scaled, the counts of its other slices (left unwritten) are set to zero, and the flag
    // covers them all.
    for (int l = 1; l <= maxLevel; ++l) {
        std::size_t entries = 0;
        for (std::size_t i = levelStart[l]; i < levelStart[l + 1]; ++i) {
            entries += shapeOfNode(smallToCompute[i]).count;
        }
        computed += entries;
        if (!sharing || entries < shareFrom) {
            for (std::size_t i = levelStart[l]; i < levelStart[l + 1]; ++i) {
                const int v = smallToCompute[i];
                const bool any = computeSmall(v, 0, shapeOfNode(v).count);
                scaledFlag(v, active[v], 0) = any ? 1 : 0;
            }
            continue;
        }
        const std::size_t tasks = kTasksPerThread * parts;
        const std::size_t size = std::max(kBlock, (entries + tasks - 1) / tasks);
        slices.clear();
        for (std::size_t i = levelStart[l]; i < levelStart[l + 1]; ++i) {
            const int v = smallToCompute[i];
            const std::size_t n = shapeOfNode(v).count;
            for (std::size_t first = 0; first < n; first += size) {
                slices.push_back(Slice{v, static_cast<uint32_t>(first),
                                       static_cast<uint32_t>(std::min(n, first + size))});
            }
        }
        phase = Phase::kSmallSlices;
        pool->share(slices.size());
        for (std::size_t i = 0, j; i < slices.size(); i = j) {
            const int v = slices[i].node;
            bool any = false;
            for (j = i; j < slices.size() && slices[j].node == v; ++j) {
                any = any || sliceScaled[j];
            }
            const int b = active[v];
            if (any) {
                int32_t* c = counts(v, b);
                for (std::size_t k = i; k < j; ++k) {
                    if (!sliceScaled[k]) std::fill(c + slices[k].first, c + slices[k].last, 0);
                }
            }
            scaledFlag(v, b, 0) = any ? 1 : 0;
        }
    }

    // The sums of the wide nodes' small children, which are all computed by now.
    std::size_t sumEntries = 0;
    for (const auto& child : smallChildren) sumEntries += shapeOfNode(child.first).count;
    computed += sumEntries;
    if (sharing && sumEntries >= shareFrom) {
        phase = Phase::kChildSums;
        pool->share(smallChildren.size());
    } else {
        for (std::size_t i = 0; i < smallChildren.size(); ++i) {
            const int c = smallChildren[i].first;
            PruningKernel::childSums(smallChildren[i].second, table(c, active[c]),
                                     shapeOfNode(c).count, sumsOf(c));
        }
    }

    // The wide nodes, in runs of blocks.
    if (!sharing || patterns * std::max<std::size_t>(toCompute.size(), 1) < shareFrom) {
        computeBlocks(0, blocks);
    } else {
        const std::size_t tasks = kTasksPerThread * parts;
        blockRun = (blocks + tasks - 1) / tasks;
        phase = Phase::kBlocks;
        pool->share((blocks + blockRun - 1) / blockRun);
    }
    if (pool && sharingMode == Sharing::kMeasured && computed > 0) {
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - began;
        choice.record(spent.count(), double(computed));
    }
}

void TreeLikelihood::runTask(std::size_t index) {
    switch (phase) {
        case Phase::kSmallSlices: {
            const Slice& s = slices[index];
            sliceScaled[index] = computeSmall(s.node, s.first, s.last) ? 1 : 0;
            break;
        }
        case Phase::kChildSums: {
            const int c = smallChildren[index].first;
            PruningKernel::childSums(smallChildren[index].second, table(c, active[c]),
                                     shapeOfNode(c).count, sumsOf(c));
            break;
        }
        case Phase::kBlocks:
            computeBlocks(index * blockRun, std::min(blocks, (index + 1) * blockRun));
            break;
    }
}

void TreeLikelihood::computeBlocks(std::size_t firstBlock, std::size_t lastBlock) {
    // Block by block through every wide node to compute: a block of a node's wide children was
    // written moments before, so it is read from the cache, not from memory.
    for (std::size_t block = firstBlock; block < lastBlock; ++block) {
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
            const bool any = PruningKernel::prune(m, m + 16, childOf(cached.left[v], m + 32),
                                                  childOf(cached.right[v], m + 96), first, last,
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
    finishLnLikelihood();
    if (taxa == 0) return;
    if (!tables[1]) {
        const std::size_t entries = static_cast<std::size_t>(taxa - 1) * patterns;
        tables[1].reset(new double[entries * 4 + 1]);
        scaleCounts[1].reset(new int32_t[entries + 1]);
    }
    for (int v : writtenSinceStore) written[v] = 0;
    writtenSinceStore.clear();
    storeActive = true;
    stored = cached;  // equal sizes: copied in place
    storedRate = cachedRate;
}

void TreeLikelihood::accept() {
    finishLnLikelihood();
    for (int v : writtenSinceStore) written[v] = 0;
    writtenSinceStore.clear();
    storeActive = false;
}

void TreeLikelihood::restore() {
    sumPending = false;
    if (!storeActive) return;
    for (int v : writtenSinceStore) {
        written[v] = 0;
        active[v] ^= 1;
    }
    writtenSinceStore.clear();
    storeActive = false;
    cached = stored;
    cachedRate = storedRate;
}
