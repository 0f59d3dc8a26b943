/*
 * Turns typed clade definitions into table rows, text, a report section and marks on a summary
 * tree. A Clade filled by parse() goes into the list through add(); resolve() has to run before
 * mark() and the table methods, because only there does an ALL clade receive its taxa. The
 * probabilities and ages are looked up in the TreeSummary by taxa, not computed here. The aligned
 * text and the report share cells(), while printTsv() asks the summary itself so that it can write
 * unrounded numbers.
 */
#include "summary/CalibratedClades.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>

namespace {

std::string six(double v) { return TreeSummary::sixDigits(v); }

std::string full(double v) {
    if (std::isnan(v)) return "";
    char buffer[32];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

std::string joined(const std::vector<std::string>& names, const std::string& separator) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? separator : "") + names[i];
    return text;
}

// The clade's taxa sorted by their bytes, as the clade table lists them.
std::vector<std::string> sortedTaxa(const CalibratedClades::Clade& clade) {
    // Sorts a copy, so the clade itself keeps its taxa in the order given.
    std::vector<std::string> taxa = clade.taxa;
    std::sort(taxa.begin(), taxa.end());
    return taxa;
}

}  // namespace

std::string CalibratedClades::Clade::description() const {
    // The density decides first, so the free flag has no effect on a constraint.
    if (density.empty()) return "constraint";
    return free ? density + ", free" : density;
}

