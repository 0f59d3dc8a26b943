/*
 * Turns the text of a NEXUS file into one alignment and a list of character sets. Text comes from
 * a mapped file or a stream and goes to a parser, which pulls words from a lexer and hands each
 * block to its own reader. The lexer's position, line and error text are shared by the word-level
 * code and the matrix code, which walks the bytes itself. Dimensions and format must be known
 * before the matrix; character sets are collected as words and resolved after the last block, when
 * the number of sites is certain. A failure stores one message and travels up as false.
 */
#include "data/NexusReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <istream>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "data/SiteRanges.h"
#include "util/MessageText.h"

namespace {

// The list includes the line feed, so code that counts lines has to test for '\n' before it asks
// this function. The bytes are compared directly, which keeps the answer independent of the
// locale.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Changes ASCII letters and leaves other bytes alone, so keywords compare without regard to case
// whatever the locale is. The argument is a copy; callers keep the original spelling for their
// messages.
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// Makes a byte fit to print in a message: 0x21 to 0x7e appear in quotes, and the rest, the space
// included, as hex. The byte 0xe9 gives u >> 4 = 14 and u & 15 = 9, hence "the byte 0xe9".
std::string characterText(char c) {
    if (c >= 0x21 && c < 0x7f) return std::string("'") + c + "'";
    static const char hex[] = "0123456789abcdef";
    // Where char is signed, a byte above 0x7f is negative and would index hex[] out of bounds; the
    // unsigned value keeps both halves within 0 to 15.
    const unsigned char u = static_cast<unsigned char>(c);
    return std::string("the byte 0x") + hex[u >> 4] + hex[u & 15];
}

// The states A, C, G, T (bits 1, 2, 4, 8) of an IUPAC nucleotide code, 0 for anything else.
int statesOf(char c) {
    switch (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) {
        case 'A':
            return 1;
        case 'C':
            return 2;
        case 'G':
            return 4;
        case 'T':
        case 'U':
            return 8;
        case 'M':
            // A code for several states is the union of their bits: M is A or C, 1 | 2 = 3. That
            // lets siteOrSet() merge codes with a bitwise or.
            return 3;
        case 'R':
            return 5;
        case 'W':
            return 9;
        case 'S':
            return 6;
        case 'Y':
            return 10;
        case 'K':
            return 12;
        case 'V':
            return 7;
        case 'H':
            return 11;
        case 'D':
            return 13;
        case 'B':
            return 14;
        case 'N':
            return 15;
        default:
            return 0;
    }
}

// The quoted flag separates punctuation from text: an unquoted ';' ends a command, while a quoted
// one may be part of a name. The line is the one on which the word begins, also when a quoted text
// runs over several lines.
struct Token {
    std::string text;
    bool quoted = false;
    unsigned long long line = 0;
};

// The words of a NEXUS text: blanks and [comments] between them passed over, ';', '=' and ','
// words of their own, a text in single or double quotes one word. Tracks the line it is on.
class Lexer {
  public:
    // The text is viewed, not copied, so its bytes must outlive the lexer. Code that moves pos by
    // itself must also add to line at each line feed it passes, or later messages name the wrong
    // line.
    explicit Lexer(std::string_view t) : text(t) {}

    // Passes over blanks and comments (stopping at a line feed when stopAtLineEnd); false, with
    // the error set, at a comment that is not closed.
    bool skip(bool stopAtLineEnd = false) {
        while (pos < text.size()) {
            const char c = text[pos];
            if (c == '\n') {
                // The line feed stays unread and uncounted, so the caller can see that the line
                // ended and the next plain skip() counts it once.
                if (stopAtLineEnd) return true;
                ++line;
                ++pos;
            } else if (isBlank(c)) {
                ++pos;
            } else if (c == '[') {
                // A line feed inside a comment is consumed and counted by comment(), so it does
                // not stop the skip even when stopAtLineEnd is set.
                if (!comment()) return false;
            } else {
                return true;
            }
        }
        return true;
    }

    bool atEnd() const { return pos >= text.size(); }
    char peek() const { return text[pos]; }

    // The next word; false at the end of the text (error unset) or on an error (set).
    bool next(Token& t) {
        if (!skip()) return false;
        // False with an empty error means a plain end of text; callers tell the two cases apart by
        // looking at error.
        if (atEnd()) return false;
        t.text.clear();
        t.quoted = false;
        t.line = line;
        const char c = text[pos];
        if (c == ';' || c == '=' || c == ',') {
            t.text = c;
            ++pos;
            return true;
        }
        if (c == '\'' || c == '"') return quotedWord(t);
        // The first byte here is no blank, punctuation, quote or '[', so an unquoted word holds at
        // least one byte. A quote inside the word is an ordinary byte: ab'c is one word. A '['
        // ends the word, and the comment is passed over by the next call.
        while (pos < text.size()) {
            const char d = text[pos];
            if (isBlank(d) || d == ';' || d == '=' || d == ',' || d == '[') break;
            t.text += d;
            ++pos;
        }
        return true;
    }

    // A row's name in a MATRIX: a quoted text, or the bytes up to a blank or a comment.
    bool name(Token& t) {
        // The caller must have skipped blanks and comments and checked for the end of the text,
        // since text[pos] is read at once. Unlike next(), '=' and ',' do not split the text: a=b
        // is one row name here but three words there.
        t.text.clear();
        t.quoted = false;
        t.line = line;
        if (text[pos] == '\'' || text[pos] == '"') return quotedWord(t);
        while (pos < text.size() && !isBlank(text[pos]) && text[pos] != '[') t.text += text[pos++];
        return true;
    }

