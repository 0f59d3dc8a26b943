// quorvanta-mcmc: samples trees, node ages, the birth rate and (when asked) the clock rate from
// their joint posterior given an alignment.
//
//   quorvanta-mcmc [options] ALIGNMENT.phy
//
// Exit status: 0 done, 1 a bad or unreadable input or an unwritable output, 2 a bad command
// line, 130 after SIGINT or SIGTERM (with a checkpoint to resume from).

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "AnalysisFile.h"
#include "CommandLine.h"
#include "data/Alignment.h"
#include "output/CheckpointDocument.h"
#include "output/NumberText.h"
#include "priors/PriorDistribution.h"
#include "priors/PriorParser.h"
#include "sampling/AnalysisInput.h"
#include "sampling/Chain.h"
#include "sampling/ChainRunner.h"
#include "sampling/PartitionPlan.h"
#include "sampling/CladeLog.h"
#include "sampling/RunSettings.h"
#include "sampling/StartTree.h"
#include "sampling/SubstitutionParameters.h"
#include "substitution/ModelNotation.h"
#include "tree/TimeTree.h"
#include "util/MessageText.h"
#include "util/Sha256.h"

namespace {

// Besides naming the parser and opening the notes on standard error, this text goes into the run's
// record as the program's name.
const char* const kProgram = "quorvanta-mcmc";

// Carries a finished message, "Error: " included, from a check of the options to the handler at
// the end of main's first try block, which prints it and returns 2. Nothing later in main catches
// this type, so the checks after that block print their message and return a status themselves.
struct UsageError {
    std::string message;
};

// Converts the values of --birth-rate-prior and --clock-rate, which are taken as text so that the
// message can quote what was typed. Zero is refused as well as negative and infinite values: "0.5"
// gives 0.5, while "0" throws. It may only be called inside the try block that catches UsageError.
double positiveNumber(const std::string& text, const std::string& option) {
    double value = 0.0;
    if (!NumberText::parse(text, value) || !std::isfinite(value) || !(value > 0.0)) {
        throw UsageError{"Error: " + option + " expects a positive number, found \"" + text + "\""};
    }
    return value;
}

// A shell word for the resume line: itself when plain, else in single quotes.
std::string shellWord(const std::string& word) {
    // An empty word counts as not plain and comes out as '', because a bare empty word would
    // vanish from the command line and shift the arguments after it.
    bool plain = !word.empty();
    for (char c : word) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '/' ||
                        c == ',' || c == '=' || c == ':';
        plain = plain && ok;
    }
    if (plain) return word;
    std::string out = "'";
    // A shell cannot escape a quote inside single quotes, so each one closes the quoted part, adds
    // an escaped quote and opens a new part: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The seed of the run a checkpoint belongs to, for a resume that does not repeat --seed.
bool checkpointSeed(const std::string& path, uint32_t& seed, std::string& message) {
    // The bytes are read as they stand, with no line-end translation, and passed whole to the
    // checkpoint parser. Each failure below fills message and returns false, and the caller then
    // ends with status 1.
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
    // The whole text must be one number that fits 32 bits. "12x" stops before the end,
    // "4294967296" is out of range and "-1" is not accepted for an unsigned type. Zero is refused
    // as well, in keeping with the range of --seed.
    const char* end = value.data() + value.size();
    const auto parsed = std::from_chars(value.data(), end, seed);
    if (parsed.ec != std::errc() || parsed.ptr != end || seed == 0) {
        message = "Error: \"" + path + "\": the checkpoint holds no valid seed";
        return false;
    }
    return true;
}

}  // namespace

