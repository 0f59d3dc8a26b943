// quorvanta-simulate, run as a user runs it.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "data/AlignmentReader.h"
#include "distributions/RandomNumberGenerator.h"
#include "distributions/Xoshiro256StarStar.h"
#include "substitution/ModelSimulation.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "support/TestSupport.h"
#include "tree/NewickTreeReader.h"
#include "tree/Tree.h"

using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runProcess;
using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

// Hands the scratch directory to runProcess, so a bare name in args, such as t.tre, means the file
// a test wrote with dir.file("t.tre").
ProcessResult simulate(const std::vector<std::string>& args, const ScratchDirectory& dir) {
    return runProcess(QUORVANTA_SIMULATE, args, dir.path());
}

// Runs the tool twice per seed and compares whole outputs, then reads the text back through the
// library. One test covers the pure-birth tree, the birth-death tree and the seed the tool draws
// for itself.
TEST(SimulateTool, TreesAreReproducibleAndReadBack) {
    ScratchDirectory dir;
    const std::vector<std::string> args = {
        "tree", "--birth-rate", "2", "--seed", "17", "A", "B", "C", "D"};
    const ProcessResult first = simulate(args, dir);
    const ProcessResult second = simulate(args, dir);
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    // Byte equality, not equality of trees: number formatting and the final line end belong to
    // what a seed reproduces.
    EXPECT_EQ(first.out, second.out);
    EXPECT_EQ(first.err, "");
    // A different seed has to change the output; without this check a tool that ignored --seed
    // would pass the equality above.
    EXPECT_NE(simulate({"tree", "--birth-rate", "2", "--seed", "18", "A", "B", "C", "D"}, dir).out,
              first.out);

    writeFile(dir.file("t.tre"), first.out);
    NewickTreeReader reader;
    std::vector<Tree> trees = reader.readTrees(dir.file("t.tre"));
    ASSERT_EQ(trees.size(), 1u);
    // A rooted binary tree of n tips has 2n - 1 nodes: 7 for the 4 names given.
    EXPECT_EQ(trees[0].getNumberOfNodes(), 7u);
    // Reading and writing again must give the same text, so no digit of a branch length is lost on
    // the way. The representation ends without the semicolon and line end, which are added here.
    EXPECT_EQ(trees[0].getNewickRepresentation() + ";\n", first.out);

    // A birth-death tree: reproducible, its root at the age asked for.
    const std::vector<std::string> birthDeath = {
        "tree", "--diversification", "2", "--turnover", "0.5", "--sampling-proportion", "0.1",
        "--root-age", "1.5", "--seed", "17", "A", "B", "C", "D", "E"};
    const ProcessResult bd = simulate(birthDeath, dir);
    ASSERT_EQ(bd.exitStatus, 0) << bd.err;
    EXPECT_EQ(bd.out, simulate(birthDeath, dir).out);
    writeFile(dir.file("bd.tre"), bd.out);
    std::vector<Tree> bdTrees = reader.readTrees(dir.file("bd.tre"));
    ASSERT_EQ(bdTrees.size(), 1u);
    // 2 * 5 - 1 = 9 nodes for the five names.
    EXPECT_EQ(bdTrees[0].getNumberOfNodes(), 9u);
    // The first node is only a start value that keeps the pointer from being null; the loop
    // replaces it by the last tip found. Which tip it is does not matter, because every tip is
    // expected at the present, equally far from the root.
    const TreeNode* tip = bdTrees[0].getNodeList()[0];
    for (const TreeNode* v : bdTrees[0].getNodeList()) {
        if (v->isTip()) tip = v;
    }
    double depth = 0.0;  // the root's age, along a tip's path
    // The walk adds the branch above each node and stops at the root, which has no parent, so a
    // length on the root itself would not be counted.
    for (const TreeNode* v = tip; v->getParent() != nullptr; v = v->getParent()) {
        depth += v->getBranchLength();
    }
    // The depth is a sum of lengths read from text, each rounded, so it is compared within a
    // tolerance instead of exactly.
    EXPECT_NEAR(depth, 1.5, 1e-5);

    // Without a seed one is drawn and reported, and it reproduces the run. Two runs started
    // back to back draw different seeds: a clock seed in whole seconds would give both the same
    // (two independent 32-bit draws agree once in 2^32 runs).
    writeFile(dir.file("names.txt"), "A\r\n\nB\nC\n");
    const std::string prefix = "quorvanta-simulate: seed ";
    std::vector<std::string> drawn;
    for (int run = 0; run < 2; ++run) {
        // The names file holds a Windows line end after A and a blank line before B; the tool has
        // to accept both, which the exit status below shows.
        const ProcessResult unseeded =
            simulate({"tree", "--birth-rate", "2", "--taxa-file", "names.txt"}, dir);
        ASSERT_EQ(unseeded.exitStatus, 0);
        ASSERT_EQ(unseeded.err.substr(0, prefix.size()), prefix);
        // The seed is the text between the prefix and the final line end; the - 1 drops that line
        // end, so the string can be passed back as an argument.
        const std::string seed =
            unseeded.err.substr(prefix.size(), unseeded.err.size() - prefix.size() - 1);
        // The reported seed has to be the one really used: given back with --seed, it must print
        // the same tree.
        EXPECT_EQ(
            simulate({"tree", "--birth-rate", "2", "--seed", seed, "--taxa-file", "names.txt"}, dir)
                .out,
            unseeded.out);
        drawn.push_back(seed);
    }
    EXPECT_NE(drawn[0], drawn[1]);
}

