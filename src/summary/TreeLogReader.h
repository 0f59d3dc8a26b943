#ifndef QUORVANTA_SUMMARY_TREELOGREADER_H
#define QUORVANTA_SUMMARY_TREELOGREADER_H

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "summary/TreeSample.h"

// Reads the trees of one tree log, one at a time, so a file of any size passes through a buffer of
// fixed size.
//
// Two forms are read, told apart by the first word:
// - NEXUS ("#NEXUS" first): a taxa block (Dimensions ntax=N; Taxlabels ...;) and a trees block
//   (an optional Translate table, then "tree NAME = ...;" commands, "tree * NAME" and "utree"
//   too), as quorvanta-mcmc, BEAST 2 and MrBayes write them. Keywords are matched in any case,
//   other blocks are passed over, square-bracket comments (nested ones too) may stand anywhere and
//   are ignored, [&R], [&U] and node annotations included, and names may be single-quoted ('' for
//   a quote). A tree's tips are Translate keys or taxon names. Unquoted underscores are kept as
//   they are.
// - Newick: trees one after the other, each ending with ";" (usually one per line); the last may
//   lack its ";".
//
// The taxa are those of the Taxlabels, else those of the Translate table, else the tips of the
// first tree in the order they appear; every tree must hold each of them exactly once. Inner-node
// labels are ignored. Branch lengths are decimal numbers (no nan or inf). A comment that is
// exactly [&R] or [&U] (any case) between the end of one tree and the first token of the next
// marks the next tree rooted or unrooted (TreeSample::rooting).
//
// On a file that breaks these rules next() and skip() return false and message() holds one line
// naming the file and line ("Error: \"run.trees\" line 12: ..."). A file that ends inside a tree or
// a comment is an error; one that ends after a complete tree without the trees block's "End;" (a
// run still writing) is read to its last complete tree.
class TreeLogReader {
  public:
    // Reads from in, which must outlive the reader; fileName is used in messages.
    TreeLogReader(std::istream& in, std::string fileName);

    // The next tree into tree; false at the end of the trees or on an error (then failed()).
    bool next(TreeSample& tree);
    // Passes over the next tree without building it (for counting); false as next().
    bool skip();

    // With false, branch lengths are passed over unread and every age is 0: for a reading that
    // needs only the topologies of trees already read once.
    void setReadLengths(bool read) { readLengths = read; }

    bool failed() const { return !error.empty(); }
    const std::string& message() const { return error; }
    const std::string& fileName() const { return file; }
    // The taxa in the file's order; complete once the first tree has been read.
    const std::vector<std::string>& taxa() const { return taxonNames; }

  private:
    enum class TokenKind { word, punctuation, end };
    struct Token {
        TokenKind kind = TokenKind::end;
        char punctuation = 0;
        bool quoted = false;
        std::string_view word;  // valid until the next token
        std::string storage;    // a word's bytes where they are not in the buffer
        std::string str() const { return std::string(word); }
        unsigned long line = 0;
    };

    static std::string describe(const Token& token);
    int get();
    int peekByte();
    bool refill();
    bool nextToken(Token& token);  // false only on an error (an unfinished comment or quote)
    bool fail(unsigned long line, const std::string& what);
    bool readHeader();
    bool findTree(Token& token);  // moves to the next tree command; token is its first byte's line
    bool readTreeName(std::string& name);
    bool readNext(TreeSample* tree);
    bool readTreeBody(TreeSample* tree, const std::string& name, unsigned long line);
    bool skipTreeBody(const std::string& name, unsigned long line);
    bool skipCommand();
    bool readTaxlabels();
    bool readTranslate();
    int tipNumber(const Token& token, const std::string& treeName);

    std::istream& in;
    std::string file;
    std::vector<char> buffer;
    std::size_t position = 0;
    std::size_t filled = 0;
    unsigned long line = 1;
    bool started = false;
    bool nexus = false;
    bool inTreesBlock = false;
    bool finished = false;
    bool havePending = false;
    bool readLengths = true;  // token holds the first token of the next Newick tree
    int block = 0;            // 0 none, 1 taxa, 2 trees, 3 another block
    unsigned long treesRead = 0;
    std::string error;
    TreeSample::Rooting rootingMark = TreeSample::Rooting::unmarked;  // for the tree being read

    std::vector<std::string> taxonNames;
    bool taxaFixed = false;  // from Taxlabels, Translate or the first tree
    long long declaredTaxa = -1;
    std::unordered_map<std::string, int> taxonByName;
    std::unordered_map<std::string, int> taxonByKey;  // Translate
    std::vector<int> taxonByNumber;  // Translate keys 1, 2, ... when they are plain numbers

    // Scratch of the tree parser, kept between trees so that reading allocates nothing per tree.
    Token token;
    std::vector<int> tipParents;
    std::vector<double> tipLengths;
    std::vector<double> lengths;
    std::vector<int> members;
    std::vector<std::size_t> groupStarts;
    std::vector<int> innerParent;
    std::vector<double> depth;
    std::vector<double> branchLengths;
};

#endif
