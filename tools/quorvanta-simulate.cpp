// quorvanta-simulate: makes input files for quorvanta with the toolkit's own simulation.
//
//   quorvanta-simulate tree --birth-rate R [--seed S] [--output FILE] (NAME... | --taxa-file FILE)
//   quorvanta-simulate alignment --tree FILE --sites N [--clock-rate R] [--seed S] [--output FILE]
//
// Exit status: 0 on success, 2 for a bad command line (a size too large for the output
// included), 1 for a file that cannot be read or written. Every failed read or write names the
// system's reason.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "CommandLine.h"
#include "SiteSimulation.h"
#include "data/Alignment.h"
#include "distributions/PureBirthProcess.h"
#include "distributions/RandomNumberGenerator.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "tree/NewickTreeReader.h"
#include "tree/Tree.h"

namespace {

const char* const kProgram = "quorvanta-simulate";

// The largest alignment the tool writes: a row fits a signed 32-bit count of sites plus one, and
// the whole matrix (held in memory once, one byte per character) stays at 16 GiB.
const unsigned long long kMaxSites = 1ULL << 31;
const unsigned long long kMaxCharacters = 1ULL << 34;

struct Failure {
    int status;
    std::string message;
};

[[noreturn]] void fail(int status, const std::string& message) { throw Failure{status, message}; }

// The system's reason for the last failed operation; errno is cleared before each operation
// checked, so a stream that failed without a system error says so instead of a stale reason.
std::string reason() {
    return errno != 0 ? std::string(std::strerror(errno)) : std::string("the stream failed");
}

bool isDirectory(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

// A taxon name must survive both file formats: no white space, none of the Newick delimiters.
std::string nameProblem(const std::string& name) {
    if (name.empty()) return "an empty taxon name";
    for (char c : name) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
            return "the taxon name \"" + name + "\" holds white space";
        }
        if (c == '(' || c == ')' || c == ',' || c == ':' || c == ';') {
            return "the taxon name \"" + name + "\" holds one of ( ) , : ;";
        }
    }
    return std::string();
}

std::vector<std::string> readNames(const std::string& fileName) {
    if (isDirectory(fileName)) fail(1, "Error: the taxa file \"" + fileName + "\" is a directory");
    errno = 0;
    std::ifstream in(fileName);
    if (!in) fail(1, "Error: cannot open the taxa file \"" + fileName + "\": " + reason());
    std::vector<std::string> names;
    std::string line;
    for (unsigned long long lineNumber = 1; std::getline(in, line); ++lineNumber) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        const std::string problem = nameProblem(line);
        if (!problem.empty()) {
            fail(1,
                 "Error: \"" + fileName + "\" line " + std::to_string(lineNumber) + ": " + problem);
        }
        names.push_back(line);
    }
    if (in.bad()) fail(1, "Error: cannot read the taxa file \"" + fileName + "\": " + reason());
    return names;
}

struct SeedChoice {
    bool given;
    uint32_t seed;
};

// A seed from 1 to 2^32 - 1 from the system's entropy source, or, where it has none, from the
// clock's nanoseconds and the process id mixed (runs started together still differ).
uint32_t entropySeed() {
    try {
        std::random_device device;
        for (int attempt = 0; attempt < 4; ++attempt) {
            const uint32_t seed = static_cast<uint32_t>(device());
            if (seed != 0) return seed;
        }
    } catch (const std::exception&) {
        // no entropy source: fall through to the clock
    }
    uint64_t x =
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(getpid()) << 32);
    // the finaliser of splitmix64: every input bit reaches every output bit
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    const uint32_t seed = static_cast<uint32_t>(x ^ (x >> 32));
    return seed != 0 ? seed : 1;
}

// The generator for a run: the given seed, or one from entropySeed, reported. Called once the
// input has been checked, so that a failed run reports no seed.
RandomNumberGenerator generator(SeedChoice choice) {
    uint32_t seed = choice.seed;
    if (!choice.given) {
        seed = entropySeed();
        std::cerr << kProgram << ": seed " << seed << std::endl;
    }
    return RandomNumberGenerator(seed);
}

