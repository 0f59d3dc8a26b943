/*
 * Exercises TreeSummary on small sets of trees whose clades, ages and topologies can be worked out
 * by hand. Files go in through addText() or add(), each with its burn-in fraction; finish() comes
 * next and reports a fault found in them; tables, summary tree and split frequencies are asked for
 * after that. kRun1 and kRun2 serve several tests with the same six kept trees. Further tests
 * cover ties, thinning of long samples, refused input, thread counts and trees without ages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "summary/TreeDiagram.h"
#include "summary/TreeLogReader.h"
#include "summary/TreeSummary.h"
#include "support/TestSupport.h"

using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

// Two chains of four trees each; with burn-in 0.25 the first tree of each is dropped (its clades
// A,C and B,D must not appear). The kept trees, with their clades and ages:
//   run1: ((A,B)@1,(C,D)@0.5)@2   ((A,B)@1,(C,D)@1.5)@3   (((A,B)@0.5,C)@2,D)@3
//   run2: ((A,B)@1,(C,D)@0.25)@2  (((A,B)@1,C)@1.5,D)@2   (((A,B)@2,D)@3,C)@4
// run2 is Newick with its taxa in another order, so taxa are matched by name.
const char* const kRun1 =
    "#NEXUS\nBegin taxa;\n\tDimensions ntax=4;\n\tTaxlabels\n\t\tA\n\t\tB\n\t\tC\n\t\tD\n\t\t;\n"
    "End;\nBegin trees;\n\tTranslate\n\t\t1 A,\n\t\t2 B,\n\t\t3 C,\n\t\t4 D\n\t\t;\n"
    "tree STATE_0 = [&R] ((1:1,3:1):1,(2:1,4:1):1);\n"
    "tree STATE_10 = [&R] ((1:1,2:1):1,(3:0.5,4:0.5):1.5);\n"
    "tree STATE_20 = [&R] ((1:1,2:1):2,(3:1.5,4:1.5):1.5);\n"
    "tree STATE_30 = [&R] (((1:0.5,2:0.5):1.5,3:2):1,4:3);\nEnd;\n";
const char* const kRun2 =
    "((D:1,B:1):1,(C:1,A:1):1);\n"
    "((D:0.25,C:0.25):1.75,(B:1,A:1):1);\n"
    "(((B:1,A:1):0.5,C:1.5):0.5,D:2);\n"
    "(((A:2,B:2):1,D:3):1,C:4);\n";

// Only hands the text over: a fault in it comes out at finish().
void addOrFail(TreeSummary& summary, const std::string& text, const std::string& name,
               double burnin) {
    summary.addText(text, name, burnin);
}

// Returns nothing because ASSERT needs a void function. A failed ASSERT leaves this helper only;
// the calling test goes on.
void finishOrFail(TreeSummary& summary) {
    std::string message;
    ASSERT_TRUE(summary.finish(message)) << message;
}

TEST(TreeSummary, CladesTopologiesAndSplitFrequenciesByHand) {
    TreeSummary s;
    addOrFail(s, kRun1, "run1.trees", 0.25);
    addOrFail(s, kRun2, "run2.tre", 0.25);
    finishOrFail(s);
    EXPECT_EQ(s.numberOfTrees(), 6u);
    EXPECT_EQ(s.numberOfTopologies(), 3u);
    EXPECT_EQ(s.taxa(), (std::vector<std::string>{"A", "B", "C", "D"}));
    ASSERT_EQ(s.files().size(), 2u);
    // trees counts what was read, before burn-in: 0.25 * 4 = 1 tree is dropped from each file,
    // which leaves the 3 + 3 counted above.
    EXPECT_EQ(s.files()[1].trees, 4u);
    EXPECT_EQ(s.files()[1].discarded, 1u);

    // Rows stand in the order expected of clades(), most frequent first. A,B has the ages 0.5, 1,
    // 1, 1, 1, 2: sum 6.5, median 1. With so few ages the 95% interval spans them all, hence 0.5
    // to 2. The root's ages 2, 2, 2, 3, 3, 4 give the median (2 + 3) / 2 = 2.5.
    const struct {
        std::vector<std::string> taxa;
        std::size_t count;
        double mean, median, low, high;
    } expected[] = {
        {{"A", "B"}, 6, 6.5 / 6.0, 1.0, 0.5, 2.0},
        {{"A", "B", "C", "D"}, 6, 16.0 / 6.0, 2.5, 2.0, 4.0},
        {{"C", "D"}, 3, 2.25 / 3.0, 0.5, 0.25, 1.5},
        {{"A", "B", "C"}, 2, 1.75, 1.75, 1.5, 2.0},
        {{"A", "B", "D"}, 1, 3.0, 3.0, 3.0, 3.0},
    };
    const std::vector<TreeSummary::Clade> all = s.clades(0.0);
    ASSERT_EQ(all.size(), 5u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].taxa, expected[i].taxa) << i;
        EXPECT_EQ(all[i].count, expected[i].count) << i;
        EXPECT_EQ(all[i].probability, double(expected[i].count) / 6.0) << i;
        // Exact comparison works because the ages are multiples of 0.25 and add up without
        // rounding, leaving a single division.
        EXPECT_EQ(all[i].ageMean, expected[i].mean) << i;
        EXPECT_EQ(all[i].ageMedian, expected[i].median) << i;
        EXPECT_EQ(all[i].ageHpdLow, expected[i].low) << i;
        EXPECT_EQ(all[i].ageHpdHigh, expected[i].high) << i;
    }
    EXPECT_EQ(s.clades(0.2).size(), 4u);  // A,B,D at 1/6 drops out

    // The set takes topologies from the most frequent down until their share reaches the level:
    // 3/6, then 5/6, so 0.95 needs the third as well.
    const std::vector<TreeSummary::Topology> set = s.credibleSet(0.95);
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(set[0].newick, "((A,B),(C,D));");
    EXPECT_EQ(set[0].count, 3u);
    EXPECT_EQ(set[1].newick, "(((A,B),C),D);");
    EXPECT_EQ(set[2].newick, "(((A,B),D),C);");
    EXPECT_EQ(s.credibleSet(0.5).size(), 1u);  // the first topology alone holds 0.5
    EXPECT_EQ(s.credibleSet(0.51).size(), 2u);

    // Per-file frequencies: A,B 1 and 1; C,D 2/3 and 1/3; A,B,C 1/3 and 1/3; A,B,D 0 and 1/3.
    const double sd = std::sqrt(2.0 * (1.0 / 6.0) * (1.0 / 6.0));
    // sd belongs to two frequencies 1/3 apart, each 1/6 from their mean, with the divisor n - 1 =
    // 1. A clade counts if it reaches the threshold in at least one file: at 0.5, C,D stays
    // through its 2/3 in run1, while A,B,C and A,B,D fall out. The clade of all taxa is left out,
    // so four clades remain at 0.1.
    EXPECT_DOUBLE_EQ(s.asdsf(0.1), (0.0 + sd + 0.0 + sd) / 4.0);
    EXPECT_DOUBLE_EQ(s.asdsf(0.5), (0.0 + sd) / 2.0);

    TreeSummary one;
    addOrFail(one, kRun1, "run1.trees", 0.25);
    finishOrFail(one);
    // With one file there is nothing to compare. The result is NaN and not 0, which would read as
    // perfect agreement.
    EXPECT_TRUE(std::isnan(one.asdsf()));
}

TEST(TreeSummary, MaximumCladeCredibilityTreeWithMeanOrMedianAges) {
    TreeSummary s;
    addOrFail(s, kRun1, "run1.trees", 0.25);
    addOrFail(s, kRun2, "run2.tre", 0.25);
    finishOrFail(s);
    // ((A,B),(C,D)) has the product 1 * 1 * 1/2; ((A,B),C),D) only 1 * 1 * 1/3.
    for (HeightKind kind : {HeightKind::mean, HeightKind::median}) {
        // The kind decides only each node's age; topology, mean, median and interval are the same
        // in both rounds.
        const SummaryTree t = s.summaryTree(kind);
        ASSERT_EQ(t.nodes.size(), 7u);
        const SummaryTree::Node& root = t.nodes[t.root()];
        ASSERT_EQ(root.children.size(), 2u);
        const SummaryTree::Node& ab = t.nodes[root.children[0]];
        const SummaryTree::Node& cd = t.nodes[root.children[1]];
        EXPECT_EQ(ab.children, (std::vector<int>{0, 1}));
        EXPECT_EQ(cd.children, (std::vector<int>{2, 3}));
        EXPECT_EQ(cd.posterior, 0.5);
        EXPECT_EQ(cd.heightMean, 0.75);
        EXPECT_EQ(cd.heightMedian, 0.5);
        EXPECT_EQ(cd.hpdLow, 0.25);
        EXPECT_EQ(cd.hpdHigh, 1.5);
        EXPECT_EQ(root.age, kind == HeightKind::mean ? 16.0 / 6.0 : 2.5);
        EXPECT_EQ(ab.age, kind == HeightKind::mean ? 6.5 / 6.0 : 1.0);
    }
}

TEST(TreeSummary, TiesGoToTheTreeSampledFirst) {
    // Two topologies, each once: the same product of clade probabilities.
    const struct {
        const char* trees;
        const char* partner;  // of A in the summary tree
        const char* newick;
    } cases[] = {
        {"((A:1,B:1):1,C:2);\n((C:1,A:1):1,B:2);\n", "B", "((A,B),C);"},
        {"((A:1,C:1):1,B:2);\n((B:1,A:1):1,C:2);\n", "C", "((A,C),B);"},
    };
    // Both texts hold the same two topologies in opposite order, so a winner chosen by name
    // instead of by position would fail one of them.
    for (const auto& c : cases) {
        TreeSummary s;
        addOrFail(s, c.trees, "tie.tre", 0.0);
        finishOrFail(s);
        const SummaryTree t = s.summaryTree();
        // The pair is children[1] because the summary tree lists the lone tip before it, unlike
        // the Newick text of credibleSet().
        const SummaryTree::Node& pair = t.nodes[t.nodes[t.root()].children[1]];
        EXPECT_EQ(t.taxa[pair.children[0]], "A") << c.trees;
        EXPECT_EQ(t.taxa[pair.children[1]], c.partner) << c.trees;
        EXPECT_EQ(s.credibleSet(1.0).front().newick, c.newick);
    }
}

TEST(TreeSummary, AParentYoungerOnAverageThanItsChildIsRaisedToIt) {
    // A,B (in two trees, at 2.75) is older on average than the root (3, 3, 0.25: mean 6.25 / 3):
    // the summary tree keeps the root at 2.75, its statistics as they are, no branch negative.
    TreeSummary s;
    addOrFail(s,
              "((A:2.75,B:2.75):0.25,C:3);\n((A:2.75,B:2.75):0.25,C:3);\n"
              "((A:0.125,C:0.125):0.125,B:0.25);\n",
              "raise.tre", 0.0);
    finishOrFail(s);
    const SummaryTree t = s.summaryTree(HeightKind::mean);
    const SummaryTree::Node& root = t.nodes[t.root()];
    EXPECT_EQ(root.heightMean, 6.25 / 3.0);
    EXPECT_EQ(root.age, 2.75);
    std::ostringstream nexus;
    TreeSummary::writeSummaryTree(nexus, t);
    // The branch above A,B becomes 2.75 - 2.75 = 0; a closing bracket follows it because the pair
    // is the last child.
    EXPECT_NE(nexus.str().find("height_95%_HPD={2.75,2.75}]:0)"), std::string::npos) << nexus.str();
    EXPECT_EQ(nexus.str().find(":-"), std::string::npos);
}

TEST(TreeSummary, SummaryTreeFileReadsBackWithItsAnnotations) {
    TreeSummary s;
    addOrFail(s, kRun1, "run1.trees", 0.25);
    addOrFail(s, kRun2, "run2.tre", 0.25);
    finishOrFail(s);
    std::ostringstream out;
    TreeSummary::writeSummaryTree(out, s.summaryTree(HeightKind::mean));
    const std::string text = out.str();
    EXPECT_EQ(text.substr(0, text.find("tree TREE1")),
              "#NEXUS\nBegin taxa;\n\tDimensions ntax=4;\n\tTaxlabels\n\t\tA\n\t\tB\n\t\tC\n\t\tD\n"
              "\t\t;\nEnd;\nBegin trees;\n\tTranslate\n\t\t1 A,\n\t\t2 B,\n\t\t3 C,\n\t\t4 D\n\t\t;"
              "\n");
    // This is the node C,D. Mean and median are both written, whichever kind was asked for, and
    // the colon starts its branch length.
    EXPECT_NE(text.find(")[&posterior=0.5,height_mean=0.75,height_median=0.5,height_95%_HPD={0.25,"
                        "1.5}]:"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.substr(text.size() - 7), ";\nEnd;\n");
    std::istringstream in(text);
    TreeLogReader reader(in, "summary.tre");
    TreeSample tree;
    ASSERT_TRUE(reader.next(tree)) << reader.message();
    // The reader rebuilds ages by adding up branch lengths, which were written as differences of
    // ages, so the last bits may shift and a tolerance is needed.
    EXPECT_NEAR(tree.age[tree.root()], 16.0 / 6.0, 1e-12);
    EXPECT_NEAR(tree.age[tree.parent[0]], 6.5 / 6.0, 1e-12);
    EXPECT_NEAR(tree.age[tree.parent[2]], 0.75, 1e-12);
    // The file holds one tree: false with an empty message means the end of the input, not a
    // fault.
    EXPECT_FALSE(reader.next(tree));
    EXPECT_EQ(reader.message(), "");
}

TEST(TreeSummary, NamesThatAreNotPlainWordsAreQuoted) {
    const struct {
        // name goes in and word must come out. Dots, hyphens and underscores leave a name plain; a
        // blank, comma or quote forces quotes, and a quote inside them is doubled.
        const char* name;
        const char* word;
    } cases[] = {{"Homo_sapiens-1.2", "Homo_sapiens-1.2"},
                 {"Homo sapiens", "'Homo sapiens'"},
                 {"O'Brien", "'O''Brien'"},
                 {"a,b", "'a,b'"},
                 {"", "''"}};
    for (const auto& c : cases) EXPECT_EQ(TreeSummary::nexusName(c.name), c.word) << c.name;
}

TEST(TreeSummary, AgesOfAFrequentCladeAreThinnedEvenly) {
    // A,B at age i in tree i. The mean always uses every age. One file of 10,000 trees: the
    // median and interval use the 5,000 even ages kept after the sample reached 8,192. Two files
    // of 6,000 each: each keeps all its ages, the pooled 12,000 are halved to the even ones.
    auto trees = [](int from, int to) {
        std::string text;
        // Tree i joins A and B at i and has its root at i + 1, where C's branch of i + 1 brings
        // all tips level. Without that these unmarked trees would count as untimed and have no
        // ages.
        for (int i = from; i < to; ++i) {
            text += "((A:" + std::to_string(i) + ",B:" + std::to_string(i) +
                    "):1,C:" + std::to_string(i + 1) + ");\n";
        }
        return text;
    };
    const struct {
        std::vector<std::string> files;
        // The even ages 0 to 9998 have 4998 and 5000 in the middle, so the median is 4999. The
        // interval holds 95% of the 5,000, and since all runs of 4,750 neighbours are equally
        // wide, the lowest is expected: 0 to 9498. With 6,000 ages kept it is 5,700 of them, 0 to
        // 11398.
        double mean, median, low, high;
    } cases[] = {
        {{trees(0, 10000)}, 4999.5, 4999.0, 0.0, 9498.0},
        {{trees(0, 6000), trees(6000, 12000)}, 5999.5, 5999.0, 0.0, 11398.0},
    };
    for (const auto& c : cases) {
        TreeSummary s;
        for (const std::string& f : c.files) addOrFail(s, f, "many.tre", 0.0);
        finishOrFail(s);
        const TreeSummary::Clade ab = s.clades(0.0)[0];
        ASSERT_EQ(ab.taxa, (std::vector<std::string>{"A", "B"}));
        EXPECT_EQ(ab.ageMean, c.mean);
        EXPECT_EQ(ab.ageMedian, c.median);
        EXPECT_EQ(ab.ageHpdLow, c.low);
        EXPECT_EQ(ab.ageHpdHigh, c.high);
    }
}

TEST(TreeSummary, RefusesFilesItCannotSummarise) {
    ScratchDirectory dir;
    const std::string abc = "((A,B),C);\n";
    const struct {
        std::string second;
        std::string message;
    } cases[] = {
        {"((A,B),D);\n",
         "Error: \"second.tre\": its trees hold the taxon \"D\", which the trees of \"first.tre\" "
         "do not"},
        {"(A,B);\n",
         "Error: \"second.tre\": its trees lack the taxon \"C\" of the trees of "
         "\"first.tre\""},
        {"#NEXUS\nbegin trees;\nend;\n", "Error: \"second.tre\" holds no trees"},
        {"((A,B),C);\n((A,B),C\n",
         "Error: \"second.tre\" line 2: the file ends inside tree 2: the tree is cut off"},
    };
    for (const auto& c : cases) {
        TreeSummary s;
        s.addText(abc, "first.tre", 0.1);
        s.addText(c.second, "second.tre", 0.1);
        std::string message;
        EXPECT_FALSE(s.finish(message));
        EXPECT_EQ(message, c.message);
    }
    // These paths go through add(), which reads from disk. On Linux a directory can be opened for
    // reading, so it takes a check of its own to name it as one.
    const struct {
        std::string path;
        std::string message;
    } files[] = {
        {dir.file("none.tre"), "Error: cannot open the tree log \"" + dir.file("none.tre") +
                                   "\": No such file or directory"},
        {dir.path(), "Error: \"" + dir.path() + "\" is a directory, not a tree log"},
        // A name with a line feed stays on the message's one line.
        {dir.file("two\nlines.tre"), "Error: cannot open the tree log \"" + dir.path() +
                                         "/two\\nlines.tre\": No such file or directory"},
    };
    for (const auto& f : files) {
        TreeSummary s;
        s.add(f.path, 0.1);
        std::string message;
        EXPECT_FALSE(s.finish(message));
        EXPECT_EQ(message, f.message);
    }
}

TEST(TreeSummary, SameBitsOnOneThreadOrMany) {
    // Files are read on threads of their own and merged in file order: the tables and the
    // summary tree must not depend on how many threads did it.
    std::string third;
    // A and C join at 0.1 * i, B and D at 1, and both sides put the root at 0.1 * i + 0.3: for i =
    // 100, 10 + 0.3 and 1 + 9.3. Below i = 7 the last length is negative, but those trees are
    // among the 75 dropped as burn-in. Tenths are inexact in binary, so their sum depends on the
    // order of adding, which lets a changed merge order show.
    for (int i = 0; i < 300; ++i)
        third += "((A:" + std::to_string(0.1 * i) + ",C:" + std::to_string(0.1 * i) +
                 "):0.3,(B:1,D:1):" + std::to_string(0.1 * i - 0.7) + ");\n";
    std::string outputs[2];
    for (unsigned threads : {1u, 3u}) {
        TreeSummary s;
        s.addText(kRun1, "run1.trees", 0.25);
        s.addText(kRun2, "run2.tre", 0.25);
        s.addText(third, "run3.tre", 0.25);
        std::string message;
        ASSERT_TRUE(s.finish(message, threads)) << message;
        // The results are compared as text. printTsv() writes numbers as long as
        // 1.0833333333333333, so a change in the last bits of a mean would show.
        std::ostringstream out;
        s.printTsv(out);
        TreeSummary::writeSummaryTree(out, s.summaryTree(HeightKind::median));
        out << s.asdsf();
        outputs[threads == 1 ? 0 : 1] = out.str();
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}

TEST(TreeSummary, TablesAsTextAndTabSeparated) {
    TreeSummary s;
    addOrFail(s, kRun1, "run1.trees", 0.25);
    addOrFail(s, kRun2, "run2.tre", 0.25);
    finishOrFail(s);
    std::ostringstream tsv;
    s.printTsv(tsv);
    // This form gives the mean and the interval but no median. Clades and topologies are two
    // tables with an empty line between them, and both list rare entries down to 1/6.
    EXPECT_EQ(tsv.str(),
              "clade\tprobability\tage_mean\tage_hpd_low\tage_hpd_high\n"
              "A,B\t1\t1.0833333333333333\t0.5\t2\n"
              "A,B,C,D\t1\t2.6666666666666665\t2\t4\n"
              "C,D\t0.5\t0.75\t0.25\t1.5\n"
              "A,B,C\t0.3333333333333333\t1.75\t1.5\t2\n"
              "A,B,D\t0.16666666666666666\t3\t3\t3\n"
              "\ntopology\tcount\tprobability\n"
              "((A,B),(C,D));\t3\t0.5\n"
              "(((A,B),C),D);\t2\t0.3333333333333333\n"
              "(((A,B),D),C);\t1\t0.16666666666666666\n");
    std::ostringstream text;
    s.printText(text);
    EXPECT_NE(text.str().find("Trees: 6 after burn-in from 2 files, 3 topologies, 4 taxa\n"
                              "  run1.trees: 4 trees, the first discarded as burn-in\n"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("0.5          0.75        [0.25, 1.5]               C,D\n"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find("95% credible set of topologies: 3 topologies\n"), std::string::npos);
    // Two of four clades deviate by 0.235702, so the average is 0.471405 / 4, printed to six
    // digits.
    EXPECT_NE(text.str().find("split frequencies (clades of frequency >= 0.1 in a file): 0.117851"),
              std::string::npos);
}

// Ages are summarised only for time trees: [&R], or unmarked with every tip at the present.
// MrBayes's trees without a clock ([&U]) and Newick trees of substitutions (tips at different
// depths) give clades without ages and a summary tree without heights or branch lengths; a
// dated-tip tree marked [&R] keeps its ages.
TEST(TreeSummary, AgesOnlyForTimeTrees) {
    const char* const nexus = "#NEXUS\nBegin trees;\n";
    const struct {
        std::string text;
        // unrooted counts the trees marked [&U] and is part of untimed; the rest of untimed are
        // unmarked trees with tips at different depths. In the last case the first tree has A at
        // depth 0.2 but B and C at 0.3, and the second is untimed by its mark although its tips
        // are level: 2 and 1.
        std::size_t untimed, unrooted;
        const char* note;
    } cases[] = {
        {kRun1, 0, 0, ""},
        {std::string(nexus) + "tree t = [&R] ((A:1,B:2):1,C:3);\nEnd;\n", 0, 0, ""},
        {std::string(nexus) +
             "tree g1 = [&U] ((A:1,B:1):1,C:2);\ntree g2 = [&R] ((A:1,B:1):1,C:2);\nEnd;\n",
         1, 1,
         "No ages: 1 of the 2 kept trees are not time trees (marked [&U]), so the clades are "
         "given without ages and the summary tree without heights or branch lengths."},
        {"((A:0.1,B:0.2)95:0.1,C:0.3);\n[&U] ((A:1,B:1):1,C:2);\n", 2, 1,
         "No ages: 2 of the 2 kept trees are not time trees (1 marked [&U], 1 with tips at "
         "different depths), so the clades are given without ages and the summary tree without "
         "heights or branch lengths."},
    };
    for (const auto& c : cases) {
        TreeSummary s;
        addOrFail(s, c.text, "t.trees", 0.0);
        finishOrFail(s);
        EXPECT_EQ(s.numberOfUntimedTrees(), c.untimed) << c.text;
        EXPECT_EQ(s.numberOfUnrootedTrees(), c.unrooted) << c.text;
        EXPECT_EQ(s.untimedNote(), c.note) << c.text;
        // One untimed tree takes the ages from the whole summary, as in the third case, where g2
        // alone would have them.
        const bool timed = c.untimed == 0;
        EXPECT_EQ(s.timeTrees(), timed);
        const TreeSummary::Clade root = s.clades(0.05).front();
        EXPECT_EQ(std::isnan(root.ageMean), !timed) << c.text;
        const SummaryTree tree = s.summaryTree();
        EXPECT_EQ(tree.timeTree, timed);
        std::ostringstream file, text, tsv;
        TreeSummary::writeSummaryTree(file, tree);
        s.printText(text);
        s.printTsv(tsv);
        // The prefix "tree TREE1 = " has 13 characters, so the rooting mark has to start at
        // position 13. Were the line absent, find() would give npos and substr() would throw.
        const std::string treeLine = file.str().substr(file.str().find("tree TREE1 = "));
        if (timed) {
            EXPECT_EQ(treeLine.find("[&R] ("), 13u) << treeLine;
            EXPECT_NE(text.str().find("age mean"), std::string::npos);
            continue;
        }
        // Only topology, posteriors and the mark are left: no heights, and no colon that would
        // start a branch length.
        EXPECT_EQ(treeLine, "tree TREE1 = [&U] (3,(1,2)[&posterior=1])[&posterior=1];\nEnd;\n");
        EXPECT_NE(text.str().find("\n" + s.untimedNote() + "\n"), std::string::npos) << text.str();
        EXPECT_EQ(text.str().find("age mean"), std::string::npos) << text.str();
        // The three age columns stay but are empty, so the row keeps its five fields and no NaN is
        // printed.
        EXPECT_NE(tsv.str().find("\nA,B\t1\t\t\t\n"), std::string::npos) << tsv.str();
        // drawn as a cladogram, without an axis of ages
        const std::string svg = TreeDiagram::svg(tree, 600);
        EXPECT_NE(svg.find("not time trees"), std::string::npos);
        // The clade ages are NaN here, and a coordinate computed from one would be written as nan.
        EXPECT_EQ(svg.find("nan"), std::string::npos);
    }
}

}  // namespace
