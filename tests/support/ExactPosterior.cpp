/*
 * Tabulates the likelihood of a four-taxon alignment over a fixed quadrature grid and turns that
 * table into posterior summaries. The constructor does the expensive work: it lists the 15
 * topologies, builds the grids, and for each topology stores a point per combination of parameter
 * value, root age and two inner ages. The method posterior() then reads the table without
 * computing a likelihood, so it can be called for either tree prior or a single topology at little
 * cost. Topologies, shapes and points share one index, and everything is summed in logarithms
 * until the total is known.
 */
#include "support/ExactPosterior.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "data/Alignment.h"
#include "sampling/SubstitutionParameters.h"
#include "substitution/MixtureTreeLikelihood.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"
#include "tree/TreeNode.h"

namespace testing_support {

namespace {

// The nodes and weights of the p-point Gauss-Legendre rule on [0, 1], by Newton's iteration on
// the Legendre polynomial from the usual first guesses; exact for polynomials of degree 2p - 1.
void gaussLegendre(int p, std::vector<double>& nodes, std::vector<double>& weights) {
    const double pi = 3.14159265358979323846;
    nodes.assign(p, 0.0);
    weights.assign(p, 0.0);
    for (int i = 0; i < p; ++i) {
        // The guesses fall from near 1 to near -1 as i grows; the map 0.5 * (1 - x) below turns
        // that into ascending nodes on [0, 1].
        double x = std::cos(pi * (i + 0.75) / (p + 0.5));
        double derivative = 0.0;
        for (int iteration = 0; iteration < 100; ++iteration) {
            // Three-term recurrence: after the loop p1 is the Legendre polynomial of degree p at x
            // and p0 the one of degree p - 1, both of which the derivative formula needs. For p =
            // 1 the loop does not run and the starting values already fit.
            double p0 = 1.0, p1 = x;
            for (int k = 2; k <= p; ++k) {
                const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            derivative = p * (x * p1 - p0) / (x * x - 1.0);
            const double step = p1 / derivative;
            x -= step;
            if (std::fabs(step) < 1e-16) break;
        }
        nodes[i] = 0.5 * (1.0 - x);
        // On [-1, 1] the numerator would be 2; halving the interval halves the weight. For p = 1,
        // x is 0 and the derivative 1, giving node 0.5 and weight 1.
        weights[i] = 1.0 / ((1.0 - x * x) * derivative * derivative);
    }
}

// A composite rule: `panels` equal panels of [lo, hi], each with the p-point rule.
void composite(double lo, double hi, int panels, int p, std::vector<double>& nodes,
               std::vector<double>& weights) {
    std::vector<double> x, w;
    gaussLegendre(p, x, w);
    nodes.clear();
    weights.clear();
    const double width = (hi - lo) / panels;
    for (int k = 0; k < panels; ++k) {
        for (int i = 0; i < p; ++i) {
            // Nodes come out in ascending order, on which posterior() relies to find the largest
            // root age, and the weights sum to hi - lo. On [0, 1] with two panels of one point the
            // nodes are 0.25 and 0.75, each of weight 0.5.
            nodes.push_back(lo + width * (k + x[i]));
            weights.push_back(width * w[i]);
        }
    }
}

std::string pairText(int a, int b) {
    return "(" + std::to_string(a) + "," + std::to_string(b) + ")";
}

// Taking out the largest term keeps the exponentials in range: for two values of -1000 each exp
// would underflow to 0, but this gives -1000 + ln 2. An empty list gives minus infinity, the
// logarithm of an empty sum.
double logSumExp(const std::vector<double>& values) {
    double top = -INFINITY;
    for (double v : values) top = std::max(top, v);
    if (!std::isfinite(top)) return top;
    double sum = 0.0;
    for (double v : values) sum += std::exp(v - top);
    return top + std::log(sum);
}

}  // namespace

// The mask must equal a stored clade of two or three rows; a single row or all four (15) gives 0.
// Rows 3, that is {0, 1}, is found in three topologies: two caterpillars and ((0,1),(2,3)).
double ExactPosterior::Result::clade(uint32_t rows) const {
    double p = 0.0;
    for (const Topology& t : topologies) {
        if (std::find(t.clades.begin(), t.clades.end(), rows) != t.clades.end()) p += t.probability;
    }
    return p;
}

ExactPosterior::ExactPosterior(const Alignment& alignment, double b, Quadrature q,
                               std::optional<ModelParameter> parameter)
    : birthRatePrior(b), lnSaturatedLikelihood(0.0) {
    for (std::size_t taxon = 0; taxon < alignment.getNumberOfTaxa(); ++taxon) {
        for (std::size_t site = 0; site < alignment.getNumberOfSites(); ++site) {
            const std::vector<int> states =
                alignment.getNucleotideStates(alignment.getNucleotide(taxon, site));
            // An independent tip has probability 0.25 for each state its character allows. A cell
            // with one state set adds ln 0.25, and one with all four set adds ln 1 = 0.
            lnSaturatedLikelihood +=
                std::log(0.25 * (states[0] + states[1] + states[2] + states[3]));
        }
    }

    // Topologies: caterpillars (((a,b),c),d) with a < b, then balanced ((0,a),(c,d)) with c < d.
    struct Shape {
        bool balanced;
        // The first two tips join in the lower node. In a caterpillar the third then joins them
        // and the fourth hangs from the root; in a balanced tree the last two form the other pair.
        int tips[4];
    };
    std::vector<Shape> shapes;
    for (int d = 0; d < 4; ++d) {
        for (int c = 0; c < 4; ++c) {
            if (c == d) continue;
            int ab[2], n = 0;
            for (int t = 0; t < 4; ++t) {
                if (t != c && t != d) ab[n++] = t;
            }
            // Shapes and topologies are pushed together so that one index serves both.
            // Caterpillars take 0 to 11, the balanced trees 12 to 14, and onlyTopology counts in
            // this order.
            shapes.push_back({false, {ab[0], ab[1], c, d}});
            Topology t;
            t.text = "((" + pairText(ab[0], ab[1]) + "," + std::to_string(c) + ")," +
                     std::to_string(d) + ")";
            // For d = 0 and c = 1 the pair is (2,3), so the text is (((2,3),1),0) and the masks
            // are 12 for {2, 3} and 14 for {1, 2, 3}.
            t.clades = {(1u << ab[0]) | (1u << ab[1]), 15u & ~(1u << d)};
            topologies.push_back(t);
        }
    }
    // Row 0 stays in the first pair, so each split into two pairs is listed once. With a = 2 the
    // masks are 5 and 10.
    for (int a = 1; a < 4; ++a) {
        int cd[2], n = 0;
        for (int t = 1; t < 4; ++t) {
            if (t != a) cd[n++] = t;
        }
        shapes.push_back({true, {0, a, cd[0], cd[1]}});
        Topology t;
        t.text = "(" + pairText(0, a) + "," + pairText(cd[0], cd[1]) + ")";
        t.clades = {1u | (1u << a), (1u << cd[0]) | (1u << cd[1])};
        topologies.push_back(t);
    }

    std::vector<double> rootNodes, rootWeights, innerNodes, innerWeights;
    composite(std::log(q.minRootAge), std::log(q.maxRootAge), q.rootPanels, q.pointsPerPanel,
              rootNodes, rootWeights);
    composite(0.0, 1.0, q.innerPanels, q.pointsPerPanel, innerNodes, innerWeights);

    // The model parameter's grid, and the model whose one estimated value it sets.
    std::vector<double> parameterNodes{1.0}, parameterWeights{0.0};  // ln weights
    // Without a parameter the grid is one node of ln weight 0: the outer loop runs once, the
    // weights are unchanged and meanParameter comes out as 1.
    std::optional<SubstitutionParameters> model;
    if (parameter) {
        std::string message;
        model = SubstitutionParameters::make(parameter->model, false, {}, alignment, message);
        if (!model || model->columns().size() != 1) {
            std::fprintf(stderr, "ExactPosterior: %s\n", message.c_str());
            std::abort();
        }
        std::vector<double> lnNodes, lnWeights;
        composite(parameter->lnLow, parameter->lnHigh, parameter->panels, parameter->pointsPerPanel,
                  lnNodes, lnWeights);
        parameterNodes.clear();
        parameterWeights.clear();
        for (std::size_t i = 0; i < lnNodes.size(); ++i) {
            const double x = std::exp(lnNodes[i]);
            parameterNodes.push_back(x);
            // The prior density goes into the stored weight, so posterior() needs no knowledge of
            // the parameter's prior. Prior mass outside the range lnLow to lnHigh is not counted.
            parameterWeights.push_back(std::log(lnWeights[i] * x) + parameter->prior.lnDensity(x));
        }
    }
    std::size_t estimated = 0;  // the one estimated value's place among the model's values
    if (model) {
        // The position found here is used as an index into model->values(), so the two lists must
        // keep the same order.
        const std::vector<ModelNotation::Parameter>& list = model->notation().parameters();
        while (estimated < list.size() && !list[estimated].estimated) ++estimated;
    }

    RateMatrix_JC matrix;
    points.resize(shapes.size());
    for (std::size_t s = 0; s < shapes.size(); ++s) {
        const Shape& shape = shapes[s];
        // Tips carry their rows as indices, so PhyloCTMC puts row i on tip i.
        TreeNode* tip[4];
        for (int i = 0; i < 4; ++i) {
            tip[i] = new TreeNode();
            tip[i]->setName(alignment.getTaxonNames()[std::size_t(shape.tips[i])]);
        }
        auto join = [](TreeNode* l, TreeNode* r) {
            TreeNode* n = new TreeNode();
            n->setLeftChild(l);
            n->setRightChild(r);
            l->setParent(n);
            r->setParent(n);
            return n;
        };
        // In a caterpillar middle is the parent of lower; in a balanced tree the two are siblings
        // below the root. The age assignments further down depend on these roles.
        TreeNode* lower = join(tip[0], tip[1]);
        TreeNode* middle = shape.balanced ? join(tip[2], tip[3]) : join(lower, tip[2]);
        TreeNode* root = shape.balanced ? join(lower, middle) : join(middle, tip[3]);
        Tree tree(root);
        // Written after the Tree is built and before PhyloCTMC receives it, so these are the
        // indices in place when the alignment is attached.
        for (int i = 0; i < 4; ++i) tip[i]->setIndex(std::size_t(shape.tips[i]));
        PhyloCTMC ctmc(&tree, &matrix, nullptr);
        ctmc.setValue(&alignment);
        // The same tree for the model's likelihood: tips by row, inner nodes in post-order, so
        // the lower, middle and root nodes are 4, 5 and 6 in both shapes.
        TimeTree timeTree;
        std::string why;
        if (!TimeTree::fromTree(tree, alignment.getTaxonNames(), timeTree, why)) std::abort();
        std::unique_ptr<MixtureTreeLikelihood> mixture;
        if (model) {
            mixture = std::make_unique<MixtureTreeLikelihood>(&timeTree, &alignment, nullptr,
                                                              &model->model(), &model->sites());
        }

        std::vector<Point>& list = points[s];
        // With the default quadrature and no parameter this is 144 root ages times 18 times 18
        // inner nodes, or 46656 points per topology.
        list.reserve(parameterNodes.size() * rootNodes.size() * innerNodes.size() *
                     innerNodes.size());
        for (std::size_t h = 0; h < parameterNodes.size(); ++h) {
            if (model) {
                // The new value takes effect through update(), which must run before the
                // likelihoods of this grid step. Having the parameter in the outermost loop keeps
                // this to one update per value and topology.
                model->values()[estimated] = parameterNodes[h];
                if (!model->update()) std::abort();
            }
            for (std::size_t i = 0; i < rootNodes.size(); ++i) {
                const double r = std::exp(rootNodes[i]);
                const double lnRootWeight = std::log(rootWeights[i] * r);  // dR = R d(ln R)
                for (std::size_t j = 0; j < innerNodes.size(); ++j) {
                    const double v = innerNodes[j];
                    for (std::size_t k = 0; k < innerNodes.size(); ++k) {
                        const double w = innerNodes[k];
                        double lowerAge, middleAge, jacobian;
                        // Gauss nodes lie strictly inside (0, 1), so both inner ages are positive
                        // and below their parent's, and ln of the Jacobian is finite. For r = 2
                        // and v = w = 0.5 a caterpillar gets ages 1 and 0.5 with Jacobian 2, a
                        // balanced tree 1 and 1 with Jacobian 4.
                        if (shape.balanced) {
                            lowerAge = r * v;
                            middleAge = r * w;
                            jacobian = r * r;
                        } else {
                            middleAge = r * v;
                            lowerAge = middleAge * w;
                            jacobian = r * r * v;
                        }
                        root->setAge(r);
                        middle->setAge(middleAge);
                        lower->setAge(lowerAge);
                        Point point;
                        if (mixture) {
                            timeTree.setAge(6, r);
                            timeTree.setAge(5, middleAge);
                            timeTree.setAge(4, lowerAge);
                            point.lnLikelihood = mixture->lnLikelihood();
                        } else {
                            point.lnLikelihood = ctmc.lnProbability();
                        }
                        point.rootAge = r;
                        // The root age counts twice because two branches descend from the root
                        // without one above it. The sum of branch lengths reduces to this same
                        // expression in both shapes.
                        point.treeLength = r + r + middleAge + lowerAge;
                        point.parameter = parameterNodes[h];
                        point.lnWeight = lnRootWeight +
                                         std::log(innerWeights[j] * innerWeights[k]) +
                                         std::log(jacobian) + parameterWeights[h];
                        list.push_back(point);
                    }
                }
            }
        }
    }
}

ExactPosterior::Result ExactPosterior::posterior(TreePrior prior, int onlyTopology) const {
    const double k = prior == TreePrior::Yule ? 4.0 : 7.0;  // n or 2n - 1 for n = 4
    const double b = birthRatePrior;
    // This constant cancels in the probabilities and means but not in saturatedWeight, which needs
    // the marginal likelihood on its true scale. With b = 1, T = 3 and k = 4 the integrated prior
    // is 6 / 256.
    const double lnConstant = std::log(b) + std::lgamma(k);

    // ln of each point's posterior mass, unnormalized.
    std::vector<std::vector<double>> mass(points.size());
    std::vector<double> all;
    auto counted = [onlyTopology](std::size_t s) {
        return onlyTopology < 0 || s == static_cast<std::size_t>(onlyTopology);
    };
    for (std::size_t s = 0; s < points.size(); ++s) {
        if (!counted(s)) continue;
        for (const Point& p : points[s]) {
            const double lnPrior = lnConstant - k * std::log(b + p.treeLength);
            mass[s].push_back(p.lnLikelihood + lnPrior + p.lnWeight);
        }
        all.insert(all.end(), mass[s].begin(), mass[s].end());
    }
    // A first pass over all counted points is needed because the masses below are normalized by
    // this total. Topologies enter with equal weight and no further factor; with onlyTopology set,
    // the total covers that one alone.
    const double lnTotal = logSumExp(all);

    Result result;
    result.topologies = topologies;
    // Root ages ascend within the table, so the last point holds the largest one, just under
    // maxRootAge. Topology 0 serves even when another is selected, since they share the same root
    // grid.
    const double cut = points[0].empty() ? 0.0 : points[0].back().rootAge / 10.0;
    for (std::size_t s = 0; s < points.size(); ++s) {
        // Excluded topologies keep their text and clades with probability 0, so indices stay valid
        // and clade() still works on the result.
        if (!counted(s)) {
            result.topologies[s].probability = 0.0;
            continue;
        }
        result.topologies[s].probability = std::exp(logSumExp(mass[s]) - lnTotal);
        for (std::size_t i = 0; i < points[s].size(); ++i) {
            const Point& p = points[s][i];
            // These masses sum to 1 over the counted points, so the means are plain weighted sums
            // with no division afterwards.
            const double m = std::exp(mass[s][i] - lnTotal);
            result.meanRootAge += m * p.rootAge;
            result.meanTreeLength += m * p.treeLength;
            result.meanBirthRate += m * k / (b + p.treeLength);
            result.meanParameter += m * p.parameter;
            if (p.rootAge >= cut) result.massNearCut += m;
        }
    }
    // The marginal likelihood, for the weight of the saturated part: lnTotal is ln of the
    // integral of likelihood times prior.
    result.saturatedWeight = std::exp(lnSaturatedLikelihood - lnTotal);
    return result;
}

}  // namespace testing_support
