// quorvanta-mcmc: samples trees, node ages, the birth rate and (when asked) the clock rate from
// their joint posterior given an alignment.
//
//   quorvanta-mcmc [options] ALIGNMENT.phy
//
// Exit status: 0 done, 1 a bad or unreadable input or an unwritable output, 2 a bad command
// line, 130 after SIGINT or SIGTERM (with a checkpoint to resume from).

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "output/CheckpointDocument.h"
#include "output/NumberText.h"
#include "sampling/AnalysisInput.h"
#include "sampling/Chain.h"
#include "sampling/ChainRunner.h"
#include "sampling/RunSettings.h"
#include "sampling/StartTree.h"
#include "tree/TimeTree.h"

namespace {

const char* const kProgram = "quorvanta-mcmc";

struct UsageError {
    std::string message;
};

double positiveNumber(const std::string& text, const std::string& option) {
    double value = 0.0;
    if (!NumberText::parse(text, value) || !std::isfinite(value) || !(value > 0.0)) {
        throw UsageError{"Error: " + option + " expects a positive number, found \"" + text + "\""};
    }
    return value;
}

// A shell word for the resume line: itself when plain, else in single quotes.
std::string shellWord(const std::string& word) {
    bool plain = !word.empty();
    for (char c : word) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '/' ||
                        c == ',' || c == '=' || c == ':';
        plain = plain && ok;
    }
    if (plain) return word;
    std::string out = "'";
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The seed of the run a checkpoint belongs to, for a resume that does not repeat --seed.
bool checkpointSeed(const std::string& path, uint32_t& seed, std::string& message) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        message = "Error: cannot open the checkpoint \"" + path + "\" (nothing to resume)";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    CheckpointDocument doc;
    if (!CheckpointDocument::parse(text.str(), path, doc, message)) return false;
    std::string value;
    if (!doc.getString("--seed", value)) {
        message = doc.error();
        return false;
    }
    const char* end = value.data() + value.size();
    const auto parsed = std::from_chars(value.data(), end, seed);
    if (parsed.ec != std::errc() || parsed.ptr != end || seed == 0) {
        message = "Error: \"" + path + "\": the checkpoint holds no valid seed";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Samples rooted time trees (topology and node ages), the birth rate and the clock rate "
        "from their joint posterior given a DNA alignment: Jukes-Cantor likelihood, a strict "
        "clock, a Yule tree prior.",
        kProgram};
    app.footer(Chain::describeMoves());
    RunSettings s;
    std::string treePrior = "yule", birthRatePrior = "1", clockRate = "1", rootAge;
    app.add_option("alignment", s.alignmentFile, "the alignment (PHYLIP)")->required();
    app.add_option("--tree", s.treeFile,
                   "start tree (Newick, first tree, tips matched to rows by name); default "
                   "UPGMA on Jukes-Cantor distances");
    app.add_option("--tree-prior", treePrior, "yule or branch-exponential")
        ->check(CLI::IsMember({"yule", "branch-exponential"}))
        ->capture_default_str();
    app.add_option("--birth-rate-prior", birthRatePrior,
                   "rate of the exponential prior on the birth rate")
        ->capture_default_str();
    app.add_option("--clock-rate", clockRate,
                   "fixed clock rate, or \"estimate\" (uniform prior on [0, 100])")
        ->capture_default_str();
    app.add_option("--root-age", rootAge, "LO,HI: a uniform prior on the root's age");
    app.add_flag("--fix-topology", s.fixTopology, "keep the start topology (ages still move)");
    app.add_flag("--fix-tree", s.fixTree,
                 "keep the start tree whole: only the birth rate (and an estimated clock rate) "
                 "move");
    app.add_option("--iterations", s.iterations, "number of states after state 0")
        ->capture_default_str();
    app.add_option("--sample-every", s.sampleEvery, "log every K-th state")->capture_default_str();
    app.add_option("--trees-every", s.treesEvery,
                   "write the tree of every K-th state (default: --sample-every)");
    app.add_option("--burnin", s.burnin,
                   "tuning iterations (default 10 % of the iterations); step sizes frozen after");
    app.add_option("--seed", s.seed, "1 to 4294967295; default a random seed, printed");
    app.add_option("--chains", s.chains, "independent chains in parallel threads")
        ->capture_default_str();
    app.add_option("--threads", s.threads,
                   "threads for one chain's likelihood; they share it from 2,000 site patterns "
                   "(narrower: one thread is faster; measured 2026-12-26 on 2 cores of an AMD "
                   "EPYC virtual machine), and only while measured faster than one thread")
        ->capture_default_str();
    app.add_option("--out", s.out, "prefix of the outputs PREFIX.log, .trees, .checkpoint")
        ->capture_default_str();
    app.add_flag("--overwrite", s.overwrite, "allow replacing existing outputs");
    app.add_flag("--resume", s.resume, "continue from PREFIX.checkpoint");
    app.add_flag("--quiet", s.quiet, "no progress lines");
    std::vector<std::string> weights;
    app.add_option("--weight", weights,
                   "NAME=W: move NAME gets weight W (0 leaves it out); repeatable")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    try {
        s.seedGiven = app.count("--seed") > 0;
        if (s.seedGiven && s.seed == 0)
            throw UsageError{"Error: --seed must be from 1 to 4294967295"};
        s.model.treePrior = treePrior == "yule" ? ModelSettings::TreePrior::kYule
                                                : ModelSettings::TreePrior::kBranchExponential;
        s.model.birthRatePriorRate = positiveNumber(birthRatePrior, "--birth-rate-prior");
        if (clockRate == "estimate") {
            s.model.estimateClock = true;
            s.model.clockRate = 1.0;
        } else {
            s.model.clockRate = positiveNumber(clockRate, "--clock-rate");
        }
        if (!rootAge.empty()) {
            const std::size_t comma = rootAge.find(',');
            double lo = 0.0, hi = 0.0;
            if (comma == std::string::npos || !NumberText::parse(rootAge.substr(0, comma), lo) ||
                !NumberText::parse(rootAge.substr(comma + 1), hi) || !std::isfinite(lo) ||
                !std::isfinite(hi) || !(lo >= 0.0) || !(lo < hi)) {
                throw UsageError{"Error: --root-age expects LO,HI with 0 <= LO < HI, found \"" +
                                 rootAge + "\""};
            }
            s.model.calibrated = true;
            s.model.rootAgeLow = lo;
            s.model.rootAgeHigh = hi;
        }
        if (s.iterations < 1) throw UsageError{"Error: --iterations must be at least 1"};
        if (s.sampleEvery < 1) throw UsageError{"Error: --sample-every must be at least 1"};
        if (app.count("--trees-every") > 0 && s.treesEvery < 1) {
            throw UsageError{"Error: --trees-every must be at least 1"};
        }
        if (app.count("--burnin") > 0 && (s.burnin < 0 || s.burnin > s.iterations)) {
            throw UsageError{"Error: --burnin must be from 0 to the number of iterations"};
        }
        if (s.chains < 1 || s.chains > 1000)
            throw UsageError{"Error: --chains must be from 1 to 1000"};
        if (s.threads < 1 || s.threads > 1024) {
            throw UsageError{"Error: --threads must be from 1 to 1024"};
        }
        if (s.resume && s.overwrite) {
            throw UsageError{
                "Error: --resume continues the outputs and --overwrite replaces "
                "them; give one of the two"};
        }
        if (s.out.empty()) throw UsageError{"Error: --out must not be empty"};
        for (const std::string& w : weights) {
            const std::size_t eq = w.find('=');
            double value = 0.0;
            if (eq == std::string::npos || eq == 0 || !NumberText::parse(w.substr(eq + 1), value) ||
                !std::isfinite(value) || !(value >= 0.0)) {
                throw UsageError{"Error: --weight expects NAME=W with W a number >= 0, found \"" +
                                 w + "\""};
            }
            s.moveWeights.emplace_back(w.substr(0, eq), value);
        }
    } catch (const UsageError& e) {
        std::cerr << e.message << '\n';
        return 2;
    }

