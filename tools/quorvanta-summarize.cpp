// quorvanta-summarize: reads the parameter log of a run and summarises each parameter.
//
//   quorvanta-summarize [--burnin F] [--tracer FILE] [--plot FILE.svg] LOG
//
// Exit status: 0 on success, 2 for a bad command line, 1 for a file that cannot be read or
// written.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "TracePlot.h"
#include "TraceSummary.h"
#include "summary/TreeDiagram.h"
#include "summary/TreeSummary.h"

namespace {

std::string number(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", v);
    return buffer;
}

std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

void printTable(std::ostream& out, const std::vector<TraceSummary::Trace>& traces,
                const std::vector<TraceSummary::Statistics>& statistics) {
    const std::size_t w = 12;
    out << padded("parameter", w) << padded("samples", 9) << padded("mean", w) << padded("sd", w)
        << padded("median", w) << padded("95% HPD", 2 * w) << padded("ESS", w) << "changed\n";
    for (std::size_t p = 0; p < traces.size(); ++p) {
        const TraceSummary::Statistics& s = statistics[p];
        out << padded(traces[p].name, w) << padded(std::to_string(s.samples), 9)
            << padded(number(s.mean), w) << padded(number(s.standardDeviation), w)
            << padded(number(s.median), w)
            << padded("[" + number(s.hpdLower) + ", " + number(s.hpdUpper) + "]", 2 * w)
            << padded(s.constant ? "1 (constant)" : number(s.effectiveSampleSize), w)
            << number(s.changedFraction) << "\n";
    }
}

bool writeFile(const std::string& fileName, const std::string& text) {
    std::ofstream out(fileName, std::ios::binary);
    out << text;
    out.flush();
    return static_cast<bool>(out);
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
        app.add_option("--tree-plot", plotFile, "draw the summary tree as an SVG time tree")
            ->needs("--trees");
    }

    int run(double burnin, std::ostream& out) const {
        TreeSummary summary;
        std::string message;
        for (const std::string& f : files) summary.add(f, burnin);
        if (!summary.finish(message)) {
            std::cerr << message << std::endl;
            return 1;
        }
        summary.printText(out);
        out << std::flush;
        const SummaryTree tree =
            summary.summaryTree(heights == "median" ? HeightKind::median : HeightKind::mean);
        std::ostringstream text;
        if (!summaryTreeFile.empty()) {
            TreeSummary::writeSummaryTree(text, tree);
            if (!writeFile(summaryTreeFile, text.str())) return failedWrite(summaryTreeFile);
        }
        if (!plotFile.empty() && !writeFile(plotFile, TreeDiagram::svg(tree, 900)))
            return failedWrite(plotFile);
        return 0;
    }

    static int failedWrite(const std::string& name) {
        std::cerr << "Error: cannot write \"" << name << "\": " << std::strerror(errno)
                  << std::endl;
        return 1;
    }
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Summarises the parameter log of a quorvanta run: per parameter the number of "
        "samples, mean, standard deviation, median, 95% highest-posterior-density "
        "interval, effective sample size and the fraction of steps that changed the value.",
        "quorvanta-summarize"};
    std::string logFile, tracerFile, plotFile;
    double burnin = 0.1;
    app.add_option("log", logFile, "the parameter log (my_analysis.log)");
    app.add_option("--burnin", burnin,
                   "the fraction of samples discarded at the start, from 0 to below 1")
        ->capture_default_str();
    app.add_option("--tracer", tracerFile,
                   "write a copy of the log with a header line, for Tracer, coda or ArviZ");
    app.add_option("--plot", plotFile, "draw the traces and histograms as an SVG image");
    TreeOptions trees;
    trees.addTo(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (!(burnin >= 0.0 && burnin < 1.0)) {
        std::cerr << "Error: --burnin must be a fraction from 0 to below 1" << std::endl;
        return 2;
    }
    if (logFile.empty() && trees.files.empty()) {
        std::cerr << "Error: give a parameter log, --trees FILE..., or both" << std::endl;
        return 2;
    }
    if (logFile.empty()) return trees.run(burnin, std::cout);

    std::ifstream in(logFile, std::ios::binary);
    if (!in) {
        std::cerr << "Error: cannot open the log \"" << logFile << "\"" << std::endl;
        return 1;
    }
    std::vector<long long> states;
    std::vector<TraceSummary::Trace> traces;
    std::string message;
    if (!TraceSummary::readLog(in, logFile, states, traces, message)) {
        std::cerr << message << std::endl;
        return 1;
    }
    const std::size_t discarded =
        static_cast<std::size_t>(std::floor(burnin * double(states.size())));
    std::vector<TraceSummary::Statistics> statistics;
    for (const TraceSummary::Trace& t : traces) {
        statistics.push_back(TraceSummary::summarize(
            std::vector<double>(t.values.begin() + std::ptrdiff_t(discarded), t.values.end())));
    }

    std::cout << logFile << ": " << states.size() << " samples (states " << states.front() << " to "
              << states.back() << "), the first " << discarded << " discarded as burn-in\n\n";
    printTable(std::cout, traces, statistics);
    std::cout << std::flush;

    if (!tracerFile.empty()) {
        std::ostringstream copy;
        copy << "state";
        for (const TraceSummary::Trace& t : traces) copy << '\t' << t.name;
        copy << '\n';
        std::ifstream again(logFile, std::ios::binary);
        std::string line;
        while (std::getline(again, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty() && line.back() == '\t') line.pop_back();
            copy << line << '\n';
        }
        if (!writeFile(tracerFile, copy.str())) {
            std::cerr << "Error: cannot write \"" << tracerFile << "\"" << std::endl;
            return 1;
        }
    }
    if (!plotFile.empty()) {
        std::ostringstream svg;
        TracePlot::writeSvg(svg, states, traces, statistics);
        if (!writeFile(plotFile, svg.str())) {
            std::cerr << "Error: cannot write \"" << plotFile << "\"" << std::endl;
            return 1;
        }
    }
    if (!trees.files.empty()) {
        std::cout << "\n";
        return trees.run(burnin, std::cout);
    }
    return 0;
}
