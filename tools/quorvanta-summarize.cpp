// quorvanta-summarize: summarises the parameter logs and tree logs of a run.
//
//   quorvanta-summarize [--burnin F] [--format text|tsv] [--tracer FILE] [--plot FILE.svg]
//                       [--report FILE.html] [LOG...] [--trees FILE... [--summary-tree FILE]
//                       [--heights mean|median] [--tree-plot FILE.svg]]
//
//   quorvanta-summarize LOG... --prior-run PREFIX: beside the prior run PREFIX (its PREFIX.log,
//   or PREFIX.chain1.log, ...), the same analysis sampled without the data
//
// With --trees, the analysis record beside the first log (PREFIX.analysis.toml of
// PREFIX.log, PREFIX.chainK.log or PREFIX.trees) names the calibrated and constrained clades.
//
// Exit status: 0 on success, 2 for a bad command line, 1 for a file that cannot be read or
// written (standard output included), or a prior run over other tips.

#include <toml++/toml.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "summary/CalibratedClades.h"
#include "summary/HtmlReport.h"
#include "summary/ParameterTable.h"
#include "summary/ReportSections.h"
#include "summary/TracePlot.h"
#include "summary/TraceSummary.h"
#include "summary/TreeDiagram.h"
#include "summary/TreeLogReader.h"
#include "summary/TreeSample.h"
#include "summary/TreeSummary.h"

namespace {

// Turns the logs named on the command line into tables on standard output and, where asked, plot,
// tree and HTML files. Command-line mistakes are refused before a log is read; then the parameter
// logs become one table, a prior run is attached to it, and the tree logs become a tree summary
// and a summary tree. The tables are gathered in memory and printed in one write, and the files
// follow, so a failed file leaves the tables already printed. Helpers return false with a message
// filled in, or print it themselves, and main turns that into the exit status. Notes and errors go
// to standard error, which keeps the tables fit for scripts.
const char* const kDescription =
    "Summarises the parameter logs of a run: per parameter the number of samples, mean, "
    "standard deviation, median, 95% highest-posterior-density interval, effective sample size "
    "(Tracer's) and the fraction of steps that changed the value. Several logs are the chains "
    "of one analysis: their samples are pooled, and each parameter also gets the rank-normalised "
    "split R-hat and the bulk and tail ESS of Vehtari et al. (2021), flagged where R-hat > 1.01 "
    "or bulk ESS < 400, and a per-chain table.\n\n"
    "Logs: the program's log (no header: state, birth rate, clock rate) or a log with a header "
    "line of column names (quorvanta-mcmc, the --tracer copy, BEAST 2, MrBayes); every column "
    "after the state is summarised.\n\n"
    "--format tsv prints each table as tab-separated text with one header line and numbers in "
    "full precision, tables separated by a blank line. The parameter table's columns: "
    "parameter samples mean sd median hpd_low hpd_high ess rhat ess_bulk ess_tail (the last "
    "three empty for one chain, and where undefined); with several chains a second table: "
    "parameter chain file samples mean sd ess; with --trees the clade table (clade probability "
    "age_mean age_hpd_low age_hpd_high) and the credible set (topology count probability).\n\n"
    "--prior-run PREFIX compares the logs with a run of the same analysis without the data "
    "(quorvanta-mcmc --sample-prior): its PREFIX.log (or PREFIX.chain1.log, ...), with the same "
    "burn-in fraction, beside the posterior in every histogram, and its mean and 95% HPD in the "
    "table (tsv: prior_mean prior_hpd_low prior_hpd_high).\n\n"
    "With --trees, the calibrated and constrained clades named by PREFIX.analysis.toml beside "
    "the first log are tabled, marked in the summary tree and annotated in --summary-tree.\n\n"
    "--trees takes every name after it, so give the parameter logs first.";

// The size test comes first because the subtraction is unsigned: for "a" and ".log" it would wrap
// round to a huge position and compare would throw. A name equal to the suffix passes.
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads errno as it stands, so it belongs right after the failed call; a later library call may
// overwrite the value. Zero means that the failure set no error number.
std::string reason() { return errno != 0 ? std::strerror(errno) : "unknown error"; }

// Writes text to a file; on failure the message names the file and the system's reason.
bool writeFile(const std::string& fileName, const std::string& text, std::string& message) {
    // Clears what an earlier call may have left, so that the message does not blame this file for
    // an old error.
    errno = 0;
    // Binary mode keeps each newline as one byte on every platform. An existing file is emptied as
    // it is opened.
    std::ofstream out(fileName, std::ios::binary);
    if (!out) {
        message = "Error: cannot write \"" + fileName + "\": " + reason();
        return false;
    }
    out << text;
    // The text may still sit in the stream's buffer after the insertion; flushing makes a full
    // disk show here, where the failure can still be reported.
    out.flush();
    if (!out) {
        message = "Error: cannot write \"" + fileName + "\": " + reason();
        return false;
    }
    // Closed by hand because closing can fail too, and the destructor would drop that error
    // without a word.
    out.close();
    if (out.fail()) {
        message = "Error: cannot write \"" + fileName + "\": " + reason();
        return false;
    }
    return true;
}

// Fills one chain from one log. On false the message is set and the chain may be half filled, so
// the caller must not use it.
bool readChain(const std::string& fileName, ParameterTable::Chain& chain, std::string& message) {
    std::error_code ignored;
    // Some systems open a directory as if it were a file and fail only at the first read, so it is
    // refused by name here. The error_code form does not throw: a path that cannot be examined
    // counts as no directory and is left to the open below.
    if (std::filesystem::is_directory(fileName, ignored)) {
        message = "Error: \"" + fileName + "\" is a directory, not a parameter log";
        return false;
    }
    errno = 0;
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        message = "Error: cannot open the log \"" + fileName + "\": " + reason();
        return false;
    }
    chain.fileName = fileName;
    std::string note;
    if (!TraceSummary::readLog(in, fileName, chain.states, chain.traces, message, &note)) {
        return false;
    }
    // End of file sets other flags than bad(), so this catches only a real read error; without it,
    // a log cut short by a failing disk would pass for a complete one.
    if (in.bad()) {
        message = "Error: cannot read \"" + fileName + "\": " + reason();
        return false;
    }
    // A note does not stop the run. It goes to standard error to stay out of the tables.
    if (!note.empty()) std::cerr << note << std::endl;
    return true;
}

