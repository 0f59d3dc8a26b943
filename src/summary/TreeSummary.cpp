#include "summary/TreeSummary.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>
#include <sstream>

#include "summary/TreeLogReader.h"
#include "summary/TreeSample.h"
#include "util/MessageText.h"

namespace {

uint64_t mix(uint64_t x) {  // splitmix64's finaliser
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t hashBits(const uint64_t* bits, std::size_t words) {
    uint64_t h = 0x243F6A8885A308D3ull;
    for (std::size_t i = 0; i < words; ++i) h = mix(h ^ bits[i]);
    return h;
}

std::string shortest(double v) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

std::string sixDigits(double v) {
    if (std::isnan(v)) return "nan";
    char buffer[32];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + "  " : text + std::string(width - text.size(), ' ');
}

std::string withCommas(std::size_t n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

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
    std::size_t k = static_cast<std::size_t>(std::lround(mass * double(n)));
    k = std::max<std::size_t>(1, std::min(k, n));
    std::size_t best = 0;
    for (std::size_t i = 1; i + k <= n; ++i) {
        if (sorted[i + k - 1] - sorted[i] < sorted[best + k - 1] - sorted[best]) best = i;
    }
    low = sorted[best];
    high = sorted[best + k - 1];
}

}  // namespace

struct TreeSummary::Source {
    File file;
    bool inMemory = false;
    std::string text;
    double burnin = 0.0;
    std::vector<int> taxonOrder;  // the file's taxon t is this summary's taxon taxonOrder[t]
    std::size_t index = 0;
};

void TreeSummary::CladeRecord::addAge(double age) {
    if (count % stride == 0) {
        ages.push_back(age);
        if (ages.size() == 2 * kAgesKept) {
            for (std::size_t i = 0; i < kAgesKept; ++i) ages[i] = ages[2 * i];
            ages.resize(kAgesKept);
            stride *= 2;
        }
    }
    ageSum += age;
    ++count;
}

TreeSummary::TreeSummary() = default;
TreeSummary::~TreeSummary() = default;

namespace {

// Opens a source; the stream is a file or the text in memory.
std::unique_ptr<std::istream> openSource(const std::string& name, bool inMemory,
                                         const std::string& text, std::string& message) {
    if (inMemory) return std::make_unique<std::istringstream>(text);
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) {
        message = "Error: \"" + name + "\" is a directory, not a tree log";
        return nullptr;
    }
    auto file = std::make_unique<std::ifstream>(name, std::ios::binary);
    if (!*file) {
        message = "Error: cannot open the tree log \"" + name + "\": " + std::strerror(errno);
        return nullptr;
    }
    return file;
}

}  // namespace

bool TreeSummary::add(const std::string& fileName, double burnin, std::string& message) {
    auto source = std::make_unique<Source>();
    source->file.name = fileName;
    source->burnin = burnin;
    sources.push_back(std::move(source));
    if (!read(*sources.back(), message)) {
        sources.pop_back();
        return false;
    }
    return true;
}

bool TreeSummary::addText(const std::string& text, const std::string& name, double burnin,
                          std::string& message) {
    auto source = std::make_unique<Source>();
    source->file.name = name;
    source->inMemory = true;
    source->text = text;
    source->burnin = burnin;
    sources.push_back(std::move(source));
    if (!read(*sources.back(), message)) {
        sources.pop_back();
        return false;
    }
    return true;
}

bool TreeSummary::setTaxa(Source& source, const TreeLogReader& reader, std::string& message) {
    const std::vector<std::string>& names = reader.taxa();
    if (taxonNames.empty()) {
        taxonNames = names;
        words = (taxonNames.size() + 63) / 64;
        const std::size_t n = taxonNames.size();
        slots.assign(64, -1);
        std::vector<uint64_t> bits(words, 0);
        for (std::size_t t = 0; t < n; ++t) {  // the tips are clades 0 to n - 1
            std::fill(bits.begin(), bits.end(), 0);
            bits[t / 64] = uint64_t(1) << (t % 64);
            insertClade(bits.data(), hashBits(bits.data(), words), 1);
        }
        source.taxonOrder.resize(n);
        for (std::size_t t = 0; t < n; ++t) source.taxonOrder[t] = int(t);
        return true;
    }
    const std::string& firstName = sourceFiles.front().name;
    std::unordered_map<std::string, int> position;
    for (std::size_t t = 0; t < taxonNames.size(); ++t) position.emplace(taxonNames[t], int(t));
    source.taxonOrder.assign(names.size(), -1);
    for (std::size_t t = 0; t < names.size(); ++t) {
        auto found = position.find(names[t]);
        if (found == position.end()) {
            message = "Error: \"" + source.file.name + "\": its trees hold the taxon " +
                      MessageText::quoted(names[t]) + ", which the trees of \"" + firstName +
                      "\" do not";
            return false;
        }
        source.taxonOrder[t] = found->second;
    }
    if (names.size() != taxonNames.size()) {
        std::vector<bool> present(taxonNames.size(), false);
        for (int t : source.taxonOrder) present[std::size_t(t)] = true;
        for (std::size_t t = 0; t < taxonNames.size(); ++t) {
            if (!present[t]) {
                message = "Error: \"" + source.file.name + "\": its trees lack the taxon " +
                          MessageText::quoted(taxonNames[t]) + " of the trees of \"" + firstName +
                          "\"";
                return false;
            }
        }
    }
    return true;
}

