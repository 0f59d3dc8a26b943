#include "substitution/PhyloCTMC.h"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "data/Alignment.h"
#include "distributions/RandomNumberGenerator.h"
#include "substitution/RateMatrix_JC.h"
#include "tree/Tree.h"
#include "tree/TreeNode.h"

namespace {

constexpr double kScaleThreshold = 0x1p-256;
constexpr double kScaleFactor = 0x1p256;
constexpr double kLnScaleStep = 256.0 * 0.69314718055994530942;  // ln(2^256)
constexpr std::size_t kSimulatedSites = 100;

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(__SANITIZE_ADDRESS__)
#define QUORVANTA_KERNEL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUORVANTA_KERNEL_CLONES
#endif

// The pruning step of one inner node over its patterns. pairs holds, per pattern, the patterns
// of the left and the right child. PLt and PRt are the children's transition matrices stored by
// column (PLt[4k + j] = P[j][k]), so the innermost loop runs over the parent state j: the four
// sums of a pattern advance together, each still adding its terms in ascending k from 0.0,
// which lets the compiler use one vector lane per parent state without changing a bit of the
// result. Each sum starts from its first product instead of adding that product to 0.0: the two
// differ only in the sign of a zero, which neither a later product or sum nor the logarithm at
// the root can tell apart. Returns true when it rescaled any pattern; counts then holds a 1 for
// each such pattern and 0 for the others.
QUORVANTA_KERNEL_CLONES
bool pruneNode(const double* PLt, const double* PRt, const double* L, const double* R,
               const uint32_t* pairs, std::size_t patterns, double* out, int32_t* counts) {
    bool scaled = false;
    for (std::size_t p = 0; p < patterns; ++p) {
        const double* a = L + 4 * static_cast<std::size_t>(pairs[2 * p]);
        const double* b = R + 4 * static_cast<std::size_t>(pairs[2 * p + 1]);
        double sl[4], sr[4];
        for (int j = 0; j < 4; ++j) sl[j] = PLt[j] * a[0];
        for (int k = 1; k < 4; ++k) {
            for (int j = 0; j < 4; ++j) sl[j] += PLt[4 * k + j] * a[k];
        }
        for (int j = 0; j < 4; ++j) sr[j] = PRt[j] * b[0];
        for (int k = 1; k < 4; ++k) {
            for (int j = 0; j < 4; ++j) sr[j] += PRt[4 * k + j] * b[k];
        }
        double* o = out + 4 * p;
        for (int j = 0; j < 4; ++j) o[j] = sl[j] * sr[j];
        // Tested one entry at a time: almost always the first settles it.
        if (o[0] < kScaleThreshold && o[1] < kScaleThreshold && o[2] < kScaleThreshold &&
            o[3] < kScaleThreshold && (o[0] > 0.0 || o[1] > 0.0 || o[2] > 0.0 || o[3] > 0.0)) {
            if (!scaled) {
                for (std::size_t q = 0; q < patterns; ++q) counts[q] = 0;
                scaled = true;
            }
            for (int j = 0; j < 4; ++j) o[j] *= kScaleFactor;
            counts[p] = 1;
        }
    }
    return scaled;
}

void transpose(const double p[16], double t[16]) {
    for (int j = 0; j < 4; ++j) {
        for (int k = 0; k < 4; ++k) t[4 * k + j] = p[4 * j + k];
    }
}

// Numbers the distinct (left, right) pattern pairs of a node in order of first appearance.
class PairNumbering {
  public:
    // Prepares for pairs with left < nLeft and right < nRight, at most `sites` of them.
    void reset(std::size_t nLeft, std::size_t nRight, std::size_t sites) {
        width = nRight;
        const std::size_t combinations = nLeft * nRight;
        dense = combinations <= 2 * sites + 256;
        if (dense) {
            denseIds.assign(combinations, kUnset);
            return;
        }
        std::size_t capacity = 16;
        while (capacity < 2 * sites) capacity *= 2;
        if (keys.size() != capacity) {
            keys.assign(capacity, 0);
            ids.assign(capacity, 0);
            stamps.assign(capacity, 0);
            generation = 0;
        }
        mask = capacity - 1;
        if (++generation == 0) {
            stamps.assign(capacity, 0);
            generation = 1;
        }
    }

    // The pair's number; a pair not seen before gets `next`, and isNew is set.
    uint32_t number(uint32_t left, uint32_t right, uint32_t next, bool& isNew) {
        const uint64_t key = static_cast<uint64_t>(left) * width + right;
        isNew = false;
        if (dense) {
            uint32_t& id = denseIds[key];
            if (id == kUnset) {
                id = next;
                isNew = true;
            }
            return id;
        }
        std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 17) & mask;
        for (;; slot = (slot + 1) & mask) {
            if (stamps[slot] != generation) {
                stamps[slot] = generation;
                keys[slot] = key;
                ids[slot] = next;
                isNew = true;
                return next;
            }
            if (keys[slot] == key) return ids[slot];
        }
    }

