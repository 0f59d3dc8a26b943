#ifndef QUORVANTA_SUMMARY_CALIBRATEDCLADES_H
#define QUORVANTA_SUMMARY_CALIBRATEDCLADES_H

#include <iosfwd>
#include <string>
#include <vector>

#include "summary/HtmlReport.h"
#include "summary/SummaryTree.h"
#include "summary/TreeSummary.h"

// The calibrated and constrained clades of a run, as its analysis record names them
// (quorvanta-mcmc's calibration = ["NAME=TAXA:DENSITY[,free]", ...], constraint =
// ["NAME=TAXA", ...] and the lines of its calibrations file), shown in the summaries of its
// trees: a table of each clade's name, calibration, posterior probability and age (mean and 95 %
// HPD over the kept trees that hold the clade, as the clade table gives them), and its node
// marked in the summary tree.
//
// Invariants: every clade has a name and at least one taxon; TAXA "ALL" stands for every taxon
// of the trees; a constraint has no density.
class CalibratedClades {
  public:
    struct Clade {
        std::string name;
        std::vector<std::string> taxa;  // as given, or every taxon once resolve() met "ALL"
        std::string density;            // as typed; empty for a constraint
        bool free = false;              // a calibration that does not keep its taxa a clade
        bool everyTaxon = false;        // given as ALL
        // "lognormal(1.8,0.3)", "uniform(5,80), free" or "constraint".
        std::string description() const;
    };

    // Parses NAME=TAXON,TAXON,...:DENSITY[,free] (dated) or NAME=TAXON,TAXON,... into clade;
    // false where the text has no name, no taxa or (dated) no density.
    static bool parse(const std::string& text, bool dated, Clade& clade);
    void add(Clade clade) { list.push_back(std::move(clade)); }
    bool empty() const { return list.empty(); }
    const std::vector<Clade>& clades() const { return list; }

    // Matches the clades to the trees' taxa: ALL becomes every taxon, and a clade naming a taxon
    // the trees do not hold is dropped, with one line ("Note: ...") returned for it.
    std::vector<std::string> resolve(const std::vector<std::string>& taxa);

    // Sets the name and density of each node of the summary tree that is one of the clades.
    void mark(SummaryTree& tree) const;

    // One row per clade, in the order given: name, calibration, probability, age mean, 95% HPD,
    // taxa (sorted, joined by ", " in the report and "," in the text), six significant digits;
    // without ages (not time trees) the two age cells are left out.
    std::vector<std::string> header(bool ages) const;
    std::vector<std::vector<std::string>> cells(const TreeSummary& summary,
                                                const std::string& separator) const;
    // The table as aligned text after a heading line.
    void printText(std::ostream& out, const TreeSummary& summary) const;
    // name kind density probability age_mean age_hpd_low age_hpd_high clade, numbers in full
    // precision, empty where undefined; kind is calibration, free calibration or constraint.
    void printTsv(std::ostream& out, const TreeSummary& summary) const;
    // The report's section of the table.
    HtmlReport::Section section(const TreeSummary& summary) const;

  private:
    std::vector<Clade> list;
};

#endif