// Writes through `write` to the named file, or to standard output for "" or "-", and fails with
// the system's reason when any of it could not be written (a full disk included).
template <class Write>
void writeOutput(const std::string& fileName, Write write) {
    if (fileName.empty() || fileName == "-") {
        errno = 0;
        write(std::cout);
        std::cout.flush();
        if (!std::cout) fail(1, "Error: cannot write to standard output: " + reason());
        return;
    }
    errno = 0;
    std::ofstream out(fileName, std::ios::binary);
    if (!out) fail(1, "Error: cannot create \"" + fileName + "\": " + reason());
    write(out);
    out.flush();
    if (out) out.close();
    if (!out) fail(1, "Error: cannot write to \"" + fileName + "\": " + reason());
}

std::string simulateTree(std::vector<std::string> names, const std::string& taxaFile,
                         double birthRate, SeedChoice seed) {
    if (!taxaFile.empty()) names = readNames(taxaFile);
    for (const std::string& name : names) {
        const std::string problem = nameProblem(name);
        if (!problem.empty()) fail(2, "Error: " + problem);
    }
    if (names.size() < 2)
        fail(taxaFile.empty() ? 2 : 1, "Error: a tree needs at least two taxon names");
    std::set<std::string> distinct(names.begin(), names.end());
    if (distinct.size() != names.size()) {
        fail(taxaFile.empty() ? 2 : 1, "Error: every taxon name must be given once");
    }
    PureBirthProcess process(names, &birthRate);
    RandomNumberGenerator rng = generator(seed);
    std::unique_ptr<Tree> tree(process.rv(&rng));
    return tree->getNewickRepresentation() + ";\n";
}

// The simulated alignment, checked against the size limits before anything is allocated.
std::unique_ptr<Alignment> simulateAlignment(const std::string& treeFile, unsigned long long sites,
                                             double clockRate, SeedChoice seed) {
    if (isDirectory(treeFile)) fail(1, "Error: the tree file \"" + treeFile + "\" is a directory");
    errno = 0;
    std::ifstream in(treeFile, std::ios::binary);
    if (!in) fail(1, "Error: cannot open the tree file \"" + treeFile + "\": " + reason());
    NewickTreeReader reader;
    std::vector<Tree> trees;
    std::string message;
    if (!reader.parseTrees(in, treeFile, trees, message, NewickTreeReader::InnerLabels::ignored)) {
        fail(1, message);
    }
    if (in.bad()) fail(1, "Error: cannot read the tree file \"" + treeFile + "\": " + reason());
    if (trees.empty()) fail(1, "Error: \"" + treeFile + "\" holds no tree");
    Tree& tree = trees.front();

    // The toolkit's simulation runs at rate 1: scaling every age scales every branch.
    const std::vector<TreeNode*> nodes = tree.getNodes();
    for (TreeNode* node : nodes) node->setAge(node->getAge() * clockRate);
    const std::size_t tips = (nodes.size() + 1) / 2;
    for (std::size_t i = 0; i < tips; ++i) {
        const std::string problem = nameProblem(nodes[i]->getName());
        if (!problem.empty()) fail(1, "Error: \"" + treeFile + "\": " + problem);
    }
    if (sites > kMaxCharacters / tips) {
        fail(2, "Error: " + std::to_string(tips) + " taxa of " + std::to_string(sites) +
                    " sites are more than the " + std::to_string(kMaxCharacters) +
                    " characters (2^34) an alignment may hold");
    }

    RateMatrix_JC q;
    PhyloCTMC ctmc(&tree, &q, nullptr);
    RandomNumberGenerator rng = generator(seed);
    return std::unique_ptr<Alignment>(SiteSimulation::simulate(ctmc, &rng, sites));
}

