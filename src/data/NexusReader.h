#ifndef QUORVANTA_DATA_NEXUSREADER_H
#define QUORVANTA_DATA_NEXUSREADER_H

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/Alignment.h"

// A named set of sites of an alignment, as a NEXUS CHARSET defines it.
struct CharacterSet {
    std::string name;
    std::vector<std::size_t> sites;  // 0-based, ascending, each once
    unsigned long long line = 0;     // the line of the file where it is defined
};

// Reads a nucleotide alignment in NEXUS form, with the character sets the file defines.
//
// What is read. The file starts with #NEXUS and holds blocks, BEGIN NAME; ... END; (or
// ENDBLOCK;), with commands ending in ';'. Words are case-insensitive; [comments] (nested)
// may stand anywhere and are passed over; a word in single quotes ('it''s' for it's) is taken
// whole. Of the blocks:
//   TAXA          DIMENSIONS NTAX=n; TAXLABELS names;
//   DATA          DIMENSIONS NTAX=n NCHAR=m; FORMAT ...; MATRIX ...;
//   CHARACTERS    the same, NTAX coming from the TAXA block when its DIMENSIONS do not give it
//   SETS, ASSUMPTIONS, MRBAYES
//                 CHARSET name = ranges; with ranges such as 1-300, 301-., 1-999\3 (every third
//                 site), single sites and the names of sets defined before, separated by
//                 blanks or commas
// Every other block and command is passed over. FORMAT takes DATATYPE=DNA, NUCLEOTIDE or RNA
// (U is then read as T), MISSING= (read as ?), GAP= (read as -), MATCHCHAR= (the first row's
// character at that site), INTERLEAVE (or INTERLEAVE=YES/NO); other entries are passed over,
// except TRANSPOSE, NOLABELS and TOKENS, which this reader does not take.
//
// The MATRIX. Each row is a name (a word or a quoted text) followed by its characters, blanks
// and comments between them dropped. Without INTERLEAVE a row may run over several lines, and
// holds exactly NCHAR characters; with it, each line is a name and a piece of its row, the
// pieces of a name joined in file order. A set in braces or parentheses, {AG} or (AG), is one
// site holding the IUPAC code of those states (N where the set holds a gap or a missing
// state). Other characters are kept as they stand; what they mean is the alignment's business.
//
// The file must hold one DATA or CHARACTERS block, its MATRIX as many rows as NTAX says, each
// of NCHAR characters, the rows' names distinct and (with a TAXA block) its TAXLABELS; sets
// must lie within the alignment, with strides of at least 1, one definition per name.
class NexusReader {
  public:
    // Reads the text of a file named fileName (used in the messages). Returns false and sets
    // message (one line starting "Error: ", naming the file and, where it is known, the line)
    // when the text does not follow the rules above or cannot be read to its end; result and
    // characterSets are then left empty.
    static bool parse(std::istream& in, const std::string& fileName,
                      std::unique_ptr<Alignment>& result, std::vector<CharacterSet>& characterSets,
                      std::string& message);
    // The same for a text in memory.
    static bool parseText(std::string_view text, const std::string& fileName,
                          std::unique_ptr<Alignment>& result,
                          std::vector<CharacterSet>& characterSets, std::string& message);
    // The same for the file at path, read through a mapping of its pages where the system
    // allows one (a regular file), else through a stream; a file that cannot be opened is
    // "Error: cannot open the alignment \"path\": reason".
    static bool parseFile(const std::string& path, std::unique_ptr<Alignment>& result,
                          std::vector<CharacterSet>& characterSets, std::string& message);
};

#endif
