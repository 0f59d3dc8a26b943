#include "distributions/PureBirthProcess.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "distributions/RandomNumberGenerator.h"
#include "tree/Tree.h"
#include "tree/TreeNode.h"

namespace {

// Makes two new children of parent, the first on the left.
void split(TreeNode* parent, TreeNode*& left, TreeNode*& right) {
    left = new TreeNode();
    left->setParent(parent);
    parent->setLeftChild(left);
    right = new TreeNode();
    right->setParent(parent);
    parent->setRightChild(right);
}

// A list of nodes that keeps its order when an entry is taken out: entries sit in append-only
// slots, and a Fenwick tree over the slots counts the entries still present, so that finding
// the i-th entry and taking it out cost O(log n) instead of shifting the entries behind it.
class OrderedNodeList {
  public:
    explicit OrderedNodeList(std::size_t capacity) : tree(capacity + 1, 0) {
        slots.reserve(capacity);
        for (step = 1; step * 2 <= capacity; step *= 2) {
        }
    }

    std::size_t size() const { return count; }

    void append(TreeNode* node) {
        slots.push_back(node);
        add(slots.size(), 1);
        ++count;
    }

    // Removes and returns the entry at position i (0-based) of the current order.
    TreeNode* take(std::size_t i) {
        // Descend the Fenwick tree to the slot holding the (i + 1)-th present entry.
        std::size_t position = 0;
        std::size_t remaining = i + 1;
        for (std::size_t s = step; s > 0; s /= 2) {
            if (position + s < tree.size() && tree[position + s] < remaining) {
                position += s;
                remaining -= tree[position];
            }
        }
        add(position + 1, -1);
        --count;
        return slots[position];
    }

  private:
    void add(std::size_t slot, long delta) {
        for (; slot < tree.size(); slot += slot & (~slot + 1)) {
            tree[slot] = static_cast<std::size_t>(static_cast<long>(tree[slot]) + delta);
        }
    }

    std::vector<TreeNode*> slots;
    std::vector<std::size_t> tree;  // 1-based Fenwick sums of present entries
    std::size_t step = 1;           // the largest power of two not above the capacity
    std::size_t count = 0;
};

}  // namespace

PureBirthProcess::PureBirthProcess(const std::vector<std::string>& names, const double* rate)
    : taxonNames(names), birthRate(rate), value(nullptr) {}

PureBirthProcess::~PureBirthProcess() {}

void PureBirthProcess::setValue(const Tree* t) { value = t; }

double PureBirthProcess::lnProbability() const {
    if (value == nullptr) return std::numeric_limits<double>::quiet_NaN();
    const double lambda = *birthRate;
    const std::vector<TreeNode*>& nodes = value->getNodeList();
    if (nodes.empty()) return 0.0;
    const double lnLambda = std::log(lambda);
    double sum = 0.0;
    for (const TreeNode* node : nodes) {
        if (!node->isRoot()) sum = sum + (lnLambda - node->getBranchLength() * lambda);
    }
    return sum;
}

Tree* PureBirthProcess::rv(RandomNumberGenerator* rng) {
    const double lambda = *birthRate;
    const std::size_t n = taxonNames.size();
    const std::size_t tips = n < 2 ? 2 : n;

    TreeNode* root = new TreeNode();
    TreeNode* left = nullptr;
    TreeNode* right = nullptr;
    split(root, left, right);
    // The current lineages in their order: a split takes its lineage out (the others keep their
    // order) and appends the two new ones.
    OrderedNodeList active(2 * tips);
    active.append(left);
    active.append(right);
    std::vector<TreeNode*> splitNodes{root};
    std::vector<double> splitTimes{0.0};
    double t = 0.0;

    // Forward in time: each split waits an exponential time at rate k * lambda and takes a
    // lineage chosen uniformly among the k active ones.
    while (active.size() < n) {
        const double k = static_cast<double>(active.size());
        double u = rng->uniform01();
        t = t + std::log(u) * (-1.0 / (k * lambda));
        splitTimes.push_back(t);
        u = rng->uniform01();
        TreeNode* parent = active.take(static_cast<std::size_t>(u * k));
        split(parent, left, right);
        active.append(left);
        active.append(right);
        splitNodes.push_back(parent);
    }

    // The present lies a uniform fraction into one more waiting interval.
    const double k = static_cast<double>(active.size());
    const double u1 = rng->uniform01();
    const double u2 = rng->uniform01();
    t = t + ((-1.0 / (lambda * k)) * std::log(u1)) * u2;

    for (std::size_t j = 0; j < splitNodes.size(); ++j) splitNodes[j]->setAge(t - splitTimes[j]);

    // Each name goes to a tip chosen uniformly among those still without one.
    for (std::size_t j = 0; j < n; ++j) {
        const double u = rng->uniform01();
        active.take(static_cast<std::size_t>(u * static_cast<double>(active.size())))
            ->setName(taxonNames[j]);
    }

    return new Tree(root);
}
