#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "summary/CalibratedClades.h"
#include "summary/TreeDiagram.h"
#include "summary/TreeSummary.h"
#include "support/TestSupport.h"

using testing_support::count;

namespace {

TEST(CalibratedClades, ParsesTheTextsOfTheAnalysisRecord) {
    const struct {
        std::string text;
        bool dated, ok;
        std::string name, density;
        std::vector<std::string> taxa;
        bool free, everyTaxon;
    } cases[] = {
        {"apes=Homo,Pan:lognormal(1.8,0.3,offset=4)",
         true,
         true,
         "apes",
         "lognormal(1.8,0.3,offset=4)",
         {"Homo", "Pan"},
         false,
         false},
        {"g=A,B,C:uniform(5,80),free",
         true,
         true,
         "g",
         "uniform(5,80)",
         {"A", "B", "C"},
         true,
         false},
        {"root=ALL:uniform(60,80)", true, true, "root", "uniform(60,80)", {}, false, true},
        {"pan=Pan_a,Pan_b", false, true, "pan", "", {"Pan_a", "Pan_b"}, false, false},
        {"apes=Homo,Pan", true, false, "", "", {}, false, false},  // no density
        {"=A,B:uniform(1,2)", true, false, "", "", {}, false, false},
        {"noname", false, false, "", "", {}, false, false},
        {"x=A,,B", false, false, "", "", {}, false, false},
        {"x=A,B:,free", true, false, "", "", {}, false, false},
    };
    for (const auto& c : cases) {
        CalibratedClades::Clade clade;
        ASSERT_EQ(CalibratedClades::parse(c.text, c.dated, clade), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(clade.name, c.name) << c.text;
        EXPECT_EQ(clade.density, c.density) << c.text;
        EXPECT_EQ(clade.taxa, c.taxa) << c.text;
        EXPECT_EQ(clade.free, c.free) << c.text;
        EXPECT_EQ(clade.everyTaxon, c.everyTaxon) << c.text;
    }
}

// Three kept trees of four taxa: (A,B) in all three, (C,D) in two, (A,C) in none. A calibration
// on (A,B), a constraint on (C,D) given as D,C, a free calibration on (A,C), one on ALL and one
// naming a taxon the trees lack. The table gives each clade's probability and ages as the clade
// table does; the summary tree's nodes carry the names, its NEXUS annotations and its drawing
// show them; a clade never sampled has no ages and marks no node. Would catch a clade found by
// the order of its taxa, the root missed for ALL, or a name put on the wrong node.
TEST(CalibratedClades, TabledAnnotatedAndDrawnAtTheirNodes) {
    TreeSummary summary;
    summary.addText(
        "((A:1,B:1):1,(C:0.5,D:0.5):1.5);\n((A:2,B:2):1,(C:1.5,D:1.5):1.5);\n"
        "(((A:0.5,B:0.5):1.5,C:2):1,D:3);\n",
        "run.trees", 0.0);
    std::string message;
    ASSERT_TRUE(summary.finish(message)) << message;

    CalibratedClades calibrated;
    for (const auto& [text, dated] :
         std::vector<std::pair<std::string, bool>>{{"ab=B,A:uniform(0.5,2)", true},
                                                   {"cd=D,C", false},
                                                   {"ac=A,C:exponential(1),free", true},
                                                   {"root=ALL:uniform(2,4)", true},
                                                   {"ax=A,X:uniform(1,2)", true}}) {
        CalibratedClades::Clade clade;
        ASSERT_TRUE(CalibratedClades::parse(text, dated, clade)) << text;
        calibrated.add(clade);
    }
    const std::vector<std::string> notes = calibrated.resolve(summary.taxa());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0],
              "Note: the calibration \"ax\" of the analysis names the taxon \"X\", which the trees "
              "do not hold; it is not shown");
    ASSERT_EQ(calibrated.clades().size(), 4u);

    const std::vector<std::vector<std::string>> cells = calibrated.cells(summary, ",");
    const TreeSummary::Clade ab = summary.clade({"A", "B"});
    const TreeSummary::Clade root = summary.clade({"A", "B", "C", "D"});
    const std::vector<std::vector<std::string>> expected = {
        {"ab", "uniform(0.5,2)", "1", TreeSummary::sixDigits(ab.ageMean),
         "[" + TreeSummary::sixDigits(ab.ageHpdLow) + ", " + TreeSummary::sixDigits(ab.ageHpdHigh) +
             "]",
         "A,B"},
        {"cd", "constraint", "0.666667", "1", "[0.5, 1.5]", "C,D"},
        {"ac", "exponential(1), free", "0", "NA", "NA", "A,C"},
        {"root", "uniform(2,4)", "1", TreeSummary::sixDigits(root.ageMean),
         "[" + TreeSummary::sixDigits(root.ageHpdLow) + ", " +
             TreeSummary::sixDigits(root.ageHpdHigh) + "]",
         "ALL (every taxon: the root)"},
    };
    EXPECT_EQ(cells, expected);
    EXPECT_DOUBLE_EQ(ab.ageMean, (1.0 + 2.0 + 0.5) / 3.0);

    std::ostringstream tsv;
    calibrated.printTsv(tsv, summary);
    EXPECT_NE(tsv.str().find("\ncd\tconstraint\t\t0.6666666666666666\t1\t0.5\t1.5\tC,D\n"),
              std::string::npos)
        << tsv.str();
    EXPECT_NE(tsv.str().find("\nac\tfree calibration\texponential(1)\t0\t\t\t\tA,C\n"),
              std::string::npos)
        << tsv.str();

    SummaryTree tree = summary.summaryTree();
    calibrated.mark(tree);
    std::vector<std::string> names;
    for (std::size_t v = 0; v < tree.nodes.size(); ++v) {
        if (!tree.nodes[v].calibration.empty()) names.push_back(tree.nodes[v].calibration);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ab", "cd", "root"}));
    EXPECT_EQ(tree.nodes[std::size_t(tree.root())].calibrationDensity, "uniform(2,4)");

    std::ostringstream nexus;
    TreeSummary::writeSummaryTree(nexus, tree);
    const std::string text = nexus.str();
    // Each name at the end of its own node's annotation.
    EXPECT_NE(text.find("},calibration=\"ab\",calibration_density=\"uniform(0.5,2)\"]"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("},constraint=\"cd\"]"), std::string::npos) << text;
    EXPECT_NE(text.find("},calibration=\"root\",calibration_density=\"uniform(2,4)\"];"),
              std::string::npos)
        << text;
    EXPECT_EQ(count(text, "calibration="), 2u);

    const std::string svg = TreeDiagram::svg(tree, 600);
    EXPECT_EQ(count(svg, "<circle class=\"calibration\""), 3u);
    EXPECT_EQ(count(svg, "fill=\"white\" stroke=\"#c0392b\""), 1u);  // the constraint: open
    EXPECT_NE(svg.find(">ab</text>"), std::string::npos);
    EXPECT_NE(svg.find(">cd</text>"), std::string::npos);
    EXPECT_EQ(svg.find(">ac</text>"), std::string::npos);
}

}  // namespace
