#ifndef QUORVANTA_DATA_ALIGNMENTREADER_H
#define QUORVANTA_DATA_ALIGNMENTREADER_H

#include <iosfwd>
#include <memory>
#include <string>

#include "data/Alignment.h"

// Reads a nucleotide alignment in PHYLIP form, sequential or interleaved.
//
// Reading rules: the first line is the header, whose first two tokens give the number of taxa
// and the number of sites (the leading digits of each; further tokens are ignored). Every later
// line that holds anything but white space is a data line; data lines go to the taxa in turn,
// first to last and then again from the first. In the first block a line's first token is the
// taxon's name and the rest is sequence; in later blocks every token is sequence. Tokens are
// separated by white space, which is dropped, and characters are stored exactly as they stand.
// A last line without a line feed is read like any other.
//
// The header must give a positive number of taxa and a non-negative number of sites within the
// signed 32-bit range, and the data must fill them: a name for every taxon and at least the
// announced number of sites in every row. Longer rows are kept whole.
//
// Read exactly (Extent::kExact, what the toolkit asks for), the data must also end where the
// header says: a row holding more characters than the announced sites, or data after every row
// is full, is an error instead of being kept or read as a further block. The messages then also
// say, where a name may have swallowed its data or taken part of it, that a name cannot hold
// blanks and is separated from its data by white space.
class AlignmentReader {
  public:
    enum class Extent { kAtLeast, kExact };

    AlignmentReader();
    ~AlignmentReader();

    // The alignment of the file. A file that cannot be opened, a directory, or a file that does
    // not follow the rules above is reported on standard error and ends the process with
    // status 1.
    Alignment readPhylip(const std::string& fileName) const;

    // The parsing core: reads the text of a file named fileName (used in the messages). Returns
    // false and sets message (one line starting "Error: ", without line end) when the text is
    // not an alignment or cannot be read to its end (a read error is never taken for the end of
    // the file); nothing is printed and the process goes on.
    bool parsePhylip(std::istream& in, const std::string& fileName,
                     std::unique_ptr<Alignment>& result, std::string& message) const;
    // The same, with the data held to the header as extent says.
    bool parsePhylip(std::istream& in, const std::string& fileName,
                     std::unique_ptr<Alignment>& result, std::string& message, Extent extent) const;
};

#endif