  private:
    static constexpr uint32_t kUnset = std::numeric_limits<uint32_t>::max();
    bool dense = true;
    uint64_t width = 0;
    std::vector<uint32_t> denseIds;
    std::vector<uint64_t> keys;
    std::vector<uint32_t> ids;
    std::vector<uint32_t> stamps;
    uint32_t generation = 0;
    std::size_t mask = 0;
};

int stateOf(char c) {
    switch (c) {
        case 'A':
            return 0;
        case 'C':
            return 1;
        case 'G':
            return 2;
        case 'T':
            return 3;
        default:
            return -1;
    }
}

}  // namespace

PhyloCTMC::PhyloCTMC(const Tree* t, const RateMatrix_JC* rm, const double* cr)
    : numberOfStates(4),
      tree(t),
      rateMatrix(rm),
      clockRate(cr),
      alignment(nullptr),
      planReady(false) {}

PhyloCTMC::~PhyloCTMC() {}

void PhyloCTMC::setValue(const Alignment* a) {
    alignment = a;
    initializeConditionalLikelihoods();
}

void PhyloCTMC::initializeConditionalLikelihoods() {
    planReady = false;
    plan.clear();
    conditionalLikelihoods.clear();
    tipCodes.clear();
    activeLikelihood.clear();
    if (alignment == nullptr) return;
    const std::size_t nT = alignment->getNumberOfTaxa();
    const std::size_t nS = alignment->getNumberOfSites();

    // The kind of a character is the bit set of the states it admits.
    uint8_t codeOf[256];
    for (int c = 0; c < 256; ++c) {
        const std::vector<int> v = alignment->getNucleotideStates(static_cast<char>(c));
        uint8_t code = 0;
        for (std::size_t l = 0; l < numberOfStates; ++l) {
            if (v[l] != 0) code = static_cast<uint8_t>(code | (1u << l));
        }
        codeOf[c] = code;
    }
    tipCodes.resize(nT * nS);
    for (std::size_t j = 0; j < nT; ++j) {
        for (std::size_t k = 0; k < nS; ++k) {
            tipCodes[j * nS + k] =
                codeOf[static_cast<unsigned char>(alignment->getNucleotide(j, k))];
        }
    }
    activeLikelihood.assign(nT == 0 ? 0 : 2 * nT - 1, 0);
}

bool PhyloCTMC::preparePlan() const {
    if (alignment == nullptr || tree == nullptr || tree->getRootNode() == nullptr) return false;
    const std::size_t nT = alignment->getNumberOfTaxa();
    if (nT == 0) return false;
    const std::size_t maxNodes = 2 * nT - 1;

    // Post-order walk of the live tree, checking it against the alignment as it goes; a tree
    // with more nodes than fit (a cycle included) is given up as soon as that shows.
    walkOrder.clear();
    walkSignature.clear();
    std::vector<char> tipSeen(nT, 0);
    std::vector<std::pair<const TreeNode*, bool>> stack{{tree->getRootNode(), false}};
    while (!stack.empty()) {
        auto [n, expanded] = stack.back();
        const TreeNode* l = n->getLeftChild();
        const TreeNode* r = n->getRightChild();
        if ((l == nullptr) != (r == nullptr)) return false;
        if (l != nullptr && !expanded) {
            stack.back().second = true;
            stack.emplace_back(r, false);
            stack.emplace_back(l, false);
            if (stack.size() > maxNodes + 1) return false;
            continue;
        }
        stack.pop_back();
        if (walkOrder.size() == maxNodes) return false;
        const int64_t index = n->getIndex();
        if (index < 0 || static_cast<std::size_t>(index) >= maxNodes) return false;
        if (l == nullptr) {
            if (static_cast<std::size_t>(index) >= nT || tipSeen[index]) return false;
            tipSeen[index] = 1;
            walkSignature.push_back(index);
        } else {
            walkSignature.push_back(-1 - index);
        }
        walkOrder.push_back(n);
    }
    if (walkOrder.size() != maxNodes) return false;

    if (!planReady || walkSignature != planSignature) {
        planSignature = walkSignature;
        buildPlan();
        planReady = true;
    }
    for (std::size_t i = 0; i < plan.size(); ++i) plan[i].node = walkOrder[i];
    return true;
}

