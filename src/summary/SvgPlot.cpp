#include "summary/SvgPlot.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <utility>

namespace {

// The plot area inside an image: margins for the title, the tick labels and the axis titles.
const double kLeft = 72, kRight = 30, kTop = 34, kBottom = 46;
const std::size_t kMaxRuns = 1000;
const int kBins = 30;

std::string fixed(double v, int decimals) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, decimals);
    std::string s(buffer, result.ptr);
    // A negative value that rounds to zero is written without its sign.
    if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
    return s;
}

std::string c(double v) { return fixed(v, 2); }

// Maps [low, high] onto [from, to]; a range of zero width maps to the middle.
struct Scale {
    double low, high, from, to;
    double operator()(double v) const {
        if (!(high > low)) return 0.5 * (from + to);
        return from + (v - low) / (high - low) * (to - from);
    }
};

// The range of the data widened by a fraction on both sides, so nothing touches the frame; an
// empty range becomes one around its value.
void widen(double& low, double& high, double fraction) {
    if (!(high > low)) {
        const double half = low == 0.0 ? 1.0 : std::fabs(low) * 0.05;
        low -= half;
        high += half;
        return;
    }
    const double pad = (high - low) * fraction;
    low -= pad;
    high += pad;
}

void open(std::ostringstream& out, double width, double height) {
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << c(width) << "\" height=\""
        << c(height) << "\" viewBox=\"0 0 " << c(width) << " " << c(height)
        << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
}

void text(std::ostringstream& out, double x, double y, const std::string& s,
          const char* anchor = "middle", const char* extra = "") {
    out << "<text x=\"" << c(x) << "\" y=\"" << c(y) << "\" text-anchor=\"" << anchor << "\""
        << extra << ">" << SvgPlot::escape(s) << "</text>\n";
}

// Ticks, their grid lines and labels on both axes, and the axis titles.
void axes(std::ostringstream& out, const Scale& x, const Scale& y, const std::string& xTitle,
          const std::string& yTitle) {
    const double left = x.from, right = x.to, bottom = y.from, top = y.to;
    const std::vector<double> xt = SvgPlot::ticks(x.low, x.high, 6);
    const std::vector<double> yt = SvgPlot::ticks(y.low, y.high, 5);
    const double xStep = xt.size() > 1 ? xt[1] - xt[0] : 1.0;
    const double yStep = yt.size() > 1 ? yt[1] - yt[0] : 1.0;
    out << "<g class=\"axes\" stroke=\"#444\">\n";
    for (double t : xt) {
        const double px = x(t);
        out << "<line x1=\"" << c(px) << "\" y1=\"" << c(top) << "\" x2=\"" << c(px) << "\" y2=\""
            << c(bottom) << "\" stroke=\"#e6e6e6\"/>\n";
        out << "<line x1=\"" << c(px) << "\" y1=\"" << c(bottom) << "\" x2=\"" << c(px)
            << "\" y2=\"" << c(bottom + 5) << "\"/>\n";
    }
    for (double t : yt) {
        const double py = y(t);
        out << "<line x1=\"" << c(left) << "\" y1=\"" << c(py) << "\" x2=\"" << c(right)
            << "\" y2=\"" << c(py) << "\" stroke=\"#e6e6e6\"/>\n";
        out << "<line x1=\"" << c(left - 5) << "\" y1=\"" << c(py) << "\" x2=\"" << c(left)
            << "\" y2=\"" << c(py) << "\"/>\n";
    }
    out << "<rect x=\"" << c(left) << "\" y=\"" << c(top) << "\" width=\"" << c(right - left)
        << "\" height=\"" << c(bottom - top) << "\" fill=\"none\"/>\n</g>\n";
    out << "<g class=\"tick-labels\" fill=\"#222\">\n";
    for (double t : xt) text(out, x(t), bottom + 17, SvgPlot::tickLabel(t, xStep));
    for (double t : yt) text(out, left - 8, y(t) + 4, SvgPlot::tickLabel(t, yStep), "end");
    out << "</g>\n";
    text(out, 0.5 * (left + right), bottom + 36, xTitle, "middle", " class=\"axis-title\"");
    const double my = 0.5 * (top + bottom);
    out << "<text class=\"axis-title\" x=\"14\" y=\"" << c(my) << "\" text-anchor=\"middle\" "
        << "transform=\"rotate(-90 14 " << c(my) << ")\">" << SvgPlot::escape(yTitle)
        << "</text>\n";
}