// Without --model the tool is expected to simulate whole blocks of 100 sites and cut the last one.
// The test first fixes the output by one run, checks other spellings of the same request against
// it, and then rebuilds it from the library classes.
TEST(SimulateTool, AlignmentsJoinBlocksOfOneHundredSitesInTipOrder) {
    ScratchDirectory dir;
    // Each tip lies 0.3 below the root: 0.1 + 0.2 for a and b, 0.25 + 0.05 for c and d.
    writeFile(dir.file("t.tre"), "((a:0.1,b:0.1):0.2,(c:0.25,d:0.25):0.05);\n");
    const ProcessResult r = simulate(
        {"alignment", "--tree", "t.tre", "--sites", "250", "--seed", "5", "-o", "x.phy"}, dir);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // The same request without -o goes to standard output, and must give the very bytes the file
    // holds.
    EXPECT_EQ(simulate({"alignment", "--tree", "t.tre", "--sites", "250", "--seed", "5"}, dir).out,
              readFile(dir.file("x.phy")));
    // support values on the inner nodes change nothing, nor a count written with an exponent
    writeFile(dir.file("labels.tre"), "((a:0.1,b:0.1)0.98:0.2,(c:0.25,d:0.25)100:0.05)1;\n");
    // 2.5e2 is 250, so this run differs from the first only in how its tree and its count are
    // written.
    EXPECT_EQ(
        simulate({"alignment", "--tree", "labels.tre", "--sites", "2.5e2", "--seed", "5"}, dir).out,
        readFile(dir.file("x.phy")));

    AlignmentReader alignmentReader;
    // The header and the sizes are asserted first, because the loops below index 4 taxa and 250
    // sites.
    Alignment a = alignmentReader.readPhylip(dir.file("x.phy"));
    ASSERT_EQ(a.getNumberOfTaxa(), 4u);
    ASSERT_EQ(a.getNumberOfSites(), 250u);
    // the same draws made directly: three simulations of 100 sites, the last one cut at 50
    NewickTreeReader treeReader;
    std::vector<Tree> trees = treeReader.readTrees(dir.file("t.tre"));
    RateMatrix_JC q;
    // ctmc is built from the addresses of the tree and of q, so both are declared before it and
    // are destroyed after it.
    PhyloCTMC ctmc(&trees[0], &q, nullptr);
    // One generator serves all three blocks, and each block goes on where the last one stopped.
    // Seeding it anew inside the loop would make the blocks equal and no longer match the tool.
    RandomNumberGenerator g(5);
    for (std::size_t block = 0; block < 3; ++block) {
        // rv gives a new alignment that the caller has to delete, hence the unique_ptr.
        std::unique_ptr<Alignment> part(ctmc.rv(&g));
        EXPECT_EQ(a.getTaxonNames(), part->getTaxonNames());
        for (std::size_t t = 0; t < 4; ++t) {
            // The second condition cuts the last block: in block 2 the loop ends after s = 49,
            // since 200 + 50 is no longer below 250.
            for (std::size_t s = 0; s < 100 && 100 * block + s < 250; ++s) {
                EXPECT_EQ(a.getNucleotide(t, 100 * block + s), part->getNucleotide(t, s));
            }
        }
    }
    // The rows follow the order of the tree's nodes, here the reverse of the order in the Newick
    // text. It is written out because the comparison with part alone would follow along if that
    // order changed on both sides.
    EXPECT_EQ(a.getTaxonNames(), (std::vector<std::string>{"d", "c", "b", "a"}));

    // a clock rate of 0 leaves every branch without change
    const ProcessResult still = simulate(
        {"alignment", "--tree", "t.tre", "--sites", "30", "--clock-rate", "0", "--seed", "9"}, dir);
    std::istringstream in(still.out);
    std::string header, name, row, previous;
    std::getline(in, header);
    // The first line holds the number of taxa and the number of sites.
    EXPECT_EQ(header, "4 30");
    // A name and its sequence are two words without white space, so each pass reads one row, and
    // the loop ends with the text.
    while (in >> name >> row) {
        // The first row has nothing to be compared with. Each later one is compared with the row
        // above it, which is enough to show that all rows are equal.
        if (!previous.empty()) {
            EXPECT_EQ(row, previous);
        }
        previous = row;
    }
}

