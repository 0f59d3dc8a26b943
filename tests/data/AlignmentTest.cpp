#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "data/Alignment.h"

namespace {

TEST(Alignment, StartsFilledWithQuestionMarksAndNoNames) {
    Alignment a(2, 3);
    EXPECT_EQ(a.getNumberOfTaxa(), 2u);
    EXPECT_EQ(a.getNumberOfSites(), 3u);
    EXPECT_TRUE(a.getTaxonNames().empty());
    for (std::size_t t = 0; t < 2; ++t) {
        for (std::size_t s = 0; s < 3; ++s) EXPECT_EQ(a.getNucleotide(t, s), '?');
    }
}

TEST(Alignment, SettersReplaceContentsButNeverTheCounts) {
    Alignment a(2, 3);
    a.setNucleotide('G', 1, 2);  // the character comes first, then taxon and site
    EXPECT_EQ(a.getNucleotide(1, 2), 'G');
    EXPECT_EQ(a.getNucleotide(2 - 1, 1), '?');
    a.setMatrix({{'A', 'C', 'G', 'T', 'A'}, {'A'}, {'C'}});
    a.setTaxonNames({"x", "y", "z"});
    EXPECT_EQ(a.getNumberOfTaxa(), 2u);
    EXPECT_EQ(a.getNumberOfSites(), 3u);
    EXPECT_EQ(a.getNucleotide(0, 4), 'A');
    EXPECT_EQ(a.getTaxonNames(), (std::vector<std::string>{"x", "y", "z"}));
    a.setTaxonNames(a.getTaxonNames());  // its own list: nothing happens
    EXPECT_EQ(a.getTaxonNames().size(), 3u);
}

TEST(Alignment, NucleotideStatesFollowTheIupacCodes) {
    struct Case {
        const char* characters;
        std::vector<int> states;
    } cases[] = {
        {"A", {1, 0, 0, 0}},   {"C", {0, 1, 0, 0}},
        {"G", {0, 0, 1, 0}},   {"T", {0, 0, 0, 1}},
        {"R", {1, 0, 1, 0}},   {"Y", {0, 1, 0, 1}},
        {"M", {1, 1, 0, 0}},   {"K", {0, 0, 1, 1}},
        {"S", {0, 1, 1, 0}},   {"W", {1, 0, 0, 1}},
        {"B", {0, 1, 1, 1}},   {"D", {1, 0, 1, 1}},
        {"H", {1, 1, 0, 1}},   {"V", {1, 1, 1, 0}},
        {"N?-", {1, 1, 1, 1}}, {"acgtnU X.*0 \t", {0, 0, 0, 0}},
    };
    Alignment a(0, 0);
    for (const Case& c : cases) {
        for (const char* p = c.characters; *p != '\0'; ++p) {
            EXPECT_EQ(a.getNucleotideStates(*p), c.states) << "character " << *p;
        }
    }
    EXPECT_EQ(a.getNucleotideStates('\0'), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(a.getNucleotideStates(static_cast<char>(0xC1)), (std::vector<int>{0, 0, 0, 0}));
}

std::string printed(const Alignment& a) {
    std::ostringstream o;
    a.print(o);
    return o.str();
}

TEST(Alignment, PrintsTransposedWithFixedFieldWidths) {
    Alignment a(2, 3);
    a.setMatrix({{'A', 'C', 'G'}, {'A', '-', 'T'}});
    EXPECT_EQ(printed(a),
              "Number of sites = 3\n"
              "                0   1 \n"
              "------------------------------\n"
              "         1 --   A   A \n"
              "         2 --   C   - \n"
              "         3 --   G   T \n");

    EXPECT_EQ(printed(Alignment(2, 0)),
              "Number of sites = 0\n"
              "                0   1 \n"
              "------------------------------\n");
    EXPECT_EQ(printed(Alignment(0, 2)),
              "Number of sites = 2\n"
              "              \n"
              "------------------------\n"
              "         1 -- \n"
              "         2 -- \n");

    const std::string many = printed(Alignment(1, 12));
    EXPECT_NE(many.find("\n        10 --   ? \n"), std::string::npos);
    EXPECT_NE(many.find("\n        12 --   ? \n"), std::string::npos);
}

}  // namespace
