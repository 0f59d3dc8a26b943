// quorvanta-mcmc run as a user runs it: the formats of its outputs, the same bytes for the same
// seed whatever the threads and chains, a resume after kill -9 or Ctrl-C that gives the bytes
// of an uninterrupted run, outputs never replaced unasked, and one-line errors with the right
// exit status for bad command lines, bad files and a full disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "data/Alignment.h"
#include "output/CheckpointDocument.h"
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
        "--seed",        "5",   "--iterations", "2e3",      "--sample-every", "100",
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
    ASSERT_EQ(mkdir(dir.file("runs").c_str(), 0700), 0);
    struct Case {
        std::vector<std::string> args;
        const char* error;  // the whole of standard error, or its start where it ends in "..."
    };
    const std::vector<Case> cases = {
        {{"--seed", "0"}, "Error: --seed must be from 1 to 4294967295\n"},
        {{"--seed", "4294967296"}, "Error: --seed must be from 1 to 4294967295\n"},
        {{"--iterations", "0"}, "Error: --iterations must be at least 1\n"},
        {{"--iterations", "1e6x"}, "Error: --iterations expects a whole number, found \"1e6x\"\n"},
        {{"--iterations", "2.5"}, "Error: --iterations expects a whole number, found \"2.5\"\n"},
        {{"--iterations", "1e30"},
         "Error: --iterations expects a whole number below 2^63, found \"1e30\"\n"},
        {{"--iterations", "10", "--iterations", "20"}, "Error: --iterations given twice\n"},
        {{"--out", "a", "--out", "b", "--out", "c"}, "Error: --out given 3 times\n"},
        {{"--sample-every", "0"}, "Error: --sample-every must be at least 1\n"},
        {{"--burnin", "20", "--iterations", "10"},
         "Error: --burnin must be from 0 to the number of iterations\n"},
        {{"--tree-prior", "birth-life"}, "Error: --tree-prior: birth-life not in ..."},
        // the birth-death prior's options belong to it, and its priors are not the birth rate's
        {{"--sampling-proportion", "0.5"},
         "Error: --sampling-proportion below 1 belongs to --tree-prior birth-death\n"},
        {{"--tree-prior", "birth-death", "--sampling-proportion", "0"},
         "Error: --sampling-proportion expects a number in (0, 1], found \"0\"\n"},
        {{"--tree-prior", "birth-death", "--sampling-proportion", "1.5"},
         "Error: --sampling-proportion expects a number in (0, 1], found \"1.5\"\n"},
        {{"--prior", "turnover=beta(2,2)"},
         "Error: --prior turnover=beta(2,2): turnover belongs to --tree-prior birth-death\n"},
        {{"--tree-prior", "birth-death", "--prior", "birth_rate=exponential(1)"},
         "Error: --prior birth_rate=exponential(1): the birth-death prior has no birth rate..."},
        {{"--tree-prior", "birth-death", "--birth-rate-prior", "2"},
         "Error: --birth-rate-prior belongs to the Yule and branch-exponential priors..."},
        {{"--tree-prior", "birth-death", "--prior", "turnover=beta(2,2)", "--prior",
          "turnover=uniform(0,0.5)"},
         "Error: --prior gives the prior of turnover twice; give it once\n"},
        {{"--clock-rate", "fast"},
         "Error: --clock-rate expects a positive number, found \"fast\"\n"},
        {{"--clock-rate", "-1"}, "Error: --clock-rate expects a positive number, found \"-1\"\n"},
        {{"--birth-rate-prior", "0"}, "Error: --birth-rate-prior expects a positive number..."},
        {{"--root-age", "5,1"}, "Error: --root-age expects LO,HI with 0 <= LO < HI..."},
        {{"--root-age", "1"}, "Error: --root-age expects LO,HI with 0 <= LO < HI..."},
        {{"--chains", "0"}, "Error: --chains must be from 1 to 1000\n"},
        {{"--threads", "0"}, "Error: --threads must be from 1 to 1024\n"},
        {{"--resume", "--overwrite"}, "Error: --resume continues the outputs and --overwrite..."},
        {{"--trees-every", "0"}, "Error: --trees-every must be at least 1\n"},
        {{"--weight", "node-age"}, "Error: --weight expects NAME=W with W a number >= 0..."},
        {{"--weight", "node-age=-1"}, "Error: --weight expects NAME=W with W a number >= 0..."},
        {{"--weight", "=3"}, "Error: --weight expects NAME=W with W a number >= 0..."},
        // known only once the run's moves are made, still before any output is looked at
        {{"--seed", "1", "--weight", "wide-exchange=1"},
         "Error: --weight wide-exchange: this run has no move of that name (the moves are listed "
         "by --help)\n"},
        {{"--seed", "1", "--fix-tree", "--weight", "birth-rate=0"},
         "Error: --weight left every move at 0\n"},
        // a prefix that is a directory would make the hidden files runs/.log, runs/.trees, ...
        {{"--out", "runs/"},
         "Error: --out expects a prefix of file names (PREFIX.log, PREFIX.trees, "
         "PREFIX.checkpoint), found the directory \"runs/\"; give a name inside it, such as "
         "\"runs/quorvanta\"\n"},
        {{"--out", "runs"}, "Error: --out expects a prefix of file names (PREFIX.log, ..."},
        {{"--out", "new/"}, "Error: --out expects a prefix of file names (PREFIX.log, ..."},
        {{"--no-such-option"},
         "Error: the following argument was not expected: --no-such-option\n"},
        // the model and the priors, each told in one line naming the option
        {{"--model", "FOO+G4"}, "Error: --model FOO+G4: unknown model FOO (known: JC, F81, ..."},
        {{"--model", "HKY{0}"}, "Error: --model HKY{0}: kappa must be > 0, got 0\n"},
        {{"--model", "GTR{1,2}"}, "Error: --model GTR{1,2}: ..."},
        {{"--model", "HKY+I{1}"}, "Error: --model HKY+I{1}: +I{p} needs p in [0,1), got 1\n"},
        {{"--model", "HKY+G1"}, "Error: --model HKY+G1: +G takes 2 to 16 categories, got 1\n"},
        {{"--model", "GTR+F{0.3,0.3,0.3,0.3}"},
         "Error: --model GTR+F{0.3,0.3,0.3,0.3}: frequencies must sum to 1 (within 1e-6), ..."},
        {{"--model", "F81+F{0.5,0.5,0,0}"}, "Error: --model F81+F{0.5,0.5,0,0}: ..."},
        {{"--model", "HKY", "--prior", "alpha=exponential(1)"},
         "Error: --prior alpha=exponential(1): unknown parameter alpha (known: kappa, ..."},
        {{"--model", "HKY", "--prior", "kappa=lognormal(1,-1)"},
         "Error: --prior kappa=lognormal(1,-1): sdlog must be > 0, got -1\n"},
        {{"--model", "HKY", "--prior", "kappa=wishart(1)"}, "Error: --prior kappa=wishart(1): ..."},
        {{"--prior", "birth_rate=beta(1,2)"},
         "Error: --prior birth_rate=beta(1,2): the birth rate takes an exponential or a gamma ..."},
        {{"--gamma-rates", "mode"}, "Error: --gamma-rates: mode not in ..."},
    };
    writeFile(dir.file("quorvanta.log"), "an earlier run\n");  // told after the command line
    for (const Case& c : cases) {
        const auto r = run(c.args);
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        EXPECT_EQ(r.exitStatus, 2) << shown << r.err;
        const std::string expected = c.error;
        const std::size_t dots = expected.rfind("...");
        if (dots != std::string::npos && dots + 3 == expected.size()) {
            EXPECT_EQ(r.err.substr(0, dots), expected.substr(0, dots)) << shown;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << r.err;
        } else {
            EXPECT_EQ(r.err, expected) << shown;
        }
    }
    EXPECT_FALSE(std::ifstream(dir.file("runs/.log")).good());
}