// Writes text to standard output and flushes it; a failed write (a full disk, a closed pipe) is
// reported with the system's reason, taken at once before anything else can change errno.
bool writeStandardOutput(const std::string& text) {
    errno = 0;
    // fwrite may only fill the buffer, so the flush below is what brings out a full disk. For an
    // empty text both sizes are 0, the write counts as done, and only the flush is left.
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (!written || std::fflush(stdout) != 0) {
        std::cerr << "Error: cannot write to standard output: " << reason() << std::endl;
        return false;
    }
    return true;
}

// True for a regular file or a named pipe, false for a directory or a path that cannot be
// examined. The file is not opened, so nothing is taken out of a pipe.
bool exists(const std::string& name) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(name, ignored) ||
           std::filesystem::is_fifo(name, ignored);
}

// The prefix of a run's output file: run.log, run.chain2.log and run.trees all give "run".
std::string runPrefix(std::string name) {
    for (const char* suffix : {".log", ".trees"}) {
        if (endsWith(name, suffix)) {
            // At most one suffix goes, because the loop stops after the first match: run.trees.log
            // gives run.trees.
            name.erase(name.size() - std::strlen(suffix));
            break;
        }
    }
    // The last ".chain" counts, and 6 is its length. Only digits may follow, and at least one:
    // run.chain12 becomes run, while run.chain, run.chains and run.chain2b stay whole.
    const std::size_t dot = name.rfind(".chain");
    if (dot != std::string::npos && dot + 6 < name.size() &&
        name.find_first_not_of("0123456789", dot + 6) == std::string::npos)
        name.erase(dot);
    return name;
}

