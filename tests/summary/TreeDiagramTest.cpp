/*
 * Checks the SVG text that TreeDiagram::svg() makes of a summary tree by counting its class
 * attributes and searching for labels. Newick text goes through TreeSummary to give the tree to
 * draw. The first test also has xmllint parse the drawing where that tool is installed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "summary/TreeDiagram.h"
#include "summary/TreeSummary.h"
#include "support/TestSupport.h"

using testing_support::count;
using testing_support::ProcessResult;
using testing_support::runProcess;
using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

SummaryTree summaryOf(const std::string& trees) {
    // finish() comes before summaryTree() and reports a fault in the text. EXPECT is used because
    // gtest's ASSERT macros return without a value, which a function with a result does not allow.
    TreeSummary s;
    s.addText(trees, "d.tre", 0.0);
    std::string message;
    EXPECT_TRUE(s.finish(message)) << message;
    return s.summaryTree();
}

TEST(TreeDiagram, DrawsEveryBranchIntervalLabelAndAnAxis) {
    // Names that must be escaped; ages up to 3 give the ticks 0, 0.5, ..., 3.
    const SummaryTree tree = summaryOf(
        "(('A&B':1,'<C>':1):1,(D:0.5,E:0.5):1.5);\n(('A&B':1,'<C>':1):2,(D:1.5,E:1.5):1.5);\n");
    const std::string svg = TreeDiagram::svg(tree, 600);
    EXPECT_EQ(count(svg, "class=\"branch\""), 6u + 3u);  // one per non-root node, one per inner
    EXPECT_EQ(count(svg, "class=\"hpd\""), 3u);
    EXPECT_EQ(count(svg, "class=\"posterior\""), 3u);
    EXPECT_EQ(count(svg, "class=\"tip\""), 4u);
    EXPECT_EQ(count(svg, "class=\"tick\""), 7u);
    EXPECT_NE(svg.find(">A&amp;B</text>"), std::string::npos);
    EXPECT_NE(svg.find(">&lt;C&gt;</text>"), std::string::npos);
    EXPECT_NE(svg.find(">1.00</text>"), std::string::npos);
    EXPECT_NE(svg.find(">0.5</text>"), std::string::npos);  // a tick label

    if (access("/usr/bin/xmllint", X_OK) != 0)
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    ScratchDirectory dir;
    writeFile(dir.file("tree.svg"), svg);
    const ProcessResult lint = runProcess("/usr/bin/xmllint", {"--noout", "tree.svg"}, dir.path());
    EXPECT_EQ(lint.exitStatus, 0) << lint.err;
}

TEST(TreeDiagram, DrawsADeepCaterpillarWithoutRecursion) {
    // Builds ((t0:1,t1:1):1,t2:2):1 and so on: tip i hangs i below its parent, so all tips end at
    // the present. The 20,000 tips in 19,999 groups give 39,999 nodes, a depth at which one call
    // per level could exhaust the stack.
    std::string newick(19999, '(');
    newick += "t0:1";
    for (int i = 1; i < 20000; ++i)
        newick += ",t" + std::to_string(i) + ":" + std::to_string(i) + "):1";
    const SummaryTree tree = summaryOf(newick + ";\n");
    ASSERT_EQ(tree.nodes.size(), 39999u);
    const std::string svg = TreeDiagram::svg(tree, 800);
    EXPECT_EQ(count(svg, "class=\"tip\""), 20000u);
}

}  // namespace
