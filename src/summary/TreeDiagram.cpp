/*
 * Turns a summary tree into an SVG string, with the present at the right and older times to the
 * left. The margins come first, then the oldest time, which fixes how an age maps to x, then a y
 * for every node; all the drawing reads these. Bars, branches, labels, calibration marks and the
 * axis follow in that order, and since SVG paints later elements over earlier ones, the bars lie
 * beneath the lines and text. Node indices below the number of tips are taken to be the tips.
 */
#include "summary/TreeDiagram.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "summary/SvgPlot.h"

namespace {

// to_chars ignores the locale, so the decimal separator is a point, as SVG coordinates need; a
// comma would split one number in two.
std::string fixed2(double v) {
    char buffer[48];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 2);
    return std::string(buffer, r.ptr);
}

// Six significant digits without trailing zeros hide the rounding of a multiplied step:
// 0.30000000000000004 is written as 0.3.
std::string label(double v) {
    char buffer[48];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 6);
    return std::string(buffer, r.ptr);
}

// A step of 1, 2 or 5 times a power of ten that splits span into about five parts.
double niceStep(double span) {
    // Without a usable span there is nothing to divide, and the logarithm below needs a positive
    // number.
    if (!(span > 0.0) || !std::isfinite(span)) return 1.0;
    const double raw = span / 5.0;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / power;
    // The limits lie between the allowed steps. A span of 100 gives raw = 20, power = 10 and f =
    // 2, so the step is 20; a span of 37 gives raw = 7.4, power = 1 and f = 7.4, so the step is 5.
    return (f < 1.5 ? 1.0 : f < 3.5 ? 2.0 : f < 7.5 ? 5.0 : 10.0) * power;
}

}  // namespace

