/*
 * Stacks one row per parameter into a single SVG image, either a trace beside a histogram or a
 * line of text. The table is walked twice: first to add up the row heights, since the svg element
 * that states them is written before any row, then to write each row at a running offset. SvgPlot
 * does the plotting itself.
 */
#include "summary/TracePlot.h"

#include <ostream>
#include <string>

#include "summary/SvgPlot.h"

namespace {

// The trace, the gap and the histogram together fill the image: 580 + 20 + 380 = 980.
const double kWidth = 980, kTraceWidth = 580, kHistogramWidth = 380, kGap = 20;
const double kRowHeight = 270, kConstantHeight = 40;

}  // namespace

// Meant for rows that drawn() turns down. Non-finite values are tested first, so the mean is
// quoted only for finite samples. The text is not escaped; writeSvg does that.
std::string TracePlot::constantText(const ParameterTable& table, std::size_t row) {
    const ParameterTable::Row& r = table.rows()[row];
    if (r.pooled.nonFinite > 0) {
        return r.name +
               " holds non-finite values (NaN, Infinity or -Infinity) after the "
               "burn-in, so there is nothing to plot.";
    }
    return r.name + " is constant: " + ParameterTable::shortNumber(r.pooled.mean) +
           " in every sample, so there is nothing to plot.";
}

bool TracePlot::drawn(const ParameterTable::Row& row) {
    return !row.pooled.constant && row.pooled.nonFinite == 0;
}

void TracePlot::writeSvg(std::ostream& out, const ParameterTable& table) {
    double height = 10;
    for (const ParameterTable::Row& r : table.rows()) {
        // Must match the steps of top below, or rows run past the image: two drawn rows and a
        // constant one give 10 + 270 + 270 + 40 = 590.
        height += drawn(r) ? kRowHeight : kConstantHeight;
    }
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
        << height << "\" viewBox=\"0 0 " << kWidth << " " << height
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    double top = 10;
    for (std::size_t p = 0; p < table.rows().size(); ++p) {
        const ParameterTable::Row& r = table.rows()[p];
        out << "<g class=\"parameter\" id=\"" << SvgPlot::escape(r.name)
            << "\" transform=\"translate(0 " << top << ")\">\n";
        if (!drawn(r)) {
            out << "<text class=\"constant\" x=\"20\" y=\"24\">"
                << SvgPlot::escape(constantText(table, p)) << "</text>\n";
            top += kConstantHeight;
        } else {
            out << SvgPlot::trace(table, p, kTraceWidth, kRowHeight - 10);
            out << "<g transform=\"translate(" << kTraceWidth + kGap << " 0)\">\n"
                << SvgPlot::histogram(table, p, kHistogramWidth, kRowHeight - 10) << "</g>\n";
            top += kRowHeight;
        }
        out << "</g>\n";
    }
    out << "</svg>\n";
}
