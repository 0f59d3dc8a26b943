#ifndef QUORVANTA_SAMPLING_CLADELOG_H
#define QUORVANTA_SAMPLING_CLADELOG_H

#include <string>
#include <utility>
#include <vector>

class TimeTree;

// Clades followed through a run without any prior on them: for each, the age of the most recent
// common ancestor of its tips and whether they form a clade of their own (no other tip below
// that ancestor), logged as the columns age(NAME) and monophyletic(NAME) (1 or 0).
//
// Invariants: every clade has at least two tips, each a tip index of the trees it is given,
// each once.
class CladeLog {
  public:
    struct Clade {
        std::string name;
        std::vector<int> tips;
    };

    explicit CladeLog(std::vector<Clade> clades);

    // Parses "NAME=TAXON,TAXON,..." against the alignment's taxon names (the clade's tips are
    // their rows; ALL for every taxon); false and a one-line message naming the option and the
    // clade when a taxon is not among them, is given twice, or the clade has fewer than two.
    static bool parse(const std::string& text, const std::vector<std::string>& taxa, Clade& clade,
                      std::string& message, const std::string& option = "--log-clade");

    // age(NAME), monophyletic(NAME) per clade, in the order given.
    std::vector<std::string> columns() const;
    // Their values on a tree, appended to out.
    void append(const TimeTree& tree, std::vector<double>& out);

    bool empty() const { return clades.empty(); }

    // The most recent common ancestor of the tips (at least two) on a tree, and whether no
    // other tip is below it; order, inClade and below are room the caller keeps.
    static int ancestor(const TimeTree& tree, const std::vector<int>& tips,
                        std::vector<int>& order, std::vector<int>& inClade,
                        std::vector<int>& below, bool& monophyletic);

  private:
    std::vector<Clade> clades;
    std::vector<int> order, inClade, below;
};

#endif
