// quorvanta-summarize, run as a user runs it, on a log written by the sampler.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::runProcess;
using testing_support::runSeededSampler;
using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A log of 200 samples from a seeded run on a small tree.
void writeRunLog(const ScratchDirectory& dir) {
    writeFile(dir.file("primates.tre"), "((a:0.5,b:0.5):0.5,c:1);\n");
    writeFile(dir.file("primates.phy"), "3 2\na AC\nb AC\nc AG\n");
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    runSeededSampler(8, 2000);
    std::filesystem::current_path(previous);
}

TEST(SummarizeTool, PrintsTheTableAndWritesTracerAndPlotFiles) {
    ScratchDirectory dir;
    writeRunLog(dir);
    const ProcessResult r =
        runProcess(QUORVANTA_SUMMARIZE,
                   {"my_analysis.log", "--burnin", "0.25", "--tracer", "t.log", "--plot", "p.svg"},
                   dir.path());
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("my_analysis.log: 200 samples (states 0 to 1990), the first 50 discarded"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("birth_rate  150"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 (constant)"), std::string::npos) << r.out;  // the clock rate

    const std::string tracer = readFile(dir.file("t.log"));
    EXPECT_EQ(tracer.substr(0, tracer.find('\n')), "state\tbirth_rate\tclock_rate");
    EXPECT_EQ(count(tracer, "\n"), 201u);
    EXPECT_EQ(count(tracer, "\t\n"), 0u);  // no empty last column

    const std::string svg = readFile(dir.file("p.svg"));
    EXPECT_EQ(count(svg, "<g class=\"parameter\""), 2u);
    EXPECT_EQ(count(svg, "class=\"trace\""), 2u);
    EXPECT_EQ(count(svg, "class=\"hpd\""), 2u);
    EXPECT_GT(count(svg, "class=\"bar\""), 2u);
    if (access("/usr/bin/xmllint", X_OK) != 0)
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    const ProcessResult lint = runProcess("/usr/bin/xmllint", {"--noout", "p.svg"}, dir.path());
    EXPECT_EQ(lint.exitStatus, 0) << lint.err;
    const ProcessResult root = runProcess(
        "/usr/bin/xmllint", {"--xpath", "count(//*[local-name()='svg'])", "p.svg"}, dir.path());
    EXPECT_EQ(root.out, "1\n");
}

TEST(SummarizeTool, BadUsageExitsWithTwoAndBadLogsWithOne) {
    ScratchDirectory dir;
    writeFile(dir.file("short.log"), "0\t1\t1\t\n10\t1\t\n");
    writeFile(dir.file("uneven.log"), "0\t1\t1\t\n10\t1\t1\t\n30\t1\t1\t\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{}, 2, "Error: give a parameter log, --trees FILE..., or both"},
        {{"short.log", "--burnin", "1.5"},
         2,
         "Error: --burnin must be a fraction from 0 to below 1"},
        {{"none.log"}, 1, "Error: cannot open the log \"none.log\""},
        {{"short.log"},
         1,
         "Error: \"short.log\" line 2: expected a state and 2 values separated by tabs, found 2 "
         "fields"},
        {{"uneven.log"},
         1,
         "Error: \"uneven.log\" line 3: the state 30 does not follow 10 by the step 10"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = runProcess(QUORVANTA_SUMMARIZE, c.args, dir.path());
        EXPECT_EQ(r.exitStatus, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, std::string(c.err).size()), c.err) << r.err;
    }
    EXPECT_EQ(runProcess(QUORVANTA_SUMMARIZE, {"--help"}, dir.path()).exitStatus, 0);
}

}  // namespace
