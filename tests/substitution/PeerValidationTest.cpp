// The likelihood against two established programs, IQ-TREE 2 and phangorn, on datasets made by
// the project's own simulation (validation/run.sh made them and recorded the peers' values).

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "data/AlignmentReader.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "support/ReferenceLikelihood.h"
#include "tree/NewickTreeReader.h"

namespace {

const std::string kValidation = std::string(QUORVANTA_SOURCE_DIR) + "/validation/";

struct PeerValue {
    std::string dataset;
    std::size_t taxa;
    double clockRate, iqtree, phangorn;
};

std::vector<PeerValue> peerValues() {
    std::ifstream in(kValidation + "values.tsv");
    std::vector<PeerValue> values;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        PeerValue v;
        std::size_t sites;
        fields >> v.dataset >> v.taxa >> sites >> v.clockRate >> v.iqtree >> v.phangorn;
        values.push_back(v);
    }
    return values;
}

TEST(PeerValidation, LikelihoodsAgreeWithIqTreeAndPhangorn) {
    const std::vector<PeerValue> values = peerValues();
    ASSERT_EQ(values.size(), 10u);  // five datasets at clock rates 1 and 2
    for (const PeerValue& v : values) {
        NewickTreeReader treeReader;
        std::vector<Tree> trees = treeReader.readTrees(kValidation + "data/" + v.dataset + ".tre");
        AlignmentReader alignmentReader;
        Alignment a = alignmentReader.readPhylip(kValidation + "data/" + v.dataset + ".phy");
        ASSERT_EQ(a.getNumberOfTaxa(), v.taxa);
        RateMatrix_JC q;
        PhyloCTMC ctmc(&trees[0], &q, &v.clockRate);
        ctmc.setValue(&a);
        const double lnL = ctmc.lnProbability();
        EXPECT_NEAR(lnL, v.iqtree, 1e-9 * std::fabs(v.iqtree))
            << v.dataset << " at " << v.clockRate;
        EXPECT_NEAR(lnL, v.phangorn, 1e-9 * std::fabs(v.phangorn))
            << v.dataset << " at " << v.clockRate;
        if (v.dataset == "large") {
            // without rescaling the products underflow and the sum is minus infinity
            EXPECT_EQ(testing_support::referenceLnLikelihood(trees[0], a, v.clockRate, false),
                      -std::numeric_limits<double>::infinity());
            EXPECT_TRUE(std::isfinite(lnL));
        }
    }
}

}  // namespace
