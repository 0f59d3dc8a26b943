#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/Alignment.h"
#include "data/BaseFrequencies.h"

namespace {

Alignment alignmentOf(std::size_t sites, const std::vector<std::string>& rows) {
    Alignment a(rows.size(), sites);
    std::vector<std::vector<char>> m;
    for (const std::string& row : rows) m.emplace_back(row.begin(), row.end());
    a.setMatrix(std::move(m));
    return a;
}

// Worked by hand, in sixths of a character: row 1 gives A 9, C 6, G 9, T 6 (R half to A and
// G; N nothing; the seventh character lies beyond the sites); row 2 A 6, C 5, G 2, T 11 (Y and
// B shared; - and ? nothing); row 3 A 15, G 15, T 6 (K and W shared); row 4 nothing (lower case
// admits no state, N ? - all four). Totals A 30, C 11, G 26, T 23 of 90.
TEST(BaseFrequencies, CountsSharedAmbiguitiesAndSkipsGaps) {
    const Alignment a = alignmentOf(6, {"ACGTRNC", "A-?YBT", "GGKAAW", "a?-NNn"});
    double f[4];
    std::string message = "stale";
    ASSERT_TRUE(BaseFrequencies::empirical(a, f, message));
    EXPECT_EQ(message, "");
    EXPECT_EQ(f[0], 30.0 / 90.0);
    EXPECT_EQ(f[1], 11.0 / 90.0);
    EXPECT_EQ(f[2], 26.0 / 90.0);
    EXPECT_EQ(f[3], 23.0 / 90.0);
}

TEST(BaseFrequencies, MissingStatesAreReported) {
    struct Case {
        std::vector<std::string> rows;
        const char* message;
    } cases[] = {
        {{"AAC", "ACA"}, "the alignment holds no G, T, so its empirical frequencies are not all positive"},
        {{"ACM", "MAC"}, "the alignment holds no G, T, so its empirical frequencies are not all positive"},
        {{"--?", "NN-"}, "the alignment holds no A, C, G or T to count base frequencies from"},
    };
    for (const Case& c : cases) {
        double f[4];
        std::string message;
        EXPECT_FALSE(BaseFrequencies::empirical(alignmentOf(3, c.rows), f, message));
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(f[2], 0.0);
    }
}

}  // namespace
