// The built program, run as a user runs it: in a working directory holding its input files.

#include <gtest/gtest.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "tree/NewickTreeReader.h"
#include "tree/Tree.h"

using testing_support::lines;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runProcess;
using testing_support::ScratchDirectory;
using testing_support::treeFromNewick;
using testing_support::writeFile;

namespace {

// Ends in a slash, so a file name can be appended directly. Reading from the source tree keeps
// these tests on the same files a user is given.
const std::string kExamples = std::string(QUORVANTA_SOURCE_DIR) + "/examples/primates/";
const char* const kCompletion = "Hooray, we finished our MCMC run!\n";

// What the program prints before it loads anything: the banner alone.
std::string banner() {
    // With no input files the run stops at the missing tree, and that message goes to standard
    // error, so standard output holds nothing after the banner.
    ScratchDirectory empty;
    return runProcess(QUORVANTA_BINARY, {}, empty.path()).out;
}

// The target directory must not hold these files yet, because copy_file throws when the
// destination exists.
void copyExamples(const ScratchDirectory& dir) {
    for (const char* name : {"primates.tre", "primates.phy"}) {
        std::filesystem::copy_file(kExamples + name, dir.file(name));
    }
}

// Takes a finished run and the directory it ran in, which must still exist because the logs are
// read from it. A failed ASSERT here leaves only this helper; the calling test goes on.
void expectSuccessfulRun(const ProcessResult& r, const ScratchDirectory& dir) {
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> out = lines(r.out);
    // Thirteen banner lines plus the completion message. It has to be an ASSERT, since the fixed
    // indexes below would otherwise read past the end.
    ASSERT_EQ(out.size(), 14u);
    EXPECT_EQ(out[0], "           Quorvanta v1.0                ");
    // Each banner line is padded to 41 columns: here 16 + 2 + 23, and for "and" 16 + 3 + 22.
    EXPECT_EQ(out[2], std::string(16, ' ') + "by" + std::string(23, ' '));
    EXPECT_EQ(out[7], std::string(16, ' ') + "and" + std::string(22, ' '));
    for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(out[i].size(), 41u) << "banner line " << i + 1;
    for (std::size_t i : {1, 3, 6, 8, 11, 12}) EXPECT_EQ(out[i], std::string(41, ' '));
    EXPECT_EQ(out[13] + "\n", kCompletion);

    const std::vector<std::string> log = lines(readFile(dir.file("my_analysis.log")));
    // One line for every tenth iteration, labelled 0, 10, ... 990, which gives 100.
    ASSERT_EQ(log.size(), 100u);
    // Iteration, birth rate and a third column fixed at 1, each followed by a tab. regex_match
    // needs the whole line to fit, so an extra column or a missing last tab fails.
    const std::regex line("([0-9]+)\t([^\t]+)\t1\t");
    for (std::size_t i = 0; i < log.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(log[i], m, line)) << log[i];
        EXPECT_EQ(m[1], std::to_string(10 * i));
        // The pattern accepts any text between the tabs, so the number is checked here: stod
        // throws on a word, and a NaN fails the comparison.
        EXPECT_GT(std::stod(m[2]), 0.0);
    }
    EXPECT_TRUE(std::filesystem::exists(dir.file("my_analysis.trees")));
    EXPECT_EQ(readFile(dir.file("my_analysis.trees")), "");
}

TEST(Program, RunsTheExampleAnalysis) {
    ScratchDirectory dir;
    copyExamples(dir);
    expectSuccessfulRun(runProcess(QUORVANTA_BINARY, {}, dir.path()), dir);
}

TEST(Program, IgnoresItsArguments) {
    ScratchDirectory dir;
    copyExamples(dir);
    // Starting from a file with content gives the emptiness check in expectSuccessfulRun its
    // force; without it, a program that never truncated the file would pass too.
    writeFile(dir.file("my_analysis.trees"), "to be truncated");
    expectSuccessfulRun(
        runProcess(QUORVANTA_BINARY, {"--help", "other.phy", "-n", "5"}, dir.path()), dir);
}

