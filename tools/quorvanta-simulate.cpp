// quorvanta-simulate: makes input files for quorvanta with the toolkit's own simulation.
//
//   quorvanta-simulate tree --birth-rate R [--seed S] [--output FILE] (NAME... | --taxa-file FILE)
//   quorvanta-simulate alignment --tree FILE --sites N [--clock-rate R] [--seed S] [--output FILE]
//
// Exit status: 0 on success, 2 for a bad command line, 1 for a file that cannot be read or
// written.

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

struct Failure {
    int status;
    std::string message;
};

[[noreturn]] void fail(int status, const std::string& message) { throw Failure{status, message}; }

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
    std::ifstream in(fileName);
    if (!in) fail(1, "Error: cannot open the taxa file \"" + fileName + "\"");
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
    return names;
}

struct SeedChoice {
    bool given;
    uint32_t seed;
};

// The generator for a run: the given seed, or one taken from the clock and reported. Called once
// the input has been checked, so that a failed run reports no seed.
RandomNumberGenerator generator(SeedChoice choice) {
    uint32_t seed = choice.seed;
    if (!choice.given) {
        seed = static_cast<uint32_t>(std::time(nullptr));
        if (seed == 0) seed = 1;
        std::cerr << kProgram << ": seed " << seed << std::endl;
    }
    return RandomNumberGenerator(seed);
}

void writeOutput(const std::string& fileName, const std::string& text) {
    if (fileName.empty() || fileName == "-") {
        std::cout << text << std::flush;
        return;
    }
    std::ofstream out(fileName, std::ios::binary);
    out << text;
    out.flush();
    if (!out) fail(1, "Error: cannot write \"" + fileName + "\"");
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

std::string simulateAlignment(const std::string& treeFile, std::size_t sites, double clockRate,
                              SeedChoice seed) {
    std::ifstream in(treeFile, std::ios::binary);
    if (!in) fail(1, "Error: cannot open the tree file \"" + treeFile + "\"");
    NewickTreeReader reader;
    std::vector<Tree> trees;
    std::string message;
    if (!reader.parseTrees(in, treeFile, trees, message)) fail(1, message);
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

    RateMatrix_JC q;
    PhyloCTMC ctmc(&tree, &q, nullptr);
    RandomNumberGenerator rng = generator(seed);
    std::unique_ptr<Alignment> alignment(SiteSimulation::simulate(ctmc, &rng, sites));
    const std::vector<std::string>& names = alignment->getTaxonNames();
    std::size_t width = 0;
    for (const std::string& name : names) width = std::max(width, name.size());
    std::ostringstream out;
    out << tips << ' ' << sites << '\n';
    for (std::size_t t = 0; t < tips; ++t) {
        out << names[t] << std::string(width - names[t].size() + 2, ' ');
        for (std::size_t s = 0; s < sites; ++s) out << alignment->getNucleotide(t, s);
        out << '\n';
    }
    return out.str();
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
    std::size_t sites = 0;
    uint32_t seed = 0;

    CLI::App* tree = app.add_subcommand("tree", "simulate a pure-birth tree, written as Newick");
    tree->add_option("names", names, "the taxon names");
    auto* taxaOption =
        tree->add_option("--taxa-file", taxaFile, "a file of taxon names, one per line");
    tree->add_option("--birth-rate", birthRate, "the birth rate (a positive number)")->required();
    tree->get_option("names")->excludes(taxaOption);

    CLI::App* alignment = app.add_subcommand(
        "alignment",
        "simulate an alignment along a tree, written as PHYLIP in the tree's tip order");
    alignment->add_option("--tree", treeFile, "the Newick file; its first tree is used")
        ->required();
    alignment->add_option("--sites", sites, "the number of sites (at least 1)")->required();
    alignment->add_option("--clock-rate", clockRate, "substitutions per site per unit of age")
        ->capture_default_str();

    for (CLI::App* command : {tree, alignment}) {
        command->add_option("--seed", seed, "a seed from 1 to 4294967295 for a reproducible run");
        command->add_option("-o,--output", output,
                            "the output file (standard output if not given)");
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }

    try {
        const SeedChoice choice{app.get_subcommands().front()->count("--seed") > 0, seed};
        if (choice.given && seed == 0) fail(2, "Error: --seed must be from 1 to 4294967295");
        if (tree->parsed()) {
            if (!(birthRate > 0.0) || !std::isfinite(birthRate)) {
                fail(2, "Error: --birth-rate must be a positive number");
            }
            writeOutput(output, simulateTree(names, taxaFile, birthRate, choice));
        } else {
            if (sites == 0) fail(2, "Error: --sites must be at least 1");
            if (!(clockRate >= 0.0) || !std::isfinite(clockRate)) {
                fail(2, "Error: --clock-rate must be a number of at least 0");
            }
            writeOutput(output, simulateAlignment(treeFile, sites, clockRate, choice));
        }
    } catch (const Failure& f) {
        std::cerr << f.message << std::endl;
        return f.status;
    }
    return 0;
}