// Left-aligned, leaving the right of the top margin to a legend.
void title(std::ostringstream& out, const std::string& s) {
    text(out, kLeft, 20, s, "start", " font-size=\"14\" font-weight=\"bold\"");
}

// A histogram's 95 % HPD: the title naming it and a band behind the bars (at least a pixel
// wide); its edges in pixels, for hpdEnds.
std::pair<double, double> hpdBand(std::ostringstream& out, const Scale& x, double lower,
                                  double upper, double height) {
    title(out, "95% HPD [" + ParameterTable::shortNumber(lower) + ", " +
                   ParameterTable::shortNumber(upper) + "]");
    const double left = x(lower), right = std::max(x(upper), left + 1.0);
    out << "<rect class=\"hpd\" x=\"" << c(left) << "\" y=\"" << c(kTop) << "\" width=\""
        << c(right - left) << "\" height=\"" << c(height - kBottom - kTop)
        << "\" fill=\"#f4d58d\" fill-opacity=\"0.6\"/>\n";
    return {left, right};
}

// The HPD's edges as lines in front of the bars.
void hpdEnds(std::ostringstream& out, double left, double right, double height) {
    for (double end : {left, right}) {
        out << "<line class=\"hpd-end\" x1=\"" << c(end) << "\" y1=\"" << c(kTop) << "\" x2=\""
            << c(end) << "\" y2=\"" << c(height - kBottom) << "\" stroke=\"#c0392b\" "
            << "stroke-width=\"2\"/>\n";
    }
}

}  // namespace

std::string SvgPlot::escape(const std::string& s) {
    std::string out;
    for (char ch : s) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // Control bytes are not allowed in XML text.
                if (static_cast<unsigned char>(ch) >= 0x20 || ch == '\t') out += ch;
        }
    }
    return out;
}

const char* SvgPlot::chainColour(std::size_t chain) {
    static const char* const palette[] = {"#0072B2", "#D55E00", "#009E73", "#CC79A7",
                                          "#E69F00", "#56B4E9", "#000000", "#999933"};
    return palette[chain % 8];
}

std::vector<double> SvgPlot::ticks(double low, double high, int target) {
    if (!(high > low) || !std::isfinite(high - low)) return {low};
    const double rough = (high - low) / double(std::max(target, 1));
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    const double residual = rough / magnitude;
    const double step = (residual < 1.5   ? 1.0
                         : residual < 3.0 ? 2.0
                         : residual < 7.0 ? 5.0
                                          : 10.0) *
                        magnitude;
    std::vector<double> result;
    const double first = std::ceil(low / step - 1e-9);
    for (double k = first; k * step <= high + step * 1e-9; k += 1.0) result.push_back(k * step);
    return result;
}

std::string SvgPlot::tickLabel(double value, double step) {
    if (std::fabs(value) < step * 1e-6) return "0";
    const int stepExponent = int(std::floor(std::log10(step) + 1e-9));
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e9 || magnitude < 1e-4) {
        const int digits = std::max(0, int(std::floor(std::log10(magnitude))) - stepExponent);
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                          std::chars_format::scientific, digits);
        return std::string(buffer, result.ptr);
    }
    return fixed(value, std::max(0, -stepExponent));
}

namespace {

// The points of samples begin .. end - 1 of a trace; more than 2 kMaxRuns of them are thinned to
// the smallest and largest value of each of kMaxRuns equal runs, in their order. Non-finite
// values (only a burn-in may hold them here) are left out.
void points(std::ostringstream& out, const std::vector<long long>& states,
            const std::vector<double>& v, std::size_t begin, std::size_t end, const Scale& x,
            const Scale& y) {
    auto point = [&](std::size_t i) {
        if (std::isfinite(v[i])) out << c(x(double(states[i]))) << "," << c(y(v[i])) << " ";
    };
    const std::size_t n = end - begin;
    if (n <= 2 * kMaxRuns) {
        for (std::size_t i = begin; i < end; ++i) point(i);
        return;
    }
    for (std::size_t run = 0; run < kMaxRuns; ++run) {
        const std::size_t from = begin + run * n / kMaxRuns, to = begin + (run + 1) * n / kMaxRuns;
        std::size_t lo = from, hi = from;
        for (std::size_t i = from; i < to; ++i) {
            if (!std::isfinite(v[lo]) || v[i] < v[lo]) lo = i;
            if (!std::isfinite(v[hi]) || v[i] > v[hi]) hi = i;
        }
        for (std::size_t i : {std::min(lo, hi), std::max(lo, hi)}) point(i);
    }
}

}  // namespace

