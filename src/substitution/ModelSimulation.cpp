/*
 * Simulates nucleotide alignments down a tree. The constructor flattens the tree into pre-order
 * steps and turns each distribution it needs into running sums. simulate then goes through these
 * flat arrays once per site, comparing uniforms with the sums, and a state drawn for a parent
 * selects the row used for its children. Both halves use the same index formula for thresholds, so
 * a change of layout must be made in both.
 */
#include "substitution/ModelSimulation.h"

#include <cstdint>
#include <utility>

#include "data/Alignment.h"
#include "distributions/Xoshiro256StarStar.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "tree/Tree.h"
#include "tree/TreeNode.h"

namespace {

const char kCharacters[4] = {'A', 'C', 'G', 'T'};

// The three cumulative sums that inversion compares u with, summed in the order the header
// states.
void cumulative(const double* q, double* out) {
    out[0] = q[0];
    out[1] = q[0] + q[1];
    out[2] = (q[0] + q[1]) + q[2];
}

// How many of the three sums are at most u: the drawn state.
int invert(const double* sums, double u) {
    // With sums 0.25, 0.5, 0.75 and u = 0.6 two comparisons hold, giving state 2. The total is
    // never compared, so rounding that leaves it just under 1 still gives a state in 0..3.
    return static_cast<int>(u >= sums[0]) + static_cast<int>(u >= sums[1]) +
           static_cast<int>(u >= sums[2]);
}

}  // namespace

ModelSimulation::ModelSimulation(const Tree& tree, const SubstitutionModel& model,
                                 const SiteModel& siteModel, double clockRate) {
    const int categories = siteModel.categoryCount();
    const std::vector<TreeNode*>& nodes = tree.getNodeList();
    // A binary tree of 7 nodes has (7 + 1) / 2 = 4 tips. The names are right only if the node list
    // holds the tips first, in index order.
    const std::size_t tips = (nodes.size() + 1) / 2;
    names.resize(tips);
    for (std::size_t i = 0; i < tips; ++i) names[i] = nodes[i]->getName();

    // Pre-order with an explicit stack (deep trees do not overflow the call stack): pushing the
    // right child first makes the whole left subtree come before it.
    order.reserve(nodes.size());
    std::vector<double> spans;  // clock rate x branch length, by pre-order position
    spans.reserve(nodes.size());
    std::vector<std::pair<const TreeNode*, std::size_t>> stack{{tree.getRootNode(), 0}};
    while (!stack.empty()) {
        const auto [node, parent] = stack.back();
        stack.pop_back();
        const std::size_t here = order.size();
        // A node is recorded before its children are popped, so a parent's position is below
        // theirs and simulate can fill the states in one forward pass.
        order.push_back({parent, node->isTip() ? static_cast<int>(node->getIndex()) : -1});
        spans.push_back(clockRate * node->getBranchLength());
        if (node->getRightChild() != nullptr) stack.push_back({node->getRightChild(), here});
        if (node->getLeftChild() != nullptr) stack.push_back({node->getLeftChild(), here});
    }

    const double p = siteModel.invariableWeight();
    if (p > 0.0 || categories > 1) {
        double sum = p;
        classThresholds.push_back(sum);
        // The last category's sum is left out, so a u above the stored sums falls into it despite
        // rounding. With p = 0.2 and weights 0.4, 0.4 the list is 0.2, 0.6, and u = 0.7 gives
        // class 2, the second category.
        for (int c = 0; c + 1 < categories; ++c) {
            sum += siteModel.weights()[c];
            classThresholds.push_back(sum);
        }
    }
    cumulative(model.frequencies(), rootThresholds);

    // Twelve doubles are four parent states times three sums. The root's block stays 0 and is not
    // read, as no branch leads to it.
    thresholds.assign(static_cast<std::size_t>(categories) * order.size() * 12, 0.0);
    double probabilities[16];
    for (int c = 0; c < categories; ++c) {
        const double rate = siteModel.rates()[c];
        for (std::size_t position = 1; position < order.size(); ++position) {
            // A rate or a span of 0 is the identity, also against an infinite factor.
            const double span = spans[position];
            // Zero times infinity is NaN, hence the test before the product.
            const double t = rate == 0.0 || span == 0.0 ? 0.0 : rate * span;
            model.transitionProbabilities(t, probabilities);
            double* out = &thresholds[(static_cast<std::size_t>(c) * order.size() + position) * 12];
            for (int from = 0; from < 4; ++from)
                cumulative(probabilities + 4 * from, out + 3 * from);
        }
    }
}

std::unique_ptr<Alignment> ModelSimulation::simulate(std::size_t sites,
                                                     Xoshiro256StarStar& rng) const {
    std::vector<std::vector<char>> rows(names.size(), std::vector<char>(sites));
    // Reused from site to site: each position is written before a child reads it.
    std::vector<uint8_t> state(order.size());
    const std::size_t nodes = order.size();
    for (std::size_t s = 0; s < sites; ++s) {
        int site = 1;  // the class: 0 invariable, c + 1 category c
        if (!classThresholds.empty()) {
            const double u = rng.uniform01();
            site = 0;
            for (double threshold : classThresholds) site += static_cast<int>(u >= threshold);
        }
        state[0] = static_cast<uint8_t>(invert(rootThresholds, rng.uniform01()));
        if (site == 0) {
            for (std::size_t position = 1; position < nodes; ++position) state[position] = state[0];
        } else {
            const double* category = &thresholds[static_cast<std::size_t>(site - 1) * nodes * 12];
            for (std::size_t position = 1; position < nodes; ++position) {
                // With 5 nodes, class 2, position 3 and parent state 1, the row starts at 60 + 36
                // + 3 = 99.
                const double* row = category + 12 * position + 3 * state[order[position].parent];
                state[position] = static_cast<uint8_t>(invert(row, rng.uniform01()));
            }
        }
        for (std::size_t position = 0; position < nodes; ++position) {
            const int tip = order[position].tip;
            if (tip >= 0) rows[static_cast<std::size_t>(tip)][s] = kCharacters[state[position]];
        }
    }
    auto alignment = std::make_unique<Alignment>(names.size(), sites);
    alignment->setTaxonNames(names);
    alignment->setMatrix(std::move(rows));
    return alignment;
}