// A model with parameters: their columns follow the others in the log, in the model's order,
// the simplex blocks summing to 1; the same seed gives the same bytes; the summary reads them;
// and a resume with another --model is refused, naming the option.
TEST_F(McmcToolTest, AModelsParametersAreLoggedAndKeptByTheCheckpoint) {
    const std::vector<std::string> args = {"--model", "GTR+I+G4", "--seed", "3", "--iterations",
                                           "3000", "--sample-every", "100", "--quiet", "--out",
                                           "g"};
    ASSERT_EQ(run(args).exitStatus, 0);
    const std::string first = file("g.log");
    ASSERT_EQ(run({"--model", "GTR+G4+I", "--seed", "3", "--iterations", "3000", "--sample-every",
                   "100", "--quiet", "--out", "g", "--overwrite"})
                  .exitStatus,
              0);
    EXPECT_EQ(file("g.log"), first);
    const std::vector<std::string> log = lines(first);
    ASSERT_EQ(log.size(), 32u);
    EXPECT_EQ(log[0],
              "state\tposterior\tlikelihood\tprior\tbirth_rate\tclock_rate\ttree_height\ttree_"
              "length\trate_AC\trate_AG\trate_AT\trate_CG\trate_CT\trate_GT\tfreq_A\tfreq_C\t"
              "freq_G\tfreq_T\talpha\tpinv");
    for (std::size_t i = 1; i < log.size(); ++i) {
        const std::vector<std::string> fields = testing_support::splitAtTabs(log[i]);
        ASSERT_EQ(fields.size(), 20u) << log[i];
        double v[20];
        for (int k = 1; k < 20; ++k) ASSERT_TRUE(NumberText::parse(fields[k], v[k])) << fields[k];
        EXPECT_NEAR(v[8] + v[9] + v[10] + v[11] + v[12] + v[13], 1.0, 1e-12) << log[i];
        EXPECT_NEAR(v[14] + v[15] + v[16] + v[17], 1.0, 1e-12) << log[i];
        EXPECT_GT(v[18], 0.0);
        EXPECT_TRUE(v[19] >= 0.0 && v[19] < 1.0) << log[i];
    }
    const auto summary = runProcess(QUORVANTA_SUMMARIZE, {"g.log"}, dir.path());
    EXPECT_EQ(summary.exitStatus, 0) << summary.err;
    for (const char* column : {"rate_CT", "freq_G", "alpha", "pinv"}) {
        EXPECT_NE(summary.out.find(column), std::string::npos) << column << summary.out;
    }
    const auto other = run({"--model", "HKY", "--seed", "3", "--iterations", "3000",
                            "--sample-every", "100", "--quiet", "--out", "g", "--resume"});
    EXPECT_EQ(other.exitStatus, 1);
    EXPECT_NE(other.err.find("the run was started with --model GTR+"), std::string::npos)
        << other.err;

    // A joint move whose fit the chain all but never took is dropped at the end of the burn-in
    // (as on the primates with this seed): the report says so once, in place of the warning a
    // move accepted less than 5 % of the time gets.
    const std::string primates = std::string(QUORVANTA_SOURCE_DIR) + "/examples/primates/primates.phy";
    const auto dropping = runProcess(QUORVANTA_MCMC,
                                     {"--model", "HKY+G4", "--iterations", "20000", "--seed", "4",
                                      "--out", "drop", primates},
                                     dir.path());
    ASSERT_EQ(dropping.exitStatus, 0) << dropping.err;
    EXPECT_TRUE(std::regex_search(dropping.err, std::regex("\n  model +10 +[0-9]+ +dropped +-\n")))
        << dropping.err;
    EXPECT_NE(dropping.err.find("Note: the move model was dropped at the end of the burn-in"),
              std::string::npos)
        << dropping.err;
    EXPECT_EQ(dropping.err.find("the move model was accepted"), std::string::npos) << dropping.err;

    // Killed and resumed, a run of a model with parameters gives the uninterrupted bytes.
    std::vector<std::string> whole = kLongRun, cut = kLongRun;
    whole.insert(whole.end(), {"--model", "HKY+G4+I", "--out", "mwhole"});
    cut.insert(cut.end(), {"--model", "HKY+G4+I", "--out", "mcut"});
    ASSERT_EQ(run(whole).exitStatus, 0);
    ASSERT_EQ(
        runAndSignal(cut, SIGKILL, std::chrono::milliseconds(100), "mcut.checkpoint").exitStatus,
        -1)
        << "the run ended before the kill";
    cut.push_back("--resume");
    ASSERT_EQ(run(cut).exitStatus, 0);
    EXPECT_EQ(file("mcut.log"), file("mwhole.log"));
    EXPECT_EQ(file("mcut.trees"), file("mwhole.trees"));
}

