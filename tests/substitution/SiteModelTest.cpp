#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"

namespace {

using GammaRates = SiteModel::GammaRates;

struct PeerRates {
    GammaRates method;
    double alpha;
    int k;
    std::vector<double> rates;
};

// The discrete Gamma rates in validation/models/peers.txt, written by validation/models/peers.R:
// "mean" from phangorn 2.11's discrete.gamma(alpha, k) (each interval's mean, Yang 1994);
// "median" from R 4.2's qgamma((2i - 1)/(2k), alpha, alpha) divided by their mean, BEAST 2's
// rule worked through R's quantiles.
std::vector<PeerRates> peerRates() {
    std::ifstream in(std::string(QUORVANTA_SOURCE_DIR) + "/validation/models/peers.txt");
    std::vector<PeerRates> table;
    std::string line;
    while (std::getline(in, line)) {
        const bool mean = line.rfind("mean alpha=", 0) == 0;
        if (!mean && line.rfind("median alpha=", 0) != 0) continue;
        std::replace(line.begin(), line.end(), '=', ' ');
        std::replace(line.begin(), line.end(), ':', ' ');
        std::istringstream fields(line);
        std::string word;
        PeerRates row{mean ? GammaRates::kMean : GammaRates::kMedian, 0.0, 0, {}};
        fields >> word >> word >> row.alpha >> word >> row.k;
        double r;
        while (fields >> r) row.rates.push_back(r);
        table.push_back(row);
    }
    return table;
}

TEST(SiteModel, GammaRatesAgreeWithPhangornAndR) {
    const std::vector<PeerRates> table = peerRates();
    ASSERT_EQ(table.size(), 30u);  // alpha 0.5, 1, 2.5, 1e-3, 1e3; k 2, 4, 16; two methods
    for (const PeerRates& row : table) {
        ASSERT_EQ(row.rates.size(), static_cast<std::size_t>(row.k));
        double rates[SiteModel::kMaxCategories];
        SiteModel::gammaRates(row.alpha, row.k, row.method, rates);
        double sum = 0.0;
        for (int i = 0; i < row.k; ++i) {
            // relative 1e-13; at alpha = 1e-3 a quantile is about (q Gamma(alpha + 1))^(1/alpha),
            // which turns a relative error e in the tail probability into 1000 e, so 1e-11 there;
            // rates below 1e-100 count as the zeros they are
            const double relative = row.alpha < 0.01 ? 1e-11 : 1e-13;
            EXPECT_NEAR(rates[i], row.rates[i], relative * std::max(row.rates[i], 1e-100))
                << (row.method == GammaRates::kMean ? "mean" : "median") << " alpha " << row.alpha
                << " k " << row.k << " category " << i;
            sum += rates[i];
        }
        EXPECT_NEAR(sum / row.k, 1.0, 1e-14);
    }
}

// At alpha = 1e-5 every quantile below the last category underflows to 0 (the one at 7/8 is
// about 0.875^100000): all the rate is in the last category, by both rules.
TEST(SiteModel, VanishingShapeLeavesAllTheRateInTheLastCategory) {
    for (GammaRates method : {GammaRates::kMean, GammaRates::kMedian}) {
        double rates[4];
        SiteModel::gammaRates(1e-5, 4, method, rates);
        EXPECT_EQ(std::vector<double>(rates, rates + 4), (std::vector<double>{0, 0, 0, 4}));
    }
}

TEST(SiteModel, InvariableSitesKeepTheMeanRate) {
    struct Case {
        int k;
        double alpha, p;
    } cases[] = {{4, 0.5, 0.2}, {16, 2.5, 0.9}, {2, 1e3, 0.0}, {1, 0.0, 0.3}, {1, 0.0, 0.0}};
    for (const Case& c : cases) {
        SiteModel model;
        ASSERT_TRUE(model.setParameters(c.k, c.alpha, c.p));
        ASSERT_EQ(model.categoryCount(), c.k);
        EXPECT_EQ(model.invariableWeight(), c.p);
        double gamma[SiteModel::kMaxCategories] = {1.0};
        if (c.k > 1) SiteModel::gammaRates(c.alpha, c.k, GammaRates::kMean, gamma);
        double weight = model.invariableWeight(), mean = 0.0;
        for (int i = 0; i < c.k; ++i) {
            EXPECT_EQ(model.weights()[i], (1.0 - c.p) / c.k);
            EXPECT_EQ(model.rates()[i], gamma[i] / (1.0 - c.p));
            weight += model.weights()[i];
            mean += model.weights()[i] * model.rates()[i];
        }
        EXPECT_NEAR(weight, 1.0, 1e-15);
        EXPECT_NEAR(mean, 1.0, 1e-14);
    }
}

TEST(SiteModel, RefusesParametersOutOfRange) {
    struct Case {
        int k;
        double alpha, p;
    } cases[] = {{0, 1.0, 0.0},  {17, 1.0, 0.0}, {4, 0.0, 0.0},       {4, -1.0, 0.0},
                 {4, NAN, 0.0},  {4, INFINITY, 0.0}, {4, 1.0, 1.0}, {4, 1.0, -0.1}, {1, 1.0, NAN}};
    for (const Case& c : cases) {
        SiteModel model;
        ASSERT_TRUE(model.setParameters(4, 0.5, 0.1));
        EXPECT_FALSE(model.setParameters(c.k, c.alpha, c.p)) << c.k << " " << c.alpha << " " << c.p;
        EXPECT_EQ(model.categoryCount(), 4);
        EXPECT_EQ(model.invariableWeight(), 0.1);
    }
}

// Two sequences at distance t under GTR with rate categories: each site's likelihood is
// sum_c w_c pi_x P_xy(t r_c), plus p pi_x where x = y. phangorn 2.11's pml on the tree
// (a:0.1,b:0.25) with k = 4, shape 0.5 (and inv 0.2): validation/models/peers.R.
TEST(SiteModel, TwoTaxonLogLikelihoodAgreesWithPhangorn) {
    const char* a = "AACGTTGCAAGT";
    const char* b = "AGCGTCGTAACT";
    const double r[6] = {1.2, 4.1, 0.7, 0.9, 5.3, 1};
    const double pi[4] = {0.1, 0.2, 0.3, 0.4};
    SubstitutionModel gtr(SubstitutionModel::Family::kGTR);
    ASSERT_TRUE(gtr.setParameters(r, pi));
    auto state = [](char c) { return static_cast<int>(std::strchr("ACGT", c) - "ACGT"); };
    struct Case {
        double p, expected;
    } cases[] = {{0.0, -29.699214168164772}, {0.2, -29.944085922826325}};
    for (const Case& c : cases) {
        SiteModel sites;
        ASSERT_TRUE(sites.setParameters(4, 0.5, c.p));
        double lnL = 0.0;
        for (int s = 0; a[s] != '\0'; ++s) {
            const int x = state(a[s]), y = state(b[s]);
            double likelihood = x == y ? sites.invariableWeight() * pi[x] : 0.0;
            for (int k = 0; k < sites.categoryCount(); ++k) {
                double p[16];
                gtr.transitionProbabilities(0.35 * sites.rates()[k], p);
                likelihood += sites.weights()[k] * pi[x] * p[4 * x + y];
            }
            lnL += std::log(likelihood);
        }
        EXPECT_NEAR(lnL, c.expected, 1e-12) << "pinv " << c.p;
    }
}

}  // namespace
