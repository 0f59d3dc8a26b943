#ifndef QUORVANTA_SUMMARY_TRACEPLOT_H
#define QUORVANTA_SUMMARY_TRACEPLOT_H

#include <iosfwd>
#include <vector>

#include "summary/TraceSummary.h"

// Draws each trace of a log as a self-contained SVG image: per parameter one row with the trace
// (value against state) and the histogram of the summarised samples, the 95 % HPD interval
// shaded and its ends marked. No scripts, fonts or files outside the image are used.
class TracePlot {
  public:
    static void writeSvg(std::ostream& out, const std::vector<long long>& states,
                         const std::vector<TraceSummary::Trace>& traces,
                         const std::vector<TraceSummary::Statistics>& statistics);
};

#endif