// Runs that would do what was asked but not what was meant say so in a warning (or, asked to,
// refuse): no sites, fewer iterations than one sample's, a start tree that is not ultrametric.
TEST_F(McmcToolTest, RunsThatAreNotWhatTheySeemSaySo) {
    writeFile(dir.file("three.phy"), "3 2\na AC\nb GC\nc AC\n");
    writeFile(dir.file("none.phy"), "3 0\na\nb\nc\n");
    writeFile(dir.file("bent.tre"), "((a:1,b:0.5):1,c:1.5);\n");
    writeFile(dir.file("fine.tre"), "((a:1,b:1):1,c:2);\n");
    const std::string bent =
        "\"bent.tre\": the first tree is not ultrametric, so the run starts from it reshaped, "
        "every tip at age 0 and each node at the age its last member gives: the branch of the tip "
        "\"a\" changes from 1 to 0.5 (--require-ultrametric refuses such a tree)";
    const struct {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> warnings;  // every "Warning: " or "Error: " line, in order
    } cases[] = {
        {{"three.phy"}, 0, {}},
        {{"--tree", "fine.tre", "--require-ultrametric", "three.phy"}, 0, {}},
        {{"none.phy"},
         0,
         {"Warning: \"none.phy\" holds no sites: the likelihood is 1 for every tree, so the run "
          "samples the prior"}},
        {{"--sample-every", "11", "three.phy"},
         0,
         {"Warning: --sample-every 11 is more than --iterations 10: the log and the tree log "
          "hold state 0 only"}},
        {{"--sample-every", "5", "--trees-every", "20", "three.phy"},
         0,
         {"Warning: --trees-every 20 is more than --iterations 10: the tree log holds state 0 "
          "only"}},
        {{"--tree", "bent.tre", "three.phy"}, 0, {"Warning: " + bent}},
        {{"--tree", "bent.tre", "--require-ultrametric", "three.phy"},
         1,
         {"Error: \"bent.tre\": the first tree is not ultrametric: with every tip at age 0, the "
          "branch of the tip \"a\" changes from 1 to 0.5 (--require-ultrametric refuses such a "
          "tree)"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--seed", "1",       "--iterations",
                                         "10",     "--quiet", "--overwrite"};
        if (std::find(c.args.begin(), c.args.end(), "--sample-every") == c.args.end()) {
            args.insert(args.end(), {"--sample-every", "5"});
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = runProcess(kMcmc, args, dir.path());
        EXPECT_EQ(r.exitStatus, c.status) << c.args.front() << ": " << r.err;
        std::vector<std::string> said;
        for (const std::string& l : lines(r.err)) {
            if (l.rfind("Warning: ", 0) == 0 || l.rfind("Error: ", 0) == 0) said.push_back(l);
        }
        EXPECT_EQ(said, c.warnings) << r.err;
    }
    // The log of a run shorter than one sample holds state 0 only, as its warning says.
    ASSERT_EQ(run({"--seed", "1", "--iterations", "10", "--sample-every", "11", "--quiet", "--out",
                   "short"})
                  .exitStatus,
              0);
    EXPECT_EQ(lines(file("short.log")).size(), 2u);
}

TEST_F(McmcToolTest, BadFilesExitWithStatusOneAndSayWhy) {
    writeFile(dir.file("digit.phy"), "2 3\na AC1\nb ACG\n");
    writeFile(dir.file("three.phy"), "3 2\na AC\nb GC\nc AC\n");
    writeFile(dir.file("four.phy"), "3 2\na AC\nb GC\nc AC\nd AC\n");
    writeFile(dir.file("ten.phy"), "3 2\nHomo_sapiAC\nb GC\nc AC\n");
    writeFile(dir.file("other.tre"), "((a:1,b:1):1,x:2);\n");
    writeFile(dir.file("rows.fa"), ">a\nACGT\n>b\nACG\n");
    writeFile(dir.file("twice.fa"), ">a\nACGT\n>a\nACGA\n");
    const std::string data = "#NEXUS\nBEGIN DATA; DIMENSIONS NTAX=";
    writeFile(dir.file("ntax.nex"), data + "3 NCHAR=4; MATRIX\na ACGT\nb ACGT\n;\nEND;\n");
    writeFile(dir.file("huge.nex"), data + "2 NCHAR=2000000000; MATRIX\na ACGT;\nEND;\n");
    writeFile(dir.file("nested.nex"), "#NEXUS\n" + std::string(100000, '[') + "\n");
    writeFile(dir.file("zero.tre"), "((a:0,b:0):1,c:1);\n");
    writeFile(dir.file("fine.tre"), "((a:1,b:1):1,c:2);\n");
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{"missing.phy"}, "cannot open the alignment \"missing.phy\""},
        {{"digit.phy"}, "taxon \"a\", site 3: '1' is not a nucleotide code"},
        {{"four.phy"},
         "\"four.phy\" line 5: the header says 3 taxa, but row 4 follows (taxon \"d\")"},
        {{"ten.phy"},
         "the row of taxon \"Homo_sapiAC\" holds 0 of the 2 sites; a name cannot hold blanks, "
         "and white space must separate it from its data"},
        {{"rows.fa"}, "\"rows.fa\" line 3: the sequence \"b\" holds 3 sites, the first (\"a\") 4"},
        {{"twice.fa"}, "\"twice.fa\": the taxon name \"a\" is given to two rows"},
        {{"ntax.nex"}, "\"ntax.nex\" line 2: the MATRIX holds 2 rows; NTAX says 3"},
        {{"huge.nex"}, "\"huge.nex\" line 3: the row of \"a\" holds 4 of the 2000000000 sites"},
        {{"nested.nex"}, "\"nested.nex\" line 2: the comment that begins here is not closed"},
        {{"--tree", "other.tre", "three.phy"}, "rows without a tip: \"c\""},
        {{"--tree", "missing.tre", "three.phy"}, "cannot open the tree \"missing.tre\""},
        {{"--tree", "zero.tre", "three.phy"}, "a branch of length 0 joins different characters"},
        {{"--tree", "fine.tre", "--root-age", "3,4", "three.phy"}, "outside --root-age"},
        {{"--resume", "data.phy"}, "nothing to resume"},
        // a clock so fast that the UPGMA ages come out near 0: the part that is 0, and why
        {{"--clock-rate", "1e308", "three.phy"},
         "Error: the tree prior of the start state is not a number: birth rate inf, tree length "},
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

    // A log whose part written before the checkpoint changed since is refused, naming the file.
    for (const std::string name : {"quorvanta.log", "quorvanta.trees"}) {
        const std::string kept = file(name);
        std::string edited = kept;
        edited[kept.size() / 2] ^= 1;
        writeFile(dir.file(name), edited);
        const auto r = run({"--seed", "1", "--iterations", "100", "--quiet", "--resume"});
        EXPECT_EQ(r.exitStatus, 1) << name;
        EXPECT_NE(r.err.find("Error: \"" + name + "\": the "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" bytes written before the checkpoint have changed since (an edited "
                             "or damaged file)"),
                  std::string::npos)
            << r.err;
        writeFile(dir.file(name), kept);
    }
    // A checkpoint without the logs' checksums is refused, naming the entry.
    const std::string log = file("quorvanta.log"), trees = file("quorvanta.trees");
    const std::string whole = file("quorvanta.checkpoint");
    std::string body;
    for (const std::string& l : lines(whole)) {
        if (l.rfind("log-checksum ", 0) != 0 && l.rfind("checksum ", 0) != 0) body += l + "\n";
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(CheckpointDocument::checksum(body)));
    writeFile(dir.file("quorvanta.checkpoint"), body + "checksum " + hex + "\n");
    const auto without = run({"--seed", "1", "--iterations", "100", "--quiet", "--resume"});
    EXPECT_EQ(without.exitStatus, 1) << without.err;
    EXPECT_NE(without.err.find("log-checksum"), std::string::npos) << without.err;
    EXPECT_EQ(file("quorvanta.log"), log);
    EXPECT_EQ(file("quorvanta.trees"), trees);
    writeFile(dir.file("quorvanta.checkpoint"), whole);

    std::string damaged = file("quorvanta.checkpoint");
    damaged[damaged.find("birth-rate ") + 11] ^= 1;
    writeFile(dir.file("quorvanta.checkpoint"), damaged);
    const auto broken = run({"--seed", "1", "--iterations", "100", "--quiet", "--resume"});
    EXPECT_EQ(broken.exitStatus, 1);
    EXPECT_NE(broken.err.find("quorvanta.checkpoint"), std::string::npos) << broken.err;

    // A checkpoint without the generator's name, as earlier versions wrote it, checksum and all.
    ASSERT_EQ(run({"--seed", "1", "--iterations", "100", "--quiet", "--overwrite"}).exitStatus, 0);
    std::string old = file("quorvanta.checkpoint");
    const std::size_t at = old.find("generator ");
    ASSERT_NE(at, std::string::npos);
    old.erase(at, old.find('\n', at) + 1 - at);
    old.erase(old.rfind("checksum "));
    char sum[40];
    std::snprintf(sum, sizeof sum, "checksum %016llx\n",
                  static_cast<unsigned long long>(CheckpointDocument::checksum(old)));
    writeFile(dir.file("quorvanta.checkpoint"), old + sum);
    const auto earlier = run({"--seed", "1", "--iterations", "100", "--quiet", "--resume"});
    EXPECT_EQ(earlier.exitStatus, 1);
    EXPECT_NE(earlier.err.find("another random number generator"), std::string::npos)
        << earlier.err;
}

}  // namespace

