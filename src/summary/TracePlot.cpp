#include "summary/TracePlot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

namespace {

const double kWidth = 960, kRowHeight = 300, kMargin = 60;
const double kTraceWidth = 520, kHistogramWidth = 300, kPlotHeight = 200, kGap = 60;
const int kBins = 30;

std::string number(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.6g", v);
    return buffer;
}

std::string coordinate(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", v);
    return buffer;
}

// Maps [low, high] onto [from, to]; a range of zero width maps to the middle.
struct Scale {
    double low, high, from, to;
    double operator()(double v) const {
        if (!(high > low)) return 0.5 * (from + to);
        return from + (v - low) / (high - low) * (to - from);
    }
};

void axes(std::ostream& out, double x, double y, double w, double h) {
    out << "<rect x=\"" << coordinate(x) << "\" y=\"" << coordinate(y) << "\" width=\""
        << coordinate(w) << "\" height=\"" << coordinate(h)
        << "\" fill=\"none\" stroke=\"#444\"/>\n";
}

void label(std::ostream& out, double x, double y, const std::string& text,
           const char* anchor = "middle") {
    out << "<text x=\"" << coordinate(x) << "\" y=\"" << coordinate(y) << "\" text-anchor=\""
        << anchor << "\">" << text << "</text>\n";
}

}  // namespace

void TracePlot::writeSvg(std::ostream& out, const std::vector<long long>& states,
                         const std::vector<TraceSummary::Trace>& traces,
                         const std::vector<TraceSummary::Statistics>& statistics) {
    const double height = kRowHeight * double(traces.size()) + 20;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
        << height << "\" viewBox=\"0 0 " << kWidth << " " << height
        << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    for (std::size_t p = 0; p < traces.size(); ++p) {
        const std::vector<double>& values = traces[p].values;
        const TraceSummary::Statistics& s = statistics[p];
        const std::size_t first = values.size() - s.samples;  // after the burn-in
        const double top = 20 + kRowHeight * double(p) + 30;
        out << "<g class=\"parameter\" id=\"" << traces[p].name << "\">\n";
        out << "<text x=\"" << kMargin << "\" y=\"" << coordinate(top - 12)
            << "\" font-size=\"15\" font-weight=\"bold\">" << traces[p].name << "</text>\n";

        // The trace over all states; the burn-in is drawn in grey.
        const auto [minIt, maxIt] = std::minmax_element(values.begin(), values.end());
        const Scale x{double(states.front()), double(states.back()), kMargin,
                      kMargin + kTraceWidth};
        const Scale y{*minIt, *maxIt, top + kPlotHeight, top};
        axes(out, kMargin, top, kTraceWidth, kPlotHeight);
        for (int part = 0; part < 2; ++part) {
            const std::size_t begin = part == 0 ? 0 : (first > 0 ? first - 1 : 0);
            const std::size_t end = part == 0 ? first : values.size();
            if (end <= begin) continue;
            out << "<polyline class=\"" << (part == 0 ? "burn-in" : "trace")
                << "\" fill=\"none\" stroke=\"" << (part == 0 ? "#aaa" : "#1f5fa8")
                << "\" stroke-width=\"1\" points=\"";
            for (std::size_t i = begin; i < end; ++i) {
                out << coordinate(x(double(states[i]))) << "," << coordinate(y(values[i])) << " ";
            }
            out << "\"/>\n";
        }
        label(out, kMargin, top + kPlotHeight + 16, std::to_string(states.front()), "start");
        label(out, kMargin + kTraceWidth, top + kPlotHeight + 16, std::to_string(states.back()),
              "end");
        label(out, kMargin + kTraceWidth / 2, top + kPlotHeight + 32, "state");
        label(out, kMargin - 6, top + 10, number(*maxIt), "end");
        label(out, kMargin - 6, top + kPlotHeight, number(*minIt), "end");

        // The histogram of the summarised samples, with the HPD interval.
        const double left = kMargin + kTraceWidth + kGap;
        const auto [lowIt, highIt] =
            std::minmax_element(values.begin() + std::ptrdiff_t(first), values.end());
        const double low = *lowIt, high = *highIt;
        std::vector<int> counts(kBins, 0);
        for (std::size_t i = first; i < values.size(); ++i) {
            int bin = high > low ? int((values[i] - low) / (high - low) * kBins) : kBins / 2;
            ++counts[std::min(bin, kBins - 1)];
        }
        const int tallest = *std::max_element(counts.begin(), counts.end());
        const Scale hx{low, high, left, left + kHistogramWidth};
        axes(out, left, top, kHistogramWidth, kPlotHeight);
        const double barWidth = kHistogramWidth / kBins;
        const double middle = left + barWidth * (kBins / 2 + 0.5);  // where a constant's bar is
        const double hpdLeft = high > low ? hx(s.hpdLower) : middle - 2;
        const double hpdRight = high > low ? hx(s.hpdUpper) : middle + 2;
        out << "<rect class=\"hpd\" x=\"" << coordinate(hpdLeft) << "\" y=\"" << coordinate(top)
            << "\" width=\"" << coordinate(std::max(hpdRight - hpdLeft, 1.0)) << "\" height=\""
            << coordinate(kPlotHeight) << "\" fill=\"#f4d58d\" fill-opacity=\"0.6\"/>\n";
        for (int b = 0; b < kBins; ++b) {
            if (counts[b] == 0) continue;
            const double h = kPlotHeight * counts[b] / tallest;
            out << "<rect class=\"bar\" x=\"" << coordinate(left + barWidth * b) << "\" y=\""
                << coordinate(top + kPlotHeight - h) << "\" width=\"" << coordinate(barWidth)
                << "\" height=\"" << coordinate(h) << "\" fill=\"#1f5fa8\" stroke=\"white\"/>\n";
        }
        for (double end : {hpdLeft, hpdRight}) {
            out << "<line class=\"hpd-end\" x1=\"" << coordinate(end) << "\" y1=\""
                << coordinate(top) << "\" x2=\"" << coordinate(end) << "\" y2=\""
                << coordinate(top + kPlotHeight) << "\" stroke=\"#c0392b\" stroke-width=\"2\"/>\n";
        }
        label(out, left, top + kPlotHeight + 16, number(low), "start");
        label(out, left + kHistogramWidth, top + kPlotHeight + 16, number(high), "end");
        label(out, left + kHistogramWidth / 2, top + kPlotHeight + 32,
              "95% HPD " + number(s.hpdLower) + " to " + number(s.hpdUpper));
        out << "</g>\n";
    }
    out << "</svg>\n";
}