bool CalibratedClades::parse(const std::string& text, bool dated, Clade& clade) {
    // A reused clade must not carry over taxa or flags from an earlier parse. After a false return
    // it may be partly filled.
    clade = Clade();
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    clade.name = text.substr(0, eq);
    // The taxa end at the first colon: a taxon name holds none, a density may.
    const std::size_t colon = dated ? text.find(':', eq + 1) : std::string::npos;
    if (dated && colon == std::string::npos) return false;
    // For "N=A,B:uniform(5,80)" the equals sign is at 1 and the colon at 5, so 5 - 1 - 1 = 3
    // characters are taken: "A,B".
    const std::string taxa = text.substr(eq + 1, dated ? colon - eq - 1 : std::string::npos);
    if (dated) {
        clade.density = text.substr(colon + 1);
        const std::string freeMark = ",free";
        // Only a mark at the very end counts, so the commas inside "uniform(5,80),free" stay part
        // of the density. The size is tested first because the unsigned subtraction would wrap for
        // a shorter text.
        if (clade.density.size() >= freeMark.size() &&
            clade.density.compare(clade.density.size() - freeMark.size(), std::string::npos,
                                  freeMark) == 0) {
            clade.density.erase(clade.density.size() - freeMark.size());
            clade.free = true;
        }
        // Tested after the mark is cut off, so that "N=A:,free" is refused as well.
        if (clade.density.empty()) return false;
    }
    // ALL counts only as the whole list; in "ALL,B" it is an ordinary taxon name. The taxa stay
    // empty here until resolve() fills them.
    if (taxa == "ALL") {
        clade.everyTaxon = true;
        return true;
    }
    // The loop leaves only after handling the piece behind the last comma, so "A,", "A,,B" and an
    // empty list each yield an empty name and are refused.
    for (std::size_t start = 0;;) {
        const std::size_t comma = taxa.find(',', start);
        const std::string name =
            taxa.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (name.empty()) return false;
        clade.taxa.push_back(name);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

std::vector<std::string> CalibratedClades::resolve(const std::vector<std::string>& taxa) {
    std::vector<std::string> notes;
    std::vector<Clade> kept;
    // Clades are moved out of the list into kept, which replaces the list at the end; the given
    // order survives, and a dropped clade is simply not moved.
    for (Clade& clade : list) {
        if (clade.everyTaxon) {
            // everyTaxon stays set, so the tables still print ALL rather than the whole list of
            // taxa.
            clade.taxa = taxa;
            kept.push_back(std::move(clade));
            continue;
        }
        const auto missing = std::find_if(clade.taxa.begin(), clade.taxa.end(), [&](const auto& t) {
            return std::find(taxa.begin(), taxa.end(), t) == taxa.end();
        });
        // Only the first absent taxon, in the clade's own order, is named, which keeps it to one
        // note per clade. The iterator points into clade.taxa, so the note is built while the
        // clade still owns them.
        if (missing != clade.taxa.end()) {
            notes.push_back("Note: the " +
                            std::string(clade.density.empty() ? "constraint" : "calibration") +
                            " \"" + clade.name + "\" of the analysis names the taxon \"" +
                            *missing + "\", which the trees do not hold; it is not shown");
            continue;
        }
        kept.push_back(std::move(clade));
    }
    list = std::move(kept);
    return notes;
}

void CalibratedClades::mark(SummaryTree& tree) const {
    const std::size_t n = tree.taxa.size();
    const std::size_t nodes = tree.nodes.size();
    for (const Clade& clade : list) {
        // Children come before parents: count each node's tips and the clade's tips below it;
        // the clade's node is the one below which they are the same and all of the clade's.
        std::vector<std::size_t> tips(nodes, 0), inside(nodes, 0);
        // Relies on node t being the tip of tree.taxa[t] for every t below n.
        for (std::size_t t = 0; t < n && t < nodes; ++t) {
            tips[t] = 1;
            inside[t] =
                std::find(clade.taxa.begin(), clade.taxa.end(), tree.taxa[t]) != clade.taxa.end();
        }
        for (std::size_t v = 0; v < nodes; ++v) {
            SummaryTree::Node& node = tree.nodes[v];
            // Equal counts mean no foreign tip below the node, and the size test means no taxon of
            // the clade is absent. For the clade {A, B}, a node over A, B, C has 3 tips but 2
            // inside and is passed over; the node over A, B has 2 and 2 and is marked. A clade the
            // tree lacks marks nothing, and of two clades with the same taxa the later one
            // overwrites the earlier.
            if (v >= n && tips[v] == inside[v] && inside[v] == clade.taxa.size()) {
                node.calibration = clade.name;
                node.calibrationDensity = clade.density;
            }
            // The counts go up to the parent only once they are complete, which holds because all
            // children have been visited by then. A negative parent marks a node with nothing
            // above it.
            if (node.parent >= 0) {
                tips[std::size_t(node.parent)] += tips[v];
                inside[std::size_t(node.parent)] += inside[v];
            }
        }
    }
}

std::vector<std::string> CalibratedClades::header(bool ages) const {
    // The columns must match the rows of cells() one for one: four without ages, six with them.
    if (!ages) return {"name", "calibration", "probability", "clade"};
    return {"name", "calibration", "probability", "age mean", "95% HPD", "clade"};
}

std::vector<std::vector<std::string>> CalibratedClades::cells(const TreeSummary& summary,
                                                              const std::string& separator) const {
    std::vector<std::vector<std::string>> rows;
    for (const Clade& clade : list) {
        const TreeSummary::Clade c = summary.clade(clade.taxa);
        const std::string taxa =
            clade.everyTaxon ? "ALL (every taxon: the root)" : joined(sortedTaxa(clade), separator);
        std::vector<std::string> row = {clade.name, clade.description(), six(c.probability)};
        if (summary.timeTrees()) {
            // With no tree holding the clade there is no age to summarise, so both age cells read
            // NA; the probability is still shown.
            const bool held = c.count > 0;
            row.push_back(held ? six(c.ageMean) : "NA");
            row.push_back(held ? "[" + six(c.ageHpdLow) + ", " + six(c.ageHpdHigh) + "]" : "NA");
        }
        row.push_back(taxa);
        rows.push_back(std::move(row));
    }
    return rows;
}

void CalibratedClades::printText(std::ostream& out, const TreeSummary& summary) const {
    const bool ages = summary.timeTrees();
    out << "\nCalibrated and constrained clades of the analysis"
        << (ages ? " (ages: mean and 95% HPD over the trees that hold the clade):\n\n" : ":\n\n");
    std::vector<std::vector<std::string>> rows = cells(summary, ",");
    rows.insert(rows.begin(), header(ages));
    // The header was inserted as row 0, so there is a row to size the columns by even when the
    // list is empty.
    std::vector<std::size_t> width(rows[0].size(), 0);
    for (const std::vector<std::string>& row : rows) {
        // The last column is left out, here and in the padding below, so lines carry no trailing
        // blanks. The 2 is the gap between columns: if the longest name has 7 characters the width
        // is 9, and "name" gets 5 blanks.
        for (std::size_t k = 0; k + 1 < row.size(); ++k) {
            width[k] = std::max(width[k], row[k].size() + 2);
        }
    }
    for (const std::vector<std::string>& row : rows) {
        std::string line;
        for (std::size_t k = 0; k < row.size(); ++k) {
            line += row[k];
            if (k + 1 < row.size()) line += std::string(width[k] - row[k].size(), ' ');
        }
        out << line << '\n';
    }
}

void CalibratedClades::printTsv(std::ostream& out, const TreeSummary& summary) const {
    out << "name\tkind\tdensity\tprobability\tage_mean\tage_hpd_low\tage_hpd_high\tclade\n";
    for (const Clade& clade : list) {
        const TreeSummary::Clade c = summary.clade(clade.taxa);
        // The free mark shows up in the kind here, so the density column holds the density alone
        // and is empty for a constraint.
        const char* kind = clade.density.empty() ? "constraint"
                           : clade.free          ? "free calibration"
                                                 : "calibration";
        out << clade.name << '\t' << kind << '\t' << clade.density << '\t' << full(c.probability)
            << '\t' << full(c.ageMean) << '\t' << full(c.ageHpdLow) << '\t' << full(c.ageHpdHigh)
            << '\t' << (clade.everyTaxon ? "ALL" : joined(sortedTaxa(clade), ",")) << '\n';
    }
}

HtmlReport::Section CalibratedClades::section(const TreeSummary& summary) const {
    HtmlReport::Section s;
    s.heading = "Calibrated and constrained clades";
    s.paragraphs = {
        std::string("The clades the analysis calibrated (a density on the age of their most "
                    "recent common ancestor) or constrained (kept a clade, without a date); "
                    "probability: the fraction of the kept trees that hold the clade") +
        (summary.timeTrees() ? "; ages: mean and 95% HPD over those trees. In the drawing of "
                               "the summary tree a filled dot marks a calibrated node, an open "
                               "one a constrained node."
                             : ".")};
    s.tableHeader = header(summary.timeTrees());
    // Header and rows both follow summary.timeTrees(), which keeps their column counts equal.
    s.tableRows = cells(summary, ", ");
    return s;
}
