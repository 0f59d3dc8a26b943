#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "summary/SvgPlot.h"
#include "support/TestSupport.h"

namespace {

TEST(SvgPlot, TicksAreRoundValuesInsideTheRange) {
    const struct {
        double low, high;
        int target;
        std::vector<double> ticks;
    } cases[] = {
        {0, 1, 5, {0, 0.2, 0.4, 0.6000000000000001, 0.8, 1}},
        {0.13,
         0.47,
         5,
         {0.15000000000000002, 0.2, 0.25, 0.30000000000000004, 0.35000000000000003, 0.4, 0.45}},
        {-3, 7, 5, {-2, 0, 2, 4, 6}},
        {0, 1000000, 6, {0, 200000, 400000, 600000, 800000, 1000000}},
        {-5060.4, -5039.9, 5, {-5060, -5055, -5050, -5045, -5040}},
        {2.5, 2.5, 5, {2.5}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SvgPlot::ticks(c.low, c.high, c.target), c.ticks) << c.low << " " << c.high;
    }
}

TEST(SvgPlot, TickLabelsHaveTheDecimalsTheStepNeeds) {
    const struct {
        double value, step;
        const char* label;
    } cases[] = {
        {0.6000000000000001, 0.2, "0.6"},
        {1e-17, 0.2, "0"},
        {-5050, 5, "-5050"},
        {1000000, 200000, "1000000"},
        {0.00025, 0.00005, "0.00025"},
        {0.000025, 0.000005, "2.5e-05"},
        {3e9, 1e9, "3e+09"},
        {-0.0, 1, "0"},
        {0.35000000000000003, 0.05, "0.35"},
    };
    for (const auto& c : cases) EXPECT_EQ(SvgPlot::tickLabel(c.value, c.step), c.label) << c.value;
}

struct Frame {
    double left, top, right, bottom;
};

// The plot frame: the only unfilled rectangle of an image.
Frame frameOf(const std::string& svg) {
    std::smatch m;
    const std::regex frame(
        "<rect x=\"([0-9.]+)\" y=\"([0-9.]+)\" width=\"([0-9.]+)\" height=\"([0-9.]+)\" "
        "fill=\"none\"/>");
    EXPECT_TRUE(std::regex_search(svg, m, frame));
    const double x = std::stod(m[1]), y = std::stod(m[2]);
    return {x, y, x + std::stod(m[3]), y + std::stod(m[4])};
}

TEST(SvgPlot, DataStayInsideTheFrameAndLongTracesAreThinned) {
    // Two chains of 50,000 samples with one extreme value each among the kept ones and a start
    // far below in the burn-in. The thinned trace keeps at most 2,000 points per chain and still
    // reaches both extremes; no kept point and no bar touches the frame, and the burn-in does not
    // stretch the axis. Would catch thinning that loses extremes, an unpadded range, an axis
    // spanning the burn-in, or bars at the edge.
    std::vector<ParameterTable::Chain> chains(2);
    for (int k = 0; k < 2; ++k) {
        chains[k].fileName = "c" + std::to_string(k);
        std::vector<double> v(50000);
        for (std::size_t i = 0; i < v.size(); ++i) {
            chains[k].states.push_back(100 * (long long)i);
            v[i] = std::sin(double(i) * 0.01) + 0.1 * k;
        }
        v[12345 + 1000 * k] = k == 0 ? 25.0 : -25.0;
        v[0] = -1000.0;  // a start far away, in the burn-in: clipped, the axis stays on the rest
        chains[k].traces.push_back({"x", v});
    }
    ParameterTable table;
    std::string message;
    ASSERT_TRUE(ParameterTable::make(chains, 0.2, table, message));

    const std::string trace = SvgPlot::trace(table, 0, 600, 280);
    const Frame f = frameOf(trace);
    // (Plain searches, not std::regex, whose recursion overflows the stack on long attributes.)
    const std::string polyline = "<polyline class=\"trace\"";
    std::size_t lines = 0;
    double highest = 1e9, lowest = -1e9;  // in pixels: y grows downwards
    for (std::size_t at = trace.find(polyline); at != std::string::npos;
         at = trace.find(polyline, at + 1), ++lines) {
        const std::size_t begin = trace.find("points=\"", at) + 8;
        std::istringstream points(trace.substr(begin, trace.find('"', begin) - begin));
        std::string point;
        std::size_t count = 0;
        while (points >> point) {
            const double x = std::stod(point.substr(0, point.find(',')));
            const double y = std::stod(point.substr(point.find(',') + 1));
            EXPECT_TRUE(x >= f.left && x <= f.right) << point;
            EXPECT_TRUE(y > f.top && y < f.bottom) << point;
            highest = std::min(highest, y);
            lowest = std::max(lowest, y);
            ++count;
        }
        EXPECT_LE(count, 2000u);
        EXPECT_GT(count, 1000u);
    }
    EXPECT_EQ(lines, 2u);
    // The extremes 25 and -25 sit 5 % of the range inside the frame.
    const double pad = 0.05 / 1.1 * (f.bottom - f.top);
    EXPECT_NEAR(highest, f.top + pad, 0.02);
    EXPECT_NEAR(lowest, f.bottom - pad, 0.02);
    EXPECT_NE(trace.find("class=\"burn-in\""), std::string::npos);
    EXPECT_NE(trace.find(">burn-in (clipped)<"), std::string::npos);
    EXPECT_NE(trace.find("<polyline class=\"burn-in-trace\" clip-path=\"url(#plot-area-0)\""),
              std::string::npos);
    EXPECT_NE(trace.find(">chain 2<"), std::string::npos);

    const std::string histogram = SvgPlot::histogram(table, 0, 400, 280);
    const Frame h = frameOf(histogram);
    const std::regex bar(
        "<rect class=\"bar\" x=\"([0-9.]+)\" y=\"([0-9.]+)\" width=\"([0-9.]+)\" "
        "height=\"([0-9.]+)\"");
    std::size_t bars = 0;
    for (auto it = std::sregex_iterator(histogram.begin(), histogram.end(), bar);
         it != std::sregex_iterator(); ++it, ++bars) {
        const double x = std::stod((*it)[1]), y = std::stod((*it)[2]);
        const double w = std::stod((*it)[3]), height = std::stod((*it)[4]);
        EXPECT_GT(x, h.left + 1);
        EXPECT_LT(x + w, h.right - 1);
        EXPECT_GT(y, h.top + 1);
        EXPECT_NEAR(y + height, h.bottom, 0.011);
    }
    EXPECT_GE(bars, 3u);

    if (access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "xmllint is not installed";
    testing_support::ScratchDirectory dir;
    for (const std::string* svg : {&trace, &histogram}) {
        testing_support::writeFile(dir.file("p.svg"), *svg);
        const testing_support::ProcessResult lint =
            testing_support::runProcess("/usr/bin/xmllint", {"--noout", "p.svg"}, dir.path());
        EXPECT_EQ(lint.exitStatus, 0) << lint.err;
        EXPECT_EQ(lint.err, "");
    }
}

}  // namespace

namespace {

// The area of a polygon given as "x,y x,y ..." (the shoelace formula), in square pixels.
double polygonArea(const std::string& points) {
    std::istringstream in(points);
    std::vector<std::pair<double, double>> p;
    for (std::string xy; in >> xy;)
        p.emplace_back(std::stod(xy.substr(0, xy.find(','))),
                       std::stod(xy.substr(xy.find(',') + 1)));
    double twice = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const auto& a = p[i];
        const auto& b = p[(i + 1) % p.size()];
        twice += a.first * b.second - b.first * a.second;
    }
    return std::fabs(twice) / 2.0;
}

// A posterior narrow in [0.45, 0.55] and a prior run spread over [0, 1], its burn-in far away at
// 50: both drawn as densities over the same bins, so their areas are equal (1 each, the prior's
// extremes repeated so that its central 99 % reaches them), and the axis spans the kept samples
// of both, not the prior's burn-in. Would catch counts not divided by each sample's size and
// bin width, the prior's burn-in drawn, or an axis fitted to the posterior alone.
TEST(SvgPlot, APriorRunIsDrawnBesideThePosteriorAsADensity) {
    std::vector<ParameterTable::Chain> run(1), priorRun(1);
    for (int i = 0; i < 200; ++i) {
        run[0].states.push_back(10 * i);
    }
    std::vector<double> post(200), prior;
    for (int i = 0; i < 200; ++i) post[std::size_t(i)] = 0.5 + 0.05 * std::sin(i * 0.7);
    run[0].traces = {{"age(root)", post}};
    for (int i = 0; i < 100; ++i) prior.push_back(50.0);  // the burn-in: 0.25 of 400
    for (int i = 0; i < 300; ++i) prior.push_back(i < 3 ? 0.0 : i >= 297 ? 1.0 : (i % 97) / 97.0);
    for (std::size_t i = 0; i < prior.size(); ++i) priorRun[0].states.push_back(10 * (long long)i);
    priorRun[0].traces = {{"age(root)", prior}};
    ParameterTable table, priorTable;
    std::string message;
    ASSERT_TRUE(ParameterTable::make(run, 0.25, table, message));
    ASSERT_TRUE(ParameterTable::make(priorRun, 0.25, priorTable, message));
    table.attachPrior(priorTable);
    ASSERT_EQ(table.rows()[0].prior, 0);

    const std::string svg = SvgPlot::histogram(table, 0, 400, 280);
    EXPECT_EQ(testing_support::count(svg, "<polygon class=\"prior\""), 1u);
    EXPECT_EQ(testing_support::count(svg, "<polyline class=\"prior-outline\""), 1u);
    EXPECT_NE(svg.find(">prior</text>"), std::string::npos);
    EXPECT_NE(svg.find(">posterior</text>"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(svg, m, std::regex("<polygon class=\"prior\"[^>]*points=\"([^\"]*)\"")));
    const double priorArea = polygonArea(m[1]);
    double posteriorArea = 0.0;
    const std::regex bar(
        "<rect class=\"bar\" x=\"[0-9.]+\" y=\"[0-9.]+\" width=\"([0-9.]+)\" "
        "height=\"([0-9.]+)\"");
    for (auto b = std::sregex_iterator(svg.begin(), svg.end(), bar); b != std::sregex_iterator();
         ++b)
        posteriorArea += std::stod((*b)[1]) * std::stod((*b)[2]);
    EXPECT_GT(posteriorArea, 1000.0);
    EXPECT_NEAR(priorArea / posteriorArea, 1.0, 0.01);
    // The axis: from the prior's 0 to its 1, nowhere near the burn-in's 50.
    const Frame f = frameOf(svg);
    EXPECT_NE(svg.find(">0</text>"), std::string::npos);
    EXPECT_NE(svg.find(">1.0</text>"), std::string::npos) << svg;
    EXPECT_EQ(svg.find(">50</text>"), std::string::npos);
    EXPECT_GT(f.right - f.left, 200.0);

    // Without the prior run: the histogram as before, in samples per bin.
    ParameterTable alone;
    ASSERT_TRUE(ParameterTable::make(run, 0.25, alone, message));
    const std::string plain = SvgPlot::histogram(alone, 0, 400, 280);
    EXPECT_EQ(plain.find("prior"), std::string::npos);
    EXPECT_NE(plain.find("samples per bin"), std::string::npos);
}

}  // namespace
