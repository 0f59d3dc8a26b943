// Partitions: one model on every partition at rate 1 is the unpartitioned posterior; a
// partitioned chain's cache always has the bits of a fresh evaluation; without data the
// relative rates sample their prior; a snapshot continues a partitioned chain bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "sampling/Chain.h"
#include "sampling/Posterior.h"
#include "sampling/StartTree.h"
#include "sampling/SubstitutionParameters.h"
#include "support/SimulatedData.h"
#include "support/TestSupport.h"
#include "tree/Tree.h"

namespace {

// The columns of the sites as an alignment of their own.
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

// The three codon positions of an alignment as partitions of one model.
struct Codons {
    std::vector<ModelSettings::Partition> partitions;
    std::vector<std::unique_ptr<Alignment>> data;
    std::vector<const Alignment*> pointers;
    Codons(const Alignment& a, const std::string& model) {
        for (std::size_t p = 0; p < 3; ++p) {
            ModelSettings::Partition part;
            part.name = "pos" + std::to_string(p + 1);
            part.model = model;
            for (std::size_t s = p; s < a.getNumberOfSites(); s += 3) part.sites.push_back(s);
            data.push_back(columns(a, part.sites));
            pointers.push_back(data.back().get());
            partitions.push_back(part);
        }
    }
};

RunSettings settingsWith(const std::vector<ModelSettings::Partition>& partitions,
                         const std::string& model) {
    RunSettings s;
    s.iterations = 4000;
    s.burnin = 1000;
    s.model.estimateClock = true;
    s.model.substitutionModel = model;
    s.model.partitions = partitions;
    return s;
}

}  // namespace

// Along an unpartitioned chain's states, the three codon positions under the same model with
// the same parameter values and rates 1 give the same posterior within 1e-12 relative: the sum
// over the partitions' patterns is the sum over the alignment's.
TEST(PartitionTest, OneModelOnEveryPartitionIsTheUnpartitionedPosterior) {
    testing_support::SimulatedData sim = testing_support::simulate(8, 240, 21, 1.0);
    std::unique_ptr<Tree> tree(sim.tree);
    std::unique_ptr<Alignment> data(sim.alignment);
    for (const char* model : {"JC", "HKY+G4", "GTR+I+G4"}) {
        SCOPED_TRACE(model);
        const Codons codons(*data, model);
        RunSettings whole = settingsWith({}, model);
        std::string message;
        std::optional<SubstitutionParameters> parameters;
        if (std::string(model) != "JC") {
            parameters = SubstitutionParameters::make(model, false, {}, *data, message);
            ASSERT_TRUE(parameters) << message;
        }
        TimeTree start = StartTree::upgma(*data, 1.0);
        Chain chain(whole, data.get(), start, 1.0, 1.0, 5u, 6u, parameters ? &*parameters : nullptr);
        ASSERT_TRUE(chain.initialize(message)) << message;
        const RunSettings split = settingsWith(codons.partitions, model);
        for (int i = 0; i < 300; ++i) {
            chain.step();
            if (i % 30 != 0) continue;
            TimeTree copy = chain.tree();
            double lambda = chain.birthRate(), mu = chain.clockRate(), turnover = 0.5;
            std::vector<SubstitutionParameters> models;
            for (int p = 0; p < 3; ++p) {
                std::optional<SubstitutionParameters> m =
                    SubstitutionParameters::make(model, false, {}, *codons.data[p], message);
                ASSERT_TRUE(m) << message;
                if (chain.parameters() != nullptr) m->values() = chain.parameters()->values();
                models.push_back(*m);
            }
            const std::vector<double> rates(3, 1.0);
            std::vector<Posterior::PartitionData> parts;
            for (int p = 0; p < 3; ++p) parts.push_back({codons.pointers[p], &models[p], &rates[p]});
            Posterior partitioned(split.model, &copy, parts, &lambda, &mu, &turnover);
            partitioned.evaluate();
            const double expected = chain.posterior().lnLikelihood();
            EXPECT_NEAR(partitioned.lnLikelihood(), expected, 1e-12 * std::fabs(expected))
                << "step " << i;
            double sum = 0.0;
            for (std::size_t p = 0; p < 3; ++p) sum += partitioned.partitionLnLikelihood(p);
            EXPECT_EQ(sum, partitioned.lnLikelihood());
        }
    }
}