// Runs in stages that depend on each other: declare the options, merge in an analysis file, parse,
// check the values, read the alignment, resolve partitions and calibrations against it, get a
// start tree, settle the seed, write down the settings, then run the chains. Everything gathers in
// the one RunSettings object. Taxon names and site ranges can be checked only once the alignment
// is read, which is why some mistakes on the command line are reported late, still with status 2.
int main(int argc, char** argv) {
    CLI::App app{
        "Samples rooted time trees (topology and node ages), the birth rate and the clock rate "
        "from their joint posterior given a DNA alignment: a substitution and site model from "
        "Jukes-Cantor to GTR+G+I, a strict clock, a Yule or birth-death tree prior.",
        kProgram};
    app.footer(Chain::describeMoves());
    RunSettings s;
    CommandLine line(app);
    // addCount writes into long long, so these three are held here and narrowed to the settings'
    // own types only after their ranges are checked. Narrowing first could turn a value that is
    // too large into one that passes.
    long long seed = 0, chains = s.chains, threads = s.threads;
    // These stay text until after parsing: the clock rate may be the word "estimate", the root age
    // is a pair, and the messages quote the value as typed.
    std::string treePrior = "yule", birthRatePrior = "1", clockRate = "1", rootAge;
    std::string model = "JC", gammaRates = "mean";
    // partitionPriors gets those --prior texts that cannot be read until the partitions are known;
    // the loop over priors below moves them there.
    std::vector<std::string> priors, partitionPriors;
    // The alignment may also come from an analysis file. That satisfies required() because the
    // file's entries are merged into the arguments before the parser sees them.
    app.add_option("alignment", s.alignmentFile,
                   "the alignment: NEXUS (from #NEXUS), FASTA (from '>') or PHYLIP, told apart by "
                   "its first bytes")
        ->required();
    app.add_option("--tree", s.treeFile,
                   "start tree (Newick, first tree, tips matched to rows by name); default "
                   "UPGMA on Jukes-Cantor distances");
    app.add_flag("--require-ultrametric", s.requireUltrametric,
                 "refuse a start tree that is not ultrametric instead of starting from it with "
                 "every tip moved to age 0");
    app.add_option("--model", model,
                   "substitution and site model in IQ-TREE's notation: JC, F81, K80 (K2P), HKY "
                   "(HKY85), TN93 (TN) or GTR, then +G or +Gk (k Gamma categories, 2 to 16), "
                   "+I (invariable sites), +F (the alignment's base frequencies: counts of A, "
                   "C, G and T over all rows, an ambiguity code shared evenly among its states, "
                   "N, ? and - not counted), +FQ (equal), +FO (estimated, the default for F81, "
                   "HKY, TN93 and GTR) or +F{A,C,G,T}; values in braces fix a parameter: "
                   "HKY{kappa}, TN93{kappa_AG,kappa_CT}, GTR{AC,AG,AT,CG,CT} (GT = 1), +G4{alpha}, "
                   "+I{p}")
        ->capture_default_str();
    app.add_option("--gamma-rates", gammaRates,
                   "mean: each Gamma category's rate is its interval's mean (MrBayes, IQ-TREE, "
                   "phangorn); median: its middle quantile, rescaled to mean 1 (BEAST 2)")
        ->check(CLI::IsMember({"mean", "median"}))
        ->capture_default_str();
    // allow_extra_args(false) makes each --prior take a single word. Without it a list option goes
    // on taking words, and in "--prior alpha=exponential(1) data.phy" the alignment would be
    // swallowed as a second prior. TakeAll keeps every use of the option, and the record below
    // also relies on that policy to tell which options are lists.
    app.add_option(
           "--prior", priors,
           "NAME=DISTRIBUTION(ARGS): the prior of a parameter (repeatable). NAME: "
           "birth_rate (Yule, branch-exponential), diversification and turnover (birth-death), "
           "and the model's kappa, kappa_AG, kappa_CT, rates (the six GTR "
           "exchangeabilities, summing to 1), frequencies, alpha, pinv; DISTRIBUTION: " +
               [] {
                   // The help text is put together from the list of kinds, so a distribution added
                   // to that list appears here without an edit.
                   std::string text;
                   for (PriorDistribution::Kind k : PriorDistribution::kinds()) {
                       text += std::string(text.empty() ? "" : "; ") +
                               PriorDistribution::densityText(k);
                   }
                   return text;
               }() +
               ". Defaults: kappa ~ lognormal(1,1.25), rates ~ dirichlet(1,1,1,1,1,1), "
               "frequencies ~ dirichlet(1,1,1,1), alpha ~ exponential(1), pinv ~ "
               "uniform(0,1), birth_rate ~ exponential(1), diversification ~ exponential(1), "
               "turnover ~ uniform(0,1); birth_rate takes an exponential or a gamma; a "
               "turnover's prior is cut to [0, 1), a diversification rate's to (0, inf)")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--tree-prior", treePrior,
                   "yule (pure birth at the birth rate), branch-exponential (every branch "
                   "exponential at the birth rate) or birth-death (net diversification rate "
                   "r = birth - death > 0, turnover a = death / birth in [0, 1), sampling "
                   "proportion rho; conditioned on the number of tips, the time of origin "
                   "integrated out, as BEAST 2's BirthDeathGernhard08)")
        ->check(CLI::IsMember({"yule", "branch-exponential", "birth-death"}))
        ->capture_default_str();
    std::string samplingProportion = "1";
    app.add_option("--sampling-proportion", samplingProportion,
                   "RHO in (0, 1]: the proportion of the living species the alignment samples "
                   "(birth-death prior)")
        ->capture_default_str();
    app.add_option("--birth-rate-prior", birthRatePrior,
                   "rate of the exponential prior on the birth rate")
        ->capture_default_str();
    app.add_option("--clock-rate", clockRate,
                   "fixed clock rate, or \"estimate\" (uniform prior on [0, 100])")
        ->capture_default_str();
    app.add_option("--root-age", rootAge, "LO,HI: a uniform prior on the root's age");
    app.add_flag("--sample-prior", s.samplePrior,
                 "run without the likelihood (the alignment is still read and checked, and +F "
                 "still takes its frequencies): the chains sample the prior that the tree prior, "
                 "the calibration and the model's priors induce together; the likelihood column "
                 "is 0");
    app.add_flag("--fix-topology", s.fixTopology, "keep the start topology (ages still move)");
    app.add_flag("--fix-tree", s.fixTree,
                 "keep the start tree whole: only the birth rate (and an estimated clock rate) "
                 "move");
    line.addCount(app, "--iterations", s.iterations, "number of states after state 0 (1e6 is read)",
                  true);
    line.addCount(app, "--sample-every", s.sampleEvery, "log every K-th state", true);
    // No default is shown because it depends on another option; treesEveryIterations() resolves it
    // when the record is written.
    line.addCount(app, "--trees-every", s.treesEvery,
                  "write the tree of every K-th state (default: --sample-every)");
    line.addCount(app, "--burnin", s.burnin,
                  "tuning iterations (default 10 % of the iterations); step sizes frozen after");
    // The variable stays 0 when the option is left out. Whether a seed was given is asked of the
    // parser, not read from the value.
    line.addCount(app, "--seed", seed, "1 to 4294967295; default a random seed, printed");
    line.addCount(app, "--chains", chains, "independent chains in parallel threads", true);
    line.addCount(
        app, "--threads", threads,
        "threads for one chain's likelihood, under every model; they share it from 2,000 "
        "site patterns (narrower: one thread is faster; measured 2026-12-26 on 2 cores of an AMD "
        "EPYC virtual machine), and only while measured faster than one thread",
        true);
    app.add_option("--out", s.out, "prefix of the outputs PREFIX.log, .trees, .checkpoint")
        ->capture_default_str();
    app.add_flag("--overwrite", s.overwrite, "allow replacing existing outputs");
    app.add_flag("--resume", s.resume, "continue from PREFIX.checkpoint");
    app.add_flag("--quiet", s.quiet, "no progress lines");
    std::vector<std::string> calibrations;
    app.add_option("--calibration", calibrations,
                   "NAME=TAXON,TAXON,...:DISTRIBUTION(ARGS)[,free]: the age of the taxa's most "
                   "recent common ancestor has that density (the grammar of --prior, with "
                   "offset= for exponential, lognormal and gamma; ALL for every taxon), and the "
                   "taxa form a clade of their own unless free; repeatable. The joint prior is "
                   "the tree prior times the calibrations' densities, so the marginal prior of a "
                   "calibrated age is not the density typed: --sample-prior shows it. Logged as "
                   "age(NAME)")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    std::vector<std::string> constraints;
    app.add_option("--constraint", constraints,
                   "NAME=TAXON,TAXON,...: the taxa form a clade of their own in every tree "
                   "(prior 0 elsewhere), without a date; logged as age(NAME); repeatable")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    std::string calibrationFile;
    app.add_option("--calibrations", calibrationFile,
                   "FILE: one --calibration per line (NAME=TAXA:DISTRIBUTION[,free]); blank lines "
                   "and lines starting with # are passed over; a mistake names the file and line "
                   "(exit 1)");
    std::vector<std::string> partitionTexts;
    app.add_option("--partition", partitionTexts,
                   "NAME=RANGES:MODEL: the sites RANGES (1-based, inclusive: 1-999\\3 every third "
                   "site, ranges and the alignment's CHARSET names joined by commas) form a "
                   "partition with its own substitution and site model (the --model notation) and "
                   "a relative rate NAME.rate; one tree and one clock for all, the rates' mean "
                   "weighted by sites 1; its parameters are logged and take --prior as "
                   "NAME.PARAMETER (NAME.kappa=...); repeatable")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    std::string partitionFile;
    app.add_option("--partitions", partitionFile,
                   "FILE: one --partition per line (# comments), or IQ-TREE's NEXUS partition "
                   "file (charset NAME = RANGES; and charpartition NAME = MODEL:SET, ...;)");
    bool partitionCharsets = false;
    app.add_flag("--partition-charsets", partitionCharsets,
                 "every CHARSET of the NEXUS alignment is a partition under --model");
    std::string partitionRest;
    app.add_option("--partition-rest", partitionRest,
                   "NAME:MODEL: the sites of no other partition form this one (without it such "
                   "sites are an error)");
    bool fixPartitionRates = false;
    app.add_flag("--fix-partition-rates", fixPartitionRates,
                 "keep every partition's relative rate at 1");
    std::vector<std::string> loggedClades;
    app.add_option("--log-clade", loggedClades,
                   "NAME=TAXON,TAXON,...: log the age of the taxa's most recent common ancestor "
                   "as age(NAME) and whether they form a clade of their own as monophyletic(NAME) "
                   "(1 or 0), without any prior on them; repeatable")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    std::string analysisFile;
    // By the time the parser sets this variable the file has already been read: the scan of the
    // raw words below finds its name first. The option is declared so that the parser accepts it
    // and lists it in --help.
    app.add_option("--analysis", analysisFile,
                   "FILE: options from a TOML file, each key an option's name without its dashes "
                   "(iterations = 1000000, model = \"HKY+G4\", fix-topology = true, prior = "
                   "[\"alpha=exponential(0.5)\"], alignment = \"data.nex\"); options on the "
                   "command line override the file's. Every run writes PREFIX.analysis.toml, "
                   "everything it ran with, which --analysis repeats bit for bit (with another "
                   "--out) and --resume checks");
    std::vector<std::string> weights;
    app.add_option("--weight", weights,
                   "NAME=W: move NAME gets weight W (0 leaves it out); repeatable")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

    // The analysis file's options go before the command line's, its alignment after them, each
    // left out where the command line gives the same option.
    std::vector<std::string> words(argv + 1, argv + argc);
    // The file must be read before parsing, since its entries become arguments, so its name is
    // looked for by hand in both spellings, "--analysis FILE" and "--analysis=FILE" (11 characters
    // before the name). A later use replaces an earlier one here, and words after "--" are not
    // options.
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--") break;
        if (words[i] == "--analysis" && i + 1 < words.size()) analysisFile = words[i + 1];
        if (words[i].rfind("--analysis=", 0) == 0) analysisFile = words[i].substr(11);
    }
    if (!analysisFile.empty()) {
        std::vector<AnalysisFile::Entry> entries;
        std::string message;
        if (!AnalysisFile::read(analysisFile, app, entries, message)) {
            std::cerr << message << '\n';
            return 2;
        }
        // An option that may be given once would be refused as given twice if it stood both in the
        // file and on the command line. Knowing the typed keys first lets the file's entry be
        // dropped, and that is how the command line overrides it.
        const std::vector<std::string> given = AnalysisFile::givenKeys(app, words);
        // The last argument chooses between the file's options (false) and its alignment (true).
        // Because the options stand in front, a "--" typed on the command line cannot turn them
        // into positional words, and the alignment at the end is still positional after one.
        std::vector<std::string> merged = AnalysisFile::arguments(entries, given, false);
        merged.insert(merged.end(), words.begin(), words.end());
        const std::vector<std::string> positional = AnalysisFile::arguments(entries, given, true);
        merged.insert(merged.end(), positional.begin(), positional.end());
        words = merged;
    }
    // The parser expects the program's name in the first place. The other pointers lead into the
    // strings of words, so that vector must stay unchanged until parse returns.
    std::vector<const char*> arguments{argv[0]};
    for (const std::string& w : words) arguments.push_back(w.c_str());
    const int status = line.parse(static_cast<int>(arguments.size()), arguments.data());
    if (status >= 0) return status;

    try {
        // The count includes a seed that came from an analysis file, because the parser saw the
        // merged words. The choice of a seed and the resume command below both depend on this
        // flag.
        s.seedGiven = app.count("--seed") > 0;
        if (s.seedGiven && !(seed >= 1 && seed <= 4294967295LL))
            throw UsageError{"Error: --seed must be from 1 to 4294967295"};
        // Without --seed this stores 0 for now. The real seed is read from a checkpoint or drawn
        // further down, before the record and the runner need it.
        s.seed = static_cast<uint32_t>(seed);
        // The option's check lets three names through, so the last branch can only mean
        // branch-exponential. A new name in that check needs a branch here, or it would silently
        // become this one.
        s.model.treePrior = treePrior == "yule"          ? ModelSettings::TreePrior::kYule
                            : treePrior == "birth-death" ? ModelSettings::TreePrior::kBirthDeath
                                                         : ModelSettings::TreePrior::kBranchExponential;
        const bool birthDeath = s.model.birthDeath();
        if (app.count("--sampling-proportion") > 0) {
            double rho = 0.0;
            // Written as a negated range, the test also refuses "nan", for which both comparisons
            // are false. 0 is refused and 1 is accepted.
            if (!NumberText::parse(samplingProportion, rho) || !(rho > 0.0 && rho <= 1.0)) {
                throw UsageError{"Error: --sampling-proportion expects a number in (0, 1], found \"" +
                                 MessageText::controlBytesEscaped(samplingProportion) + "\""};
            }
            // The other tree priors sample every species (a run's record gives them 1).
            if (!birthDeath && rho != 1.0) {
                throw UsageError{
                    "Error: --sampling-proportion below 1 belongs to --tree-prior birth-death"};
            }
            s.model.samplingProportion = rho;
        }
        // (A run's record gives every run the default 1.)
        if (birthDeath && app.count("--birth-rate-prior") > 0 && birthRatePrior != "1") {
            throw UsageError{
                "Error: --birth-rate-prior belongs to the Yule and branch-exponential priors; "
                "the birth-death prior takes --prior diversification=... and turnover=..."};
        }
        // This is the rate of the default exponential prior; a --prior birth_rate in the loop
        // below overwrites it.
        s.model.birthRatePriorRate = positiveNumber(birthRatePrior, "--birth-rate-prior");
        std::string why;
        const std::optional<ModelNotation> notation = ModelNotation::parse(model, why);
        if (!notation) throw UsageError{"Error: " + why};
        if (!notation->note().empty()) std::cerr << kProgram << ": " << notation->note() << '\n';
        // The settings keep the notation's own text, not the typed one. Partitions made from
        // character sets take their model from this value.
        s.model.substitutionModel = notation->text();
        // The option's check allows two words, so false here means "mean".
        s.model.medianGammaRates = gammaRates == "median";
        std::vector<PriorParser::Target> targets = SubstitutionParameters::priorTargets(*notation);
        // The three tree-prior parameters are accepted whatever tree prior is chosen. One that
        // does not fit then gets a message naming the tree prior it belongs to, where leaving it
        // out of the list would make it an unknown name.
        targets.push_back({"birth_rate", 1});
        targets.push_back({"diversification", 1});
        targets.push_back({"turnover", 1});
        // Holds the parameter names met so far, as the parser returns them, so that a second prior
        // for a parameter is refused even when its distribution differs.
        std::set<std::string> named;
        for (const std::string& text : priors) {
            // NAME.PARAMETER belongs to a partition, read once the partitions are known.
            // With partitions every model parameter's prior is.
            const std::size_t eq = text.find('=');
            const std::string target = eq == std::string::npos ? text : text.substr(0, eq);
            const bool partitioned =
                !partitionTexts.empty() || !partitionFile.empty() || partitionCharsets;
            // Only the part before "=" is searched for a dot, since the arguments may hold decimal
            // points. "a.kappa=lognormal(1,1.25)" is put aside, and so is a plain "kappa=..." once
            // there are partitions, to be refused later for naming none. "birth_rate=..." is read
            // here in either case, because the partitions share one tree. Text without "=" goes on
            // to the parser, which words the message.
            if (eq != std::string::npos &&
                (target.find('.') != std::string::npos ||
                 (partitioned && target != "birth_rate" && target != "diversification" &&
                  target != "turnover"))) {
                partitionPriors.push_back(text);
                continue;
            }
            const PriorParser::Result r = PriorParser::parse(text, targets);
            if (!r.assignment) throw UsageError{"Error: " + r.message};
            const PriorDistribution& d = r.assignment->distribution;
            const std::string& name = r.assignment->name;
            if (!named.insert(name).second) {
                throw UsageError{"Error: --prior gives the prior of " + name +
                                 " twice; give it once"};
            }
            if (name == "diversification" || name == "turnover") {
                if (!birthDeath) {
                    throw UsageError{"Error: --prior " + MessageText::controlBytesEscaped(text) +
                                     ": " + name + " belongs to --tree-prior birth-death"};
                }
                (name == "turnover" ? s.model.turnoverPrior : s.model.diversificationPrior) = d;
                continue;
            }
            if (name == "birth_rate" && birthDeath) {
                throw UsageError{"Error: --prior " + MessageText::controlBytesEscaped(text) +
                                 ": the birth-death prior has no birth rate; it takes "
                                 "diversification and turnover"};
            }
            if (r.assignment->name != "birth_rate") {
                // The prior is stored as text rebuilt from the parsed distribution, so the
                // settings hold one form of it however it was typed.
                s.model.parameterPriors.push_back(r.assignment->name + "=" + d.text());
                continue;
            }
            if (app.count("--birth-rate-prior") > 0) {
                throw UsageError{
                    "Error: --prior birth_rate and --birth-rate-prior give the same "
                    "prior twice; give one of the two"};
            }
            // The sampler works with a rate, while the distributions are typed with a mean or a
            // scale, hence the reciprocals: exponential(2) gives rate 0.5, and gamma(2,0.5) gives
            // shape 2 and rate 2. The exponential branch leaves the shape at its preset value. An
            // offset would take the prior out of the Gamma family that the direct draws need, so
            // it falls through to the error.
            if (d.kind() == PriorDistribution::Kind::kExponential && d.offset() == 0.0) {
                s.model.birthRatePriorRate = 1.0 / d.arguments()[0];
            } else if (d.kind() == PriorDistribution::Kind::kGamma && d.offset() == 0.0) {
                s.model.birthRatePriorShape = d.arguments()[0];
                s.model.birthRatePriorRate = 1.0 / d.arguments()[1];
            } else {
                throw UsageError{"Error: --prior " + text +
                                 ": the birth rate takes an exponential or a gamma prior without "
                                 "an offset (its draws come from the Gamma full conditional)"};
            }
        }
        if (clockRate == "estimate") {
            s.model.estimateClock = true;
            // Only a starting value: when UPGMA's tree has to be rescaled to fit --root-age, the
            // rate is rescaled with it further down.
            s.model.clockRate = 1.0;
        } else {
            s.model.clockRate = positiveNumber(clockRate, "--clock-rate");
        }
        if (!rootAge.empty()) {
            // The text is split at its first comma. "0,5" passes, "5,5" fails because the interval
            // would have no width, and an infinite end is refused since a uniform density over it
            // could not be normalised.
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
        // The value is checked only when the option was given, because the preset one need not be
        // a valid interval; it means that the interval is still to be resolved. The same holds for
        // --burnin below.
        if (app.count("--trees-every") > 0 && s.treesEvery < 1) {
            throw UsageError{"Error: --trees-every must be at least 1"};
        }
        // The upper end is allowed: with 1000 iterations, --burnin 1000 passes and 1001 does not.
        if (app.count("--burnin") > 0 && (s.burnin < 0 || s.burnin > s.iterations)) {
            throw UsageError{"Error: --burnin must be from 0 to the number of iterations"};
        }
        // Tested while still long long, so the two casts below cannot lose anything.
        if (chains < 1 || chains > 1000) throw UsageError{"Error: --chains must be from 1 to 1000"};
        if (threads < 1 || threads > 1024) {
            throw UsageError{"Error: --threads must be from 1 to 1024"};
        }
        s.chains = static_cast<int>(chains);
        s.threads = static_cast<unsigned>(threads);
        if (s.resume && s.overwrite) {
            throw UsageError{
                "Error: --resume continues the outputs and --overwrite replaces "
                "them; give one of the two"};
        }
        if (s.out.empty()) throw UsageError{"Error: --out must not be empty"};
        // The prefix is the start of the output names: a directory there would give the hidden
        // files DIR/.log, DIR/.trees and DIR/.checkpoint.
        std::error_code ignored;
        // The error code selects the overload that does not throw. A prefix naming nothing on
        // disk, the usual case, simply yields false. For an existing directory "runs" the message
        // suggests "runs/quorvanta".
        if (s.out.back() == '/' || std::filesystem::is_directory(s.out, ignored)) {
            throw UsageError{
                "Error: --out expects a prefix of file names (PREFIX.log, "
                "PREFIX.trees, PREFIX.checkpoint), found the directory \"" +
                s.out + "\"; give a name inside it, such as \"" + s.out +
                (s.out.back() == '/' ? "" : "/") + "quorvanta\""};
        }
        // The text is split at its first "=", the name must not be empty, and zero is a valid
        // weight. Whether a move of that name exists is not looked up here, so the names go into
        // the settings as typed.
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

    // From here on the inputs are read, and the status tells where a mistake lies: 1 for the
    // contents of a file, 2 for something typed on the command line. The character sets come out
    // of the same reading and serve to resolve the names used in partition ranges.
    std::unique_ptr<Alignment> alignment;
    std::string message;
    std::vector<CharacterSet> characterSets;
    if (!AnalysisInput::readAlignmentFile(s.alignmentFile, alignment, characterSets, message)) {
        std::cerr << message << '\n';
        return 1;
    }
    // The partitions: of the command line, the file, the alignment's sets, then the rest.
    {
        // The site count is needed to resolve the ranges. parts refers to the list inside the
        // settings, so what is appended below is already in its final place.
        const std::size_t sites = alignment->getNumberOfSites();
        std::vector<ModelSettings::Partition>& parts = s.model.partitions;
        std::string why;
        for (const std::string& text : partitionTexts) {
            ModelSettings::Partition p;
            if (!PartitionPlan::parse(text, sites, characterSets, p, why)) {
                std::cerr << "Error: --partition " << why << '\n';
                return 2;
            }
            parts.push_back(p);
        }
        if (!partitionFile.empty()) {
            // The file's partitions go into a list of their own first and are appended only after
            // the whole file was read without a mistake.
            std::vector<ModelSettings::Partition> fromFile;
            if (!PartitionPlan::readFile(partitionFile, sites, characterSets,
                                         s.model.substitutionModel, fromFile, why)) {
                std::cerr << "Error: " << why << '\n';
                return 1;
            }
            parts.insert(parts.end(), fromFile.begin(), fromFile.end());
        }
        if (partitionCharsets) {
            if (characterSets.empty()) {
                std::cerr << "Error: --partition-charsets: " << MessageText::fileName(s.alignmentFile)
                          << " defines no CHARSET\n";
                return 2;
            }
            for (const CharacterSet& c : characterSets) {
                ModelSettings::Partition p;
                p.name = c.name;
                p.model = s.model.substitutionModel;
                p.sites = c.sites;
                p.text = "charset:" + c.name;
                // The name becomes the prefix in NAME.PARAMETER, which is split at its first dot
                // below. A set called "a.b" could not be addressed there: "a.b.kappa" would be
                // read as parameter "b.kappa" of a partition "a".
                if (!PartitionPlan::isPlainName(p.name)) {
                    std::cerr << "Error: --partition-charsets: the CHARSET name "
                              << MessageText::quoted(c.name)
                              << " is not a plain word (letters, digits, '_' and '-')\n";
                    return 2;
                }
                parts.push_back(p);
            }
        }
        // These options have nothing to act on without partitions, and ignoring them would hide a
        // mistake. A prior such as "a.kappa=..." reaches this test because its dot had it put
        // aside although no partition option was given. Where several apply, only the first is
        // named.
        if (parts.empty() && (!partitionRest.empty() || fixPartitionRates ||
                              !partitionPriors.empty())) {
            std::cerr << "Error: " << (!partitionRest.empty()   ? "--partition-rest"
                                       : fixPartitionRates      ? "--fix-partition-rates"
                                                                : "--prior " + partitionPriors[0])
                      << " belongs to a partitioned analysis (--partition, --partitions or "
                         "--partition-charsets)\n";
            return 2;
        }
        if (!parts.empty()) {
            // Has to come before the two loops below, so that the partition made from
            // --partition-rest is in the list when the models are checked and the priors are
            // matched to names.
            if (!PartitionPlan::complete(parts, partitionRest, sites, why)) {
                std::cerr << "Error: " << why << '\n';
                return 2;
            }
            if (!s.model.parameterPriors.empty()) {
                std::cerr << "Error: --prior " << s.model.parameterPriors[0]
                          << ": with partitions a parameter's prior names its partition "
                             "(NAME.PARAMETER=...)\n";
                return 2;
            }
            for (ModelSettings::Partition& p : parts) {
                std::string notationWhy;
                const std::optional<ModelNotation> notation =
                    ModelNotation::parse(p.model, notationWhy);
                if (!notation) {
                    std::cerr << "Error: partition " << p.name << ": " << notationWhy << '\n';
                    return 2;
                }
                // Replaces the typed model with the notation's own text, as was done for --model.
                p.model = notation->text();
            }
            std::set<std::string> named;
            for (const std::string& text : partitionPriors) {
                const std::size_t dot = text.find('.');
                // A dot after the "=" belongs to a number and not to a name. In
                // "kappa=lognormal(1,1.25)" the first dot is at position 19 and the "=" at 5, so
                // the text names no partition and is refused.
                if (dot == std::string::npos || dot > text.find('=')) {
                    std::cerr << "Error: --prior " << MessageText::controlBytesEscaped(text)
                              << ": with partitions a parameter's prior names its partition "
                                 "(NAME.PARAMETER=...)\n";
                    return 2;
                }
                const std::string name = text.substr(0, dot);
                auto found = std::find_if(parts.begin(), parts.end(),
                                          [&](const ModelSettings::Partition& p) {
                                              return p.name == name;
                                          });
                if (found == parts.end()) {
                    std::cerr << "Error: --prior " << MessageText::controlBytesEscaped(text)
                              << ": there is no partition " << MessageText::quoted(name) << '\n';
                    return 2;
                }
                std::string notationWhy;
                // Dereferenced below without a test. That relies on the loop above, which has
                // parsed each partition's model and stored its text in a form that parses again.
                const std::optional<ModelNotation> notation =
                    ModelNotation::parse(found->model, notationWhy);
                // The allowed names come from this partition's own model, so a prior for kappa can
                // be right for one partition and a mistake for another. The parser sees the text
                // without its prefix.
                const PriorParser::Result r = PriorParser::parse(
                    text.substr(dot + 1), SubstitutionParameters::priorTargets(*notation));
                if (!r.assignment) {
                    // The first word of the parser's message is dropped and written anew with the
                    // partition's name in front of the parameter. If the message held no space,
                    // npos + 1 would wrap to 0 and the message would be printed whole.
                    std::cerr << "Error: --prior " << name << "." << r.message.substr(r.message.find(' ') + 1)
                              << '\n';
                    return 2;
                }
                // The key includes the partition: "a.kappa" and "b.kappa" may both be given,
                // "a.kappa" only once.
                if (!named.insert(name + "." + r.assignment->name).second) {
                    std::cerr << "Error: --prior gives the prior of " << name << "."
                              << r.assignment->name << " twice; give it once\n";
                    return 2;
                }
                found->priors.push_back(r.assignment->name + "=" +
                                        r.assignment->distribution.text());
            }
            s.model.fixPartitionRates = fixPartitionRates;
        }
    }
    // The calibrations and constraints of the command line, then those of the file, each
    // checked against the ones before it.
    struct Entry {
        std::string text, where;  // where: the option, or the file's line
        // True for a calibration, whose text has a density after a colon; false for a constraint,
        // which is only a name and its taxa.
        bool dated;
        int status;  // of a mistake: 2 on the command line, 1 in a file
    };
    // Both options and the file feed one list, so a clash between, say, a constraint and a line of
    // the file is found by the same loop. The later of the two entries is the one blamed, and its
    // status is returned.
    std::vector<Entry> entries;
    for (const std::string& text : calibrations)
        entries.push_back({text, "--calibration", true, 2});
    for (const std::string& text : constraints) entries.push_back({text, "--constraint", false, 2});
    if (!calibrationFile.empty()) {
        std::ifstream in(calibrationFile, std::ios::binary);
        if (!in) {
            std::cerr << "Error: cannot open the calibrations "
                      << MessageText::fileName(calibrationFile) << "\n";
            return 1;
        }
        std::string line;
        // The number rises for skipped lines too, so a message gives the line an editor would
        // show.
        for (unsigned long long number = 1; std::getline(in, line); ++number) {
            // getline leaves the carriage return of a Windows line end in place, where it would
            // otherwise become part of the density's text.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t first = line.find_first_not_of(" \t");
            if (first == std::string::npos || line[first] == '#') continue;
            const std::size_t last = line.find_last_not_of(" \t");
            // Cuts the blanks at both ends. With two blanks before "a=b" and one after it, first
            // is 2, last is 4 and the length is 3. A character other than a blank was found above,
            // so last is valid.
            entries.push_back({line.substr(first, last + 1 - first),
                               MessageText::location(calibrationFile, number) + "calibration", true,
                               1});
        }
        // The loop ends in the same way at the end of the file and on a read error. Without this
        // test a file that failed halfway would pass for a shorter one, and its remaining
        // calibrations would be missing from the prior.
        if (in.bad()) {
            std::cerr << "Error: reading " << MessageText::fileName(calibrationFile) << " failed\n";
            return 1;
        }
    }
    for (const Entry& e : entries) {
        // The first colon divides the clade from its density: "crown=A,B:uniform(1,2)" gives
        // "crown=A,B" and "uniform(1,2)". For a constraint the position is npos, and substr(0,
        // npos) below then passes on the whole text.
        const std::size_t colon = e.dated ? e.text.find(':') : std::string::npos;
        CladeLog::Clade clade;
        if (e.dated && colon == std::string::npos) {
            std::cerr << "Error: " << e.where
                      << " expects NAME=TAXON,TAXON,...:DISTRIBUTION(ARGS), found \""
                      << MessageText::controlBytesEscaped(e.text) << "\"\n";
            return e.status;
        }
        if (!CladeLog::parse(e.text.substr(0, colon), alignment->getTaxonNames(), clade, message,
                             e.where)) {
            std::cerr << message << '\n';
            return e.status;
        }
        ModelSettings::Calibration c;
        if (e.dated) {
            std::string density = e.text.substr(colon + 1);
            const std::string freeMark = ",free";
            // The mark has to be at the very end with something before it. "exponential(2),free"
            // loses the mark and leaves "exponential(2)", while a density of just ",free" is not
            // taken as marked and goes to the parser as it is.
            const bool isFree =
                density.size() > freeMark.size() &&
                density.compare(density.size() - freeMark.size(), std::string::npos, freeMark) == 0;
            if (isFree) density.erase(density.size() - freeMark.size());
            // The parser reads NAME=DISTRIBUTION, so the age gets a name for the occasion. On
            // failure the message is cut after its first ": " and starts with the clade's name,
            // which keeps the made-up one from the user.
            const PriorParser::Result r = PriorParser::parse("age=" + density, {{"age", 1}});
            if (!r.assignment) {
                const std::size_t cut = r.message.find(": ");
                std::cerr << "Error: " << e.where << " " << MessageText::fileName(clade.name)
                          << ": "
                          << (cut == std::string::npos ? r.message : r.message.substr(cut + 2))
                          << '\n';
                return e.status;
            }
            c.density = r.assignment->distribution;
            c.monophyletic = !isFree;
        }
        // A sorted copy, because taxa typed in another order are still the same clade and
        // set_intersection needs sorted ranges. The settings keep the tips in the order the parser
        // gave them.
        std::vector<int> sorted = clade.tips;
        std::sort(sorted.begin(), sorted.end());
        // A constraint holds its taxa together by definition; a calibration does so unless it was
        // marked free.
        const bool monophyletic = !e.dated || c.monophyletic;
        for (const ModelSettings::Calibration& other : s.model.calibrations) {
            std::vector<int> o = other.tips;
            std::sort(o.begin(), o.end());
            // Comes before the test for free calibrations, so two entries with the same name or
            // the same taxa are refused even when one of them is free.
            if (other.name == clade.name || o == sorted) {
                std::cerr << "Error: " << e.where << " " << MessageText::fileName(clade.name)
                          << (other.name == clade.name
                                  ? " is given twice"
                                  : " names the clade that " + MessageText::fileName(other.name) +
                                        " names")
                          << '\n';
                return e.status;
            }
            // Two clades kept in every tree must be nested or apart.
            if (!monophyletic || !other.monophyletic) continue;
            std::vector<int> shared;
            std::set_intersection(sorted.begin(), sorted.end(), o.begin(), o.end(),
                                  std::back_inserter(shared));
            // The overlap must be empty or equal to one of the two clades. {1,2} and {1,2,3} share
            // 2 taxa, all of the smaller one, and are nested; {1,2} and {3,4} share none. {1,2,3}
            // and {3,4} share 1, which is neither, and no tree can hold both.
            if (!shared.empty() && shared.size() != sorted.size() && shared.size() != o.size()) {
                std::cerr << "Error: " << e.where << " " << MessageText::fileName(clade.name)
                          << " and " << MessageText::fileName(other.name)
                          << " share taxa without one holding the other, so no tree has both as "
                             "clades"
                          << (e.dated || other.dated ? " (a free calibration may cross a clade)"
                                                     : "")
                          << '\n';
                return e.status;
            }
        }
        c.name = clade.name;
        c.tips = clade.tips;
        c.dated = e.dated;
        // The prefix keeps a constraint distinguishable from a calibration in the stored text.
        c.text = (e.dated ? "" : "constraint:") + e.text;
        s.model.calibrations.push_back(c);
    }
    for (const std::string& text : loggedClades) {
        CladeLog::Clade clade;
        if (!CladeLog::parse(text, alignment->getTaxonNames(), clade, message)) {
            std::cerr << message << '\n';
            return 2;
        }
        // Only names are compared: the same taxa may be logged under two names, and logged clades
        // may overlap freely since they put no condition on the tree.
        for (const CladeLog::Clade& other : s.loggedClades) {
            if (other.name == clade.name) {
                std::cerr << "Error: --log-clade " << MessageText::fileName(clade.name)
                          << " is given twice\n";
                return 2;
            }
        }
        s.loggedClades.push_back(clade);
    }
    TimeTree start;
    // A given tree is matched to the alignment's rows while it is read. What the reader merely
    // warns about is printed and the run goes on; a failure ends with status 1.
    if (!s.treeFile.empty()) {
        std::string warning;
        if (!AnalysisInput::readStartTreeFile(s.treeFile, *alignment, s.requireUltrametric, start,
                                              warning, message)) {
            std::cerr << message << '\n';
            return 1;
        }
        if (!warning.empty()) std::cerr << warning << '\n';
    } else {
        const std::size_t taxa = alignment->getNumberOfTaxa();
        // Checked before the clustering starts, because its cost grows steeply with the number of
        // taxa. A tree given with --tree is not held to this limit.
        if (taxa > StartTree::kMaximumTaxa) {
            std::cerr << "Error: \"" << s.alignmentFile << "\": " << taxa
                      << " taxa are too many for the UPGMA start tree (at most "
                      << StartTree::kMaximumTaxa << "); give a start tree with --tree\n";
            return 1;
        }
        // UPGMA that keeps the clades the calibrations and constraints hold.
        std::vector<std::vector<int>> kept;
        for (const ModelSettings::Calibration& c : s.model.calibrations) {
            // A free calibration dates its common ancestor without asking for a clade, so it must
            // not restrict how UPGMA joins the taxa.
            if (c.monophyletic) kept.push_back(c.tips);
        }
        start = StartTree::upgma(*alignment, s.model.clockRate, kept);
        // Taken before the tree is rescaled, since the correction of the clock rate below needs
        // the old height.
        const double h = start.height();
        // A tree whose root already lies in the interval, ends included, is left alone; otherwise
        // the root goes to the middle, away from both bounds.
        if (s.model.calibrated && !(h >= s.model.rootAgeLow && h <= s.model.rootAgeHigh)) {
            // Into the calibration; an estimated clock starts where the branches keep the
            // substitutions UPGMA found.
            const double target = 0.5 * (s.model.rootAgeLow + s.model.rootAgeHigh);
            StartTree::scaleHeight(start, target);
            // Rate times height stays what it was. With a height of 0.5, rate 1 and --root-age
            // 10,30 the target is 20 and the rate becomes 0.025, and 20 x 0.025 is again 0.5. A
            // fixed clock rate is the user's and is not changed.
            if (s.model.estimateClock) s.model.clockRate *= h / target;
        }
        // Into the calibrations' densities where UPGMA's ages lie outside them (a start tree
        // given with --tree is the user's, and is refused instead).
        StartTree::fitCalibrations(start, s.model.calibrations);
    }

    // Must be settled before the record below is made, because the record holds the seed. A
    // resumed run takes it from the first chain's checkpoint, whose path depends on the number of
    // chains.
    if (!s.seedGiven) {
        if (s.resume) {
            const std::string path = ChainRunner::outputPath(s.out, 1, s.chains, "checkpoint");
            if (!checkpointSeed(path, s.seed, message)) {
                std::cerr << message << '\n';
                return 1;
            }
        } else {
            std::random_device device;
            // Draws again on 0, which is outside the range --seed accepts, so the printed seed can
            // be given back to the tool.
            do {
                s.seed = static_cast<uint32_t>(device());
            } while (s.seed == 0);
            std::cerr << kProgram << ": seed " << s.seed << std::endl;
        }
    }

    // The record of everything the run is made of: every option as it stands after the defaults
    // were resolved (the seed, the burn-in and the tree interval included), the inputs' digests.
    {
        std::vector<std::pair<std::string, AnalysisFile::Value>> settings;
        for (const CLI::Option* option : app.get_options()) {
            const std::string key = AnalysisFile::keyOf(*option);
            // Left out are options without a key and the three that say how a run is started, not
            // what it computes.
            if (key.empty() || key == "analysis" || key == "resume" || key == "overwrite") continue;
            AnalysisFile::Value v;
            long long count = 0;
            // These three may have been left out or resolved since parsing, so their values come
            // from the settings. Taking them from the parser would leave a drawn seed out of the
            // record.
            if (key == "seed" || key == "burnin" || key == "trees-every") {
                v.kind = AnalysisFile::Value::Kind::kInteger;
                v.integer = key == "seed"     ? static_cast<long long>(s.seed)
                            : key == "burnin" ? s.burninIterations()
                                              : s.treesEveryIterations();
            } else if (line.countOf(option, count)) {
                v.kind = AnalysisFile::Value::Kind::kInteger;
                v.integer = count;
            } else if (AnalysisFile::isFlag(*option)) {
                v.kind = AnalysisFile::Value::Kind::kFlag;
                v.flag = option->count() > 0;
            } else if (option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll &&
                       !option->get_positional()) {
                v.kind = AnalysisFile::Value::Kind::kList;
                v.list = option->results();
            } else if (option->count() > 0) {
                // What was typed, or came from an analysis file, takes precedence; the default in
                // the next branch is there only for options declared with capture_default_str().
                v.text = option->results().front();
            } else if (!option->get_default_str().empty()) {
                v.text = option->get_default_str();
            } else {
                continue;  // not given, and no default: --tree, --root-age
            }
            settings.emplace_back(key, v);
        }
        std::vector<std::pair<std::string, std::string>> digests;
        // The record names inputs by path, and a path says nothing about contents, so each file
        // that was given also gets its digest. Optional files that were not given are empty names
        // and are skipped.
        for (const std::string& file : {s.alignmentFile, s.treeFile, calibrationFile, partitionFile}) {
            if (file.empty()) continue;
            std::string digest;
            if (!Sha256::ofFile(file, digest, message)) {
                std::cerr << message << '\n';
                return 1;
            }
            digests.emplace_back(file, "sha256:" + digest);
        }
        s.analysisRecord = AnalysisFile::record(
            std::string("The settings of a run of ") + kProgram +
                ", as it ran them (defaults included).\n" + kProgram +
                " --analysis THIS-FILE --out OTHER repeats the run bit for bit; --resume checks "
                "against it.",
            settings, digests, {{"name", kProgram}, {"version", QUORVANTA_VERSION}});
        const std::string path = ChainRunner::analysisPath(s.out);
        std::ifstream before(path, std::ios::binary);
        // Only a resumed run compares its inputs with the earlier record. Where no such record can
        // be opened, the comparison is skipped and the run goes on.
        if (s.resume && before) {
            std::ostringstream text;
            text << before.rdbuf();
            std::string changed;
            if (AnalysisFile::changedInput(text.str(), s.analysisRecord, changed)) {
                std::cerr << "Error: the input " << MessageText::fileName(changed)
                          << " is not the file the run began with (its SHA-256 differs from the "
                             "one \""
                          << path << "\" records); a resumed run continues on the same data\n";
                return 1;
            }
        }
    }

    // Built from the words as typed, not from the merged ones, so a run started with --analysis
    // names that file again and does not spell out its options.
    std::string command = shellWord(argv[0]);
    bool hasResume = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Dropped because --resume and --overwrite together are refused above.
        if (word == "--overwrite") continue;
        hasResume = hasResume || word == "--resume";
        command += " " + shellWord(word);
    }
    if (!hasResume) command += " --resume";
    // A drawn seed is on no command line, so it is added here; a run that was itself resumed can
    // find it in the checkpoint again. With seed 7, "quorvanta-mcmc --overwrite data.phy" becomes
    // "quorvanta-mcmc data.phy --resume --seed 7".
    if (!s.seedGiven && !s.resume) command += " --seed " + std::to_string(s.seed);

    try {
        ChainRunner runner(s, *alignment, start, std::cerr);
        runner.setResumeCommand(command);
        // Descriptor 2 is standard error, the same stream the runner was given for its messages.
        runner.setTerminal(::isatty(2) == 1);
        return runner.run();  // ChainRunner's statuses are the tool's exit statuses
    } catch (const std::bad_alloc&) {
        // The alignment is declared outside the try block, so its sizes can still be read after
        // the runner is gone.
        std::cerr << "Error: out of memory for an alignment of " << alignment->getNumberOfTaxa()
                  << " taxa and " << alignment->getNumberOfSites() << " sites\n";
        return 1;
    }
}
