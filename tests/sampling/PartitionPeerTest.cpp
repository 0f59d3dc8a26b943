// The partitioned posterior's likelihood against IQ-TREE 2 and phangorn: four partitions of one
// alignment (HKY+G4, GTR+I, TN93+G4 over two of every three sites, F81+I+G4 over the third),
// each under its own model with every value fixed, on one fixed tree with the branch lengths
// shared and every relative rate 1 (IQ-TREE's -q). validation/iqtree/partition_likelihoods.sh
// made the alignment (with gaps, N, ? and IUPAC codes), the tree and IQ-TREE's NEXUS partition
// file, and wrote the peers' values into validation/iqtree/partition_likelihoods.tsv. The
// partitions come from that NEXUS file as --partitions reads it, so its ranges and strides are
// read here as IQ-TREE read them, or the values part.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "data/AlignmentReader.h"
#include "sampling/ModelSettings.h"
#include "sampling/PartitionPlan.h"
#include "sampling/Posterior.h"
#include "sampling/SubstitutionParameters.h"
#include "tree/NewickTreeReader.h"
#include "tree/TimeTree.h"

namespace {

const std::string kFolder = std::string(QUORVANTA_SOURCE_DIR) + "/validation/iqtree/";

struct PeerRow {
    std::string partition, sites, iqtreeModel, model;
    double iqtree;       // IQ-TREE's checkpoint score, 12 significant digits
    double iqtreeShort;  // IQ-TREE's -wpl, 6 significant digits (NaN for the total)
    double iqtreeMeans;  // IQ-TREE with +G4 as +R4 at the exact interval means (NaN: none)
    double phangorn;     // 17 significant digits
};

double number(const std::string& text) {
    return text == "-" || text == "NA" ? NAN : std::stod(text);
}

std::vector<PeerRow> peerRows() {
    std::ifstream in(kFolder + "partition_likelihoods.tsv");
    std::vector<PeerRow> rows;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        PeerRow r;
        std::string value, shortValue, meansModel, means, phangorn;
        std::getline(fields, r.partition, '\t');
        std::getline(fields, r.sites, '\t');
        std::getline(fields, r.iqtreeModel, '\t');
        std::getline(fields, r.model, '\t');
        std::getline(fields, value, '\t');
        std::getline(fields, shortValue, '\t');
        std::getline(fields, meansModel, '\t');
        std::getline(fields, means, '\t');
        std::getline(fields, phangorn, '\t');
        r.iqtree = number(value);
        r.iqtreeShort = number(shortValue);
        r.iqtreeMeans = number(means);
        r.phangorn = number(phangorn);
        rows.push_back(r);
    }
    return rows;
}

// Half a unit in the last of the significant digits IQ-TREE wrote of x.
double halfLastDigit(double x, int digits) {
    return 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(x))) - (digits - 1));
}

std::unique_ptr<Alignment> columns(const Alignment& a, const std::vector<std::size_t>& sites) {
    auto out = std::make_unique<Alignment>(a.getNumberOfTaxa(), sites.size());
    out->setTaxonNames(a.getTaxonNames());
    for (std::size_t t = 0; t < a.getNumberOfTaxa(); ++t) {
        for (std::size_t k = 0; k < sites.size(); ++k) {
            out->setNucleotide(a.getNucleotide(t, sites[k]), t, k);
        }
    }
    return out;
}

}  // namespace