// After every step of a partitioned chain (two models, the rates moving), the cached posterior
// has the bits of a fresh evaluation of the same state: a partition's clock rate or model not
// put back after a rejection shows here.
TEST(PartitionTest, CachedPosteriorEqualsAFreshEvaluationAfterEveryStep) {
    testing_support::SimulatedData sim = testing_support::simulate(7, 150, 5, 1.0);
    std::unique_ptr<Tree> tree(sim.tree);
    std::unique_ptr<Alignment> data(sim.alignment);
    Codons codons(*data, "HKY+G4");
    codons.partitions[1].model = "JC";
    codons.partitions[2].model = "GTR+I";
    const RunSettings s = settingsWith(codons.partitions, "JC");
    std::vector<SubstitutionParameters> models;
    std::string message;
    for (int p = 0; p < 3; ++p) {
        std::optional<SubstitutionParameters> m = SubstitutionParameters::make(
            codons.partitions[p].model, false, {}, *codons.data[p], message);
        ASSERT_TRUE(m) << message;
        models.push_back(*m);
    }
    TimeTree start = StartTree::upgma(*data, 1.0);
    Chain chain(s, codons.pointers, start, 1.0, 1.0, 2024u, 12u, models);
    ASSERT_TRUE(chain.initialize(message)) << message;
    for (int i = 0; i < 2000; ++i) {
        chain.step();
        TimeTree copy = chain.tree();
        double lambda = chain.birthRate(), mu = chain.clockRate(), turnover = 0.5;
        std::vector<SubstitutionParameters> same = chain.partitionParameters();
        const std::vector<double> rates = chain.partitionRates();
        std::vector<Posterior::PartitionData> parts;
        for (int p = 0; p < 3; ++p) parts.push_back({codons.pointers[p], &same[p], &rates[p]});
        Posterior fresh(s.model, &copy, parts, &lambda, &mu, &turnover);
        const double value = fresh.evaluate();
        ASSERT_EQ(chain.posterior().lnLikelihood(), fresh.lnLikelihood()) << "step " << i;
        ASSERT_EQ(chain.posterior().value(), value) << "step " << i;
    }
    // The rates moved, and kept their mean over the sites at 1.
    const std::vector<double>& rates = chain.partitionRates();
    double mean = 0.0;
    for (int p = 0; p < 3; ++p) mean += rates[p] * codons.partitions[p].sites.size();
    EXPECT_NEAR(mean / data->getNumberOfSites(), 1.0, 1e-12);
    EXPECT_NE(rates[0], 1.0);
}

// Without data, the rates' prior is flat where their mean weighted by the sites' shares w is 1,
// so the shares of the expected substitutions, w_p r_p, are Dirichlet(1, 1, 1): each Beta(1, 2)
// (Kolmogorov-Smirnov, 0.1 % point 1.95 / sqrt(ESS)). The partitions hold 10, 30 and 60 sites,
// so a delta exchange that ignored the weights (uniform r on the plain simplex) puts the
// 10-site partition's w r at about a tenth of its Beta(1, 2) scale and fails by far.
TEST(PartitionTest, WithoutDataTheRatesSampleTheirPrior) {
    std::vector<std::string> names, rows;
    for (int i = 0; i < 5; ++i) {
        names.push_back("t" + std::to_string(i));
        rows.push_back(std::string(100, 'N'));
    }
    std::unique_ptr<Alignment> data(testing_support::alignmentOf(names, rows));
    std::vector<ModelSettings::Partition> partitions(3);
    const std::size_t bounds[] = {0, 10, 40, 100};
    std::vector<std::unique_ptr<Alignment>> owned;
    std::vector<const Alignment*> pointers;
    std::vector<SubstitutionParameters> models;
    std::string message;
    for (int p = 0; p < 3; ++p) {
        partitions[p].name = "p" + std::to_string(p);
        for (std::size_t s = bounds[p]; s < bounds[p + 1]; ++s) partitions[p].sites.push_back(s);
        owned.push_back(columns(*data, partitions[p].sites));
        pointers.push_back(owned.back().get());
        models.push_back(*SubstitutionParameters::make("JC", false, {}, *owned.back(), message));
    }
    RunSettings s = settingsWith(partitions, "JC");
    s.model.estimateClock = false;
    Chain chain(s, pointers, StartTree::upgma(*data, 1.0), 1.0, 1.0, 31u, 41u, models);
    ASSERT_TRUE(chain.setMoveWeight("partition-rates", 60.0));
    ASSERT_TRUE(chain.initialize(message)) << message;
    for (int i = 0; i < 20000; ++i) chain.step();
    std::vector<std::vector<double>> shares(3);
    for (int k = 0; k < 20000; ++k) {
        for (int i = 0; i < 10; ++i) chain.step();
        for (int p = 0; p < 3; ++p) {
            shares[p].push_back(chain.partitionRates()[p] * (bounds[p + 1] - bounds[p]) / 100.0);
        }
    }
    for (int p = 0; p < 3; ++p) {
        const double ess = testing_support::essWithPower(shares[p], "a partition's share");
        const double d = testing_support::ksDistance(
            shares[p], [](double x) { return 1.0 - (1.0 - x) * (1.0 - x); });  // Beta(1, 2)
        EXPECT_LT(d, 1.95 / std::sqrt(ess)) << "partition " << p << " (ESS " << ess << ")";
    }
}

