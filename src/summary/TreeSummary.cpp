/*
 * Summarises the sampled trees of one or more tree logs as clade frequencies and ages, ranked
 * topologies and one best-scoring tree, and writes these as text, TSV and NEXUS. Sources are only
 * queued at first; finish() then goes through each of them three times: to count trees and learn
 * taxa, to collect clades and topologies, and to score topologies and write their Newick texts.
 * Worker threads fill one FileWork per source, and between passes the calling thread fixes a
 * common taxon numbering and merges the results in file order, so thread timing does not affect
 * them. The query and print methods read the merged tables and need a finish() that returned true.
 */
#include "summary/TreeSummary.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <ostream>
#include <sstream>
#include <thread>

#include "summary/TraceSummary.h"
#include "summary/TreeLogReader.h"
#include "summary/TreeSample.h"
#include "util/MessageText.h"

namespace {

// Every step can be undone, so different inputs give different outputs. The added constant keeps 0
// from being mapped to 0.
uint64_t mix(uint64_t x) {  // splitmix64's finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Chains the words, so their order matters. The result depends on nothing but the bits, which lets
// merge() reuse a hash computed for a file's table in the summary's table.
uint64_t hashBits(const uint64_t* bits, std::size_t words) {
    uint64_t h = 0x243F6A8885A308D3ull;
    for (std::size_t i = 0; i < words; ++i) h = mix(h ^ bits[i]);
    return h;
}

std::string shortest(double v) {
    char buffer[32];
    // Without a precision, to_chars writes the fewest digits that read back as the same double. It
    // adds no terminator, so the length comes from result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

// A tree whose ages mean something: marked [&R], or unmarked with every tip at the present.
bool isTimeTree(const TreeSample& tree) {
    // An explicit mark decides alone; the ages are looked at only for unmarked trees.
    if (tree.rooting != TreeSample::Rooting::unmarked)
        return tree.rooting == TreeSample::Rooting::rooted;
    for (int t = 0; t < tree.tips; ++t) {
        // The exact comparison works because the reader has already set ages within its rounding
        // tolerance to 0. It needs trees read with their lengths, since without them every age is
        // 0 and any unmarked tree would pass.
        if (tree.age[std::size_t(t)] != 0.0) return false;
    }
    return true;
}

std::string padded(const std::string& text, std::size_t width) {
    // Text that fills the column or runs over it still gets two blanks, so it never touches the
    // next column.
    return text.size() >= width ? text + "  " : text + std::string(width - text.size(), ' ');
}

std::string withCommas(std::size_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits from there on are a multiple of three: in
        // 1234567 that is at i = 1 (six left) and i = 4 (three left), giving 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The values must be sorted. An even count averages the middle two: 1, 2, 4, 8 gives 0.5 * (2 + 4)
// = 3.
double median(const std::vector<double>& sorted) {
    const std::size_t n = sorted.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    return n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
}

// The shortest interval holding round(mass * n) of the sorted values; the first on a tie.
void hpd(const std::vector<double>& sorted, double mass, double& low, double& high) {
    const std::size_t n = sorted.size();
    if (n == 0) {
        low = high = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    TraceSummary::highestPosteriorDensityOfSorted(sorted, mass, low, high);
}

}  // namespace

// One queued input together with what the passes learn about it. The first pass fills the tree
// counts and taxa, setTaxa() the taxonOrder and merge() the offset; each later pass relies on the
// earlier ones.
struct TreeSummary::Source {
    File file;
    bool inMemory = false;
    std::string text;
    // The fraction of the file's trees to drop from its start; it becomes a number of trees once
    // they have been counted.
    double burnin = 0.0;
    std::vector<std::string> taxa;  // the file's own order
    std::vector<int> taxonOrder;    // the file's taxon t is this summary's taxon taxonOrder[t]
    std::size_t offset = 0;         // the kept trees of earlier files
};

// One file's share of the work, done on a thread of its own: its clades and topologies (merged
// into the summary afterwards, in file order), then its candidates for the summary tree.
struct TreeSummary::FileWork {
    Source* source = nullptr;
    // Stays empty while all goes well; any text here makes summarize() stop after the current
    // pass.
    std::string message;
    // Holds inner-node clades only, so its ids start at 0 and are not those of the summary's
    // table, where the tips come first.
    CladeTable clades;
    TopologyIndex topologyIndex;
    // Here a record's first counts this file's kept trees from 0; merge() turns it into a position
    // over all files.
    std::vector<TopologyRecord> topologies;
    std::size_t kept = 0;
    std::size_t untimed = 0, unrooted = 0;  // kept trees that are not time trees; of them [&U]
    double bestScore = -std::numeric_limits<double>::infinity();
    std::size_t bestIndex = 0;
    std::vector<int> bestParents, bestClades;
    // Pairs of an index into the summary's topologies and that topology's Newick text.
    std::vector<std::pair<uint32_t, std::string>> newicks;
    std::vector<CladeRecord> tipAges;  // by the summary's taxa
};

// Keeps a bounded, evenly spaced sample of the ages, while count and ageSum take in every one, so
// the mean is not affected by the thinning.
void TreeSummary::CladeRecord::addAge(double age) {
    if (count % stride == 0) {
        ages.push_back(age);
        // At twice the sample size every second age is dropped and the stride doubles. If
        // kAgesKept were 4, the eighth stored age would leave occurrences 0, 2, 4 and 6 with
        // stride 2; count is then 8, which is again a multiple of the stride, so the spacing
        // carries on evenly.
        if (ages.size() == 2 * kAgesKept) {
            for (std::size_t i = 0; i < kAgesKept; ++i) ages[i] = ages[2 * i];
            ages.resize(kAgesKept);
            stride *= 2;
        }
    }
    ageSum += age;
    ++count;
}

void TreeSummary::CladeRecord::pool(const CladeRecord& later) {
    // Both samples are brought to the larger stride, so every occurrence weighs the same, and
    // halved again while they hold twice the sample size.
    const uint64_t s = std::max(stride, later.stride);
    // Strides change only by doubling, so the larger is a multiple of the smaller and the
    // divisions below are exact. With strides 2 and 8, this record keeps every fourth of its ages
    // and the later one gives all of its own. Compacting in place works because the write index
    // never passes the read index.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < ages.size(); i += std::size_t(s / stride)) ages[kept++] = ages[i];
    ages.resize(kept);
    for (std::size_t i = 0; i < later.ages.size(); i += std::size_t(s / later.stride))
        ages.push_back(later.ages[i]);
    stride = s;
    while (ages.size() >= 2 * kAgesKept) {
        // Rounds up for odd sizes: of five ages, those at 0, 2 and 4 stay, and (5 + 1) / 2 = 3.
        for (std::size_t i = 0; 2 * i < ages.size(); ++i) ages[i] = ages[2 * i];
        ages.resize((ages.size() + 1) / 2);
        stride *= 2;
    }
    count += later.count;
    ageSum += later.ageSum;
}

// Open addressing with linear probing; returns the clade's id, or -1 if it is not in the table.
// The search ends because insert() keeps at least half of the slots empty.
int TreeSummary::CladeTable::find(const uint64_t* clade, uint64_t hash) const {
    // A table without slots has no valid mask, as 0 - 1 would wrap round.
    if (slots.empty()) return -1;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
        const int32_t id = slots[s];
        if (id < 0) return -1;
        // The hash is a quick filter; the words themselves are compared too, so two clades sharing
        // a hash stay apart.
        if (hashes[std::size_t(id)] == hash &&
            std::memcmp(&bits[std::size_t(id) * words], clade, words * sizeof(uint64_t)) == 0)
            return id;
    }
}

// Appends a clade and returns its id, which is its position in records, hashes and bits alike. It
// does not look for an equal clade, so callers must have had -1 from find() or know the clade to
// be new. The words are copied and must not lie in this table's own bits, which may move as they
// grow.
int TreeSummary::CladeTable::insert(const uint64_t* clade, uint64_t hash, int size) {
    const int id = int(records.size());
    // Keeps the table at most half full and its size a power of two, as the masks require. The
    // first 64 slots take 32 clades; the 33rd makes 2 * 33 = 66 > 64 and doubles them.
    if (2 * (records.size() + 1) > slots.size()) {
        std::vector<int32_t> larger(std::max<std::size_t>(64, slots.size() * 2), -1);
        const std::size_t mask = larger.size() - 1;
        // Only the slots are rebuilt, from the stored hashes; ids stay the same, so numbers held
        // elsewhere remain valid.
        for (std::size_t c = 0; c < records.size(); ++c) {
            std::size_t s = hashes[c] & mask;
            while (larger[s] >= 0) s = (s + 1) & mask;
            larger[s] = int32_t(c);
        }
        slots.swap(larger);
    }
    // Computed after the growth above, which may have changed the number of slots.
    const std::size_t mask = slots.size() - 1;
    std::size_t s = hash & mask;
    while (slots[s] >= 0) s = (s + 1) & mask;
    slots[s] = id;
    bits.insert(bits.end(), clade, clade + words);
    hashes.push_back(hash);
    records.emplace_back();
    records.back().size = size;
    return id;
}

// Constructor and destructor are defined here because Source is a complete type only from this
// file's definition on, and destroying the owned sources needs that.
TreeSummary::TreeSummary() = default;
TreeSummary::~TreeSummary() = default;

namespace {

// Opens a source; the stream is a file or the text in memory.
std::unique_ptr<std::istream> openSource(const std::string& name, bool inMemory,
                                         const std::string& text, std::string& message) {
    // Each call gives a new stream at the start of the text, so every pass begins at the first
    // tree, just as with a reopened file.
    if (inMemory) return std::make_unique<std::istringstream>(text);
    std::error_code ec;
    // Asked first because on Linux a directory can be opened as a stream and fails only when it is
    // read, which would give a less helpful message.
    if (std::filesystem::is_directory(name, ec)) {
        message = "Error: " + MessageText::fileName(name) + " is a directory, not a tree log";
        return nullptr;
    }
    auto file = std::make_unique<std::ifstream>(name, std::ios::binary);
    if (!*file) {
        message = "Error: cannot open the tree log " + MessageText::fileName(name) + ": " +
                  std::strerror(errno);
        return nullptr;
    }
    return file;
}

// Runs work(i) for i from 0 to count - 1 on up to threads threads; where memory runs out,
// outOfMemory(i) says so instead (an exception must not leave a thread).
template <typename Work, typename OutOfMemory>
void inParallel(std::size_t count, unsigned threads, Work work, OutOfMemory outOfMemory) {
    // Hands out the indices: each increment is atomic, so every i goes to exactly one worker, and
    // a thread that is done early takes the next file.
    std::atomic<std::size_t> next{0};
    auto worker = [&]() {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                // No other exception is caught, so work has to report its other failures through
                // its own state.
                work(i);
            } catch (const std::bad_alloc&) {
                outOfMemory(i);
            }
        }
    };
    // The calling thread works as well, so one thread fewer is started: 8 threads for 3 files
    // start 2. The copies of worker share next through the reference capture.
    const std::size_t extra = std::min<std::size_t>(threads, count);
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < extra; ++t) pool.emplace_back(worker);
    worker();
    // The workers refer to locals of this function and its caller, so all must have ended before
    // it returns; joining also makes their results visible to the caller.
    for (std::thread& t : pool) t.join();
}

// Counts the trees of a source and learns its taxa.
bool countTrees(std::istream& in, const std::string& name, std::size_t& trees,
                std::vector<std::string>& taxa, std::string& message) {
    // Uses skip(), which builds no trees; the taxa are complete after the first of them.
    TreeLogReader counter(in, name);
    trees = 0;
    while (counter.skip()) ++trees;
    if (counter.failed()) {
        message = counter.message();
        return false;
    }
    // A file without trees is an error, so every source that reaches the later passes has at least
    // one tree and a taxon list.
    if (trees == 0) {
        message = "Error: " + MessageText::fileName(name) + " holds no trees";
        return false;
    }
    taxa = counter.taxa();
    return true;
}

// The clade of every node of a tree into nodeClades (the tips' clades are their taxa); new
// clades go into the table when insert is true, else false is returned for one not there.
template <bool insert, typename Table>
bool cladesOf(const TreeSample& tree, const std::vector<int>& taxonOrder, Table& table,
              std::vector<uint64_t>& nodeBits, std::vector<int>& nodeClades,
              std::vector<uint64_t>& nodeHashes) {
    // Bits are set in the summary's taxon numbering, through taxonOrder, so one clade has the same
    // bits and hash whatever order its file lists the taxa in. The vectors belong to the caller
    // and are reused from tree to tree.
    const std::size_t words = table.words;
    const int n = tree.tips;
    const int nodes = tree.numberOfNodes();
    nodeBits.assign(std::size_t(nodes) * words, 0);
    nodeClades.resize(std::size_t(nodes));
    nodeHashes.resize(std::size_t(nodes));
    // Tips get no entry in nodeHashes, so users of it must start at n. Taxon 70, for example, sets
    // bit 70 % 64 = 6 in word 70 / 64 = 1 of its parent.
    for (int t = 0; t < n; ++t) {
        const int taxon = taxonOrder[std::size_t(t)];
        nodeClades[std::size_t(t)] = taxon;
        const int p = tree.parent[std::size_t(t)];
        if (p >= 0)
            nodeBits[std::size_t(p) * words + std::size_t(taxon) / 64] |= uint64_t(1)
                                                                          << (taxon % 64);
    }
    // Inner nodes in post-order: a node's bits are complete before they go to its parent.
    for (int v = n; v < nodes; ++v) {
        const uint64_t* bits = &nodeBits[std::size_t(v) * words];
        const int p = tree.parent[std::size_t(v)];
        if (p >= 0) {
            uint64_t* up = &nodeBits[std::size_t(p) * words];
            for (std::size_t w = 0; w < words; ++w) up[w] |= bits[w];
        }
        const uint64_t hash = hashBits(bits, words);
        nodeHashes[std::size_t(v)] = hash;
        int id = table.find(bits, hash);
        if (id < 0) {
            // Decided at compile time, so the looking-up form also compiles for a const table,
            // which has no insert().
            if constexpr (!insert) {
                return false;
            } else {
                // The clade's number of taxa, counted once when it is first seen.
                int size = 0;
                for (std::size_t w = 0; w < words; ++w) size += __builtin_popcountll(bits[w]);
                id = table.insert(bits, hash, size);
            }
        }
        nodeClades[std::size_t(v)] = id;
    }
    return true;
}

// A topology's key: sums over its inner nodes' clade hashes, the same for the same set of clades
// in any order and in any file.
std::pair<uint64_t, uint64_t> topologyKey(const std::vector<uint64_t>& nodeHashes, std::size_t n) {
    // Addition does not depend on order, so nodes may come in any sequence; mixing each hash first
    // keeps plain sums of related hashes from coinciding easily. The second sum uses altered
    // hashes, making a 128-bit key. Equal keys are taken as equal topologies, with no comparison
    // clade by clade.
    std::pair<uint64_t, uint64_t> key{mix(nodeHashes.size()), 0};
    for (std::size_t v = n; v < nodeHashes.size(); ++v) {
        key.first += mix(nodeHashes[v]);
        key.second += mix(nodeHashes[v] ^ 0x5851F42D4C957F2Dull);
    }
    return key;
}

}  // namespace