// The ages the members of every group reach by their written branch lengths, in the order the
// groups close. The reader keeps only the member read last, so a tree whose members disagree
// reads without complaint; this reads both.
std::vector<std::vector<double>> reachedAges(const std::string& newick) {
    // A stack with one entry per bracket still open, each holding the ages its members have
    // reached so far. In "((a:1,b:1):1,c:2);" the inner group closes as {1, 1}, its own branch
    // takes it to 2, c reaches 2, and the result is {{1, 1}, {2, 2}}.
    std::vector<std::vector<double>> open, closed;
    double age = 0.0;  // of the member just read
    for (std::size_t i = 0; i < newick.size(); ++i) {
        const char c = newick[i];
        if (c == '(') {
            open.emplace_back();
        } else if (c == ')') {
            // Needs balanced brackets: back() and pop_back() require an open group.
            closed.push_back(open.back());
            open.pop_back();
            // The closed group now becomes a member of the one around it, starting from the age
            // its last member reached; the length after the bracket is added to that.
            age = closed.back().empty() ? 0.0 : closed.back().back();
        } else if (c == ':') {
            double length = 0.0;
            // from_chars ignores the locale and stops at the first character that is not part of
            // the number. If nothing parses, it returns its start and leaves length at 0, so the
            // scan simply moves on.
            const std::from_chars_result r =
                std::from_chars(newick.data() + i + 1, newick.data() + newick.size(), length);
            // One short of the stopping point, because the loop's own ++i follows: with the colon
            // of ":0.5," at 10, ptr is at 14, i becomes 13 and the comma is read next.
            i = static_cast<std::size_t>(r.ptr - newick.data()) - 1;
            // A length written after the outermost bracket belongs to no group and is dropped.
            if (!open.empty()) open.back().push_back(age + length);
        } else if (c != ',' && c != ';' && c != '\n') {
            age = 0.0;  // a tip's name
            while (i + 1 < newick.size() && newick[i + 1] != ':' && newick[i + 1] != ',' &&
                   newick[i + 1] != ')')
                ++i;
        }
    }
    return closed;
}