namespace {

TEST_F(McmcToolTest, AnAnalysisFileIsTheCommandLineAndEveryRunRecordsOne) {
    // A run's record repeats it bit for bit under another prefix.
    ASSERT_EQ(run({"--seed", "3", "--iterations", "3000", "--model", "HKY+G4", "--prior",
                   "alpha=exponential(0.5)", "--quiet", "--out", "first"})
                  .exitStatus,
              0);
    const std::string record = file("first.analysis.toml");
    for (const char* line : {"alignment = \"data.phy\"\n", "model = \"HKY+G4\"\n",
                             "prior = [\"alpha=exponential(0.5)\"]\n", "seed = 3\n",
                             "burnin = 300\n", "fix-topology = false\n", "\n[inputs]\n"}) {
        EXPECT_NE(record.find(line), std::string::npos) << line << record;
    }
    auto again = runProcess(kMcmc, {"--analysis", "first.analysis.toml", "--out", "second"},
                            dir.path());
    ASSERT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ(file("second.log"), file("first.log"));
    EXPECT_EQ(file("second.trees"), file("first.trees"));

    // The command line overrides the file, the alignment included.
    writeFile(dir.file("other.phy"), file("data.phy"));
    writeFile(dir.file("short.toml"), "iterations = 2000\nseed = 4\nalignment = \"data.phy\"\n"
                                      "fix-topology = true\nweight = [\"node-age=2\"]\n");
    auto overridden = runProcess(kMcmc,
                                 {"--analysis", "short.toml", "--iterations", "1000", "--out",
                                  "third", "--quiet", "other.phy"},
                                 dir.path());
    ASSERT_EQ(overridden.exitStatus, 0) << overridden.err;
    const std::string third = file("third.analysis.toml");
    for (const char* line : {"iterations = 1000\n", "seed = 4\n", "alignment = \"other.phy\"\n",
                             "fix-topology = true\n", "weight = [\"node-age=2\"]\n"}) {
        EXPECT_NE(third.find(line), std::string::npos) << line << third;
    }

    // A resumed run must read the inputs it began with.
    writeFile(dir.file("other.phy"), file("data.phy") + "\n");
    auto changed = runProcess(kMcmc, {"--analysis", "third.analysis.toml", "--resume"}, dir.path());
    EXPECT_EQ(changed.exitStatus, 1);
    EXPECT_NE(changed.err.find("Error: the input \"other.phy\" is not the file the run began "
                               "with (its SHA-256 differs from the one \"third.analysis.toml\" "
                               "records)"),
              std::string::npos)
        << changed.err;

    // Files that are not an analysis: one line naming the file, line and key; nothing written.
    struct Case {
        const char* text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"iterations = 3\niterations = 4\n", "\"bad.toml\" line 2: the key \"iterations\" is "
                                             "given twice"},
        {"seed = 1\niteration = 3\n", "\"bad.toml\" line 2: unknown key \"iteration\""},
        {"fix-topology = \"yes\"\n", "line 1: fix-topology expects true or false, found a string"},
        {"model = [\"HKY\"]\n", "line 1: model takes one value, found an array"},
        {"prior = [1]\n", "line 1: prior expects an array of strings, found an integer in it"},
        {"analysis = \"x.toml\"\n", "unknown key \"analysis\" (an analysis file cannot name"},
        {"model = \n", "\"bad.toml\" line 1: "},
        {"iterations = \"x\"\n", "Error: --iterations expects a whole number, found \"x\""},
    };
    for (const Case& c : cases) {
        writeFile(dir.file("bad.toml"), c.text);
        auto r = runProcess(kMcmc, {"--analysis", "bad.toml", "--out", "never", "data.phy"},
                            dir.path());
        EXPECT_EQ(r.exitStatus, 2) << c.text;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_FALSE(std::ifstream(dir.file("never.log")).good()) << c.text;
        EXPECT_FALSE(std::ifstream(dir.file("never.analysis.toml")).good()) << c.text;
    }
}

}  // namespace

