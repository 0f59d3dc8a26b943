/*
 * Computes the log-likelihood of an alignment on a tree by pruning over compressed site patterns,
 * and simulates alignments on the same tree. setValue records the tip characters; each evaluation
 * then runs preparePlan, which checks the live tree and calls buildPlan only when the shape is
 * new, and computeRange, which fills the node tables from the tips up. The plan, the tables and
 * the walk buffers are mutable members written by const methods, so one object must not be
 * evaluated from two threads at once. The simulation half uses none of them and reads only the
 * tree and the rate matrix.
 */
#include "substitution/PhyloCTMC.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "data/Alignment.h"
#include "distributions/RandomNumberGenerator.h"
#include "substitution/PruningKernel.h"
#include "substitution/RateMatrix_JC.h"
#include "tree/Tree.h"
#include "tree/TreeNode.h"

namespace {

constexpr std::size_t kSimulatedSites = 100;

// Numbers the distinct (left, right) pattern pairs of a node in order of first appearance.
class PairNumbering {
  public:
    // Prepares for pairs with left < nLeft and right < nRight, at most `sites` of them.
    void reset(std::size_t nLeft, std::size_t nRight, std::size_t sites) {
        width = nRight;
        const std::size_t combinations = nLeft * nRight;
        // A direct table is used while it stays in proportion to the sites, since it is cleared
        // for each node. For 100 sites the bound is 456: 16 x 16 = 256 combinations are indexed
        // directly, 16 x 40 = 640 go to the hash table.
        dense = combinations <= 2 * sites + 256;
        if (dense) {
            denseIds.assign(combinations, kUnset);
            return;
        }
        // At least twice the sites, so the table is at most half full and a probe is sure to meet
        // a free slot. It is a power of two so that mask can replace a remainder: 100 sites give
        // 256 slots.
        std::size_t capacity = 16;
        while (capacity < 2 * sites) capacity *= 2;
        if (keys.size() != capacity) {
            keys.assign(capacity, 0);
            ids.assign(capacity, 0);
            stamps.assign(capacity, 0);
            generation = 0;
        }
        mask = capacity - 1;
        // A new generation retires the old entries without clearing them. After a wrap the old
        // stamps could match again, so they are reset, and 0 is left to mean a slot never used.
        if (++generation == 0) {
            stamps.assign(capacity, 0);
            generation = 1;
        }
    }

    // The pair's number; a pair not seen before gets `next`, and isNew is set.
    uint32_t number(uint32_t left, uint32_t right, uint32_t next, bool& isNew) {
        // Unique for each pair as long as right is below width: with width 16, the pair (3, 5)
        // gives 53.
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
        // The low bits of a product depend only on the low bits of the key, so the shift drops
        // them and lets higher, better mixed bits choose the slot.
        std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 17) & mask;
        // Linear probing: a slot of an older generation counts as free and ends the search, and a
        // slot taken by another key passes it on to the next one.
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

// Any other character, lower case and '?' included, gives -1, which callers must test before using
// it as a row number.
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
      numberOfTaxa(0),
      numberOfSites(0),
      planReady(false) {}

PhyloCTMC::~PhyloCTMC() {}

// Passing null detaches the data: the recorded characters are dropped and lnProbability gives NaN
// until another alignment is set.
void PhyloCTMC::setValue(const Alignment* a) {
    alignment = a;
    initializeConditionalLikelihoods();
}

// The plan goes first, because its patterns were numbered from the old characters. The likelihood
// tables are sized later, in buildPlan, since their size depends on the tree's shape.
void PhyloCTMC::initializeConditionalLikelihoods() {
    planReady = false;
    plan.clear();
    conditionalLikelihoods.clear();
    tipCodes.clear();
    activeLikelihood.clear();
    numberOfTaxa = 0;
    numberOfSites = 0;
    if (alignment == nullptr) return;
    // Everything the evaluations need from the alignment is taken here, counts included, so
    // that later changes to the alignment object (even its replacement by one of another size)
    // cannot make an evaluation read past what was recorded.
    const std::size_t nT = alignment->getNumberOfTaxa();
    const std::size_t nS = alignment->getNumberOfSites();

    // The kind of a character is the bit set of the states it admits.
    uint8_t codeOf[256];
    // Each char value is looked up once, so the loop over taxa and sites is a plain table read. A
    // character admitting states 0 and 2 gets 1 + 4 = 5, and one admitting all four gets 15.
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
            // Plain char may be signed, so without the cast a character above 127 could become a
            // negative index.
            tipCodes[j * nS + k] =
                codeOf[static_cast<unsigned char>(alignment->getNucleotide(j, k))];
        }
    }
    numberOfTaxa = nT;
    numberOfSites = nS;
    activeLikelihood.assign(nT == 0 ? 0 : 2 * nT - 1, 0);
    // A binary tree over nT tips has 2 nT - 1 nodes. Zero taxa are kept apart because the unsigned
    // subtraction would wrap around.
    const std::size_t maxNodes = nT == 0 ? 0 : 2 * nT - 1;
    walkOrder.reserve(maxNodes);
    walkSignature.reserve(maxNodes);
    walkStack.reserve(maxNodes + 1);
    tipSeen.assign(nT, 0);
}

