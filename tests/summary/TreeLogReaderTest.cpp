/*
 * Runs TreeLogReader over tree logs held in strings, from NEXUS dialects to bare Newick lines.
 * next() fills one TreeSample at a time until it returns false; message() is then empty at the end
 * of the input and holds the error otherwise. readAll() does this for several tests, turns the
 * trees into comparable text with describe(), and counts them again with skip() on a second
 * reader. Other tests drive a reader directly to look at exact ages, rooting marks or input that
 * crosses its buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "summary/TreeLogReader.h"

namespace {

// A tree as its clades, each "taxa sorted and joined by , @ age", sorted: the same text for the
// same tree however the file wrote it.
std::string describe(const TreeSample& tree, const std::vector<std::string>& taxa) {
    const int nodes = tree.numberOfNodes();
    // below[v] gathers the names of the tips under node v. One pass in index order is enough
    // because a parent has a higher index than its children, so below[v] is complete when v is
    // reached.
    std::vector<std::vector<std::string>> below(nodes);
    for (int t = 0; t < tree.tips; ++t) below[t].push_back(taxa[t]);
    std::vector<std::string> clades;
    for (int v = 0; v < nodes; ++v) {
        std::sort(below[v].begin(), below[v].end());
        if (v >= tree.tips) {
            std::ostringstream s;
            for (std::size_t i = 0; i < below[v].size(); ++i) s << (i ? "," : "") << below[v][i];
            // Ages print with the stream's default six significant digits, so a difference in the
            // last bits does not show here; the tests of exact ages compare tree.age itself.
            s << "@" << tree.age[v];
            clades.push_back(s.str());
        }
        if (tree.parent[v] >= 0)
            below[tree.parent[v]].insert(below[tree.parent[v]].end(), below[v].begin(),
                                         below[v].end());
    }
    // A comma sorts before @, so a clade comes ahead of a smaller one that it extends: A,B,C d,D@2
    // stands before A,B@1, as in kTwoTrees.
    std::sort(clades.begin(), clades.end());
    std::string out;
    for (const std::string& c : clades) out += c + " ";
    return out;
}

// What reading one text yields. After a fault, trees holds those delivered before it and message
// is not empty.
struct ReadResult {
    std::vector<std::string> trees;  // described
    std::vector<std::string> names;
    std::vector<std::string> taxa;
    std::string message;
    std::size_t skipped = 0;  // trees counted by skip()
};

ReadResult readAll(const std::string& text) {
    ReadResult r;
    {
        std::istringstream in(text);
        TreeLogReader reader(in, "run.trees");
        TreeSample tree;
        // The same TreeSample is refilled by each next(), so its description and name are copied
        // out before the following call.
        while (reader.next(tree)) {
            // Invariants: tips first, inner nodes in post-order, the root last.
            for (int v = 0; v + 1 < tree.numberOfNodes(); ++v) EXPECT_GT(tree.parent[v], v);
            EXPECT_EQ(tree.parent[tree.root()], -1);
            // taxa() is asked for only after next(), because without Taxlabels or Translate the
            // names come from the first tree.
            r.trees.push_back(describe(tree, reader.taxa()));
            r.names.push_back(tree.name);
        }
        r.taxa = reader.taxa();
        r.message = reader.message();
    }
    // A fresh stream and reader, since the first pair has used up its input. The dialect test
    // expects skip() to count as many trees as next() delivers.
    std::istringstream in(text);
    TreeLogReader counter(in, "run.trees");
    while (counter.skip()) ++r.skipped;
    return r;
}

// What describe() gives for the two trees. In the first, A and B join at 1, C d and D at 0.5, and
// the root is at 2; in the second, C d joins A,B at 2 and D joins them at 3.
const char* const kTwoTrees[] = {"A,B,C d,D@2 A,B@1 C d,D@0.5 ", "A,B,C d,D@3 A,B,C d@2 A,B@1 "};

TEST(TreeLogReader, ReadsTheSameTreesFromEveryDialect) {
    // The same two trees as quorvanta-mcmc, BEAST 2 and MrBayes write them, without Translate,
    // with comments everywhere, as Newick lines; a fault in any dialect's handling changes a tree.
    const struct {
        const char* what;
        const char* text;
    } cases[] = {
        {"taxa block, Translate, [&R]",
         "#NEXUS\nBegin taxa;\n\tDimensions ntax=4;\n\tTaxlabels\n\t\tA\n\t\tB\n\t\t'C d'\n\t\tD\n"
         "\t\t;\nEnd;\nBegin trees;\n\tTranslate\n\t\t1 A,\n\t\t2 B,\n\t\t3 'C d',\n\t\t4 D\n\t\t;"
         "\ntree STATE_0 = [&R] ((1:1,2:1):1,(3:0.5,4:0.5):1.5);\n"
         "tree STATE_10 = [&R] (((1:1,2:1):1,3:2):1,4:3);\nEnd;\n"},
        {"BEAST 2: node annotations, no taxa block, keys in another order",
         "#NEXUS\n\nBegin trees;\n\tTranslate\n\t\t1 D,\n\t\t2 'C d',\n\t\t3 B,\n\t\t4 A\n;\n"
         "tree STATE_0 = [&lnP=-12.5,posterior=-12.5] ((4[&rate=1.0]:1.0,3[&rate=1.0]:1.0)[&rate=2]"
         ":1.0,(2[&rate=1]:0.5,1[&rate=1]:0.5)[&rate=1]:1.5)[&rate=1];\n"
         "tree STATE_10 = [&lnP=-1] (((4:1.0,3:1.0):1.0,2:2.0):1.0,1:3.0);\nEnd;\n"},
        {"MrBayes: [ID] comment, [&U], gen names, support labels, lower case",
         "#nexus\n[ID: 3866120158]\nbegin trees;\n   translate\n       1 A,\n       2 B,\n"
         "       3 'C d',\n       4 D;\n   tree gen.0 = [&U] "
         "((1:1,2:1)0.9:1,(3:5e-1,4:0.5)1:1.5);\n"
         "   tree gen.10 = [&U] (((1:1,2:1):1,3:2.0e0):1,4:3);\nend;\n"},
        {"names in the trees, no Translate, nested comments and CRLF",
         "#NEXUS\r\nBEGIN TREES;\r\n[a [nested] comment]\r\nTREE * first = [&R] ((A:1,B:1):1,"
         "('C d':0.5,D[x]:0.5):1.5);\r\nutree second = (((A:1,B:1):1,'C d':2):1,D:3);\r\nEND;\r\n"},
        {"Newick, one tree per line, the last without ;",
         "((A:1,B:1):1,('C d':0.5,D:0.5):1.5);\n\n(((A:1,B:1):1,'C d':2):1,D:3)\n"},
        {"other blocks passed over, no final End;",
         "#NEXUS\nbegin assumptions; options deftype=unord; tree = (x); end;\n"
         "begin taxa; taxlabels A B 'C d' D; end;\nbegin trees;\n"
         "tree a = ((A:1,B:1):1,('C d':0.5,D:0.5):1.5);\ntree b = (((A:1,B:1):1,'C "
         "d':2):1,D:3);\n"},
    };
    for (const auto& c : cases) {
        const ReadResult r = readAll(c.text);
        EXPECT_EQ(r.message, "") << c.what;
        ASSERT_EQ(r.trees.size(), 2u) << c.what;
        EXPECT_EQ(r.trees[0], kTwoTrees[0]) << c.what;
        EXPECT_EQ(r.trees[1], kTwoTrees[1]) << c.what;
        EXPECT_EQ(r.skipped, 2u) << c.what;
        // The order of taxa follows the text (the BEAST 2 case lists D first), so only the set of
        // names is compared, on a sorted copy.
        std::vector<std::string> taxa = r.taxa;
        std::sort(taxa.begin(), taxa.end());
        EXPECT_EQ(taxa, (std::vector<std::string>{"A", "B", "C d", "D"})) << c.what;
    }
    EXPECT_EQ(readAll(cases[0].text).names, (std::vector<std::string>{"STATE_0", "STATE_10"}));
    // Newick lines carry no tree names, so the trees are named by their number from 1. Trees are
    // counted, not lines: the blank line between these two has no effect.
    EXPECT_EQ(readAll(cases[4].text).names, (std::vector<std::string>{"1", "2"}));
}

TEST(TreeLogReader, TaxaComeFromTaxlabelsThenTranslateThenTheFirstTree) {
    // Taxlabels win: the order is D, C, B, A although Translate starts with A.
    EXPECT_EQ(readAll("#NEXUS\nbegin taxa; taxlabels D C B A; end;\nbegin trees; translate 1 A, 2 "
                      "B, 3 C, 4 D; tree t = ((1,2),(3,4)); end;")
                  .taxa,
              (std::vector<std::string>{"D", "C", "B", "A"}));
    // Without Taxlabels the order of the Translate entries counts, not the order 3, 2, 1 of the
    // tips in the tree.
    EXPECT_EQ(
        readAll("#NEXUS\nbegin trees; translate 1 A, 2 B, 3 C; tree t = ((3,2),1); end;").taxa,
        (std::vector<std::string>{"A", "B", "C"}));
    // With neither, taxa are taken as they appear in the first tree. A doubled quote inside a
    // quoted name reads as one quote.
    EXPECT_EQ(readAll("((c,'it''s'),a);\n").taxa, (std::vector<std::string>{"c", "it's", "a"}));
}

TEST(TreeLogReader, AgesFromTheTipsUpOrBackFromTheFarthestTipAndPolytomiesStay) {
    // Dated tips keep their ages (A is 1 before the present); tips at the present are at 0 and
    // ages add up from them; a basal trichotomy is one node of three children; a tree without
    // lengths has every age 0.
    const ReadResult dated = readAll("((A:1,B:2):1,C:3);\n");
    ASSERT_EQ(dated.message, "");
    EXPECT_EQ(dated.trees[0], "A,B,C@3 A,B@2 ");
    {
        // Read again directly, because describe() leaves out the ages of the tips.
        std::istringstream in("((A:1,B:2):1,C:3);\n");
        TreeLogReader reader(in, "dated.tre");
        TreeSample tree;
        ASSERT_TRUE(reader.next(tree));
        // The tips take indices 0 to 2, then come the inner node and the root. A lies at depth 2
        // below the root, B and C at 3; counting back from 3 puts A at 1 and the node A,B at 3 - 1
        // = 2.
        EXPECT_EQ(tree.age, (std::vector<double>{1.0, 0.0, 0.0, 2.0, 3.0}));
    }
    {
        // Tips at the present: ages from the tips up, the oldest way (0.1 + 0.2 exceeds 0.3).
        std::istringstream in("((A:0.1,B:0.1):0.2,C:0.3);\n");
        TreeLogReader reader(in, "rounded.tre");
        TreeSample tree;
        ASSERT_TRUE(reader.next(tree));
        // A and B lie at depth 0.1 + 0.2, C at 0.3. This difference is mere rounding and must not
        // make C a dated tip, so its age has to be exactly 0 and the root takes the older sum.
        EXPECT_EQ(tree.age, (std::vector<double>{0.0, 0.0, 0.0, 0.1, 0.1 + 0.2}));
    }
    const ReadResult trichotomy = readAll("(A:1,B:1,(C:0.5,D:0.5):0.5);\n");
    EXPECT_EQ(trichotomy.trees[0], "A,B,C,D@1 C,D@0.5 ");
    EXPECT_EQ(readAll("((A,B),C);").trees[0], "A,B,C@0 A,B@0 ");
}

// [&R] and [&U] before a tree mark it; node annotations and other comments do not, and a mark
// belongs to its own tree only, also when that tree is passed over by skip().
TEST(TreeLogReader, ReadsTheRootingMarkOfEachTree) {
    using R = TreeSample::Rooting;
    // marks holds one entry per tree. In the first text [&U,x] follows a node of tree c, so c
    // stays unmarked; the [&u] of tree d counts although it is in lower case and another comment
    // stands between it and the tree.
    const struct {
        const char* text;
        std::vector<R> marks;
    } cases[] = {
        {"#NEXUS\nBegin trees;\ntree a = [&R] ((A:1,B:1):1,C:2);\ntree b = [&U] ((A,B),C);\n"
         "tree c = ((A[&rate=1],B)[&U,x],C);\ntree d = [&u] [comment] ((A,B),C);\nEnd;\n",
         {R::rooted, R::unrooted, R::unmarked, R::unrooted}},
        {"[&U] ((A,B),C);\n((A,B),C);\n[&r]((A,B),C);\n", {R::unrooted, R::unmarked, R::rooted}},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        TreeLogReader reader(in, "marks.trees");
        TreeSample tree;
        std::vector<R> marks;
        while (reader.next(tree)) marks.push_back(tree.rooting);
        EXPECT_EQ(reader.message(), "");
        EXPECT_EQ(marks, c.marks) << c.text;
        std::istringstream again(c.text);
        TreeLogReader skipping(again, "marks.trees");
        // The mark of a skipped tree must not reach the next one. In the second text the first
        // tree is [&U] and the second has no mark, so one left over would show as unrooted.
        ASSERT_TRUE(skipping.skip());
        ASSERT_TRUE(skipping.next(tree));
        EXPECT_EQ(tree.rooting, c.marks[1]) << c.text;
    }
}

TEST(TreeLogReader, ReadsTreesAcrossItsBufferBoundaries) {
    // 3,000 trees (about 200 kB) with long names and numbers: tokens fall across the 64 kB refills.
    std::string text = "#NEXUS\nbegin trees;\n";
    const std::string a(300, 'a'), b(300, 'b');
    // For i = 7 the tips a and b lie 7.25 + 1.5 = 8.75 below the root, so the root is at 8.75 and
    // the pair at 7.25. These fractions are exact in binary, which lets EXPECT_EQ compare the
    // ages.
    for (int i = 0; i < 3000; ++i)
        text += "tree t" + std::to_string(i) + " = ((" + a + ":" + std::to_string(i) + ".25," + b +
                ":" + std::to_string(i) + ".25):1.5,c:" + std::to_string(i) + ".75);\n";
    text += "end;\n";
    std::istringstream in(text);
    TreeLogReader reader(in, "big.trees");
    TreeSample tree;
    int count = 0;
    while (reader.next(tree)) {
        // After the three tips, node 3 is the pair and node 4 the root. The ages depend on the
        // tree's number, so a lost or garbled token shows at the tree where it happens.
        ASSERT_EQ(tree.age[4], count + 1.75) << count;
        ASSERT_EQ(tree.age[3], count + 0.25) << count;
        ++count;
    }
    EXPECT_EQ(reader.message(), "");
    EXPECT_EQ(count, 3000);
    EXPECT_EQ(reader.taxa()[0], a);
}

TEST(TreeLogReader, SaysWhereAndWhatIsWrong) {
    const std::string header =
        "#NEXUS\nbegin taxa;\ndimensions ntax=3;\ntaxlabels A B C;\nend;\nbegin trees;\n";
    const struct {
        std::string text;
        std::size_t treesBefore;
        const char* message;
    } cases[] = {
        {header + "translate 1 A, 2 B, 3 X;\n", 0,
         "Error: \"run.trees\" line 7: the Translate key \"3\" names \"X\", which is not among "
         "the Taxlabels"},
        {header + "translate 1 A, 2 B, 3 C;\ntree t = ((1,2),4);\n", 0,
         "Error: \"run.trees\" line 8: tree t: the tip \"4\" is neither a Translate key nor one "
         "of the file's taxa"},
        {header + "tree t1 = ((A,B),C);\ntree t2 = ((A,B),D);\n", 1,
         "Error: \"run.trees\" line 8: tree t2: the tip \"D\" is not one of the file's taxa"},
        {header + "tree t1 = ((A,B),C);\ntree t2 = (A,B);\n", 1,
         "Error: \"run.trees\" line 8: tree t2: the tree holds 2 of the 3 taxa; \"C\" is missing"},
        {header + "tree t = ((A,B),(C,A));\n", 0,
         "Error: \"run.trees\" line 7: tree t: the taxon \"A\" appears twice"},
        {header + "tree t1 = ((A,B),C);\ntree t2 = ((A:1,B:1):1,C:", 1,
         "Error: \"run.trees\" line 8: the file ends inside tree t2: the tree is cut off"},
        {header + "tree t = ((A,B),C)[&R;\nend;\n", 0,
         "Error: \"run.trees\" line 7: the file ends inside a comment opened on this line"},
        {header + "tree t = ((A:1,B:x1),C);\n", 0,
         "Error: \"run.trees\" line 7: tree t: the branch length \"x1\" is not a number"},
        {header + "tree t = ((A:1,B:nan),C);\n", 0,
         "Error: \"run.trees\" line 7: tree t: the branch length \"nan\" is not a number"},
        // Finite lengths whose sums overflow: an infinite height, and negative lengths that
        // put a tip infinitely far below the root.
        {header + "tree t = ((A:1e308,B:1e308):1e308,C:1);\n", 0,
         "Error: \"run.trees\" line 7: tree t: its branch lengths add up to more than the "
         "largest number"},
        {header + "tree t = ((A:-1e308,B:1):-1e308,C:1);\n", 0,
         "Error: \"run.trees\" line 7: tree t: its branch lengths add up to more than the "
         "largest number"},
        {header + "tree t = ((A,B),C));\n", 0,
         "Error: \"run.trees\" line 7: tree t: a \")\" outside any group"},
        {header + "tree t = (((A,B),C);\n", 0,
         "Error: \"run.trees\" line 7: tree t: the tree ends with 1 group still open"},
        {header + "tree t = ((A),B,C);\n", 0,
         "Error: \"run.trees\" line 7: tree t: a group with a single member"},
        // A quoted tree name may span lines; the message names it on one line.
        {header + "tree 'two\nlines' = ((A,B),C));\n", 0,
         "Error: \"run.trees\" line 8: tree \"two\\nlines\": a \")\" outside any group"},
        {header + "tree t ((A,B),C);\n", 0,
         "Error: \"run.trees\" line 7: expected \"=\" after the tree name \"t\", found \"(\""},
        {"#NEXUS\nbegin taxa; dimensions ntax=4; taxlabels A B C; end;\n", 0,
         "Error: \"run.trees\" line 2: Taxlabels lists 3 taxa, the Dimensions ntax=4"},
        {"((A,B),C);\n((A,B),C D);\n", 1,
         "Error: \"run.trees\" line 2: tree 2: expected \",\", \")\" or \";\", found \"D\""},
        {"((A,B),'C);\n", 0,
         "Error: \"run.trees\" line 1: the file ends inside a quoted name opened on this line"},
    };
    for (const auto& c : cases) {
        const ReadResult r = readAll(c.text);
        EXPECT_EQ(r.trees.size(), c.treesBefore) << c.text;
        EXPECT_EQ(r.message, c.message) << c.text;
    }
}

}  // namespace
