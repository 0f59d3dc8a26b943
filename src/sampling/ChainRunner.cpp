/*
 * Runs one or more Markov chains, each on its own thread, and keeps its logs and checkpoint in
 * step so that a stopped run can continue. ChainRunner::run() prepares starting values, log
 * columns and chains, creates the files or restores them through resumeTask(), and starts a Worker
 * per chain. A Worker steps its chain and writes samples and checkpoints, while the main thread
 * polls the atomics of ChainTask. An interrupt or a failing chain sets one shared stop flag, which
 * the workers test between steps. The columns built in run() and the values gathered in
 * writeSample() must keep the same order.
 */
#include "sampling/ChainRunner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "data/Alignment.h"
#include "output/AtomicFile.h"
#include "output/CheckpointDocument.h"
#include "output/InterruptFlag.h"
#include "output/NexusTreeLog.h"
#include "output/NumberText.h"
#include "output/OutputFiles.h"
#include "output/ParameterLog.h"
#include "output/ProgressReporter.h"
#include "sampling/Chain.h"
#include "sampling/CladeLog.h"
#include "sampling/SubstitutionParameters.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fixed front part of a log row, in the order writeSample() fills it. The state is not among
// the values gathered there: it reaches the log as the iteration argument of writeRow(). Under the
// birth-death prior run() renames one entry of its copy and inserts another.
const std::vector<std::string> kColumns = {"state",       "posterior",  "likelihood",
                                           "prior",       "birth_rate", "clock_rate",
                                           "tree_height", "tree_length"};
// A checkpoint at a sample costs a file sync (about 5 ms here); at most four a second keep that
// below 2 % of a run while losing at most a quarter of a second of work to a crash. Between
// samples far apart one is written every 30 s.
constexpr double kMinimumCheckpointSeconds = 0.25;
// Applies between samples, and the clock is consulted for it at iterations divisible by 1024, so
// the actual gap can be longer by the time those steps take.
constexpr double kCheckpointSeconds = 30.0;
constexpr long long kWarnAfterProposals = 100;

// Addition of a constant, xor with a right shift and multiplication by an odd number can each be
// undone modulo 2^64, so different inputs always give different outputs. The arithmetic relies on
// unsigned wrap-around.
uint64_t splitmix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// x where the prior has density there, else a point inside its support: the middle of a
// bounded one, a step above the lower end of one bounded below only.
double withinSupport(const PriorDistribution& prior, double x) {
    // A point that already has finite log density is kept, so the start moves no further than it
    // must. With only a lower bound of 4 the replacement is 4 + 1 + 2 = 7, and with a lower bound
    // of 0 it is 1; with only an upper bound it is one below that bound.
    if (std::isfinite(prior.lnDensity(x))) return x;
    const double lo = prior.lowerBound(), hi = prior.upperBound();
    if (std::isfinite(lo) && std::isfinite(hi)) return lo + 0.5 * (hi - lo);
    if (std::isfinite(lo)) return lo + 1.0 + std::fabs(lo) * 0.5;
    return std::isfinite(hi) ? hi - 1.0 : x;
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// The data a run was started on, as one checksum: names and rows, after upper-casing.
uint64_t alignmentChecksum(const Alignment& a) {
    // The line breaks keep a name apart from its row: without them name "AC" with row "G" and name
    // "A" with row "CG" would give the same bytes. The order of the taxa counts too, since the
    // checkpoint's trees refer to tips by number.
    std::string bytes;
    for (std::size_t t = 0; t < a.getNumberOfTaxa(); ++t) {
        bytes += a.getTaxonNames()[t];
        bytes += '\n';
        for (std::size_t s = 0; s < a.getNumberOfSites(); ++s) bytes += a.getNucleotide(t, s);
        bytes += '\n';
    }
    return CheckpointDocument::checksum(bytes);
}

// The settings that decide a chain's outputs, as (option, value text), each stored in the
// checkpoint under the option's name: a resume must be given the same ones.
std::vector<std::pair<std::string, std::string>> outputSettings(const RunSettings& s) {
    // resumeTask() compares these entries as text, so a change in how a value is written here
    // makes existing checkpoints fail the comparison even when the setting is the same. Settings
    // left out of the list, such as the thread count or quiet, may differ between a run and its
    // resume.
    const ModelSettings& m = s.model;
    std::vector<std::pair<std::string, std::string>> list;
    list.push_back({"--model", m.substitutionModel});
    list.push_back({"--gamma-rates", m.medianGammaRates ? "median" : "mean"});
    std::string priors;
    for (const std::string& p : m.parameterPriors) priors += (priors.empty() ? "" : " ") + p;
    list.push_back({"--prior", priors.empty() ? "default" : priors});
    list.push_back({"--tree-prior", m.treePrior == ModelSettings::TreePrior::kYule ? "yule"
                                    : m.birthDeath() ? "birth-death"
                                                     : "branch-exponential"});
    if (m.birthDeath()) {
        // Entries a run of another tree prior lacks; they are written and compared only here.
        list.push_back({"--sampling-proportion", NumberText::shortest(m.samplingProportion)});
        list.push_back({"--prior-of-diversification", m.diversificationPrior.text()});
        list.push_back({"--prior-of-turnover", m.turnoverPrior.text()});
    }
    // With shape 1 the gamma distribution is an exponential one, described by its rate alone, so
    // the entry is then the bare rate. Any other shape writes both numbers, which keeps two priors
    // with equal rates but different shapes apart.
    list.push_back({"--birth-rate-prior", m.birthRatePriorShape == 1.0
                                              ? NumberText::shortest(m.birthRatePriorRate)
                                              : "gamma(" + NumberText::shortest(m.birthRatePriorShape) +
                                                    ",rate=" + NumberText::shortest(m.birthRatePriorRate) + ")"});
    list.push_back(
        {"--clock-rate", m.estimateClock ? "estimate" : NumberText::shortest(m.clockRate)});
    list.push_back({"--root-age", m.calibrated ? NumberText::shortest(m.rootAgeLow) + "," +
                                                     NumberText::shortest(m.rootAgeHigh)
                                               : "none"});
    list.push_back({"--fix-topology", s.fixTopology ? "yes" : "no"});
    list.push_back({"--fix-tree", s.fixTree ? "yes" : "no"});
    // Because the length of the run is compared as well, a finished or interrupted run cannot be
    // lengthened by resuming it with a larger number.
    list.push_back({"--iterations", std::to_string(s.iterations)});
    list.push_back({"--sample-every", std::to_string(s.sampleEvery)});
    // This and the burn-in below store the number of iterations in effect, as the settings'
    // methods return it, and not the raw option.
    list.push_back({"--trees-every", std::to_string(s.treesEveryIterations())});
    list.push_back({"--burnin", std::to_string(s.burninIterations())});
    list.push_back({"--seed", std::to_string(s.seed)});
    list.push_back({"--chains", std::to_string(s.chains)});
    std::string weights;
    for (const auto& w : s.moveWeights) {
        weights += (weights.empty() ? "" : ",") + w.first + "=" + NumberText::shortest(w.second);
    }
    list.push_back({"--weight", weights.empty() ? "default" : weights});
    std::string calibrations;
    for (const ModelSettings::Calibration& c : m.calibrations) {
        calibrations += (calibrations.empty() ? "" : ";") + c.text;
    }
    list.push_back({"--calibration", calibrations.empty() ? "none" : calibrations});
    std::string clades;
    // Clades are joined by semicolons and their tips by commas, as numbers: clade X with tips 0
    // and 3 and clade Y with tips 1 and 2 become "X=0,3;Y=1,2". Tip numbers are comparable between
    // runs because the alignment checksum covers the order of the taxa.
    for (const CladeLog::Clade& c : s.loggedClades) {
        clades += (clades.empty() ? "" : ";") + c.name + "=";
        for (std::size_t i = 0; i < c.tips.size(); ++i) {
            clades += (i ? "," : "") + std::to_string(c.tips[i]);
        }
    }
    list.push_back({"--log-clade", clades.empty() ? "none" : clades});
    if (!m.partitions.empty()) {
        // Entries a run without partitions lacks.
        std::string parts;
        for (const ModelSettings::Partition& p : m.partitions) {
            parts += (parts.empty() ? "" : ";") + p.text;
        }
        list.push_back({"--partition", parts});
        list.push_back({"--fix-partition-rates", m.fixPartitionRates ? "yes" : "no"});
    }
    // A checkpoint written before the option existed lacks the entry and was a run with data.
    list.push_back({"--sample-prior", s.samplePrior ? "yes" : "no"});
    return list;
}

// The document takes vectors of int64_t, and a vector of long long is a different type wherever
// int64_t is long, even at equal width. Hence the element-by-element copy, here for the counters
// and below for node numbers.
std::vector<int64_t> toInt64(const std::vector<long long>& v) {
    return std::vector<int64_t>(v.begin(), v.end());
}
std::vector<int64_t> toInt64(const std::vector<int>& v) {
    return std::vector<int64_t>(v.begin(), v.end());
}

// Takes a fraction, not a percentage: 0.234 gives "23.4 %".
std::string percent(double fraction) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %%", 100.0 * fraction);
    return text;
}