// Opens nothing; a missing or unreadable file is reported by finish(). The order of these calls is
// the file order used for merging, ties and output.
void TreeSummary::add(const std::string& fileName, double burnin) {
    auto source = std::make_unique<Source>();
    source->file.name = fileName;
    source->burnin = burnin;
    sources.push_back(std::move(source));
}

// Keeps its own copy of the text; name stands in for the file name in messages and output.
void TreeSummary::addText(const std::string& text, const std::string& name, double burnin) {
    auto source = std::make_unique<Source>();
    source->file.name = name;
    source->inMemory = true;
    source->text = text;
    source->burnin = burnin;
    sources.push_back(std::move(source));
}

// The first source's taxa fix the numbering for the whole summary; every other source must hold
// the same set, in any order. Needs the taxa from the first pass and an empty clade table.
bool TreeSummary::setTaxa(std::string& message) {
    taxonNames = sources.front()->taxa;
    const std::size_t n = taxonNames.size();
    // Rounds up to whole words: 64 taxa need one, 65 need two.
    table.words = (n + 63) / 64;
    std::vector<uint64_t> bits(table.words, 0);
    for (std::size_t t = 0; t < n; ++t) {  // the tips are clades 0 to n - 1
        std::fill(bits.begin(), bits.end(), 0);
        bits[t / 64] = uint64_t(1) << (t % 64);
        // The tips go in before any other clade, so a tip's clade id equals its taxon number; the
        // loops that start at n to pass over the tips depend on this.
        table.insert(bits.data(), hashBits(bits.data(), table.words), 1);
    }
    std::unordered_map<std::string, int> position;
    for (std::size_t t = 0; t < n; ++t) position.emplace(taxonNames[t], int(t));
    const std::string& firstName = sources.front()->file.name;
    for (auto& source : sources) {
        const std::vector<std::string>& names = source->taxa;
        source->taxonOrder.assign(names.size(), -1);
        // Marks which of the first source's taxa this one has. The loop over its names catches
        // additional taxa, the loop over present catches missing ones.
        std::vector<bool> present(n, false);
        for (std::size_t t = 0; t < names.size(); ++t) {
            auto found = position.find(names[t]);
            if (found == position.end()) {
                message = "Error: " + MessageText::fileName(source->file.name) +
                          ": its trees hold the taxon " + MessageText::quoted(names[t]) +
                          ", which the trees of " + MessageText::fileName(firstName) + " do not";
                return false;
            }
            // With A, B, C in the first file and C, A, B in this one, taxonOrder becomes 2, 0, 1.
            source->taxonOrder[t] = found->second;
            present[std::size_t(found->second)] = true;
        }
        for (std::size_t t = 0; t < n; ++t) {
            if (!present[t]) {
                message = "Error: " + MessageText::fileName(source->file.name) +
                          ": its trees lack the taxon " + MessageText::quoted(taxonNames[t]) +
                          " of the trees of " + MessageText::fileName(firstName);
                return false;
            }
        }
    }
    return true;
}