int TreeSummary::findClade(const uint64_t* bits, uint64_t hash) const {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
        const int32_t id = slots[s];
        if (id < 0) return -1;
        if (cladeHashes[std::size_t(id)] == hash &&
            std::memcmp(&cladeBits[std::size_t(id) * words], bits, words * sizeof(uint64_t)) == 0)
            return id;
    }
}

int TreeSummary::insertClade(const uint64_t* bits, uint64_t hash, int size) {
    const int id = int(cladeRecords.size());
    if (2 * (cladeRecords.size() + 1) > slots.size()) {
        std::vector<int32_t> larger(slots.size() * 2, -1);
        const std::size_t mask = larger.size() - 1;
        for (std::size_t c = 0; c < cladeRecords.size(); ++c) {
            std::size_t s = cladeHashes[c] & mask;
            while (larger[s] >= 0) s = (s + 1) & mask;
            larger[s] = int32_t(c);
        }
        slots.swap(larger);
    }
    const std::size_t mask = slots.size() - 1;
    std::size_t s = hash & mask;
    while (slots[s] >= 0) s = (s + 1) & mask;
    slots[s] = id;
    cladeBits.insert(cladeBits.end(), bits, bits + words);
    cladeHashes.push_back(hash);
    cladeRecords.emplace_back();
    cladeRecords.back().size = size;
    return id;
}

bool TreeSummary::cladesOf(const TreeSample& tree, const std::vector<int>& taxonOrder,
                           bool insert) {
    const int n = tree.tips;
    const int nodes = tree.numberOfNodes();
    nodeBits.assign(std::size_t(nodes) * words, 0);
    nodeClades.resize(std::size_t(nodes));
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
        int id = findClade(bits, hash);
        if (id < 0) {
            if (!insert) return false;
            int size = 0;
            for (std::size_t w = 0; w < words; ++w) size += __builtin_popcountll(bits[w]);
            id = insertClade(bits, hash, size);
        }
        nodeClades[std::size_t(v)] = id;
    }
    return true;
}

void TreeSummary::topologyKey(uint64_t& first, uint64_t& second) const {
    // A sum over the inner nodes' clades: the same set of clades gives the same key in any order.
    first = 0;
    second = 0;
    const std::size_t n = taxonNames.size();
    for (std::size_t v = n; v < nodeClades.size(); ++v) {
        const uint64_t c = uint64_t(nodeClades[v]);
        first += mix(c);
        second += mix(c ^ 0x5851F42D4C957F2Dull);
    }
    first ^= mix(nodeClades.size());
}

