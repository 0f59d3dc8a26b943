#ifndef QUORVANTA_SUMMARY_HTMLREPORT_H
#define QUORVANTA_SUMMARY_HTMLREPORT_H

#include <iosfwd>
#include <string>
#include <vector>

#include "summary/ParameterTable.h"

// One self-contained HTML page about a run: no scripts, no style sheets, fonts or images from
// elsewhere (every drawing is an SVG image inside the page as a data URL), readable offline in
// any browser.
//
// The page holds, when given a parameter table: the chains and their burn-in; the parameter
// table with exactly the cells of the text table (ParameterTable::textCells), flagged rows
// marked; the closing verdict; the per-chain table (several chains); per parameter its trace
// and histogram (SvgPlot; beside the prior run's sample where one is attached), or one line of
// text for a constant; the parameters only a prior run has, from its samples alone. Then any
// further sections (the tree summaries), each a heading, paragraphs, a table and drawings.
class HtmlReport {
  public:
    struct Section {
        std::string heading;
        std::vector<std::string> paragraphs;
        std::vector<std::string> tableHeader;
        std::vector<std::vector<std::string>> tableRows;
        std::vector<std::string> svgImages;  // each a whole SVG document
    };

    // parameters may be null (a report of trees alone).
    static void write(std::ostream& out, const std::string& title, const ParameterTable* parameters,
                      const std::vector<Section>& sections);

    static std::string base64(const std::string& bytes);
};

#endif
