/*
 * Exercises an alignment through its public calls: what a new one holds, what the setters change,
 * which bases each character admits, and the table it prints. The printing tests share printed(),
 * which turns a table into a string through a stream of its own. The last test takes such a string
 * as its reference, prints the same alignment into streams whose formatting was altered first, and
 * lets firstDifference() name the line that departs. That reference has to be made before the
 * other locale is installed, because a stream takes the global locale when it is constructed.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "support/DecimalCommaLocale.h"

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
    // Taxon 1 again, but the site before the one written: a write that touched its neighbour would
    // show here.
    EXPECT_EQ(a.getNucleotide(2 - 1, 1), '?');
    // Three rows of unequal length go into a 2 by 3 alignment; the counts stay those given to the
    // constructor.
    a.setMatrix({{'A', 'C', 'G', 'T', 'A'}, {'A'}, {'C'}});
    a.setTaxonNames({"x", "y", "z"});
    EXPECT_EQ(a.getNumberOfTaxa(), 2u);
    EXPECT_EQ(a.getNumberOfSites(), 3u);
    // Site 4 lies beyond the 3 counted sites, yet it reads back because the stored row has five
    // characters.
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
    // An empty alignment is enough, since the states depend on the character alone.
    Alignment a(0, 0);
    for (const Case& c : cases) {
        for (const char* p = c.characters; *p != '\0'; ++p) {
            EXPECT_EQ(a.getNucleotideStates(*p), c.states) << "character " << *p;
        }
    }
    // The loop above stops at the terminator, so the null character needs its own check.
    EXPECT_EQ(a.getNucleotideStates('\0'), (std::vector<int>{0, 0, 0, 0}));
    // 0xC1 is negative where char is signed, so it must not index a table unconverted; cut to
    // seven bits it would be 0x41, 'A', and wrongly admit a state.
    EXPECT_EQ(a.getNucleotideStates(static_cast<char>(0xC1)), (std::vector<int>{0, 0, 0, 0}));
}

std::string printed(const Alignment& a) {
    std::ostringstream o;
    a.print(o);
    return o.str();
}

// The matrix is given by taxon but printed by site: the second row, A - T, becomes the second
// column. Taxa are numbered from 0 and sites from 1.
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

    // Without sites the heading and the rule remain.
    EXPECT_EQ(printed(Alignment(2, 0)),
              "Number of sites = 0\n"
              "                0   1 \n"
              "------------------------------\n");
    // Without taxa each site still gets its line, and the rule is shorter.
    EXPECT_EQ(printed(Alignment(0, 2)),
              "Number of sites = 2\n"
              "              \n"
              "------------------------\n"
              "         1 -- \n"
              "         2 -- \n");

    // A two-digit site number takes one blank of the padding, so the columns stay in line.
    const std::string many = printed(Alignment(1, 12));
    EXPECT_NE(many.find("\n        10 --   ? \n"), std::string::npos);
    EXPECT_NE(many.find("\n        12 --   ? \n"), std::string::npos);
}

// The first line where two texts differ, with its number; empty where they are equal.
std::string firstDifference(const std::string& a, const std::string& b) {
    std::istringstream x(a), y(b);
    std::string p, q;
    for (int line = 1;; ++line) {
        const bool more = static_cast<bool>(std::getline(x, p));
        // One text has run out before the other.
        if (more != static_cast<bool>(std::getline(y, q))) return "line " + std::to_string(line);
        if (!more) return "";
        if (p != q)
            return "line " + std::to_string(line) + ": \"" + p + "\" instead of \"" + q + "\"";
    }
}

// The caller's stream state must neither leak into the table (hexadecimal indices, left-aligned
// or '*'-filled columns, a width meant for the caller's next value, "1.000" from an imbued
// locale's digit grouping) nor be changed by it.
TEST(Alignment, PrintsTheSameTableWhateverTheStreamsStateAndLeavesThatState) {
    // Twelve taxa and 1000 sites give numbers that hexadecimal, octal or digit grouping would
    // change.
    Alignment a(12, 1000);
    const std::string plain = printed(a);
    ASSERT_NE(plain.find("\n      1000 --   ? "), std::string::npos);
    ASSERT_NE(plain.find("  9  10  11 \n"), std::string::npos);

    testing_support::DecimalCommaLocale comma;  // the global locale new streams take
    const struct {
        const char* what;
        void (*set)(std::ostream&);
    } cases[] = {
        {"a new stream (the global locale)", [](std::ostream&) {}},
        {"hex", [](std::ostream& o) { o << std::hex << std::uppercase << std::showbase; }},
        {"left", [](std::ostream& o) { o << std::left; }},
        {"internal, showpos", [](std::ostream& o) { o << std::internal << std::showpos; }},
        {"fill", [](std::ostream& o) { o << std::setfill('*'); }},
        {"width", [](std::ostream& o) { o << std::setw(8); }},
        {"precision", [](std::ostream& o) { o << std::setprecision(2) << std::fixed; }},
        {"all at once",
         [](std::ostream& o) {
             o << std::oct << std::left << std::setfill('.') << std::setprecision(1)
               << std::setw(5);
         }},
    };
    for (const auto& c : cases) {
        std::ostringstream o;
        c.set(o);
        // Recorded after the case's changes and before printing. Width matters most: ordinary
        // formatted output resets it to 0, so print has to put it back.
        const std::ios_base::fmtflags flags = o.flags();
        const char fill = o.fill();
        const std::streamsize width = o.width();
        const std::streamsize precision = o.precision();
        a.print(o);
        EXPECT_EQ(firstDifference(o.str(), plain), "") << c.what;
        EXPECT_EQ(o.flags(), flags) << c.what;
        EXPECT_EQ(o.fill(), fill) << c.what;
        EXPECT_EQ(o.width(), width) << c.what;
        EXPECT_EQ(o.precision(), precision) << c.what;
    }
    // Skipping only here lets the comparisons above run on every machine; what follows merely
    // proves that the locale does group digits.
    if (!comma.active()) GTEST_SKIP() << "no decimal-comma locale installed (Debian: locales-all)";
    std::ostringstream grouped;
    grouped << std::size_t{1000};
    EXPECT_EQ(grouped.str(), "1.000") << comma.name() << " groups the digits";
}

}  // namespace