bool TreeSummary::read(Source& source, std::string& message) {
    source.index = sourceFiles.size();
    std::unique_ptr<std::istream> in =
        openSource(source.file.name, source.inMemory, source.text, message);
    if (!in) return false;
    std::size_t total = 0;
    std::vector<std::string> fileTaxa;
    {
        TreeLogReader counter(*in, source.file.name);
        while (counter.skip()) ++total;
        if (counter.failed()) {
            message = counter.message();
            return false;
        }
        if (total == 0) {
            message = "Error: \"" + source.file.name + "\" holds no trees";
            return false;
        }
        if (!setTaxa(source, counter, message)) return false;
    }
    source.file.trees = total;
    source.file.discarded = static_cast<std::size_t>(std::floor(source.burnin * double(total)));
    in->clear();
    in->seekg(0);
    TreeLogReader reader(*in, source.file.name);
    TreeSample tree;
    for (std::size_t i = 0; i < total; ++i) {
        const bool ok = i < source.file.discarded ? reader.skip() : reader.next(tree);
        if (!ok) {
            message = reader.failed() ? reader.message()
                                      : "Error: \"" + source.file.name +
                                            "\" changed while it was read: it now holds " +
                                            std::to_string(i) + " trees";
            return false;
        }
        if (i < source.file.discarded) continue;
        cladesOf(tree, source.taxonOrder, true);
        for (int v = 0; v < tree.numberOfNodes(); ++v)
            cladeRecords[std::size_t(nodeClades[std::size_t(v)])].addAge(tree.age[std::size_t(v)]);
        std::pair<uint64_t, uint64_t> key;
        topologyKey(key.first, key.second);
        auto inserted = topologyIndex.emplace(key, uint32_t(topologies.size()));
        if (inserted.second) {
            topologies.emplace_back();
            topologies.back().first = keptTrees;
        }
        ++topologies[inserted.first->second].count;
        ++keptTrees;
    }
    // The per-file counts, for the split frequencies across files.
    std::vector<uint32_t> counts(cladeRecords.size(), 0);
    {
        std::vector<uint64_t> before(cladeRecords.size(), 0);
        for (std::size_t f = 0; f < fileCounts.size(); ++f)
            for (std::size_t c = 0; c < fileCounts[f].size(); ++c) before[c] += fileCounts[f][c];
        for (std::size_t c = 0; c < cladeRecords.size(); ++c)
            counts[c] = uint32_t(cladeRecords[c].count - before[c]);
    }
    fileCounts.push_back(std::move(counts));
    sourceFiles.push_back(source.file);
    finished = false;
    return true;
}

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

std::string TreeSummary::newickOf(const std::vector<int>& parents) const {
    const std::size_t nodes = parents.size();
    std::vector<std::vector<std::string>> parts(nodes);
    std::string root;
    for (std::size_t v = 0; v < nodes; ++v) {
        std::string text;
        if (v < taxonNames.size()) {
            text = nexusName(taxonNames[v]);
        } else {
            std::vector<std::string>& members = parts[v];
            std::sort(members.begin(), members.end());
            text = "(";
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i > 0) text += ',';
                text += members[i];
            }
            text += ')';
            members.clear();
            members.shrink_to_fit();
        }
        if (parents[v] < 0) {
            root = std::move(text);
        } else {
            parts[std::size_t(parents[v])].push_back(std::move(text));
        }
    }
    return root + ";";
}

bool TreeSummary::readAgain(Source& source, std::string& message) {
    std::unique_ptr<std::istream> in =
        openSource(source.file.name, source.inMemory, source.text, message);
    if (!in) return false;
    TreeLogReader reader(*in, source.file.name);
    TreeSample tree;
    std::vector<std::size_t> rank(topologies.size(), kTopologiesKept);
    {
        const std::vector<std::size_t> order = topologyRanking();
        for (std::size_t r = 0; r < order.size() && r < kTopologiesKept; ++r) rank[order[r]] = r;
    }
    std::vector<double> logs;
    const std::size_t n = taxonNames.size();
    for (std::size_t i = 0; i < source.file.trees; ++i) {
        const bool ok = i < source.file.discarded ? reader.skip() : reader.next(tree);
        if (ok && i < source.file.discarded) continue;
        if (!ok || !cladesOf(tree, source.taxonOrder, false)) {
            message = reader.failed()
                          ? reader.message()
                          : "Error: \"" + source.file.name + "\" changed while it was read";
            return false;
        }
        std::pair<uint64_t, uint64_t> key;
        topologyKey(key.first, key.second);
        auto found = topologyIndex.find(key);
        if (found == topologyIndex.end()) {
            message = "Error: \"" + source.file.name + "\" changed while it was read";
            return false;
        }
        TopologyRecord& topology = topologies[found->second];
        if (topology.scored) continue;  // a topology's first tree decides for all of it
        topology.scored = true;
        // The log of the product of the clades' probabilities, summed over the sorted terms so
        // that two topologies with the same clade counts get the same bits and tie.
        logs.clear();
        for (std::size_t v = n; v < nodeClades.size(); ++v)
            logs.push_back(double(cladeRecords[std::size_t(nodeClades[v])].count));
        std::sort(logs.begin(), logs.end());
        double score = 0.0;
        for (double c : logs) score += std::log(c / double(keptTrees));
        std::vector<int> parents(tree.parent.size());
        for (std::size_t v = 0; v < parents.size(); ++v) {
            const std::size_t to = v < n ? std::size_t(source.taxonOrder[v]) : v;
            parents[to] = tree.parent[v];
        }
        if (score > bestScore) {
            bestScore = score;
            bestParents = parents;
            bestClades.assign(parents.size(), 0);
            for (std::size_t v = 0; v < parents.size(); ++v) {
                const std::size_t to = v < n ? std::size_t(source.taxonOrder[v]) : v;
                bestClades[to] = nodeClades[v];
            }
        }
        if (rank[found->second] < kTopologiesKept) topology.newick = newickOf(parents);
    }
    return true;
}