std::string SvgPlot::trace(const ParameterTable& table, std::size_t row, double width,
                           double height) {
    const ParameterTable::Row& r = table.rows()[row];
    const std::vector<ParameterTable::Chain>& chains = table.chains();
    // The value axis spans the kept samples: a burn-in that starts far away (as a chain from a
    // poor start tree does) would squeeze them into a flat line. The burn-in is drawn clipped.
    double xLow = std::numeric_limits<double>::infinity(), xHigh = -xLow;
    double yLow = xLow, yHigh = -xLow, burninLow = xLow, burninHigh = -xLow;
    double burninEnd = -xLow;
    for (std::size_t k = 0; k < chains.size(); ++k) {
        const std::vector<long long>& states = chains[k].states;
        const std::vector<double>& v = table.values(row, k);
        const auto kept = v.begin() + std::ptrdiff_t(chains[k].discarded);
        xLow = std::min(xLow, double(states.front()));
        xHigh = std::max(xHigh, double(states.back()));
        const auto [lo, hi] = std::minmax_element(kept, v.end());
        yLow = std::min(yLow, *lo);
        yHigh = std::max(yHigh, *hi);
        if (chains[k].discarded > 0) {
            burninEnd = std::max(burninEnd, double(states[chains[k].discarded]));
            // A burn-in may hold non-finite values (BEAST 2 logs -Infinity before its start
            // state is valid); they are not drawn.
            for (auto i = v.begin(); i != kept; ++i) {
                if (!std::isfinite(*i)) continue;
                burninLow = std::min(burninLow, *i);
                burninHigh = std::max(burninHigh, *i);
            }
        }
    }
    const bool clipped = burninLow < yLow || burninHigh > yHigh;
    widen(yLow, yHigh, 0.05);
    if (!(xHigh > xLow)) widen(xLow, xHigh, 0.05);
    const Scale x{xLow, xHigh, kLeft, width - kRight};
    const Scale y{yLow, yHigh, height - kBottom, kTop};
    const std::string clip = "plot-area-" + std::to_string(row);

    std::ostringstream out;
    open(out, width, height);
    out << "<defs><clipPath id=\"" << clip << "\"><rect x=\"" << c(x.from) << "\" y=\"" << c(kTop)
        << "\" width=\"" << c(x.to - x.from) << "\" height=\"" << c(height - kBottom - kTop)
        << "\"/></clipPath></defs>\n";
    title(out, "Trace of " + r.name);
    if (burninEnd > xLow) {
        out << "<rect class=\"burn-in\" x=\"" << c(x.from) << "\" y=\"" << c(kTop) << "\" width=\""
            << c(x(burninEnd) - x.from) << "\" height=\"" << c(height - kBottom - kTop)
            << "\" fill=\"#d9d9d9\" fill-opacity=\"0.7\"/>\n";
        text(out, x.from + 4, kTop + 13, clipped ? "burn-in (clipped)" : "burn-in", "start",
             " fill=\"#555\"");
    }
    axes(out, x, y, "state", r.name);
    for (std::size_t k = 0; k < chains.size(); ++k) {
        const std::vector<long long>& states = chains[k].states;
        const std::vector<double>& v = table.values(row, k);
        const std::size_t first = chains[k].discarded;
        if (first > 0) {
            // Up to the first kept sample, so the two parts join.
            out << "<polyline class=\"burn-in-trace\" clip-path=\"url(#" << clip
                << ")\" fill=\"none\" stroke=\"" << chainColour(k)
                << "\" stroke-opacity=\"0.5\" stroke-width=\"1\" points=\"";
            points(out, states, v, 0, std::min(first + 1, v.size()), x, y);
            out << "\"/>\n";
        }
        out << "<polyline class=\"trace\" fill=\"none\" stroke=\"" << chainColour(k)
            << "\" stroke-opacity=\"0.8\" stroke-width=\"1\" points=\"";
        points(out, states, v, first, v.size(), x, y);
        out << "\"/>\n";
    }
    if (chains.size() > 1) {
        for (std::size_t k = 0; k < chains.size(); ++k) {
            const double lx = width - kRight - 62 * double(chains.size() - k);
            out << "<rect x=\"" << c(lx) << "\" y=\"" << c(kTop - 17) << "\" width=\"14\" "
                << "height=\"4\" fill=\"" << chainColour(k) << "\"/>\n";
            text(out, lx + 17, kTop - 12, "chain " + std::to_string(k + 1), "start");
        }
    }
    out << "</svg>\n";
    return out.str();
}

