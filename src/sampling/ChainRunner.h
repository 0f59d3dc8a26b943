#ifndef QUORVANTA_SAMPLING_CHAINRUNNER_H
#define QUORVANTA_SAMPLING_CHAINRUNNER_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "sampling/RunSettings.h"
#include "tree/TimeTree.h"

class Alignment;

// Runs the chains of a run in parallel threads, each with its own outputs, and reports on a
// stream (standard error): once the chains are ready, warnings on a run that samples only the
// prior (no sites) or logs state 0 only (a sample interval beyond the iterations); progress;
// then per chain and move the acceptance rate and step size, the run time and warnings.
//
// Outputs of chain k of C (k from 1): PREFIX.log, PREFIX.trees, PREFIX.checkpoint for C = 1,
// PREFIX.chainK.log and so on otherwise. Chain k's generator is seeded with the two words of
// splitmix64(seed * 2^32 + k), so a chain's outputs depend only on the seed, k and the inputs,
// never on how many cores ran the chains; chain 1 starts from the start tree, every later chain
// from a random walk away from it.
//
// At every sample the logs are handed to the operating system; then, at state 0, at the end
// and at samples at least a quarter of a second after the last one (every 30 s where samples
// are further apart), the checkpoint is replaced atomically. It records the state and
// the logs' lengths and checksums, so a resume refuses a log edited since, cuts the logs back to
// it and writes the same bytes an uninterrupted run writes, whenever the run was stopped (kill -9
// included). SIGINT or
// SIGTERM stop every chain at its next step with a checkpoint (status 130).
class ChainRunner {
  public:
    // kBadUsage: the command line asks for what the run cannot do (a --weight of a move the run
    // does not have, or every move at weight 0); it is found only once the chains are built.
    enum Status { kDone = 0, kFailed = 1, kBadUsage = 2, kInterrupted = 130 };

    ChainRunner(const RunSettings& settings, const Alignment& alignment, const TimeTree& start,
                std::ostream& report);

    // The command to continue the run, shown when it is interrupted.
    void setResumeCommand(const std::string& command) { resumeCommand = command; }
    // Whether the report stream is a terminal (progress in place) or not (a line per tenth).
    void setTerminal(bool isTerminal) { terminal = isTerminal; }
    // A seed of a run made of several chains (or of the run's only chain).
    static void seedWords(uint32_t seed, int chain, uint32_t& word1, uint32_t& word2);
    // The output paths of chain k (from 1) of a run of `chains` chains.
    static std::string outputPath(const std::string& prefix, int chain, int chains,
                                  const std::string& extension);
    // The record of a run's settings, one per run whatever its number of chains.
    static std::string analysisPath(const std::string& prefix) { return prefix + ".analysis.toml"; }

    Status run();

  private:
    RunSettings settings;
    const Alignment& alignment;
    std::unique_ptr<Alignment> withoutSites;  // the taxa alone, for --sample-prior
    std::vector<std::unique_ptr<Alignment>> partitionSites;  // each partition's columns
    TimeTree start;
    std::ostream& report;
    std::string resumeCommand;
    bool terminal = false;
};

#endif
