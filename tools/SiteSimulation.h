#ifndef QUORVANTA_TOOLS_SITESIMULATION_H
#define QUORVANTA_TOOLS_SITESIMULATION_H

#include <cstddef>

class Alignment;
class PhyloCTMC;
class RandomNumberGenerator;

// Alignments of any length from the toolkit's simulation of 100 sites at a time.
class SiteSimulation {
  public:
    // A new alignment of `sites` sites, owned by the caller: blocks of 100 sites, each one call
    // of PhyloCTMC::rv with the generator, joined in order; the last block is cut short after all
    // its draws are made. Rows and names are those rv gives (the tree's tip order).
    static Alignment* simulate(PhyloCTMC& ctmc, RandomNumberGenerator* rng, std::size_t sites);
};

#endif
