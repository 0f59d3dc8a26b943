// quorvanta-mcmc run as a user runs it: the formats of its outputs, the same bytes for the same
// seed whatever the threads and chains, a resume after kill -9 or Ctrl-C that gives the bytes
// of an uninterrupted run, outputs never replaced unasked, and one-line errors with the right
// exit status for bad command lines, bad files and a full disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/Alignment.h"
#include "output/NumberText.h"
#include "support/TestSupport.h"
#include "tree/Tree.h"

using testing_support::lines;
using testing_support::readFile;
using testing_support::runProcess;
using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

const std::string kMcmc = QUORVANTA_MCMC;

// A 10-taxon alignment of 200 sites simulated along a pure-birth tree, written as PHYLIP.
std::string simulatedPhylip() {
    testing_support::SimulatedData sim = testing_support::simulate(10, 200, 17, 2.0);
    std::unique_ptr<Tree> tree(sim.tree);
    std::unique_ptr<Alignment> a(sim.alignment);
    std::string text =
        std::to_string(a->getNumberOfTaxa()) + " " + std::to_string(a->getNumberOfSites()) + "\n";
    for (std::size_t t = 0; t < a->getNumberOfTaxa(); ++t) {
        text += a->getTaxonNames()[t] + "  ";
        for (std::size_t s = 0; s < a->getNumberOfSites(); ++s) text += a->getNucleotide(t, s);
        text += "\n";
    }
    return text;
}

class McmcToolTest : public ::testing::Test {
  protected:
    void SetUp() override { writeFile(dir.file("data.phy"), simulatedPhylip()); }

    testing_support::ProcessResult run(std::vector<std::string> args) {
        args.push_back("data.phy");
        return runProcess(kMcmc, args, dir.path());
    }
    std::string file(const std::string& name) { return readFile(dir.file(name)); }

