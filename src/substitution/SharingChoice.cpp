/*
 * Feeds timed evaluations through a two-phase state machine: rounds time alone and shared windows
 * in turn, and stretches keep the winner while watching a shared one for slowdown.
 */
#include "substitution/SharingChoice.h"

#include <algorithm>

void SharingChoice::record(double s, double e) {
    if (++evaluations <= kWarm) return;
    windowSeconds += s;
    windowEntries += e;
    if (evaluations < kWarm + kWindow || windowSeconds < kWindowSeconds) return;
    const double ws = windowSeconds, we = windowEntries;
    evaluations = 0;
    windowSeconds = windowEntries = 0.0;
    if (measuring) {
        seconds[windowShared] += ws;
        entries[windowShared] += we;
        // Each shared window follows an alone one; once sharing is clearly behind, the round
        // ends.
        sharedWins = seconds[1] * entries[0] < kMargin * seconds[0] * entries[1];
        // Comparing cross products avoids dividing by entries[1], still zero after a round's first
        // window, which runs alone; both sides are then 0, so behind stays false.
        const bool behind = seconds[1] * entries[0] > kCutOff * seconds[0] * entries[1];
        windowShared = !windowShared;
        if (++windows < 2 * kPairs && !behind) return;
        if (stretch == 0.0) {
            stretch = kFirstStretchSeconds;
        } else if (sharedWins) {
            stretch = kStretchSeconds;
        } else {
            // After the first stretch, consecutive rounds that sharing does not win give 1, 2, 4
            // and then 4 seconds.
            stretch = std::min(std::max(2 * stretch, kStretchSeconds), kLongestStretchSeconds);
        }
        measuring = false;
        kept = 0.0;
        return;
    }
    kept += ws;
    const bool slow = sharedWins && ws * entries[0] > kGiveUp * seconds[0] * we;
    if (kept < stretch && !slow) return;
    measuring = true;
    windowShared = false;
    windows = 0;
    seconds[0] = seconds[1] = entries[0] = entries[1] = 0.0;
}