// Adds one file's clades, topologies and totals to the summary. It must be called once per file
// and in file order, because offsets, clade ids and first positions all build on the files merged
// before.
void TreeSummary::merge(FileWork& work) {
    Source& source = *work.source;
    // Taken before this file's trees are added, so it is the position of the file's first kept
    // tree among all kept trees.
    source.offset = keptTrees;
    // Sized for the case that no clade is shared, then cut to the true number. A later file may
    // add further clades, so earlier arrays end up shorter than the table; asdsf() reads what lies
    // beyond their end as 0.
    std::vector<uint32_t> counts(table.records.size() + work.clades.records.size(), 0);
    const std::size_t words = table.words;
    for (std::size_t c = 0; c < work.clades.records.size(); ++c) {
        const CladeRecord& local = work.clades.records[c];
        const uint64_t* bits = &work.clades.bits[c * words];
        int id = table.find(bits, work.clades.hashes[c]);
        // The file's bits already use the summary's numbering, so its words and hash carry over
        // unchanged.
        if (id < 0) id = table.insert(bits, work.clades.hashes[c], local.size);
        table.records[std::size_t(id)].pool(local);
        counts[std::size_t(id)] = uint32_t(local.count);
    }
    counts.resize(table.records.size());
    fileCounts.push_back(std::move(counts));
    // The file's topologies in the order it first met them, so the summary's order is the
    // order of first sight over all files.
    std::vector<std::pair<uint64_t, uint64_t>> keys(work.topologies.size());
    // Turns the map round, from key to index into index to key, because a hash map's own order is
    // not the order of first sight.
    for (const auto& entry : work.topologyIndex) keys[entry.second] = entry.first;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const TopologyRecord& local = work.topologies[i];
        // emplace leaves an existing entry alone and returns it, so inserted.first is the
        // topology's index whether it is new or known.
        auto inserted = topologyIndex.emplace(keys[i], uint32_t(topologies.size()));
        if (inserted.second) {
            topologies.emplace_back();
            // With 900 trees kept from earlier files, a topology first seen at the file's kept
            // tree 4 gets position 904.
            topologies.back().first = keptTrees + local.first;
        }
        topologies[inserted.first->second].count += local.count;
    }
    keptTrees += work.kept;
    untimedTrees += work.untimed;
    unrootedTrees += work.unrooted;
    sourceFiles.push_back(source.file);
    // Frees the file's tables, now held in the summary; the rest of FileWork is still needed by
    // the last pass.
    work.clades = CladeTable();
    work.topologyIndex.clear();
    work.topologies.clear();
}