namespace {

// The kept samples of row r of a table, all chains in order.
std::vector<double> keptSamples(const ParameterTable& table, std::size_t row) {
    std::vector<double> kept;
    for (std::size_t k = 0; k < table.chains().size(); ++k) {
        const std::vector<double>& v = table.values(row, k);
        kept.insert(kept.end(), v.begin() + std::ptrdiff_t(table.chains()[k].discarded), v.end());
    }
    return kept;
}

// A row of a table compared with the prior run's row of its name: both samples as densities over
// the same bins, so that samples of different sizes compare and their areas are 1. The bins
// span the posterior's kept samples and the central 99 % of the prior's (a prior's long tail,
// as an exponential's, would squeeze the posterior into one bin); prior samples beyond are left
// out of the drawing, not of the density's scale.
std::string overlaidHistogram(const ParameterTable& table, std::size_t row, double width,
                              double height) {
    const ParameterTable::Row& r = table.rows()[row];
    const TraceSummary::Statistics& s = r.pooled;
    const std::vector<double> posterior = keptSamples(table, row);
    std::vector<double> prior = keptSamples(*table.prior(), std::size_t(r.prior));
    std::sort(prior.begin(), prior.end());
    const auto [lo, hi] = std::minmax_element(posterior.begin(), posterior.end());
    const std::size_t last = prior.size() - 1;
    double low = std::min(*lo, prior[std::size_t(std::floor(0.005 * double(last)))]);
    double high = std::max(*hi, prior[std::size_t(std::ceil(0.995 * double(last)))]);
    if (!(high > low)) widen(low, high, 0.05);
    const double binWidth = (high - low) / kBins;
    auto density = [&](const std::vector<double>& samples) {
        std::vector<double> d(kBins, 0.0);
        for (double v : samples) {
            if (v < low || v > high) continue;
            ++d[std::size_t(std::min(int((v - low) / (high - low) * kBins), kBins - 1))];
        }
        for (double& b : d) b /= double(samples.size()) * binWidth;
        return d;
    };
    const std::vector<double> post = density(posterior), before = density(prior);
    const double tallest = std::max(*std::max_element(post.begin(), post.end()),
                                    *std::max_element(before.begin(), before.end()));
    double xLow = low, xHigh = high;
    widen(xLow, xHigh, 0.06);
    const Scale x{xLow, xHigh, kLeft, width - kRight};
    const Scale y{0.0, tallest / 0.9, height - kBottom, kTop};

    std::ostringstream out;
    open(out, width, height);
    const auto [hpdLeft, hpdRight] = hpdBand(out, x, s.hpdLower, s.hpdUpper, height);
    axes(out, x, y, r.name, "density");
    // The prior's area behind the posterior's bars and its outline in front of them, so that
    // neither hides the other.
    std::ostringstream steps;
    steps << c(x(low)) << "," << c(y.from) << " ";
    for (int b = 0; b < kBins; ++b) {
        const double top = y(before[std::size_t(b)]);
        steps << c(x(low + binWidth * b)) << "," << c(top) << " " << c(x(low + binWidth * (b + 1)))
              << "," << c(top) << " ";
    }
    steps << c(x(high)) << "," << c(y.from);
    out << "<polygon class=\"prior\" fill=\"#D55E00\" fill-opacity=\"0.25\" stroke=\"none\" "
        << "points=\"" << steps.str() << "\"/>\n";
    for (int b = 0; b < kBins; ++b) {
        if (post[std::size_t(b)] == 0.0) continue;
        const double left = x(low + binWidth * b), right = x(low + binWidth * (b + 1));
        const double top = y(post[std::size_t(b)]);
        out << "<rect class=\"bar\" x=\"" << c(left) << "\" y=\"" << c(top) << "\" width=\""
            << c(right - left) << "\" height=\"" << c(y.from - top)
            << "\" fill=\"#1f5fa8\" fill-opacity=\"0.8\" stroke=\"white\" stroke-width=\"0.5\"/>\n";
    }
    out << "<polyline class=\"prior-outline\" fill=\"none\" stroke=\"#D55E00\" "
        << "stroke-width=\"1.5\" points=\"" << steps.str() << "\"/>\n";
    hpdEnds(out, hpdLeft, hpdRight, height);
    // The legend inside the frame's top corner on the side where the bars are lower (the title
    // fills the top margin), on white so that it stays legible above a bar.
    double leftMass = 0.0, rightMass = 0.0;
    for (int b = 0; b < kBins / 4; ++b) {
        leftMass = std::max({leftMass, post[std::size_t(b)], before[std::size_t(b)]});
        const std::size_t e = std::size_t(kBins - 1 - b);
        rightMass = std::max({rightMass, post[e], before[e]});
    }
    const double lx = rightMass <= leftMass ? x.to - 88 : x.from + 6, ly = kTop + 6;
    out << "<g class=\"legend\">\n<rect x=\"" << c(lx) << "\" y=\"" << c(ly)
        << "\" width=\"82\" height=\"36\" fill=\"white\" fill-opacity=\"0.85\" "
        << "stroke=\"#ccc\"/>\n<rect x=\"" << c(lx + 6) << "\" y=\"" << c(ly + 6)
        << "\" width=\"12\" height=\"9\" fill=\"#D55E00\" fill-opacity=\"0.25\" "
        << "stroke=\"#D55E00\" stroke-width=\"1.5\"/>\n";
    text(out, lx + 23, ly + 14, "prior", "start");
    out << "<rect x=\"" << c(lx + 6) << "\" y=\"" << c(ly + 21)
        << "\" width=\"12\" height=\"9\" fill=\"#1f5fa8\" fill-opacity=\"0.8\"/>\n";
    text(out, lx + 23, ly + 29, "posterior", "start");
    out << "</g>\n</svg>\n";
    return out.str();
}

}  // namespace

