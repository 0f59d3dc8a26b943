/*
 * Reads a tab-separated log into a list of states and one list of values per parameter, rewrites
 * such a log with a header line, and reduces a list of values to summary statistics. Reading and
 * rewriting share the same helpers for trimming, comments and header detection, so both agree on
 * which line is the header and how columns are named without one. The statistics use the values in
 * sample order for the effective sample size and a sorted copy for the median and the HPD
 * interval. Nothing is kept between calls.
 */
#include "summary/TraceSummary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <istream>
#include <ostream>
#include <set>

#include "summary/Autocovariance.h"
#include "util/MessageText.h"

namespace {

// Names for the columns after the state in a log without a header, in column order. Their number
// also sets how many values each line of such a log must hold, and readLog's message spells that
// number out as 2.
const char* const kProgramParameterNames[] = {"birth_rate", "clock_rate"};
const std::size_t kMaxLag = 2000;

// Keeps empty fields, so the result has one field more than the line has tabs: an empty line gives
// one empty field, and two tabs in a row give an empty field between them.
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

// A line without its carriage return and one trailing tab.
void trim(std::string& line) {
    // The carriage return has to go first, because in a line ending in a tab and a carriage return
    // the tab becomes the last character only then. Only one tab is removed, so an empty last
    // value still shows as a wrong field count or a bad number.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.back() == '\t') line.pop_back();
}

bool isComment(const std::string& line) {
    return !line.empty() && (line[0] == '#' || line[0] == '[');
}

// A value: a decimal number, or NaN, Infinity, -Infinity in any case (also "inf").
bool parseValue(const std::string& text, double& value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') ++begin;  // from_chars takes no plus sign
    // from_chars skips no blanks and stops at the first character it cannot use, so comparing stop
    // with end rejects "1.5x" as well as " 1.5". A number beyond the range of a double, such as
    // 1e999, comes back as an error and is rejected too.
    const auto [stop, error] = std::from_chars(begin, end, value);
    return begin != end && error == std::errc() && stop == end;
}

// A finite number; what a header's field must not be.
bool parseNumber(const std::string& text, double& value) {
    return parseValue(text, value) && std::isfinite(value);
}

bool parseState(const std::string& text, long long& value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    const auto [stop, error] = std::from_chars(begin, end, value);
    return begin != end && error == std::errc() && stop == end;
}

// The first line is a header when none of its fields reads as a number: "state TAB mu" is
// one, "x TAB 1 TAB 1" a sample whose state is wrong.
bool isHeader(const std::vector<std::string>& fields) {
    for (const std::string& f : fields) {
        double value = 0.0;
        // Only finite numbers count here, so a column may be called "nan" or "inf" without turning
        // the header into a sample.
        if (parseNumber(f, value)) return false;
    }
    return true;
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// Takes the log line by line: the first line that is not a comment settles the columns, and each
// later one must be a full sample. On success every trace has as many values as there are states;
// after a failure both may hold part of the log.
bool TraceSummary::readLog(std::istream& in, const std::string& fileName,
                           std::vector<long long>& states, std::vector<Trace>& traces,
                           std::string& message, std::string* note) {
    states.clear();
    traces.clear();
    if (note != nullptr) note->clear();
    std::string line;
    unsigned long long lineNumber = 0;
    unsigned long long cutLine = 0;  // the last line, when it has no line end
    long long missing = 0, gaps = 0, firstGapAfter = 0;
    // Captures lineNumber by reference, so the message names whatever line it holds at the time of
    // the call; the checks after the loop set it anew for that reason.
    auto fail = [&](const std::string& what) {
        message = "Error: " + MessageText::location(fileName, lineNumber) + what;
        return false;
    };
    bool header = false;
    bool first = true;
    std::vector<std::string> fields;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (in.eof()) {
            // No line end: a run still writing stopped inside this line, so what it holds may
            // be cut anywhere (a number short of its digits still reads as a number).
            cutLine = lineNumber;
            break;
        }
        trim(line);
        if (first) {
            // Comments are skipped only up to the first other line; after that, a line starting
            // with '#' is checked as a sample.
            if (isComment(line)) continue;
            first = false;
            fields = splitAtTabs(line);
            header = isHeader(fields);
            // Without a header this first line is already a sample, so it falls through to the
            // checks below with its fields split. A header ends in continue instead.
            if (!header) {
                for (const char* name : kProgramParameterNames) traces.push_back({name, {}});
            } else {
                // An empty first line also ends up here, since its single empty field is no number
                // and so passes for a header.
                if (fields.size() < 2) {
                    return fail(
                        "expected a header of a state column and at least one parameter "
                        "separated by tabs, found " +
                        MessageText::quoted(line));
                }
                std::set<std::string> seen;
                for (std::size_t c = 1; c < fields.size(); ++c) {
                    if (fields[c].empty())
                        return fail("column " + std::to_string(c + 1) +
                                    " of the header has no name");
                    // A name with a control byte (a carriage return left by a doubled
                    // line end) would be another name once trimmed again, and would break
                    // the one-line messages that quote it.
                    if (std::any_of(fields[c].begin(), fields[c].end(), [](char b) {
                            return static_cast<unsigned char>(b) < 0x20 || b == 0x7f;
                        }))
                        return fail("column " + std::to_string(c + 1) + " of the header, " +
                                    MessageText::quoted(fields[c]) +
                                    ", holds a control byte in its name");
                    // Names must be unique, as the name is all that tells one parameter from
                    // another in the traces.
                    if (!seen.insert(fields[c]).second)
                        return fail("the header names the column " +
                                    MessageText::quoted(fields[c]) + " twice");
                    traces.push_back({fields[c], {}});
                }
                continue;
            }
        } else {
            fields = splitAtTabs(line);
        }
        if (fields.size() != traces.size() + 1) {
            const std::string found = "found " + plural(fields.size(), "field", "fields");
            if (!header) {
                return fail("expected a state and 2 values separated by tabs, " + found);
            }
            return fail("expected a state and " + std::to_string(traces.size()) +
                        " values separated by tabs, as the header has, " + found);
        }
        long long state = 0;
        if (!parseState(fields[0], state))
            return fail("the state " + MessageText::quoted(fields[0]) + " is not a whole number");
        // States count iterations from 0; being non-negative, their differences cannot overflow.
        if (state < 0) return fail("the state " + fields[0] + " is negative");
        // The first two states fix the step for the whole log. With 100 and 110 the step is 10; a
        // following 150 jumps by 40, a whole number of steps, and adds 40 / 10 - 1 = 3 missing
        // samples.
        if (states.size() >= 2 && state - states.back() != states[1] - states[0]) {
            const long long step = states[1] - states[0];
            const long long jump = state - states.back();
            // A state that repeats or runs backwards gives a jump of zero or less and fails the
            // first test. The remainder is defined because the second state was required to exceed
            // the first, which makes step positive.
            if (!(jump > step && jump % step == 0)) {
                return fail("the state " + fields[0] + " does not follow " +
                            std::to_string(states.back()) + " by the step " + std::to_string(step) +
                            " or a whole number of steps");
            }
            if (gaps++ == 0) firstGapAfter = states.back();
            missing += jump / step - 1;
        }
        if (states.size() == 1 && state <= states[0]) {
            return fail("the state " + fields[0] + " does not come after " +
                        std::to_string(states[0]));
        }
        for (std::size_t p = 0; p < traces.size(); ++p) {
            double value = 0.0;
            if (!parseValue(fields[p + 1], value)) {
                return fail("the " + traces[p].name + " " + MessageText::quoted(fields[p + 1]) +
                            " is not a number");
            }
            traces[p].values.push_back(value);
        }
        // Added last, once every value of the line has been parsed, so that states.size() counts
        // complete samples.
        states.push_back(state);
    }
    if (states.empty()) {
        // With first false and no states, a header must have been read: a first line without one
        // either became a sample or has already failed.
        if (cutLine != 0 && !first) {
            lineNumber = cutLine;
            return fail("the log holds no complete sample: this line, its last, has no line end");
        }
        lineNumber = header ? lineNumber + 1 : 1;
        return fail(header ? "the log holds no samples after its header"
                           : "the log holds no samples");
    }
    if (note != nullptr && (cutLine != 0 || missing > 0)) {
        std::string text;
        if (cutLine != 0) {
            text = "line " + std::to_string(cutLine) +
                   " left out: the file ends inside it, without a line end (a run still "
                   "writing?)";
        }
        if (missing > 0) {
            text += std::string(text.empty() ? "" : "; ") +
                    plural(static_cast<std::size_t>(missing), "sample", "samples") +
                    " missing where the states skip steps (" +
                    plural(static_cast<std::size_t>(gaps), "gap", "gaps") + ", the first after " +
                    "state " + std::to_string(firstGapAfter) + ")";
        }
        *note = "Note: " + MessageText::fileName(fileName) + ": " + text;
    }
    return true;
}

// Checks nothing beyond finding the header: a line that readLog would refuse is copied all the
// same.
void TraceSummary::writeTracerCopy(std::istream& log, std::ostream& out) {
    std::string line;
    bool first = true;
    while (std::getline(log, line)) {
        if (log.eof()) break;  // a last line without its line end is not read either
        trim(line);
        if (first) {
            if (isComment(line)) continue;
            first = false;
            if (!isHeader(splitAtTabs(line))) {
                out << "state";
                for (const char* name : kProgramParameterNames) out << '\t' << name;
                out << '\n';
            }
        }
        out << line << '\n';
    }
}

// Works on the values in sample order, since the autocovariances depend on it. Only positive pairs
// are added to gamma0, so the variance never falls below it and the result is at most n. With
// gamma at 1, 0.5 and 0.25 and then a negative pair, the variance is 1 + 2 * 0.75 = 2.5, and 1,000
// samples count as 400.
double TraceSummary::effectiveSampleSize(const std::vector<double>& x) {
    const std::size_t n = x.size();
    if (n < 2) return double(n);
    const std::vector<double> sums = Autocovariance::sums(x);
    auto gamma = [&](std::size_t lag) { return sums[lag] / double(n - lag); };
    const double gamma0 = gamma(0);
    // Written as a negation so that a NaN is caught along with zero; either would spoil the
    // division at the end.
    if (!(gamma0 > 0.0)) return 1.0;
    double variance = gamma0;
    const std::size_t maxLag = std::min(n - 1, kMaxLag);
    double previous = 0.0;
    for (std::size_t lag = 1; lag < maxLag; ++lag) {
        const double g = gamma(lag);
        // An odd lag only waits for its even partner. If the loop ends on an odd lag, that lag is
        // left out of the sum.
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

// Slides a window of k neighbouring values over the sorted list and keeps the narrowest. For 1, 2,
// 3, 10 and a mass of 0.75, k is 3; the window 1 to 3 has width 2 and 2 to 10 has width 8, so the
// interval is 1 to 3.
void TraceSummary::highestPosteriorDensityOfSorted(const std::vector<double>& values, double mass,
                                                   double& lower, double& upper) {
    const std::size_t n = values.size();
    std::size_t k = static_cast<std::size_t>(std::lround(mass * double(n)));
    // At least one value and at most all of them, whatever mass is given, which keeps both ends
    // inside the list as long as it is not empty.
    k = std::max<std::size_t>(1, std::min(k, n));
    std::size_t best = 0;
    for (std::size_t i = 1; i + k <= n; ++i) {
        // The strict comparison keeps the lowest of several equally narrow windows.
        if (values[i + k - 1] - values[i] < values[best + k - 1] - values[best]) best = i;
    }
    lower = values[best];
    upper = values[best + k - 1];
}

// Takes its values by copy, so sorting leaves the caller's sample order alone.
void TraceSummary::highestPosteriorDensity(std::vector<double> values, double mass, double& lower,
                                           double& upper) {
    std::sort(values.begin(), values.end());
    highestPosteriorDensityOfSorted(values, mass, lower, upper);
}

// An empty list returns the defaults, zero throughout.
TraceSummary::Statistics TraceSummary::summarize(const std::vector<double>& values) {
    Statistics s;
    const std::size_t n = values.size();
    s.samples = n;
    if (n == 0) return s;
    std::size_t changed = 0;
    // Counted before the check for non-finite values, so the fraction is set for them too: 1, 1,
    // 2, 2, 3 changes in 2 of 4 pairs and gives 0.5. A NaN differs from everything, itself
    // included, and counts as a change.
    for (std::size_t i = 1; i < n; ++i) {
        if (values[i] != values[i - 1]) ++changed;
    }
    s.changedFraction = n > 1 ? double(changed) / double(n - 1) : 0.0;
    for (double v : values) s.nonFinite += !std::isfinite(v);
    // Returning here also keeps NaN away from std::sort, which needs a consistent order.
    if (s.nonFinite > 0) {
        // A mean, an interval or an ESS of values among which some are NaN or infinite says
        // nothing.
        s.mean = s.standardDeviation = s.median = s.hpdLower = s.hpdUpper = s.effectiveSampleSize =
            std::nan("");
        return s;
    }
    double sum = 0.0;
    for (double v : values) sum += v;
    s.mean = sum / double(n);
    double squares = 0.0;
    for (double v : values) squares += (v - s.mean) * (v - s.mean);
    s.standardDeviation = n > 1 ? std::sqrt(squares / double(n - 1)) : 0.0;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // For four values this is the mean of sorted[1] and sorted[2].
    s.median = n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    highestPosteriorDensityOfSorted(sorted, 0.95, s.hpdLower, s.hpdUpper);
    s.constant = sorted.front() == sorted.back();
    if (s.constant) {
        // The sum of n equal values need not be n times the value in doubles: a fixed clock rate
        // of 0.005 would get a mean an ulp away and a standard deviation of 2e-16.
        s.mean = sorted.front();
        s.standardDeviation = 0.0;
    }
    // Passes values, not sorted: sorting would make neighbours alike and ruin the autocovariances.
    s.effectiveSampleSize = s.constant ? 1.0 : effectiveSampleSize(values);
    return s;
}
