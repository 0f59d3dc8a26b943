#include "moves/RegraftMove.h"

#include <algorithm>
#include <cmath>

#include "moves/ReplayableRandom.h"
#include "substitution/AttachmentLikelihood.h"

RegraftMove::RegraftMove(double weight, TimeTree* t)
    : Move("regraft", weight, 1.0, false), tree(t) {}

RegraftMove::~RegraftMove() = default;

void RegraftMove::addData(const Alignment* alignment, const double* clockRate,
                          const SubstitutionModel* model, const SiteModel* sites) {
    data.push_back(std::make_unique<AttachmentLikelihood>(alignment, clockRate, model, sites));
}

std::size_t RegraftMove::numberOfPatterns() const {
    std::size_t patterns = 0;
    for (const auto& d : data) patterns += d->numberOfPatterns();
    return patterns;
}

double RegraftMove::propose(ReplayableRandom& random) {
    saved = *tree;
    const int nodes = tree->numberOfNodes();
    if (tree->numberOfTips() < 3) return -INFINITY;
    // v uniform among the nodes other than the root and its two children.
    const int root = tree->root();
    const int a = tree->left(root), b = tree->right(root);
    int v = random.index(nodes - 3);
    int skipped[3] = {root, a, b};
    std::sort(skipped, skipped + 3);
    for (int s : skipped) {
        if (v >= s) ++v;
    }
    const int p = tree->parent(v);
    const int s = tree->sibling(v);

    // The places and their log-likelihoods, summed over the partitions.
    if (data.empty()) {
        AttachmentLikelihood::candidatesOf(*tree, v, candidates);
        total.assign(candidates.size(), 0.0);
    } else {
        for (std::size_t d = 0; d < data.size(); ++d) {
            if (!data[d]->attachments(*tree, v, d == 0 ? candidates : partCandidates,
                                      d == 0 ? total : part)) {
                return -INFINITY;
            }
            if (d == 0) continue;
            for (std::size_t k = 0; k < total.size(); ++k) total[k] += part[k];
        }
    }
    const std::size_t here =
        std::find(candidates.begin(), candidates.end(), s) - candidates.begin();
    if (here == candidates.size() || !std::isfinite(total[here])) return -INFINITY;

    // Draw j with probability e^(l_j) / Z, by the cumulative sums of e^(l_j - max l).
    const double top = *std::max_element(total.begin(), total.end());
    double sum = 0.0;
    for (double l : total) sum += std::exp(l - top);
    const double u = random.uniform01() * sum;
    std::size_t j = 0;
    double running = std::exp(total[0] - top);
    while (j + 1 < total.size() && running <= u) {
        ++j;
        running += std::exp(total[j] - top);
    }
    if (j == here) return 0.0;

    // p leaves s's branch (s takes p's place under g) and goes onto x's, x in p's place under
    // its parent y and in s's place under p: the move back restores every child's side.
    const int x = candidates[j];
    const int g = tree->parent(p);
    const int y = tree->parent(x);
    tree->replaceChild(g, p, s);
    tree->replaceChild(y, x, p);
    tree->replaceChild(p, s, x);
    return total[here] - total[j];
}

void RegraftMove::undo() { *tree = saved; }
