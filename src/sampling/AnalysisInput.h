#ifndef QUORVANTA_SAMPLING_ANALYSISINPUT_H
#define QUORVANTA_SAMPLING_ANALYSISINPUT_H

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "data/Alignment.h"
#include "data/NexusReader.h"
#include "tree/TimeTree.h"

// The inputs of a run, read and checked: the alignment, and the start tree when one is given.
//
// The alignment is read as NEXUS when its first bytes that are not blank are #NEXUS (in any
// case; with the character sets the file defines), as FASTA when they are '>', and otherwise as
// PHYLIP, held exactly to its header (no row or site beyond the counts it gives). Lower-case
// characters are taken as upper case, and every character must be one the likelihood knows (an IUPAC code, N, ? or -); it needs at least two taxa with
// distinct names. The start tree is the first tree of a Newick file (inner-node labels, such as
// support values, read and ignored), its tips matched to the rows by name (every tip a row,
// every row a tip, once each), with no node younger than a child. Each read returns false and
// sets a one-line message naming the file on failure.
class AnalysisInput {
  public:
    static bool readAlignment(std::istream& in, const std::string& fileName,
                              std::unique_ptr<Alignment>& alignment, std::string& message);
    static bool readAlignmentFile(const std::string& fileName,
                                  std::unique_ptr<Alignment>& alignment, std::string& message);
    // The same, with the NEXUS file's character sets (none for the other formats).
    static bool readAlignment(std::istream& in, const std::string& fileName,
                              std::unique_ptr<Alignment>& alignment,
                              std::vector<CharacterSet>& characterSets, std::string& message);
    static bool readAlignmentFile(const std::string& fileName,
                                  std::unique_ptr<Alignment>& alignment,
                                  std::vector<CharacterSet>& characterSets, std::string& message);
    // A start tree that is not ultrametric is read as the Newick reader reads every tree (each
    // tip at age 0, each node at the age its last member gives), which changes branch lengths of
    // the file: warning then names how many and the one that changed most, or, with
    // requireUltrametric, the tree is refused with that message. Changes within 10^-4 of the
    // tree's height are taken for the rounding of written numbers. warning is empty when the
    // tree is read as written.
    static bool readStartTree(std::istream& in, const std::string& fileName,
                              const Alignment& alignment, bool requireUltrametric, TimeTree& tree,
                              std::string& warning, std::string& message);
    static bool readStartTreeFile(const std::string& fileName, const Alignment& alignment,
                                  bool requireUltrametric, TimeTree& tree, std::string& warning,
                                  std::string& message);

  private:
    static bool readAny(std::istream& input, const std::string& fileName, const std::string* path,
                        std::unique_ptr<Alignment>& alignment,
                        std::vector<CharacterSet>& characterSets, std::string& message);
};

#endif