// On success plan[i] describes walkOrder[i] for every i, children before parents and the root
// last. On failure the plan of an earlier tree stays as it was and must not be evaluated.
bool PhyloCTMC::preparePlan() const {
    if (alignment == nullptr || tree == nullptr || tree->getRootNode() == nullptr) return false;
    const std::size_t nT = numberOfTaxa;
    if (nT == 0) return false;
    const std::size_t maxNodes = 2 * nT - 1;

    // Post-order walk of the live tree, checking it against the alignment as it goes; a tree
    // with more nodes than fit (a cycle included) is given up as soon as that shows. The walk's
    // buffers were sized by setValue, so nothing is allocated here.
    walkOrder.clear();
    walkSignature.clear();
    walkStack.clear();
    std::fill(tipSeen.begin(), tipSeen.end(), 0);
    walkStack.emplace_back(tree->getRootNode(), false);
    while (!walkStack.empty()) {
        // An inner node is met twice: first to push its children, then, with the flag set, to be
        // recorded after both subtrees.
        auto [n, expanded] = walkStack.back();
        const TreeNode* l = n->getLeftChild();
        const TreeNode* r = n->getRightChild();
        if ((l == nullptr) != (r == nullptr)) return false;
        if (l != nullptr && !expanded) {
            // Keeps the stack within the maxNodes + 1 entries reserved for it, so a cycle ends
            // here or at the node count below instead of growing the buffer.
            if (walkStack.size() + 2 > maxNodes + 1) return false;
            walkStack.back().second = true;
            // Right goes below left so that the left subtree is finished first; buildPlan counts
            // on this when it takes the right child off its stacks first.
            walkStack.emplace_back(r, false);
            walkStack.emplace_back(l, false);
            continue;
        }
        walkStack.pop_back();
        if (walkOrder.size() == maxNodes) return false;
        const int64_t index = n->getIndex();
        if (index < 0 || static_cast<std::size_t>(index) >= maxNodes) return false;
        if (l == nullptr) {
            if (static_cast<std::size_t>(index) >= nT || tipSeen[index]) return false;
            tipSeen[index] = 1;
            walkSignature.push_back(index);
        } else {
            // Inner indices are stored as negative numbers, 0 as -1 and 5 as -6, so they cannot be
            // taken for tips. With two children per inner node, the post-order list then fixes the
            // shape.
            walkSignature.push_back(-1 - index);
        }
        walkOrder.push_back(n);
    }
    // With two children per inner node, 2 nT - 1 nodes mean nT tips, and as no tip index repeats,
    // each taxon is used exactly once.
    if (walkOrder.size() != maxNodes) return false;

    // Branch lengths are not part of the signature, so a change in them keeps the patterns and
    // only the numbers are computed again.
    if (!planReady || walkSignature != planSignature) {
        planSignature = walkSignature;
        buildPlan();
        planReady = true;
    }
    // The same shape may come from different node objects, so the pointers are renewed even when
    // the plan is kept.
    for (std::size_t i = 0; i < plan.size(); ++i) plan[i].node = walkOrder[i];
    return true;
}

