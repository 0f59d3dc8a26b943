// quorvanta-summarize: summarises the parameter logs (and tree logs) of a run.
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

#include "summary/HtmlReport.h"
#include "summary/ParameterTable.h"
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
    "parameter chain file samples mean sd ess.";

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
    if (!TraceSummary::readLog(in, fileName, chain.states, chain.traces, message)) return false;
    if (in.bad()) {
        message = "Error: cannot read \"" + fileName + "\": " + reason();
        return false;
    }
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
    TreeSummary summary;
    SummaryTree tree;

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
        app.add_option("--tree-plot", plotFile, "draw the summary tree as an SVG time tree")
            ->needs("--trees");
    }

    // Reads the tree logs, prints their tables and writes the files asked for; the message of a
    // failure is printed. Returns the exit status.
    int run(double burnin, bool tsv, bool separate) {
        try {
            return summarize(burnin, tsv, separate);
        } catch (const std::bad_alloc&) {  // the tables of a tree log of very many taxa
            std::cerr << "Error: there is not enough memory to summarise the trees" << std::endl;
            return 1;
        }
    }

    int summarize(double burnin, bool tsv, bool separate) {
        std::string message;
        for (const std::string& f : files) summary.add(f, burnin);
        if (!summary.finish(message)) {
            std::cerr << message << std::endl;
            return 1;
        }
        std::ostringstream text;
        if (separate) text << "\n";
        if (tsv) {
            summary.printTsv(text);
        } else {
            summary.printText(text);
        }
        if (!writeStandardOutput(text.str())) return 1;
        tree = summary.summaryTree(heights == "median" ? HeightKind::median : HeightKind::mean);
        std::ostringstream nexus;
        if (!summaryTreeFile.empty()) {
            TreeSummary::writeSummaryTree(nexus, tree);
            if (!writeFile(summaryTreeFile, nexus.str(), message)) {
                std::cerr << message << std::endl;
                return 1;
            }
        }
        if (!plotFile.empty() && !writeFile(plotFile, TreeDiagram::svg(tree, 900), message)) {
            std::cerr << message << std::endl;
            return 1;
        }
        return 0;
    }

    // The report's sections: the clade table and the summary tree.
    void addSections(std::vector<HtmlReport::Section>& sections) const {
        HtmlReport::Section clades;
        clades.heading = "Clades";
        std::ostringstream counts;
        counts << summary.numberOfTrees() << " trees after burn-in from " << summary.files().size()
               << (summary.files().size() == 1 ? " file" : " files") << ", "
               << summary.numberOfTopologies() << " distinct topologies; clades of posterior "
               << "probability at least 0.05, ages as mean and 95% HPD.";
        clades.paragraphs.push_back(counts.str());
        clades.tableHeader = {"clade", "probability", "age mean", "95% HPD"};
        for (const TreeSummary::Clade& c : summary.clades(0.05)) {
            std::string taxa;
            for (std::size_t i = 0; i < c.taxa.size(); ++i) taxa += (i ? "," : "") + c.taxa[i];
            clades.tableRows.push_back({taxa, TreeSummary::sixDigits(c.probability),
                                        TreeSummary::sixDigits(c.ageMean),
                                        "[" + TreeSummary::sixDigits(c.ageHpdLow) + ", " +
                                            TreeSummary::sixDigits(c.ageHpdHigh) + "]"});
        }
        sections.push_back(std::move(clades));
        HtmlReport::Section drawing;
        drawing.heading = "Maximum clade credibility tree";
        drawing.paragraphs.push_back(
            "Node ages: the " + heights +
            " age of each clade over the trees that hold it; bars: 95% HPD of the age; numbers: "
            "clade probabilities.");
        drawing.svgImages.push_back(TreeDiagram::svg(tree, 900));
        sections.push_back(std::move(drawing));
    }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{kDescription, "quorvanta-summarize"};
    std::vector<std::string> logFiles;
    std::string tracerFile, plotFile, reportFile, format = "text";
    double burnin = 0.1;
    app.add_option("logs", logFiles, "parameter logs (my_analysis.log; several: one per chain)");
    app.add_option("--burnin", burnin,
                   "the fraction of each log's samples discarded at its start, from 0 to below 1")
        ->capture_default_str();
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
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    auto usage = [](const std::string& message) {
        std::cerr << "Error: " << message << "\nRun with --help for more information." << std::endl;
        return 2;
    };
    if (logFiles.empty() && trees.files.empty())
        return usage("give at least one parameter log or --trees FILE...");
    if (logFiles.empty() && (!tracerFile.empty() || !plotFile.empty()))
        return usage("--tracer and --plot need a parameter log");
    if (!(burnin >= 0.0 && burnin < 1.0)) {
        std::cerr << "Error: --burnin must be a fraction from 0 to below 1" << std::endl;
        return 2;
    }
    if (!plotFile.empty() && !endsWith(plotFile, ".svg")) {
        return usage("--plot writes SVG: the file name must end in .svg, found \"" + plotFile +
                     "\"");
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
    if (logFiles.empty()) {  // trees alone
        const int status = trees.run(burnin, format == "tsv", false);
        if (status != 0 || reportFile.empty()) return status;
        std::vector<HtmlReport::Section> sections;
        trees.addSections(sections);
        std::ostringstream html;
        HtmlReport::write(html, "Summary of " + trees.files[0], nullptr, sections);
        if (!writeFile(reportFile, html.str(), message)) {
            std::cerr << message << std::endl;
            return 1;
        }
        return writeStandardOutput("") ? 0 : 1;
    }
    std::vector<ParameterTable::Chain> chains(logFiles.size());
    for (std::size_t c = 0; c < logFiles.size(); ++c) {
        if (!readChain(logFiles[c], chains[c], message)) {
            std::cerr << message << std::endl;
            return 1;
        }
    }
    ParameterTable table;
    if (!ParameterTable::make(std::move(chains), burnin, table, message)) {
        std::cerr << message << std::endl;
        return 1;
    }

    std::ostringstream text;
    if (format == "tsv") {
        table.printTsv(text);
    } else {
        table.printText(text);
    }
    if (!writeStandardOutput(text.str())) return 1;
    if (!trees.files.empty()) {
        const int status = trees.run(burnin, format == "tsv", true);
        if (status != 0) return status;
    }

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
    if (!reportFile.empty()) {
        std::ostringstream html;
        std::vector<HtmlReport::Section> sections;
        if (!trees.files.empty()) trees.addSections(sections);
        HtmlReport::write(
            html,
            "Summary of " + logFiles[0] +
                (logFiles.size() > 1 ? " and " + std::to_string(logFiles.size() - 1) + " more"
                                     : ""),
            &table, sections);
        if (!writeFile(reportFile, html.str(), message)) {
            std::cerr << message << std::endl;
            return 1;
        }
    }
    return writeStandardOutput("") ? 0 : 1;
}
