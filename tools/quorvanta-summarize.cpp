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

    void addTo(CLI::App& app) {
        app.add_option("--trees", files,
                       "tree logs (NEXUS or Newick, one per chain): clades, credible set, ASDSF");
        app.add_option("--summary-tree", summaryTreeFile,
                       "write the maximum clade credibility tree as NEXUS, for FigTree")
            ->needs("--trees");
        app.add_option("--heights", heights, "node ages of the summary tree: mean or median")
            ->check(CLI::IsMember({"mean", "median"}))
            ->capture_default_str();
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

    // The tree part of the report: counts and the summary tree drawn, the clade table, the
    // credible set. The long column (the clade, the topology) comes last, where it may wrap.
    static std::vector<HtmlReport::Section> sections(const TreeSummary& summary,
                                                     const SummaryTree& tree) {
        auto six = [](double v) { return ParameterTable::shortNumber(v); };
        HtmlReport::Section drawing;
        drawing.heading = "Trees: the maximum clade credibility tree";
        std::string counts = std::to_string(summary.numberOfTrees()) +
                             " trees after burn-in from " + std::to_string(summary.files().size()) +
                             (summary.files().size() == 1 ? " file" : " files") + ", " +
                             std::to_string(summary.numberOfTopologies()) +
                             " distinct topologies, " + std::to_string(summary.taxa().size()) +
                             " taxa.";
        if (summary.files().size() > 1) {
            counts +=
                " Average standard deviation of split frequencies (splits of frequency >= "
                "0.1): " +
                six(summary.asdsf(0.1)) + ".";
        }
        drawing.paragraphs = {counts,
                              std::string("Node ages: the ") +
                                  (tree.heights == HeightKind::median ? "median" : "mean") +
                                  " age of each clade; bars: its 95% HPD interval; numbers: clade "
                                  "probabilities."};
        drawing.svgImages = {TreeDiagram::svg(tree, 1000)};

        HtmlReport::Section clades;
        clades.heading = "Clades";
        clades.paragraphs = {
            "Clades with a posterior probability of at least 0.05; ages: mean and 95% HPD."};
        clades.tableHeader = {"probability", "age mean", "95% HPD", "clade"};
        for (const TreeSummary::Clade& c : summary.clades(0.05)) {
            std::string taxa;
            for (std::size_t i = 0; i < c.taxa.size(); ++i) taxa += (i ? ", " : "") + c.taxa[i];
            clades.tableRows.push_back({six(c.probability), six(c.ageMean),
                                        "[" + six(c.ageHpdLow) + ", " + six(c.ageHpdHigh) + "]",
                                        taxa});
        }

        HtmlReport::Section set;
        set.heading = "95% credible set of topologies";
        const std::vector<TreeSummary::Topology> topologies = summary.credibleSet(0.95);
        const std::size_t size = summary.credibleSetSize(0.95);
        const std::size_t shown = std::min<std::size_t>(topologies.size(), 10);
        set.paragraphs = {
            std::to_string(size) + (size == 1 ? " topology holds" : " topologies hold") +
            " 95% of the posterior" +
            (shown < size ? "; the " + std::to_string(shown) + " most probable are shown." : ".")};
        set.tableHeader = {"probability", "topology"};
        for (std::size_t i = 0; i < shown; ++i) {
            set.tableRows.push_back({six(topologies[i].probability), topologies[i].newick});
        }
        return {drawing, clades, set};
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
        if (!trees.read(burnin, treeSummary)) return 1;
        tree = treeSummary.summaryTree(trees.heights == "median" ? HeightKind::median
                                                                 : HeightKind::mean);
    }

    std::ostringstream text;
    if (!logFiles.empty()) {
        if (format == "tsv") {
            table.printTsv(text);
        } else {
            table.printText(text);
        }
    }
    if (!trees.files.empty()) {
        if (!logFiles.empty()) text << '\n';
        if (format == "tsv") {
            treeSummary.printTsv(text);
        } else {
            treeSummary.printText(text);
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
        if (!trees.files.empty()) sections = TreeOptions::sections(treeSummary, tree);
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