// Catches memory running out on the calling thread, as in merging; the workers deal with it
// themselves and leave a message.
bool TreeSummary::finish(std::string& message, unsigned threads) {
    try {
        return summarize(message, threads);
    } catch (const std::bad_alloc&) {
        message = "Error: there is not enough memory to summarise the trees";
        return false;
    }
}

bool TreeSummary::summarize(std::string& message, unsigned threads) {
    if (sources.empty()) {
        message = "Error: no tree log was given";
        return false;
    }
    // 0 asks for the machine's own number of threads; hardware_concurrency() may itself return 0
    // when it cannot tell, hence at least 1.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    // Never resized afterwards: each worker writes only to its own element and its source, so no
    // lock is needed.
    std::vector<FileWork> work(sources.size());
    for (std::size_t f = 0; f < sources.size(); ++f) work[f].source = sources[f].get();
    auto outOfMemory = [&](std::size_t f) {
        work[f].message = "Error: \"" + work[f].source->file.name +
                          "\": there is not enough memory to summarise its trees";
    };

    // Each file counted, its taxa learnt. A pipe (/dev/stdin, a process substitution) cannot be
    // read three times: it is read into memory first.
    inParallel(
        work.size(), threads,
        [&](std::size_t f) {
            Source& s = *work[f].source;
            std::error_code ec;
            // A name that does not exist or is a directory falls through to openSource(), which
            // words the error.
            if (!s.inMemory && std::filesystem::exists(s.file.name, ec) &&
                !std::filesystem::is_regular_file(s.file.name, ec) &&
                !std::filesystem::is_directory(s.file.name, ec)) {
                std::unique_ptr<std::istream> pipe =
                    openSource(s.file.name, false, s.text, work[f].message);
                if (!pipe) return;
                std::ostringstream all;
                all << pipe->rdbuf();
                s.text = all.str();
                s.inMemory = true;
            }
            std::unique_ptr<std::istream> in =
                openSource(s.file.name, s.inMemory, s.text, work[f].message);
            // The burn-in is rounded down to whole trees: 0.1 of 1001 trees is 100.1, so 100 are
            // discarded.
            if (in && countTrees(*in, s.file.name, s.file.trees, s.taxa, work[f].message))
                s.file.discarded =
                    static_cast<std::size_t>(std::floor(s.burnin * double(s.file.trees)));
        },
        outOfMemory);
    // Looking through the files in order reports the first failing file, whichever thread failed
    // first.
    for (const FileWork& w : work) {
        if (!w.message.empty()) {
            message = w.message;
            return false;
        }
    }
    if (!setTaxa(message)) return false;

    // Each file's clades and topologies on its own, then merged in file order.
    const std::size_t n = taxonNames.size();
    inParallel(
        work.size(), threads,
        [&](std::size_t f) {
            FileWork& w = work[f];
            Source& s = *w.source;
            // Must be set before the first clade goes in, since the table's comparisons and copies
            // use this width.
            w.clades.words = table.words;
            std::unique_ptr<std::istream> in =
                openSource(s.file.name, s.inMemory, s.text, w.message);
            if (!in) return;
            TreeLogReader reader(*in, s.file.name);
            TreeSample tree;
            std::vector<uint64_t> nodeBits, nodeHashes;
            std::vector<int> nodeClades;
            // The file's own table has no tips, so their ages are collected apart, by the
            // summary's taxon numbers.
            w.tipAges.resize(n);
            // Runs to the number counted in the first pass and not to the end of the file, so
            // trees that a running analysis appends in the meantime are left out of every pass
            // alike.
            for (std::size_t i = 0; i < s.file.trees; ++i) {
                const bool ok = i < s.file.discarded ? reader.skip() : reader.next(tree);
                if (!ok) {
                    w.message = reader.failed()
                                    ? reader.message()
                                    : "Error: \"" + s.file.name + "\" changed while it was read";
                    return;
                }
                if (i < s.file.discarded) continue;
                if (!isTimeTree(tree)) {
                    ++w.untimed;
                    if (tree.rooting == TreeSample::Rooting::unrooted) ++w.unrooted;
                }
                // The inserting form always returns true, so its result is not looked at.
                cladesOf<true>(tree, s.taxonOrder, w.clades, nodeBits, nodeClades, nodeHashes);
                // The tips' ages go to the clades 0 to n - 1 of the summary's table below.
                for (int v = 0; v < tree.numberOfNodes(); ++v) {
                    if (std::size_t(v) < n) continue;
                    w.clades.records[std::size_t(nodeClades[std::size_t(v)])].addAge(
                        tree.age[std::size_t(v)]);
                }
                auto inserted = w.topologyIndex.emplace(topologyKey(nodeHashes, n),
                                                        uint32_t(w.topologies.size()));
                if (inserted.second) {
                    w.topologies.emplace_back();
                    // Read before kept is increased, so it is this tree's own position among the
                    // file's kept trees, from 0.
                    w.topologies.back().first = w.kept;
                }
                ++w.topologies[inserted.first->second].count;
                ++w.kept;
                for (std::size_t t = 0; t < n; ++t)
                    w.tipAges[std::size_t(s.taxonOrder[t])].addAge(tree.age[t]);
            }
        },
        outOfMemory);
    for (FileWork& w : work) {
        if (!w.message.empty()) {
            message = w.message;
            return false;
        }
        // Tip clades have fixed ids, so they are pooled directly; merge() handles only the inner
        // clades of the file's table.
        for (std::size_t t = 0; t < w.tipAges.size(); ++t) table.records[t].pool(w.tipAges[t]);
        w.tipAges.clear();
        merge(w);
    }

    // Once more, for the maximum clade credibility tree and the texts of the topologies.
    inParallel(
        work.size(), threads, [&](std::size_t f) { findBestTree(work[f]); }, outOfMemory);
    FileWork* best = nullptr;
    for (FileWork& w : work) {
        if (!w.message.empty()) {
            message = w.message;
            return false;
        }
        // A topology's first tree lies in exactly one file, so at most one worker supplies its
        // text.
        for (auto& entry : w.newicks) topologies[entry.first].newick = std::move(entry.second);
        // The strict comparison lets the earlier file win a tie. bestParents is empty where a file
        // holds no topology's first tree.
        if (!w.bestParents.empty() && (best == nullptr || w.bestScore > best->bestScore)) best = &w;
    }
    if (best != nullptr) {
        bestParents = std::move(best->bestParents);
        bestClades = std::move(best->bestClades);
    }
    return true;
}