// --model runs ModelSimulation on the tree as read (ages not scaled: the clock rate goes in as
// itself) with the model the text states and xoshiro256** seeded with --seed; each case would
// show a value read into the wrong place, a Gamma method or clock rate not passed on, or the
// wrong generator.
TEST(SimulateTool, ModelsAreSimulatedAsTheLibraryDoesWithTheValuesGiven) {
    using Family = SubstitutionModel::Family;
    ScratchDirectory dir;
    // Three levels of nodes with each tip at depth 0.45, for example 0.1 + 0.2 + 0.15 for a and
    // 0.25 + 0.2 for d.
    writeFile(dir.file("t.tre"), "(((a:0.1,b:0.1):0.2,c:0.3):0.15,(d:0.25,e:0.25):0.2);\n");
    // options is what the command line gets; the other fields are the values it must be read as.
    // They are written out by hand, so the expected alignment does not depend on the tool's own
    // reading of the model text.
    struct Case {
        std::vector<std::string> options;
        Family family;
        // In the order AC, AG, AT, CG, CT, GT, with GT = 1 as the reference. The transitions are
        // entries 1 and 4: HKY{4} puts 4 in both, and TN93{2,5} puts 2 at AG and 5 at CT, so
        // swapped kappas would show.
        std::array<double, 6> exchangeabilities;
        // In the order A, C, G, T. The two +F cases use four different numbers each, so that
        // exchanging any two of them changes the model.
        std::array<double, 4> frequencies;
        // 1 where the text has no +G term, as in the TN93 case; its alpha is then set to 1.0.
        int categories;
        double alpha;
        double invariable;
        // kMean is expected where --gamma-rates is not given.
        SiteModel::GammaRates method;
        // 1.0 is expected where --clock-rate is not given.
        double clock;
    } cases[] = {
        {{"--model", "HKY{4}+F{0.35,0.15,0.2,0.3}+G4{0.5}"},
         Family::kHKY,
         {1, 4, 1, 1, 4, 1},
         {0.35, 0.15, 0.2, 0.3},
         4,
         0.5,
         0.0,
         SiteModel::GammaRates::kMean,
         1.0},
        {{"--model", "GTR{1.2,4.1,0.7,0.9,5.3}+F{0.1,0.4,0.3,0.2}+I{0.3}+G3{0.7}", "--gamma-rates",
          "median", "--clock-rate", "2.5"},
         Family::kGTR,
         {1.2, 4.1, 0.7, 0.9, 5.3, 1},
         {0.1, 0.4, 0.3, 0.2},
         3,
         0.7,
         0.3,
         SiteModel::GammaRates::kMedian,
         2.5},
        {{"--model", "TN93{2,5}+FQ+I{0.2}", "--clock-rate", "0.5"},
         Family::kTN93,
         {1, 2, 1, 1, 5, 1},
         {0.25, 0.25, 0.25, 0.25},
         1,
         1.0,
         0.2,
         SiteModel::GammaRates::kMean,
         0.5},
        {{"--model", "K2P{3}+G2{2}", "--gamma-rates", "median"},
         Family::kK80,
         {1, 3, 1, 1, 3, 1},
         {0.25, 0.25, 0.25, 0.25},
         2,
         2.0,
         0.0,
         SiteModel::GammaRates::kMedian,
         1.0},
    };
    NewickTreeReader treeReader;
    const std::vector<Tree> trees = treeReader.readTrees(dir.file("t.tre"));
    AlignmentReader alignmentReader;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"alignment", "--tree", "t.tre", "--sites", "300",
                                         "--seed",    "77",     "-o",    "m.phy"};
        // The case's options follow the shared ones, and each list starts with --model. That is
        // why c.options[1], used in the failure messages below, is the model text.
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = simulate(args, dir);
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.err, "");  // every value given: nothing to report
        // Each case writes m.phy anew, so the file is read here before the next case replaces it.
        const Alignment written = alignmentReader.readPhylip(dir.file("m.phy"));

        SubstitutionModel model(c.family);
        // The exchangeabilities and frequencies must be accepted by the library; a refusal ends
        // the test here instead of comparing against a model that was not set up.
        ASSERT_TRUE(model.setParameters(c.exchangeabilities.data(), c.frequencies.data()));
        SiteModel sites;
        ASSERT_TRUE(sites.setParameters(c.categories, c.alpha, c.invariable, c.method));
        // The same number as --seed above. Both sides then draw the same stream, and one draw more
        // or less on either side shifts the sites that follow.
        Xoshiro256StarStar rng(77);
        // One call makes all 300 sites, unlike the path without --model, which joins blocks of
        // 100.
        const std::unique_ptr<Alignment> expected =
            ModelSimulation(trees[0], model, sites, c.clock).simulate(300, rng);
        // An assertion, because the loops pair the rows by index and would compare different taxa
        // if the names were in another order.
        ASSERT_EQ(written.getTaxonNames(), expected->getTaxonNames()) << c.options[1];
        std::size_t differences = 0;
        for (std::size_t t = 0; t < 5; ++t) {
            for (std::size_t s = 0; s < 300; ++s) {
                // The comparison adds 0 or 1, so a wrong model gives one failure with a count out
                // of 5 * 300 = 1500 cells instead of a message for each cell.
                differences += written.getNucleotide(t, s) != expected->getNucleotide(t, s);
            }
        }
        EXPECT_EQ(differences, 0u) << c.options[1];
    }
}