void PhyloCTMC::buildPlan() const {
    const std::size_t nS = alignment->getNumberOfSites();
    const std::size_t tipTable = 4 * 16;
    plan.assign(walkOrder.size(), PlanNode{});
    childPatterns.clear();
    std::size_t storeSize = tipTable;

    // Site maps (site -> pattern) of the finished subtrees that wait for their parent.
    std::vector<std::vector<uint32_t>> maps;
    std::vector<int32_t> ids;
    PairNumbering numbering;
    for (std::size_t i = 0; i < walkOrder.size(); ++i) {
        const TreeNode* n = walkOrder[i];
        PlanNode& pn = plan[i];
        pn.node = n;
        if (n->getLeftChild() == nullptr) {
            pn.left = pn.right = -1;
            pn.subtreeSize = 1;
            pn.numberOfPatterns = 16;
            pn.offset = 0;
            pn.patternOffset = 0;
            const uint8_t* codes = tipCodes.data() + static_cast<std::size_t>(n->getIndex()) * nS;
            maps.emplace_back(codes, codes + nS);
        } else {
            pn.right = ids.back();
            ids.pop_back();
            pn.left = ids.back();
            ids.pop_back();
            std::vector<uint32_t> rightMap = std::move(maps.back());
            maps.pop_back();
            std::vector<uint32_t>& map = maps.back();  // the left map, renumbered in place
            const PlanNode& lp = plan[pn.left];
            const PlanNode& rp = plan[pn.right];
            numbering.reset(lp.numberOfPatterns, rp.numberOfPatterns, nS);
            pn.patternOffset = childPatterns.size();
            uint32_t count = 0;
            for (std::size_t s = 0; s < nS; ++s) {
                bool isNew = false;
                const uint32_t id = numbering.number(map[s], rightMap[s], count, isNew);
                if (isNew) {
                    childPatterns.push_back(map[s]);
                    childPatterns.push_back(rightMap[s]);
                    ++count;
                }
                map[s] = id;
            }
            pn.numberOfPatterns = count;
            pn.subtreeSize = 1 + lp.subtreeSize + rp.subtreeSize;
            pn.offset = storeSize;
            storeSize += 4 * static_cast<std::size_t>(count);
        }
        ids.push_back(static_cast<int32_t>(i));
    }
    rootPatternOfSite = std::move(maps.back());

    conditionalLikelihoods.assign(storeSize, 0.0);
    for (std::size_t c = 0; c < 16; ++c) {
        for (std::size_t l = 0; l < 4; ++l) conditionalLikelihoods[4 * c + l] = (c >> l) & 1u;
    }
    scaleCounts.assign(storeSize / 4, 0);
    subtreeScaled.assign(plan.size(), 0);
    lnPatternLikelihood.assign(plan.back().numberOfPatterns, 0.0);
}

void PhyloCTMC::computeRange(std::size_t first, std::size_t last) const {
    const double rate = clockRate != nullptr ? *clockRate : 1.0;
    double* store = conditionalLikelihoods.data();
    int32_t* counts = scaleCounts.data();
    for (std::size_t id = first; id <= last; ++id) {
        const PlanNode& pn = plan[id];
        if (pn.left < 0) continue;
        const PlanNode& l = plan[pn.left];
        const PlanNode& r = plan[pn.right];
        double p[16], pl[16], pr[16];
        rateMatrix->fillTransitionProbabilities(l.node->getBranchLength(), rate, p);
        transpose(p, pl);
        rateMatrix->fillTransitionProbabilities(r.node->getBranchLength(), rate, p);
        transpose(p, pr);
        int32_t* own = counts + pn.offset / 4;
        bool scaled = pruneNode(pl, pr, store + l.offset, store + r.offset,
                                childPatterns.data() + pn.patternOffset, pn.numberOfPatterns,
                                store + pn.offset, own);
        const bool leftScaled = subtreeScaled[pn.left] != 0;
        const bool rightScaled = subtreeScaled[pn.right] != 0;
        if (leftScaled || rightScaled) {
            if (!scaled) {
                for (std::size_t q = 0; q < pn.numberOfPatterns; ++q) own[q] = 0;
            }
            const uint32_t* pairs = childPatterns.data() + pn.patternOffset;
            const int32_t* lc = counts + l.offset / 4;
            const int32_t* rc = counts + r.offset / 4;
            for (std::size_t q = 0; q < pn.numberOfPatterns; ++q) {
                if (leftScaled) own[q] += lc[pairs[2 * q]];
                if (rightScaled) own[q] += rc[pairs[2 * q + 1]];
            }
            scaled = true;
        }
        subtreeScaled[id] = scaled ? 1 : 0;
    }
}