// Scores each topology once, at its first tree, and writes the Newick text of the top-ranked ones.
// It runs on several threads at once: the summary's tables are only read here, and everything
// written goes to w.
void TreeSummary::findBestTree(FileWork& w) const {
    const Source& s = *w.source;
    std::unique_ptr<std::istream> in = openSource(s.file.name, s.inMemory, s.text, w.message);
    if (!in) return;
    TreeLogReader reader(*in, s.file.name);
    // Topology alone matters here; the ages were collected in the pass before.
    reader.setReadLengths(false);
    TreeSample tree;
    // kTopologiesKept, one past the last kept rank, stands for a topology whose text is not
    // wanted.
    std::vector<std::size_t> rank(topologies.size(), kTopologiesKept);
    {
        const std::vector<std::size_t> order = topologyRanking();
        for (std::size_t r = 0; r < order.size() && r < kTopologiesKept; ++r) rank[order[r]] = r;
    }
    std::vector<uint64_t> nodeBits, nodeHashes;
    std::vector<int> nodeClades;
    std::vector<double> counts;
    const std::size_t n = taxonNames.size();
    for (std::size_t i = 0; i < s.file.trees; ++i) {
        const bool ok = i < s.file.discarded ? reader.skip() : reader.next(tree);
        if (ok && i < s.file.discarded) continue;
        // A clade missing from the table was not there in the previous pass, so the file's content
        // is no longer the same.
        if (!ok || !cladesOf<false>(tree, s.taxonOrder, table, nodeBits, nodeClades, nodeHashes)) {
            w.message = reader.failed()
                            ? reader.message()
                            : "Error: \"" + s.file.name + "\" changed while it was read";
            return;
        }
        auto found = topologyIndex.find(topologyKey(nodeHashes, n));
        // The same numbering as TopologyRecord::first: with offset 900 and 100 discarded, the
        // file's tree i = 104 has position 904.
        const std::size_t index = s.offset + (i - s.file.discarded);
        if (found == topologyIndex.end()) {
            w.message = "Error: \"" + s.file.name + "\" changed while it was read";
            return;
        }
        const TopologyRecord& topology = topologies[found->second];
        if (topology.first != index) continue;  // a topology's first tree decides for all of it
        // The log of the product of the clades' probabilities, summed over the sorted terms so
        // that two topologies with the same clade counts get the same bits and tie.
        counts.clear();
        for (std::size_t v = n; v < nodeClades.size(); ++v)
            counts.push_back(double(table.records[std::size_t(nodeClades[v])].count));
        std::sort(counts.begin(), counts.end());
        double score = 0.0;
        // Each clade occurs at least once, so the logarithm is finite. Counts of 1000, 500 and 250
        // in 1000 trees give ln(1 * 0.5 * 0.25), about -2.079; the root's clade is in every tree
        // and adds 0.
        for (double c : counts) score += std::log(c / double(keptTrees));
        std::vector<int> parents(tree.parent.size());
        for (std::size_t v = 0; v < parents.size(); ++v) {
            // Only tips are renumbered. Parents are inner nodes, whose numbers are the same in
            // both numberings, so the stored values need no translation.
            const std::size_t to = v < n ? std::size_t(s.taxonOrder[v]) : v;
            parents[to] = tree.parent[v];
        }
        // Strictly greater, so on a tie the topology seen earliest in the file stays.
        if (score > w.bestScore) {
            w.bestScore = score;
            w.bestIndex = index;
            w.bestParents = parents;
            w.bestClades.assign(parents.size(), 0);
            for (std::size_t v = 0; v < parents.size(); ++v) {
                const std::size_t to = v < n ? std::size_t(s.taxonOrder[v]) : v;
                // For a tip nodeClades already holds the summary's taxon number, which is also its
                // clade id.
                w.bestClades[to] = nodeClades[v];
            }
        }
        if (rank[found->second] < kTopologiesKept)
            w.newicks.emplace_back(found->second, newickOf(parents));
    }
}

// Most frequent first, then earliest seen. No two topologies share a first tree, so the order has
// no ties and every call returns the same ranking.
std::vector<std::size_t> TreeSummary::topologyRanking() const {
    std::vector<std::size_t> order(topologies.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (topologies[a].count != topologies[b].count)
            return topologies[a].count > topologies[b].count;
        return topologies[a].first < topologies[b].first;
    });
    return order;
}

// Gives the same text for the same topology, however its children were ordered in the log:
// ((C,(B,A)) and ((A,B),C) both become ((A,B),C);. Sibling groups share no taxon, so their first
// names always differ.
std::string TreeSummary::newickOf(const std::vector<int>& parents) const {
    // Members ordered by the first of their taxon names (in byte order), which every group has
    // exactly one of; written from the root with an explicit stack, so deep trees cost no more
    // than their size.
    const std::size_t nodes = parents.size();
    const std::size_t n = taxonNames.size();
    std::vector<std::size_t> first(nodes, 0);  // the taxon of the first name below
    for (std::size_t v = 0; v < n; ++v) first[v] = v;
    std::vector<bool> seen(nodes, false);
    // Parents have larger numbers than their children, so first[v] is final by the time it is
    // handed up. seen tells a real value from the initial 0, which is itself a valid taxon.
    for (std::size_t v = 0; v < nodes; ++v) {
        const int p = parents[v];
        if (p < 0) continue;
        const std::size_t up = std::size_t(p);
        if (!seen[up] || taxonNames[first[v]] < taxonNames[first[up]]) first[up] = first[v];
        seen[up] = true;
    }
    std::vector<std::vector<int>> children(nodes);
    std::size_t root = nodes - 1;
    for (std::size_t v = 0; v < nodes; ++v) {
        if (parents[v] < 0) {
            root = v;
        } else {
            children[std::size_t(parents[v])].push_back(int(v));
        }
    }
    for (std::vector<int>& members : children) {
        std::sort(members.begin(), members.end(), [&](int a, int b) {
            return taxonNames[first[std::size_t(a)]] < taxonNames[first[std::size_t(b)]];
        });
    }
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};
    while (!stack.empty()) {
        // v and next refer into the top of the stack, and emplace_back may move it, so next is
        // advanced before the child is pushed and neither is used after that.
        auto& [v, next] = stack.back();
        if (v < n) {
            text += nexusName(taxonNames[v]);
            stack.pop_back();
        } else if (next == children[v].size()) {
            text += ')';
            stack.pop_back();
        } else {
            text += next == 0 ? '(' : ',';
            const std::size_t child = std::size_t(children[v][next++]);
            stack.emplace_back(child, 0);
        }
    }
    return text + ";";
}

