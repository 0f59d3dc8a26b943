/*
 * Applies the chain rule from branch lengths to node ages in one pass, needing no tree order
 * because each entry reads only the branch derivatives.
 */
#include "substitution/BranchDerivatives.h"

#include <cstddef>
#include <limits>

void BranchDerivatives::toAges(const std::vector<double>& branch, const std::vector<int>& lefts,
                               const std::vector<int>& rights, int taxa, int root, double rate,
                               bool finite, std::vector<double>& ageGradient) {
    const int nodes = static_cast<int>(branch.size());
    ageGradient.resize(static_cast<std::size_t>(nodes));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int v = 0; v < nodes; ++v) {
        // Tips come first: their children may be -1, and they stay 0 even when finite is false.
        if (v < taxa) {
            ageGradient[v] = 0.0;
            continue;
        }
        if (!finite) {
            ageGradient[v] = nan;
            continue;
        }
        // Raising v lengthens both child branches and shortens its own: children 3 and 2, own 4,
        // rate 0.5 give 0.5 * (3 + 2 - 4) = 0.5.
        double g = branch[lefts[v]] + branch[rights[v]];
        if (v != root) g -= branch[v];
        ageGradient[v] = rate * g;
    }
}