bool TreeSummary::finish(std::string& message) {
    if (sources.empty()) {
        message = "Error: no tree log was read";
        return false;
    }
    for (TopologyRecord& t : topologies) {
        t.scored = false;
        t.newick.clear();
    }
    bestParents.clear();
    bestClades.clear();
    bestScore = -std::numeric_limits<double>::infinity();
    for (auto& source : sources) {
        if (!readAgain(*source, message)) return false;
    }
    finished = true;
    return true;
}

std::vector<TreeSummary::Clade> TreeSummary::clades(double minProbability) const {
    std::vector<Clade> result;
    const double total = double(keptTrees);
    for (std::size_t c = taxonNames.size(); c < cladeRecords.size(); ++c) {
        const CladeRecord& r = cladeRecords[c];
        const double probability = double(r.count) / total;
        if (!(probability >= minProbability)) continue;
        Clade clade;
        for (std::size_t t = 0; t < taxonNames.size(); ++t) {
            if ((cladeBits[c * words + t / 64] >> (t % 64)) & 1u)
                clade.taxa.push_back(taxonNames[t]);
        }
        std::sort(clade.taxa.begin(), clade.taxa.end());
        clade.count = r.count;
        clade.probability = probability;
        clade.ageMean = r.ageSum / double(r.count);
        std::vector<double> sorted = r.ages;
        std::sort(sorted.begin(), sorted.end());
        clade.ageMedian = median(sorted);
        hpd(sorted, 0.95, clade.ageHpdLow, clade.ageHpdHigh);
        result.push_back(std::move(clade));
    }
    std::sort(result.begin(), result.end(), [](const Clade& a, const Clade& b) {
        if (a.count != b.count) return a.count > b.count;
        return a.taxa < b.taxa;
    });
    return result;
}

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
    const std::size_t size = std::min(credibleSetSize(mass), kTopologiesKept);
    std::vector<Topology> result;
    for (std::size_t r = 0; r < size; ++r) {
        const TopologyRecord& t = topologies[order[r]];
        result.push_back({t.newick, t.count, double(t.count) / double(keptTrees)});
    }
    return result;
}

double TreeSummary::asdsf(double minFrequency) const {
    const std::size_t files = fileCounts.size();
    if (files < 2) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    std::size_t splits = 0;
    std::vector<double> frequency(files);
    for (std::size_t c = taxonNames.size(); c < cladeRecords.size(); ++c) {
        if (std::size_t(cladeRecords[c].size) == taxonNames.size()) continue;  // the root
        bool counted = false;
        for (std::size_t f = 0; f < files; ++f) {
            const std::size_t kept = sourceFiles[f].trees - sourceFiles[f].discarded;
            const uint32_t k = c < fileCounts[f].size() ? fileCounts[f][c] : 0;
            frequency[f] = kept == 0 ? 0.0 : double(k) / double(kept);
            if (frequency[f] >= minFrequency) counted = true;
        }
        if (!counted) continue;
        double mean = 0.0;
        for (double x : frequency) mean += x;
        mean /= double(files);
        double squares = 0.0;
        for (double x : frequency) squares += (x - mean) * (x - mean);
        sum += std::sqrt(squares / double(files - 1));
        ++splits;
    }
    return splits == 0 ? 0.0 : sum / double(splits);
}

