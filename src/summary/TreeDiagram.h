#ifndef QUORVANTA_SUMMARY_TREEDIAGRAM_H
#define QUORVANTA_SUMMARY_TREEDIAGRAM_H

#include <string>

#include "summary/SummaryTree.h"

// Draws a summary tree as a self-contained SVG time tree: time runs from the root on the left to
// the present on the right, where the tips stand aligned (dated tips stand back at their ages);
// a time axis below in the tree's units with ticks and labels; each inner node's clade
// probability beside it and its 95 % age interval as a translucent bar; the tip names; at a
// calibrated node (SummaryTree::Node::calibration) a filled dot and its name, at a constrained
// one an open dot and its name.
//
// Elements carry classes for styling and tests: branch, hpd, posterior, tip, axis, tick,
// calibration, calibration-name.
class TreeDiagram {
  public:
    // width and height in pixels; a height of 0 gives 18 pixels per tip plus the margins.
    static std::string svg(const SummaryTree& tree, int width, int height = 0);
};

#endif
