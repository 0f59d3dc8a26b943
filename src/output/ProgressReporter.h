#ifndef QUORVANTA_OUTPUT_PROGRESSREPORTER_H
#define QUORVANTA_OUTPUT_PROGRESSREPORTER_H

#include <functional>
#include <iosfwd>
#include <string>

// The progress of a run on standard error.
//
// On a terminal: one line rewritten in place ("\r", the line's text, then "clear to the end of
// the line"), at most five times a second, e.g.
//   state 120000 (12 %)  posterior -6543.21  84123 states/s  0:00:10 left
// kept under 80 columns for any realistic run, since a line that wraps can no longer be
// rewritten in place.
// Elsewhere (a file, a pipe): one such line with a line feed each time the run passes a tenth
// of its states (10 %, 20 %, ... 100 %); a resumed run starts at its checkpoint's state and
// does not repeat the tenths passed before it.
//
// update is cheap enough to call every few hundred states: off a terminal it compares two
// integers, on one it also reads the clock. finish ends the line on a terminal (after showing
// the last state) and does nothing elsewhere.
class ProgressReporter {
  public:
    // The run goes from startState to totalStates. seconds returns the time in seconds from
    // any fixed origin; the default reads std::chrono::steady_clock (tests pass their own).
    ProgressReporter(std::ostream& out, bool terminal, long long totalStates,
                     long long startState = 0, std::function<double()> seconds = {});

    void update(long long state, double posterior, double statesPerSecond);
    void finish();

    // The text of one progress line (without "\r" or line feed).
    static std::string line(long long state, long long totalStates, double posterior,
                            double statesPerSecond);

  private:
    void print(bool inPlace);

    std::ostream& out;
    bool terminal;
    long long total;
    std::function<double()> clock;
    bool started = false;     // on a terminal: whether the line was written once
    long long nextTenth = 1;  // off a terminal: the next tenth to report
    double lastPrint = 0.0;   // on a terminal: when the line was last rewritten
    bool shown = false;       // on a terminal: whether the line holds the last update
    bool anyPrinted = false;
    long long lastState = 0;
    double lastPosterior = 0.0;
    double lastRate = 0.0;
};

#endif
