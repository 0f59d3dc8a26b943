#ifndef QUORVANTA_SAMPLING_ANALYSISINPUT_H
#define QUORVANTA_SAMPLING_ANALYSISINPUT_H

#include <iosfwd>
#include <memory>
#include <string>

#include "data/Alignment.h"
#include "tree/TimeTree.h"

// The inputs of a run, read and checked: the alignment, and the start tree when one is given.
//
// The alignment is read by the PHYLIP reader; lower-case characters are taken as upper case,
// and every character must be one the likelihood knows (an IUPAC code, N, ? or -); it needs at
// least two taxa with distinct names. The start tree is the first tree of a Newick file (inner-node
// labels, such as support values, read and ignored), its tips matched to the rows by name (every
// tip a row, every row a tip, once each), with no node younger than a child. Each read returns
// false and sets a one-line message naming the file on failure.
class AnalysisInput {
  public:
    static bool readAlignment(std::istream& in, const std::string& fileName,
                              std::unique_ptr<Alignment>& alignment, std::string& message);
    static bool readAlignmentFile(const std::string& fileName,
                                  std::unique_ptr<Alignment>& alignment, std::string& message);
    static bool readStartTree(std::istream& in, const std::string& fileName,
                              const Alignment& alignment, TimeTree& tree, std::string& message);
    static bool readStartTreeFile(const std::string& fileName, const Alignment& alignment,
                                  TimeTree& tree, std::string& message);
};

#endif
