// MixtureTreeLikelihood against IQ-TREE 2 and phangorn: every substitution family with and
// without rate classes and invariable sites, on fixed trees with every parameter fixed.
// validation/models/likelihood_peers.sh made the data sets (validation/models/data/) and wrote
// both programs' values into validation/models/likelihood_peers.tsv; the model column is
// IQ-TREE's notation, which ModelNotation reads as --model does, so one text drives all three.
//
// Missing data and ambiguity: the "eight" and "fifty" alignments carry gaps, N, ? and IUPAC codes
// in about a tenth of their cells, woodmouse (ape's data set) has N. The three programs read
// them alike: quorvanta takes every IUPAC code as its set of states and N, ? and - as all four;
// phangorn's DNA contrast does the same (its default leaves - as all four, not a fifth state);
// IQ-TREE takes -, N and ? as unknown and the codes as their state sets. With +I a site is
// invariable in a state only if every tip admits it, in all three (phangorn's lli); "eight" has
// 57 such sites with a code or gap in them.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "data/AlignmentReader.h"
#include "substitution/MixtureTreeLikelihood.h"
#include "substitution/ModelNotation.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "tree/NewickTreeReader.h"
#include "tree/TimeTree.h"

namespace {

const std::string kSource = std::string(QUORVANTA_SOURCE_DIR) + "/";

struct PeerRow {
    std::string model, gammaRates, dataset, tree, alignment;
    double iqtree, phangorn;
};

std::vector<PeerRow> peerRows() {
    std::ifstream in(kSource + "validation/models/likelihood_peers.tsv");
    std::vector<PeerRow> rows;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        PeerRow r;
        std::string iq, ph;
        std::getline(fields, r.model, '\t');
        std::getline(fields, r.gammaRates, '\t');
        std::getline(fields, r.dataset, '\t');
        std::getline(fields, r.tree, '\t');
        std::getline(fields, r.alignment, '\t');
        std::getline(fields, iq, '\t');
        std::getline(fields, ph, '\t');
        r.iqtree = iq == "NA" ? NAN : std::stod(iq);
        r.phangorn = std::stod(ph);
        rows.push_back(r);
    }
    return rows;
}

// The row's log-likelihood by the library: the model from its notation with the fixed values,
// the tree's tips matched to the alignment's rows by name, clock rate 1. Sets family to the
// model's family name.
double lnLikelihoodOf(const PeerRow& row, std::string& family) {
    std::string message;
    const std::optional<ModelNotation> notation = ModelNotation::parse(row.model, message);
    EXPECT_TRUE(notation) << message;
    if (!notation) return NAN;
    family = SubstitutionModel::name(notation->family());
    std::vector<double> values;
    double alpha = 1.0, pinv = 0.0;
    for (const ModelNotation::Parameter& p : notation->parameters()) {
        EXPECT_FALSE(p.estimated) << row.model << ": " << p.name;
        values.push_back(p.value);
        if (p.name == "alpha") alpha = p.value;
        if (p.name == "pinv") pinv = p.value;
    }
    double exchangeabilities[6], frequencies[4];
    notation->modelInputs(values.data(), exchangeabilities, frequencies);
    SubstitutionModel model(notation->family());
    EXPECT_TRUE(model.setParameters(exchangeabilities, frequencies)) << row.model;
    SiteModel sites;
    EXPECT_TRUE(sites.setParameters(notation->gammaCategories(), alpha, pinv,
                                    row.gammaRates == "median" ? SiteModel::GammaRates::kMedian
                                                               : SiteModel::GammaRates::kMean));

    const Alignment alignment = AlignmentReader().readPhylip(kSource + row.alignment);
    const std::vector<Tree> trees = NewickTreeReader().readTrees(kSource + row.tree);
    TimeTree tree;
    EXPECT_TRUE(TimeTree::fromTree(trees.at(0), alignment.getTaxonNames(), tree, message))
        << message;
    const double clockRate = 1.0;
    MixtureTreeLikelihood likelihood(&tree, &alignment, &clockRate, &model, &sites);
    return likelihood.lnLikelihood();
}

TEST(MixtureTreeLikelihoodPeer, AgreesWithIqTreeAndPhangorn) {
    const std::vector<PeerRow> rows = peerRows();
    // five families, each alone, +G4 by means and by medians, +I, +I+G4; four data sets
    ASSERT_EQ(rows.size(), 100u);
    // The largest relative differences per family: phangorn, IQ-TREE with interval means (or
    // without +G), IQ-TREE with medians; printed for the table in docs/validation.md.
    std::map<std::string, std::array<double, 3>> largest;
    for (const PeerRow& row : rows) {
        SCOPED_TRACE(row.model + " (" + row.gammaRates + ") on " + row.dataset);
        std::string family;
        const double lnL = lnLikelihoodOf(row, family);
        std::array<double, 3>& worst = largest[family];
        const bool median = row.gammaRates == "median";
        worst[0] = std::fmax(worst[0], std::fabs(lnL - row.phangorn) / std::fabs(row.phangorn));
        worst[median ? 2 : 1] =
            std::fmax(worst[median ? 2 : 1], std::fabs(lnL - row.iqtree) / std::fabs(row.iqtree));
        // phangorn's values carry 17 significant digits, IQ-TREE's 12 (its checkpoint's score).
        EXPECT_NEAR(lnL, row.phangorn, 1e-10 * std::fabs(row.phangorn));
        // IQ-TREE has no value where it lowered the proportion of invariable sites to that of
        // the constant sites (none in "fifty"). With median rates (--gamma-median) its values lie
        // up to 4e-10 relative from quorvanta's and phangorn's, which take the medians from the
        // exact Gamma quantiles (Boost's gamma_p_inv, R's qgamma) and agree to 4e-14: 1e-9 there.
        if (std::isnan(row.iqtree)) continue;
        EXPECT_NEAR(lnL, row.iqtree, (median ? 1e-9 : 1e-10) * std::fabs(row.iqtree));
    }
    std::printf("largest relative difference: family, phangorn, IQ-TREE (means), IQ-TREE (medians)\n");
    for (const auto& [family, worst] : largest) {
        std::printf("%-5s %.1e %.1e %.1e\n", family.c_str(), worst[0], worst[1], worst[2]);
    }
}

}  // namespace
