/*
 * Builds parameter tables from small in-memory chains and checks what comes out of them: pooled
 * and per-chain statistics, convergence flags, text and TSV output, notes and error messages. The
 * helper chain() gives one run its states and columns, make() turns such chains plus a burn-in
 * fraction into a table, and normals() supplies random draws where the diagnostics need realistic
 * input. Inputs are mostly short enough to work out the burn-in, means and medians by hand. The
 * last test builds a second table as a prior run and attaches it to the first before reading any
 * output, since attaching adds columns, notes and a description line.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "distributions/RandomNumberGenerator.h"
#include "summary/ConvergenceDiagnostics.h"
#include "summary/ParameterTable.h"

namespace {

// Logs column k under names[k], with states 0, step, 2 * step and so on. The number of states
// comes from columns[0], so there must be at least one column, one column for each name, and
// columns of equal length. Three samples at the default step give the states 0, 10 and 20.
ParameterTable::Chain chain(const std::string& file, const std::vector<std::string>& names,
                            const std::vector<std::vector<double>>& columns, long long step = 10) {
    ParameterTable::Chain c;
    c.fileName = file;
    for (std::size_t i = 0; i < columns[0].size(); ++i) c.states.push_back(step * (long long)i);
    for (std::size_t k = 0; k < names.size(); ++k) c.traces.push_back({names[k], columns[k]});
    return c;
}

// For inputs that must be accepted. EXPECT_TRUE does not stop the test, so after a failure the
// message is printed and the table is still returned; later checks on it may then fail too. Tests
// of rejected input call ParameterTable::make directly instead.
ParameterTable make(std::vector<ParameterTable::Chain> chains, double burnin) {
    ParameterTable table;
    std::string message;
    EXPECT_TRUE(ParameterTable::make(std::move(chains), burnin, table, message)) << message;
    return table;
}

// Box-Muller transform: two uniform draws give one standard normal value, to which shift is added.
// Each value advances g by two draws, so the order and size of the calls decide what later calls
// get from the same generator.
std::vector<double> normals(RandomNumberGenerator& g, std::size_t n, double shift) {
    std::vector<double> x(n);
    for (double& v : x) {
        v = shift +
            std::sqrt(-2.0 * std::log(g.uniform01())) * std::cos(2.0 * M_PI * g.uniform01());
    }
    return x;
}

TEST(ParameterTable, PoolsTheChainsAfterEachOnesBurnin) {
    // Burn-in 0.25: the 10-sample chain drops 2, the 8-sample chain 2. The diagnostics use the
    // last 6 kept samples of each (the shorter chain's kept count).
    const ParameterTable t =
        make({chain("a.log", {"x", "fixed"},
                    {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, std::vector<double>(10, 2)}),
              chain("b.log", {"x", "fixed"},
                    {{10, 20, 30, 40, 50, 60, 70, 80}, std::vector<double>(8, 2)})},
             0.25);
    ASSERT_EQ(t.rows().size(), 2u);
    // 0.25 * 10 = 2.5 is rounded down to 2, while 0.25 * 8 is exactly 2. This leaves 3 to 10 in
    // the first chain and 30 to 80 in the second.
    EXPECT_EQ(t.chains()[0].discarded, 2u);
    EXPECT_EQ(t.chains()[1].discarded, 2u);
    EXPECT_EQ(t.diagnosticLength(), 6u);
    const ParameterTable::Row& x = t.rows()[0];
    EXPECT_EQ(x.pooled.samples, 14u);
    // The kept values sum to 3 + ... + 10 = 52 and 30 + ... + 80 = 330, over 8 + 6 samples.
    // Pooling therefore weights a chain by its length; the plain average of the two chain means
    // would differ.
    EXPECT_DOUBLE_EQ(x.pooled.mean, (52.0 + 330.0) / 14.0);
    // The 7th and 8th of the 14 sorted values are 9 and 10, so the median is halfway between them.
    EXPECT_EQ(x.pooled.median, 9.5);
    EXPECT_EQ(x.chains[0].samples, 8u);
    EXPECT_EQ(x.chains[1].mean, 55.0);
    // The pooled ESS is the sum over the chains, not an estimate from the joined trace, where the
    // jump from 10 to 30 would look like slow mixing.
    EXPECT_EQ(x.pooled.effectiveSampleSize,
              x.chains[0].effectiveSampleSize + x.chains[1].effectiveSampleSize);
    EXPECT_EQ(x.pooled.changedFraction, 1.0);
    // The longer chain loses 3 and 4 as well as its burn-in here, so that both chains enter with 6
    // samples.
    EXPECT_EQ(x.rhat,
              ConvergenceDiagnostics::rhat({{5, 6, 7, 8, 9, 10}, {30, 40, 50, 60, 70, 80}}));
    EXPECT_TRUE(x.rhatFlag);
    // A constant parameter: ESS 1 whatever the number of chains, diagnostics NaN, no flag.
    const ParameterTable::Row& fixed = t.rows()[1];
    EXPECT_TRUE(fixed.pooled.constant);
    EXPECT_EQ(fixed.pooled.effectiveSampleSize, 1.0);
    EXPECT_TRUE(std::isnan(fixed.rhat));
    EXPECT_FALSE(fixed.flagged());
    // The constant parameter is left out of both counts, hence 1 of 1 although the table has two
    // rows.
    EXPECT_EQ(t.verdict(),
              "Warning: 1 of 1 varying parameters flagged (R-hat > 1.01 or bulk ESS < 400): x; "
              "the chains have not converged or need more samples.");
}

// BEAST 2 logs -Infinity for the posterior of a state before its start is valid, and NaN where
// a value has none: in the burn-in it is dropped with it; among the kept samples the parameter
// is counted, not summarised, never flagged, and a note says why.
TEST(ParameterTable, NonFiniteValuesAreNotedNotSummarised) {
    const double nan = std::nan("");
    const ParameterTable t =
        make({chain("a.log", {"post", "x"}, {{-INFINITY, 1, 2, 3, 4}, {1, 2, 3, 4, 5}}),
              chain("b.log", {"post", "x"}, {{-INFINITY, 2, 1, 4, 3}, {1, 2, nan, 4, 5}})},
             0.2);
    // A burn-in of 0.2 drops one of the 5 samples, which is the -Infinity in both chains. What
    // stays is 1 to 4 twice, in different orders, with mean 2.5.
    const ParameterTable::Row& post = t.rows()[0];
    EXPECT_EQ(post.pooled.nonFinite, 0u);
    EXPECT_EQ(post.pooled.mean, 2.5);
    const ParameterTable::Row& x = t.rows()[1];
    EXPECT_EQ(x.pooled.samples, 8u);
    EXPECT_EQ(x.pooled.nonFinite, 1u);
    // The non-finite value affects only the chain that holds it and the pooled row: the first
    // chain keeps 2, 3, 4, 5 and its mean of 3.5.
    EXPECT_EQ(x.chains[0].nonFinite, 0u);
    EXPECT_EQ(x.chains[0].mean, 3.5);
    EXPECT_TRUE(std::isnan(x.pooled.mean) && std::isnan(x.pooled.effectiveSampleSize));
    EXPECT_TRUE(std::isnan(x.rhat));
    EXPECT_FALSE(x.flagged());
    const std::vector<std::string> cells = t.textCells()[1];
    EXPECT_EQ(cells[2], "NA");
    EXPECT_EQ(cells[6], "NA (non-finite)");
    EXPECT_EQ(t.notes(), (std::vector<std::string>{
                             "Note: x holds 1 non-finite value (NaN, Infinity or -Infinity) among "
                             "its 8 samples after the burn-in, so its mean, sd, median, HPD "
                             "interval and ESS are NA"}));
    std::ostringstream text;
    t.printText(text);
    EXPECT_NE(text.str().find("\n" + t.notes()[0] + "\n"), std::string::npos) << text.str();
    // The verdict lists flagged parameters after a colon, so this text would appear if x were
    // counted among them.
    EXPECT_EQ(t.verdict().find(": x"), std::string::npos) << t.verdict();
}

TEST(ParameterTable, FlagsFollowTheThresholds) {
    // Fixed seed. Four chains of 1,000 independent draws: R-hat near 1, bulk ESS near 4,000:
    // no flag. Of 60 draws: bulk ESS near 240, below 400. One chain shifted by 2 standard
    // deviations: R-hat far above 1.01. Would catch a flag on the wrong side of a threshold or a
    // diagnostic of the wrong chains.
    RandomNumberGenerator g(2026);
    // Captures g by reference, so each call continues the same random stream. Adding, removing or
    // reordering calls changes the data of the checks that follow, even with the seed unchanged.
    // Only the fourth chain gets lastShift.
    auto chains = [&](std::size_t n, double lastShift) {
        std::vector<ParameterTable::Chain> c;
        for (int k = 0; k < 4; ++k) {
            c.push_back(chain("c" + std::to_string(k) + ".log", {"x"},
                              {normals(g, n, k == 3 ? lastShift : 0.0)}));
        }
        return c;
    };
    const ParameterTable good = make(chains(1000, 0.0), 0.0);
    EXPECT_FALSE(good.rows()[0].flagged()) << good.rows()[0].rhat << " " << good.rows()[0].bulkEss;
    EXPECT_EQ(
        good.verdict(),
        "No parameter flagged: every varying parameter has R-hat <= 1.01 and bulk ESS >= 400.");
    const ParameterTable small = make(chains(60, 0.0), 0.0);
    EXPECT_TRUE(small.rows()[0].essFlag) << small.rows()[0].bulkEss;
    EXPECT_NE(ParameterTable::flagText(small.rows()[0]).find("bulk ESS < 400"), std::string::npos);
    const ParameterTable shifted = make(chains(1000, 2.0), 0.0);
    EXPECT_TRUE(shifted.rows()[0].rhatFlag) << shifted.rows()[0].rhat;
    // Too few samples for the diagnostics (one per half-chain): flagged as such.
    const ParameterTable tiny =
        make({chain("a.log", {"x"}, {{1, 2, 3}}), chain("b.log", {"x"}, {{2, 3, 1}})}, 0.0);
    // A NaN R-hat has several causes that must stay apart: here it is reported as too few samples,
    // while a constant parameter, a non-finite value or a single chain gives NaN without a flag.
    EXPECT_TRUE(std::isnan(tiny.rows()[0].rhat));
    EXPECT_EQ(ParameterTable::flagText(tiny.rows()[0]), "too few samples for R-hat");
    // One chain: nothing to flag, the diagnostics are not computed.
    const ParameterTable one = make({chain("one.log", {"x"}, {normals(g, 100, 0.0)})}, 0.1);
    EXPECT_TRUE(std::isnan(one.rows()[0].rhat));
    EXPECT_FALSE(one.rows()[0].flagged());
}

TEST(ParameterTable, MatchesColumnsByNameAndNamesAMismatch) {
    // The second log has its columns swapped. Rows follow the order of the first log, so x is row
    // 0 and y is row 1 for both chains.
    const ParameterTable t = make({chain("a.log", {"x", "y"}, {{1, 2}, {5, 6}}),
                                   chain("b.log", {"y", "x"}, {{7, 8}, {3, 4}})},
                                  0.0);
    // Parameter 0 of chain 1 is x of b.log, its second column. Matching by position would give 7,
    // 8 here.
    EXPECT_EQ(t.values(0, 1), (std::vector<double>{3, 4}));
    EXPECT_EQ(t.rows()[1].chains[1].mean, 7.5);

    // One case for each direction of a mismatch: a column the second log lacks, and one that only
    // it has. The message has to name the column and both files.
    const struct {
        std::vector<std::string> second;
        const char* message;
    } cases[] = {
        {{"x"},
         "Error: \"b.log\" has no column \"y\", which \"a.log\" has; the logs of one analysis "
         "have the same columns"},
        {{"x", "y", "z"},
         "Error: \"b.log\" has a column \"z\" that \"a.log\" does not have; the logs of one "
         "analysis have the same columns"},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<double>> columns(c.second.size(), {1, 2});
        ParameterTable table;
        std::string message;
        EXPECT_FALSE(ParameterTable::make(
            {chain("a.log", {"x", "y"}, {{1, 2}, {5, 6}}), chain("b.log", c.second, columns)}, 0.0,
            table, message));
        EXPECT_EQ(message, c.message);
    }
}

TEST(ParameterTable, DescribesEachChainWithItsCounts) {
    // The discarded count is rounded down: 0.5 * 1 gives 0, 0.5 * 2 gives 1 and 0.35 * 10 = 3.5
    // gives 3. Each count has its own wording, including the singular forms.
    const struct {
        std::size_t samples;
        double burnin;
        const char* line;
    } cases[] = {
        {1, 0.5, "r.log: 1 sample (state 0), no samples discarded as burn-in"},
        {2, 0.5, "r.log: 2 samples (states 0 to 10), the first sample discarded as burn-in"},
        {10, 0.35, "r.log: 10 samples (states 0 to 90), the first 3 discarded as burn-in"},
    };
    for (const auto& c : cases) {
        const ParameterTable t =
            make({chain("r.log", {"x"}, {std::vector<double>(c.samples, 1.5)})}, c.burnin);
        // Comparing the whole vector also checks that a single chain gets no further line about
        // the diagnostics' length.
        EXPECT_EQ(t.describeChains(), std::vector<std::string>{c.line});
    }
    // Without burn-in the chains keep 5 and 3 samples, so the shorter one sets the length of 3.
    // The sentence about it comes after the chains' own lines.
    const ParameterTable unequal =
        make({chain("a.log", {"x"}, {{1, 2, 3, 4, 5}}), chain("b.log", {"x"}, {{1, 2, 3}})}, 0.0);
    EXPECT_EQ(unequal.describeChains().back(),
              "R-hat, bulk ESS and tail ESS use the last 3 samples of every chain (the chains "
              "differ in length)");
}

TEST(ParameterTable, TsvHasTheFixedColumnsAndFullPrecision) {
    const std::string header =
        "parameter\tsamples\tmean\tsd\tmedian\thpd_low\thpd_high\tess\trhat\tess_bulk\tess_tail";
    // One chain: the diagnostics' cells are empty; numbers read back to the same double.
    const ParameterTable one = make({chain("r.log", {"x"}, {{0.1, 0.2, 0.7}})}, 0.0);
    std::ostringstream tsv;
    one.printTsv(tsv);
    std::istringstream lines(tsv.str());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, header);
    std::getline(lines, line);
    EXPECT_EQ(line.substr(0, 4), "x\t3\t");
    // The line ends in the tabs before rhat, ess_bulk and ess_tail with nothing after them, so a
    // row keeps its 11 columns even when these are not computed.
    EXPECT_EQ(line.substr(line.size() - 3), "\t\t\t");
    // The mean starts after the 4 characters checked above and runs to the next tab.
    const std::string meanText = line.substr(4, line.find('\t', 4) - 4);
    double mean = 0.0;
    std::from_chars(meanText.data(), meanText.data() + meanText.size(), mean);
    EXPECT_EQ(mean, one.rows()[0].pooled.mean);
    EXPECT_EQ(meanText, "0.3333333333333333");
    // With one chain the output stops after the parameter rows; there is no per-chain table.
    EXPECT_FALSE(std::getline(lines, line));

    // Several chains: the diagnostics filled in, then the per-chain table after a blank line.
    const ParameterTable two = make(
        {chain("a.log", {"x"}, {{1, 2, 3, 4, 5, 6}}), chain("b.log", {"x"}, {{2, 4, 1, 6, 3, 5}})},
        0.0);
    std::ostringstream tsv2;
    two.printTsv(tsv2);
    const std::string text = tsv2.str();
    EXPECT_EQ(text.find(header + "\n"), 0u);
    // Chains are numbered from 1 here, unlike the indices in the code. The mean is 21 / 6 = 3.5.
    EXPECT_NE(
        text.find("\n\nparameter\tchain\tfile\tsamples\tmean\tsd\tess\nx\t1\ta.log\t6\t3.5\t"),
        std::string::npos)
        << text;
    // Two tabs in a row would mean an empty cell, in either of the two tables.
    EXPECT_EQ(text.find("\t\t"), std::string::npos) << text;
}

}  // namespace

namespace {

// A run and its prior run: columns matched by name, the prior's burn-in its own fraction of its
// own length, the likelihood and posterior (and a constant) never compared, what only one run
// has shown for that one only. Would catch the prior's samples cut by the posterior's burn-in
// count, a column matched by position, or the likelihood of 0 compared.
TEST(ParameterTable, APriorRunIsMatchedByNameWithItsOwnBurnin) {
    const std::vector<double> x = {9, 1, 2, 3, 4, 5, 6, 7};  // 8 samples: 2 discarded
    const std::vector<double> px = {90, 80, 1, 5, 2, 8, 3, 9, 4, 7, 6, 10};  // 12: 3 discarded
    ParameterTable t =
        make({chain("run.log", {"posterior", "likelihood", "x", "fixed", "post_only"},
                    {x, x, x, std::vector<double>(8, 1), x})},
             0.25);
    // The columns stand in another order than in the run. The posterior varies in both, so leaving
    // it out must depend on its name, not on a constant value.
    const ParameterTable prior =
        make({chain("prior.log", {"prior_only", "x", "likelihood", "posterior", "fixed"},
                    {px, px, std::vector<double>(12, 0.0), px, std::vector<double>(12, 1)})},
             0.25);
    t.attachPrior(prior);
    ASSERT_NE(t.prior(), nullptr);
    // 0.25 * 12 = 3 samples go, leaving nine with sum 54 and mean 6. Cutting only 2, the count of
    // the other run, would let the value 1 in and give a mean of 5.5.
    const std::vector<double> kept(px.begin() + 3, px.end());
    const TraceSummary::Statistics expected = TraceSummary::summarize(kept);
    const struct {
        const char* name;
        // The row of the same parameter in the prior table, or -1 where nothing is compared. x is
        // row 0 or later in each table independently: row 2 in the run, but row 1 in the prior.
        long prior;
        std::string mean, hpd;
    } cases[] = {
        {"posterior", -1, "-", "-"},
        {"likelihood", -1, "-", "-"},
        {"x", 1, ParameterTable::shortNumber(expected.mean),
         "[" + ParameterTable::shortNumber(expected.hpdLower) + ", " +
             ParameterTable::shortNumber(expected.hpdUpper) + "]"},
        {"fixed", -1, "-", "-"},
        {"post_only", -1, "-", "-"},
    };
    const std::vector<std::string> header = t.textHeader();
    ASSERT_EQ(header.size(), 10u);
    EXPECT_EQ(header[8], "prior mean");
    EXPECT_EQ(header[9], "prior 95% HPD");
    const std::vector<std::vector<std::string>> cells = t.textCells();
    for (std::size_t r = 0; r < 5; ++r) {
        EXPECT_EQ(t.rows()[r].name, cases[r].name);
        EXPECT_EQ(t.rows()[r].prior, cases[r].prior) << cases[r].name;
        EXPECT_EQ(cells[r][8], cases[r].mean) << cases[r].name;
        EXPECT_EQ(cells[r][9], cases[r].hpd) << cases[r].name;
    }
    EXPECT_EQ(expected.samples, 9u);
    EXPECT_EQ(t.prior()->rows()[1].pooled.mean, expected.mean);
    // Holds row numbers of the prior table: prior_only is its first column.
    EXPECT_EQ(t.priorOnlyRows(), std::vector<std::size_t>{0});
    EXPECT_EQ(t.describeChains()[1],
              "prior run: prior.log: 12 samples (states 0 to 110), the first 3 discarded as "
              "burn-in");
    const std::vector<std::string> notes = t.notes();
    // One note covers the parameters both runs have but that are not compared, the other those of
    // the prior run alone. post_only is in neither, only its cells show a dash.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(
        notes[0].rfind("Note: not compared with the prior run: posterior, likelihood, fixed (", 0),
        0u)
        << notes[0];
    EXPECT_EQ(notes[1].substr(0, 40), "Note: only the prior run has prior_only;");

    std::ostringstream tsv;
    t.printTsv(tsv);
    const std::string text = tsv.str();
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "parameter\tsamples\tmean\tsd\tmedian\thpd_low\thpd_high\tess\trhat\tess_bulk\t"
              "ess_tail\tprior_mean\tprior_hpd_low\tprior_hpd_high");
    // The closing line end pins these three cells to the end of a row.
    EXPECT_NE(text.find("\t" + ParameterTable::fullNumber(expected.mean) + "\t" +
                        ParameterTable::fullNumber(expected.hpdLower) + "\t" +
                        ParameterTable::fullNumber(expected.hpdUpper) + "\n"),
              std::string::npos)
        << text;
    // Not compared: the three cells empty.
    const std::size_t at = text.find("\nlikelihood\t");
    ASSERT_NE(at, std::string::npos);
    // Skips the line end that was part of the search text and stops before the next one, leaving
    // just the likelihood row.
    const std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    EXPECT_EQ(line.substr(line.size() - 3), "\t\t\t") << line;
}

}  // namespace