SummaryTree TreeSummary::summaryTree(HeightKind heights) const {
    SummaryTree tree;
    tree.taxa = taxonNames;
    tree.heights = heights;
    if (bestParents.empty()) return tree;
    const std::size_t nodes = bestParents.size();
    const std::size_t n = taxonNames.size();
    tree.nodes.resize(nodes);
    for (std::size_t v = 0; v < nodes; ++v) {
        SummaryTree::Node& node = tree.nodes[v];
        node.parent = bestParents[v];
        const CladeRecord& r = cladeRecords[std::size_t(bestClades[v])];
        node.posterior = double(r.count) / double(keptTrees);
        node.heightMean = r.ageSum / double(r.count);
        std::vector<double> sorted = r.ages;
        std::sort(sorted.begin(), sorted.end());
        node.heightMedian = median(sorted);
        hpd(sorted, 0.95, node.hpdLow, node.hpdHigh);
        node.age = heights == HeightKind::mean ? node.heightMean : node.heightMedian;
    }
    std::vector<int> size(nodes, 0), firstTaxon(nodes, int(n));
    for (std::size_t v = 0; v < nodes; ++v) {
        if (v < n) {
            size[v] = 1;
            firstTaxon[v] = int(v);
        }
        SummaryTree::Node& node = tree.nodes[v];
        for (int c : node.children) node.age = std::max(node.age, tree.nodes[std::size_t(c)].age);
        if (node.parent >= 0) {
            const std::size_t p = std::size_t(node.parent);
            tree.nodes[p].children.push_back(int(v));
            size[p] += size[v];
            firstTaxon[p] = std::min(firstTaxon[p], firstTaxon[v]);
        }
    }
    for (SummaryTree::Node& node : tree.nodes) {
        std::sort(node.children.begin(), node.children.end(), [&](int a, int b) {
            if (size[std::size_t(a)] != size[std::size_t(b)])
                return size[std::size_t(a)] < size[std::size_t(b)];
            return firstTaxon[std::size_t(a)] < firstTaxon[std::size_t(b)];
        });
    }
    return tree;
}

std::string TreeSummary::nexusName(const std::string& name) {
    bool plain = !name.empty();
    for (char c : name) {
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
        auto annotate = [&](int v) {
            const SummaryTree::Node& node = tree.nodes[std::size_t(v)];
            text += "[&";
            if (std::size_t(v) >= n) text += "posterior=" + shortest(node.posterior) + ",";
            text += "height_mean=" + shortest(node.heightMean) +
                    ",height_median=" + shortest(node.heightMedian) + ",height_95%_HPD={" +
                    shortest(node.hpdLow) + "," + shortest(node.hpdHigh) + "}]";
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
            const int child = node.children[next++];
            stack.emplace_back(child, 0);
        }
    }
    out << "tree TREE1 = [&R] " << text << ";\nEnd;\n";
}

void TreeSummary::printText(std::ostream& out) const {
    out << "Trees: " << withCommas(keptTrees) << " after burn-in from " << sourceFiles.size()
        << (sourceFiles.size() == 1 ? " file" : " files") << ", " << withCommas(topologies.size())
        << (topologies.size() == 1 ? " topology" : " topologies") << ", " << taxonNames.size()
        << " taxa\n";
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
    const std::vector<Clade> list = clades(0.05);
    out << "\nClades with a posterior probability of at least 0.05 (ages: mean and 95% HPD):\n\n";
    out << padded("probability", 13) << padded("age mean", 12) << padded("95% HPD", 26)
        << "clade\n";
    for (const Clade& c : list) {
        std::string taxa;
        for (std::size_t i = 0; i < c.taxa.size(); ++i) taxa += (i ? "," : "") + c.taxa[i];
        out << padded(sixDigits(c.probability), 13) << padded(sixDigits(c.ageMean), 12)
            << padded("[" + sixDigits(c.ageHpdLow) + ", " + sixDigits(c.ageHpdHigh) + "]", 26)
            << taxa << "\n";
    }
    const std::size_t size = credibleSetSize(0.95);
    const std::vector<Topology> set = credibleSet(0.95);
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
    if (sourceFiles.size() > 1) {
        out << "\nAverage standard deviation of split frequencies (clades of frequency >= 0.1 in a "
               "file): "
            << sixDigits(asdsf(0.1)) << "\n";
    }
}

void TreeSummary::printTsv(std::ostream& out) const {
    out << "clade\tprobability\tage_mean\tage_hpd_low\tage_hpd_high\n";
    for (const Clade& c : clades(0.05)) {
        for (std::size_t i = 0; i < c.taxa.size(); ++i) out << (i ? "," : "") << c.taxa[i];
        out << '\t' << shortest(c.probability) << '\t' << shortest(c.ageMean) << '\t'
            << shortest(c.ageHpdLow) << '\t' << shortest(c.ageHpdHigh) << '\n';
    }
    out << "\ntopology\tcount\tprobability\n";
    for (const Topology& t : credibleSet(0.95))
        out << t.newick << '\t' << t.count << '\t' << shortest(t.probability) << '\n';
}
