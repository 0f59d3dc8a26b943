#include "substitution/MixtureTreeLikelihood.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "data/SitePatterns.h"
#include "substitution/PruningKernel.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "tree/TimeTree.h"

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

MixtureTreeLikelihood::MixtureTreeLikelihood(const TimeTree* t, const Alignment* a,
                                             const double* cr, const SubstitutionModel* m,
                                             const SiteModel* sm)
    : tree(t), alignment(a), clockRate(cr), model(m), sites(sm) {
    for (int c = 0; c < 16; ++c) {
        for (int l = 0; l < 4; ++l) tipTable[4 * c + l] = (c >> l) & 1;
    }
    classes = static_cast<std::size_t>(sites->categoryCount());
    if (alignment == nullptr || alignment->getNumberOfTaxa() == 0) return;
    taxa = static_cast<int>(alignment->getNumberOfTaxa());
    const std::size_t nT = static_cast<std::size_t>(taxa);

    const SitePatterns data(*alignment);
    patterns = data.count();
    patternOfSite = data.patternOf();
    tipCodes.reset(new uint32_t[nT * patterns + 1]);
    invariantStates.assign(patterns, 15);
    for (std::size_t p = 0; p < patterns; ++p) {
        for (std::size_t j = 0; j < nT; ++j) {
            tipCodes[j * patterns + p] = data.code(p, j);
            invariantStates[p] &= data.code(p, j);
        }
    }

    const std::size_t nodes = 2 * nT - 1;
    const std::size_t entries = (nT - 1) * classes * patterns;
    blocks = (patterns + kBlock - 1) / kBlock;
    tables[0].reset(new double[entries * 4 + 1]);
    scaleCounts[0].reset(new int32_t[entries + 1]);
    scaled[0].assign((nT - 1) * classes * blocks, 0);
    scaled[1].assign((nT - 1) * classes * blocks, 0);
    active.assign(nodes, 0);
    cached.reset(nodes);
    stored.reset(nodes);
    written.assign(nodes, 0);
    writtenSinceStore.reserve(nodes);
    order.reserve(nodes);
    stack.reserve(nodes);
    dirty.assign(nodes, 0);
    toCompute.reserve(nodes);
    matrices.assign(nodes * classes * kPerClass, 0.0);
    lnPatterns.assign(patterns, 0.0);
    rootSums.assign(classes, 0.0);
    rootScales.assign(classes, 0);
    describeProcess(currentProcess);
    cachedProcess = currentProcess;
    storedProcess = currentProcess;
}

MixtureTreeLikelihood::~MixtureTreeLikelihood() = default;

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
    if (taxa == 0 || tree == nullptr || tree->numberOfTips() != taxa ||
        static_cast<std::size_t>(sites->categoryCount()) != classes ||
        !tree->checkedPostOrder(order, stack, dirty)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    describeProcess(currentProcess);
    const bool everything = !cached.valid || !sameBits(currentProcess, cachedProcess);
    const double rate = currentProcess[0];

    toCompute.clear();
    for (int v : order) {
        dirty[v] = 0;
        if (v < taxa) continue;
        const int l = tree->left(v), r = tree->right(v);
        const double bl = tree->age(v) - tree->age(l);
        const double br = tree->age(v) - tree->age(r);
        if (!everything && l == cached.left[v] && r == cached.right[v] &&
            sameBits(bl, cached.branch[l]) && sameBits(br, cached.branch[r]) && !dirty[l] &&
            !dirty[r]) {
            continue;
        }
        dirty[v] = 1;
        cached.left[v] = l;
        cached.right[v] = r;
        cached.branch[l] = bl;
        cached.branch[r] = br;
        // Per class the matrices of both branches and, for a tip child, its sums for every kind
        // of character, so the kernel only looks them up.
        for (std::size_t c = 0; c < classes; ++c) {
            const double classRate = sites->rates()[c];
            double* m = matricesOf(v, c);
            model->columnTransitionProbabilities(bl * rate * classRate, m);
            model->columnTransitionProbabilities(br * rate * classRate, m + 16);
            if (l < taxa) PruningKernel::childSums(m, tipTable, 16, m + 32);
            if (r < taxa) PruningKernel::childSums(m + 16, tipTable, 16, m + 96);
        }
        // The buffers as of store() are never written.
        if (storeActive && !written[v]) {
            written[v] = 1;
            writtenSinceStore.push_back(v);
            active[v] ^= 1;
        }
        ++computedNodes;
        toCompute.push_back(v);
    }
    const int rootNode = tree->root();
    const bool rootChanged = everything || dirty[rootNode] || rootNode != cached.root;
    if (!rootChanged) return cached.lnLikelihood;

    for (std::size_t block = 0; block < blocks; ++block) {
        const std::size_t first = block * kBlock;
        const std::size_t last = std::min(patterns, first + kBlock);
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
        for (std::size_t q = first; q < last; ++q) lnPatterns[q] = lnPatternAtRoot(q, block);
    }

    double lnL = 0.0;
    for (uint32_t p : patternOfSite) lnL += lnPatterns[p];
    cached.lnLikelihood = lnL;
    cachedProcess.swap(currentProcess);
    cached.root = rootNode;
    cached.valid = true;
    return lnL;
}