// The logs of a prior run: PREFIX.log, or its chains PREFIX.chain1.log, PREFIX.chain2.log, ...,
// or PREFIX itself where it names a log.
std::vector<std::string> priorLogs(const std::string& prefix) {
    // A single log wins: where PREFIX.log exists, chain files of the same prefix are not looked
    // for.
    if (exists(prefix + ".log")) return {prefix + ".log"};
    std::vector<std::string> logs;
    // Counts up from 1 and stops at the first number without a file: with chain1, chain2 and
    // chain4 present, the first two are taken.
    for (int k = 1; exists(prefix + ".chain" + std::to_string(k) + ".log"); ++k) {
        logs.push_back(prefix + ".chain" + std::to_string(k) + ".log");
    }
    // Reached only when neither form was found, so a prefix of prior.log is first tried as
    // prior.log.log and then taken as the log itself.
    if (logs.empty() && endsWith(prefix, ".log") && exists(prefix)) logs.push_back(prefix);
    return logs;
}

// The tree log beside a parameter log (run.log: run.trees; run.chain1.log: run.chain1.trees),
// empty where there is none.
std::string treesBeside(const std::string& log) {
    // A name without the .log ending has no known partner. The 4 characters cut off below are that
    // ending.
    if (!endsWith(log, ".log")) return "";
    const std::string trees = log.substr(0, log.size() - 4) + ".trees";
    return exists(trees) ? trees : "";
}

// The taxa of a tree log's first tree; false with the reader's message where it has none.
bool taxaOf(const std::string& file, std::vector<std::string>& taxa, std::string& message) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        message = "Error: cannot open the tree log \"" + file + "\": " + reason();
        return false;
    }
    TreeLogReader reader(in, file);
    TreeSample tree;
    // One call reads just the first tree, which is enough to learn the tips without going through
    // a long log. A false return means either a failure or a log without trees, and failed() tells
    // the two apart.
    if (!reader.next(tree)) {
        message = reader.failed() ? reader.message()
                                  : "Error: the tree log \"" + file + "\" holds no tree";
        return false;
    }
    taxa = reader.taxa();
    return true;
}

// Up to three names, and how many more.
std::string someNames(const std::vector<std::string>& names) {
    std::string text;
    // Five names A to E give "A, B, C and 2 more"; three or fewer are listed in full, and an empty
    // list gives an empty text.
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) text += (i ? ", " : "") + names[i];
    if (names.size() > 3) text += " and " + std::to_string(names.size() - 3) + " more";
    return text;
}

// Refuses a prior run over other tips than the posterior's: a comparison of their ages, clade
// by clade, would mean nothing.
bool sameTips(const std::string& priorFile, const std::vector<std::string>& priorTaxa,
              const std::string& posteriorFile, const std::vector<std::string>& posteriorTaxa,
              std::string& message) {
    // Sets make the comparison blind to the order of the taxa, which may differ between two logs.
    // They also sort the names, so the message lists them in a fixed order.
    const std::set<std::string> a(priorTaxa.begin(), priorTaxa.end());
    const std::set<std::string> b(posteriorTaxa.begin(), posteriorTaxa.end());
    if (a == b) return true;
    std::vector<std::string> onlyPrior, onlyPosterior;
    for (const std::string& t : a)
        if (b.count(t) == 0) onlyPrior.push_back(t);
    for (const std::string& t : b)
        if (a.count(t) == 0) onlyPosterior.push_back(t);
    message = "Error: the prior run's trees \"" + priorFile + "\" and the trees \"" +
              posteriorFile + "\" have other tips (";
    // The sets differ, so at least one of the two lists holds a name and the brackets are never
    // empty. The semicolon appears only when both do.
    if (!onlyPrior.empty()) message += "only the prior run has " + someNames(onlyPrior);
    if (!onlyPrior.empty() && !onlyPosterior.empty()) message += "; ";
    if (!onlyPosterior.empty()) message += "only the posterior has " + someNames(onlyPosterior);
    message += "); a prior run is the same analysis without the data";
    return false;
}

