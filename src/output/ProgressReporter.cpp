/*
 * Formats and prints the progress of a run in one of two ways, chosen at construction. update
 * stores the latest figures and decides whether to print: by elapsed time on a terminal, by tenths
 * of the total elsewhere. print formats the stored figures through line, which lets finish show an
 * update that was held back.
 */
#include "output/ProgressReporter.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ostream>

namespace {

void appendInteger(std::string& out, long long v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void appendFixed(std::string& out, double v, int decimals) {
    // The largest double has 309 digits before the point, so 400 bytes are enough for the few
    // decimals used here.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) out.append(buf, r.ptr);
}

// h:mm:ss, or "--:--:--" when the rate gives no estimate.
void appendDuration(std::string& out, double seconds) {
    // The negated comparison also catches NaN, and the upper limit keeps the cast below in range.
    if (!(seconds >= 0.0) || seconds > 1e9) {
        out += "--:--:--";
        return;
    }
    // Rounding up shows 0:00:00 only when nothing is left; 3724.5 becomes 3725 and prints as
    // 1:02:05.
    const long long s = static_cast<long long>(std::ceil(seconds));
    appendInteger(out, s / 3600);
    out += ':';
    const long long m = (s / 60) % 60;
    const long long r = s % 60;
    out += static_cast<char>('0' + m / 10);
    out += static_cast<char>('0' + m % 10);
    out += ':';
    out += static_cast<char>('0' + r / 10);
    out += static_cast<char>('0' + r % 10);
}

double steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The next tenth follows from the start: state 250 of 1000 gives 250 * 10 / 1000 + 1 = 3, so the
// first line comes at 300. A total of zero gives 11, which turns these lines off.
ProgressReporter::ProgressReporter(std::ostream& out, bool terminal, long long totalStates,
                                   long long startState, std::function<double()> seconds)
    : out(out),
      terminal(terminal),
      total(totalStates),
      clock(seconds ? std::move(seconds) : std::function<double()>(steadySeconds)),
      nextTenth(totalStates > 0 ? startState * 10 / totalStates + 1 : 11) {}

std::string ProgressReporter::line(long long state, long long totalStates, double posterior,
                                   double statesPerSecond) {
    std::string text = "state ";
    appendInteger(text, state);
    text += " (";
    // In doubles, so that no product of large counts overflows; exact for any realistic run.
    appendInteger(text, totalStates > 0
                            ? static_cast<long long>(100.0 * static_cast<double>(state) /
                                                     static_cast<double>(totalStates))
                            : 100);
    text += " %)  posterior ";
    if (std::isfinite(posterior))
        appendFixed(text, posterior, 2);
    else
        text += std::isnan(posterior) ? "NaN" : (posterior < 0 ? "-Infinity" : "Infinity");
    text += "  ";
    // Without a positive, finite rate there is no estimate; the -1.0 below makes appendDuration
    // write dashes.
    if (std::isfinite(statesPerSecond) && statesPerSecond > 0.0) {
        appendFixed(text, statesPerSecond, 0);
        text += " states/s  ";
        appendDuration(text, static_cast<double>(totalStates - state) / statesPerSecond);
    } else {
        text += "-- states/s  ";
        appendDuration(text, -1.0);
    }
    text += " left";
    return text;
}

void ProgressReporter::print(bool inPlace) {
    const std::string text = line(lastState, total, lastPosterior, lastRate);
    if (inPlace)
        out << '\r' << text << "\x1b[K" << std::flush;
    else
        out << text << '\n' << std::flush;
    anyPrinted = true;
}

void ProgressReporter::update(long long state, double posterior, double statesPerSecond) {
    lastState = state;
    lastPosterior = posterior;
    lastRate = statesPerSecond;
    if (!terminal) {
        // state >= nextTenth * total / 10, compared without rounding.
        if (nextTenth <= 10 && state * 10 >= nextTenth * total) {
            print(false);
            nextTenth = state * 10 / total + 1;
        }
        return;
    }
    // Cleared before the time check, so an update skipped by it stays marked as not shown and
    // finish prints it.
    shown = false;
    const double now = clock();
    // started lets the first update through whatever the clock's origin.
    if (started && now - lastPrint < 0.2) return;
    started = true;
    lastPrint = now;
    print(true);
    shown = true;
}

void ProgressReporter::finish() {
    if (!terminal) return;
    if (!shown && started) print(true);
    // Without this check, a run that had no updates would leave a blank line.
    if (anyPrinted) out << '\n' << std::flush;
    anyPrinted = false;
}
