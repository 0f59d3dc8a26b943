#ifndef QUORVANTA_SUMMARY_REPORTSECTIONS_H
#define QUORVANTA_SUMMARY_REPORTSECTIONS_H

#include <vector>

#include "summary/CalibratedClades.h"
#include "summary/HtmlReport.h"
#include "summary/SummaryTree.h"
#include "summary/TreeSummary.h"

// The report's sections about the trees of a run: the counts and the maximum clade credibility
// tree drawn as a time tree (TreeDiagram); the clades of probability at least 0.05 with their
// ages; the 95 % credible set of topologies (up to ten listed). Numbers with six significant
// digits, as in the text tables; the long column (a clade's taxa, a topology) comes last, where
// the page lets it wrap. Given the run's calibrated and constrained clades (none: the sections
// as without them), the clade table names them in a column of its own and their table follows
// it (CalibratedClades::section).
class ReportSections {
  public:
    static std::vector<HtmlReport::Section> trees(const TreeSummary& summary,
                                                  const SummaryTree& tree,
                                                  const CalibratedClades* calibrated = nullptr);
};

#endif