// The example tree is written by hand, so a slip would put a species into the wrong group or
// make two paths to the present disagree; it would still run. Every group named here must be a
// clade of the tree, the divergence ages must be of the accepted order, and the tree must be
// ultrametric as written.
TEST(Program, TheExampleTreeHoldsTheAcceptedPrimateRelationships) {
    const std::string text = readFile(kExamples + "primates.tre");
    // The first newline must also be the last character, so the substr below removes exactly that
    // one and passes on the whole tree.
    ASSERT_EQ(text.find('\n'), text.size() - 1) << "one line";
    std::unique_ptr<Tree> tree(treeFromNewick(text.substr(0, text.size() - 1)));
    const std::vector<TreeNode*> nodes = tree->getNodes();
    // A binary tree of 26 tips has 25 inner nodes, 51 in all.
    ASSERT_EQ(nodes.size(), 2 * 26 - 1u);

    std::map<std::set<std::string>, const TreeNode*> clades;  // the tips below every node
    std::map<const TreeNode*, std::set<std::string>> below;
    // The order matters: a parent met before its children would find no entry for them, and
    // operator[] would quietly supply empty sets.
    for (const TreeNode* node : nodes) {  // children before their parents
        if (node->isTip()) {
            EXPECT_EQ(node->getAge(), 0.0) << node->getName();
            below[node] = {node->getName()};
        } else {
            below[node] = below[node->getLeftChild()];
            below[node].insert(below[node->getRightChild()].begin(),
                               below[node->getRightChild()].end());
        }
        clades[below[node]] = node;
    }
    const std::set<std::string> greatApes = {"Homo_sapiens", "Pan_troglodytes",
                                             "Pan_paniscus", "Gorilla_gorilla",
                                             "Pongo_abelii", "Pongo_pygmaeus"};
    // The larger groups are built from the smaller ones, growing from 6 to 8, 16, 21 and 22 names,
    // so a species is spelled once for all the groups nested around it.
    std::set<std::string> apes = greatApes;
    apes.insert({"Hylobates_lar", "Nomascus_leucogenys"});
    const std::set<std::string> oldWorldMonkeys = {
        "Macaca_mulatta",  "Macaca_fascicularis", "Papio_anubis",     "Theropithecus_gelada",
        "Colobus_guereza", "Chlorocebus_sabaeus", "Nasalis_larvatus", "Rhinopithecus_roxellana"};
    const std::set<std::string> newWorldMonkeys = {"Cebus_capucinus", "Saimiri_sciureus",
                                                   "Callithrix_jacchus", "Ateles_geoffroyi",
                                                   "Alouatta_palliata"};
    std::set<std::string> catarrhines = apes;
    catarrhines.insert(oldWorldMonkeys.begin(), oldWorldMonkeys.end());
    std::set<std::string> anthropoids = catarrhines;
    anthropoids.insert(newWorldMonkeys.begin(), newWorldMonkeys.end());
    std::set<std::string> haplorhines = anthropoids;
    haplorhines.insert("Tarsius_syrichta");
    const std::set<std::string> strepsirrhines = {
        "Lemur_catta", "Microcebus_murinus", "Daubentonia_madagascariensis", "Otolemur_garnettii"};
    const struct {
        const char* name;
        std::set<std::string> members;
    } groups[] = {
        {"human and chimpanzees", {"Homo_sapiens", "Pan_troglodytes", "Pan_paniscus"}},
        {"African apes", {"Homo_sapiens", "Pan_troglodytes", "Pan_paniscus", "Gorilla_gorilla"}},
        {"great apes", greatApes},
        {"apes", apes},
        {"Old World monkeys", oldWorldMonkeys},
        {"catarrhines", catarrhines},
        {"New World monkeys", newWorldMonkeys},
        {"anthropoids", anthropoids},
        {"haplorhines", haplorhines},
        {"strepsirrhines", strepsirrhines},
    };
    // The lookup is by the exact set, so a group passes only if some node has all of these tips
    // below it and no others.
    for (const auto& g : groups) EXPECT_EQ(clades.count(g.members), 1u) << g.name;
    // 22 + 4 = 26. The two sets share no name, so the root must cover both and nothing else.
    EXPECT_EQ(below[tree->getRootNode()].size(), haplorhines.size() + strepsirrhines.size());

    const struct {
        std::set<std::string> pair;
        double lowest, highest;  // millions of years
    } ages[] = {
        {{"Homo_sapiens", "Pan_troglodytes"}, 6.0, 7.0},
        {{"Homo_sapiens", "Macaca_mulatta"}, 25.0, 30.0},
        {{"Homo_sapiens", "Lemur_catta"}, 60.0, 75.0},
    };
    for (const auto& a : ages) {
        // Ages grow towards the root, so the youngest node whose tips include both names is their
        // most recent common ancestor.
        const TreeNode* node = nullptr;  // the youngest node above both
        for (const auto& [tips, n] : clades) {
            // The set holds two names, so begin and rbegin are its first and its second.
            const bool both = tips.count(*a.pair.begin()) && tips.count(*a.pair.rbegin());
            if (both && (node == nullptr || n->getAge() < node->getAge())) node = n;
        }
        // Stays null if no node covers both names, as with a misspelled species, and getAge below
        // would then dereference it.
        ASSERT_NE(node, nullptr);
        EXPECT_GE(node->getAge(), a.lowest) << *a.pair.begin() << " " << *a.pair.rbegin();
        EXPECT_LE(node->getAge(), a.highest) << *a.pair.begin() << " " << *a.pair.rbegin();
    }

    const std::vector<std::vector<double>> reached = reachedAges(text);
    // One entry for each inner node: 26 - 1.
    EXPECT_EQ(reached.size(), 25u);
    for (const std::vector<double>& members : reached) {
        // Only members with a written branch length are recorded, so a missing length shows up
        // here as well as a group of the wrong size.
        ASSERT_EQ(members.size(), 2u);
        // Sums of decimal fractions are rounded differently along the two paths, so exact equality
        // would be too strict.
        EXPECT_NEAR(members[0], members[1], 1e-9);
    }
}

// One faulty setup and the exact text expected on each stream. A null file is absent, while an
// empty or blank one is present, and the two can give different messages.
struct FailureCase {
    const char* what;
    const char* tree;       // nullptr: no such file
    const char* alignment;  // nullptr: no such file
    const char* out;        // after the banner
    const char* err;
    // Puts a directory where the log should go, so that opening it for writing fails.
    bool logIsADirectory;
};