void PhyloCTMC::buildPlan() const {
    const std::size_t nS = numberOfSites;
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
        // A tip's pattern is its character code itself, so all tips share the 16-entry table at
        // offset 0 and need no pairs of their own.
        if (n->getLeftChild() == nullptr) {
            pn.left = pn.right = -1;
            pn.subtreeSize = 1;
            pn.numberOfPatterns = 16;
            pn.offset = 0;
            pn.patternOffset = 0;
            const uint8_t* codes = tipCodes.data() + static_cast<std::size_t>(n->getIndex()) * nS;
            maps.emplace_back(codes, codes + nS);
        } else {
            // ids and maps are parallel stacks. In post-order the right subtree finishes last, so
            // its entry is on top and the left one lies beneath it.
            pn.right = ids.back();
            ids.pop_back();
            pn.left = ids.back();
            ids.pop_back();
            std::vector<uint32_t> rightMap = std::move(maps.back());
            maps.pop_back();
            std::vector<uint32_t>& map = maps.back();  // the left map, renumbered in place
            // These references stay valid because plan got its full size before the loop and does
            // not grow in it.
            const PlanNode& lp = plan[pn.left];
            const PlanNode& rp = plan[pn.right];
            numbering.reset(lp.numberOfPatterns, rp.numberOfPatterns, nS);
            pn.patternOffset = childPatterns.size();
            uint32_t count = 0;
            // Sites with left patterns 1, 1, 4 and right patterns 2, 2, 2 become 0, 0, 1, and
            // childPatterns gains 1, 2, 4, 2. Writing into map is sound because each site is read
            // before it is replaced.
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
            // Offsets start at 64 and grow by fours, so offset / 4 is a whole number and finds the
            // same pattern in scaleCounts.
            storeSize += 4 * static_cast<std::size_t>(count);
        }
        ids.push_back(static_cast<int32_t>(i));
    }
    // Only the root's map is left by now; it tells which root pattern each site has.
    rootPatternOfSite = std::move(maps.back());

    conditionalLikelihoods.assign(storeSize, 0.0);
    // Code 5 gives the entries 1, 0, 1, 0. Tables of inner nodes begin after these 64 doubles, so
    // the indicators outlast every evaluation.
    for (std::size_t c = 0; c < 16; ++c) {
        for (std::size_t l = 0; l < 4; ++l) conditionalLikelihoods[4 * c + l] = (c >> l) & 1u;
    }
    scaleCounts.assign(storeSize / 4, 0);
    subtreeScaled.assign(plan.size(), 0);
    lnPatternLikelihood.assign(plan.back().numberOfPatterns, 0.0);
    // Starts at 16 because tips can be the children whose sums are formed, and one pair of buffers
    // serves all nodes.
    std::size_t largest = 16;
    for (const PlanNode& pn : plan) largest = std::max<std::size_t>(largest, pn.numberOfPatterns);
    sumsLeft.assign(4 * largest, 0.0);
    sumsRight.assign(4 * largest, 0.0);
}

// Ascending ids put children before parents. Below first, a range may depend only on tables that
// are already up to date, so callers pass whole subtrees.
void PhyloCTMC::computeRange(std::size_t first, std::size_t last) const {
    const double rate = clockRate != nullptr ? *clockRate : 1.0;
    const double* store = conditionalLikelihoods.data();
    int32_t* counts = scaleCounts.data();
    for (std::size_t id = first; id <= last; ++id) {
        const PlanNode& pn = plan[id];
        // Tips are skipped, as buildPlan has already filled their shared table.
        if (pn.left < 0) continue;
        const PlanNode& l = plan[pn.left];
        const PlanNode& r = plan[pn.right];
        double pl[16], pr[16];
        PruningKernel::columnMatrix(*rateMatrix, l.node->getBranchLength(), rate, pl);
        PruningKernel::columnMatrix(*rateMatrix, r.node->getBranchLength(), rate, pr);
        const uint32_t* pairs = childPatterns.data() + pn.patternOffset;
        // A child with far fewer patterns than this node has its sums formed once per pattern
        // of its own.
        const double* leftSums = nullptr;
        const double* rightSums = nullptr;
        // A tip's 16 patterns under a node with 40 qualify, as 32 <= 40; under a node with 30 they
        // do not, and the pointer stays null.
        if (2 * std::size_t(l.numberOfPatterns) <= pn.numberOfPatterns) {
            PruningKernel::childSums(pl, store + l.offset, l.numberOfPatterns, sumsLeft.data());
            leftSums = sumsLeft.data();
        }
        if (2 * std::size_t(r.numberOfPatterns) <= pn.numberOfPatterns) {
            PruningKernel::childSums(pr, store + r.offset, r.numberOfPatterns, sumsRight.data());
            rightSums = sumsRight.data();
        }
        // The pairs are interleaved, left patterns at even places and right ones at odd places,
        // hence pairs and pairs + 1 with a step of 2.
        const PruningKernel::Child left{
            store + l.offset, pairs, 2, counts + l.offset / 4, subtreeScaled[pn.left] != 0,
            leftSums};
        const PruningKernel::Child right{
            store + r.offset, pairs + 1, 2, counts + r.offset / 4, subtreeScaled[pn.right] != 0,
            rightSums};
        const bool scaled =
            PruningKernel::prune(pl, pr, left, right, 0, pn.numberOfPatterns,
                                 conditionalLikelihoods.data() + pn.offset, counts + pn.offset / 4);
        subtreeScaled[id] = scaled ? 1 : 0;
    }
}