// The format must hold exactly one conversion for a double, since nothing checks it against the
// argument. Text beyond 63 characters is cut.
std::string number(double value, const char* format = "%.6g") {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// What one chain's worker thread and the main thread share. The worker owns the chain, logs and
// scratch vectors while it runs; the main thread may read only the atomics until it has joined the
// thread. The atomics also make the type impossible to move, which is why run() holds tasks by
// pointer.
struct ChainTask {
    int index = 1;
    std::string logPath, treesPath, checkpointPath;
    std::unique_ptr<Chain> chain;
    ParameterLog log;
    NexusTreeLog trees;
    std::unique_ptr<CladeLog> clades;  // the clades followed without a prior (--log-clade)
    std::vector<int> order, inClade, below;  // room for the calibrated clades' ancestors
    std::atomic<long long> progress{0};
    std::atomic<double> posterior{0.0};
    std::atomic<bool> finished{false};
    // This flag, the next one and the error text are plain variables: the worker writes them, and
    // the main thread reads them after join(), which orders the accesses. Reading them in the
    // polling loop would be a data race.
    bool failed = false;
    bool interrupted = false;
    std::string error;
};

}  // namespace

ChainRunner::ChainRunner(const RunSettings& s, const Alignment& a, const TimeTree& t,
                         std::ostream& r)
    : settings(s), alignment(a), start(t), report(r) {}

void ChainRunner::seedWords(uint32_t seed, int chain, uint32_t& word1, uint32_t& word2) {
    // Seed and chain number fill separate halves of the 64-bit input, so no two pairs share one:
    // seed 1 and chain 2 give 0x0000000100000002. As the mixing is one to one, neighbouring chains
    // and seeds also get different 64-bit results, which are then split into the two words.
    const uint64_t z =
        splitmix64((static_cast<uint64_t>(seed) << 32) | static_cast<uint32_t>(chain));
    word1 = static_cast<uint32_t>(z);
    word2 = static_cast<uint32_t>(z >> 32);
    // A chain's generator takes two non-zero words (a checkpoint with a zero word is refused).
    if (word1 == 0) word1 = 1;
    if (word2 == 0) word2 = 1;
}

