#include "summary/TraceSummary.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <istream>

namespace {

const char* const kParameterNames[] = {"birth_rate", "clock_rate"};
const std::size_t kMaxLag = 2000;

std::vector<std::string> splitAtTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

bool parseNumber(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && errno != ERANGE && std::isfinite(value);
}

bool parseState(const std::string& text, long long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return end == text.c_str() + text.size() && errno != ERANGE;
}

}  // namespace

bool TraceSummary::readLog(std::istream& in, const std::string& fileName,
                           std::vector<long long>& states, std::vector<Trace>& traces,
                           std::string& message) {
    states.clear();
    traces.clear();
    for (const char* name : kParameterNames) traces.push_back({name, {}});
    std::string line;
    unsigned long long lineNumber = 0;
    auto fail = [&](const std::string& what) {
        message = "Error: \"" + fileName + "\" line " + std::to_string(lineNumber) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.back() == '\t') line.pop_back();  // the trailing tab
        const std::vector<std::string> fields = splitAtTabs(line);
        if (fields.size() != 3) {
            return fail("expected a state and 2 values separated by tabs, found " +
                        std::to_string(fields.size()) + " field" + (fields.size() == 1 ? "" : "s"));
        }
        long long state = 0;
        if (!parseState(fields[0], state))
            return fail("the state \"" + fields[0] + "\" is not a whole number");
        if (states.size() >= 2 && state - states.back() != states[1] - states[0]) {
            return fail("the state " + fields[0] + " does not follow " +
                        std::to_string(states.back()) + " by the step " +
                        std::to_string(states[1] - states[0]));
        }
        if (states.size() == 1 && state <= states[0]) {
            return fail("the state " + fields[0] + " does not come after " +
                        std::to_string(states[0]));
        }
        for (std::size_t p = 0; p < 2; ++p) {
            double value = 0.0;
            if (!parseNumber(fields[p + 1], value)) {
                return fail("the " + traces[p].name + " \"" + fields[p + 1] + "\" is not a number");
            }
            traces[p].values.push_back(value);
        }
        states.push_back(state);
    }
    if (states.empty()) {
        lineNumber = 1;
        return fail("the log holds no samples");
    }
    return true;
}

double TraceSummary::effectiveSampleSize(const std::vector<double>& x) {
    const std::size_t n = x.size();
    if (n < 2) return double(n);
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= double(n);
    auto gamma = [&](std::size_t lag) {
        double s = 0.0;
        for (std::size_t i = 0; i + lag < n; ++i) s += (x[i] - mean) * (x[i + lag] - mean);
        return s / double(n - lag);
    };
    const double gamma0 = gamma(0);
    if (!(gamma0 > 0.0)) return 1.0;
    double variance = gamma0;
    const std::size_t maxLag = std::min(n - 1, kMaxLag);
    double previous = 0.0;
    for (std::size_t lag = 1; lag < maxLag; ++lag) {
        const double g = gamma(lag);
        if (lag % 2 == 1) {
            previous = g;
            continue;
        }
        if (previous + g > 0.0) {
            variance += 2.0 * (previous + g);
        } else {
            break;
        }
    }
    return double(n) * gamma0 / variance;
}

void TraceSummary::highestPosteriorDensity(std::vector<double> values, double mass, double& lower,
                                           double& upper) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    std::size_t k = static_cast<std::size_t>(std::lround(mass * double(n)));
    k = std::max<std::size_t>(1, std::min(k, n));
    std::size_t best = 0;
    for (std::size_t i = 1; i + k <= n; ++i) {
        if (values[i + k - 1] - values[i] < values[best + k - 1] - values[best]) best = i;
    }
    lower = values[best];
    upper = values[best + k - 1];
}

TraceSummary::Statistics TraceSummary::summarize(const std::vector<double>& values) {
    Statistics s;
    const std::size_t n = values.size();
    s.samples = n;
    if (n == 0) return s;
    double sum = 0.0;
    for (double v : values) sum += v;
    s.mean = sum / double(n);
    double squares = 0.0;
    for (double v : values) squares += (v - s.mean) * (v - s.mean);
    s.standardDeviation = n > 1 ? std::sqrt(squares / double(n - 1)) : 0.0;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    s.median = n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    highestPosteriorDensity(values, 0.95, s.hpdLower, s.hpdUpper);
    s.constant = sorted.front() == sorted.back();
    s.effectiveSampleSize = s.constant ? 1.0 : effectiveSampleSize(values);
    std::size_t changed = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (values[i] != values[i - 1]) ++changed;
    }
    s.changedFraction = n > 1 ? double(changed) / double(n - 1) : 0.0;
    return s;
}
