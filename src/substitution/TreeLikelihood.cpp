#include "substitution/TreeLikelihood.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "substitution/PruningKernel.h"
#include "tree/TimeTree.h"

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The first double at or after p on a 64-byte boundary (at most seven doubles on).
double* aligned(double* p) {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(p);
    return p + ((64 - address % 64) % 64) / sizeof(double);
}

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

    // The kind of a character is the bit set of the states it admits.
    uint8_t codeOf[256];
    for (int c = 0; c < 256; ++c) {
        const std::vector<int> v = alignment->getNucleotideStates(static_cast<char>(c));
        uint8_t code = 0;
        for (int l = 0; l < 4; ++l) {
            if (v[l] != 0) code = static_cast<uint8_t>(code | (1u << l));
        }
        codeOf[c] = code;
    }
    // The columns, one after the other, and their distinct ones in order of first appearance.
    std::vector<uint8_t> columns(nT * sites);
    for (std::size_t j = 0; j < nT; ++j) {
        for (std::size_t s = 0; s < sites; ++s) {
            columns[s * nT + j] =
                codeOf[static_cast<unsigned char>(alignment->getNucleotide(j, s))];
        }
    }
    std::size_t capacity = 16;
    while (capacity < 2 * sites) capacity *= 2;
    constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> slots(capacity, kEmpty);  // pattern numbers
    std::vector<std::size_t> firstSite;             // per pattern
    patternOfSite.resize(sites);
    for (std::size_t s = 0; s < sites; ++s) {
        const uint8_t* column = columns.data() + s * nT;
        uint64_t hash = 1469598103934665603ull;
        for (std::size_t j = 0; j < nT; ++j) hash = (hash ^ column[j]) * 1099511628211ull;
        std::size_t slot = static_cast<std::size_t>(hash ^ (hash >> 29)) & (capacity - 1);
        for (;; slot = (slot + 1) & (capacity - 1)) {
            if (slots[slot] == kEmpty) {
                slots[slot] = static_cast<uint32_t>(firstSite.size());
                firstSite.push_back(s);
                break;
            }
            if (std::memcmp(columns.data() + firstSite[slots[slot]] * nT, column, nT) == 0) break;
        }
        patternOfSite[s] = slots[slot];
    }
    patterns = firstSite.size();
    tipCodes.resize(nT * patterns);
    for (std::size_t p = 0; p < patterns; ++p) {
        const uint8_t* column = columns.data() + firstSite[p] * nT;
        for (std::size_t j = 0; j < nT; ++j) tipCodes[j * patterns + p] = column[j];
    }

    const std::size_t nodes = 2 * nT - 1;
    const std::size_t inner = nT - 1;
    tables[0].assign(inner * patterns * 4 + 8, 0.0);
    tableBase[0] = aligned(tables[0].data());
    scaleCounts[0].assign(inner * patterns, 0);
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
    toCompute.reserve(nodes);
    matrices.assign(nodes * kPerNode, 0.0);
    lnPatterns.assign(patterns, 0.0);
    blocks = (patterns + kBlock - 1) / kBlock;
    scaled[0].assign(inner * blocks, 0);
    scaled[1].assign(inner * blocks, 0);
    setThreads(1);
}

TreeLikelihood::~TreeLikelihood() {}

void TreeLikelihood::resetCache() {
    cacheValid = false;
    storeActive = false;
    for (int v : writtenSinceStore) written[v] = 0;
    writtenSinceStore.clear();
}

void TreeLikelihood::setThreads(unsigned count) {
    if (count == 0) count = 1;
    if (count == parts && !partStart.empty()) return;
    pool.reset();
    parts = count;
    partStart.assign(parts + 1, blocks);
    for (unsigned p = 0; p < parts; ++p) partStart[p] = blocks * p / parts;
    if (parts > 1) pool = std::make_unique<Pool>(this, parts - 1);
}