// Values a model text leaves unset take the starting values the notation lists, and the line on
// standard error writes the model out in full: given back, it simulates the same bytes. Texts
// of one model give one alignment; texts of different models, or the two Gamma methods, do not.
TEST(SimulateTool, UnsetModelValuesTakeTheStatedDefaultsAndAreReported) {
    ScratchDirectory dir;
    writeFile(dir.file("t.tre"), "((a:0.1,b:0.1):0.2,(c:0.25,d:0.25):0.05);\n");
    // The tree, the number of sites and the seed are the same for each run of this test, so two
    // outputs can differ only through the options passed in.
    auto run = [&](const std::vector<std::string>& options) {
        std::vector<std::string> args = {"alignment", "--tree", "t.tre", "--sites",
                                         "200",       "--seed", "8"};
        args.insert(args.end(), options.begin(), options.end());
        return simulate(args, dir);
    };
    const std::string prefix = "quorvanta-simulate: --model ";
    // The model text as typed, the full form the tool must report for it, and the list of values
    // that were filled in. A value given in the text is not in the list: for G8{0.3} alpha is
    // missing from it.
    struct Defaulted {
        const char* model;
        const char* full;
        const char* defaults;
    } defaulted[] = {
        {"HKY+G4", "HKY{2}+F{0.25,0.25,0.25,0.25}+G4{1}", "kappa, the frequencies and alpha"},
        {"gtr+I", "GTR{1,1,1,1,1}+F{0.25,0.25,0.25,0.25}+I{0.1}",
         "the rates, the frequencies and pinv"},
        {"TN+FO+G8{0.3}", "TN93{2,2}+F{0.25,0.25,0.25,0.25}+G8{0.3}",
         "kappa_AG, kappa_CT and the frequencies"},
        {"F81+I{0.4}", "F81+F{0.25,0.25,0.25,0.25}+I{0.4}", "the frequencies"},
    };
    for (const Defaulted& d : defaulted) {
        const ProcessResult r = run({"--model", d.model});
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        // The message repeats the text as typed, even gtr in lower case, while the full form uses
        // the library's name for the model, such as TN93 for TN.
        EXPECT_EQ(r.err, prefix + d.model + " is simulated as " + d.full + " (defaults for " +
                             d.defaults + ")\n");
        // The full form leaves nothing unset, so nothing is reported. Equal output then shows that
        // the values in the message are the ones the simulation used.
        const ProcessResult full = run({"--model", d.full});
        EXPECT_EQ(full.err, "");
        EXPECT_EQ(full.out, r.out) << d.model;
    }

    // Two option lists and whether they have to give the same alignment. The last pair has an
    // empty second list: JC by --model against the default path without it.
    struct Pair {
        std::vector<std::string> first, second;
        bool same;
    } pairs[] = {
        {{"--model", "HKY{2}+FO"}, {"--model", "HKY85{2.0}+F{0.25,0.25,0.25,0.25}"}, true},
        {{"--model", "HKY{2}+I{0}"}, {"--model", "HKY{2}+FQ"}, true},  // no class draw for p = 0
        {{"--model", "K80{2}+F"}, {"--model", "K80{2}"}, true},
        {{"--model", "JC"}, {"--model", "F81+FQ"}, true},
        {{"--model", "HKY{3}+G4{0.5}"},
         {"--model", "HKY{3}+G4{0.5}", "--gamma-rates", "mean"},
         true},
        {{"--model", "JC"}, {"--model", "JC", "--gamma-rates", "median"}, true},
        {{"--model", "HKY{3}+G4{0.5}"},
         {"--model", "HKY{3}+G4{0.5}", "--gamma-rates", "median"},
         false},
        {{"--model", "HKY{2}+FQ"}, {"--model", "HKY{3}+FQ"}, false},
        {{"--model", "JC"}, {}, false},  // the other generator
    };
    for (const Pair& p : pairs) {
        // Both runs use the seed 8, so options that mean the same model consume the same draws and
        // give the same bytes.
        const ProcessResult a = run(p.first), b = run(p.second);
        ASSERT_EQ(a.exitStatus, 0) << a.err;
        ASSERT_EQ(b.exitStatus, 0) << b.err;
        // The equality is itself compared with the expected value, so a pair marked false fails if
        // the tool ignores the option in which its two sides differ.
        EXPECT_EQ(a.out == b.out, p.same) << p.first[1];
    }
    // a term the notation accepts but that changes nothing is said on standard error
    EXPECT_EQ(run({"--model", "K80{2}+F"}).err,
              prefix +
                  "K80{2}+F: K80 has equal base frequencies, so +F changes nothing (as in "
                  "IQ-TREE); HKY is the same model with unequal ones\n");
}