// Builds the public form of table entry c, which may be a tip. Its names are sorted, independent
// of the taxon numbering.
TreeSummary::Clade TreeSummary::cladeOf(std::size_t c) const {
    const CladeRecord& r = table.records[c];
    Clade clade;
    for (std::size_t t = 0; t < taxonNames.size(); ++t) {
        if ((table.bits[c * table.words + t / 64] >> (t % 64)) & 1u)
            clade.taxa.push_back(taxonNames[t]);
    }
    std::sort(clade.taxa.begin(), clade.taxa.end());
    clade.count = r.count;
    clade.probability = double(r.count) / double(keptTrees);
    if (timeTrees()) {
        // The mean uses every occurrence; the median and the interval come from the thinned
        // sample, which is sorted in a copy because the record is const.
        clade.ageMean = r.ageSum / double(r.count);
        std::vector<double> sorted = r.ages;
        std::sort(sorted.begin(), sorted.end());
        clade.ageMedian = median(sorted);
        hpd(sorted, 0.95, clade.ageHpdLow, clade.ageHpdHigh);
    } else {
        clade.ageMean = clade.ageMedian = clade.ageHpdLow = clade.ageHpdHigh = std::nan("");
    }
    return clade;
}

std::vector<TreeSummary::Clade> TreeSummary::clades(double minProbability) const {
    std::vector<Clade> result;
    const double total = double(keptTrees);
    // Starts after the tips, which are in every tree and say nothing.
    for (std::size_t c = taxonNames.size(); c < table.records.size(); ++c) {
        const double probability = double(table.records[c].count) / total;
        // Written as a negation so that a comparison with NaN leaves the clade out.
        if (!(probability >= minProbability)) continue;
        result.push_back(cladeOf(c));
    }
    // Equal counts are ordered by their name lists, so the output does not depend on table ids.
    std::sort(result.begin(), result.end(), [](const Clade& a, const Clade& b) {
        if (a.count != b.count) return a.count > b.count;
        return a.taxa < b.taxa;
    });
    return result;
}

TreeSummary::Clade TreeSummary::clade(const std::vector<std::string>& taxa) const {
    std::vector<uint64_t> bits(table.words, 0);
    for (const std::string& name : taxa) {
        const auto t = std::find(taxonNames.begin(), taxonNames.end(), name);
        if (t != taxonNames.end()) {
            const std::size_t i = std::size_t(t - taxonNames.begin());
            bits[i / 64] |= uint64_t(1) << (i % 64);
        }
    }
    // Before finish() has set the taxa the table has no words to look up. A single taxon is found
    // as well, since the tips are clades too.
    const int c =
        table.words == 0 ? -1 : table.find(bits.data(), hashBits(bits.data(), table.words));
    if (c >= 0) return cladeOf(std::size_t(c));
    // A group that is a clade of no kept tree comes back with its names sorted and NaN for every
    // age.
    Clade never;
    never.taxa = taxa;
    std::sort(never.taxa.begin(), never.taxa.end());
    never.ageMean = never.ageMedian = never.ageHpdLow = never.ageHpdHigh = std::nan("");
    return never;
}

// The smallest number of top-ranked topologies whose trees reach mass, and at least one if there
// are any. Counts 60, 30, 8 and 2 with mass 0.95 give 3: two reach 90, three reach 98. Whole
// counts are added up, so no rounding builds up.
std::size_t TreeSummary::credibleSetSize(double mass) const {
    const std::vector<std::size_t> order = topologyRanking();
    std::size_t cumulative = 0, size = 0;
    for (std::size_t i : order) {
        if (size > 0 && double(cumulative) >= mass * double(keptTrees)) break;
        cumulative += topologies[i].count;
        ++size;
    }
    return size;
}

std::vector<TreeSummary::Topology> TreeSummary::credibleSet(double mass) const {
    const std::vector<std::size_t> order = topologyRanking();
    // Only the first kTopologiesKept topologies have a Newick text, so the list may be shorter
    // than credibleSetSize() says.
    const std::size_t size = std::min(credibleSetSize(mass), kTopologiesKept);
    std::vector<Topology> result;
    for (std::size_t r = 0; r < size; ++r) {
        const TopologyRecord& t = topologies[order[r]];
        result.push_back({t.newick, t.count, double(t.count) / double(keptTrees)});
    }
    return result;
}

// Measures how far the files disagree on clade frequencies: the standard deviation across files
// for each clade, averaged over clades. Near 0 means they agree; with fewer than two files there
// is nothing to compare and the result is NaN.
double TreeSummary::asdsf(double minFrequency) const {
    const std::size_t files = fileCounts.size();
    if (files < 2) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    std::size_t splits = 0;
    std::vector<double> frequency(files);
    for (std::size_t c = taxonNames.size(); c < table.records.size(); ++c) {
        // The clade of all taxa is in every tree and would only pull the average down.
        if (std::size_t(table.records[c].size) == taxonNames.size()) continue;  // the root
        bool counted = false;
        for (std::size_t f = 0; f < files; ++f) {
            const std::size_t kept = sourceFiles[f].trees - sourceFiles[f].discarded;
            // An id beyond this file's array was first met in a later file, so its count here is
            // 0.
            const uint32_t k = c < fileCounts[f].size() ? fileCounts[f][c] : 0;
            frequency[f] = kept == 0 ? 0.0 : double(k) / double(kept);
            // Reaching the threshold in one file is enough; a clade common in one and absent from
            // another is just the disagreement sought.
            if (frequency[f] >= minFrequency) counted = true;
        }
        if (!counted) continue;
        double mean = 0.0;
        for (double x : frequency) mean += x;
        mean /= double(files);
        double squares = 0.0;
        for (double x : frequency) squares += (x - mean) * (x - mean);
        // Divides by files - 1, as for a sample. Frequencies 0.5 and 0.3 have mean 0.4 and squares
        // summing to 0.02, so the deviation is about 0.141.
        sum += std::sqrt(squares / double(files - 1));
        ++splits;
    }
    return splits == 0 ? 0.0 : sum / double(splits);
}