std::string ChainRunner::outputPath(const std::string& prefix, int chain, int chains,
                                    const std::string& extension) {
    // With prefix "run" and extension "log", a single chain writes "run.log", and chain 2 of 3
    // writes "run.chain2.log". Since the name depends on the number of chains, a resume with
    // another number would look for other files.
    if (chains <= 1) return prefix + "." + extension;
    return prefix + ".chain" + std::to_string(chain) + "." + extension;
}

namespace {

// The chains' generator, named in every checkpoint: its seed words and draw count mean nothing
// to another generator.
constexpr const char* kGenerator = "xoshiro256**";

// Steps one chain and writes its files. It holds references to the settings, the task and the stop
// flag, so these must outlive it; run() keeps them until the threads are joined. Apart from the
// first sample, checkpoint and publish, made before the thread starts, its methods run on the
// chain's own thread.
class Worker {
  public:
    Worker(const RunSettings& s, uint64_t checksum, ChainTask& t, std::atomic<bool>& stop)
        : settings(s), dataChecksum(checksum), task(t), stop(stop) {}

    // Saves the chain's state together with the length and checksum of both logs at that moment.
    // The logs are flushed first, so that the checkpoint does not count rows still waiting in a
    // buffer. Any failure goes through fail(), which records the message and stops the other
    // chains too.
    bool writeCheckpoint() {
        const Chain& chain = *task.chain;
        std::string message;
        if (!task.log.flush(message) || !task.trees.flush(message)) return fail(message);
        CheckpointDocument doc;
        doc.setString("program", "quorvanta-mcmc");
        doc.setUnsigned("alignment-checksum", dataChecksum);
        for (const auto& entry : outputSettings(settings)) doc.setString(entry.first, entry.second);
        doc.setInteger("chain", task.index);
        const ChainSnapshot s = chain.snapshot();
        doc.setInteger("iteration", s.iteration);
        doc.setString("generator", kGenerator);
        doc.setUnsigned("seed-word-1", s.seedWord1);
        doc.setUnsigned("seed-word-2", s.seedWord2);
        doc.setUnsigned("draws", s.draws);
        doc.setInteger("root", s.root);
        doc.setIntegers("lefts", toInt64(s.lefts));
        doc.setIntegers("rights", toInt64(s.rights));
        doc.setDoubles("ages", s.ages);
        doc.setDouble("birth-rate", s.birthRate);
        doc.setDouble("clock-rate", s.clockRate);
        if (settings.model.birthDeath()) doc.setDouble("turnover", s.turnover);
        doc.setDoubles("parameters", s.parameters);
        doc.setDoubles("log-steps", s.logSteps);
        doc.setDoubles("step-sizes", s.stepSizes);
        // The key carries the move's index, and a move without learned state gets no entry: if
        // moves 0 and 2 of three have one, the keys are tuning-state-0 and tuning-state-2.
        // resumeTask() turns a missing key back into an empty vector, so the indices still line up
        // with the moves.
        for (std::size_t k = 0; k < s.tuningStates.size(); ++k) {
            if (!s.tuningStates[k].empty()) {
                doc.setDoubles("tuning-state-" + std::to_string(k), s.tuningStates[k]);
            }
        }
        doc.setIntegers("proposed-in-burnin", toInt64(s.proposedInBurnin));
        doc.setIntegers("accepted-in-burnin", toInt64(s.acceptedInBurnin));
        doc.setIntegers("proposed", toInt64(s.proposed));
        doc.setIntegers("accepted", toInt64(s.accepted));
        // These four tie the state to the logs. On a resume they tell where each log stood, so
        // that rows written after this checkpoint are not mistaken for part of the state it
        // restores: the chain will make those steps again.
        doc.setUnsigned("log-bytes", task.log.size());
        doc.setUnsigned("trees-bytes", task.trees.size());
        doc.setUnsigned("log-checksum", task.log.checksum());
        doc.setUnsigned("trees-checksum", task.trees.checksum());
        if (!AtomicFile::replace(task.checkpointPath, doc.serialize(), message)) {
            return fail(message);
        }
        // Set after the replacement has succeeded, so that neither the timer nor the test at the
        // end of run() counts a failed attempt as a checkpoint.
        lastCheckpoint = Clock::now();
        checkpointIteration = chain.iteration();
        return true;
    }

    // Gathers the row in the order of the columns built in ChainRunner::run(): the densities, the
    // tree prior's rates, clock rate, height and length, the model's values, the calibrated ages,
    // then the logged clades. A value added here needs its column at the same place there. The
    // defaults write both row and tree, as for state 0.
    void writeSample(bool row = true, bool tree = true) {
        Chain& chain = *task.chain;
        const Posterior& p = chain.posterior();
        if (row) {
            sample = {p.value(), p.lnLikelihood(), p.lnPrior(), chain.birthRate()};
            if (settings.model.birthDeath()) sample.push_back(chain.turnover());
            sample.insert(sample.end(),
                          {chain.clockRate(), chain.tree().height(), chain.tree().length()});
            chain.appendModelColumnValues(sample);
            for (const ModelSettings::Calibration& c : settings.model.calibrations) {
                // The call needs this variable, but its value is not used: the age of the returned
                // node is logged whatever the flag says.
                bool monophyletic = false;
                const int v = CladeLog::ancestor(chain.tree(), c.tips, task.order, task.inClade,
                                                 task.below, monophyletic);
                sample.push_back(chain.tree().age(v));
            }
            if (task.clades) task.clades->append(chain.tree(), sample);
            task.log.writeRow(chain.iteration(), sample);
        }
        if (tree) task.trees.writeTree(chain.iteration(), chain.tree());
    }

