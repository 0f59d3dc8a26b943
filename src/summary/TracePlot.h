#ifndef QUORVANTA_SUMMARY_TRACEPLOT_H
#define QUORVANTA_SUMMARY_TRACEPLOT_H

#include <iosfwd>

#include "summary/ParameterTable.h"

// Draws every parameter of a table as one self-contained SVG image: per parameter a row with
// its trace (all chains, the burn-in shaded) and the histogram of its kept samples with the
// 95 % HPD interval (SvgPlot); a constant parameter gets one line of text instead. No scripts,
// fonts or files outside the image are used.
class TracePlot {
  public:
    static void writeSvg(std::ostream& out, const ParameterTable& table);
    // The line said of a constant parameter, here and in the report.
    static std::string constantText(const ParameterTable& table, std::size_t row);
};

#endif