std::string SvgPlot::histogram(const ParameterTable& table, std::size_t row, double width,
                               double height) {
    const ParameterTable::Row& r = table.rows()[row];
    if (table.prior() != nullptr && r.prior >= 0)
        return overlaidHistogram(table, row, width, height);
    const TraceSummary::Statistics& s = r.pooled;
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (std::size_t k = 0; k < table.chains().size(); ++k) {
        const std::vector<double>& v = table.values(row, k);
        const auto from = v.begin() + std::ptrdiff_t(table.chains()[k].discarded);
        const auto [lo, hi] = std::minmax_element(from, v.end());
        low = std::min(low, *lo);
        high = std::max(high, *hi);
    }
    std::vector<std::size_t> counts(kBins, 0);
    const bool spread = high > low;
    for (std::size_t k = 0; k < table.chains().size(); ++k) {
        const std::vector<double>& v = table.values(row, k);
        for (std::size_t i = table.chains()[k].discarded; i < v.size(); ++i) {
            const int bin = spread ? int((v[i] - low) / (high - low) * kBins) : kBins / 2;
            ++counts[std::size_t(std::min(bin, kBins - 1))];
        }
    }
    const std::size_t tallest = *std::max_element(counts.begin(), counts.end());
    double xLow = low, xHigh = high;
    widen(xLow, xHigh, 0.06);
    const double binWidth = spread ? (high - low) / kBins : (xHigh - xLow) / kBins;
    const double binStart = spread ? low : low - binWidth / 2 - binWidth * (kBins / 2);
    const Scale x{xLow, xHigh, kLeft, width - kRight};
    // The tallest bar reaches 90 % of the plot's height.
    const Scale y{0.0, double(tallest) / 0.9, height - kBottom, kTop};

    std::ostringstream out;
    open(out, width, height);
    // The parameter's name is the axis title; the title gives the interval shaded.
    const auto [hpdLeft, hpdRight] = hpdBand(out, x, s.hpdLower, s.hpdUpper, height);
    axes(out, x, y, r.name, "samples per bin");
    for (int b = 0; b < kBins; ++b) {
        if (counts[std::size_t(b)] == 0) continue;
        const double left = x(binStart + binWidth * b), right = x(binStart + binWidth * (b + 1));
        const double top = y(double(counts[std::size_t(b)]));
        out << "<rect class=\"bar\" x=\"" << c(left) << "\" y=\"" << c(top) << "\" width=\""
            << c(right - left) << "\" height=\"" << c(y.from - top)
            << "\" fill=\"#1f5fa8\" stroke=\"white\" stroke-width=\"0.5\"/>\n";
    }
    hpdEnds(out, hpdLeft, hpdRight, height);
    out << "</svg>\n";
    return out.str();
}
