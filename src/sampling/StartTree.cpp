#include "sampling/StartTree.h"

#include <algorithm>
#include <cmath>

#include "data/Alignment.h"
#include "sampling/CladeLog.h"
#include "tree/TimeTree.h"

namespace {
double jukesCantor(double p) { return -0.75 * std::log(1.0 - 4.0 * p / 3.0); }
}  // namespace

double StartTree::saturatedDistance() { return jukesCantor(0.7); }

std::vector<double> StartTree::distances(const Alignment& alignment) {
    const std::size_t n = alignment.getNumberOfTaxa();
    const std::size_t sites = alignment.getNumberOfSites();
    // One code per row and site: 0..3 for a single state, -1 for anything ambiguous.
    std::vector<signed char> codes(n * sites, -1);
    for (std::size_t t = 0; t < n; ++t) {
        for (std::size_t s = 0; s < sites; ++s) {
            switch (alignment.getNucleotide(t, s)) {
                case 'A':
                    codes[t * sites + s] = 0;
                    break;
                case 'C':
                    codes[t * sites + s] = 1;
                    break;
                case 'G':
                    codes[t * sites + s] = 2;
                    break;
                case 'T':
                    codes[t * sites + s] = 3;
                    break;
                default:
                    break;
            }
        }
    }
    const double cap = saturatedDistance();
    std::vector<double> d(n * n, 0.0);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = a + 1; b < n; ++b) {
            std::size_t compared = 0, differing = 0;
            // codes.data() rather than &codes[...]: an alignment of no sites has no element to
            // refer to, and then no site is read.
            const signed char* x = codes.data() + a * sites;
            const signed char* y = codes.data() + b * sites;
            for (std::size_t s = 0; s < sites; ++s) {
                if (x[s] >= 0 && y[s] >= 0) {
                    ++compared;
                    differing += x[s] != y[s];
                }
            }
            double distance = cap;
            if (compared > 0) {
                const double p = static_cast<double>(differing) / static_cast<double>(compared);
                if (p < 0.7) distance = std::min(cap, jukesCantor(p));
            }
            d[a * n + b] = d[b * n + a] = distance;
        }
    }
    return d;
}

TimeTree StartTree::upgma(const Alignment& alignment, double clockRate) {
    return upgma(alignment, clockRate, {});
}

TimeTree StartTree::upgma(const Alignment& alignment, double clockRate,
                          const std::vector<std::vector<int>>& clades) {
    const int n = static_cast<int>(alignment.getNumberOfTaxa());
    TimeTree tree(alignment.getTaxonNames());
    if (n < 2) return tree;
    std::vector<double> d = distances(alignment);
    // Clusters live in the rows of d; node[c] is the tree node of cluster c, size[c] its tips.
    std::vector<int> node(n), size(n, 1);
    std::vector<char> alive(n, 1);
    for (int i = 0; i < n; ++i) node[i] = i;
    // Each row's closest partner further right (the first among equals), so that a join costs
    // O(n) instead of a scan of the whole matrix; the pair chosen is the one that scan would
    // choose, the first in row order among equals.
    std::vector<int> partner(n, -1);
    std::vector<double> closest(n, INFINITY);
    // inClade[c * k + j]: how many tips of cluster c clade j holds.
    const std::size_t k = clades.size();
    std::vector<int> inClade(static_cast<std::size_t>(n) * k, 0);
    for (std::size_t j = 0; j < k; ++j) {
        for (int tip : clades[j]) inClade[static_cast<std::size_t>(tip) * k + j] = 1;
    }
    auto mayJoin = [&](int a, int b) {
        for (std::size_t j = 0; j < k; ++j) {
            const int in = inClade[a * k + j] + inClade[b * k + j];
            const int all = size[a] + size[b], clade = static_cast<int>(clades[j].size());
            if (in != 0 && in != all && in != clade) return false;
        }
        return true;
    };
    auto rescan = [&](int a) {
        partner[a] = -1;
        closest[a] = INFINITY;
        for (int b = a + 1; b < n; ++b) {
            if (alive[b] && d[a * n + b] < closest[a] && (k == 0 || mayJoin(a, b))) {
                closest[a] = d[a * n + b];
                partner[a] = b;
            }
        }
    };
    for (int a = 0; a < n; ++a) rescan(a);
    const double gap = kMinimumBranch / clockRate;
    for (int next = n; next < 2 * n - 1; ++next) {
        int bestA = -1;
        for (int a = 0; a < n; ++a) {
            if (alive[a] && partner[a] >= 0 && (bestA < 0 || closest[a] < closest[bestA])) {
                bestA = a;
            }
        }
        const int bestB = partner[bestA];
        const double best = closest[bestA];
        const int l = node[bestA], r = node[bestB];
        tree.setChildren(next, l, r);
        const double floor = std::max(tree.age(l), tree.age(r)) + gap;
        tree.setAge(next, std::max(best / 2.0 / clockRate, floor));
        // The joined cluster takes row bestA; its distances are the size-weighted means.
        for (int c = 0; c < n; ++c) {
            if (!alive[c] || c == bestA || c == bestB) continue;
            const double joined =
                (size[bestA] * d[bestA * n + c] + size[bestB] * d[bestB * n + c]) /
                (size[bestA] + size[bestB]);
            d[bestA * n + c] = d[c * n + bestA] = joined;
        }
        alive[bestB] = 0;
        size[bestA] += size[bestB];
        for (std::size_t j = 0; j < k; ++j) inClade[bestA * k + j] += inClade[bestB * k + j];
        node[bestA] = next;
        rescan(bestA);
        for (int c = 0; c < bestB; ++c) {
            if (!alive[c] || c == bestA) continue;
            if (partner[c] == bestA || partner[c] == bestB) {
                rescan(c);  // its partner moved away or is gone
            } else if (c < bestA &&
                       (d[c * n + bestA] < closest[c] ||
                        (d[c * n + bestA] == closest[c] && bestA < partner[c])) &&
                       (k == 0 || mayJoin(c, bestA))) {
                closest[c] = d[c * n + bestA];
                partner[c] = bestA;
            }
        }
    }
    tree.setRoot(2 * n - 2);
    return tree;
}