namespace {

// Without the likelihood the chain samples the model's priors: every line has likelihood 0 and
// posterior = prior, and kappa ~ LogNormal(1, 1.25) lies below its median e half of the time
// (20,000 draws, about 2,000 effective: a standard error near 0.011, the limit 0.05).
TEST_F(McmcToolTest, SampleThePriorWithTheLikelihoodSwitchedOff) {
    const auto r = run({"--sample-prior", "--model", "HKY", "--iterations", "200000",
                        "--sample-every", "10", "--seed", "9", "--quiet"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
    const std::vector<std::string> rows = lines(file("quorvanta.log"));
    ASSERT_GT(rows.size(), 20000u);
    std::size_t below = 0, samples = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::vector<std::string> f;
        std::istringstream in(rows[i]);
        for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
        ASSERT_GE(f.size(), 9u);
        EXPECT_EQ(f[2], "0") << rows[i];
        EXPECT_EQ(f[1], f[3]) << rows[i];
        below += std::stod(f[8]) < std::exp(1.0);
        ++samples;
    }
    EXPECT_NEAR(static_cast<double>(below) / samples, 0.5, 0.05);
    EXPECT_NE(file("quorvanta.analysis.toml").find("sample-prior = true\n"), std::string::npos);
    // A run with data does not continue a run without it.
    const auto resumed = run({"--model", "HKY", "--iterations", "200000", "--sample-every", "10",
                              "--seed", "9", "--quiet", "--resume"});
    EXPECT_EQ(resumed.exitStatus, 1);
    EXPECT_NE(resumed.err.find("the run was started with --sample-prior yes, not no"),
              std::string::npos)
        << resumed.err;
}

// A birth-death run logs its two rates in the birth rate's place, is repeated bit for bit from
// its record (which holds the other tree priors' defaults, and must be read back without a
// complaint about them), and does not continue as a run of another sampling proportion.
TEST_F(McmcToolTest, BirthDeathRunsLogTheirRatesAndRepeatFromTheirRecord) {
    const std::vector<std::string> args = {"--tree-prior", "birth-death", "--sampling-proportion",
                                           "0.25", "--iterations", "3000", "--sample-every",
                                           "100", "--seed", "4", "--quiet"};
    const auto r = run(args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::vector<std::string> rows = lines(file("quorvanta.log"));
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].rfind("state\tposterior\tlikelihood\tprior\tdiversification\tturnover\t"
                            "clock_rate\t",
                            0),
              0u)
        << rows[0];
    const auto again = runProcess(
        kMcmc, {"--analysis", "quorvanta.analysis.toml", "--out", "again", "--quiet"}, dir.path());
    ASSERT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ(file("again.log"), file("quorvanta.log"));
    std::vector<std::string> other = args;
    other[3] = "0.5";
    other.push_back("--resume");
    const auto resumed = run(other);
    EXPECT_EQ(resumed.exitStatus, 1);
    EXPECT_NE(resumed.err.find("the run was started with --sampling-proportion 0.25, not 0.5"),
              std::string::npos)
        << resumed.err;
}

}  // namespace

