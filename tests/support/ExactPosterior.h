#ifndef QUORVANTA_TESTS_SUPPORT_EXACTPOSTERIOR_H
#define QUORVANTA_TESTS_SUPPORT_EXACTPOSTERIOR_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "priors/PriorDistribution.h"

class Alignment;

namespace testing_support {

// The posterior of a four-taxon time tree by numerical integration, as a yardstick for samplers.
//
// Model: Jukes-Cantor along the tree with the clock fixed at 1 (PhyloCTMC::lnProbability, row i
// of the alignment on tip i); a tree prior given the birth rate L of either form
//   yule                L^(n-1) e^(-L T)
//   branch-exponential  L^(2n-2) e^(-L T)
// with T the tree length (root age + the sum of all inner ages) and n = 4; and L ~ Exp(rate b).
// L is integrated out in closed form, with k = n (yule) or 2n - 1 (branch-exponential):
//   integral of b e^(-b L) L^(k-1) e^(-L T) dL = b Gamma(k) / (b + T)^k,
// and its posterior mean given the tree is k / (b + T).
//
// The 15 rooted topologies are the 12 caterpillars (((a,b),c),d) and the 3 balanced trees
// ((a,b),(c,d)). Each is integrated over its three inner ages: a caterpillar over
// x1 < x2 < R, a balanced tree over y1 < R and y2 < R, in the coordinates
//   caterpillar  x2 = R v, x1 = x2 w   (Jacobian R^2 v)
//   balanced     y1 = R v, y2 = R w    (Jacobian R^2)
// with v, w in [0, 1] and R in (0, maxRootAge], each by composite Gauss-Legendre rules (the
// root age on a grid uniform in ln R). The likelihood is evaluated once per point and serves
// both priors.
//
// With a model parameter, the likelihood is the toolkit's MixtureTreeLikelihood under a model
// notation that estimates exactly one parameter (HKY+FQ: kappa; JC+G4: alpha), and that
// parameter x is a fourth dimension, integrated on a composite Gauss-Legendre grid in ln x
// (dx = x d ln x) against its prior density.
//
// Invariants of a computed posterior: the topology probabilities are non-negative and sum to 1;
// a clade's probability is the sum over the topologies that hold it.
class ExactPosterior {
  public:
    enum class TreePrior { Yule, BranchExponential };

    struct Quadrature {
        double minRootAge = 1e-4;  // the lower end of the ln R grid
        double maxRootAge = 50.0;
        int rootPanels = 24;     // panels uniform in ln R
        int innerPanels = 3;     // panels of [0, 1] for v and for w, each
        int pointsPerPanel = 6;  // Gauss-Legendre points in every panel
    };

    struct Topology {
        std::string text;              // e.g. "((0,1),(2,3))", the taxa by row
        std::vector<uint32_t> clades;  // its two clades of two or three rows, as bit masks
        double probability = 0.0;
    };

    struct Result {
        std::vector<Topology> topologies;  // the 15, in a fixed order
        double meanRootAge = 0.0;
        double meanTreeLength = 0.0;
        double meanBirthRate = 0.0;
        double meanParameter = 0.0;  // with a model parameter
        // The posterior mass of root ages in the grid's last decade, [maxRootAge / 10,
        // maxRootAge]: how far the integrand still reaches at the cut.
        double massNearCut = 0.0;
        // The likelihood of the data with all four tips independent (every branch saturated),
        // over the marginal likelihood: the weight of the part of the posterior whose root-age
        // density falls only like R^-2 (see ExactPosteriorTest).
        double saturatedWeight = 0.0;
        // The probability of the clade with the given rows (sum over the topologies holding it).
        double clade(uint32_t rows) const;
    };

    // alignment: four rows, clock fixed at 1; birthRatePrior: the rate b of L's prior.
    struct ModelParameter {
        std::string model;  // a notation with one estimated parameter
        PriorDistribution prior;
        double lnLow, lnHigh;  // the range of ln x
        int panels, pointsPerPanel;
    };

    ExactPosterior(const Alignment& alignment, double birthRatePrior, Quadrature quadrature,
                   std::optional<ModelParameter> parameter = std::nullopt);

    // With onlyTopology >= 0, the posterior given that topology (an index into the 15).
    Result posterior(TreePrior prior, int onlyTopology = -1) const;

  private:
    struct Point {
        double lnLikelihood;
        double rootAge;
        double treeLength;
        double parameter;
        double lnWeight;  // ln of quadrature weight times Jacobian (and the parameter's prior)
    };
    double birthRatePrior;
    double lnSaturatedLikelihood;
    std::vector<Topology> topologies;
    std::vector<std::vector<Point>> points;  // per topology
};

}  // namespace testing_support

#endif