    // Steps until the chain has made the total number of iterations, counted from the start of the
    // run and not from a resume. A resumed chain already at the total skips the loop, writes a
    // checkpoint and closes its logs. Every return goes through finishTask(), without which the
    // main thread would wait forever.
    void run() {
        Chain& chain = *task.chain;
        const long long total = settings.iterations;
        const long long every = settings.sampleEvery;
        const long long treesEvery = settings.treesEveryIterations();
        while (chain.iteration() < total) {
            // Tested between steps, so the checkpoint written here holds a completed step and not
            // a half-decided proposal. The flag may come from an interrupt or from another chain's
            // failure; both mark this chain as interrupted, and ChainRunner::run() tells the cases
            // apart.
            if (stop.load(std::memory_order_relaxed)) {
                task.interrupted = true;
                writeCheckpoint();
                finishTask();
                return;
            }
            chain.step();
            const long long it = chain.iteration();
            // The two intervals are independent: with rows every 100 and trees every 1000
            // iterations, state 300 adds a row only and state 1000 adds both.
            const bool row = it % every == 0, tree = it % treesEvery == 0;
            if (row || tree) {
                writeSample(row, tree);
                std::string message;
                if (!task.log.flush(message) || !task.trees.flush(message)) {
                    fail(message);
                    return finishTask();
                }
                // The time test comes first, so a checkpoint is attempted only when the last one
                // is old enough. With samples 10 ms apart, about every 25th is followed by one.
                // The sample is written before it, so the recorded log lengths include the row of
                // the saved state.
                if (secondsSinceCheckpoint() >= kMinimumCheckpointSeconds && !writeCheckpoint()) {
                    return finishTask();
                }
            } else if ((it & 1023) == 0 && secondsSinceCheckpoint() >= kCheckpointSeconds) {
                // Reached only at iterations without a sample. The test of the low ten bits comes
                // before the one of the time, so the clock is read once in 1024 steps and not at
                // each.
                if (!writeCheckpoint()) return finishTask();
            }
            // True at each 256th iteration, which keeps the stores rare beside the steps.
            if ((it & 255) == 0) publish();
        }
        // The last checkpoint holds the state at the end and the logs' lengths before "End;".
        if (checkpointIteration != total && !writeCheckpoint()) return finishTask();
        task.trees.finish();
        std::string message;
        if (!task.log.close(message) || !task.trees.close(message)) fail(message);
        finishTask();
    }

    // Relaxed stores are enough because the two values serve the progress display alone: a reader
    // may see a new posterior beside an older iteration, and nothing is decided from the pair.
    void publish() {
        task.posterior.store(task.chain->posterior().value(), std::memory_order_relaxed);
        task.progress.store(task.chain->iteration(), std::memory_order_relaxed);
    }

  private:
    double secondsSinceCheckpoint() const {
        return std::chrono::duration<double>(Clock::now() - lastCheckpoint).count();
    }
    // Keeps the first message, since later ones may merely follow from it, and sets the flag that
    // ends the other chains. It returns false so that a caller can report and leave in one
    // statement.
    bool fail(const std::string& message) {
        if (!task.failed) {
            task.failed = true;
            task.error = message;
        }
        stop.store(true);
        return false;
    }
    // The values are published before finished is set, so once the main thread sees the flag it
    // also reads the chain's last iteration and posterior.
    void finishTask() {
        publish();
        task.finished.store(true);
    }