    // Starts a run and sends it `signal` after `delay`; returns the exit status and stderr.
    // Starts the tool, waits until the file waitFor exists in the scratch directory (when one is
    // named; a slow start-up, as under a sanitizer on a busy machine, must not decide the test),
    // then for delay, and sends signal.
    testing_support::ProcessResult runAndSignal(const std::vector<std::string>& options, int signal,
                                                std::chrono::milliseconds delay,
                                                const std::string& waitFor = std::string()) {
        const std::string errPath = dir.file("stderr.txt");
        pid_t pid = fork();
        if (pid == 0) {
            int in = open("/dev/null", O_RDONLY);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || err < 0 || chdir(dir.path().c_str()) != 0) _exit(127);
            dup2(in, 0);
            dup2(err, 2);
            std::vector<std::string> args = options;
            args.push_back("data.phy");
            std::vector<char*> argv{const_cast<char*>(kMcmc.c_str())};
            for (std::string& a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(kMcmc.c_str(), argv.data());
            _exit(127);
        }
        if (!waitFor.empty()) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (access(dir.file(waitFor).c_str(), F_OK) != 0 &&
                   std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        std::this_thread::sleep_for(delay);
        kill(pid, signal);
        int status = 0;
        waitpid(pid, &status, 0);
        testing_support::ProcessResult r;
        r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.err = readFile(errPath);
        return r;
    }

    ScratchDirectory dir;
};

const std::vector<std::string> kLongRun = {"--seed",         "9",   "--iterations", "200000",
                                           "--sample-every", "200", "--quiet"};

TEST_F(McmcToolTest, WritesItsFormatsAndTheSameBytesForTheSameSeed) {
    const auto r = run(
        {"--seed", "3", "--iterations", "2000", "--sample-every", "100", "--quiet", "--out", "a"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::vector<std::string> log = lines(file("a.log"));
    ASSERT_EQ(log.size(), 22u);
    EXPECT_EQ(log[0],
              "state\tposterior\tlikelihood\tprior\tbirth_rate\tclock_rate\ttree_height\ttree_"
              "length");
    for (std::size_t i = 1; i < log.size(); ++i) {
        const std::vector<std::string> fields = testing_support::splitAtTabs(log[i]);
        ASSERT_EQ(fields.size(), 8u) << log[i];
        EXPECT_EQ(fields[0], std::to_string(100 * (i - 1)));
        double v[8];
        for (int k = 1; k < 8; ++k) ASSERT_TRUE(NumberText::parse(fields[k], v[k])) << fields[k];
        EXPECT_EQ(v[1], v[2] + v[3]);  // posterior = likelihood + prior, exactly
        EXPECT_EQ(v[5], 1.0);          // the clock rate stays fixed
        EXPECT_LT(v[6], v[7]);         // the height is part of the length
    }
    const std::vector<std::string> trees = lines(file("a.trees"));
    EXPECT_EQ(trees.front(), "#NEXUS");
    EXPECT_EQ(trees.back(), "End;");
    int treeLines = 0;
    for (const std::string& l : trees) treeLines += l.rfind("tree STATE_", 0) == 0;
    EXPECT_EQ(treeLines, 21);
    EXPECT_NE(file("a.trees").find("tree STATE_2000 = [&R] ("), std::string::npos);

    // The report: every move with its acceptance and step size, the run time, and a warning
    // for each move outside 5 % to 90 %.
    for (const char* move : {"birth-rate", "node-age", "root-age", "tree-scale", "up-down",
                             "subtree-slide", "narrow-exchange", "wilson-balding"}) {
        EXPECT_NE(r.err.find("  " + std::string(move) + " "), std::string::npos) << move;
    }
    EXPECT_NE(r.err.find("acceptance    step size"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("2000 states in "), std::string::npos) << r.err;
    for (const std::string& l : lines(r.err)) {
        if (l.rfind("Warning: ", 0) == 0) {
            EXPECT_TRUE(l.find("less than 5 %") != std::string::npos ||
                        l.find("more than 90 %") != std::string::npos)
                << l;
        }
    }
    // Without --seed a seed is drawn and printed, and another run follows.
    const auto unseeded = run({"--iterations", "100", "--quiet", "--out", "u"});
    ASSERT_EQ(unseeded.exitStatus, 0) << unseeded.err;
    EXPECT_EQ(unseeded.err.rfind("quorvanta-mcmc: seed ", 0), 0u) << unseeded.err;

    // The same seed: the same bytes with --threads 3 too (this alignment is narrower than the
    // width for threads, so the likelihood stays on one; TreeLikelihoodTest shares narrow ones).
    ASSERT_EQ(run({"--seed", "3", "--iterations", "2000", "--sample-every", "100", "--quiet",
                   "--threads", "3", "--out", "b"})
                  .exitStatus,
              0);
    EXPECT_EQ(file("a.log"), file("b.log"));
    EXPECT_EQ(file("a.trees"), file("b.trees"));
    // Another seed: another run.
    ASSERT_EQ(run({"--seed", "4", "--iterations", "2000", "--sample-every", "100", "--quiet",
                   "--out", "c"})
                  .exitStatus,
              0);
    EXPECT_NE(file("a.log"), file("c.log"));
}

TEST_F(McmcToolTest, ChainsHaveTheirOwnOutputsAndSeeds) {
    const std::vector<std::string> common = {"--seed",         "3",   "--iterations", "1000",
                                             "--sample-every", "100", "--quiet"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = common;
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    };
    ASSERT_EQ(with({"--out", "one"}).exitStatus, 0);
    const auto r = with({"--chains", "3", "--out", "three"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // Chain 1 is the run's only chain of a one-chain run; chains 2 and 3 start elsewhere and
    // draw other numbers.
    EXPECT_EQ(file("three.chain1.log"), file("one.log"));
    EXPECT_EQ(file("three.chain1.trees"), file("one.trees"));
    EXPECT_NE(file("three.chain2.log"), file("three.chain1.log"));
    EXPECT_NE(file("three.chain3.log"), file("three.chain2.log"));
    EXPECT_NE(r.err.find("chain 3:"), std::string::npos) << r.err;
    // The outputs do not depend on how the chains shared the cores: the same again.
    ASSERT_EQ(with({"--chains", "3", "--out", "again"}).exitStatus, 0);
    for (int k = 1; k <= 3; ++k) {
        const std::string name = ".chain" + std::to_string(k) + ".trees";
        EXPECT_EQ(file("again" + name), file("three" + name));
    }
}

// --trees-every thins the tree log on its own; --weight changes the mix, names only moves the
// run has, and is one of the options a resume must repeat.
TEST_F(McmcToolTest, TreesEveryAndWeights) {
    const std::vector<std::string> base = {
        "--seed",        "5",   "--iterations", "2000",     "--sample-every", "100",
        "--trees-every", "500", "--quiet",      "--weight", "hamiltonian=0",  "--weight",
        "root-age=1"};
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--out", "w"});
    const auto r = run(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(lines(file("w.log")).size(), 22u);
    std::vector<std::string> states;
    for (const std::string& l : lines(file("w.trees"))) {
        if (l.rfind("tree STATE_", 0) == 0) states.push_back(l.substr(0, l.find(' ', 5)));
    }
    EXPECT_EQ(states, (std::vector<std::string>{"tree STATE_0", "tree STATE_500", "tree STATE_1000",
                                                "tree STATE_1500", "tree STATE_2000"}));
    EXPECT_NE(r.err.find("  hamiltonian           0          0"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  root-age              1 "), std::string::npos) << r.err;

    const auto unknown = run({"--weight", "wide-exchange=1", "--quiet", "--out", "x"});
    EXPECT_EQ(unknown.exitStatus, 1);
    EXPECT_NE(unknown.err.find("Error: --weight wide-exchange: this run has no move of that name"),
              std::string::npos)
        << unknown.err;

    args = base;
    args.insert(args.end(), {"--out", "w", "--resume", "--weight", "node-age=1"});
    const auto other = run(args);
    EXPECT_EQ(other.exitStatus, 1);
    EXPECT_NE(other.err.find("the run was started with --weight hamiltonian=0,root-age=1, not "
                             "hamiltonian=0,root-age=1,node-age=1"),
              std::string::npos)
        << other.err;
}

TEST_F(McmcToolTest, ResumeAfterKillOrInterruptGivesTheUninterruptedBytes) {
    std::vector<std::string> whole = kLongRun;
    whole.insert(whole.end(), {"--out", "whole"});
    ASSERT_EQ(run(whole).exitStatus, 0);
    const std::string log = file("whole.log"), trees = file("whole.trees");

    // kill -9 at several moments, each followed by a resume; the last resume finishes.
    std::vector<std::string> cut = kLongRun;
    cut.insert(cut.end(), {"--out", "cut"});
    std::vector<std::string> resume = cut;
    resume.push_back("--resume");
    ASSERT_EQ(
        runAndSignal(cut, SIGKILL, std::chrono::milliseconds(50), "cut.checkpoint").exitStatus, -1)
        << "the run ended before the kill";
    for (int delay : {60, 250, 400}) {
        runAndSignal(resume, SIGKILL, std::chrono::milliseconds(delay));
    }
    const auto finished = run(resume);
    ASSERT_EQ(finished.exitStatus, 0) << finished.err;
    EXPECT_EQ(file("cut.log"), log);
    EXPECT_EQ(file("cut.trees"), trees);

    // Ctrl-C: a checkpoint, a line that says how to go on, status 130.
    std::vector<std::string> stopped = kLongRun;
    stopped.insert(stopped.end(), {"--out", "stopped"});
    const auto interrupted =
        runAndSignal(stopped, SIGINT, std::chrono::milliseconds(100), "stopped.checkpoint");
    ASSERT_EQ(interrupted.exitStatus, 130) << interrupted.err;
    EXPECT_NE(interrupted.err.find("--resume"), std::string::npos) << interrupted.err;
    stopped.push_back("--resume");
    ASSERT_EQ(run(stopped).exitStatus, 0);
    EXPECT_EQ(file("stopped.log"), log);
    EXPECT_EQ(file("stopped.trees"), trees);

    // A finished run resumed again writes the same outputs once more.
    ASSERT_EQ(run(stopped).exitStatus, 0);
    EXPECT_EQ(file("stopped.trees"), trees);
}

// Several chains stopped by SIGTERM resume each from its own checkpoint.
TEST_F(McmcToolTest, ChainsResumeAfterTerminate) {
    std::vector<std::string> whole = kLongRun;
    whole.insert(whole.end(), {"--chains", "2", "--out", "whole"});
    ASSERT_EQ(run(whole).exitStatus, 0);
    std::vector<std::string> stopped = kLongRun;
    stopped.insert(stopped.end(), {"--chains", "2", "--out", "stopped"});
    const auto terminated = runAndSignal(stopped, SIGTERM, std::chrono::milliseconds(300));
    ASSERT_EQ(terminated.exitStatus, 130) << terminated.err;
    stopped.push_back("--resume");
    ASSERT_EQ(run(stopped).exitStatus, 0);
    for (const char* name : {".chain1.log", ".chain2.log", ".chain1.trees", ".chain2.trees"}) {
        EXPECT_EQ(file(std::string("stopped") + name), file(std::string("whole") + name)) << name;
    }
}

// The UPGMA start is scaled into a calibration it misses, and an estimated clock starts where
// the branches keep their substitutions: the same clock rate times root age at state 0 for any
// calibration. A fixed clock keeps its rate; a run with a calibration never leaves it.
TEST_F(McmcToolTest, StartTreeIsScaledIntoTheRootAgeCalibration) {
    auto stateZero = [&](const std::vector<std::string>& args, double& height, double& rate) {
        std::vector<std::string> all = {"--seed",         "2",   "--iterations", "2000",
                                        "--sample-every", "100", "--quiet",      "--overwrite"};
        all.insert(all.end(), args.begin(), args.end());
        const auto r = run(all);
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        const std::vector<std::string> log = lines(file("quorvanta.log"));
        for (std::size_t i = 1; i < log.size(); ++i) {
            const std::vector<std::string> f = testing_support::splitAtTabs(log[i]);
            double h = 0.0, mu = 0.0;
            ASSERT_TRUE(NumberText::parse(f[6], h) && NumberText::parse(f[5], mu));
            if (i == 1) {
                height = h;
                rate = mu;
            }
            if (!args.empty() && args[0] == "--root-age") {
                EXPECT_GE(h, 50.0);
                EXPECT_LE(h, 60.0);
            }
        }
    };
    double h1 = 0.0, mu1 = 0.0, h2 = 0.0, mu2 = 0.0, h3 = 0.0, mu3 = 0.0;
    stateZero({}, h1, mu1);
    stateZero({"--root-age", "50,60", "--clock-rate", "estimate"}, h2, mu2);
    stateZero({"--root-age", "50,60", "--clock-rate", "2"}, h3, mu3);
    EXPECT_EQ(h2, 55.0);
    EXPECT_NEAR(mu2 * h2, mu1 * h1, 1e-12 * h1);
    EXPECT_EQ(h3, 55.0);
    EXPECT_EQ(mu3, 2.0);
}

TEST_F(McmcToolTest, ExistingOutputsAreReplacedOnlyWhenAsked) {
    writeFile(dir.file("quorvanta.trees"), "keep me\n");
    const auto refused = run({"--seed", "1", "--iterations", "10", "--quiet"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.err.find("\"quorvanta.trees\" already exists"), std::string::npos)
        << refused.err;
    EXPECT_EQ(file("quorvanta.trees"), "keep me\n");
    EXPECT_FALSE(std::ifstream(dir.file("quorvanta.log")).good());  // nothing half-made
    const auto replaced = run({"--seed", "1", "--iterations", "10", "--quiet", "--overwrite"});
    EXPECT_EQ(replaced.exitStatus, 0) << replaced.err;
    EXPECT_EQ(lines(file("quorvanta.trees")).front(), "#NEXUS");
}

TEST_F(McmcToolTest, AFullDiskIsAFailure) {
    ASSERT_EQ(symlink("/dev/full", dir.file("full.log").c_str()), 0);
    const auto r =
        run({"--seed", "1", "--iterations", "100", "--quiet", "--overwrite", "--out", "full"});
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
}

TEST_F(McmcToolTest, BadCommandLinesExitWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--seed", "0"},
        {"--seed", "4294967296"},
        {"--iterations", "0"},
        {"--sample-every", "0"},
        {"--burnin", "20", "--iterations", "10"},
        {"--tree-prior", "birth-death"},
        {"--clock-rate", "fast"},
        {"--clock-rate", "-1"},
        {"--birth-rate-prior", "0"},
        {"--root-age", "5,1"},
        {"--root-age", "1"},
        {"--chains", "0"},
        {"--threads", "0"},
        {"--resume", "--overwrite"},
        {"--trees-every", "0"},
        {"--weight", "node-age"},
        {"--weight", "node-age=-1"},
        {"--weight", "=3"},
        {"--no-such-option"},
    };
    for (const auto& args : cases) {
        const auto r = run(args);
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        EXPECT_EQ(r.exitStatus, 2) << shown << r.err;
        EXPECT_FALSE(r.err.empty()) << shown;
    }
}

TEST_F(McmcToolTest, BadFilesExitWithStatusOneAndSayWhy) {
    writeFile(dir.file("digit.phy"), "2 3\na AC1\nb ACG\n");
    writeFile(dir.file("three.phy"), "3 2\na AC\nb GC\nc AC\n");
    writeFile(dir.file("other.tre"), "((a:1,b:1):1,x:2);\n");
    writeFile(dir.file("zero.tre"), "((a:0,b:0):1,c:1);\n");
    writeFile(dir.file("fine.tre"), "((a:1,b:1):1,c:2);\n");
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{"missing.phy"}, "cannot open the alignment \"missing.phy\""},
        {{"digit.phy"}, "taxon \"a\", site 3: '1' is not a nucleotide code"},
        {{"--tree", "other.tre", "three.phy"}, "rows without a tip: \"c\""},
        {{"--tree", "missing.tre", "three.phy"}, "cannot open the tree \"missing.tre\""},
        {{"--tree", "zero.tre", "three.phy"}, "a branch of length 0 joins different characters"},
        {{"--tree", "fine.tre", "--root-age", "3,4", "three.phy"}, "outside --root-age"},
        {{"--resume", "data.phy"}, "nothing to resume"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--seed", "1",       "--iterations",
                                         "10",     "--quiet", "--overwrite"};
        if (c.args.front() == "--resume") args.pop_back();
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = runProcess(kMcmc, args, dir.path());
        EXPECT_EQ(r.exitStatus, 1) << c.error << ": " << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    }

    // A checkpoint of another run, or a damaged one, is refused.
    ASSERT_EQ(run({"--seed", "1", "--iterations", "100", "--quiet"}).exitStatus, 0);
    const auto other = run({"--seed", "1", "--iterations", "200", "--quiet", "--resume"});
    EXPECT_EQ(other.exitStatus, 1);
    EXPECT_NE(other.err.find("started with --iterations 100, not 200"), std::string::npos)
        << other.err;
    std::string damaged = file("quorvanta.checkpoint");
    damaged[damaged.find("birth-rate ") + 11] ^= 1;
    writeFile(dir.file("quorvanta.checkpoint"), damaged);
    const auto broken = run({"--seed", "1", "--iterations", "100", "--quiet", "--resume"});
    EXPECT_EQ(broken.exitStatus, 1);
    EXPECT_NE(broken.err.find("quorvanta.checkpoint"), std::string::npos) << broken.err;
}

}  // namespace