// A height of zero or less asks for one that fits the number of tips; the width is used as given.
std::string TreeDiagram::svg(const SummaryTree& tree, int width, int height) {
    const int n = tree.numberOfTips();
    const int nodes = static_cast<int>(tree.nodes.size());
    std::size_t longestName = 0;
    for (const std::string& name : tree.taxa) longestName = std::max(longestName, name.size());
    const double top = 20.0, bottom = 56.0, left = 24.0;
    // Tip names are written to the right of the tips, so this margin grows by 7 units per byte of
    // the longest name, up to 60 bytes, which limits it to 436.
    const double right = 16.0 + 7.0 * double(std::min<std::size_t>(longestName, 60));
    // Allows 18 units per tip: ten tips give 20 + 56 + 180 = 256.
    if (height <= 0) height = int(top + bottom + 18.0 * std::max(n, 1));
    // The lower limits keep the plot's width and height positive when the margins take up more
    // than the size asked for.
    const double plotWidth = std::max(40.0, double(width) - left - right);
    const double plotHeight = std::max(10.0, double(height) - top - bottom);

    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                      "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
                      std::to_string(width) + " " + std::to_string(height) +
                      "\" font-family=\"sans-serif\" font-size=\"11\">\n"
                      "<title>Summary tree</title>\n"
                      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    // Leaves before anything looks for a root; the result is still a complete image.
    if (nodes == 0) return out + "</svg>\n";

    // The oldest time drawn: the root or the top of any interval.
    double oldest = 0.0;
    for (const SummaryTree::Node& node : tree.nodes) {
        oldest = std::max(oldest, node.age);
        // An interval can reach further back than the root's age, and its bar has to stay inside
        // the plot. A node without a finite interval adds only its age.
        if (std::isfinite(node.hpdHigh)) oldest = std::max(oldest, node.hpdHigh);
    }
    // xOf divides by this, so a tree with every age at zero needs another scale.
    if (!(oldest > 0.0)) oldest = 1.0;
    const double x0 = left, x1 = left + plotWidth;
    // Age 0 falls on x1 and the oldest time on x0. With x1 = 424, a plot width of 400 and an
    // oldest time of 20, an age of 5 lands at 424 - 100 = 324.
    auto xOf = [&](double age) { return x1 - (age / oldest) * plotWidth; };

    // Tips top to bottom in drawing order, found from the root with an explicit stack.
    std::vector<double> y(std::size_t(nodes), 0.0);
    {
        std::vector<int> stack{tree.root()};
        int row = 0;
        const double gap = n > 1 ? plotHeight / double(n - 1) : 0.0;
        while (!stack.empty()) {
            const int v = stack.back();
            stack.pop_back();
            const std::vector<int>& children = tree.nodes[std::size_t(v)].children;
            if (children.empty()) {
                // The first tip sits at the top and the last at the bottom of the plot: three tips
                // over 54 units are 27 apart, at 20, 47 and 74. A single tip goes in the middle.
                y[std::size_t(v)] = top + (n > 1 ? gap * row : plotHeight / 2.0);
                ++row;
            }
            // Pushed in reverse so that the first child is popped first and its tips take the
            // upper rows.
            for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back(*c);
        }
        // Inner nodes midway between their first and last child; children come first.
        for (int v = 0; v < nodes; ++v) {
            // One pass is enough only if a child has a lower index than its parent; otherwise the
            // y read here would still be 0. Children between the first and the last do not affect
            // the position.
            const std::vector<int>& children = tree.nodes[std::size_t(v)].children;
            if (!children.empty())
                y[std::size_t(v)] =
                    0.5 * (y[std::size_t(children.front())] + y[std::size_t(children.back())]);
        }
    }

    out += "<g class=\"intervals\" fill=\"#4a90d9\" fill-opacity=\"0.35\">\n";
    for (int v = n; v < nodes; ++v) {
        const SummaryTree::Node& node = tree.nodes[std::size_t(v)];
        if (!std::isfinite(node.hpdLow) || !std::isfinite(node.hpdHigh)) continue;
        // The upper end of the interval is the older one and so gives the left edge. The width is
        // held to at least 0.5 so that an interval of no length still shows.
        const double a = xOf(node.hpdHigh), b = xOf(node.hpdLow);
        out += "<rect class=\"hpd\" x=\"" + fixed2(a) + "\" y=\"" +
               fixed2(y[std::size_t(v)] - 4.0) + "\" width=\"" + fixed2(std::max(b - a, 0.5)) +
               "\" height=\"8\"/>\n";
    }
    out += "</g>\n<g class=\"branches\" stroke=\"black\" stroke-width=\"1.5\" fill=\"none\">\n";
    for (int v = 0; v < nodes; ++v) {
        const SummaryTree::Node& node = tree.nodes[std::size_t(v)];
        const double x = xOf(node.age);
        // A negative parent marks a node with no branch leading to it. The line runs at the node's
        // own height from the parent's x to its own.
        if (node.parent >= 0) {
            out += "<path class=\"branch\" d=\"M" +
                   fixed2(xOf(tree.nodes[std::size_t(node.parent)].age)) + " " +
                   fixed2(y[std::size_t(v)]) + "H" + fixed2(x) + "\"/>\n";
        }
        // The upright at this node's x spans its first to its last child, so it meets the starts
        // of the children's horizontal lines.
        if (!node.children.empty()) {
            out += "<path class=\"branch\" d=\"M" + fixed2(x) + " " +
                   fixed2(y[std::size_t(node.children.front())]) + "V" +
                   fixed2(y[std::size_t(node.children.back())]) + "\"/>\n";
        }
    }
    out += "</g>\n<g class=\"labels\">\n";
    for (int v = 0; v < nodes; ++v) {
        const SummaryTree::Node& node = tree.nodes[std::size_t(v)];
        if (v < n) {
            out += "<text class=\"tip\" x=\"" + fixed2(xOf(node.age) + 5.0) + "\" y=\"" +
                   fixed2(y[std::size_t(v)] + 4.0) + "\">" +
                   SvgPlot::escape(tree.taxa[std::size_t(v)]) + "</text>\n";
        } else {
            char buffer[16];
            const auto r = std::to_chars(buffer, buffer + sizeof buffer, node.posterior,
                                         std::chars_format::fixed, 2);
            out += "<text class=\"posterior\" x=\"" + fixed2(xOf(node.age) - 3.0) + "\" y=\"" +
                   fixed2(y[std::size_t(v)] - 6.5) +
                   "\" text-anchor=\"end\" font-size=\"10\" fill=\"#333\">" +
                   std::string(buffer, r.ptr) + "</text>\n";
        }
    }
    out += "</g>\n";
    // Calibrated nodes: a filled dot and the name below the node's label; constrained ones
    // (no date): an open dot.
    bool marked = false;
    for (int v = n; v < nodes; ++v) {
        const SummaryTree::Node& node = tree.nodes[std::size_t(v)];
        if (node.calibration.empty()) continue;
        // The group is opened at the first marked node, so a tree without any gets no empty group.
        if (!marked) out += "<g class=\"calibrations\" font-size=\"10\">\n";
        marked = true;
        const double x = xOf(node.age), yv = y[std::size_t(v)];
        const bool dated = !node.calibrationDensity.empty();
        out +=
            "<circle class=\"calibration\" cx=\"" + fixed2(x) + "\" cy=\"" + fixed2(yv) +
            "\" r=\"4\" fill=\"" + (dated ? "#c0392b" : "white") +
            "\" stroke=\"#c0392b\" stroke-width=\"1.5\"/>\n<text class=\"calibration-name\" x=\"" +
            fixed2(x - 3.0) + "\" y=\"" + fixed2(yv + 13.0) +
            "\" text-anchor=\"end\" fill=\"#c0392b\">" + SvgPlot::escape(node.calibration) +
            "</text>\n";
    }
    if (marked) out += "</g>\n";

    const double axisY = top + plotHeight + 18.0;
    if (!tree.timeTree) {
        // No ages to put on an axis: each node stands one step left of its highest child.
        return out + "<text class=\"caption\" x=\"" + fixed2(0.5 * (x0 + x1)) + "\" y=\"" +
               fixed2(axisY + 17.0) +
               "\" text-anchor=\"middle\">not time trees: the topology only, without ages or "
               "branch lengths</text>\n</svg>\n";
    }
    // The time axis: ages from the present (right) back to the oldest time drawn (left).
    out += "<g class=\"axis\" stroke=\"black\" fill=\"black\">\n<path d=\"M" + fixed2(x0) + " " +
           fixed2(axisY) + "H" + fixed2(x1) + "\" stroke-width=\"1\"/>\n";
    const double step = niceStep(oldest);
    // The small allowance keeps a last tick that rounding pushes just past the end: 6 * 0.05 comes
    // out slightly above 0.3, and the tick at 0.3 would be lost. Multiplying by k, instead of
    // adding step repeatedly, keeps such errors from building up.
    for (int k = 0; double(k) * step <= oldest * (1.0 + 1e-9); ++k) {
        const double age = double(k) * step;
        const double x = xOf(age);
        out += "<path class=\"tick\" d=\"M" + fixed2(x) + " " + fixed2(axisY) + "V" +
               fixed2(axisY + 5.0) + "\"/>\n<text x=\"" + fixed2(x) + "\" y=\"" +
               fixed2(axisY + 17.0) + "\" text-anchor=\"middle\" stroke=\"none\">" + label(age) +
               "</text>\n";
    }
    out += "<text x=\"" + fixed2(0.5 * (x0 + x1)) + "\" y=\"" + fixed2(axisY + 33.0) +
           "\" text-anchor=\"middle\" stroke=\"none\">time before the present (" +
           std::string(tree.heights == HeightKind::mean ? "mean" : "median") +
           " node ages; bars: 95% HPD)</text>\n</g>\n</svg>\n";
    return out;
}