// Sequential PHYLIP: the counts, then per taxon its name padded to a common width and its row.
void writePhylip(std::ostream& out, const Alignment& alignment) {
    const std::vector<std::string>& names = alignment.getTaxonNames();
    const std::size_t sites = alignment.getNumberOfSites();
    std::size_t width = 0;
    for (const std::string& name : names) width = std::max(width, name.size());
    const std::string header = std::to_string(names.size()) + ' ' + std::to_string(sites) + '\n';
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::string line;
    for (std::size_t t = 0; t < names.size() && out; ++t) {
        line.assign(names[t]);
        line.append(width - names[t].size() + 2, ' ');
        for (std::size_t s = 0; s < sites; ++s) line.push_back(alignment.getNucleotide(t, s));
        line.push_back('\n');
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Simulates input files for quorvanta: a pure-birth tree for a list of taxa, or a "
        "Jukes-Cantor alignment along a tree.",
        kProgram};
    app.require_subcommand(1);

    std::vector<std::string> names;
    std::string taxaFile, treeFile, output;
    double birthRate = 1.0, clockRate = 1.0;
    long long seed = 0, sites = 0;
    CommandLine line(app);

    CLI::App* tree = app.add_subcommand("tree", "simulate a pure-birth tree, written as Newick");
    tree->add_option("names", names, "the taxon names");
    auto* taxaOption =
        tree->add_option("--taxa-file", taxaFile, "a file of taxon names, one per line");
    line.addNumber(*tree, "--birth-rate", birthRate, "the birth rate (a positive number)")
        ->required();
    tree->get_option("names")->excludes(taxaOption);

    CLI::App* alignment = app.add_subcommand(
        "alignment",
        "simulate an alignment along a tree, written as PHYLIP in the tree's tip order");
    alignment->add_option("--tree", treeFile, "the Newick file; its first tree is used")
        ->required();
    line.addCount(*alignment, "--sites", sites,
                  "the number of sites, from 1 to 2147483648 (2^31); taxa times sites at most "
                  "17179869184 (2^34)")
        ->required();
    line.addNumber(*alignment, "--clock-rate", clockRate, "substitutions per site per unit of age",
                   true);

    for (CLI::App* command : {tree, alignment}) {
        line.addCount(*command, "--seed", seed,
                      "a seed from 1 to 4294967295 for a reproducible run (without it one is "
                      "drawn from the system's entropy source and printed)");
        command->add_option("-o,--output", output,
                            "the output file (standard output if not given)");
    }

    errno = 0;
    const int status = line.parse(argc, argv);
    if (status >= 0) {
        std::cout.flush();
        if (status == 0 && !std::cout) {
            std::cerr << "Error: cannot write to standard output: " << reason() << std::endl;
            return 1;
        }
        return status;
    }

    try {
        const SeedChoice choice{app.get_subcommands().front()->count("--seed") > 0,
                                static_cast<uint32_t>(seed)};
        if (choice.given && !(seed >= 1 && seed <= 4294967295LL)) {
            fail(2, "Error: --seed must be from 1 to 4294967295");
        }
        if (tree->parsed()) {
            if (!(birthRate > 0.0) || !std::isfinite(birthRate)) {
                fail(2, "Error: --birth-rate must be a positive number");
            }
            const std::string newick = simulateTree(names, taxaFile, birthRate, choice);
            writeOutput(output, [&](std::ostream& out) { out << newick; });
        } else {
            if (!(sites >= 1 && static_cast<unsigned long long>(sites) <= kMaxSites)) {
                fail(2, "Error: --sites must be a whole number from 1 to " +
                            std::to_string(kMaxSites) + ", found \"" + std::to_string(sites) +
                            "\"");
            }
            if (!(clockRate >= 0.0) || !std::isfinite(clockRate)) {
                fail(2, "Error: --clock-rate must be a number of at least 0");
            }
            const std::unique_ptr<Alignment> a =
                simulateAlignment(treeFile, sites, clockRate, choice);
            writeOutput(output, [&](std::ostream& out) { writePhylip(out, *a); });
        }
    } catch (const Failure& f) {
        std::cerr << f.message << std::endl;
        return f.status;
    }
    return 0;
}
