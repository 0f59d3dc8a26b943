#ifndef QUORVANTA_DATA_BASEFREQUENCIES_H
#define QUORVANTA_DATA_BASEFREQUENCIES_H

#include <string>

class Alignment;

// The empirical base frequencies of an alignment (the +F of the model notation): the counts of
// A, C, G and T over every row and site, each divided by their total. An ambiguity code counts
// as one character shared evenly among the states it admits (R: 1/2 A and 1/2 G; B: 1/3 each of
// C, G, T); N, ? and -, which admit all four, are not counted, and neither is a character that
// admits none (Alignment::getNucleotideStates says which states a character admits).
//
// The counts are kept exactly, in sixths of a character (whole numbers), so the result does not
// depend on the order of the rows or sites, and each frequency is one correctly rounded
// division of two whole numbers.
class BaseFrequencies {
  public:
    // Writes the four frequencies (A, C, G, T) into frequencies and returns true when every
    // state has a positive count. Otherwise returns false with a message of one line (no
    // prefix) saying which states the alignment lacks; frequencies are then still written (0
    // for a missing state, or all 0 when nothing was counted).
    static bool empirical(const Alignment& alignment, double frequencies[4], std::string& message);
};

#endif