    const RunSettings& settings;
    uint64_t dataChecksum;
    ChainTask& task;
    std::atomic<bool>& stop;
    std::vector<double> sample;  // a log row, kept so that writing one allocates nothing
    Clock::time_point lastCheckpoint;
    // No iteration has this number, so a run that has written no checkpoint in this process will
    // write one at its end. When the last sample's checkpoint already holds the final state, the
    // second write is skipped.
    long long checkpointIteration = -1;
};

// Reads a chain's checkpoint and puts the chain and its logs where it left them.
bool resumeTask(const RunSettings& settings, uint64_t dataChecksum,
                const std::vector<std::string>& names, const std::vector<std::string>& columns,
                ChainTask& task, std::string& message) {
    std::ifstream in(task.checkpointPath, std::ios::binary);
    if (!in) {
        message = "Error: cannot open the checkpoint " + quoted(task.checkpointPath) + ": " +
                  std::strerror(errno) + " (nothing to resume)";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    CheckpointDocument doc;
    if (!CheckpointDocument::parse(text.str(), task.checkpointPath, doc, message)) return false;
    const std::string where = "Error: " + quoted(task.checkpointPath) + ": ";
    std::string program;
    // The file's kind and generator are tested before its settings, so that a foreign file is
    // reported as such and not as a mismatch of some option.
    if (!doc.getString("program", program) || program != "quorvanta-mcmc") {
        message = where + "not a checkpoint of quorvanta-mcmc";
        return false;
    }
    std::string generator;
    if (!doc.getString("generator", generator) || generator != kGenerator) {
        message = where +
                  "written by an earlier version of quorvanta-mcmc, whose chains drew from "
                  "another random number generator (start the run again)";
        return false;
    }
    uint64_t checksum = 0;
    if (doc.getUnsigned("alignment-checksum", checksum) && checksum != dataChecksum) {
        message = where + "the run was started on another alignment";
        return false;
    }
    for (const auto& entry : outputSettings(settings)) {
        std::string value;
        // A checkpoint with --iterations 1000 resumed with 2000 stops here, and the message names
        // both values. An entry the checkpoint lacks is passed over by this test.
        if (doc.getString(entry.first, value) && value != entry.second) {
            message = where + "the run was started with " + entry.first + " " + value + ", not " +
                      entry.second + " (resume with the options it was started with)";
            return false;
        }
    }
    ChainSnapshot s;
    int64_t chainIndex = 0, iteration = 0, root = 0;
    uint64_t w1 = 0, w2 = 0, logBytes = 0, treesBytes = 0;
    std::vector<int64_t> lefts, rights, pb, ab, pa, aa;
    doc.getInteger("chain", chainIndex);
    doc.getInteger("iteration", iteration);
    doc.getUnsigned("seed-word-1", w1);
    doc.getUnsigned("seed-word-2", w2);
    doc.getUnsigned("draws", s.draws);
    doc.getInteger("root", root);
    doc.getIntegers("lefts", lefts);
    doc.getIntegers("rights", rights);
    doc.getDoubles("ages", s.ages);
    doc.getDouble("birth-rate", s.birthRate);
    doc.getDouble("clock-rate", s.clockRate);
    if (settings.model.birthDeath()) doc.getDouble("turnover", s.turnover);
    doc.getDoubles("parameters", s.parameters);
    doc.getDoubles("log-steps", s.logSteps);
    doc.getDoubles("step-sizes", s.stepSizes);
    // The step sizes give the number of moves, as the checkpoint holds one per move. An empty
    // vector is added for each first, so that a move without an entry keeps its place in the list.
    for (std::size_t k = 0; k < s.stepSizes.size(); ++k) {
        const std::string key = "tuning-state-" + std::to_string(k);
        s.tuningStates.emplace_back();
        if (doc.has(key)) doc.getDoubles(key, s.tuningStates.back());
    }
    doc.getIntegers("proposed-in-burnin", pb);
    doc.getIntegers("accepted-in-burnin", ab);
    doc.getIntegers("proposed", pa);
    doc.getIntegers("accepted", aa);
    doc.getUnsigned("log-bytes", logBytes);
    doc.getUnsigned("trees-bytes", treesBytes);
    // Every checkpoint that names the generator also holds the logs' checksums.
    uint64_t logSum = 0, treesSum = 0;
    doc.getUnsigned("log-checksum", logSum);
    doc.getUnsigned("trees-checksum", treesSum);
    const std::optional<uint64_t> logChecksum = logSum, treesChecksum = treesSum;
    // Tested once for all the reads above, so nothing read from the document may reach the chain
    // or the logs before this point.
    if (doc.failed()) {
        message = doc.error();
        return false;
    }
    // The seed words are read as 64-bit numbers; the range is tested before the casts below, which
    // would otherwise drop the upper bits without notice.
    if (chainIndex != task.index || w1 > UINT32_MAX || w2 > UINT32_MAX) {
        message = where + "the checkpoint belongs to another chain";
        return false;
    }
    s.iteration = iteration;
    s.seedWord1 = static_cast<uint32_t>(w1);
    s.seedWord2 = static_cast<uint32_t>(w2);
    s.root = static_cast<int>(root);
    auto narrow = [](const std::vector<int64_t>& v, auto& out) { out.assign(v.begin(), v.end()); };
    narrow(lefts, s.lefts);
    narrow(rights, s.rights);
    narrow(pb, s.proposedInBurnin);
    narrow(ab, s.acceptedInBurnin);
    narrow(pa, s.proposed);
    narrow(aa, s.accepted);
    std::string why;
    // The chain is restored before the logs are reopened, so a snapshot that does not fit is
    // refused while the logs are still untouched. The posterior is not evaluated here: the caller
    // must call initialize() next.
    if (!task.chain->restoreFrom(s, why)) {
        message = where + why;
        return false;
    }
    if (!task.log.reopenForResume(task.logPath, columns, logBytes, logChecksum, message)) {
        return false;
    }
    if (!task.trees.reopenForResume(task.treesPath, names, treesBytes, treesChecksum, message)) {
        return false;
    }
    return true;
}

// Per chain and move: the acceptance rate after the burn-in (during it where nothing came
// after) and the final step size; the run time; warnings for moves that mix badly.
void writeReport(std::ostream& out, const std::vector<std::unique_ptr<ChainTask>>& tasks,
                 double seconds, long long first, long long iterations, bool withoutData) {
    // The slowest chain counts for all, because interrupted chains stop at different states. Two
    // chains started at 0 and stopped at 700 and 800 are reported as 700 states per chain; at 2 s
    // that is 1400 / 2 = 700 states/s.
    long long done = iterations;
    for (const auto& task : tasks) done = std::min(done, task->chain->iteration());
    const double states = static_cast<double>(done - first) * static_cast<double>(tasks.size());
    out << "quorvanta-mcmc: " << (done - first) << " states"
        << (tasks.size() > 1 ? " per chain in " + std::to_string(tasks.size()) + " chains" : "")
        << " in " << number(seconds, "%.2f") << " s ("
        << number(seconds > 0.0 ? states / seconds : 0.0, "%.0f") << " states/s)\n";
    std::vector<std::string> warnings;
    for (const auto& task : tasks) {
        const std::string who = tasks.size() > 1 ? "chain " + std::to_string(task->index) : "";
        if (!who.empty()) out << who << ":\n";
        // The names' column as wide as the longest (a partition's moves carry its name).
        int width = 16;
        // The cap keeps a table row within the buffer below: at width 200 it takes 2 + 200 + 7 +
        // 11 + 13 + 13 characters and the line break, 247 in all, when the other columns keep to
        // their widths. snprintf cuts a longer one.
        for (const Chain::MoveReport& m : task->chain->moveReports()) {
            width = std::max(width, static_cast<int>(std::min<std::size_t>(m.name.size(), 200)));
        }
        char line[320];
        std::snprintf(line, sizeof line, "  %-*s %6s %10s %12s %12s\n", width, "move", "weight",
                      "proposed", "acceptance", "step size");
        out << line;
        for (const Chain::MoveReport& m : task->chain->moveReports()) {
            // Counts from after the burn-in are preferred because the step sizes are fixed by
            // then. A run stopped within its burn-in has none, so the burn-in's own counts are
            // shown instead of an empty table.
            const bool after = m.proposed > 0;
            const long long proposed = after ? m.proposed : m.proposedInBurnin;
            const long long accepted = after ? m.accepted : m.acceptedInBurnin;
            const double rate = proposed > 0 ? static_cast<double>(accepted) / proposed : 0.0;
            // The strings made by number() and percent() are temporaries, and their c_str()
            // pointers stay valid until the end of this statement. They must not be moved into
            // pointer variables before the call.
            std::snprintf(line, sizeof line, "  %-*s %6s %10lld %12s %12s\n", width, m.name.c_str(),
                          number(m.weight, "%g").c_str(), proposed,
                          m.dropped ? "dropped" : proposed > 0 ? percent(rate).c_str() : "-",
                          m.tunable ? number(m.stepSize, "%.6g").c_str() : "-");
            out << line;
            if (m.burninWeight != m.weight) {
                warnings.push_back("Note: " + (who.empty() ? std::string() : who + ": ") +
                                   "the move " + m.name + " had weight " +
                                   number(m.burninWeight, "%g") + " in the burn-in and " +
                                   number(m.weight, "%g") + " after it" +
                                   (after ? "" : "; its figures are the burn-in's"));
            }
            // A rate from fewer proposals says too little to warn about.
            // A rate near 1 says a step too small, where there is a step: a Gibbs draw is
            // accepted every time by design, and a move without a step (a topology move) is
            // accepted nearly every time where the data say little about what it changes (the
            // root's split of a deep, saturated tree), as it is without the likelihood.
            // A move that dropped itself at the end of the burn-in proposes nothing on purpose.
            if (m.dropped) {
                warnings.push_back("Note: " + (who.empty() ? std::string() : who + ": ") +
                                   "the move " + m.name +
                                   " was dropped at the end of the burn-in: its proposals were "
                                   "taken less than 5 % of the time, and it proposed nothing after");
                continue;
            }
            // With 4 acceptances the rate warns at 100 proposals (0.04) but not at 99, where the
            // count is too low. The upper bound is also skipped without data, where a high rate is
            // expected from many moves.
            if (proposed >= kWarnAfterProposals &&
                ((rate < 0.05 && m.rareAcceptanceWarns) ||
                 (rate > 0.9 && m.tunable && !m.gibbs && !withoutData))) {
                warnings.push_back(
                    "Warning: " + (who.empty() ? std::string() : who + ": ") + "the move " +
                    m.name + " was accepted in " + percent(rate) + " of its proposals (" +
                    (rate < 0.05 ? "less than 5 %" : "more than 90 %") + "): it mixes poorly");
            }
        }
    }
    for (const std::string& w : warnings) out << w << '\n';
}

}  // namespace

// Works in a fixed order: models and columns, chains, command-line checks, files, first samples,
// threads, report. Whatever can be refused without touching a file comes before the files are
// created. The threads start after the last early return, so no return leaves one running.
ChainRunner::Status ChainRunner::run() {
    const auto started = Clock::now();
    const int chains = settings.chains;
    const uint64_t checksum = alignmentChecksum(alignment);
    const std::vector<std::string>& names = alignment.getTaxonNames();
    std::vector<std::unique_ptr<ChainTask>> tasks;
    for (int k = 1; k <= chains; ++k) {
        auto task = std::make_unique<ChainTask>();
        task->index = k;
        task->logPath = outputPath(settings.out, k, chains, "log");
        task->treesPath = outputPath(settings.out, k, chains, "trees");
        task->checkpointPath = outputPath(settings.out, k, chains, "checkpoint");
        tasks.push_back(std::move(task));
    }
    auto failWith = [this](const std::string& message) {
        report << message << '\n';
        return kFailed;
    };

    const int n = start.numberOfTips();
    const double treePower = settings.model.treePriorPower(n);
    // The birth rate starts where the tree prior of the start tree is highest; the
    // diversification rate where it would be at turnover 0 and full sampling (the Yule prior),
    // the turnover at 1/2, each moved into its prior's support when it lies outside.
    const double startLength = start.length();
    // A density of the form rate^p * exp(-rate * L) peaks at p / L, so a power of 8 and a tree
    // length of 4 start the rate at 2. A start tree of length 0 has no such peak and takes 1.
    double startBirthRate = startLength > 0.0 ? treePower / startLength : 1.0;
    double startTurnover = 0.5;
    if (settings.model.birthDeath()) {
        startBirthRate = withinSupport(settings.model.diversificationPrior, startBirthRate);
        startTurnover = withinSupport(settings.model.turnoverPrior, startTurnover);
    }
    // The substitution and site model, checked once for all chains (its empirical frequencies
    // come from the alignment); Jukes-Cantor needs none.
    std::optional<SubstitutionParameters> parameters;
    // With partitions: each one's sites as an alignment (the taxa alone without the
    // likelihood), its parameters (its empirical frequencies from its own sites) and the log
    // columns NAME.rate (where the rates move) and NAME.PARAMETER.
    std::vector<SubstitutionParameters> partitionModels;
    std::vector<std::string> partitionColumns;
    // A single partition has nothing its rate could be relative to, so it gets no rate column.
    // This must agree with what Chain::appendModelColumnValues() adds to a row, or the values
    // would slide under the wrong headings.
    const bool ratesMove =
        settings.model.partitions.size() > 1 && !settings.model.fixPartitionRates;
    for (const ModelSettings::Partition& part : settings.model.partitions) {
        auto sites = std::make_unique<Alignment>(alignment.getNumberOfTaxa(), part.sites.size());
        sites->setTaxonNames(alignment.getTaxonNames());
        for (std::size_t t = 0; t < alignment.getNumberOfTaxa(); ++t) {
            for (std::size_t k = 0; k < part.sites.size(); ++k) {
                // Site part.sites[k] of the full alignment becomes site k of the partition: sites
                // 0, 3 and 6 become 0, 1 and 2.
                sites->setNucleotide(alignment.getNucleotide(t, part.sites[k]), t, k);
            }
        }
        std::string why;
        std::optional<SubstitutionParameters> made = SubstitutionParameters::make(
            part.model, settings.model.medianGammaRates, part.priors, *sites, why);
        if (!made) return failWith("Error: partition " + part.name + ": " + why);
        if (ratesMove) partitionColumns.push_back(part.name + ".rate");
        for (const std::string& c : made->columns()) partitionColumns.push_back(part.name + "." + c);
        partitionModels.push_back(std::move(*made));
        if (settings.samplePrior) {
            // Replaced only after the parameters have been made, since the empirical frequencies
            // need the partition's real sites even when the run samples the prior.
            sites = std::make_unique<Alignment>(alignment.getNumberOfTaxa(), 0);
            sites->setTaxonNames(alignment.getTaxonNames());
        }
        // Kept in a member and not in a local variable because the chains are given plain pointers
        // to these alignments, which must outlive them.
        partitionSites.push_back(std::move(sites));
    }
    if (settings.model.partitions.empty() &&
        (settings.model.substitutionModel != "JC" || !settings.model.parameterPriors.empty())) {
        std::string why;
        // Skipped for JC without parameter priors: the optional then stays empty, and the chains
        // receive a null pointer, which stands for Jukes-Cantor.
        parameters = SubstitutionParameters::make(settings.model.substitutionModel,
                                                  settings.model.medianGammaRates,
                                                  settings.model.parameterPriors, alignment, why);
        if (!parameters) return failWith("Error: " + why);
    }
    std::vector<std::string> columns = kColumns;
    if (settings.model.birthDeath()) {
        // The tree prior's rates in the birth rate's place.
        const auto at = std::find(columns.begin(), columns.end(), "birth_rate");
        *at = "diversification";
        // Inserting right after the renamed column puts the turnover ahead of the clock rate,
        // where writeSample() adds its value.
        columns.insert(at + 1, "turnover");
    }
    if (parameters) {
        for (const std::string& c : parameters->columns()) columns.push_back(c);
    }
    columns.insert(columns.end(), partitionColumns.begin(), partitionColumns.end());
    // The calibrated ages go after the model's columns and before the logged clades, as in
    // writeSample().
    for (const ModelSettings::Calibration& c : settings.model.calibrations) {
        columns.push_back("age(" + c.name + ")");
    }
    if (!settings.loggedClades.empty()) {
        for (const std::string& c : CladeLog(settings.loggedClades).columns()) columns.push_back(c);
    }
    // Without the likelihood the chains read the taxa of the alignment and none of its sites:
    // every tree then has likelihood 1, and the Hamiltonian move's gradient is the prior's.
    const Alignment* data = &alignment;
    if (settings.samplePrior) {
        withoutSites = std::make_unique<Alignment>(alignment.getNumberOfTaxa(), 0);
        withoutSites->setTaxonNames(alignment.getTaxonNames());
        data = withoutSites.get();
    }
    // The lowest iteration among the resumed chains, or -1 for a fresh run. Chains resumed at 500
    // and 620 give 500, from which progress and speed are counted.
    long long resumedFrom = -1;
    for (auto& task : tasks) {
        uint32_t w1 = 0, w2 = 0;
        seedWords(settings.seed, task->index, w1, w2);
        if (!partitionModels.empty()) {
            std::vector<const Alignment*> parts;
            for (const auto& p : partitionSites) parts.push_back(p.get());
            task->chain =
                std::make_unique<Chain>(settings, parts, start, startBirthRate,
                                        settings.model.clockRate, w1, w2, partitionModels,
                                        startTurnover);
        } else {
            task->chain = std::make_unique<Chain>(settings, data, start, startBirthRate,
                                                  settings.model.clockRate, w1, w2,
                                                  parameters ? &*parameters : nullptr,
                                                  startTurnover);
        }
        task->chain->setThreads(settings.threads);
        if (!settings.loggedClades.empty()) {
            task->clades = std::make_unique<CladeLog>(settings.loggedClades);
        }
        // Weights are set on each chain before any restoring, so a resumed chain is built with the
        // same move mix as the one that wrote the checkpoint. An unknown name ends the run here,
        // before any file has been touched.
        for (const auto& w : settings.moveWeights) {
            if (!task->chain->setMoveWeight(w.first, w.second)) {
                report << "Error: --weight " << w.first
                       << ": this run has no move of that name (the moves are listed by --help)\n";
                return kBadUsage;
            }
        }
        // A move is drawn in proportion to its weight, so with a total of 0 there would be nothing
        // to draw.
        if (!task->chain->hasMoves()) {
            report << "Error: --weight left every move at 0\n";
            return kBadUsage;
        }
    }

    // Refuse before creating anything, so that a refused run leaves every file as it was; a
    // bad --weight (above) is a mistake of the command line and is told first.
    if (!settings.resume && !settings.overwrite) {
        std::vector<std::string> paths;
        for (const auto& task : tasks) {
            paths.insert(paths.end(), {task->logPath, task->treesPath, task->checkpointPath});
        }
        if (!settings.analysisRecord.empty()) paths.push_back(analysisPath(settings.out));
        std::string message;
        if (!OutputFiles::refuseExisting(paths, message)) {
            return failWith(message + "; --resume continues the run");
        }
    }

    for (auto& task : tasks) {
        std::string message;
        if (settings.resume) {
            if (!resumeTask(settings, checksum, names, columns, *task, message)) {
                return failWith(message);
            }
            // The snapshot holds no posterior value, so it is evaluated anew from the restored
            // state; a state whose posterior is not finite is refused.
            if (!task->chain->initialize(message)) {
                return failWith("Error: " + quoted(task->checkpointPath) + ": " + message);
            }
            if (resumedFrom < 0 || task->chain->iteration() < resumedFrom) {
                resumedFrom = task->chain->iteration();
            }
        } else {
            // A checkpoint of an earlier run must not survive beside the new logs.
            if (settings.overwrite) std::remove(task->checkpointPath.c_str());
            // Chain 1 keeps the given start tree, and the others begin elsewhere. This comes
            // before initialize(), because the cached posterior must belong to the state the chain
            // really starts from.
            if (task->index > 1) task->chain->disperse();
            if (!task->chain->initialize(message)) return failWith("Error: " + message);
            if (!task->log.create(task->logPath, columns, settings.overwrite, message) ||
                !task->trees.create(task->treesPath, names, settings.overwrite, message)) {
                return failWith(message);
            }
        }
    }

    // The record of the settings, before the first state; a resumed run keeps the one it began
    // with (the tool has compared the two).
    if (!settings.analysisRecord.empty()) {
        const std::string path = analysisPath(settings.out);
        std::ifstream existing(path, std::ios::binary);
        if (!settings.resume || !existing) {
            std::string message;
            if (!AtomicFile::replace(path, settings.analysisRecord, message)) {
                return failWith(message);
            }
        }
    }

    // A run that does what was asked but likely not what was meant says so before it starts.
    if (alignment.getNumberOfSites() == 0 && !settings.samplePrior) {
        report << "Warning: " << quoted(settings.alignmentFile)
               << " holds no sites: the likelihood is 1 for every tree, so the run samples the "
                  "prior\n";
    }
    // State 0 is written before the first step. With an interval of 1000 and 500 iterations no
    // later state is a multiple of the interval, so nothing follows it.
    if (settings.sampleEvery > settings.iterations) {
        report << "Warning: --sample-every " << settings.sampleEvery
               << " is more than --iterations " << settings.iterations << ": the log"
               << (settings.treesEvery == 0 ? " and the tree log hold" : " holds")
               << " state 0 only\n";
    }
    if (settings.treesEvery > settings.iterations) {
        report << "Warning: --trees-every " << settings.treesEvery << " is more than --iterations "
               << settings.iterations << ": the tree log holds state 0 only\n";
    }

    // Shared by all workers and declared before them and the threads, so it outlives both.
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Worker>> workers;
    for (auto& task : tasks) {
        workers.push_back(std::make_unique<Worker>(settings, checksum, *task, stop));
        // A fresh run logs state 0 and saves it before any thread starts, so an early interrupt
        // can already be resumed; a resumed run has these rows in its logs. The result needs no
        // test: a failure is kept in the task and sets stop, and run() reports it after the join.
        if (!settings.resume) {
            workers.back()->writeSample();
            workers.back()->writeCheckpoint();
        }
        // Without this the first pass of the loop below could read progress 0 from a chain resumed
        // at 500 and compute a negative speed.
        workers.back()->publish();
    }

    InterruptFlag interrupt;
    const long long first = resumedFrom < 0 ? 0 : resumedFrom;
    ProgressReporter progress(report, terminal, settings.iterations, first);
    std::vector<std::thread> threads;
    for (auto& worker : workers) {
        // The plain pointer is copied into the thread, as the loop's reference may not be used
        // after its iteration ends. The Worker itself stays in place until the threads are joined.
        Worker* w = worker.get();
        threads.emplace_back([w] { w->run(); });
    }
    for (;;) {
        bool allFinished = true;
        // Starts at the upper limit, so the minimum over the chains decides: the display shows the
        // chain that is furthest behind.
        long long slowest = settings.iterations;
        for (const auto& task : tasks) {
            allFinished = allFinished && task->finished.load();
            slowest = std::min(slowest, task->progress.load(std::memory_order_relaxed));
        }
        if (allFinished) break;
        if (InterruptFlag::requested()) stop.store(true);
        if (!settings.quiet) {
            const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
            // Counts only the states made by this process: resumed at 500 and now at 2500 after 4
            // s gives 500 states/s.
            const double rate = seconds > 0.0 ? (slowest - first) / seconds : 0.0;
            progress.update(slowest, tasks.front()->posterior.load(std::memory_order_relaxed),
                            rate);
        }
        // Limits how late an interrupt or the end of the last chain is noticed, to about 50 ms,
        // while the polling itself costs hardly any time.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // From here on the chains and the plain fields of the tasks may be read by this thread, which
    // the report below depends on.
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (!settings.quiet) {
        // The loop may have ended without showing the last values, so they are shown once more
        // before the display is closed.
        long long slowest = settings.iterations;
        for (const auto& task : tasks) slowest = std::min(slowest, task->progress.load());
        progress.update(slowest, tasks.front()->posterior.load(),
                        seconds > 0.0 ? (slowest - first) / seconds : 0.0);
        progress.finish();
    }

    bool failed = false, interrupted = false;
    for (const auto& task : tasks) {
        if (task->failed) {
            report << task->error << '\n';
            failed = true;
        }
        interrupted = interrupted || task->interrupted;
    }
    writeReport(report, tasks, seconds, first, settings.iterations, settings.samplePrior);
    // A failure outranks an interruption: when one chain fails, the stop flag makes the others
    // count as interrupted, yet the run must return kFailed and not suggest a resume as if the
    // user had stopped it.
    if (failed) return kFailed;
    if (interrupted) {
        // Names the first chain's state and checkpoint only; other chains may have stopped at
        // other states, and each resumes from its own checkpoint.
        report << "quorvanta-mcmc: interrupted at state " << tasks.front()->chain->iteration()
               << "; the checkpoint " << quoted(tasks.front()->checkpointPath)
               << " holds it. Continue with: " << resumeCommand << '\n';
        return kInterrupted;
    }
    return kDone;
}
