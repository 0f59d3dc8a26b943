// The built program, run as a user runs it: in a working directory holding its input files.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

using testing_support::lines;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runProcess;
using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

const std::string kExamples = std::string(QUORVANTA_SOURCE_DIR) + "/examples/primates/";
const char* const kCompletion = "Hooray, we finished our MCMC run!\n";

// What the program prints before it loads anything: the banner alone.
std::string banner() {
    ScratchDirectory empty;
    return runProcess(QUORVANTA_BINARY, {}, empty.path()).out;
}

void copyExamples(const ScratchDirectory& dir) {
    for (const char* name : {"primates.tre", "primates.phy"}) {
        std::filesystem::copy_file(kExamples + name, dir.file(name));
    }
}

void expectSuccessfulRun(const ProcessResult& r, const ScratchDirectory& dir) {
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 14u);
    EXPECT_EQ(out[0], "           Quorvanta v1.0                ");
    EXPECT_EQ(out[2], std::string(16, ' ') + "by" + std::string(23, ' '));
    EXPECT_EQ(out[7], std::string(16, ' ') + "and" + std::string(22, ' '));
    for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(out[i].size(), 41u) << "banner line " << i + 1;
    for (std::size_t i : {1, 3, 6, 8, 11, 12}) EXPECT_EQ(out[i], std::string(41, ' '));
    EXPECT_EQ(out[13] + "\n", kCompletion);

    const std::vector<std::string> log = lines(readFile(dir.file("my_analysis.log")));
    ASSERT_EQ(log.size(), 100u);
    const std::regex line("([0-9]+)\t([^\t]+)\t1\t");
    for (std::size_t i = 0; i < log.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(log[i], m, line)) << log[i];
        EXPECT_EQ(m[1], std::to_string(10 * i));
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
    writeFile(dir.file("my_analysis.trees"), "to be truncated");
    expectSuccessfulRun(
        runProcess(QUORVANTA_BINARY, {"--help", "other.phy", "-n", "5"}, dir.path()), dir);
}

struct FailureCase {
    const char* what;
    const char* tree;       // nullptr: no such file
    const char* alignment;  // nullptr: no such file
    const char* out;        // after the banner
    const char* err;
    bool logIsADirectory;
};

TEST(Program, ReportsBadInputAndOutputWithStatusOne) {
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
         "Error: We expect to finish at the root node\n", "", false},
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
        EXPECT_EQ(r.out, bannerText + c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

TEST(Program, AFullDiskIsAFailureNotASuccess) {
    ScratchDirectory dir;
    copyExamples(dir);
    std::filesystem::create_symlink("/dev/full", dir.file("my_analysis.log"));
    const ProcessResult r = runProcess(QUORVANTA_BINARY, {}, dir.path());
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err,
              "Error: cannot write to the parameter log \"my_analysis.log\": No space left on "
              "device\n");
    EXPECT_EQ(r.out.find("Hooray"), std::string::npos);
}

}  // namespace