// Takes the shape of the best tree, but support and heights from every kept tree that holds each
// clade, not from the one tree the shape came from.
SummaryTree TreeSummary::summaryTree(HeightKind heights) const {
    SummaryTree tree;
    tree.taxa = taxonNames;
    tree.heights = heights;
    // No tree was kept, so the result has taxa but no nodes.
    if (bestParents.empty()) return tree;
    const std::size_t nodes = bestParents.size();
    const std::size_t n = taxonNames.size();
    tree.nodes.resize(nodes);
    tree.timeTree = timeTrees();
    for (std::size_t v = 0; v < nodes; ++v) {
        SummaryTree::Node& node = tree.nodes[v];
        node.parent = bestParents[v];
        const CladeRecord& r = table.records[std::size_t(bestClades[v])];
        node.posterior = double(r.count) / double(keptTrees);
        if (!tree.timeTree) {
            // Children come before parents: a node one branch above its highest child.
            node.heightMean = node.heightMedian = node.hpdLow = node.hpdHigh = std::nan("");
            node.age = 0.0;
            continue;
        }
        node.heightMean = r.ageSum / double(r.count);
        std::vector<double> sorted = r.ages;
        std::sort(sorted.begin(), sorted.end());
        node.heightMedian = median(sorted);
        hpd(sorted, 0.95, node.hpdLow, node.hpdHigh);
        node.age = heights == HeightKind::mean ? node.heightMean : node.heightMedian;
    }
    // n is larger than any taxon number, so the first child always replaces it.
    std::vector<int> size(nodes, 0), firstTaxon(nodes, int(n));
    for (std::size_t v = 0; v < nodes; ++v) {
        if (v < n) {
            size[v] = 1;
            firstTaxon[v] = int(v);
        }
        SummaryTree::Node& node = tree.nodes[v];
        for (int c : node.children) {
            const double below = tree.nodes[std::size_t(c)].age + (tree.timeTree ? 0.0 : 1.0);
            // Clades are averaged over different sets of trees, so a child can come out older than
            // its parent. A parent at 5.0 with a child at 5.2 is raised to 5.2, which makes the
            // branch 0 and not negative; heightMean and heightMedian stay as computed. In an
            // untimed tree a node above two tips gets 1, and its parent at least 2.
            node.age = std::max(node.age, below);
        }
        if (node.parent >= 0) {
            const std::size_t p = std::size_t(node.parent);
            // Children have smaller numbers than their parent, so a node's list is complete when
            // the loop reaches it.
            tree.nodes[p].children.push_back(int(v));
            size[p] += size[v];
            firstTaxon[p] = std::min(firstTaxon[p], firstTaxon[v]);
        }
    }
    // Smaller clades come first, then the one with the lowest taxon number; siblings share no
    // taxon, so the order is definite.
    for (SummaryTree::Node& node : tree.nodes) {
        std::sort(node.children.begin(), node.children.end(), [&](int a, int b) {
            if (size[std::size_t(a)] != size[std::size_t(b)])
                return size[std::size_t(a)] < size[std::size_t(b)];
            return firstTaxon[std::size_t(a)] < firstTaxon[std::size_t(b)];
        });
    }
    return tree;
}

