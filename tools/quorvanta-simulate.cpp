// quorvanta-simulate: makes input files for quorvanta with the toolkit's own simulation.
//
//   quorvanta-simulate tree --birth-rate R [--seed S] [--output FILE] (NAME... | --taxa-file FILE)
//   quorvanta-simulate tree --diversification R --root-age T [--turnover A]
//                           [--sampling-proportion RHO] [--seed S] [--output FILE] (NAME... | ...)
//   quorvanta-simulate alignment --tree FILE --sites N [--clock-rate R] [--model MODEL]
//                                [--gamma-rates mean|median] [--seed S] [--output FILE]
//
// Without --model an alignment is Jukes-Cantor by PhyloCTMC's simulation and the program's
// generator, as it always was (the same seed gives the same bytes); with it, ModelSimulation
// under any substitution and site model of the notation, drawing from xoshiro256**.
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
#include <new>
#include <optional>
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
#include "distributions/Xoshiro256StarStar.h"
#include "substitution/ModelNotation.h"
#include "substitution/ModelSimulation.h"
#include "substitution/PhyloCTMC.h"
#include "substitution/RateMatrix_JC.h"
#include "substitution/SiteModel.h"
#include "substitution/SubstitutionModel.h"
#include "distributions/BirthDeathProcess.h"
#include "tree/NewickTreeReader.h"
#include "tree/TimeTree.h"
#include "tree/Tree.h"
#include "util/MessageText.h"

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