TEST(Program, ReportsBadInputAndOutputWithStatusOne) {
    // A valid pair with the same three names. Each case spoils or removes one part and keeps the
    // rest valid, so the reported error has a single cause.
    const char* tree3 = "((Human:1,Chimp:1):1,Gorilla:2);\n";
    const char* phy3 = "3 4\nHuman ACGT\nChimp ACGA\nGorilla ACTT\n";
    const FailureCase cases[] = {
        {"no tree file", nullptr, phy3, "",
         "Could not open file \"primates.tre\"\nError: the model needs at least one tree in "
         "\"primates.tre\", which holds none\n",
         false},
        {"blank tree file", "\n\r\n", phy3, "",
         "Error: the model needs at least one tree in \"primates.tre\", which holds none\n", false},
        {"extra bracket", "((Human:1,Chimp:1):1,Gorilla:2));\n", phy3,
         "Error: We cannot find an expected ancestor\n", "", false},
        {"unclosed group", "((Human:1,Chimp:1):1,Gorilla:2;\n", phy3,
         "Error: \"primates.tre\" line 1: We expect to finish at the root node\n", "", false},
        {"three members", "\n(Human:1,Chimp:1,Gorilla:1);\n", phy3,
         "Error: \"primates.tre\" line 2: a group has more than two members; only binary trees "
         "are read\n",
         "", false},
        {"bad branch length", "((Human:1,Chimp:nan):1,Gorilla:2);\n", phy3,
         "Error: \"primates.tre\" line 1: the branch length \"nan\" is not a number\n", "", false},
        {"no alignment file", tree3, nullptr, "", "Cannot open file \"primates.phy\"\n", false},
        {"short row", tree3, "3 4\nHuman ACGT\nChimp ACG\nGorilla ACTT\n", "",
         "Error: \"primates.phy\" line 3: the row of taxon \"Chimp\" holds 3 of the 4 sites\n",
         false},
        {"bad header", tree3, "three 4\nHuman ACGT\n", "",
         "Error: \"primates.phy\" line 1: expected a header with the number of taxa and the number "
         "of sites, found \"three 4\"\n",
         false},
        {"tips and taxa differ", "((Human:1,Chimp:1):1,(Gorilla:1,Pongo:1):1);\n", phy3, "",
         "Error: the tree of \"primates.tre\" has 4 tips but the alignment \"primates.phy\" has 3 "
         "taxa; they must match\n",
         false},
        {"log cannot be created", tree3, phy3, "",
         "Error: cannot create the parameter log \"my_analysis.log\": Is a directory\n", true},
    };
    const std::string bannerText = banner();
    for (const FailureCase& c : cases) {
        ScratchDirectory dir;
        if (c.tree != nullptr) writeFile(dir.file("primates.tre"), c.tree);
        if (c.alignment != nullptr) writeFile(dir.file("primates.phy"), c.alignment);
        if (c.logIsADirectory) std::filesystem::create_directory(dir.file("my_analysis.log"));
        const ProcessResult r = runProcess(QUORVANTA_BINARY, {}, dir.path());
        EXPECT_EQ(r.exitStatus, 1) << c.what;
        // Whole-string equality also rules out a completion message or a second error after the
        // expected one.
        EXPECT_EQ(r.out, bannerText + c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

// A full disk under the log ends the run at the first line; under standard output the run
// completes (its log is whole) and the exit status says that its messages were lost.
TEST(Program, AFullDiskIsAFailureNotASuccess) {
    {
        ScratchDirectory dir;
        copyExamples(dir);
        // The device can be opened but refuses every write, so the failure comes at writing and
        // not at creating the log.
        std::filesystem::create_symlink("/dev/full", dir.file("my_analysis.log"));
        const ProcessResult r = runProcess(QUORVANTA_BINARY, {}, dir.path());
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.err,
                  "Error: cannot write to the parameter log \"my_analysis.log\": No space left on "
                  "device\n");
        EXPECT_EQ(r.out.find("Hooray"), std::string::npos);
    }
    {
        ScratchDirectory dir;
        copyExamples(dir);
        // The argument after the script becomes $0, which passes the program's path without
        // quoting trouble. exec replaces the shell, so the exit status is the program's own.
        const ProcessResult r =
            runProcess("/bin/sh", {"-c", "exec \"$0\" > /dev/full", QUORVANTA_BINARY}, dir.path());
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.err, "Error: cannot write to standard output: No space left on device\n");
        EXPECT_EQ(lines(readFile(dir.file("my_analysis.log"))).size(), 100u);
    }
}

}  // namespace