double MixtureTreeLikelihood::lnPatternAtRoot(std::size_t q, std::size_t block) {
    const double* pi = model->frequencies();
    const int root = tree->root();
    const double invariant = sites->invariableWeight();
    // The invariable class: the frequencies of the states that every tip admits.
    double constant = 0.0;
    if (invariant > 0.0) {
        for (int j = 0; j < 4; ++j) {
            if ((invariantStates[q] >> j) & 1) constant += pi[j];
        }
        constant *= invariant;
    }
    // Each class's sum over the root's states, and its scale count.
    double* sum = rootSums.data();
    int32_t* scale = rootScales.data();
    int32_t fewest = std::numeric_limits<int32_t>::max();
    for (std::size_t c = 0; c < classes; ++c) {
        const double* e;
        int32_t count = 0;
        if (root < taxa) {
            e = tipTable + 4 * tipCodes[static_cast<std::size_t>(root) * patterns + q];
        } else {
            const int b = active[root];
            e = table(root, b, c) + 4 * q;
            if (scaledFlag(root, b, c, block)) count = counts(root, b, c)[q];
        }
        double s = pi[0] * e[0];
        for (int j = 1; j < 4; ++j) s += pi[j] * e[j];
        sum[c] = s;
        scale[c] = count;
        if (s > 0.0) fewest = std::min(fewest, count);
    }
    const double* weights = sites->weights();
    if (fewest == std::numeric_limits<int32_t>::max()) fewest = 0;  // every class gives 0
    // With an invariable part the variable classes that were rescaled are far below it (by
    // 2^-256 at least) and are added at their true size; without one, the sum is taken relative
    // to the class with the fewest rescalings, whose count is taken out as a logarithm.
    const int32_t shift = constant > 0.0 ? 0 : fewest;
    double total = 0.0;
    for (std::size_t c = 0; c < classes; ++c) {
        const double w = weights[c];
        const int32_t steps = scale[c] - shift;
        const double term = w * sum[c];
        total += steps == 0 ? term : std::ldexp(term, -256 * steps);
    }
    total += constant;
    const double ln = std::log(total);
    return shift != 0 ? ln - static_cast<double>(shift) * PruningKernel::kLnScaleStep : ln;
}

void MixtureTreeLikelihood::store() {
    if (taxa == 0) return;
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

void MixtureTreeLikelihood::accept() {
    for (int v : writtenSinceStore) written[v] = 0;
    writtenSinceStore.clear();
    storeActive = false;
}

void MixtureTreeLikelihood::restore() {
    if (!storeActive) return;
    for (int v : writtenSinceStore) {
        written[v] = 0;
        active[v] ^= 1;
    }
    writtenSinceStore.clear();
    storeActive = false;
    cached = stored;
    cachedProcess = storedProcess;
}
