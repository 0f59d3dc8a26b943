/*
 * Runs the model on small tree and alignment files written to a scratch directory and checks its
 * starting values, its log densities after parameter changes, and its exit on unusable input. The
 * constructor is given only the alignment's path; the tree comes from the fixed name
 * "primates.tre", so both files must be written before a Model is built. Expected densities are
 * worked out by hand, except the likelihood, which is compared with a separately assembled
 * PhyloCTMC.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "data/AlignmentReader.h"
#include "inference/Model.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "support/TestSupport.h"
#include "tree/NewickTreeReader.h"

using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

const char* const kAlignment = "3 4\nHuman ACGT\nChimp ACGA\nGorilla ACTT\n";

TEST(Model, StartsAtTheFixedSettings) {
    ScratchDirectory dir(true);
    writeFile("primates.tre", "((Human:1,Chimp:1):1,Gorilla:2);\n");
    writeFile("data.phy", kAlignment);
    Model m("data.phy");
    EXPECT_EQ(m.getBirthRate(), 1.0);
    EXPECT_EQ(m.getClockRate(), 1.0);
    // A uniform density of width 100, the same at every clock rate inside its range; 150 falls
    // outside and gives NaN below.
    EXPECT_EQ(m.getClockRatePrior(), -std::log(100.0));
    // The log density of an exponential with rate 1, taken at birth rate 1.
    EXPECT_EQ(m.getBirthRatePrior(), std::log(1.0) - 1.0 * 1.0);
    EXPECT_EQ(m.getTreePrior(), -5.0);  // four branches of total length 5 at rate 1
}

TEST(Model, ParametersChangeInPlaceAndEveryDensityFollows) {
    ScratchDirectory dir(true);
    writeFile("primates.tre", "((Human:1,Chimp:1):1,Gorilla:2);\n");
    writeFile("data.phy", kAlignment);
    Model m("data.phy");
    // The setter takes a negative rate without complaint; the densities report it as NaN until a
    // valid rate is set.
    m.setBirthRate(-0.5);
    EXPECT_TRUE(std::isnan(m.getBirthRatePrior()));
    EXPECT_TRUE(std::isnan(m.getTreePrior()));
    m.setBirthRate(2.0);
    EXPECT_EQ(m.getBirthRatePrior(), std::log(1.0) - 2.0 * 1.0);
    m.setClockRate(150.0);
    EXPECT_TRUE(std::isnan(m.getClockRatePrior()));

    // the likelihood is the one of the files' tree and alignment at the model's clock rate
    NewickTreeReader treeReader;
    std::vector<Tree> trees = treeReader.readTrees("primates.tre");
    AlignmentReader alignmentReader;
    Alignment a = alignmentReader.readPhylip("data.phy");
    RateMatrix_JC q;
    // Two rates in turn, so a likelihood kept from the first would fail on the second.
    for (double clock : {0.5, 3.0}) {
        m.setClockRate(clock);
        PhyloCTMC direct(&trees[0], &q, &clock);
        direct.setValue(&a);
        // Exact equality: both sides must do the same arithmetic in the same order.
        EXPECT_EQ(m.getLikelihood(), direct.lnProbability());
    }
}

TEST(Model, UsesTheFirstTreeOfTheFile) {
    ScratchDirectory dir(true);
    writeFile("primates.tre",
              "\n((Human:2,Chimp:2):1,Gorilla:3);\n((Human:1,Chimp:1):1,Gorilla:2);\n");
    writeFile("data.phy", kAlignment);
    Model m("data.phy");
    // The second tree would give -5, and the blank first line must not count as a tree.
    EXPECT_EQ(m.getTreePrior(), -8.0);  // branch lengths 3, 2, 2, 1
}

struct FailureCase {
    const char* tree;  // nullptr: no tree file at all
    const char* alignment;
    // A regular expression matched against what the dying process writes to stderr.
    const char* message;
};

TEST(ModelDeathTest, DataThatCannotMakeAModelEndTheProcess) {
    const FailureCase cases[] = {
        {nullptr, kAlignment,
         "^Could not open file \"primates.tre\"\nError: the model needs at least one tree in "
         "\"primates.tre\", which holds none\n$"},
        {"", kAlignment, "^Error: the model needs at least one tree in \"primates.tre\""},
        {"\n \r\n\n", kAlignment, "^Error: the model needs at least one tree in \"primates.tre\""},
        {"((Human:1,Chimp:1):1,(Gorilla:1,Orang:1):1);\n", kAlignment,
         "^Error: the tree of \"primates.tre\" has 4 tips but the alignment \"data.phy\" has 3 "
         "taxa; they must match\n$"},
        {"((Human:1,Chimp:1):1,Gorilla:2);\n", nullptr, "^Cannot open file \"data.phy\"\n$"},
    };
    for (const FailureCase& c : cases) {
        ScratchDirectory dir(true);
        // An empty string still creates the file, which separates a file without trees from a
        // missing one.
        if (c.tree != nullptr) writeFile("primates.tre", c.tree);
        if (c.alignment != nullptr) writeFile("data.phy", c.alignment);
        EXPECT_EXIT(Model m("data.phy"), testing::ExitedWithCode(1), c.message);
    }
}

}  // namespace