// A model that cannot be simulated is a bad command line, found before the tree file is read
// (these runs name a tree file that does not exist): exit status 2, one line, nothing written.
TEST(SimulateTool, BadModelsExitWithTwoAndWriteNothing) {
    ScratchDirectory dir;
    // The one tree file that exists here. Its negative branch can be found only after reading, so
    // that case ends with status 1, as a bad file does, and not with 2.
    writeFile(dir.file("negative.tre"), "((a:1,b:-0.5):1,c:2);\n");
    // err is the start of standard error, so a row may stop before a part it does not fix, such as
    // the list of known terms.
    struct Case {
        std::vector<std::string> options;
        const char* tree;
        int status;
        const char* err;
    } cases[] = {
        {{"--model", "HKY+X"}, "none.tre", 2, "Error: --model HKY+X: unknown term +X (known: "},
        {{"--model", "HKY+F+G4"},
         "none.tre",
         2,
         "Error: --model HKY+F+G4: +F takes the base frequencies from an alignment, and a "
         "simulation has none to count; give them as +F{a,c,g,t}, or +FQ for equal ones\n"},
        {{"--model", "GTR{1,2}"},
         "none.tre",
         2,
         "Error: --model GTR{1,2}: GTR{...} expects 5 values (AC, AG, AT, CG, CT relative to GT = "
         "1), got 2\n"},
        {{"--model", "HKY+I{0.2,0.3}"},
         "none.tre",
         2,
         "Error: --model HKY+I{0.2,0.3}: +I{...} expects 1 value"},
        {{"--model", "HKY+G4{0}"},
         "none.tre",
         2,
         "Error: --model HKY+G4{0}: the Gamma shape alpha must be > 0"},
        {{"--model", ""}, "none.tre", 2, "Error: --model : expected a model name"},
        {{"--model", "JC", "--model", "HKY"}, "none.tre", 2, "Error: --model given twice\n"},
        {{"--model", "HKY", "--gamma-rates", "mode"}, "none.tre", 2, "Error: --gamma-rates: "},
        // P(t) of a negative length is no distribution: the file is refused
        {{"--model", "HKY"},
         "negative.tre",
         1,
         "Error: \"negative.tre\": a branch of negative length (-0.5); the models need every node "
         "younger than its parent\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"alignment", "--tree", c.tree,     "--sites",
                                         "10",        "-o",     "never.phy"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = simulate(args, dir);
        EXPECT_EQ(r.exitStatus, c.status) << r.err;
        // Compares as many characters as the expected text has. If the message is shorter, substr
        // returns all of it and the comparison fails.
        EXPECT_EQ(r.err.substr(0, std::string(c.err).size()), c.err);
        // One line end means one line: no usage text and no second error may follow the message.
        EXPECT_EQ(testing_support::count(r.err, "\n"), 1u) << r.err;
        EXPECT_EQ(r.out, "");
        // Not even an empty file may be left, so the output file must not be created before the
        // model and the tree have been accepted.
        EXPECT_FALSE(std::filesystem::exists(dir.file("never.phy"))) << c.options[1];
    }
}

// An alignment within the size limits that does not fit in memory ends with a message and status
// 1 on either path, not with an abort, and leaves no file. Runs under a 400 MB address-space
// limit, where 4 taxa of 2e9 sites need 8 GB; skipped where the tool cannot even start so
// limited (the sanitizers reserve far more address space than that).
TEST(SimulateTool, AnAlignmentBeyondMemoryIsAFailureNotACrash) {
    ScratchDirectory dir;
    writeFile(dir.file("t.tre"), "((a:0.1,b:0.1):0.2,(c:0.25,d:0.25):0.05);\n");
    // The shell takes the word after its script as $0, here the tool, and the rest as "$@". ulimit
    // -v counts in units of 1024 bytes, so 400000 is about 400 MB. exec puts the tool in the
    // shell's place, under the same limit, and its exit status is the one read.
    auto limited = [&](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"-c", "ulimit -v 400000 && exec \"$0\" \"$@\"", QUORVANTA_SIMULATE});
        return runProcess("/bin/sh", args, dir.path());
    };
    // --help needs no alignment, so if even that fails under the limit, the limit is what stops
    // the tool, and the runs below would say nothing about the allocation.
    if (limited({"--help"}).exitStatus != 0) GTEST_SKIP() << "the tool needs more address space";
    // The two paths: the default simulation without --model, and the one for a given model.
    for (const std::vector<std::string>& model :
         {std::vector<std::string>{}, std::vector<std::string>{"--model", "HKY{2}+FQ"}}) {
        // 2e9 sites are below the limit of 2^31, and 4 * 2e9 = 8e9 characters below that of 2^34.
        // The request thus passes the checks of the command line and fails only when memory is
        // asked for.
        std::vector<std::string> args = {"alignment", "--tree", "t.tre", "--sites", "2e9",
                                         "--seed",    "1",      "-o",    "big.phy"};
        args.insert(args.end(), model.begin(), model.end());
        const ProcessResult r = limited(args);
        EXPECT_EQ(r.exitStatus, 1);
        // The count is written out in digits although it was given as 2e9.
        EXPECT_EQ(r.err,
                  "Error: out of memory for an alignment of 2000000000 sites along the tree of "
                  "\"t.tre\"\n");
        EXPECT_FALSE(std::filesystem::exists(dir.file("big.phy")));
    }
}