    // Records the message and nothing more; the caller has to return false. A non-empty error is
    // also how the parser recognises that the lexer failed and did not merely run out of text.
    void fail(unsigned long long where, const std::string& what) {
        error = "Error: " + MessageText::location(fileName, where) + what;
    }

    std::string_view text;
    std::size_t pos = 0;
    unsigned long long line = 1;
    std::string fileName;
    std::string error;

  private:
    // Must be called with pos at the '['. Comments nest: in "[a [b] c]" the depth goes 1, 2, 1, 0,
    // and only the last bracket closes it. The starting line is kept because an unclosed comment
    // runs to the end of the text, where the current line would tell the user nothing.
    bool comment() {
        const unsigned long long start = line;
        int depth = 0;
        while (pos < text.size()) {
            const char c = text[pos++];
            if (c == '[') ++depth;
            if (c == ']' && --depth == 0) return true;
            if (c == '\n') ++line;
        }
        fail(start, "the comment that begins here is not closed (expected ']')");
        return false;
    }

    // Must be called with pos at the opening quote. Two of the same quote in a row stand for one,
    // so 'it''s' yields it's; the other kind of quote is ordinary text. Line feeds are kept in the
    // word and counted.
    bool quotedWord(Token& t) {
        const char quote = text[pos++];
        const unsigned long long start = line;
        t.quoted = true;
        while (pos < text.size()) {
            const char c = text[pos++];
            if (c == quote) {
                if (pos < text.size() && text[pos] == quote) {
                    t.text += quote;
                    ++pos;
                    continue;
                }
                return true;
            }
            if (c == '\n') ++line;
            t.text += c;
        }
        fail(start, std::string("the quoted text that begins here is not closed (expected ") +
                        quote + ")");
        return false;
    }
};

// The defaults hold when a block has no FORMAT command. Reading the matrix relies on these values
// staying fixed, which charactersBlock() ensures by refusing a FORMAT after the MATRIX.
struct Format {
    bool interleaved = false;
    bool rna = false;
    char missing = '?';
    char gap = '-';
    char match = 0;  // none
};

// A CHARSET as it was written, words and lines, before it has a meaning. It has to wait because a
// SETS block may stand before the block that gives the number of sites.
struct PendingSet {
    std::string name;
    std::vector<Token> items;
    unsigned long long line = 0;
};

// Holds the state of one reading: the blocks fill the fields in file order and run() builds the
// result from them at the end. Nothing resets the fields, so each text needs a new object.
class Parser {
  public:
    Parser(std::string_view text, const std::string& file) : lex(text) { lex.fileName = file; }

    bool run(std::unique_ptr<Alignment>& result, std::vector<CharacterSet>& sets);
    const std::string& error() const { return lex.error; }

  private:
    // Returns false so that a caller can report and leave in one statement.
    bool fail(unsigned long long line, const std::string& what) {
        lex.fail(line, what);
        return false;
    }
    // The next word, or an error naming what was expected at the end of the text.
    bool need(Token& t, const std::string& expected) {
        if (lex.next(t)) return true;
        // The lexer's own message, such as an unclosed comment, is more exact than "the file ends"
        // and must not be overwritten.
        if (!lex.error.empty()) return false;
        return fail(lex.line, "the file ends where " + expected + " was expected");
    }
    bool needSemicolon(const std::string& after) {
        Token t;
        if (!need(t, "';' after " + after)) return false;
        if (t.text != ";") {
            return fail(t.line,
                        "expected ';' after " + after + ", found " + MessageText::quoted(t.text));
        }
        return true;
    }
    // Reads up to and including the next unquoted ';'. It takes at least one word, so it must not
    // be called once the ';' has been read: it would then swallow the following command.
    bool skipCommand() {
        Token t;
        do {
            if (!need(t, "';' ending the command")) return false;
        } while (t.quoted || t.text != ";");
        return true;
    }
    bool number(const Token& t, const std::string& what, std::size_t& value);
    bool block(const std::string& name, unsigned long long line);
    bool taxaBlock();
    bool charactersBlock(unsigned long long line);
    bool setsBlock();
    bool dimensions(std::size_t& taxa, std::size_t& sites, bool& taxaGiven, bool& sitesGiven);
    bool format();
    bool matrix(unsigned long long line);
    bool siteOrSet(const Token& t, char& out);
    bool resolveSets(std::vector<CharacterSet>& sets);

