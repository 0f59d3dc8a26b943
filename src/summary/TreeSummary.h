#ifndef QUORVANTA_SUMMARY_TREESUMMARY_H
#define QUORVANTA_SUMMARY_TREESUMMARY_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "summary/SummaryTree.h"

class TreeLogReader;
struct TreeSample;

// The posterior summary of the trees of one analysis: one or several tree logs (chains) over the
// same taxa, each with its burn-in discarded.
//
// A clade is a set of taxa, the tips below a node of a rooted tree; its probability is the fraction
// of the kept trees that hold it, its ages are the ages of those nodes. A topology is a tree's set
// of clades. Trees marked unrooted ([&U], as MrBayes writes them) are taken rooted as written,
// which MrBayes does consistently (at its outgroup), so their clades are the sides of the splits
// away from the outgroup.
//
// Ages mean something only for time trees: a tree marked [&R], or unmarked with every tip at the
// present (an ultrametric tree; dated tips need the [&R]). A tree marked [&U], or unmarked with
// tips at different depths (branch lengths in substitutions, from a sampler without a clock), is
// not one. Where any kept tree is not a time tree the summary gives no ages: the clades' ages are
// NaN, and the summary tree has no heights and no branch lengths.
//
// How memory is bounded: every tree is read and dropped. A clade is kept once, as a bitset over the
// taxa found through a hash table, with its count per file, the sum of its ages (per file in tree
// order, then over the files in order; the mean uses every age) and a sample of its ages for the
// median and the HPD interval: every age while it has fewer than 8,192, beyond that every 2nd,
// 4th, ... occurrence, so at least 4,096 evenly spaced ones. A topology is kept as a 128-bit key
// (sums of its clades' hashes) with its count; two topologies would share one only by a chance
// of about 2^-128 per pair. Memory so grows with the distinct clades and topologies, never with
// the trees times the taxa.
//
// finish() reads each file three times: to count its trees (the burn-in is a fraction of them),
// for the clades, and once more, when the clade probabilities are known, for the maximum clade
// credibility tree and the texts of the most probable topologies (branch lengths unread). Files
// are read on threads of their own, each into tables of its own that are merged in file order, so
// every figure is the same bits for any number of threads.
//
// Invariants after finish(): taxa() is the first file's taxon list and every file holds the same
// taxa (in any order); clades 0 to n - 1 are the tips, in that order.
class TreeSummary {
  public:
    struct Clade {
        std::vector<std::string> taxa;  // sorted by their bytes
        std::size_t count = 0;          // kept trees that hold it
        double probability = 0.0;
        double ageMean = 0.0;
        double ageMedian = 0.0;
        double ageHpdLow = 0.0;  // the shortest interval holding round(0.95 k) of its k ages
        double ageHpdHigh = 0.0;
    };
    struct Topology {
        std::string newick;  // without lengths, members ordered by the first of their taxon names
        std::size_t count = 0;
        double probability = 0.0;
    };
    struct File {
        std::string name;
        std::size_t trees = 0;      // in the file
        std::size_t discarded = 0;  // floor(burnin * trees)
    };

    // The most probable topologies whose texts finish() keeps.
    static constexpr std::size_t kTopologiesKept = 1000;

    TreeSummary();
    ~TreeSummary();
    TreeSummary(const TreeSummary&) = delete;
    TreeSummary& operator=(const TreeSummary&) = delete;

    // Adds a tree log (a file, or a text held in memory named name in messages) whose first
    // floor(burnin * trees) trees are discarded. Nothing is read before finish().
    void add(const std::string& fileName, double burnin);
    void addText(const std::string& text, const std::string& name, double burnin);
    // Reads the logs and summarises them, the files on up to threads threads at once (0: one per
    // core); the numbers are the same bits for any number of threads. Returns false and sets
    // message (one line, "Error: ...") when a file cannot be read, is not a tree log, holds no
    // trees, or its taxa differ from the first file's (or memory runs out). Call it once, before
    // the queries below.
    bool finish(std::string& message, unsigned threads = 0);

    const std::vector<std::string>& taxa() const { return taxonNames; }
    const std::vector<File>& files() const { return sourceFiles; }
    std::size_t numberOfTrees() const { return keptTrees; }
    // Whether every kept tree is a time tree; how many are not, and how many of those are marked
    // [&U].
    bool timeTrees() const { return untimedTrees == 0; }
    std::size_t numberOfUntimedTrees() const { return untimedTrees; }
    std::size_t numberOfUnrootedTrees() const { return unrootedTrees; }
    // The line that says why no ages are given, empty for time trees.
    std::string untimedNote() const;
    std::size_t numberOfTopologies() const { return topologies.size(); }

