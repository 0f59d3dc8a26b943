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

}  // namespace

PureBirthProcess::PureBirthProcess(const std::vector<std::string>& names, const double* rate)
    : taxonNames(names), birthRate(rate), value(nullptr) {}

PureBirthProcess::~PureBirthProcess() {}

void PureBirthProcess::setValue(const Tree* t) { value = t; }

double PureBirthProcess::lnProbability() const {
    if (value == nullptr) return std::numeric_limits<double>::quiet_NaN();
    const double lambda = *birthRate;
    const std::vector<TreeNode*> nodes = value->getNodes();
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

    TreeNode* root = new TreeNode();
    TreeNode* left = nullptr;
    TreeNode* right = nullptr;
    split(root, left, right);
    std::vector<TreeNode*> active{left, right};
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
        const std::size_t i = static_cast<std::size_t>(u * k);
        TreeNode* parent = active[i];
        split(parent, left, right);
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
        active.push_back(left);
        active.push_back(right);
        splitNodes.push_back(parent);
    }

    // The present lies a uniform fraction into one more waiting interval.
    const double k = static_cast<double>(active.size());
    const double u1 = rng->uniform01();
    const double u2 = rng->uniform01();
    t = t + ((-1.0 / (lambda * k)) * std::log(u1)) * u2;

    for (std::size_t j = 0; j < splitNodes.size(); ++j) splitNodes[j]->setAge(t - splitTimes[j]);

    for (std::size_t j = 0; j < n; ++j) {
        const double u = rng->uniform01();
        const std::size_t i = static_cast<std::size_t>(u * static_cast<double>(active.size()));
        active[i]->setName(taxonNames[j]);
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
    }

    return new Tree(root);
}