    Lexer lex;
    Format fmt;
    bool taxaBlockSeen = false;
    // The count of the TAXA block is kept apart from taxa, the count that applies to the matrix,
    // so that charactersBlock() can fall back on it or report a disagreement.
    std::size_t taxaBlockCount = 0;
    bool taxaBlockCountGiven = false;
    std::vector<std::string> taxLabels;
    bool dataSeen = false;
    bool matrixSeen = false;
    unsigned long long dataLine = 0;
    std::size_t taxa = 0, sites = 0;
    // names and rows run in parallel: rows[r] belongs to names[r], in the order in which the names
    // first appear in the matrix.
    std::vector<std::string> names;
    std::vector<std::vector<char>> rows;
    std::vector<PendingSet> pending;
};

// Accepts one to ten digits, leading zeros counted, so a sign, a point or a longer text is refused
// before the conversion. 2147483648 has ten digits and passes the first test but fails the second.
// The bound also keeps sums of a position and a site count small.
bool Parser::number(const Token& t, const std::string& what, std::size_t& value) {
    if (t.quoted || t.text.empty() || t.text.size() > 10 ||
        t.text.find_first_not_of("0123456789") != std::string::npos) {
        return fail(t.line, what + " expects a whole number, found " + MessageText::quoted(t.text));
    }
    value = std::stoul(t.text);
    if (value > 2147483647UL) {
        return fail(t.line, what + " is " + t.text + ", beyond what this reader takes");
    }
    return true;
}

// result is assigned in the last step, after the sets have been resolved, so a failure anywhere
// leaves it as the caller passed it. sets may already hold some entries when this fails; the
// caller drops them.
bool Parser::run(std::unique_ptr<Alignment>& result, std::vector<CharacterSet>& sets) {
    Token t;
    if (!lex.next(t) || upper(t.text) != "#NEXUS") {
        if (!lex.error.empty()) return false;
        return fail(1, "a NEXUS file starts with #NEXUS");
    }
    while (lex.next(t)) {
        if (upper(t.text) != "BEGIN" || t.quoted) {
            return fail(t.line,
                        "expected BEGIN and a block's name, found " + MessageText::quoted(t.text));
        }
        Token name;
        if (!need(name, "a block's name after BEGIN")) return false;
        if (!needSemicolon("BEGIN " + MessageText::controlBytesEscaped(name.text))) return false;
        if (!block(upper(name.text), name.line)) return false;
    }
    // The loop above ends both at the end of the text and at a lexer error; without this test a
    // file broken between two blocks would pass as complete.
    if (!lex.error.empty()) return false;
    if (!dataSeen) {
        lex.error = "Error: " + MessageText::fileName(lex.fileName) +
                    " holds no DATA or CHARACTERS block, so no alignment";
        return false;
    }
    if (!matrixSeen) return fail(dataLine, "this block holds no MATRIX");
    // Needs the final number of sites, and so comes after the check that a MATRIX was read.
    if (!resolveSets(sets)) return false;
    auto alignment = std::make_unique<Alignment>(taxa, sites);
    alignment->setTaxonNames(names);
    alignment->setMatrix(std::move(rows));
    result = std::move(alignment);
    return true;
}

// Expects the name in upper case and the ';' after it already read. Each block reader consumes its
// own END and the ';' behind it, which leaves the lexer where run() expects the next BEGIN.
bool Parser::block(const std::string& name, unsigned long long line) {
    if (name == "TAXA") return taxaBlock();
    if (name == "DATA" || name == "CHARACTERS") return charactersBlock(line);
    // MrBayes's users define their character sets in its own block, as CHARSET commands.
    if (name == "SETS" || name == "ASSUMPTIONS" || name == "MRBAYES") return setsBlock();
    // Any other block (TREES, MRBAYES, PAUP, ...) is passed over, command by command.
    Token t;
    for (;;) {
        if (!need(t, "END; closing the " + MessageText::controlBytesEscaped(name) + " block")) {
            return false;
        }
        const std::string word = upper(t.text);
        // The word is tested at the start of a command only, since whole commands are skipped
        // below; an END in the middle of a command does not close the block.
        if (!t.quoted && (word == "END" || word == "ENDBLOCK")) return needSemicolon(t.text);
        // A lone ';' is an empty command and is already complete; calling skipCommand() here would
        // lose the command after it, possibly the END.
        if (!t.quoted && t.text == ";") continue;
        if (!skipCommand()) return false;
    }
}

bool Parser::taxaBlock() {
    Token t;
    taxaBlockSeen = true;
    for (;;) {
        if (!need(t, "END; closing the TAXA block")) return false;
        const std::string word = upper(t.text);
        if (word == "END" || word == "ENDBLOCK") return needSemicolon(t.text);
        if (word == "DIMENSIONS") {
            std::size_t ignored = 0;
            bool siteGiven = false;
            if (!dimensions(taxaBlockCount, ignored, taxaBlockCountGiven, siteGiven)) return false;
        } else if (word == "TAXLABELS") {
            for (;;) {
                if (!need(t, "';' ending TAXLABELS")) return false;
                if (!t.quoted && t.text == ";") break;
                taxLabels.push_back(t.text);
            }
            // The comparison needs the count, so it is made when DIMENSIONS came before the
            // labels. The labels are also compared with the row names once the matrix has been
            // read.
            if (taxaBlockCountGiven && taxLabels.size() != taxaBlockCount) {
                return fail(t.line, "TAXLABELS names " + std::to_string(taxLabels.size()) +
                                        " taxa; NTAX says " + std::to_string(taxaBlockCount));
            }
        } else if (word != ";" && !skipCommand()) {
            return false;
        }
    }
}

// Sets a value and its flag for the keys it finds and leaves the others untouched, so the caller
// can tell an absent NTAX from one that is 0. In "NTAX=4 NCHAR=20;" both flags become true. Other
// keys must still have the form key=value, and their values are dropped.
bool Parser::dimensions(std::size_t& taxaOut, std::size_t& sitesOut, bool& taxaGiven,
                        bool& sitesGiven) {
    Token key, eq, value;
    for (;;) {
        if (!need(key, "';' ending DIMENSIONS")) return false;
        if (key.text == ";") return true;
        const std::string word = upper(key.text);
        // NEWTAXA is a bare word with no '=' after it, so the check below would refuse it.
        if (word == "NEWTAXA") continue;
        if (!need(eq, "'=' after " + MessageText::controlBytesEscaped(key.text))) return false;
        if (eq.text != "=") {
            return fail(eq.line, "expected '=' after " +
                                     MessageText::controlBytesEscaped(key.text) + ", found " +
                                     MessageText::quoted(eq.text));
        }
        if (!need(value, "a number after " + MessageText::controlBytesEscaped(key.text) + "="))
            return false;
        if (word == "NTAX") {
            if (!number(value, "NTAX", taxaOut)) return false;
            taxaGiven = true;
        } else if (word == "NCHAR") {
            if (!number(value, "NCHAR", sitesOut)) return false;
            sitesGiven = true;
        }
    }
}

// Some settings have a value and some do not, so the word after a key is read ahead. If it is '=',
// a value follows; if not, it is already the next key. In "INTERLEAVE GAP=-;" the word read after
// INTERLEAVE is GAP, which becomes the key of the next round.
bool Parser::format() {
    Token key, eq, value;
    if (!need(key, "';' ending FORMAT")) return false;
    for (;;) {
        if (key.text == ";") return true;
        const std::string word = upper(key.text);
        if (!need(eq, "';' ending FORMAT")) return false;
        bool hasValue = !eq.quoted && eq.text == "=";
        if (hasValue &&
            !need(value, "a value after " + MessageText::controlBytesEscaped(key.text) + "="))
            return false;
        if (word == "DATATYPE") {
            const std::string type = upper(value.text);
            // hasValue has to be tested along with the text: for a key without '=', value still
            // holds the word of an earlier setting.
            if (!hasValue || (type != "DNA" && type != "NUCLEOTIDE" && type != "RNA")) {
                return fail(key.line, "DATATYPE=" +
                                          (hasValue ? MessageText::controlBytesEscaped(value.text)
                                                    : std::string()) +
                                          ": this reader takes nucleotides (DATATYPE=DNA, "
                                          "NUCLEOTIDE or RNA)");
            }
            fmt.rna = type == "RNA";
        } else if (word == "MISSING" || word == "GAP" || word == "MATCHCHAR") {
            // A ';' is refused as a value because it is one character long and would pass,
            // although it is the end of the command.
            if (!hasValue || value.text.size() != 1 || value.text == ";") {
                return fail(key.line, word + " expects one character, as in " + word + "=" +
                                          (word == "MISSING" ? "?"
                                           : word == "GAP"   ? "-"
                                                             : "."));
            }
            char& target = word == "MISSING" ? fmt.missing : word == "GAP" ? fmt.gap : fmt.match;
            target = value.text[0];
        } else if (word == "INTERLEAVE" || word == "INTERLEAVED") {
            // The bare word switches interleaving on, and so does any value other than NO.
            fmt.interleaved = !hasValue || upper(value.text) != "NO";
        } else if (word == "TRANSPOSE" || word == "NOLABELS" || word == "TOKENS") {
            // These change how the matrix is laid out, so passing over them like an unknown
            // setting would lead to rows read wrongly without a message.
            return fail(key.line, "FORMAT " + word +
                                      " is not taken by this reader (rows of "
                                      "characters after their names are)");
        }
        if (hasValue) {
            if (!need(key, "';' ending FORMAT")) return false;
        } else {
            // The word read ahead may be the ';', in which case the test at the top of the loop
            // ends the command.
            key = eq;
        }
    }
}

bool Parser::charactersBlock(unsigned long long line) {
    if (dataSeen) {
        return fail(line,
                    "a second DATA or CHARACTERS block; a file holds one alignment (the "
                    "first is at line " +
                        std::to_string(dataLine) + ")");
    }
    dataSeen = true;
    dataLine = line;
    bool taxaGiven = false, sitesGiven = false;
    Token t;
    for (;;) {
        if (!need(t, "END; closing the DATA block")) return false;
        const std::string word = upper(t.text);
        if (word == "END" || word == "ENDBLOCK") return needSemicolon(t.text);
        // The rows have already been measured against NTAX and NCHAR and translated with the
        // format; changing either now would leave them out of step with the counts used to build
        // the alignment.
        if ((word == "DIMENSIONS" || word == "FORMAT") && matrixSeen) {
            return fail(t.line, word + " after the MATRIX it would describe");
        }
        if (word == "DIMENSIONS") {
            if (!dimensions(taxa, sites, taxaGiven, sitesGiven)) return false;
        } else if (word == "FORMAT") {
            if (!format()) return false;
        } else if (word == "MATRIX") {
            if (!sitesGiven) return fail(t.line, "MATRIX before DIMENSIONS NCHAR=");
            // The block's own NTAX comes first, and the TAXA block's count fills in when it is
            // missing. When both are given they must agree, which the next test checks.
            if (!taxaGiven) {
                if (!taxaBlockCountGiven) {
                    return fail(t.line,
                                "MATRIX before NTAX is known (DIMENSIONS NTAX= in this "
                                "block or in a TAXA block before it)");
                }
                taxa = taxaBlockCount;
            }
            if (taxaBlockCountGiven && taxa != taxaBlockCount) {
                return fail(t.line, "NTAX is " + std::to_string(taxa) + " here and " +
                                        std::to_string(taxaBlockCount) + " in the TAXA block");
            }
            if (taxa == 0) return fail(t.line, "NTAX is 0; an alignment needs taxa");
            if (matrixSeen) return fail(t.line, "a second MATRIX in one block");
            if (!matrix(t.line)) return false;
            // Set after the rows have been read and checked, so it also tells run() that names and
            // rows are complete.
            matrixSeen = true;
        } else if (word != ";" && !skipCommand()) {
            return false;
        }
    }
}

// One site of a row: a character, or a set in braces or parentheses read as its IUPAC code.
bool Parser::siteOrSet(const Token& rowName, char& out) {
    const std::string_view text = lex.text;
    const char open = text[lex.pos];
    const char close = open == '{' ? '}' : ')';
    const unsigned long long start = lex.line;
    ++lex.pos;
    int states = 0;
    bool unknown = false;
    for (;;) {
        if (!lex.skip()) return false;
        if (lex.atEnd()) {
            return fail(start, std::string("the set of states that begins here in the row of ") +
                                   MessageText::quoted(rowName.text) + " is not closed (expected " +
                                   characterText(close) + ")");
        }
        const char c = text[lex.pos++];
        if (c == close) break;
        if (c == ',') continue;
        // A gap or missing mark in the set makes the whole site unknown, whatever else stands
        // there: {A-} becomes N, not A.
        if (c == fmt.missing || c == fmt.gap || c == '?' || c == '-') {
            unknown = true;
        } else if (statesOf(c) != 0) {
            states |= statesOf(c);
        } else {
            return fail(lex.line, "in the row of " + MessageText::quoted(rowName.text) + ", " +
                                      characterText(c) +
                                      " in a set of states is not a "
                                      "nucleotide code");
        }
    }
    // The inverse of statesOf(), indexed by the bits: 3 is M, 10 is Y, 15 is N. Entry 0 does not
    // reach a row, because an empty set is refused just below.
    static const char codeOf[16] = {'?', 'A', 'C', 'M', 'G', 'R', 'S', 'V',
                                    'T', 'W', 'Y', 'H', 'K', 'D', 'B', 'N'};
    out = unknown ? 'N' : codeOf[states];
    if (states == 0 && !unknown) {
        return fail(start, "in the row of " + MessageText::quoted(rowName.text) +
                               ", an empty set of states");
    }
    return true;
}

// Reads rows until ';' into names and rows. A sequential row may run over several lines and must
// be complete before the next name; an interleaved row is one line per block and is found again by
// its name. Positions are advanced in the lexer directly, byte by byte through a table, which is
// why the line count is kept by hand here.
bool Parser::matrix(unsigned long long matrixLine) {
    // What each byte of a row means, decided once: 0 a character kept as it is (after the
    // translation below), 1 a blank, 2 a line feed, 3 a comment, 4 the set brackets, 5 ';',
    // 6 the match character.
    unsigned char kind[256];
    char translate[256];
    for (int c = 0; c < 256; ++c) {
        kind[c] = 0;
        translate[c] = static_cast<char>(c);
    }
    for (char c : {' ', '\t', '\r', '\v', '\f'}) kind[static_cast<unsigned char>(c)] = 1;
    kind[static_cast<unsigned char>('\n')] = 2;
    kind[static_cast<unsigned char>('[')] = 3;
    kind[static_cast<unsigned char>('{')] = 4;
    kind[static_cast<unsigned char>('(')] = 4;
    kind[static_cast<unsigned char>(';')] = 5;
    // The file's own missing and gap characters become '?' and '-', so the alignment sees one
    // spelling whatever FORMAT chose.
    translate[static_cast<unsigned char>(fmt.missing)] = '?';
    translate[static_cast<unsigned char>(fmt.gap)] = '-';
    // An RNA matrix is stored with T in place of U, case kept. Under another DATATYPE a plain U
    // stays as it is, although inside a set it counts as T.
    if (fmt.rna) {
        translate[static_cast<unsigned char>('U')] = 'T';
        translate[static_cast<unsigned char>('u')] = 't';
    }
    // Comes after the other entries so that the match character is handled as such and not copied
    // as a plain one.
    if (fmt.match != 0) kind[static_cast<unsigned char>(fmt.match)] = 6;

    const std::string_view text = lex.text;
    // Row names are compared exactly, case included; the value is the index into names and rows.
    std::unordered_map<std::string, std::size_t> rowOf;
    names.clear();
    rows.clear();
    Token rowName;
    std::size_t current = 0;
    // Reads characters into row `current` until the row is full (sequential) or the line ends
    // (interleaved); stops before ';'.
    auto readRow = [&]() -> bool {
        // The reference stays valid because rows grows in the outer loop, not while a row is being
        // read.
        std::vector<char>& row = rows[current];
        for (;;) {
            if (lex.pos >= text.size()) return true;
            const unsigned char c = static_cast<unsigned char>(text[lex.pos]);
            switch (kind[c]) {
                case 0: {
                    // The common case: a run of plain characters, copied in one loop.
                    std::size_t end = lex.pos;
                    // Without interleaving a run may reach as far as the sites still lacking: with
                    // 10 sites, 4 read and pos at 100, room is 106, or the end of the text if that
                    // comes first. An interleaved line has no such limit, and its length is
                    // checked after the last block.
                    const std::size_t room =
                        fmt.interleaved ? text.size()
                                        : std::min(text.size(),
                                                   lex.pos + (sites - std::min(sites, row.size())));
                    const std::size_t old = row.size();
                    if (!fmt.interleaved) {
                        // Without interleaving the run cannot go beyond the row's end, so the
                        // row takes room for it first and the bytes are read once.
                        row.resize(old + (room - lex.pos));
                        char* out = row.data() + old;
                        while (end < room) {
                            const unsigned char c = static_cast<unsigned char>(text[end]);
                            if (kind[c] != 0) break;
                            *out++ = translate[c];
                            ++end;
                        }
                        // Gives back what was not filled: with 4 sites held and room for 6 more, a
                        // blank after 2 characters brings the row from 10 down to 6, so its size
                        // is again the number of sites read.
                        row.resize(old + (end - lex.pos));
                    } else {
                        // The length of the run is measured before the row grows, since room is
                        // the end of the whole text here and sizing the row by it would fill far
                        // more than the line needs.
                        while (end < room && kind[static_cast<unsigned char>(text[end])] == 0) {
                            ++end;
                        }
                        row.resize(old + (end - lex.pos));
                        char* out = row.data() + old;
                        for (std::size_t k = lex.pos; k < end; ++k) {
                            *out++ = translate[static_cast<unsigned char>(text[k])];
                        }
                    }
                    // A row that fills up while it is read is dealt with after the switch, so the
                    // test is met when NCHAR is 0 and the row is full from the start.
                    if (end == lex.pos) {
                        // The row is full and a character follows on its line.
                        return fail(lex.line, "the row of " + MessageText::quoted(names[current]) +
                                                  " holds more than the " + std::to_string(sites) +
                                                  " sites NCHAR gives");
                    }
                    lex.pos = end;
                    break;
                }
                case 1:
                    ++lex.pos;
                    break;
                case 2:
                    // The line feed is left for the outer loop, whose skip() counts it and goes on
                    // to the next name. A sequential row simply continues on the next line.
                    if (fmt.interleaved) return true;
                    ++lex.pos;
                    ++lex.line;
                    break;
                case 3:
                    if (!lex.skip(true)) return false;
                    break;
                case 4: {
                    if (!fmt.interleaved && row.size() >= sites) {
                        return fail(lex.line, "the row of " + MessageText::quoted(names[current]) +
                                                  " holds more than the " + std::to_string(sites) +
                                                  " sites NCHAR gives");
                    }
                    char code = 0;
                    if (!siteOrSet(rowName, code)) return false;
                    row.push_back(code);
                    break;
                }
                case 5:
                    return true;
                case 6: {
                    const std::size_t site = row.size();
                    // The first row has nothing above it to copy. In an interleaved matrix its
                    // part of the block must also have been read already, or the site does not
                    // exist there yet.
                    if (current == 0 || rows[0].size() <= site) {
                        return fail(lex.line,
                                    "in the row of " + MessageText::quoted(names[current]) +
                                        ", the match character " + characterText(fmt.match) +
                                        " at site " + std::to_string(site + 1) +
                                        " has no character of the first row to repeat");
                    }
                    if (!fmt.interleaved && site >= sites) {
                        return fail(lex.line, "the row of " + MessageText::quoted(names[current]) +
                                                  " holds more than the " + std::to_string(sites) +
                                                  " sites NCHAR gives");
                    }
                    // Takes the first row's character after translation, so it must not be
                    // translated again. If this row holds 2 sites and the first row is ACGT, site
                    // is 2 and G is added.
                    row.push_back(rows[0][site]);
                    ++lex.pos;
                    break;
                }
            }
            // Without this stop the next row's name would be read as sites, as nothing but the
            // count marks the end of a sequential row.
            if (!fmt.interleaved && row.size() == sites) {
                // The rest of the row's line may hold blanks and comments only.
                if (!lex.skip(true)) return false;
                if (lex.pos < text.size() && text[lex.pos] != '\n' && text[lex.pos] != ';') {
                    return fail(lex.line, "the row of " + MessageText::quoted(names[current]) +
                                              " holds more than the " + std::to_string(sites) +
                                              " sites NCHAR gives");
                }
                return true;
            }
        }
    };

    for (;;) {
        if (!lex.skip()) return false;
        if (lex.atEnd())
            return fail(
                matrixLine,
                "the file ends inside the MATRIX that begins here (expected ';' after its rows)");
        if (text[lex.pos] == ';') {
            ++lex.pos;
            break;
        }
        // Tested before the name is read, so that a missing ';' is reported as such and the words
        // that follow are not taken for a row. An interleaved matrix cannot be tested here,
        // because names come again in each block.
        if (!fmt.interleaved && names.size() == taxa) {
            return fail(lex.line, "expected ';' ending the MATRIX after its " +
                                      std::to_string(taxa) + " rows (NTAX), found " +
                                      characterText(text[lex.pos]));
        }
        if (!lex.name(rowName)) return false;
        auto found = rowOf.find(rowName.text);
        if (found == rowOf.end()) {
            if (names.size() == taxa) {
                return fail(rowName.line, "the MATRIX names a row " +
                                              MessageText::quoted(rowName.text) + " beyond the " +
                                              std::to_string(taxa) + " of NTAX");
            }
            current = names.size();
            rowOf.emplace(rowName.text, current);
            names.push_back(rowName.text);
            rows.emplace_back();
            // Room for the row, but never more than the rest of the text could fill (NCHAR is
            // the file's word, not a promise).
            rows.back().reserve(std::min(sites, text.size() - lex.pos));
        } else if (!fmt.interleaved) {
            return fail(rowName.line, "the row " + MessageText::quoted(rowName.text) +
                                          " is given twice in the MATRIX");
        } else {
            // A later block of an interleaved matrix: the line's characters are added to the end
            // of the row that already exists.
            current = found->second;
        }
        if (!readRow()) return false;
        // A sequential row ends short when ';' or the end of the text comes first. It is reported
        // here with the line of its name.
        if (!fmt.interleaved && rows[current].size() < sites) {
            return fail(rowName.line, "the row of " + MessageText::quoted(names[current]) +
                                          " holds " + std::to_string(rows[current].size()) +
                                          " of the " + std::to_string(sites) +
                                          " sites NCHAR gives");
        }
    }
    if (names.size() != taxa) {
        return fail(matrixLine, "the MATRIX holds " + std::to_string(names.size()) +
                                    (names.size() == 1 ? " row" : " rows") + "; NTAX says " +
                                    std::to_string(taxa));
    }
    // The check that interleaved rows depend on, since they are read without a limit: a row that
    // is too long is found here as well as one that is too short.
    for (std::size_t r = 0; r < taxa; ++r) {
        if (rows[r].size() != sites) {
            return fail(matrixLine, "the row of " + MessageText::quoted(names[r]) + " holds " +
                                        std::to_string(rows[r].size()) + " sites; NCHAR says " +
                                        std::to_string(sites));
        }
    }
    // The order of the labels does not matter, hence the sorted copies. When the lists differ, the
    // names are gone through in matrix order so that the first unknown one is reported. Labels
    // that have no row in the matrix are accepted.
    if (!taxLabels.empty()) {
        std::vector<std::string> a = names, b = taxLabels;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        if (a != b) {
            for (const std::string& n : names) {
                if (!std::binary_search(b.begin(), b.end(), n)) {
                    return fail(matrixLine, "the MATRIX row " + MessageText::quoted(n) +
                                                " is not among the TAXLABELS of the TAXA block");
                }
            }
        }
    }
    return true;
}

// Collects each CHARSET as words and passes over other commands. No range or name is interpreted
// here, so errors in a set's contents appear after the whole file has been read.
bool Parser::setsBlock() {
    Token t;
    for (;;) {
        if (!need(t, "END; closing the SETS block")) return false;
        const std::string word = upper(t.text);
        if (!t.quoted && (word == "END" || word == "ENDBLOCK")) return needSemicolon(t.text);
        if (word != "CHARSET" || t.quoted) {
            if (t.text != ";" && !skipCommand()) return false;
            continue;
        }
        PendingSet set;
        set.line = t.line;
        Token name;
        if (!need(name, "a name after CHARSET")) return false;
        // A '*' between CHARSET and the name is dropped, and the name is read in its place.
        if (!name.quoted && name.text == "*" && !need(name, "a name after CHARSET *")) return false;
        if (!name.quoted && (name.text == "=" || name.text == ";")) {
            return fail(name.line, "CHARSET expects a name before '='");
        }
        set.name = name.text;
        Token eq;
        if (!need(eq, "'=' after CHARSET " + MessageText::quoted(set.name))) return false;
        if (!eq.quoted && !eq.text.empty() && eq.text[0] == '(') {
            // CHARSET name (CHARACTERS = block) = ...: the one alignment is meant.
            while (eq.quoted || eq.text.empty() || eq.text.back() != ')') {
                if (!need(eq, "')' closing the CHARSET's parenthesis")) return false;
            }
            if (!need(eq, "'=' after CHARSET " + MessageText::quoted(set.name))) return false;
        }
        if (eq.quoted || eq.text != "=") {
            return fail(eq.line, "expected '=' after CHARSET " + MessageText::quoted(set.name) +
                                     ", found " + MessageText::quoted(eq.text));
        }
        for (;;) {
            Token item;
            if (!need(item, "';' ending CHARSET " + MessageText::quoted(set.name))) return false;
            if (!item.quoted && item.text == ";") break;
            set.items.push_back(item);
        }
        pending.push_back(std::move(set));
    }
}

// Goes through the sets in file order, and each may refer to those before it, so a set can contain
// neither itself nor a later one. known maps a name to its index in sets.
bool Parser::resolveSets(std::vector<CharacterSet>& sets) {
    std::map<std::string, std::size_t> known;
    for (const PendingSet& p : pending) {
        const std::string what = "CHARSET " + MessageText::quoted(p.name);
        if (known.count(p.name) != 0) {
            return fail(p.line, what + " is defined twice (first at line " +
                                    std::to_string(sets[known[p.name]].line) + ")");
        }
        // One flag per site, counted from 0. Sites named twice or by overlapping ranges set the
        // same flag, and the list built from the flags below is ascending and free of duplicates.
        std::vector<char> in(sites, 0);
        // The unquoted words joined again, so that "1 - 300 \ 3" reads as "1-300\3".
        std::string setText;
        std::vector<std::pair<std::size_t, unsigned long long>> lineAt;
        for (const Token& item : p.items) {
            if (item.quoted) {
                auto f = known.find(item.text);
                if (f == known.end()) {
                    return fail(item.line, what + " names " + MessageText::quoted(item.text) +
                                               ", which is not a set defined before it");
                }
                // A quoted word is a set's name as it stands, matched with its case, and is kept
                // out of setText so that its characters are not read as ranges.
                for (std::size_t s : sets[f->second].sites) in[s] = 1;
                continue;
            }
            // Remembers where in the joined text each word starts, so that an offset can be turned
            // back into a line of the file.
            lineAt.emplace_back(setText.size(), item.line);
            setText += item.text;
            setText += ' ';
        }
        auto lineOf = [&](std::size_t at) {
            unsigned long long l = p.line;
            for (const auto& la : lineAt) {
                if (la.first <= at) l = la.second;
            }
            return l;
        };
        // A name unquoted may differ from its set's in case.
        auto lookup = [&](const std::string& ref) -> const std::vector<std::size_t>* {
            // The exact spelling comes first. Failing that, the names are compared in upper case,
            // and if several differ in case alone the last in the map's order is taken. The
            // pointer refers into sets, which does not grow until this set has been marked.
            auto f = known.find(ref);
            if (f == known.end()) {
                for (const auto& k : known) {
                    if (upper(k.first) == upper(ref)) f = known.find(k.first);
                }
            }
            return f == known.end() ? nullptr : &sets[f->second].sites;
        };
        std::string why;
        std::size_t at = 0;
        if (!SiteRanges::mark(setText, lookup, in, why, at)) return fail(lineOf(at), what + why);
        CharacterSet set;
        set.name = p.name;
        set.line = p.line;
        for (std::size_t s = 0; s < sites; ++s) {
            if (in[s]) set.sites.push_back(s);
        }
        // sets.size() is the index the new set is about to get, so this has to come before the
        // push_back.
        known.emplace(p.name, sets.size());
        sets.push_back(std::move(set));
    }
    return true;
}

}  // namespace