    // The clades of two or more taxa (the root's included) with a probability of at least
    // minProbability, by falling probability, then by their sorted taxa.
    std::vector<Clade> clades(double minProbability = 0.05) const;
    // The clade of the given taxa (any order; names not among taxa() are passed over): its
    // probability and ages as clades() gives them, or, where no kept tree holds it, count and
    // probability 0 and NaN ages.
    Clade clade(const std::vector<std::string>& taxa) const;
    // The most probable topologies (ties: the one sampled first) until their probabilities add up
    // to at least mass. Texts come from finish(); at most kTopologiesKept are listed, and
    // credibleSetSize tells how many the set holds.
    std::vector<Topology> credibleSet(double mass = 0.95) const;
    std::size_t credibleSetSize(double mass = 0.95) const;
    // The average standard deviation of split frequencies across files, as MrBayes defines it:
    // over the clades other than the tips and the root whose frequency reaches minFrequency in at
    // least one file, the standard deviation (divisor files - 1) of their frequencies in the files
    // (0 where a file lacks the clade), averaged. NaN with fewer than two files.
    double asdsf(double minFrequency = 0.1) const;
    // The maximum clade credibility tree: the kept tree with the largest product of its clades'
    // probabilities (the first one sampled on a tie), its node ages the mean or median age of each
    // clade over the trees that hold it. Needs finish(). Of trees that are not time trees, a tree
    // without ages (SummaryTree::timeTree false; each node drawn at its number of branches above
    // the tips, heights NaN).
    SummaryTree summaryTree(HeightKind heights = HeightKind::mean) const;

    // The summary tree as NEXUS (taxa block, Translate, one tree with FigTree's annotations
    // [&posterior=...,height_mean=...,height_median=...,height_95%_HPD={lo,hi}], then at a
    // calibrated clade calibration="NAME",calibration_density="DENSITY" and at a constrained one
    // constraint="NAME"). A tree without ages is written [&U] with the posteriors (and those
    // names) only and no branch lengths.
    static void writeSummaryTree(std::ostream& out, const SummaryTree& tree);
    // A name as a NEXUS word: as it is when made of letters, digits, _ . - only, else in single
    // quotes with '' for a quote.
    static std::string nexusName(const std::string& name);
    // A number as the text tables write it: six significant digits, whatever the locale.
    static std::string sixDigits(double v);

    // The tree tables for reading: the files and counts, the clades of probability >= 0.05, the
    // 95 % credible set and, with several files, the ASDSF.
    void printText(std::ostream& out) const;
    // The clade table (clade probability age_mean age_hpd_low age_hpd_high; the clade as its
    // sorted taxa joined by ","), a blank line, and the credible set (topology count probability).
    void printTsv(std::ostream& out) const;

  private:
    struct Source;
    struct FileWork;
    // An age sample holds every age up to twice this many; then every second one is dropped and
    // only every second later occurrence is taken, and so on.
    static constexpr std::size_t kAgesKept = 4096;
    struct CladeRecord {
        int size = 0;  // taxa
        uint64_t count = 0;
        double ageSum = 0.0;
        uint64_t stride = 1;  // ages holds the occurrences 0, stride, 2 stride, ...
        std::vector<double> ages;
        void addAge(double age);
        // Takes in the record of the same clade from a later file.
        void pool(const CladeRecord& later);
    };
    // Clades as bitsets over the taxa, found by hashing; clade c's bits are at c * words.
    struct CladeTable {
        std::size_t words = 0;
        std::vector<uint64_t> bits;
        std::vector<uint64_t> hashes;
        std::vector<int32_t> slots;  // open addressing, at most half full; -1 empty
        std::vector<CladeRecord> records;
        int find(const uint64_t* clade, uint64_t hash) const;
        int insert(const uint64_t* clade, uint64_t hash, int size);
    };
    struct TopologyRecord {
        std::size_t count = 0;
        std::size_t first = 0;  // the kept tree (over all files, from 0) it was first seen in
        std::string newick;
    };
    struct KeyHash {
        std::size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
            return static_cast<std::size_t>(k.first ^ (k.second * 0x9E3779B97F4A7C15ull));
        }
    };
    using TopologyIndex = std::unordered_map<std::pair<uint64_t, uint64_t>, uint32_t, KeyHash>;

    bool summarize(std::string& message, unsigned threads);
    Clade cladeOf(std::size_t record) const;
    bool setTaxa(std::string& message);
    void merge(FileWork& work);
    void findBestTree(FileWork& work) const;
    std::vector<std::size_t> topologyRanking() const;
    std::string newickOf(const std::vector<int>& parents) const;

    std::vector<std::string> taxonNames;
    std::vector<std::unique_ptr<Source>> sources;
    std::vector<File> sourceFiles;
    std::size_t keptTrees = 0;
    std::size_t untimedTrees = 0, unrootedTrees = 0;

    CladeTable table;
    std::vector<std::vector<uint32_t>> fileCounts;  // per file, per clade (shorter: 0)
    TopologyIndex topologyIndex;
    std::vector<TopologyRecord> topologies;

    // The maximum clade credibility tree: parents and clades in this summary's numbering.
    std::vector<int> bestParents;
    std::vector<int> bestClades;
};

#endif
