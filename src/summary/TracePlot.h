#ifndef QUORVANTA_SUMMARY_TRACEPLOT_H
#define QUORVANTA_SUMMARY_TRACEPLOT_H

#include <iosfwd>

#include "summary/ParameterTable.h"

// Draws every parameter of a table as one self-contained SVG image: per parameter a row with
// its trace (all chains, the burn-in shaded) and the histogram of its kept samples with the
// 95 % HPD interval (SvgPlot); a constant parameter, and one whose kept samples hold NaN or
// infinite values, gets one line of text instead. No scripts, fonts or files outside the image
// are used.
class TracePlot {
  public:
    static void writeSvg(std::ostream& out, const ParameterTable& table);
    // Whether a row is drawn (else constantText says why not), here and in the report.
    static bool drawn(const ParameterTable::Row& row);
    // The line said of a parameter that is not drawn, here and in the report.
    static std::string constantText(const ParameterTable& table, std::size_t row);
};

#endif
