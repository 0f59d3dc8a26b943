#ifndef QUORVANTA_TREE_NEWICKTREEREADER_H
#define QUORVANTA_TREE_NEWICKTREEREADER_H

#include <iosfwd>
#include <string>
#include <vector>

#include "tree/Tree.h"
#include "tree/TreeNode.h"

// Reads rooted binary trees in Newick form, one tree per line.
//
// Reading rules: "(", ")", ",", ":" and ";" are tokens of their own and every run of other bytes
// is one token; no byte is trimmed, so " B" in "(A, B);" is the name " B". A token made only of
// white space is ignored, and a line holding nothing else is skipped like an empty one. After
// ":" the next name-or-number token is a branch length: a decimal number (optional sign, digits
// with an optional point, optional exponent) after optional white space; what follows it in the
// token is ignored. Numbers never depend on the locale ("." is the decimal point even in a host
// program that has set a decimal-comma locale); a number beyond the largest double, or one other
// than zero that would read as 0, is out of range. Tips are at age 0 and each inner node gets the
// age of the member read last plus that member's branch length. A branch length after the root's
// group is read and ignored; the closing ";" is optional.
//
// A line that breaks these rules is an error. The public operations write the message on
// standard output and end the process with status 1; the parse operations hand it back instead.
//
// An inner node's label (the support value other programs write after a group's ")", as in
// "((A:1,B:1)0.95:1,C:2);") breaks these rules too, unless a parse operation is told to pass over
// such labels (InnerLabels::ignored): then the name-or-number token right after a ")" is read and
// dropped, and the tree is the one without it.
class NewickTreeReader {
  public:
    enum class InnerLabels { refused, ignored };

    NewickTreeReader();

    // All trees of the file, in file order. A file that cannot be opened is reported on standard
    // error and gives an empty list; a directory is reported on standard error and ends the
    // process with status 1.
    std::vector<Tree> readTrees(const std::string& fileName) const;
    // The root of a new node structure owned by the caller; none for a line without tokens.
    TreeNode* createTreeFromNewick(const std::string& line) const;
    std::vector<std::string> parseNewickString(const std::string& line) const;

    // The parsing cores. Each returns false and sets message (one line starting "Error: ",
    // without line end) when the text is not a tree; nothing is printed and the process goes on.
    // location, when given, is placed in front of the messages the two classic errors do not
    // cover, e.g. "\"primates.tre\" line 2: ". parseTrees also fails on a read error, which is
    // never taken for the end of the file.
    bool parseTree(const std::string& line, TreeNode*& rootNode, std::string& message,
                   const std::string& location = std::string(),
                   InnerLabels innerLabels = InnerLabels::refused) const;
    bool parseTrees(std::istream& in, const std::string& fileName, std::vector<Tree>& trees,
                    std::string& message, InnerLabels innerLabels = InnerLabels::refused) const;
};

#endif
