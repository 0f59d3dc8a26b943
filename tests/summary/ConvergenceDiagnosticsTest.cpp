#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "summary/ConvergenceDiagnostics.h"

namespace {

using Chains = ConvergenceDiagnostics::Chains;

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t')) out.push_back(f);
    return out;
}

double toDouble(const std::string& text) {
    if (text == "NA") return std::nan("");
    double v = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    EXPECT_TRUE(error == std::errc() && end == text.data() + text.size()) << text;
    return v;
}

std::string validationFile(const std::string& name) {
    return std::string(QUORVANTA_SOURCE_DIR) + "/validation/posterior/" + name;
}

void expectClose(double actual, double expected, const std::string& what) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
    } else {
        EXPECT_NEAR(actual / expected, 1.0, 1e-6) << what << ": " << actual << " " << expected;
    }
}

// The chains of validation/posterior/chains.tsv against the values R's posterior package gives
// for them (validation/posterior/make_values.R). The cases exercise each part of the
// definitions: the split (odd lengths), rank normalisation with ties, folding (the trending and
// shifted chains), Geyer's monotone sequence and the bound on tau (negative autocorrelation),
// and the undefined results (too few draws, a constant).
TEST(ConvergenceDiagnostics, AgreesWithRsPosteriorPackage) {
    std::map<std::string, Chains> cases;
    std::ifstream chains(validationFile("chains.tsv"));
    ASSERT_TRUE(chains) << validationFile("chains.tsv");
    std::string line;
    while (std::getline(chains, line)) {
        const std::vector<std::string> f = fields(line);
        Chains& c = cases[f[0]];
        c.resize(f.size() - 2);
        for (std::size_t k = 2; k < f.size(); ++k) c[k - 2].push_back(toDouble(f[k]));
    }
    std::ifstream values(validationFile("values.tsv"));
    ASSERT_TRUE(values);
    std::size_t checked = 0;
    while (std::getline(values, line)) {
        if (line.empty() || line[0] == '#' || line.rfind("case\t", 0) == 0) continue;
        const std::vector<std::string> f = fields(line);
        ASSERT_EQ(f.size(), 6u) << line;
        const Chains& c = cases.at(f[0]);
        ASSERT_EQ(c.size(), std::size_t(toDouble(f[1]))) << f[0];
        ASSERT_EQ(c[0].size(), std::size_t(toDouble(f[2]))) << f[0];
        expectClose(ConvergenceDiagnostics::rhat(c), toDouble(f[3]), f[0] + " rhat");
        expectClose(ConvergenceDiagnostics::bulkEss(c), toDouble(f[4]), f[0] + " ess_bulk");
        expectClose(ConvergenceDiagnostics::tailEss(c), toDouble(f[5]), f[0] + " ess_tail");
        ++checked;
    }
    EXPECT_EQ(checked, cases.size());
}

TEST(ConvergenceDiagnostics, NormalQuantileMatchesRsQnorm) {
    // qnorm of R, printed with 17 digits; one point in each of the algorithm's three regions
    // and both tails.
    const struct {
        double p, z;
    } cases[] = {
        {0.5, 0.0},
        {0.3, -0.52440051270804067},
        {0.975, 1.95996398454005361},
        {0.02, -2.05374891063182252},
        {1e-10, -6.36134090240405570},
        {1e-300, -37.04709629936120052},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(ConvergenceDiagnostics::normalQuantile(c.p), c.z, 2e-15 * std::fabs(c.z))
            << c.p;
    }
    EXPECT_EQ(ConvergenceDiagnostics::normalQuantile(0.0), -INFINITY);
    EXPECT_TRUE(std::isnan(ConvergenceDiagnostics::normalQuantile(1.5)));
}

}  // namespace