namespace {

// Partitions: from the command line, a file of lines, IQ-TREE's NEXUS partition file and the
// alignment's own CHARSETs, each logged with its rate and parameters under its name; every
// mistake in one line naming what is wrong, nothing written.
TEST_F(McmcToolTest, PartitionsFromEverySourceAndTheirMistakes) {
    // data.phy has 200 sites.
    writeFile(dir.file("parts.txt"),
              "# two genes\ngeneA = 1-120 : HKY+G4\n\ngeneB=121-200:JC\n");
    writeFile(dir.file("parts.nex"),
              "#nexus\nbegin sets;\n  charset first = 1-200\\2; [odd sites]\n"
              "  charset second = 2-200\\2;\n  charpartition mine = GTR{1,2,1,1,2}+G4:first, "
              "second;\nend;\n");
    const struct {
        std::vector<std::string> args;
        const char* header;  // what the log's header must hold
    } good[] = {
        {{"--partition", "a=1-100:HKY", "--partition", "b=101-200:F81+G4"},
         "\ta.rate\ta.kappa\ta.freq_A\ta.freq_C\ta.freq_G\ta.freq_T\tb.rate\tb.freq_A"},
        {{"--partitions", "parts.txt", "--prior", "geneA.kappa=lognormal(1,0.5)"},
         "\tgeneA.rate\tgeneA.kappa\tgeneA.freq_A"},
        {{"--partitions", "parts.nex", "--model", "K80"},
         "\tfirst.rate\tfirst.freq_A\tfirst.freq_C\tfirst.freq_G\tfirst.freq_T\tfirst.alpha\t"
         "second.rate\tsecond.kappa"},
        {{"--partition", "a=1-50:JC", "--partition-rest", "others:HKY", "--fix-partition-rates"},
         "\ttree_length\tothers.kappa"},
    };
    for (const auto& c : good) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--iterations", "200", "--sample-every", "100", "--seed", "3",
                                 "--quiet", "--overwrite"});
        const auto r = run(args);
        ASSERT_EQ(r.exitStatus, 0) << c.args[1] << ": " << r.err;
        const std::string header = lines(file("quorvanta.log"))[0];
        EXPECT_NE(header.find(c.header), std::string::npos) << header;
    }

    const struct {
        std::vector<std::string> args;
        int status;
        const char* error;
    } bad[] = {
        {{"--partition", "a=1-150:HKY", "--partition", "b=100-200:JC"}, 2,
         "Error: partitions a and b both hold site 100\n"},
        {{"--partition", "a=1-250:HKY"}, 2,
         "Error: --partition partition a: the set \"1-250\" reaches site 250 of an alignment of "
         "200 sites\n"},
        {{"--partition", "a=1-200\\0:HKY"}, 2,
         "Error: --partition partition a: the set \"1-200\\0\": a stride of 0"},
        {{"--partition", "a=genes:HKY"}, 2,
         "Error: --partition partition a: the set \"genes\" names \"genes\", which is "
         "neither a range of sites nor a set defined before it\n"},
        {{"--partition", "a=1-100:HKY"}, 2,
         "Error: 100 of the 200 sites are in no partition (the first: site 101); give them one, "
         "or --partition-rest NAME:MODEL\n"},
        {{"--partition", "a=1-100:HKY", "--partition", "a=101-200:JC"}, 2,
         "Error: partition a is given twice\n"},
        {{"--partition", "a b=1-200:HKY"}, 2, "Error: --partition the partition name \"a b\" is"},
        {{"--partition", "a=1-200:FOO"}, 2, "Error: partition a: --model FOO: unknown model"},
        {{"--partition", "a=1-200:HKY", "--prior", "b.kappa=lognormal(1,1)"}, 2,
         "Error: --prior b.kappa=lognormal(1,1): there is no partition \"b\"\n"},
        {{"--partition", "a=1-200:HKY", "--prior", "kappa=lognormal(1,1)"}, 2,
         "Error: --prior kappa=lognormal(1,1): with partitions a parameter's prior names its "
         "partition (NAME.PARAMETER=...)\n"},
        {{"--partition-rest", "x:HKY"}, 2, "Error: --partition-rest belongs to a partitioned"},
        {{"--partition-charsets"}, 2, "Error: --partition-charsets: \"data.phy\" defines no "},
        {{"--partitions", "none.txt"}, 1, "Error: cannot open the partitions \"none.txt\"\n"},
        {{"--partitions", "bad.txt"}, 1, "Error: \"bad.txt\" line 2: partition b: the set"},
    };
    writeFile(dir.file("bad.txt"), "a=1-100:JC\nb=101-300:JC\n");
    for (const auto& c : bad) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--iterations", "10", "--out", "never"});
        const auto r = run(args);
        EXPECT_EQ(r.exitStatus, c.status) << c.error << ": " << r.err;
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_FALSE(std::ifstream(dir.file("never.log")).good()) << c.error;
    }
}

