/*
 * Joins a list of living lineages two by two until one root is left; node ages grow from 0 at the
 * tips.
 */
#include "support/YuleSimulation.h"

#include <cmath>

#include "distributions/RandomNumberGenerator.h"
#include "tree/Tree.h"
#include "tree/TreeNode.h"

namespace testing_support {

Tree* YuleSimulation::rv(const std::vector<std::string>& names, double birthRate,
                         RandomNumberGenerator* rng) {
    std::vector<TreeNode*> lineages;
    for (const std::string& name : names) {
        lineages.push_back(new TreeNode());
        lineages.back()->setName(name);
    }
    double age = 0.0;
    while (lineages.size() > 1) {
        const std::size_t k = lineages.size();
        age += -std::log(rng->uniform01()) / (double(k) * birthRate);
        const std::size_t i = std::size_t(rng->uniform01() * double(k));
        // j is drawn among the k - 1 other places and shifted past i, so no lineage joins itself:
        // with k = 4 and i = 1, the draws 0, 1, 2 become 0, 2, 3.
        std::size_t j = std::size_t(rng->uniform01() * double(k - 1));
        if (j >= i) ++j;
        TreeNode* node = new TreeNode();
        node->setAge(age);
        node->setLeftChild(lineages[i]);
        node->setRightChild(lineages[j]);
        lineages[i]->setParent(node);
        lineages[j]->setParent(node);
        // The new lineage takes i's place; j's place goes to the last lineage.
        lineages[i] = node;
        // When i is the last place, back() is already the new node, which moves to j before the
        // pop.
        lineages[j] = lineages.back();
        lineages.pop_back();
    }
    return new Tree(lineages[0]);
}

}  // namespace testing_support