// A snapshot of a partitioned chain (the parameters of each partition and the rates in it)
// continues it bit for bit; one of another partitioning is refused.
TEST(PartitionTest, SnapshotContinuesBitForBit) {
    testing_support::SimulatedData sim = testing_support::simulate(6, 120, 8, 1.0);
    std::unique_ptr<Tree> tree(sim.tree);
    std::unique_ptr<Alignment> data(sim.alignment);
    Codons codons(*data, "HKY");
    const RunSettings s = settingsWith(codons.partitions, "HKY");
    std::vector<SubstitutionParameters> models;
    std::string message;
    for (int p = 0; p < 3; ++p) {
        models.push_back(
            *SubstitutionParameters::make("HKY", false, {}, *codons.data[p], message));
    }
    const TimeTree start = StartTree::upgma(*data, 1.0);
    Chain a(s, codons.pointers, start, 1.0, 1.0, 77u, 88u, models);
    ASSERT_TRUE(a.initialize(message));
    for (int i = 0; i < 700; ++i) a.step();
    const ChainSnapshot snap = a.snapshot();
    Chain b(s, codons.pointers, start, 3.0, 2.0, 1u, 1u, models);
    ASSERT_TRUE(b.restoreFrom(snap, message)) << message;
    ASSERT_TRUE(b.initialize(message)) << message;
    for (int i = 0; i < 2000; ++i) {
        a.step();
        b.step();
    }
    EXPECT_EQ(a.tree(), b.tree());
    EXPECT_EQ(a.partitionRates(), b.partitionRates());
    EXPECT_EQ(a.posterior().value(), b.posterior().value());
    ChainSnapshot bad = snap;
    bad.parameters.pop_back();
    EXPECT_FALSE(b.restoreFrom(bad, message));

    // After a burn-in long enough for the joint moves of the parameters to fit (and to decide
    // at its end whether to keep their fits), a snapshot continues bit for bit too: restoring
    // one past the burn-in ends the moves' adapting again, which must change nothing.
    RunSettings longer = s;
    longer.burnin = 6000;
    longer.iterations = 10000;
    Chain c(longer, codons.pointers, start, 1.0, 1.0, 77u, 88u, models);
    ASSERT_TRUE(c.initialize(message));
    for (int i = 0; i < 7000; ++i) c.step();
    Chain d(longer, codons.pointers, start, 3.0, 2.0, 1u, 1u, models);
    ASSERT_TRUE(d.restoreFrom(c.snapshot(), message)) << message;
    ASSERT_TRUE(d.initialize(message)) << message;
    for (int i = 0; i < 1000; ++i) {
        c.step();
        d.step();
    }
    EXPECT_EQ(c.tree(), d.tree());
    EXPECT_EQ(c.partitionParameters()[0].values(), d.partitionParameters()[0].values());
    EXPECT_EQ(c.posterior().value(), d.posterior().value());
    const auto rc = c.moveReports(), rd = d.moveReports();
    int fitted = 0;  // independence draws with a fit (they report no step then)
    for (std::size_t k = 0; k < rc.size(); ++k) {
        EXPECT_EQ(rc[k].accepted, rd[k].accepted) << rc[k].name;
        EXPECT_EQ(rc[k].tunable, rd[k].tunable) << rc[k].name;
        const std::string& n = rc[k].name;
        fitted += n.size() > 6 && n.compare(n.size() - 6, 6, ".model") == 0 && !rc[k].tunable;
    }
    EXPECT_EQ(fitted, 3);
}

// Narrow partitions shared among threads (one task each) give the bits of one thread: each
// partition's likelihood is its own, and their sum is taken in partition order either way.
TEST(PartitionTest, ThreadsSharingThePartitionsGiveTheSameBits) {
    testing_support::SimulatedData sim = testing_support::simulate(9, 300, 17, 1.0);
    std::unique_ptr<Tree> tree(sim.tree);
    std::unique_ptr<Alignment> data(sim.alignment);
    Codons codons(*data, "HKY+G4");
    codons.partitions[2].model = "JC";
    const RunSettings s = settingsWith(codons.partitions, "HKY+G4");
    std::vector<SubstitutionParameters> models;
    std::string message;
    for (int p = 0; p < 3; ++p) {
        models.push_back(*SubstitutionParameters::make(codons.partitions[p].model, false, {},
                                                       *codons.data[p], message));
    }
    const TimeTree start = StartTree::upgma(*data, 1.0);
    Chain one(s, codons.pointers, start, 1.0, 1.0, 5u, 6u, models);
    Chain three(s, codons.pointers, start, 1.0, 1.0, 5u, 6u, models);
    three.setThreads(3);
    ASSERT_TRUE(one.initialize(message)) << message;
    ASSERT_TRUE(three.initialize(message)) << message;
    for (int i = 0; i < 3000; ++i) {
        one.step();
        three.step();
        ASSERT_EQ(one.posterior().value(), three.posterior().value()) << "step " << i;
    }
    EXPECT_EQ(one.tree(), three.tree());
}

