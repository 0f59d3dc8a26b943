// quorvanta-summarize --trees, run as a user runs it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runProcess;
using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

// Three rooted trees whose tips are numbers resolved through the Translate block, so 3 is 'C c', a
// name that needs its quotes because of the space. STATE_0 groups A with 'C c'; STATE_10 and
// STATE_20 group A with B, at ages 1 and 0.5.
const char* const kChain1 =
    "#NEXUS\nBegin taxa;\n\tDimensions ntax=3;\n\tTaxlabels\n\t\tA\n\t\tB\n\t\t'C c'\n\t\t;\nEnd;\n"
    "Begin trees;\n\tTranslate\n\t\t1 A,\n\t\t2 B,\n\t\t3 'C c'\n\t\t;\n"
    "tree STATE_0 = [&R] ((1:1,3:1):1,2:2);\ntree STATE_10 = [&R] ((1:1,2:1):1,3:2);\n"
    "tree STATE_20 = [&R] ((1:0.5,2:0.5):2.5,3:3);\nEnd;\n";
// Plain Newick with the names written out and no NEXUS block. The first tree lists B before A, yet
// has to count as the same topology as STATE_10. The second groups A with 'C c'.
const char* const kChain2 = "((B:1,A:1):1,'C c':2);\n((A:1,'C c':1):0.5,B:1.5);\n";

TEST(TreeSummaryTool, SummarisesChainsAndWritesTheSummaryTreeAndItsDrawing) {
    ScratchDirectory dir;
    writeFile(dir.file("c1.trees"), kChain1);
    writeFile(dir.file("c2.tre"), kChain2);
    writeFile(dir.file("run.log"), "0\t1\t1\t\n10\t2\t1\t\n20\t3\t1\t\n");
    // A burn-in of 0.34 takes one tree off the first chain (0.34 * 3 = 1.02) and none off the
    // second (0.34 * 2 = 0.68), since part of a tree is not dropped. That leaves STATE_10,
    // STATE_20 and both trees of c2.tre.
    const ProcessResult r =
        runProcess(QUORVANTA_SUMMARIZE,
                   {"run.log", "--burnin", "0.34", "--trees", "c1.trees", "c2.tre",
                    "--summary-tree", "s.tre", "--heights", "median", "--tree-plot", "s.svg"},
                   dir.path());
    // Fatal on failure, because the checks below read files that exist only if the run succeeded.
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The parameter table first, then the trees: 2 + 2 kept, A,B in 3 of them at 1, 0.5, 1.
    EXPECT_NE(r.out.find("birth_rate"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Trees: 4 after burn-in from 2 files, 2 topologies, 3 taxa\n"),
              std::string::npos)
        << r.out;
    // A,B is in 3 of the 4 kept trees, hence 0.75, and its mean age is (1 + 0.5 + 1) / 3 =
    // 0.833333. The tree without the clade adds nothing to the mean.
    EXPECT_NE(r.out.find("0.75         0.833333    [0.5, 1]                  A,B\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Average standard deviation of split frequencies"), std::string::npos);
    const std::string tree = readFile(dir.file("s.tre"));
    EXPECT_EQ(tree.substr(0, 7), "#NEXUS\n");
    EXPECT_NE(tree.find("\t\t3 'C c'\n"), std::string::npos) << tree;
    // Median ages: A,B at 1 (of 1, 0.5, 1), the root at 2.
    EXPECT_NE(tree.find("[&posterior=0.75,height_mean=0.8333333333333334,height_median=1,"),
              std::string::npos)
        << tree;
    EXPECT_NE(readFile(dir.file("s.svg")).find("<svg"), std::string::npos);

    // Trees alone.
    const ProcessResult alone = runProcess(QUORVANTA_SUMMARIZE, {"--trees", "c2.tre"}, dir.path());
    EXPECT_EQ(alone.exitStatus, 0) << alone.err;
    EXPECT_EQ(alone.out.substr(0, 6), "Trees:");
}

// MrBayes without a clock: trees marked [&U]. No ages anywhere, and the tool says so, on
// standard error where the output is tab-separated.
TEST(TreeSummaryTool, TreesWithoutAClockGetNoAges) {
    ScratchDirectory dir;
    writeFile(dir.file("run1.t"),
              "#NEXUS\nbegin trees;\n   translate\n      1 A,\n      2 B,\n      3 C,\n      4 D;\n"
              "   tree gen.0 = [&U] ((2:0.1,3:0.2):0.05,1:0.3,4:0.4);\n"
              "   tree gen.100 = [&U] ((2:0.1,3:0.25):0.05,1:0.3,4:0.4);\nend;\n");
    const ProcessResult r = runProcess(
        QUORVANTA_SUMMARIZE,
        {"--burnin", "0", "--format", "tsv", "--trees", "run1.t", "--summary-tree", "sum.tre"},
        dir.path());
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // Compared whole, so any further message on standard error fails the test.
    EXPECT_EQ(r.err,
              "No ages: 2 of the 2 kept trees are not time trees (marked [&U]), so the clades are "
              "given without ages and the summary tree without heights or branch lengths.\n");
    // Tips 2 and 3 are B and C, paired in both trees, so the frequency is 1. The age columns stay
    // in the row but are empty, which keeps the column count fixed.
    EXPECT_NE(r.out.find("\nB,C\t1\t\t\t\n"), std::string::npos) << r.out;
    EXPECT_NE(readFile(dir.file("sum.tre"))
                  .find("tree TREE1 = [&U] (1,4,(2,3)[&posterior=1])[&posterior=1];\n"),
              std::string::npos)
        << readFile(dir.file("sum.tre"));
}

TEST(TreeSummaryTool, ReadsATreeLogFromAPipe) {
    // A log is read three times; a pipe can be read once, so it is taken into memory first.
    ScratchDirectory dir;
    const std::string fifo = dir.file("chain.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own
    // thread while runProcess starts the tool that reads.
    std::thread writer([&] { writeFile(fifo, kChain2); });
    const ProcessResult r = runProcess(QUORVANTA_SUMMARIZE, {"--trees", fifo}, dir.path());
    // Joined before any check, as destroying a thread that is still joinable ends the whole test
    // program.
    writer.join();
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find("Trees: 2 after burn-in from 1 file, 2 topologies, 3 taxa"),
              std::string::npos)
        << r.out;
}

TEST(TreeSummaryTool, BadTreeOptionsExitWithTwoAndBadTreeFilesWithOne) {
    ScratchDirectory dir;
    writeFile(dir.file("c1.trees"), kChain1);
    writeFile(dir.file("cut.trees"), std::string(kChain1).substr(0, 200));
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--summary-tree", "s.tre"}, 2, "--summary-tree requires --trees"},
        {{"--trees", "c1.trees", "--heights", "mode"}, 2, "--heights: mode not in {mean,median}"},
        {{"--trees", "none.trees"},
         1,
         "Error: cannot open the tree log \"none.trees\": No such file or directory"},
        {{"--trees", "c1.trees", "cut.trees"},
         1,
         "Error: \"cut.trees\" line 17: the file ends inside tree STATE_10: the tree is cut off"},
        {{"--trees", "c1.trees", "--summary-tree", "no/such/dir/s.tre"},
         1,
         "Error: cannot write \"no/such/dir/s.tre\": No such file or directory"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = runProcess(QUORVANTA_SUMMARIZE, c.args, dir.path());
        EXPECT_EQ(r.exitStatus, c.status) << r.err;
        // Only a part of standard error is matched, so other text may surround the expected
        // message.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

}  // namespace
