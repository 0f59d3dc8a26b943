/*
 * Parses clade definitions of the form NAME=TAXON,TAXON,... and checks the two numbers logged for
 * each against a small tree whose node ages are known by hand. Parsed clades go into one log,
 * which supplies the column names once and then appends a row of values for a tree in the same
 * order. Malformed definitions must be refused with an exact message.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sampling/CladeLog.h"
#include "support/TestSupport.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"

namespace {

const std::vector<std::string> kTaxa = {"a", "b", "c", "d", "e"};

// (((a:1,b:1):2,c:3):1,(d:2,e:2):2): ages ab 1, abc 3, de 2, root 4.
TEST(CladeLogTest, TheAncestorsAgeAndWhetherTheTaxaFormAClade) {
    std::unique_ptr<Tree> t(testing_support::treeFromNewick("(((a:1,b:1):2,c:3):1,(d:2,e:2):2);"));
    TimeTree tree;
    std::string message;
    // The tree and the clades are both built against kTaxa, so they share one taxon order.
    ASSERT_TRUE(TimeTree::fromTree(*t, kTaxa, tree, message)) << message;
    struct Case {
        const char* text;
        double age;
        double monophyletic;
    };
    // For "ac" the youngest common ancestor is the node of age 3, which also holds b, hence 3 and
    // 0; listing order must not matter, as "ba" shows.
    const std::vector<Case> cases = {
        {"ab=a,b", 1, 1}, {"ba=b,a", 1, 1}, {"abc=c,a,b", 3, 1},     {"ac=a,c", 3, 0},
        {"de=e,d", 2, 1}, {"ad=a,d", 4, 0}, {"all=a,b,c,d,e", 4, 1},
    };
    std::vector<CladeLog::Clade> clades;
    for (const Case& c : cases) {
        CladeLog::Clade clade;
        ASSERT_TRUE(CladeLog::parse(c.text, kTaxa, clade, message)) << message;
        clades.push_back(clade);
    }
    CladeLog log(clades);
    const std::vector<std::string> columns = log.columns();
    ASSERT_EQ(columns.size(), 2 * cases.size());
    EXPECT_EQ(columns[0], "age(ab)");
    EXPECT_EQ(columns[1], "monophyletic(ab)");
    std::vector<double> values;
    log.append(tree, values);
    // Stops here on a wrong size, since the loop below indexes two values per clade: "ac", at i =
    // 3, reads values[6] and values[7].
    ASSERT_EQ(values.size(), 2 * cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(values[2 * i], cases[i].age) << cases[i].text;
        EXPECT_EQ(values[2 * i + 1], cases[i].monophyletic) << cases[i].text;
    }
}

TEST(CladeLogTest, RefusesWhatIsNotAClade) {
    // An empty piece between commas counts as a taxon with an empty name, so "x=a,,b" fails the
    // lookup, not the format check.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"ab", "Error: --log-clade expects NAME=TAXON,TAXON,..., found \"ab\""},
        {"=a,b", "Error: --log-clade expects NAME=TAXON,TAXON,..., found \"=a,b\""},
        {"x=a,z", "Error: --log-clade \"x\": the taxon \"z\" is not in the alignment"},
        {"x=a,a", "Error: --log-clade \"x\": the taxon \"a\" is given twice"},
        {"x=a", "Error: --log-clade \"x\": a clade needs at least two taxa"},
        {"x=a,,b", "Error: --log-clade \"x\": the taxon \"\" is not in the alignment"},
    };
    for (const auto& c : cases) {
        CladeLog::Clade clade;
        std::string message;
        EXPECT_FALSE(CladeLog::parse(c.first, kTaxa, clade, message)) << c.first;
        EXPECT_EQ(message, c.second);
    }
}

}  // namespace