// The calibrated and constrained clades of the run whose record is recordFile (absent: none).
// What cannot be read of it is said in a note, and the summary goes on without it.
CalibratedClades readCalibrations(const std::string& recordFile) {
    CalibratedClades clades;
    // A run without a record is normal, so this returns no clades and prints nothing.
    if (!exists(recordFile)) return clades;
    toml::table record;
    try {
        // The parser throws on malformed text. The catch turns that into a note with the line
        // number, because the tables can be made without the record.
        record = toml::parse_file(recordFile);
    } catch (const toml::parse_error& e) {
        std::cerr << "Note: \"" << recordFile << "\" line " << e.source().begin.line
                  << " is not TOML (" << e.description() << "); its calibrations are not shown"
                  << std::endl;
        return clades;
    }
    // Reads a key that holds either one string or an array of strings. A missing key gives an
    // empty list, and array items that are not strings are passed over.
    auto texts = [&](const char* key) {
        std::vector<std::string> out;
        if (const toml::array* list = record[key].as_array()) {
            for (const toml::node& item : *list) {
                if (const auto text = item.value<std::string>()) out.push_back(*text);
            }
        } else if (const auto text = record[key].value<std::string>()) {
            out.push_back(*text);
        }
        return out;
    };
    // Parses one entry and stores it; an entry that does not parse costs only itself and a note.
    // The flag dated picks the form with a distribution, and where opens the note, so that the
    // reader can find the entry.
    auto add = [&](const std::string& text, bool dated, const std::string& where) {
        CalibratedClades::Clade clade;
        if (CalibratedClades::parse(text, dated, clade)) {
            clades.add(std::move(clade));
        } else {
            std::cerr << "Note: " << where << " \"" << text << "\" is not "
                      << (dated ? "NAME=TAXA:DISTRIBUTION" : "NAME=TAXA") << "; it is not shown"
                      << std::endl;
        }
    };
    // The order of the log's age(...) columns: calibrations, constraints, the file's lines.
    for (const std::string& text : texts("calibration")) add(text, true, "the calibration");
    for (const std::string& text : texts("constraint")) add(text, false, "the constraint");
    if (const auto file = record["calibrations"].value<std::string>()) {
        // As the run named it: from where it ran, else beside the record.
        std::string path = *file;
        const std::filesystem::path beside =
            std::filesystem::path(recordFile).parent_path() / std::filesystem::path(*file);
        // For the record out/run.analysis.toml naming cal.txt, cal.txt in the working directory is
        // tried first, then out/cal.txt. If neither exists the name stays as given, and the open
        // below fails with a note. An absolute path is not looked for elsewhere.
        if (!exists(path) && std::filesystem::path(path).is_relative() && exists(beside.string()))
            path = beside.string();
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::cerr << "Note: the calibrations \"" << *file << "\" named by \"" << recordFile
                      << "\" cannot be opened; they are not shown" << std::endl;
        }
        std::string line;
        // The count goes up in the loop header, so lines skipped by continue are numbered too and
        // a note gives the line an editor shows. A file that did not open ends the loop before its
        // first turn.
        for (unsigned long long number = 1; in && std::getline(in, line); ++number) {
            // The file is opened in binary mode, so a line ending of carriage return and newline
            // leaves the former behind; it would otherwise become part of the entry.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t first = line.find_first_not_of(" \t");
            if (first == std::string::npos || line[first] == '#') continue;
            const std::size_t last = line.find_last_not_of(" \t");
            // For two blanks, "A=b:c" and one blank, first is 2 and last is 6, so 5 characters are
            // kept. last is a valid position because first found a character that is not blank.
            add(line.substr(first, last + 1 - first), true,
                "\"" + path + "\" line " + std::to_string(number) + ":");
        }
    }
    return clades;
}

// The tree side: --trees FILE... [--summary-tree FILE] [--heights mean|median] [--tree-plot FILE].
struct TreeOptions {
    std::vector<std::string> files;
    // "mean" is set here so that it holds when --heights is absent and shows as the default in the
    // help.
    std::string summaryTreeFile, plotFile, heights = "mean";

    // The options are bound to this object's members by reference, so the object must stay in
    // place until the command line has been parsed.
    void addTo(CLI::App& app) {
        app.add_option("--trees", files,
                       "tree logs (NEXUS or Newick, one per chain): clades, credible set, ASDSF; "
                       "--format tsv prints the clades as clade probability age_mean "
                       "age_hpd_low age_hpd_high, then the credible set as topology count "
                       "probability");
        app.add_option("--summary-tree", summaryTreeFile,
                       "write the maximum clade credibility tree as NEXUS, for FigTree")
            ->needs("--trees");
        app.add_option("--heights", heights, "node ages of the summary tree: mean or median")
            ->check(CLI::IsMember({"mean", "median"}))
            ->capture_default_str()
            ->needs("--trees");
        app.add_option("--tree-plot", plotFile,
                       "draw the summary tree as an SVG time tree (a name ending in .svg)")
            ->needs("--trees");
    }

