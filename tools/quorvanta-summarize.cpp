// quorvanta-summarize: summarises the parameter logs and tree logs of a run.
//
//   quorvanta-summarize [--burnin F] [--format text|tsv] [--tracer FILE] [--plot FILE.svg]
//                       [--report FILE.html] [LOG...] [--trees FILE... [--summary-tree FILE]
//                       [--heights mean|median] [--tree-plot FILE.svg]]
//
// Exit status: 0 on success, 2 for a bad command line, 1 for a file that cannot be read or
// written (standard output included).

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "summary/HtmlReport.h"
#include "summary/ParameterTable.h"
#include "summary/ReportSections.h"
#include "summary/TracePlot.h"
#include "summary/TraceSummary.h"
#include "summary/TreeDiagram.h"
#include "summary/TreeSummary.h"

namespace {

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
    "--trees takes every name after it, so give the parameter logs first.";

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string reason() { return errno != 0 ? std::strerror(errno) : "unknown error"; }

// Writes text to a file; on failure the message names the file and the system's reason.
bool writeFile(const std::string& fileName, const std::string& text, std::string& message) {
    errno = 0;
    std::ofstream out(fileName, std::ios::binary);
    if (!out) {
        message = "Error: cannot write \"" + fileName + "\": " + reason();
        return false;
    }
    out << text;
    out.flush();
    if (!out) {
        message = "Error: cannot write \"" + fileName + "\": " + reason();
        return false;
    }
    out.close();
    if (out.fail()) {
        message = "Error: cannot write \"" + fileName + "\": " + reason();
        return false;
    }
    return true;
}

bool readChain(const std::string& fileName, ParameterTable::Chain& chain, std::string& message) {
    std::error_code ignored;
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
    if (in.bad()) {
        message = "Error: cannot read \"" + fileName + "\": " + reason();
        return false;
    }
    if (!note.empty()) std::cerr << note << std::endl;
    return true;
}

// Writes text to standard output and flushes it; a failed write (a full disk, a closed pipe) is
// reported with the system's reason, taken at once before anything else can change errno.
bool writeStandardOutput(const std::string& text) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (!written || std::fflush(stdout) != 0) {
        std::cerr << "Error: cannot write to standard output: " << reason() << std::endl;
        return false;
    }
    return true;
}

// The tree side: --trees FILE... [--summary-tree FILE] [--heights mean|median] [--tree-plot FILE].
struct TreeOptions {
    std::vector<std::string> files;
    std::string summaryTreeFile, plotFile, heights = "mean";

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
        for (const std::string& f : files) summary.add(f, burnin);
        if (!summary.finish(message)) {
            std::cerr << message << std::endl;
            return false;
        }
        return true;
    }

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
    std::string tracerFile, plotFile, reportFile, format = "text";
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
    TreeOptions trees;
    trees.addTo(app);
    const int status = line.parse(argc, argv);
    if (status >= 0) return status;
    auto usage = [](const std::string& message) {
        std::cerr << "Error: " << message << "\nRun with --help for more information." << std::endl;
        return 2;
    };
    if (logFiles.empty() && trees.files.empty()) {
        return usage("give a parameter log, --trees FILE..., or both");
    }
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
    if (logFiles.empty() && (!plotFile.empty() || !tracerFile.empty())) {
        return usage("--plot and --tracer need a parameter log");
    }
    if (!reportFile.empty() && !endsWith(reportFile, ".html") && !endsWith(reportFile, ".htm")) {
        return usage("--report writes HTML: the file name must end in .html, found \"" +
                     reportFile + "\"");
    }
    if (!tracerFile.empty() && logFiles.size() != 1) {
        return usage("--tracer copies one log, but " + std::to_string(logFiles.size()) +
                     " were given");
    }

    std::string message;
    ParameterTable table;
    if (!logFiles.empty()) {
        std::vector<ParameterTable::Chain> chains(logFiles.size());
        for (std::size_t c = 0; c < logFiles.size(); ++c) {
            if (!readChain(logFiles[c], chains[c], message)) {
                std::cerr << message << std::endl;
                return 1;
            }
        }
        if (!ParameterTable::make(std::move(chains), burnin, table, message)) {
            std::cerr << message << std::endl;
            return 1;
        }
    }
    TreeSummary treeSummary;
    SummaryTree tree;
    if (!trees.files.empty()) {
        try {
            if (!trees.read(burnin, treeSummary)) return 1;
            tree = treeSummary.summaryTree(trees.heights == "median" ? HeightKind::median
                                                                     : HeightKind::mean);
        } catch (const std::bad_alloc&) {  // the tables of a tree log of very many taxa
            std::cerr << "Error: there is not enough memory to summarise the trees" << std::endl;
            return 1;
        }
    }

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
        if (!logFiles.empty()) text << '\n';
        try {
            if (format == "tsv") {
                treeSummary.printTsv(text);
                if (!treeSummary.timeTrees()) std::cerr << treeSummary.untimedNote() << std::endl;
            } else {
                treeSummary.printText(text);
            }
        } catch (const std::bad_alloc&) {  // the clade table of trees of very many taxa
            std::cerr << "Error: there is not enough memory for the tables of the trees"
                      << std::endl;
            return 1;
        }
    }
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
        if (!trees.files.empty()) sections = ReportSections::trees(treeSummary, tree);
        const std::vector<std::string>& named = logFiles.empty() ? trees.files : logFiles;
        const std::string title =
            "Summary of " + named[0] +
            (named.size() > 1 ? " and " + std::to_string(named.size() - 1) + " more" : "");
        std::ostringstream html;
        HtmlReport::write(html, title, logFiles.empty() ? nullptr : &table, sections);
        if (!writeFile(reportFile, html.str(), message)) {
            std::cerr << message << std::endl;
            return 1;
        }
    }
    return writeStandardOutput("") ? 0 : 1;
}
