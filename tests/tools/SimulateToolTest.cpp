// quorvanta-simulate, run as a user runs it.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "data/AlignmentReader.h"
#include "distributions/RandomNumberGenerator.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "support/TestSupport.h"
#include "tree/NewickTreeReader.h"
#include "tree/Tree.h"

using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runProcess;
using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

ProcessResult simulate(const std::vector<std::string>& args, const ScratchDirectory& dir) {
    return runProcess(QUORVANTA_SIMULATE, args, dir.path());
}

TEST(SimulateTool, TreesAreReproducibleAndReadBack) {
    ScratchDirectory dir;
    const std::vector<std::string> args = {
        "tree", "--birth-rate", "2", "--seed", "17", "A", "B", "C", "D"};
    const ProcessResult first = simulate(args, dir);
    const ProcessResult second = simulate(args, dir);
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_EQ(first.out, second.out);
    EXPECT_EQ(first.err, "");
    EXPECT_NE(simulate({"tree", "--birth-rate", "2", "--seed", "18", "A", "B", "C", "D"}, dir).out,
              first.out);

    writeFile(dir.file("t.tre"), first.out);
    NewickTreeReader reader;
    std::vector<Tree> trees = reader.readTrees(dir.file("t.tre"));
    ASSERT_EQ(trees.size(), 1u);
    EXPECT_EQ(trees[0].getNumberOfNodes(), 7u);
    EXPECT_EQ(trees[0].getNewickRepresentation() + ";\n", first.out);

    // without a seed the clock gives one, and says which
    writeFile(dir.file("names.txt"), "A\r\n\nB\nC\n");
    const ProcessResult clock =
        simulate({"tree", "--birth-rate", "2", "--taxa-file", "names.txt"}, dir);
    ASSERT_EQ(clock.exitStatus, 0);
    const std::string prefix = "quorvanta-simulate: seed ";
    ASSERT_EQ(clock.err.substr(0, prefix.size()), prefix);
    const std::string seed = clock.err.substr(prefix.size(), clock.err.size() - prefix.size() - 1);
    EXPECT_EQ(
        simulate({"tree", "--birth-rate", "2", "--seed", seed, "--taxa-file", "names.txt"}, dir)
            .out,
        clock.out);
}

TEST(SimulateTool, AlignmentsJoinBlocksOfOneHundredSitesInTipOrder) {
    ScratchDirectory dir;
    writeFile(dir.file("t.tre"), "((a:0.1,b:0.1):0.2,(c:0.25,d:0.25):0.05);\n");
    const ProcessResult r = simulate(
        {"alignment", "--tree", "t.tre", "--sites", "250", "--seed", "5", "-o", "x.phy"}, dir);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(simulate({"alignment", "--tree", "t.tre", "--sites", "250", "--seed", "5"}, dir).out,
              readFile(dir.file("x.phy")));

    AlignmentReader alignmentReader;
    Alignment a = alignmentReader.readPhylip(dir.file("x.phy"));
    ASSERT_EQ(a.getNumberOfTaxa(), 4u);
    ASSERT_EQ(a.getNumberOfSites(), 250u);
    // the same draws made directly: three simulations of 100 sites, the last one cut at 50
    NewickTreeReader treeReader;
    std::vector<Tree> trees = treeReader.readTrees(dir.file("t.tre"));
    RateMatrix_JC q;
    PhyloCTMC ctmc(&trees[0], &q, nullptr);
    RandomNumberGenerator g(5);
    for (std::size_t block = 0; block < 3; ++block) {
        std::unique_ptr<Alignment> part(ctmc.rv(&g));
        EXPECT_EQ(a.getTaxonNames(), part->getTaxonNames());
        for (std::size_t t = 0; t < 4; ++t) {
            for (std::size_t s = 0; s < 100 && 100 * block + s < 250; ++s) {
                EXPECT_EQ(a.getNucleotide(t, 100 * block + s), part->getNucleotide(t, s));
            }
        }
    }
    EXPECT_EQ(a.getTaxonNames(), (std::vector<std::string>{"d", "c", "b", "a"}));

    // a clock rate of 0 leaves every branch without change
    const ProcessResult still = simulate(
        {"alignment", "--tree", "t.tre", "--sites", "30", "--clock-rate", "0", "--seed", "9"}, dir);
    std::istringstream in(still.out);
    std::string header, name, row, previous;
    std::getline(in, header);
    EXPECT_EQ(header, "4 30");
    while (in >> name >> row) {
        if (!previous.empty()) {
            EXPECT_EQ(row, previous);
        }
        previous = row;
    }
}

TEST(SimulateTool, ExampleDataAreWhatTheGeneratorGives) {
    ScratchDirectory dir;
    const std::string examples = std::string(QUORVANTA_SOURCE_DIR) + "/examples/primates";
    const ProcessResult r = runProcess(
        "/bin/bash", {examples + "/generate.sh", QUORVANTA_SIMULATE, dir.path()}, dir.path());
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(readFile(dir.file("primates.tre")), readFile(examples + "/primates.tre"));
    EXPECT_EQ(readFile(dir.file("primates.phy")), readFile(examples + "/primates.phy"));
}

TEST(SimulateTool, BadUsageExitsWithTwoAndBadFilesWithOne) {
    ScratchDirectory dir;
    writeFile(dir.file("bad.tre"), "(a:1,b:1));\n");
    writeFile(dir.file("spaced.txt"), "a b\nc\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;  // the start of standard error
    } cases[] = {
        {{}, 2, "A subcommand is required"},
        {{"tree", "a", "b"}, 2, "--birth-rate is required"},
        {{"tree", "--birth-rate", "-1", "a", "b"},
         2,
         "Error: --birth-rate must be a positive number"},
        {{"tree", "--birth-rate", "x", "a", "b"}, 2, ""},
        {{"tree", "--birth-rate", "1", "a"}, 2, "Error: a tree needs at least two taxon names"},
        {{"tree", "--birth-rate", "1", "a", "a"}, 2, "Error: every taxon name must be given once"},
        {{"tree", "--birth-rate", "1", "a", "b:c"},
         2,
         "Error: the taxon name \"b:c\" holds one of"},
        {{"tree", "--birth-rate", "1", "--seed", "0", "a", "b"}, 2, "Error: --seed must be from 1"},
        {{"tree", "--birth-rate", "1", "--bogus", "a", "b"}, 2, ""},
        {{"alignment", "--tree", "bad.tre", "--sites", "0"},
         2,
         "Error: --sites must be at least 1"},
        {{"tree", "--birth-rate", "1", "--taxa-file", "none.txt"},
         1,
         "Error: cannot open the taxa file \"none.txt\""},
        {{"tree", "--birth-rate", "1", "--taxa-file", "spaced.txt"},
         1,
         "Error: \"spaced.txt\" line 1: the taxon name \"a b\" holds white space"},
        {{"alignment", "--tree", "none.tre", "--sites", "5"},
         1,
         "Error: cannot open the tree file \"none.tre\""},
        {{"alignment", "--tree", "bad.tre", "--sites", "5"},
         1,
         "Error: We cannot find an expected ancestor"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = simulate(c.args, dir);
        EXPECT_EQ(r.exitStatus, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, std::string(c.message).size()), c.message) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(simulate({"--help"}, dir).exitStatus, 0);
    EXPECT_EQ(simulate({"alignment", "--help"}, dir).exitStatus, 0);
}

}  // namespace