// Clears the outputs first and collects the sets in a local list, so a failure leaves the caller
// with no alignment and no sets, even if some had been resolved. The text has to stay valid for
// the length of the call, as the parser holds a view of it.
bool NexusReader::parseText(std::string_view text, const std::string& fileName,
                            std::unique_ptr<Alignment>& result,
                            std::vector<CharacterSet>& characterSets, std::string& message) {
    result.reset();
    characterSets.clear();
    Parser parser(text, fileName);
    std::vector<CharacterSet> sets;
    if (!parser.run(result, sets)) {
        result.reset();
        message = parser.error();
        return false;
    }
    characterSets = std::move(sets);
    return true;
}

bool NexusReader::parseFile(const std::string& path, std::unique_ptr<Alignment>& result,
                            std::vector<CharacterSet>& characterSets, std::string& message) {
    // The file's pages are read where they lie (a mapping), not copied into fresh memory: for a
    // large matrix the copy would cost as much as reading it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // A mapping needs a regular file with a size above 0, since mmap refuses a length of 0. Other
    // inputs, such as a pipe or an empty file, go through the stream below, as does a file whose
    // mapping fails.
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        const std::size_t size = static_cast<std::size_t>(info.st_size);
        void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (mapped != MAP_FAILED) {
            // Parsing must finish before the pages are unmapped, because the lexer reads straight
            // from them; names and rows are copies by then. The descriptor can be closed earlier,
            // as a mapping does not depend on it.
            const bool ok = parseText(std::string_view(static_cast<const char*>(mapped), size),
                                      path, result, characterSets, message);
            ::munmap(mapped, size);
            return ok;
        }
    } else if (fd >= 0) {
        ::close(fd);
    }
    // Also reached when the first open failed; the file is opened again here, and that attempt
    // decides whether an error is reported.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        message = "Error: cannot open the alignment " + MessageText::fileName(path) + ": " +
                  std::strerror(errno);
        return false;
    }
    return parse(in, path, result, characterSets, message);
}