void StartTree::scaleHeight(TimeTree& tree, double age) {
    const double factor = age / tree.height();
    for (int v = tree.numberOfTips(); v < tree.numberOfNodes(); ++v) {
        tree.setAge(v, tree.age(v) * factor);
    }
    tree.setAge(tree.root(), age);
}

bool StartTree::fitCalibrations(TimeTree& tree,
                                const std::vector<ModelSettings::Calibration>& calibrations) {
    // The largest clades first, calibrations of one size in their given order.
    std::vector<const ModelSettings::Calibration*> dated;
    for (const ModelSettings::Calibration& c : calibrations) {
        if (c.dated) dated.push_back(&c);
    }
    std::sort(dated.begin(), dated.end(), [](const auto* a, const auto* b) {
        return a->tips.size() != b->tips.size() ? a->tips.size() > b->tips.size() : a < b;
    });
    std::vector<int> order, in, below, stack;
    for (int round = 0; round < 10; ++round) {
        bool fits = true;
        for (const ModelSettings::Calibration* c : dated) {
            bool monophyletic = false;
            const int v = CladeLog::ancestor(tree, c->tips, order, in, below, monophyletic);
            const double age = tree.age(v);
            if (std::isfinite(c->density.lnDensity(age))) continue;
            fits = false;
            const double target = c->density.median();
            if (!(target > 0.0) || !std::isfinite(target) || !(age > 0.0)) return false;
            // The subtree below v scaled into place, v with it.
            const double factor = target / age;
            stack.assign(1, v);
            while (!stack.empty()) {
                const int u = stack.back();
                stack.pop_back();
                if (tree.isTip(u)) continue;
                tree.setAge(u, tree.age(u) * factor);
                stack.push_back(tree.left(u));
                stack.push_back(tree.right(u));
            }
            tree.setAge(v, target);
            // Every ancestor older than its child, by their old gap where it was not.
            double oldChild = age;
            for (int u = v; tree.parent(u) >= 0; u = tree.parent(u)) {
                const int p = tree.parent(u);
                const double oldParent = tree.age(p);
                if (oldParent > tree.age(u)) break;
                tree.setAge(p, tree.age(u) + std::max(kMinimumBranch, oldParent - oldChild));
                oldChild = oldParent;
            }
        }
        if (fits) return true;
    }
    for (const ModelSettings::Calibration* c : dated) {
        bool monophyletic = false;
        const int v = CladeLog::ancestor(tree, c->tips, order, in, below, monophyletic);
        if (!std::isfinite(c->density.lnDensity(tree.age(v)))) return false;
    }
    return true;
}
