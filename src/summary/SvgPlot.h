#ifndef QUORVANTA_SUMMARY_SVGPLOT_H
#define QUORVANTA_SUMMARY_SVGPLOT_H

#include <cstddef>
#include <string>
#include <vector>

#include "summary/ParameterTable.h"

// The drawings of one parameter of a ParameterTable, each a self-contained SVG element (no
// scripts, fonts or files outside it; no XML declaration, so that it can be nested in another
// SVG image or stand alone in a data URL):
// - trace(): the value against the state, every chain in its own colour (Okabe and Ito's
//   palette, which colour-blind readers tell apart), the burn-in shaded grey and labelled; the
//   value axis spans the kept samples, and burn-in values beyond it are clipped at the frame;
// - histogram(): the kept samples of all chains in bins, the 95 % HPD interval shaded and its
//   ends marked; a row compared with a prior run (ParameterTable::Row::prior) shows both
//   samples as densities over the same bins, the posterior as bars and the prior as a
//   translucent outline in another colour, with a legend "prior" / "posterior".
// Both have a title, ticks at round values with labelled values on both axes, and axis titles;
// the kept data stay inside the frame with a margin (the extremes of a trace and the outermost
// bars of a histogram do not touch it). A trace of more than 2,000 samples per chain is drawn
// through the smallest and largest value of each of 1,000 equal runs of samples, in their order,
// which looks the same at the size of the plot and keeps the image small.
class SvgPlot {
  public:
    static std::string trace(const ParameterTable& table, std::size_t row, double width,
                             double height);
    static std::string histogram(const ParameterTable& table, std::size_t row, double width,
                                 double height);

    // Round values (1, 2 or 5 times a power of ten apart) from low to high, about target of
    // them; the single value low where the range is empty.
    static std::vector<double> ticks(double low, double high, int target);
    // A tick's label, with as many decimals as the distance between ticks needs.
    static std::string tickLabel(double value, double step);
    // The colour of chain c (0-based), repeating after eight.
    static const char* chainColour(std::size_t c);
    // Text with &, < and > (and both quotes) escaped for XML and HTML; control bytes other than
    // the tab, which XML does not allow, are dropped.
    static std::string escape(const std::string& text);
};

#endif