bool NexusReader::parse(std::istream& in, const std::string& fileName,
                        std::unique_ptr<Alignment>& result,
                        std::vector<CharacterSet>& characterSets, std::string& message) {
    // Cleared here as well as in parseText(), because a failed read returns before parseText() is
    // reached.
    result.reset();
    characterSets.clear();
    // Read through the stream (not its buffer), so that a failed read sets its bad state.
    std::string text;
    // Room for the whole file at once where its size can be learnt.
    const std::streampos start = in.tellg();
    // Finding the size is a mere help: a stream that cannot seek fails here, and reading goes on
    // without the reservation.
    if (start != std::streampos(-1) && in.seekg(0, std::ios::end)) {
        const std::streampos end = in.tellg();
        if (end != std::streampos(-1) && end > start) {
            text.reserve(static_cast<std::size_t>(end - start));
        }
        in.seekg(start);
    }
    // The attempt to seek may have left the fail or end state set, which would make the first
    // read() fail at once. The bad state is kept, so an earlier hard error is still reported
    // below.
    in.clear(in.rdstate() & std::ios::badbit);
    char buffer[1 << 16];
    // The last read usually falls short and reports failure although it delivered bytes, hence the
    // test of gcount(). For 70000 bytes the first read takes 65536, the second fails with 4464 to
    // append, and the third delivers 0 and ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    // The loop ends in the same way at the end of the file and at a read error; this test keeps a
    // partly read file from being parsed as if it were whole.
    if (in.bad()) {
        message = "Error: " + MessageText::fileName(fileName) + ": reading the file failed";
        return false;
    }
    return parseText(text, fileName, result, characterSets, message);
}