std::string TreeSummary::sixDigits(double v) {
    // Handled apart because to_chars may write a sign before a NaN.
    if (std::isnan(v)) return "nan";
    char buffer[32];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

// Quotes a name unless it is made only of ASCII letters, digits, underscore, dot and hyphen. A
// quote inside is doubled, so it's becomes 'it''s'; an empty name becomes '' and stays a token.
std::string TreeSummary::nexusName(const std::string& name) {
    bool plain = !name.empty();
    for (char c : name) {
        // Explicit ranges keep the locale out of it; bytes of non-ASCII characters fail the test
        // and cause quoting.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (!ok) plain = false;
    }
    if (plain) return name;
    std::string quoted = "'";
    for (char c : name) {
        quoted += c;
        if (c == '\'') quoted += '\'';
    }
    return quoted + "'";
}

// Writes a NEXUS file with a taxa block and one tree, whose tips are Translate keys: tip v is
// written as v + 1.
void TreeSummary::writeSummaryTree(std::ostream& out, const SummaryTree& tree) {
    const std::size_t n = tree.taxa.size();
    out << "#NEXUS\nBegin taxa;\n\tDimensions ntax=" << n << ";\n\tTaxlabels\n";
    for (const std::string& name : tree.taxa) out << "\t\t" << nexusName(name) << "\n";
    out << "\t\t;\nEnd;\nBegin trees;\n\tTranslate\n";
    for (std::size_t t = 0; t < n; ++t)
        out << "\t\t" << t + 1 << ' ' << nexusName(tree.taxa[t]) << (t + 1 < n ? ",\n" : "\n");
    out << "\t\t;\n";
    std::string text;
    if (!tree.nodes.empty()) {
        // Written from the root down with an explicit stack: (node, next child to write).
        std::vector<std::pair<int, std::size_t>> stack{{tree.root(), 0}};
        // A calibrated clade's name and density as quoted texts, which FigTree shows as labels;
        // a double quote or a bracket, which would end the text or the comment, becomes ' or
        // a parenthesis.
        auto quotedText = [](const std::string& s) {
            std::string q = "\"";
            for (char ch : s) q += ch == '"' ? '\'' : ch == '[' ? '(' : ch == ']' ? ')' : ch;
            return q + "\"";
        };
        auto calibration = [&](const SummaryTree::Node& node) {
            // With a name but no density the node is written as a constraint, with both as a
            // calibration, and with no name nothing is added.
            if (node.calibration.empty()) return std::string();
            if (node.calibrationDensity.empty())
                return ",constraint=" + quotedText(node.calibration);
            return ",calibration=" + quotedText(node.calibration) +
                   ",calibration_density=" + quotedText(node.calibrationDensity);
        };
        // Appends a node's comment and, in a time tree, its branch length. Untimed trees get only
        // the posterior of inner nodes, as they have neither heights nor lengths.
        auto annotate = [&](int v) {
            const SummaryTree::Node& node = tree.nodes[std::size_t(v)];
            if (!tree.timeTree) {
                if (std::size_t(v) >= n)
                    text += "[&posterior=" + shortest(node.posterior) + calibration(node) + "]";
                return;
            }
            text += "[&";
            if (std::size_t(v) >= n) text += "posterior=" + shortest(node.posterior) + ",";
            text += "height_mean=" + shortest(node.heightMean) +
                    ",height_median=" + shortest(node.heightMedian) + ",height_95%_HPD={" +
                    shortest(node.hpdLow) + "," + shortest(node.hpdHigh) + "}" + calibration(node) +
                    "]";
            // The root has no branch. The length uses the raised ages from summaryTree(), so it is
            // not negative, though the heights in the comment may differ from those ages.
            if (node.parent >= 0)
                text += ":" + shortest(tree.nodes[std::size_t(node.parent)].age - node.age);
        };
        while (!stack.empty()) {
            auto& [v, next] = stack.back();
            const SummaryTree::Node& node = tree.nodes[std::size_t(v)];
            if (std::size_t(v) < n) {
                text += std::to_string(v + 1);
                annotate(v);
                stack.pop_back();
                continue;
            }
            if (next == node.children.size()) {
                text += ')';
                annotate(v);
                stack.pop_back();
                continue;
            }
            text += next == 0 ? '(' : ',';
            // next is a reference into the stack and must be advanced before the push, which may
            // move the stack's storage.
            const int child = node.children[next++];
            stack.emplace_back(child, 0);
        }
    }
    out << "tree TREE1 = " << (tree.timeTree ? "[&R] " : "[&U] ") << text << ";\nEnd;\n";
}

std::string TreeSummary::untimedNote() const {
    if (timeTrees()) return std::string();
    // Trees marked [&U] are a part of the untimed ones; the rest are unmarked trees with tips at
    // different depths. Of 1,000 untimed trees with 400 marked, 600 are deep, and the note names
    // both causes.
    const std::size_t deep = untimedTrees - unrootedTrees;
    std::string why;
    if (deep == 0) {
        why = "marked [&U]";
    } else if (unrootedTrees == 0) {
        why = "tips at different depths: branch lengths without a clock";
    } else {
        why = withCommas(unrootedTrees) + " marked [&U], " + withCommas(deep) +
              " with tips at different depths";
    }
    return "No ages: " + withCommas(untimedTrees) + " of the " + withCommas(keptTrees) +
           " kept trees are not time trees (" + why +
           "), so the clades are given without ages and the summary tree without heights or "
           "branch lengths.";
}

void TreeSummary::printText(std::ostream& out) const {
    out << "Trees: " << withCommas(keptTrees) << " after burn-in from " << sourceFiles.size()
        << (sourceFiles.size() == 1 ? " file" : " files") << ", " << withCommas(topologies.size())
        << (topologies.size() == 1 ? " topology" : " topologies") << ", " << taxonNames.size()
        << (taxonNames.size() == 1 ? " taxon\n" : " taxa\n");
    for (const File& f : sourceFiles) {
        out << "  " << f.name << ": " << withCommas(f.trees) << (f.trees == 1 ? " tree" : " trees")
            << ", ";
        if (f.discarded == 0) {
            out << "none discarded\n";
        } else if (f.discarded == 1) {
            out << "the first discarded as burn-in\n";
        } else {
            out << "the first " << withCommas(f.discarded) << " discarded as burn-in\n";
        }
    }
    // The list is limited to clades in at least one of twenty kept trees; the TSV output uses the
    // same limit.
    const std::vector<Clade> list = clades(0.05);
    const bool ages = timeTrees();
    if (!ages) out << "\n" << untimedNote() << "\n";
    out << "\nClades with a posterior probability of at least 0.05"
        << (ages ? " (ages: mean and 95% HPD):\n\n" : ":\n\n");
    out << padded("probability", 13);
    if (ages) out << padded("age mean", 12) << padded("95% HPD", 26);
    out << "clade\n";
    for (const Clade& c : list) {
        std::string taxa;
        for (std::size_t i = 0; i < c.taxa.size(); ++i) taxa += (i ? "," : "") + c.taxa[i];
        out << padded(sixDigits(c.probability), 13);
        if (ages) {
            out << padded(sixDigits(c.ageMean), 12)
                << padded("[" + sixDigits(c.ageHpdLow) + ", " + sixDigits(c.ageHpdHigh) + "]", 26);
        }
        out << taxa << "\n";
    }
    const std::size_t size = credibleSetSize(0.95);
    const std::vector<Topology> set = credibleSet(0.95);
    // Three limits apply in turn: size is the full credible set, set holds at most kTopologiesKept
    // of it, and at most ten rows are printed. The heading gives the full size, so the reader can
    // tell that rows are left out.
    const std::size_t shown = std::min<std::size_t>(set.size(), 10);
    out << "\n95% credible set of topologies: " << withCommas(size)
        << (size == 1 ? " topology" : " topologies");
    if (shown < size) out << ", the " << shown << " most probable shown";
    out << "\n\n" << padded("probability", 13) << padded("cumulative", 12) << "topology\n";
    double cumulative = 0.0;
    for (std::size_t i = 0; i < shown; ++i) {
        cumulative += set[i].probability;
        out << padded(sixDigits(set[i].probability), 13) << padded(sixDigits(cumulative), 12)
            << set[i].newick << "\n";
    }
    // A single file gives no deviation between files, so the line is left out.
    if (sourceFiles.size() > 1) {
        out << "\nAverage standard deviation of split frequencies (clades of frequency >= 0.1 in a "
               "file): "
            << sixDigits(asdsf(0.1)) << "\n";
    }
}

// Writes two tables with a blank line between them, clades first. Numbers are written so that they
// read back exactly, where printText() rounds to six digits.
void TreeSummary::printTsv(std::ostream& out) const {
    out << "clade\tprobability\tage_mean\tage_hpd_low\tage_hpd_high\n";
    for (const Clade& c : clades(0.05)) {
        for (std::size_t i = 0; i < c.taxa.size(); ++i) out << (i ? "," : "") << c.taxa[i];
        out << '\t' << shortest(c.probability);
        // no ages of trees that are not time trees: the cells stay empty
        for (double v : {c.ageMean, c.ageHpdLow, c.ageHpdHigh})
            out << '\t' << (std::isnan(v) ? std::string() : shortest(v));
        out << '\n';
    }
    out << "\ntopology\tcount\tprobability\n";
    for (const Topology& t : credibleSet(0.95))
        out << t.newick << '\t' << t.count << '\t' << shortest(t.probability) << '\n';
}