// Node calibrations: without the likelihood, the calibrated clade is a clade in every sample and
// its age never falls below the density's offset; mistakes of the option are told in one line.
TEST_F(McmcToolTest, NodeCalibrationsKeepTheirCladesAndSayWhatIsWrong) {
    writeFile(dir.file("start.tre"), "(((a:1,b:1):1,c:2):1,(d:1,e:1):2);\n");
    writeFile(dir.file("five.phy"), "5 4\na ACGT\nb ACGA\nc ACCA\nd TCGA\ne TCGT\n");
    const auto r = runProcess(
        kMcmc,
        {"--sample-prior", "--calibration", "ab=a,b:lognormal(0,0.5,offset=0.5)", "--log-clade",
         "same=b,a", "--tree", "start.tre", "--iterations", "100000", "--sample-every", "10",
         "--seed", "5", "--quiet", "five.phy"},
        dir.path());
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    const std::vector<std::string> rows = lines(file("quorvanta.log"));
    EXPECT_NE(rows[0].find("\tage(ab)\tage(same)\tmonophyletic(same)"), std::string::npos)
        << rows[0];
    for (std::size_t i = 1; i < rows.size(); ++i) {
        std::vector<std::string> f;
        std::istringstream in(rows[i]);
        for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
        ASSERT_EQ(f.size(), 11u) << rows[i];
        EXPECT_GE(std::stod(f[8]), 0.5) << rows[i];
        EXPECT_EQ(f[8], f[9]) << rows[i];
        EXPECT_EQ(f[10], "1") << rows[i];
    }

    // A constraint and a file of calibrations: the constrained clade too is one in every sample.
    writeFile(dir.file("cal.txt"), "# the crown of a and b\n\n  ab=a,b:lognormal(0,0.5,offset=0.5)\r\n");
    const auto both = runProcess(
        kMcmc,
        {"--sample-prior", "--calibrations", "cal.txt", "--constraint", "de=d,e", "--log-clade",
         "same=e,d", "--tree", "start.tre", "--iterations", "50000", "--sample-every", "10",
         "--seed", "6", "--quiet", "--out", "both", "five.phy"},
        dir.path());
    ASSERT_EQ(both.exitStatus, 0) << both.err;
    const std::vector<std::string> bothRows = lines(file("both.log"));
    // The command line's calibrations and constraints come first, then the file's.
    EXPECT_NE(bothRows[0].find("\tage(de)\tage(ab)\tage(same)\tmonophyletic(same)"),
              std::string::npos)
        << bothRows[0];
    for (std::size_t i = 1; i < bothRows.size(); ++i) {
        EXPECT_EQ(bothRows[i].substr(bothRows[i].size() - 2), "\t1") << bothRows[i];
    }
    // Without a start tree the UPGMA tree is made to hold the clades (nested, and one across
    // the pairs UPGMA would join first) and its ages moved into a calibration far above them;
    // a free calibration may overlap them.
    const auto fitted = runProcess(
        kMcmc,
        {"--sample-prior", "--constraint", "ac=a,c", "--constraint", "acd=a,c,d", "--calibration",
         "be=b,e:uniform(0,900),free", "--calibration", "cb=c,b:uniform(0,900),free", "--calibration",
         "old=ALL:lognormal(0,0.3,offset=50)", "--iterations",
         "2000", "--sample-every", "1000", "--seed", "6", "--quiet", "--out", "fitted",
         "five.phy"},
        dir.path());
    EXPECT_EQ(fitted.exitStatus, 0) << fitted.err;
    writeFile(dir.file("bad.txt"), "ab=a,b:uniform(0,9)\nxy=a,x:uniform(0,9)\n");

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{"--calibrations", "bad.txt"}, 1,
         "Error: \"bad.txt\" line 2: calibration \"xy\": the taxon \"x\" is not in the alignment"},
        {{"--calibrations", "missing.txt"}, 1, "Error: cannot open the calibrations \"missing.txt\""},
        {{"--constraint", "ac=a,c", "--tree", "start.tre"}, 1,
         "Error: the start tree does not hold the constrained clade ac"},
        {{"--constraint", "ab=a,b", "--calibration", "ba=b,a:uniform(0,9)"}, 2,
         "Error: --constraint \"ab\" names the clade that \"ba\" names"},
        {{"--calibration", "ab=a,x:uniform(0,1)"}, 2,
         "Error: --calibration \"ab\": the taxon \"x\" is not in the alignment"},
        {{"--calibration", "ab=a:uniform(0,1)"}, 2,
         "Error: --calibration \"ab\": a clade needs at least two taxa"},
        {{"--calibration", "ab=a,b"}, 2, "Error: --calibration expects NAME=TAXON,TAXON,...:"},
        {{"--calibration", "ab=a,b:uniform(1,0)"}, 2, "Error: --calibration \"ab\": "},
        {{"--calibration", "ab=a,b:uniform(0,9)", "--calibration", "ba=b,a:uniform(0,9)"}, 2,
         "Error: --calibration \"ba\" names the clade that \"ab\" names"},
        {{"--calibration", "ac=a,c:uniform(0,9)", "--tree", "start.tre"}, 1,
         "Error: the start tree does not hold the calibrated clade ac"},
        {{"--constraint", "abc=a,b,c", "--calibration", "cd=c,d:uniform(0,9)"}, 2,
         "Error: --constraint \"abc\" and \"cd\" share taxa without one holding the other, "
         "so no tree has both as clades (a free calibration may cross a clade)\n"},
        {{"--calibration", "ab=a,b:uniform(5,9)", "--tree", "start.tre"}, 1,
         "Error: the calibration ab has density 0 (-inf in logarithms) at the start tree's age 1"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--iterations", "10", "--out", "never", "five.phy"});
        const auto bad = runProcess(kMcmc, args, dir.path());
        EXPECT_EQ(bad.exitStatus, c.status) << c.error << ": " << bad.err;
        EXPECT_NE(bad.err.find(c.error), std::string::npos) << bad.err;
        EXPECT_FALSE(std::ifstream(dir.file("never.log")).good()) << c.error;
    }
}

}  // namespace
