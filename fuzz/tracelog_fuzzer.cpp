// Fuzz target for the parameter-log reader of quorvanta-summarize: any bytes, read as a log
// (the program's own, without a header, or one with a header line of column names).
//
// Every input is either read or rejected with a one-line "Error: " message. A log that is read
// has one value per state in every trace and states that step upwards from one that is not
// negative by the first step or a whole number of them (a gap); its copy for Tracer reads back
// to the same states, names and values (by their bits); and short traces are summarized, with a
// median and an interval inside the range of the values.

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "summary/TraceSummary.h"
#include "support/DecimalCommaLocale.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool oneLineError(const std::string& message) {
    return message.rfind("Error: ", 0) == 0 && message.find('\n') == std::string::npos;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

// A reader that used the locale would read "1.5" as 1 under a decimal comma.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    testing_support::DecimalCommaLocale::keepForTheWholeRun();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    std::vector<long long> states;
    std::vector<TraceSummary::Trace> traces;
    std::string message;
    if (!TraceSummary::readLog(in, "fuzz.log", states, traces, message)) {
        check(oneLineError(message));
        return 0;
    }
    check(!traces.empty());
    for (const TraceSummary::Trace& t : traces) check(t.values.size() == states.size());
    if (!states.empty()) check(states[0] >= 0);
    for (std::size_t i = 1; i < states.size(); ++i)
        check(states[i] > states[i - 1] &&
              (states[i] - states[i - 1]) % (states[1] - states[0]) == 0);

    std::istringstream log(text);
    std::ostringstream copy;
    TraceSummary::writeTracerCopy(log, copy);
    std::istringstream again(copy.str());
    std::vector<long long> statesAgain;
    std::vector<TraceSummary::Trace> tracesAgain;
    check(TraceSummary::readLog(again, "fuzz.tracer.log", statesAgain, tracesAgain, message));
    check(statesAgain == states);
    check(tracesAgain.size() == traces.size());
    for (std::size_t p = 0; p < traces.size(); ++p) {
        check(tracesAgain[p].name == traces[p].name);
        check(sameBits(tracesAgain[p].values, traces[p].values));
    }

    if (states.empty() || states.size() > 2000) return 0;
    for (const TraceSummary::Trace& t : traces) {
        const TraceSummary::Statistics s = TraceSummary::summarize(t.values);
        check(s.samples == t.values.size());
        if (!std::all_of(t.values.begin(), t.values.end(),
                         [](double v) { return std::isfinite(v); }))
            continue;
        const auto [low, high] = std::minmax_element(t.values.begin(), t.values.end());
        check(*low <= s.median && s.median <= *high);
        check(*low <= s.hpdLower && s.hpdLower <= s.hpdUpper && s.hpdUpper <= *high);
    }
    return 0;
}