    // Reads the tree logs into summary (the files read in parallel by finish); false, the
    // message printed, when one cannot be read.
    bool read(double burnin, TreeSummary& summary) const {
        std::string message;
        // Every file is added before finish is called, with the same burn-in fraction as the
        // parameter logs.
        for (const std::string& f : files) summary.add(f, burnin);
        if (!summary.finish(message)) {
            std::cerr << message << std::endl;
            return false;
        }
        return true;
    }

    // Writes the files that were asked for, an empty name meaning not asked for. The first failure
    // ends it, so the plot is not tried after the summary tree failed.
    bool writeFiles(const SummaryTree& tree) const {
        std::string message;
        if (!summaryTreeFile.empty()) {
            std::ostringstream text;
            TreeSummary::writeSummaryTree(text, tree);
            if (!writeFile(summaryTreeFile, text.str(), message)) {
                std::cerr << message << std::endl;
                return false;
            }
        }
        if (!plotFile.empty() && !writeFile(plotFile, TreeDiagram::svg(tree, 900), message)) {
            std::cerr << message << std::endl;
            return false;
        }
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{kDescription, "quorvanta-summarize"};
    std::vector<std::string> logFiles;
    std::string tracerFile, plotFile, reportFile, priorRun, format = "text";
    double burnin = 0.1;
    app.add_option("logs", logFiles, "parameter logs (my_analysis.log; several: one per chain)");
    CommandLine line(app);
    line.addNumber(app, "--burnin", burnin,
                   "the fraction of each log's samples discarded at its start, from 0 to below 1",
                   true);
    app.add_option("--format", format, "text (aligned tables) or tsv (for scripts)")
        ->check(CLI::IsMember({"text", "tsv"}))
        ->capture_default_str();
    app.add_option("--tracer", tracerFile,
                   "write a copy of the log with a header line, for Tracer, coda or ArviZ (one "
                   "log)");
    app.add_option("--plot", plotFile,
                   "draw the traces and histograms as one SVG image (a name ending in .svg)");
    app.add_option("--report", reportFile,
                   "write a self-contained HTML page: the tables, traces, histograms (a name "
                   "ending in .html)");
    app.add_option("--prior-run", priorRun,
                   "PREFIX: the same analysis without the data (quorvanta-mcmc --sample-prior): "
                   "its PREFIX.log (or PREFIX.chain1.log, ...) beside the posterior in every "
                   "histogram and its mean and 95% HPD in the table; the same burn-in");
    TreeOptions trees;
    trees.addTo(app);
    const int status = line.parse(argc, argv);
    // A status of 0 or more ends the program with that exit code; a negative one lets the run go
    // on.
    if (status >= 0) return status;
    // Prints the message and returns 2, the exit status of a bad command line, so that each check
    // below can end main in one statement.
    auto usage = [](const std::string& message) {
        std::cerr << "Error: " << message << "\nRun with --help for more information." << std::endl;
        return 2;
    };
    if (logFiles.empty() && trees.files.empty()) {
        return usage("give a parameter log, --trees FILE..., or both");
    }
    // Written as a negation so that NaN is refused too: it fails both comparisons, and the plain
    // opposite test would let it through. 1.0 is out because it would discard every sample.
    if (!(burnin >= 0.0 && burnin < 1.0)) {
        std::cerr << "Error: --burnin must be a fraction from 0 to below 1" << std::endl;
        return 2;
    }
    if (!plotFile.empty() && !endsWith(plotFile, ".svg")) {
        return usage("--plot writes SVG: the file name must end in .svg, found \"" + plotFile +
                     "\"");
    }
    if (!trees.plotFile.empty() && !endsWith(trees.plotFile, ".svg")) {
        return usage("--tree-plot writes SVG: the file name must end in .svg, found \"" +
                     trees.plotFile + "\"");
    }
    // --report is not refused here, since a page can be made from the trees alone.
    if (logFiles.empty() && (!plotFile.empty() || !tracerFile.empty())) {
        return usage("--plot and --tracer need a parameter log");
    }
    if (!reportFile.empty() && !endsWith(reportFile, ".html") && !endsWith(reportFile, ".htm")) {
        return usage("--report writes HTML: the file name must end in .html, found \"" +
                     reportFile + "\"");
    }
    if (!priorRun.empty() && logFiles.empty()) {
        return usage("--prior-run needs the parameter logs of the run to compare it with");
    }
    // The case of no log was refused above, so this catches two or more.
    if (!tracerFile.empty() && logFiles.size() != 1) {
        return usage("--tracer copies one log, but " + std::to_string(logFiles.size()) +
                     " were given");
    }

    std::string message;
    ParameterTable table;
    if (!logFiles.empty()) {
        // Sized at once and filled in place, so the chains keep the order of the command line.
        std::vector<ParameterTable::Chain> chains(logFiles.size());
        for (std::size_t c = 0; c < logFiles.size(); ++c) {
            if (!readChain(logFiles[c], chains[c], message)) {
                std::cerr << message << std::endl;
                return 1;
            }
        }
        // The samples are moved into the table, so chains must not be used after this call.
        if (!ParameterTable::make(std::move(chains), burnin, table, message)) {
            std::cerr << message << std::endl;
            return 1;
        }
    }
    // Stays empty without --prior-run; the comparison of the tips further down relies on that.
    std::vector<std::string> priorFiles;
    if (!priorRun.empty()) {
        priorFiles = priorLogs(priorRun);
        if (priorFiles.empty()) {
            std::cerr << "Error: the prior run \"" << priorRun << "\" has no log: neither \""
                      << priorRun << ".log\" nor \"" << priorRun << ".chain1.log\" exists"
                      << std::endl;
            return 1;
        }
        std::vector<ParameterTable::Chain> chains(priorFiles.size());
        for (std::size_t c = 0; c < priorFiles.size(); ++c) {
            if (!readChain(priorFiles[c], chains[c], message)) {
                std::cerr << message << std::endl;
                return 1;
            }
        }
        ParameterTable prior;
        if (!ParameterTable::make(std::move(chains), burnin, prior, message)) {
            std::cerr << message << std::endl;
            return 1;
        }
        // Attached before anything is printed or drawn, so that the tables, the plot and the
        // report all work from the same table with the prior in it.
        table.attachPrior(std::move(prior));
    }
    TreeSummary treeSummary;
    // Declared outside the try block because the marking, the files and the report below still
    // need it.
    SummaryTree tree;
    if (!trees.files.empty()) {
        try {
            if (!trees.read(burnin, treeSummary)) return 1;
            // The option parser accepts only mean and median, so whatever is not median here is
            // mean.
            tree = treeSummary.summaryTree(trees.heights == "median" ? HeightKind::median
                                                                     : HeightKind::mean);
        } catch (const std::bad_alloc&) {  // the tables of a tree log of very many taxa
            std::cerr << "Error: there is not enough memory to summarise the trees" << std::endl;
            return 1;
        }
    }
    // The prior run's tips against the posterior's, where both have trees to tell them.
    if (!priorFiles.empty()) {
        // Only the first log of each run is followed to its trees. Where either side has no tree
        // log, the check is left out and the prior run is accepted.
        const std::string priorTrees = treesBeside(priorFiles[0]);
        const std::string posteriorTrees =
            !trees.files.empty() ? trees.files[0] : treesBeside(logFiles[0]);
        if (!priorTrees.empty() && !posteriorTrees.empty()) {
            std::vector<std::string> priorTaxa, posteriorTaxa;
            if (!taxaOf(priorTrees, priorTaxa, message)) {
                std::cerr << message << std::endl;
                return 1;
            }
            if (!trees.files.empty()) {
                // The summary has already read these trees, so its taxa are used instead of
                // opening the file again.
                posteriorTaxa = treeSummary.taxa();
            } else if (!taxaOf(posteriorTrees, posteriorTaxa, message)) {
                std::cerr << message << std::endl;
                return 1;
            }
            if (!sameTips(priorTrees, priorTaxa, posteriorTrees, posteriorTaxa, message)) {
                std::cerr << message << std::endl;
                return 1;
            }
        }
    }
    // The calibrated and constrained clades, from the record beside the run's first file.
    CalibratedClades calibrated;
    if (!trees.files.empty()) {
        // The first parameter log names the record, or the first tree log where there is none:
        // run.chain1.log leads to run.analysis.toml.
        calibrated = readCalibrations(runPrefix(logFiles.empty() ? trees.files[0] : logFiles[0]) +
                                      ".analysis.toml");
        // The clades are matched with the taxa of the trees before the tree is marked; what
        // resolve has to say is printed as notes and does not stop the run.
        for (const std::string& note : calibrated.resolve(treeSummary.taxa()))
            std::cerr << note << std::endl;
        // Must come before the tree files and the report are written, since both are made from
        // this tree.
        calibrated.mark(tree);
    }

    // The tables collect here and not on standard output, so running out of memory in the clade
    // table ends the run without half a result printed.
    std::ostringstream text;
    if (!logFiles.empty()) {
        if (format == "tsv") {
            table.printTsv(text);
            // the text table carries these notes; a tab-separated one leaves its cells empty
            for (const std::string& note : table.notes()) std::cerr << note << std::endl;
        } else {
            table.printText(text);
        }
    }
    if (!trees.files.empty()) {
        // The blank line that separates the parameter table from those of the trees, needed only
        // when both are present.
        if (!logFiles.empty()) text << '\n';
        try {
            if (format == "tsv") {
                treeSummary.printTsv(text);
                if (!treeSummary.timeTrees()) std::cerr << treeSummary.untimedNote() << std::endl;
                if (!calibrated.empty()) {
                    text << '\n';
                    calibrated.printTsv(text, treeSummary);
                }
            } else {
                treeSummary.printText(text);
                if (!calibrated.empty()) calibrated.printText(text, treeSummary);
            }
        } catch (const std::bad_alloc&) {  // the clade table of trees of very many taxa
            std::cerr << "Error: there is not enough memory for the tables of the trees"
                      << std::endl;
            return 1;
        }
    }
    // Printed before any file is written: if a file fails afterwards, the exit status is 1 but the
    // tables have been delivered.
    if (!writeStandardOutput(text.str())) return 1;

    if (!tracerFile.empty()) {
        std::ifstream again(logFiles[0], std::ios::binary);
        std::ostringstream copy;
        TraceSummary::writeTracerCopy(again, copy);
        if (!writeFile(tracerFile, copy.str(), message)) {
            std::cerr << message << std::endl;
            return 1;
        }
    }
    if (!plotFile.empty()) {
        std::ostringstream svg;
        TracePlot::writeSvg(svg, table);
        if (!writeFile(plotFile, svg.str(), message)) {
            std::cerr << message << std::endl;
            return 1;
        }
    }
    if (!trees.files.empty() && !trees.writeFiles(tree)) return 1;
    if (!reportFile.empty()) {
        std::vector<HtmlReport::Section> sections;
        // Without trees the list of sections stays empty and the page rests on the parameter table
        // alone.
        if (!trees.files.empty()) sections = ReportSections::trees(treeSummary, tree, &calibrated);
        // The first check of the command line ensured that one of the two lists has a name, so
        // named[0] exists. Three logs starting with a.log give the title "Summary of a.log and 2
        // more".
        const std::vector<std::string>& named = logFiles.empty() ? trees.files : logFiles;
        const std::string title =
            "Summary of " + named[0] +
            (named.size() > 1 ? " and " + std::to_string(named.size() - 1) + " more" : "");
        std::ostringstream html;
        // A null pointer stands for no parameter table; passing the empty table instead would hide
        // that no log was given.
        HtmlReport::write(html, title, logFiles.empty() ? nullptr : &table, sections);
        if (!writeFile(reportFile, html.str(), message)) {
            std::cerr << message << std::endl;
            return 1;
        }
    }
    // Writes nothing but flushes once more, so the exit status also covers anything left in the
    // buffer of standard output.
    return writeStandardOutput("") ? 0 : 1;
}