    std::unique_ptr<Alignment> alignment;
    std::string message;
    if (!AnalysisInput::readAlignmentFile(s.alignmentFile, alignment, message)) {
        std::cerr << message << '\n';
        return 1;
    }
    TimeTree start;
    if (!s.treeFile.empty()) {
        if (!AnalysisInput::readStartTreeFile(s.treeFile, *alignment, start, message)) {
            std::cerr << message << '\n';
            return 1;
        }
    } else {
        const std::size_t taxa = alignment->getNumberOfTaxa();
        if (taxa > StartTree::kMaximumTaxa) {
            std::cerr << "Error: \"" << s.alignmentFile << "\": " << taxa
                      << " taxa are too many for the UPGMA start tree (at most "
                      << StartTree::kMaximumTaxa << "); give a start tree with --tree\n";
            return 1;
        }
        start = StartTree::upgma(*alignment, s.model.clockRate);
        const double h = start.height();
        if (s.model.calibrated && !(h >= s.model.rootAgeLow && h <= s.model.rootAgeHigh)) {
            // Into the calibration; an estimated clock starts where the branches keep the
            // substitutions UPGMA found.
            const double target = 0.5 * (s.model.rootAgeLow + s.model.rootAgeHigh);
            StartTree::scaleHeight(start, target);
            if (s.model.estimateClock) s.model.clockRate *= h / target;
        }
    }

    if (!s.seedGiven) {
        if (s.resume) {
            const std::string path = ChainRunner::outputPath(s.out, 1, s.chains, "checkpoint");
            if (!checkpointSeed(path, s.seed, message)) {
                std::cerr << message << '\n';
                return 1;
            }
        } else {
            std::random_device device;
            do {
                s.seed = static_cast<uint32_t>(device());
            } while (s.seed == 0);
            std::cerr << kProgram << ": seed " << s.seed << std::endl;
        }
    }

    std::string command = shellWord(argv[0]);
    bool hasResume = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--overwrite") continue;
        hasResume = hasResume || word == "--resume";
        command += " " + shellWord(word);
    }
    if (!hasResume) command += " --resume";
    if (!s.seedGiven && !s.resume) command += " --seed " + std::to_string(s.seed);

    try {
        ChainRunner runner(s, *alignment, start, std::cerr);
        runner.setResumeCommand(command);
        runner.setTerminal(::isatty(2) == 1);
        return runner.run();
    } catch (const std::bad_alloc&) {
        std::cerr << "Error: out of memory for an alignment of " << alignment->getNumberOfTaxa()
                  << " taxa and " << alignment->getNumberOfSites() << " sites\n";
        return 1;
    }
}
