#include "moves/SimplexMove.h"

#include <boost/math/special_functions/gamma.hpp>
#include <cmath>

#include "moves/ReplayableRandom.h"

namespace {

// ln q(to | from) of the Dirichlet(c from) proposal. Boost's lgamma, which unlike the C library's
// keeps no global sign, so that chains in parallel threads may call it.
double lnProposal(const double* to, const double* from, int count, double c) {
    double ln = boost::math::lgamma(c);
    for (int i = 0; i < count; ++i) {
        const double a = c * from[i];
        ln += (a - 1.0) * std::log(to[i]) - boost::math::lgamma(a);
    }
    return ln;
}

}  // namespace

SimplexMove::SimplexMove(std::string name, double weight, double* v, int n, unsigned changes,
                         double stepSize)
    : Move(std::move(name), weight, stepSize, true),
      values(v),
      count(n),
      changed(changes),
      old(static_cast<std::size_t>(n)),
      draws(static_cast<std::size_t>(n)) {}

double SimplexMove::propose(ReplayableRandom& random) {
    for (int i = 0; i < count; ++i) old[i] = values[i];
    const double c = 1.0 / (stepSize() * stepSize());
    // A Dirichlet draw as Gamma draws divided by their sum, in component order.
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        draws[i] = random.gamma(c * old[i]);
        sum += draws[i];
    }
    for (int i = 0; i < count; ++i) {
        values[i] = draws[i] / sum;
        // A component that rounds to 0 (or a sum that is not finite) leaves the simplex's
        // interior, which no prior here supports.
        if (!(values[i] > 0.0)) return -INFINITY;
    }
    const double lnHastings = lnProposal(old.data(), values, count, c) -
                              lnProposal(values, old.data(), count, c);
    return std::isfinite(lnHastings) ? lnHastings : -INFINITY;
}

void SimplexMove::undo() {
    for (int i = 0; i < count; ++i) values[i] = old[i];
}