// The seed of a run: the given one, or one from entropySeed, reported. Called once the input has
// been checked, so that a failed run reports no seed.
uint32_t seedOf(SeedChoice choice) {
    if (choice.given) return choice.seed;
    const uint32_t seed = entropySeed();
    std::cerr << kProgram << ": seed " << seed << std::endl;
    return seed;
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

// The taxon names of the command line or of the file, checked.
std::vector<std::string> treeNames(std::vector<std::string> names, const std::string& taxaFile) {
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
    return names;
}

std::string simulateTree(std::vector<std::string> names, const std::string& taxaFile,
                         double birthRate, SeedChoice seed) {
    names = treeNames(std::move(names), taxaFile);
    PureBirthProcess process(names, &birthRate);
    RandomNumberGenerator rng(seedOf(seed));
    std::unique_ptr<Tree> tree(process.rv(&rng));
    return tree->getNewickRepresentation() + ";\n";
}

std::string simulateBirthDeathTree(std::vector<std::string> names, const std::string& taxaFile,
                                   const BirthDeathProcess& process, double rootAge,
                                   SeedChoice seed) {
    names = treeNames(std::move(names), taxaFile);
    RandomNumberGenerator rng(seedOf(seed));
    return process.simulate(names, rootAge, rng).toTree().getNewickRepresentation() + ";\n";
}

// The model text as typed, its blanks at either end dropped and control characters written as
// \xNN, so that a message stays on one line.
std::string shownModel(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\n\r\f\v");
    const std::size_t last = text.find_last_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return std::string();
    return MessageText::controlBytesEscaped(std::string_view(text).substr(first, last - first + 1));
}

std::string numberText(double v) {
    char buffer[32];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

// What --model asks for, read and checked before any file is opened: the notation, its values
// (each estimated one at its starting value, the default of a simulation) and the two models.
struct ChosenModel {
    std::string text;  // as shownModel writes it
    ModelNotation notation;
    SubstitutionModel substitution;
    SiteModel sites;
};

ChosenModel chooseModel(const std::string& text, const std::string& gammaRates) {
    std::string message;
    std::optional<ModelNotation> notation = ModelNotation::parse(text, message);
    if (!notation) fail(2, "Error: " + message);
    const std::string shown = shownModel(text);
    if (notation->frequencies() == ModelNotation::Frequencies::kEmpirical) {
        fail(2, "Error: --model " + shown +
                    ": +F takes the base frequencies from an alignment, and a simulation has none "
                    "to count; give them as +F{a,c,g,t}, or +FQ for equal ones");
    }
    ChosenModel chosen{shown, *notation, SubstitutionModel(notation->family()), SiteModel()};
    std::vector<double> values;
    double alpha = 1.0, pinv = 0.0;
    for (const ModelNotation::Parameter& p : notation->parameters()) {
        values.push_back(p.value);
        if (p.name == "alpha") alpha = p.value;
        if (p.name == "pinv") pinv = p.value;
    }
    double exchangeabilities[6], frequencies[4];
    notation->modelInputs(values.data(), exchangeabilities, frequencies);
    const SiteModel::GammaRates method =
        gammaRates == "median" ? SiteModel::GammaRates::kMedian : SiteModel::GammaRates::kMean;
    // The notation has checked every value as these setters do.
    if (!chosen.substitution.setParameters(exchangeabilities, frequencies) ||
        !chosen.sites.setParameters(notation->gammaCategories(), alpha, pinv, method)) {
        fail(2, "Error: --model " + shown + ": the values do not make a model");
    }
    return chosen;
}

// The model with every value written out, which --model reads back to the same simulation
// ("HKY{2}+F{0.25,0.25,0.25,0.25}+G4{1}"), and the names of the values the text left unset.
std::string fullModel(const ModelNotation& notation, std::string& defaulted) {
    std::string rates, frequencies, invariable, gamma;
    std::vector<std::string> unset;
    for (const ModelNotation::Parameter& p : notation.parameters()) {
        const std::string value = numberText(p.value);
        std::string group;
        if (p.name.rfind("kappa", 0) == 0) {
            rates += (rates.empty() ? "" : ",") + value;
            group = p.name;
        } else if (p.name.rfind("rate_", 0) == 0) {
            if (p.name != "rate_GT") rates += (rates.empty() ? "" : ",") + value;
            group = "the rates";
        } else if (p.name.rfind("freq_", 0) == 0) {
            frequencies += (frequencies.empty() ? "" : ",") + value;
            group = "the frequencies";
        } else if (p.name == "pinv") {
            invariable = "+I{" + value + "}";
            group = "pinv";
        } else if (p.name == "alpha") {
            gamma = "+G" + std::to_string(notation.gammaCategories()) + "{" + value + "}";
            group = "alpha";
        }
        if (p.estimated && (unset.empty() || unset.back() != group)) unset.push_back(group);
    }
    defaulted.clear();
    for (std::size_t i = 0; i < unset.size(); ++i) {
        defaulted += (i == 0 ? "" : i + 1 == unset.size() ? " and " : ", ") + unset[i];
    }
    const SubstitutionModel::Family family = notation.family();
    std::string out = SubstitutionModel::name(family);
    if (!rates.empty()) out += "{" + rates + "}";
    if (family != SubstitutionModel::Family::kJC && family != SubstitutionModel::Family::kK80) {
        out += "+F{" + frequencies + "}";
    }
    return out + invariable + gamma;
}

Tree readTree(const std::string& treeFile) {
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
    return std::move(trees.front());
}

// The simulated alignment, checked against the size limits before anything is allocated.
std::unique_ptr<Alignment> simulateAlignment(const std::string& treeFile, unsigned long long sites,
                                             double clockRate, const ChosenModel* model,
                                             SeedChoice seed) {
    Tree tree = readTree(treeFile);
    const std::vector<TreeNode*> nodes = tree.getNodes();
    if (model == nullptr) {
        // The toolkit's simulation runs at rate 1: scaling every age scales every branch.
        for (TreeNode* node : nodes) node->setAge(node->getAge() * clockRate);
    }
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

    if (model == nullptr) {
        RateMatrix_JC q;
        PhyloCTMC ctmc(&tree, &q, nullptr);
        RandomNumberGenerator rng(seedOf(seed));
        return std::unique_ptr<Alignment>(SiteSimulation::simulate(ctmc, &rng, sites));
    }

    // P(t) is a distribution over the next state only for t >= 0.
    for (const TreeNode* node : nodes) {
        if (!std::isfinite(node->getAge())) {
            fail(1, "Error: \"" + treeFile + "\": the ages of the tree are too large for a number");
        }
        if (node->getBranchLength() < 0.0) {
            fail(1, "Error: \"" + treeFile + "\": a branch of negative length (" +
                        numberText(node->getBranchLength()) +
                        "); the models need every node younger than its parent");
        }
    }
    std::string defaulted;
    const std::string full = fullModel(model->notation, defaulted);
    if (!model->notation.note().empty())
        std::cerr << kProgram << ": " << model->notation.note() << '\n';
    if (!defaulted.empty()) {
        std::cerr << kProgram << ": --model " << model->text << " is simulated as " << full
                  << " (defaults for " << defaulted << ")\n";
    }
    const ModelSimulation simulation(tree, model->substitution, model->sites, clockRate);
    Xoshiro256StarStar rng(seedOf(seed));
    return simulation.simulate(sites, rng);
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
        "Simulates input files for quorvanta: a pure-birth tree for a list of taxa, or an "
        "alignment along a tree under a substitution and site model (Jukes-Cantor by default).",
        kProgram};
    app.require_subcommand(1);

    std::vector<std::string> names;
    std::string taxaFile, treeFile, output, model, gammaRates = "mean";
    double birthRate = 1.0, clockRate = 1.0;
    long long seed = 0, sites = 0;
    CommandLine line(app);

    CLI::App* tree = app.add_subcommand(
        "tree",
        "simulate a pure-birth tree (--birth-rate), or a birth-death tree with incomplete "
        "sampling conditioned on the number of tips and the root's age (--diversification), "
        "written as Newick");
    tree->add_option("names", names, "the taxon names");
    auto* taxaOption =
        tree->add_option("--taxa-file", taxaFile, "a file of taxon names, one per line");
    line.addNumber(*tree, "--birth-rate", birthRate,
                   "the birth rate of a pure-birth tree (a positive number)");
    double diversification = 0.0, turnover = 0.0, sampling = 1.0, rootAge = 0.0;
    line.addNumber(*tree, "--diversification", diversification,
                   "the net diversification rate r = birth - death of a birth-death tree (a "
                   "positive number); its inner ages below the root are drawn independently from "
                   "the process's density given the root's age, its ranked topology uniformly");
    line.addNumber(*tree, "--turnover", turnover,
                   "the turnover a = death / birth, in [0, 1) (birth-death; default 0)");
    line.addNumber(*tree, "--sampling-proportion", sampling,
                   "the proportion rho of living species sampled, in (0, 1] (birth-death; "
                   "default 1)");
    line.addNumber(*tree, "--root-age", rootAge,
                   "the root's age, a positive number (birth-death; required there)");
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
    alignment
        ->add_option(
            "--model", model,
            "the substitution and site model in IQ-TREE's notation: JC, F81, K80 (K2P), HKY "
            "(HKY85), "
            "TN93 (TN), GTR, then in any order +G or +Gk (k Gamma categories, 2 to 16), +I "
            "(invariable sites) and +FQ (equal frequencies), +FO or +F{a,c,g,t}; values in braces: "
            "HKY{kappa}, K80{kappa}, TN93{kappa_AG,kappa_CT}, GTR{AC,AG,AT,CG,CT} (GT = 1), "
            "+G4{alpha}, +I{p}. A value the text leaves unset takes the default quorvanta-mcmc "
            "starts from (kappa 2, every rate 1, frequencies 1/4 without a frequency term or with "
            "+FO, alpha 1, pinv 0.1), so that a model written for an analysis simulates as "
            "written; "
            "the model then simulated is printed in full on standard error, to be given back with "
            "every value. +F (frequencies counted in an alignment) has no alignment to count and "
            "is "
            "refused. Without --model: Jukes-Cantor by the program's own simulation and generator "
            "(in blocks of 100 sites; the draws of the two paths differ)")
        ->type_name("MODEL");
    alignment
        ->add_option(
            "--gamma-rates", gammaRates,
            "with +G, mean: each Gamma category's rate is its interval's mean (MrBayes, "
            "IQ-TREE, phangorn); median: its middle quantile, rescaled to mean 1 (BEAST 2)")
        ->check(CLI::IsMember({"mean", "median"}))
        ->capture_default_str();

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
            const bool pureBirth = tree->count("--birth-rate") > 0;
            const bool birthDeath = tree->count("--diversification") > 0;
            if (pureBirth == birthDeath) {
                fail(2, "Error: give --birth-rate for a pure-birth tree or --diversification for "
                        "a birth-death tree (one of the two)");
            }
            std::string newick;
            if (pureBirth) {
                for (const char* option : {"--turnover", "--sampling-proportion", "--root-age"}) {
                    if (tree->count(option) > 0) {
                        fail(2, std::string("Error: ") + option +
                                    " belongs to a birth-death tree (--diversification)");
                    }
                }
                if (!(birthRate > 0.0) || !std::isfinite(birthRate)) {
                    fail(2, "Error: --birth-rate must be a positive number");
                }
                newick = simulateTree(names, taxaFile, birthRate, choice);
            } else {
                if (!(diversification > 0.0) || !std::isfinite(diversification)) {
                    fail(2, "Error: --diversification must be a positive number");
                }
                if (!(turnover >= 0.0 && turnover < 1.0)) {
                    fail(2, "Error: --turnover must be a number from 0 to below 1");
                }
                if (!(sampling > 0.0 && sampling <= 1.0)) {
                    fail(2, "Error: --sampling-proportion must be a number above 0 and at most 1");
                }
                if (tree->count("--root-age") == 0) {
                    fail(2, "Error: a birth-death tree needs --root-age");
                }
                if (!(rootAge > 0.0) || !std::isfinite(rootAge)) {
                    fail(2, "Error: --root-age must be a positive number");
                }
                newick = simulateBirthDeathTree(
                    names, taxaFile, BirthDeathProcess(diversification, turnover, sampling),
                    rootAge, choice);
            }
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
            std::optional<ChosenModel> chosen;
            if (alignment->count("--model") > 0) chosen = chooseModel(model, gammaRates);
            try {
                const std::unique_ptr<Alignment> a = simulateAlignment(
                    treeFile, sites, clockRate, chosen ? &*chosen : nullptr, choice);
                writeOutput(output, [&](std::ostream& out) { writePhylip(out, *a); });
            } catch (const std::bad_alloc&) {  // a matrix within the limits may still not fit
                fail(1, "Error: out of memory for an alignment of " + std::to_string(sites) +
                            " sites along the tree of \"" + treeFile + "\"");
            }
        }
    } catch (const Failure& f) {
        std::cerr << f.message << std::endl;
        return f.status;
    }
    return 0;
}