// Each partition's log-likelihood and the total agree with phangorn's within 1e-10 and with
// IQ-TREE's to the 12 significant digits IQ-TREE writes (half a unit of the last: 5e-9 for
// values in the thousands) plus 1e-12 relative, where IQ-TREE's +G4 is written as +R4 at the
// exact interval means of the Gamma. With IQ-TREE's own +G4 its values lie up to 2.6e-10
// relative away (4.5e-7 on codon12) from quorvanta's and phangorn's, which agree to 5e-12:
// IQ-TREE's Gamma categories' rates are not the exact interval means; the same run with those
// means as +R4 agrees to its digits (docs/validation.md). There the bound is 5e-10 relative.
// A partition read with other sites, a value read into the wrong place, a +I or +G4 left out
// or a relative rate other than 1 moves a value by far more.
TEST(PartitionPeer, AgreesWithIqTreePartitionByPartition) {
    const std::vector<PeerRow> rows = peerRows();
    ASSERT_EQ(rows.size(), 5u);  // four partitions, then the total
    const Alignment alignment = AlignmentReader().readPhylip(kFolder + "twelve.phy");
    const std::vector<Tree> trees = NewickTreeReader().readTrees(kFolder + "twelve.tre");
    std::string message;
    TimeTree tree;
    ASSERT_TRUE(TimeTree::fromTree(trees.at(0), alignment.getTaxonNames(), tree, message))
        << message;

    ModelSettings settings;
    settings.fixPartitionRates = true;
    ASSERT_TRUE(PartitionPlan::readFile(kFolder + "partitions.nex", alignment.getNumberOfSites(),
                                        {}, "JC", settings.partitions, message))
        << message;
    ASSERT_TRUE(PartitionPlan::complete(settings.partitions, "", alignment.getNumberOfSites(),
                                        message))
        << message;
    ASSERT_EQ(settings.partitions.size(), 4u);

    std::vector<std::unique_ptr<Alignment>> data;
    std::vector<SubstitutionParameters> models;
    for (const ModelSettings::Partition& p : settings.partitions) {
        data.push_back(columns(alignment, p.sites));
        std::optional<SubstitutionParameters> m =
            SubstitutionParameters::make(p.model, false, {}, *data.back(), message);
        ASSERT_TRUE(m) << p.name << ": " << message;
        EXPECT_TRUE(m->columns().empty()) << p.name << ": every value is fixed in the notation";
        models.push_back(*m);
    }
    const std::vector<double> rates(models.size(), 1.0);
    std::vector<Posterior::PartitionData> parts;
    for (std::size_t p = 0; p < models.size(); ++p) {
        parts.push_back({data[p].get(), &models[p], &rates[p]});
    }
    double birthRate = 1.0, clockRate = 1.0, turnover = 0.0;
    Posterior posterior(settings, &tree, parts, &birthRate, &clockRate, &turnover);
    posterior.evaluate();

    std::printf("partition  quorvanta  IQ-TREE  IQ-TREE (means)  phangorn\n");
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const PeerRow& row = rows[r];
        SCOPED_TRACE(row.partition + " " + row.iqtreeModel);
        double ours = posterior.lnLikelihood();
        bool gamma = true;  // the total holds Gamma partitions
        if (r < settings.partitions.size()) {
            ASSERT_EQ(settings.partitions[r].name, row.partition);
            // the partition file carries IQ-TREE's notation; quorvanta's reads as the same model
            EXPECT_EQ(settings.partitions[r].model, row.iqtreeModel);
            std::optional<SubstitutionParameters> own =
                SubstitutionParameters::make(row.model, false, {}, *data[r], message);
            ASSERT_TRUE(own) << message;
            EXPECT_EQ(own->values(), models[r].values());
            ours = posterior.partitionLnLikelihood(r);
            gamma = models[r].sites().categoryCount() > 1;
            EXPECT_NEAR(ours, row.iqtreeShort, halfLastDigit(row.iqtreeShort, 6));
        }
        std::printf("%-9s  %.17g  %.12g  %.12g  %.17g\n", row.partition.c_str(), ours, row.iqtree,
                    row.iqtreeMeans, row.phangorn);
        EXPECT_NEAR(ours, row.phangorn, 1e-10);
        EXPECT_NEAR(ours, row.iqtree,
                    halfLastDigit(row.iqtree, 12) + (gamma ? 5e-10 : 1e-12) * std::fabs(ours));
        if (!std::isnan(row.iqtreeMeans)) {
            EXPECT_NEAR(ours, row.iqtreeMeans,
                        halfLastDigit(row.iqtreeMeans, 12) + 1e-12 * std::fabs(ours));
        }
    }
}