double PhyloCTMC::lnProbability() const {
    if (!preparePlan()) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t rootId = plan.size() - 1;
    computeRange(0, rootId);

    const PlanNode& root = plan[rootId];
    const double* table = conditionalLikelihoods.data() + root.offset;
    const int32_t* counts = scaleCounts.data() + root.offset / 4;
    const bool scaled = subtreeScaled[rootId] != 0;
    const double frequency = 1.0 / static_cast<double>(numberOfStates);
    for (std::size_t p = 0; p < root.numberOfPatterns; ++p) {
        double s = 0.0;
        for (std::size_t j = 0; j < numberOfStates; ++j) s += table[4 * p + j] * frequency;
        double ln = std::log(s);
        if (scaled && counts[p] != 0) ln = ln - static_cast<double>(counts[p]) * kLnScaleStep;
        lnPatternLikelihood[p] = ln;
    }
    double lnL = 0.0;
    for (uint32_t pattern : rootPatternOfSite) lnL += lnPatternLikelihood[pattern];
    return lnL;
}

std::vector<std::vector<double>> PhyloCTMC::computeTransitionProbabilityMatrix(
    const TreeNode* node) const {
    const double rate = clockRate != nullptr ? *clockRate : 1.0;
    return rateMatrix->calculateTransitionProbabilities(node->getBranchLength(), rate);
}

void PhyloCTMC::computeLnLikelihoodRecursively(const TreeNode* node) const {
    if (!preparePlan()) return;
    for (std::size_t id = 0; id < plan.size(); ++id) {
        if (plan[id].node == node) {
            computeRange(id + 1 - plan[id].subtreeSize, id);
            return;
        }
    }
}

Alignment* PhyloCTMC::rv(RandomNumberGenerator* rng) {
    const TreeNode* root = tree->getRootNode();
    const std::size_t nTips = (tree->getNumberOfNodes() + 1) / 2;
    Alignment* result = new Alignment(nTips, kSimulatedSites);
    if (root == nullptr) return result;
    std::vector<std::vector<char>> matrix(nTips, std::vector<char>(kSimulatedSites, '?'));

    std::vector<char> rootSequence(kSimulatedSites, '?');
    for (std::size_t i = 0; i < kSimulatedSites; ++i) {
        const double u = rng->uniform01();
        rootSequence[i] = u < 0.25 ? 'A' : u < 0.5 ? 'C' : u < 0.75 ? 'G' : 'T';
    }
    if (root->isTip()) {
        if (nTips > 0) matrix[0] = rootSequence;
    } else {
        if (root->getLeftChild() != nullptr) {
            simulateAlignmentRecursively(matrix, rootSequence, root->getLeftChild(), rng);
        }
        if (root->getRightChild() != nullptr) {
            simulateAlignmentRecursively(matrix, rootSequence, root->getRightChild(), rng);
        }
    }

    std::vector<std::string> names(nTips);
    if (root->isTip()) {
        if (nTips > 0) names[0] = root->getName();
    } else {
        const std::vector<TreeNode*> nodes = tree->getNodes();
        for (std::size_t i = 0; i < nTips && i < nodes.size(); ++i) names[i] = nodes[i]->getName();
    }
    result->setTaxonNames(names);
    result->setMatrix(matrix);
    return result;
}

void PhyloCTMC::simulateAlignmentRecursively(std::vector<std::vector<char>>& matrix,
                                             const std::vector<char>& parentSequence,
                                             const TreeNode* node, RandomNumberGenerator* rng) {
    // Pre-order with an explicit stack, so that deep trees cannot overflow the call stack: a
    // node's draws, then its whole left subtree, then its whole right subtree.
    struct Pending {
        const TreeNode* node;
        std::shared_ptr<const std::vector<char>> parent;
    };
    std::vector<Pending> stack{{node, std::make_shared<const std::vector<char>>(parentSequence)}};
    while (!stack.empty()) {
        Pending item = std::move(stack.back());
        stack.pop_back();
        const TreeNode* n = item.node;
        const std::vector<char>& s = *item.parent;
        double p[16];
        rateMatrix->fillTransitionProbabilities(n->getBranchLength(), 1.0, p);
        std::vector<char> c(s.size(), '?');
        for (std::size_t i = 0; i < s.size(); ++i) {
            const int from = stateOf(s[i]);
            const double u = rng->uniform01();
            if (from < 0) continue;  // no transition row for a character that was not drawn
            const double* row = p + 4 * from;
            c[i] = u < row[0]                       ? 'A'
                   : u < row[0] + row[1]            ? 'C'
                   : u < (row[0] + row[1]) + row[2] ? 'G'
                                                    : 'T';
        }
        if (n->isTip()) {
            const int32_t index = n->getIndex();
            if (index >= 0 && static_cast<std::size_t>(index) < matrix.size()) {
                matrix[static_cast<std::size_t>(index)] = std::move(c);
            }
            continue;
        }
        auto shared = std::make_shared<const std::vector<char>>(std::move(c));
        if (n->getRightChild() != nullptr) stack.push_back({n->getRightChild(), shared});
        if (n->getLeftChild() != nullptr) stack.push_back({n->getLeftChild(), shared});
    }
}
