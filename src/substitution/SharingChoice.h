#ifndef QUORVANTA_SUBSTITUTION_SHARINGCHOICE_H
#define QUORVANTA_SUBSTITUTION_SHARINGCHOICE_H

// Whether sharing an evaluation among threads pays now, measured on this machine as it is
// loaded at the time, in seconds of evaluation per unit of work (a likelihood counts node
// entries computed: one pattern of one node, of one class).
// - A round times windows of evaluations (at least kWindow of them and kWindowSeconds, the
//   first kWarm of each not counted: workers waking, caches filling), alone and shared in turn,
//   up to kPairs of each, so that both see the same load and a scheduler's time slice on a busy
//   core is a small part of each. It ends early at a shared window that leaves the shared sums
//   more than kCutOff times slower: on busy cores a shared window costs most, and one says
//   enough.
// - Sharing wins when it is faster by the factor kMargin; the winner is kept for a stretch,
//   then a new round begins. The first stretch is kFirstStretchSeconds (the first round sees the
//   fresh buffers' first use), one that sharing won kStretchSeconds, and each one that the
//   caller alone won twice the last, from kStretchSeconds up to kLongestStretchSeconds, so that
//   lasting load costs fewer rounds.
// - A shared stretch ends, and a round begins, at its first window more than kGiveUp times
//   slower per unit than the caller alone was in the round.
// So cores taken by other processes cost a run about half its time in rounds (some 1 % of it,
// less while the load lasts) and one slow window per shared stretch.
class SharingChoice {
  public:
    static constexpr int kWindow = 8;
    static constexpr int kWarm = 2;
    static constexpr double kMargin = 0.97;
    static constexpr double kCutOff = 1.25;
    static constexpr double kWindowSeconds = 0.004;
    static constexpr int kPairs = 4;
    static constexpr double kStretchSeconds = 1.0;
    static constexpr double kFirstStretchSeconds = 0.1;
    static constexpr double kLongestStretchSeconds = 4.0;
    static constexpr double kGiveUp = 1.2;

    // Whether the next evaluation is to be shared.
    bool shared() const { return measuring ? windowShared : sharedWins; }
    // One evaluation done the way shared() said, of the given seconds and units of work.
    void record(double seconds, double work);

  private:
    bool measuring = true, windowShared = false, sharedWins = false;
    int windows = 0;      // windows measured so far in this round
    int evaluations = 0;  // in the current window
    double windowSeconds = 0.0, windowEntries = 0.0;
    double seconds[2] = {0.0, 0.0}, entries[2] = {0.0, 0.0};  // alone, shared
    double kept = 0.0;     // seconds of the current stretch
    double stretch = 0.0;  // its length (0 before the first)
};

#endif