bool TreeLikelihood::walk() {
    if (taxa == 0 || tree == nullptr || tree->numberOfTips() != taxa) return false;
    const int nodes = 2 * taxa - 1;
    if (tree->numberOfNodes() != nodes) return false;
    const int root = tree->root();
    if (root < 0 || root >= nodes) return false;
    // Pre-order with the right child pushed last, reversed, is post-order with the left child
    // first. Every node may be met once only, which also stops a walk round a cycle.
    order.clear();
    stack.clear();
    std::fill(dirty.begin(), dirty.end(), 0);  // here: met already
    stack.push_back(root);
    while (!stack.empty()) {
        const int v = stack.back();
        stack.pop_back();
        if (dirty[v]) return false;
        dirty[v] = 1;
        order.push_back(v);
        if (v < taxa) continue;
        const int l = tree->left(v), r = tree->right(v);
        if (l < 0 || r < 0 || l >= nodes || r >= nodes) return false;
        if (static_cast<int>(order.size() + stack.size()) + 2 > nodes) return false;
        stack.push_back(l);
        stack.push_back(r);
    }
    if (static_cast<int>(order.size()) != nodes) return false;
    std::reverse(order.begin(), order.end());
    return true;
}

double TreeLikelihood::lnLikelihood() {
    if (!walk()) return std::numeric_limits<double>::quiet_NaN();
    const double rate = clockRate != nullptr ? *clockRate : 1.0;
    const bool everything = !cacheValid || !sameBits(rate, cachedRate);

    toCompute.clear();
    for (int v : order) {
        dirty[v] = 0;
        if (v < taxa) continue;
        const int l = tree->left(v), r = tree->right(v);
        const double bl = tree->age(v) - tree->age(l);
        const double br = tree->age(v) - tree->age(r);
        if (!everything && l == cachedLeft[v] && r == cachedRight[v] &&
            sameBits(bl, cachedBranch[l]) && sameBits(br, cachedBranch[r]) && !dirty[l] &&
            !dirty[r]) {
            continue;
        }
        dirty[v] = 1;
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
        if (storeActive && !written[v]) {
            written[v] = 1;
            writtenSinceStore.push_back(v);
            active[v] ^= 1;
        }
        toCompute.push_back(v);
    }
    rootNode = tree->root();
    rootChanged = everything || dirty[rootNode] || rootNode != cachedRoot;
    if (toCompute.empty() && !rootChanged) return cachedLnL;

    if (pool) {
        pool->run();
    } else {
        computeRange(0);
    }
    computedNodes += toCompute.size();

    double lnL = 0.0;
    for (uint32_t p : patternOfSite) lnL += lnPatterns[p];
    cachedLnL = lnL;
    cachedRate = rate;
    cachedRoot = rootNode;
    cacheValid = true;
    return lnL;
}

void TreeLikelihood::computeRange(unsigned part) {
    // Block by block through every node to compute: a block of a node's children was written
    // moments before, so the children are read from the cache, not from memory.
    for (std::size_t block = partStart[part]; block < partStart[part + 1]; ++block) {
        const std::size_t first = block * kBlock;
        const std::size_t last = std::min(patterns, first + kBlock);
        auto childOf = [&](int c, const double* tipSums) {
            if (c < taxa) {
                return PruningKernel::Child{
                    tipTable, tipCodes.data() + c * patterns, 1, nullptr, false, tipSums};
            }
            const int b = active[c];
            return PruningKernel::Child{
                table(c, b), nullptr, 1, counts(c, b), scaled[b][flagOf(c, block)] != 0, nullptr};
        };
        for (int v : toCompute) {
            const double* m = matrices.data() + kPerNode * static_cast<std::size_t>(v);
            const int b = active[v];
            const bool any = PruningKernel::prune(m, m + 16, childOf(cachedLeft[v], m + 32),
                                                  childOf(cachedRight[v], m + 96), first, last,
                                                  table(v, b), counts(v, b));
            scaled[b][flagOf(v, block)] = any ? 1 : 0;
        }
        if (!rootChanged) continue;
        if (rootNode < taxa) {
            const uint32_t* codes = tipCodes.data() + rootNode * patterns;
            for (std::size_t q = first; q < last; ++q) {
                lnPatterns[q] = PruningKernel::lnPattern(tipTable + 4 * codes[q], 0);
            }
            continue;
        }
        const int b = active[rootNode];
        const double* values = table(rootNode, b);
        const int32_t* c = counts(rootNode, b);
        const bool any = scaled[b][flagOf(rootNode, block)] != 0;
        for (std::size_t q = first; q < last; ++q) {
            lnPatterns[q] = PruningKernel::lnPattern(values + 4 * q, any ? c[q] : 0);
        }
    }
}

void TreeLikelihood::store() {
    if (taxa == 0) return;
    if (tables[1].empty()) {
        tables[1].assign(tables[0].size(), 0.0);
        tableBase[1] = aligned(tables[1].data());
        scaleCounts[1].assign(scaleCounts[0].size(), 0);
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
