/*
 * Turns a finished tree summary and its summary tree into report sections, each a heading with
 * paragraphs plus a drawing or table. Nothing is computed about the trees here: figures come from
 * the summary, are formatted as text and placed in table cells. Two conditions shape the result:
 * whether the trees are time trees, which decides the age wording and columns, and whether
 * calibrated clades are given, which adds a sentence, a column and a section.
 */
#include "summary/ReportSections.h"

#include <algorithm>

#include "summary/ParameterTable.h"
#include "summary/TreeDiagram.h"

std::vector<HtmlReport::Section> ReportSections::trees(const TreeSummary& summary,
                                                       const SummaryTree& tree,
                                                       const CalibratedClades* calibrated) {
    // An empty set becomes null, so the pointer tests below also keep out a calibration column and
    // section with nothing in them.
    if (calibrated != nullptr && calibrated->empty()) calibrated = nullptr;
    auto six = [](double v) { return ParameterTable::shortNumber(v); };
    HtmlReport::Section drawing;
    drawing.heading = "Trees: the maximum clade credibility tree";
    std::string counts = std::to_string(summary.numberOfTrees()) + " trees after burn-in from " +
                         std::to_string(summary.files().size()) +
                         (summary.files().size() == 1 ? " file" : " files") + ", " +
                         std::to_string(summary.numberOfTopologies()) + " distinct topologies, " +
                         std::to_string(summary.taxa().size()) + " taxa.";
    // The deviation compares split frequencies between files, so a single file has none to report.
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
    const bool ages = summary.timeTrees();
    // This replaces both paragraphs, so it has to come before the sentence about dots is appended
    // to the last one.
    if (!ages)
        drawing.paragraphs = {counts, summary.untimedNote() + " Numbers: clade probabilities."};
    if (calibrated != nullptr) {
        drawing.paragraphs.back() +=
            " Filled dots: calibrated nodes; open dots: constrained nodes (named below them).";
    }
    drawing.svgImages = {TreeDiagram::svg(tree, 1000)};

    HtmlReport::Section clades;
    clades.heading = "Clades";
    clades.paragraphs = {std::string("Clades with a posterior probability of at least 0.05") +
                         (ages ? "; ages: mean and 95% HPD." : " (no ages: not time trees).")};
    clades.tableHeader = {"probability", "age mean", "95% HPD", "clade"};
    if (!ages) clades.tableHeader = {"probability", "clade"};
    if (calibrated != nullptr) {
        // Inserting before the last header keeps the clade column at the end, with or without
        // ages. The cells of each row below must be pushed in this same order.
        clades.tableHeader.insert(clades.tableHeader.end() - 1, "calibration");
    }
    for (const TreeSummary::Clade& c : summary.clades(0.05)) {
        std::string taxa;
        for (std::size_t i = 0; i < c.taxa.size(); ++i) taxa += (i ? ", " : "") + c.taxa[i];
        std::vector<std::string> row = {six(c.probability)};
        if (ages) {
            row.push_back(six(c.ageMean));
            row.push_back("[" + six(c.ageHpdLow) + ", " + six(c.ageHpdHigh) + "]");
        }
        if (calibrated != nullptr) {
            std::string names;
            for (const CalibratedClades::Clade& k : calibrated->clades()) {
                // Vector equality depends on order, so a sorted copy is compared; a match needs
                // c.taxa in ascending order too. Several calibrations on the same taxa are joined
                // with commas.
                std::vector<std::string> sorted = k.taxa;
                std::sort(sorted.begin(), sorted.end());
                if (sorted == c.taxa) names += (names.empty() ? "" : ", ") + k.name;
            }
            row.push_back(names);
        }
        row.push_back(taxa);
        clades.tableRows.push_back(std::move(row));
    }

    HtmlReport::Section set;
    set.heading = "95% credible set of topologies";
    const std::vector<TreeSummary::Topology> topologies = summary.credibleSet(0.95);
    const std::size_t size = summary.credibleSetSize(0.95);
    // The sentence gives the full size while the table stops at ten: with 37 topologies in the set
    // it says 37 and that the 10 most probable are shown.
    const std::size_t shown = std::min<std::size_t>(topologies.size(), 10);
    set.paragraphs = {
        std::to_string(size) + (size == 1 ? " topology holds" : " topologies hold") +
        " 95% of the posterior" +
        (shown < size ? "; the " + std::to_string(shown) + " most probable are shown." : ".")};
    set.tableHeader = {"probability", "topology"};
    for (std::size_t i = 0; i < shown; ++i) {
        set.tableRows.push_back({six(topologies[i].probability), topologies[i].newick});
    }
    if (calibrated != nullptr) return {drawing, clades, calibrated->section(summary), set};
    return {drawing, clades, set};
}