// preparePlan has to come first, since it renews the node pointers that computeRange follows. An
// alignment with taxa but no sites gives 0 on a fitting tree, as the sum is empty.
double PhyloCTMC::lnProbability() const {
    if (!preparePlan()) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t rootId = plan.size() - 1;
    computeRange(0, rootId);

    const PlanNode& root = plan[rootId];
    const double* table = conditionalLikelihoods.data() + root.offset;
    const int32_t* counts = scaleCounts.data() + root.offset / 4;
    const bool scaled = subtreeScaled[rootId] != 0;
    for (std::size_t p = 0; p < root.numberOfPatterns; ++p) {
        lnPatternLikelihood[p] = PruningKernel::lnPattern(table + 4 * p, scaled ? counts[p] : 0);
    }
    double lnL = 0.0;
    // Multiplying each value by its number of sites would round differently, so the terms are
    // added one by one.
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
            // A subtree is a contiguous run in post-order that ends at its own root: id 6 with a
            // subtree of 3 nodes covers ids 4 to 6. A node that is not in the plan leaves the
            // tables untouched.
            computeRange(id + 1 - plan[id].subtreeSize, id);
            return;
        }
    }
}

// Needs a tree, a rate matrix and a generator that are not null. A tree without a root gives the
// new alignment back with no names or characters set here.
Alignment* PhyloCTMC::rv(RandomNumberGenerator* rng) {
    const TreeNode* root = tree->getRootNode();
    const std::size_t nTips = (tree->getNumberOfNodes() + 1) / 2;
    Alignment* result = new Alignment(nTips, kSimulatedSites);
    if (root == nullptr) return result;
    std::vector<std::vector<char>> matrix(nTips, std::vector<char>(kSimulatedSites, '?'));

    std::vector<char> rootSequence(kSimulatedSites, '?');
    for (std::size_t i = 0; i < kSimulatedSites; ++i) {
        const double u = rng->uniform01();
        // Equal quarters of the unit interval: u = 0.6 gives G, and a u on a boundary goes to the
        // upper state.
        rootSequence[i] = u < 0.25 ? 'A' : u < 0.5 ? 'C' : u < 0.75 ? 'G' : 'T';
    }
    if (root->isTip()) {
        if (nTips > 0) matrix[0] = rootSequence;
    } else {
        if (root->getLeftChild() != nullptr) {
            // Left before right fixes the order of the draws; swapping the two calls would change
            // the result for a given seed.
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
        // Names go by place in the node list while sequences go by tip index, so they match only
        // if the list holds the tips first, in index order.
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
        // Shared by both children, so a sequence is stored once and freed when the last child that
        // needs it is done.
        std::shared_ptr<const std::vector<char>> parent;
    };
    std::vector<Pending> stack{{node, std::make_shared<const std::vector<char>>(parentSequence)}};
    while (!stack.empty()) {
        // Taken off the stack by value: item keeps the parent's sequence alive while s refers to
        // it, even after the entry is popped.
        Pending item = std::move(stack.back());
        stack.pop_back();
        const TreeNode* n = item.node;
        const std::vector<char>& s = *item.parent;
        double p[16];
        rateMatrix->fillTransitionProbabilities(n->getBranchLength(), 1.0, p);
        std::vector<char> c(s.size(), '?');
        for (std::size_t i = 0; i < s.size(); ++i) {
            const int from = stateOf(s[i]);
            // Drawn before the test, so a node uses the same number of draws whatever characters
            // its parent has.
            const double u = rng->uniform01();
            if (from < 0) continue;  // no transition row for a character that was not drawn
            const double* row = p + 4 * from;
            // With the row 0.7, 0.1, 0.1, 0.1 the bounds are about 0.7, 0.8 and 0.9, so u = 0.85
            // gives G. T takes the rest, including what rounding leaves over.
            c[i] = u < row[0]                       ? 'A'
                   : u < row[0] + row[1]            ? 'C'
                   : u < (row[0] + row[1]) + row[2] ? 'G'
                                                    : 'T';
        }
        if (n->isTip()) {
            const int32_t index = n->getIndex();
            // A tip whose index has no row still uses its draws, but its sequence is dropped.
            if (index >= 0 && static_cast<std::size_t>(index) < matrix.size()) {
                matrix[static_cast<std::size_t>(index)] = std::move(c);
            }
            continue;
        }
        auto shared = std::make_shared<const std::vector<char>>(std::move(c));
        // The stack is last in, first out, so pushing right first lets the whole left subtree draw
        // before it.
        if (n->getRightChild() != nullptr) stack.push_back({n->getRightChild(), shared});
        if (n->getLeftChild() != nullptr) stack.push_back({n->getLeftChild(), shared});
    }
}