// Runs the example's script with the tool under test and compares its files with those kept in the
// source tree. A change in the order of the random draws or in the way numbers are written shows
// here, and then the stored files have to be made again.
TEST(SimulateTool, ExampleDataAreWhatTheGeneratorGives) {
    ScratchDirectory dir;
    const std::string examples = std::string(QUORVANTA_SOURCE_DIR) + "/examples/primates";
    // The script gets the tool's path and the directory to write to, so the stored examples are
    // read but not overwritten.
    const ProcessResult r = runProcess(
        "/bin/bash", {examples + "/generate.sh", QUORVANTA_SIMULATE, dir.path()}, dir.path());
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    for (const char* name : {"primates.tre", "primates.phy", "taxa.txt", "primates-genes.phy"}) {
        EXPECT_EQ(readFile(dir.file(name)), readFile(examples + "/" + name)) << name;
    }
}

TEST(SimulateTool, BadUsageExitsWithTwoAndBadFilesWithOne) {
    ScratchDirectory dir;
    // One closing parenthesis too many. Most --sites cases below name this file: a status of 2
    // shows that the count was refused before the tree was read, since the same file with --sites
    // 5 ends with status 1.
    writeFile(dir.file("bad.tre"), "(a:1,b:1));\n");
    // Here the last closing parenthesis is missing, so the text ends before the root is complete.
    writeFile(dir.file("open.tre"), "((a:1,b:1):1,c:2;\n");
    writeFile(dir.file("spaced.txt"), "a b\nc\n");
    // Nine tips, so that the limit on characters binds before the limit on sites: 9 * 1908874354 =
    // 17179869186, which is 2 more than 2^34.
    writeFile(dir.file("nine.tre"),
              "((((((((a:1,b:1):1,c:2):1,d:3):1,e:4):1,f:5):1,g:6):1,h:7):1,i:8);\n");
    // A directory where a file is expected needs its own message, for the taxa file as for the
    // tree file.
    std::filesystem::create_directory(dir.file("folder"));
    // Status 2 stands for a command line that is wrong in itself, 1 for a file that cannot be
    // used. Many values lie one step past a limit: the seed 4294967296 is 2^32, and 2147483649
    // sites are 2^31 + 1. The count 18446744073709551617 is 2^64 + 1, which would wrap to 1 in 64
    // bits.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;  // the start of standard error
    } cases[] = {
        {{}, 2, "Error: a subcommand is required\n"},
        {{"tree", "a", "b"},
         2,
         "Error: give --birth-rate for a pure-birth tree or --diversification for a birth-death "
         "tree (one of the two)\n"},
        {{"tree", "--birth-rate", "1", "--diversification", "1", "a", "b"}, 2, "Error: give"},
        {{"tree", "--birth-rate", "1", "--root-age", "1", "a", "b"},
         2,
         "Error: --root-age belongs to a birth-death tree (--diversification)\n"},
        {{"tree", "--diversification", "1", "a", "b"},
         2,
         "Error: a birth-death tree needs --root-age\n"},
        {{"tree", "--diversification", "0", "--root-age", "1", "a", "b"},
         2,
         "Error: --diversification must be a positive number\n"},
        {{"tree", "--diversification", "1", "--turnover", "1", "--root-age", "1", "a", "b"},
         2,
         "Error: --turnover must be a number from 0 to below 1\n"},
        {{"tree", "--diversification", "1", "--sampling-proportion", "0", "--root-age", "1", "a",
          "b"},
         2,
         "Error: --sampling-proportion must be a number above 0 and at most 1\n"},
        {{"tree", "--diversification", "1", "--root-age", "-2", "a", "b"},
         2,
         "Error: --root-age must be a positive number\n"},
        {{"tree", "--birth-rate", "-1", "a", "b"},
         2,
         "Error: --birth-rate must be a positive number"},
        {{"tree", "--birth-rate", "x", "a", "b"},
         2,
         "Error: --birth-rate expects a number, found \"x\"\n"},
        {{"tree", "--birth-rate", "1", "a"}, 2, "Error: a tree needs at least two taxon names"},
        {{"tree", "--birth-rate", "1", "a", "a"}, 2, "Error: every taxon name must be given once"},
        {{"tree", "--birth-rate", "1", "a", "b:c"},
         2,
         "Error: the taxon name \"b:c\" holds one of"},
        {{"tree", "--birth-rate", "1", "--seed", "0", "a", "b"}, 2, "Error: --seed must be from 1"},
        {{"tree", "--birth-rate", "1", "--seed", "-1", "a", "b"},
         2,
         "Error: --seed expects a whole number, found \"-1\"\n"},
        {{"tree", "--birth-rate", "1", "--seed", "4294967296", "a", "b"},
         2,
         "Error: --seed must be from 1 to 4294967295\n"},
        {{"tree", "--birth-rate", "1", "--seed", "1", "--seed", "2", "a", "b"},
         2,
         "Error: --seed given twice\n"},
        {{"tree", "--birth-rate", "1", "--bogus", "a", "b"},
         2,
         "Error: the following argument was not expected: --bogus\n"},
        // counts: no sign, no wrap-around, no size the output could not hold, checked before
        // the tree is read or anything allocated
        {{"alignment", "--tree", "bad.tre", "--sites", "0"},
         2,
         "Error: --sites must be a whole number from 1 to 2147483648, found \"0\""},
        {{"alignment", "--tree", "bad.tre", "--sites", "-3"},
         2,
         "Error: --sites expects a whole number, found \"-3\""},
        {{"alignment", "--tree", "bad.tre", "--sites", "2147483649"}, 2, "Error: --sites must be"},
        {{"alignment", "--tree", "bad.tre", "--sites", "99999999999999"},
         2,
         "Error: --sites must be"},
        {{"alignment", "--tree", "bad.tre", "--sites", "18446744073709551617"},
         2,
         "Error: --sites expects a whole number below 2^63, found \"18446744073709551617\""},
        {{"alignment", "--tree", "bad.tre", "--sites", "2.5e9"}, 2, "Error: --sites must be"},
        {{"alignment", "--tree", "bad.tre", "--sites", "1.5"},
         2,
         "Error: --sites expects a whole number, found \"1.5\""},
        {{"alignment", "--tree", "bad.tre", "--sites", "1e-3"}, 2, "Error: --sites expects"},
        {{"alignment", "--tree", "bad.tre", "--sites", "+5"}, 2, "Error: --sites expects"},
        {{"alignment", "--tree", "bad.tre", "--sites", "inf"}, 2, "Error: --sites expects"},
        // 9 taxa may have at most floor(2^34 / 9) = 1908874353 sites
        {{"alignment", "--tree", "nine.tre", "--sites", "1908874354"},
         2,
         "Error: 9 taxa of 1908874354 sites are more than the 17179869184 characters (2^34) an "
         "alignment may hold\n"},
        {{"tree", "--birth-rate", "1", "--taxa-file", "none.txt"},
         1,
         "Error: cannot open the taxa file \"none.txt\": No such file or directory\n"},
        {{"tree", "--birth-rate", "1", "--taxa-file", "folder"},
         1,
         "Error: the taxa file \"folder\" is a directory\n"},
        {{"tree", "--birth-rate", "1", "--taxa-file", "spaced.txt"},
         1,
         "Error: \"spaced.txt\" line 1: the taxon name \"a b\" holds white space"},
        {{"alignment", "--tree", "none.tre", "--sites", "5"},
         1,
         "Error: cannot open the tree file \"none.tre\": No such file or directory\n"},
        {{"alignment", "--tree", "folder", "--sites", "5"},
         1,
         "Error: the tree file \"folder\" is a directory\n"},
        {{"alignment", "--tree", "bad.tre", "--sites", "5"},
         1,
         "Error: We cannot find an expected ancestor"},
        {{"alignment", "--tree", "open.tre", "--sites", "5"},
         1,
         "Error: \"open.tre\" line 1: We expect to finish at the root node\n"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = simulate(c.args, dir);
        EXPECT_EQ(r.exitStatus, c.status) << r.err;
        // Only the start is compared, so a row may leave out the end of a long message; the whole
        // text is shown on failure.
        EXPECT_EQ(r.err.substr(0, std::string(c.message).size()), c.message) << r.err;
        // Messages go to standard error alone, so a caller that pipes the output onwards does not
        // read an error as a tree or an alignment.
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(simulate({"--help"}, dir).exitStatus, 0);
    const ProcessResult help = simulate({"alignment", "--help"}, dir);
    EXPECT_EQ(help.exitStatus, 0);
    // The help must state the same two limits as the error messages checked above.
    EXPECT_NE(help.out.find("2147483648 (2^31)"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("17179869184 (2^34)"), std::string::npos) << help.out;
    // the defaults of unset model values, and why +F is refused
    EXPECT_NE(help.out.find("(kappa 2, every rate 1, frequencies 1/4 without a frequency term or "
                            "with +FO, alpha 1, pinv 0.1)"),
              std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("+F (frequencies counted in an alignment) has no alignment"),
              std::string::npos);
}

// Output that cannot be written, to standard output or to a file, fails with the system's reason;
// what was already made is not reported as a success.
TEST(SimulateTool, AFailedWriteIsAFailureWithTheSystemsReason) {
    ScratchDirectory dir;
    writeFile(dir.file("t.tre"), "((a:0.1,b:0.1):0.2,c:0.3);\n");
    std::filesystem::create_directory(dir.file("folder"));
    const std::vector<std::string> tree = {"tree", "--birth-rate", "1", "--seed", "3", "a", "b"};
    const std::vector<std::string> alignment = {"alignment", "--tree", "t.tre", "--sites",
                                                "500",       "--seed", "3"};
    // Both lists are taken by value, so the base command stays as it is and can be used again in
    // the next row.
    auto with = [](std::vector<std::string> args, std::vector<std::string> more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // err is the whole of standard error here, not its start.
    struct Case {
        std::vector<std::string> args;
        // True when the tool's standard output is to go to /dev/full, the Linux device on which
        // writes fail as on a full disk. The other cases give their bad target with -o.
        bool toFullStandardOutput;
        const char* err;
    } cases[] = {
        {tree, true, "Error: cannot write to standard output: No space left on device\n"},
        {alignment, true, "Error: cannot write to standard output: No space left on device\n"},
        {{"--help"}, true, "Error: cannot write to standard output: No space left on device\n"},
        {with(tree, {"-o", "/dev/full"}), false,
         "Error: cannot write to \"/dev/full\": No space left on device\n"},
        {with(alignment, {"-o", "/dev/full"}), false,
         "Error: cannot write to \"/dev/full\": No space left on device\n"},
        {with(tree, {"-o", "folder"}), false, "Error: cannot create \"folder\": Is a directory\n"},
        {with(tree, {"-o", "no/such/dir/t.tre"}), false,
         "Error: cannot create \"no/such/dir/t.tre\": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        ProcessResult r;
        if (c.toFullStandardOutput) {
            // The shell is needed only for the redirection. The tool becomes $0 and its arguments
            // "$@", so they pass through without being split, and exec makes the status that of
            // the tool.
            args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" > /dev/full", QUORVANTA_SIMULATE});
            r = runProcess("/bin/sh", args, dir.path());
        } else {
            r = simulate(args, dir);
        }
        // Status 1, not 2, since the command line was correct and only the writing failed.
        EXPECT_EQ(r.exitStatus, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

}  // namespace
