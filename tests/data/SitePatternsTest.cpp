// The distinct columns of an alignment: order of first appearance, counts, the pattern of each
// site, and the bit set of states of every kind of character.

#include <gtest/gtest.h>

#include <memory>

#include "data/Alignment.h"
#include "data/SitePatterns.h"
#include "support/SimulatedData.h"

namespace {

TEST(SitePatterns, DistinctColumnsInOrderOfFirstAppearance) {
    // Columns: AC, AC, -R, AC, NT, -R (lower case is the reader's business, not this class's).
    std::unique_ptr<Alignment> a(testing_support::alignmentOf({"x", "y"}, {"AA-AN-", "CCRCTR"}));
    const SitePatterns p(*a);
    ASSERT_EQ(p.count(), 3u);
    EXPECT_EQ(p.taxa(), 2u);
    EXPECT_EQ(p.patternOf(), (std::vector<uint32_t>{0, 0, 1, 0, 2, 1}));
    EXPECT_EQ(p.weight(0), 3.0);
    EXPECT_EQ(p.weight(1), 2.0);
    EXPECT_EQ(p.weight(2), 1.0);
    // A is 1, C 2, G 4, T 8; R (A or G) 5; gaps and N admit all four.
    EXPECT_EQ(p.code(0, 0), 1);
    EXPECT_EQ(p.code(0, 1), 2);
    EXPECT_EQ(p.code(1, 0), 15);
    EXPECT_EQ(p.code(1, 1), 5);
    EXPECT_EQ(p.code(2, 0), 15);
    EXPECT_EQ(p.code(2, 1), 8);

    // Many taxa (the hash reads eight characters at a time) and no sites.
    std::unique_ptr<Alignment> wide(testing_support::alignmentOf(
        {"a", "b", "c", "d", "e", "f", "g", "h", "i"},
        {"AC", "AC", "AC", "AC", "AC", "AC", "AC", "AC", "AG"}));
    EXPECT_EQ(SitePatterns(*wide).count(), 2u);
    std::unique_ptr<Alignment> empty(testing_support::alignmentOf({"a", "b"}, {"", ""}));
    EXPECT_EQ(SitePatterns(*empty).count(), 0u);
}

}  // namespace
