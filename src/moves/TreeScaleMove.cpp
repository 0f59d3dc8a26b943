#include "moves/TreeScaleMove.h"

#include <cmath>

#include "moves/ReplayableRandom.h"
#include "tree/TimeTree.h"

TreeScaleMove::TreeScaleMove(std::string name, double weight, TimeTree* t, std::vector<double*> d,
                             unsigned downChanges, double stepSize)
    : Move(std::move(name), weight, stepSize, true),
      tree(t),
      down(std::move(d)),
      downChanged(downChanges),
      oldDown(down.size()) {}

double TreeScaleMove::propose(ReplayableRandom& random) {
    const int n = tree->numberOfTips();
    oldAges.resize(static_cast<std::size_t>(n > 0 ? n - 1 : 0));
    for (int v = n; v < tree->numberOfNodes(); ++v) oldAges[v - n] = tree->age(v);
    for (std::size_t k = 0; k < down.size(); ++k) oldDown[k] = *down[k];
    // ln m = s (u - 1/2) is a symmetric step for all n - 1 + k values in log space at once (the
    // reverse is the factor 1 / m, drawn with the same density);
    // back on their own scale the Jacobian is m^(n - 1) for the ages scaled up and m^(-k) for
    // the k rates scaled down, so the log Hastings ratio is (n - 1 - k) ln m.
    const double lnM = stepSize() * (random.uniform01() - 0.5);
    const double m = std::exp(lnM);
    for (int v = n; v < tree->numberOfNodes(); ++v) tree->setAge(v, oldAges[v - n] * m);
    for (std::size_t k = 0; k < down.size(); ++k) *down[k] = oldDown[k] / m;
    return static_cast<double>(n - 1 - static_cast<int>(down.size())) * lnM;
}

void TreeScaleMove::undo() {
    const int n = tree->numberOfTips();
    for (int v = n; v < tree->numberOfNodes(); ++v) tree->setAge(v, oldAges[v - n]);
    for (std::size_t k = 0; k < down.size(); ++k) *down[k] = oldDown[k];
}
