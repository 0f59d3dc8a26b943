#ifndef QUORVANTA_SAMPLING_STARTTREE_H
#define QUORVANTA_SAMPLING_STARTTREE_H

#include <cstddef>
#include <vector>

#include "sampling/ModelSettings.h"

class Alignment;
class TimeTree;

// The tree a chain starts from when none is given: UPGMA on Jukes-Cantor distances.
//
// The distance of two rows is -3/4 ln(1 - 4p/3), p the fraction of differing sites among those
// where both rows hold one of A, C, G, T; it is capped at kSaturated (the distance at p = 0.7)
// where the data are saturated or share no such site. UPGMA joins the closest pair (the first
// in row order among equals) at half their distance divided by the clock rate, so the tree's
// branch lengths are substitutions at that rate. Every inner node is at least
// kMinimumBranch / clockRate above its older child, so no branch has length 0 (identical rows
// and equal distances included). Tips are numbered as the alignment's rows.
//
// Given clades (sets of tips that must each be a clade of the tree, every two of them nested or
// disjoint), UPGMA joins the closest pair among those whose join keeps every clade possible:
// the joined cluster lies inside the clade, holds all of it, or shares no tip with it. Such a
// pair exists at every step (the smallest clade not yet made holds two clusters that may join),
// so every clade ends up a clade. Without clades the joins are those of plain UPGMA.
class StartTree {
  public:
    static constexpr double kMinimumBranch = 1e-3;
    // The distance matrix takes 8 n^2 bytes: 200 MB at this many taxa.
    static constexpr std::size_t kMaximumTaxa = 5000;

    static TimeTree upgma(const Alignment& alignment, double clockRate);
    static TimeTree upgma(const Alignment& alignment, double clockRate,
                          const std::vector<std::vector<int>>& clades);
    // The row-by-row distance matrix (n x n, row-major).
    static std::vector<double> distances(const Alignment& alignment);
    static double saturatedDistance();
    // Scales every inner age by one factor so that the root lies at `age`.
    static void scaleHeight(TimeTree& tree, double age);
    // Moves a start tree's ages into its calibrations: each dated calibration whose density is 0
    // at the age of its tips' ancestor (the largest clades first) has the ages below that node
    // scaled by one factor so that it lies at the density's median, and every ancestor made
    // older than it by its old gap where it would be younger; repeated (at most ten rounds)
    // while one moved another out. False when some calibration is still at density 0.
    static bool fitCalibrations(TimeTree& tree,
                                const std::vector<ModelSettings::Calibration>& calibrations);
};

#endif
