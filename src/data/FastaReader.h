#ifndef QUORVANTA_DATA_FASTAREADER_H
#define QUORVANTA_DATA_FASTAREADER_H

#include <iosfwd>
#include <memory>
#include <string>

#include "data/Alignment.h"

// Reads a nucleotide alignment in FASTA form.
//
// Reading rules: a line that starts with '>' begins a sequence; its name is the text after the
// '>' (blanks after it skipped) up to the first white space, and the rest of the line is a
// description, ignored. Every later line up to the next '>' line is sequence, of any width:
// its white space is dropped and every other byte is kept as it stands (lower case included;
// what a character means is the alignment's business). Blank lines, lines starting with ';'
// (the comments of the old form) and a carriage return before a line feed are passed over; a
// last line without a line feed is read like any other.
//
// The text must hold at least one sequence, the first line that is not blank or a comment must
// be a '>' line, every '>' line must give a name, and every sequence must be as long as the
// first: the rows of an alignment have one length. The alignment's taxa are the sequences in
// file order.
class FastaReader {
  public:
    // Reads the text of a file named fileName (used in the messages). Returns false and sets
    // message (one line starting "Error: ", naming the file and the line) when the text does not
    // follow the rules or cannot be read to its end (a read error is never taken for the end of
    // the file); result is then left empty.
    static bool parse(std::istream& in, const std::string& fileName,
                      std::unique_ptr<Alignment>& result, std::string& message);
};

#endif
