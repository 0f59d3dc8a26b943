/*
 * Reads phylogenetic trees one at a time from a stream, either a NEXUS file or plain Newick trees,
 * and turns each into a TreeSample of parent numbers and node ages. Bytes pass through one
 * refillable buffer to nextToken(), whose tokens drive the header, the taxa lists and the tree
 * grammar; skipTreeBody() works on the buffer directly. All trees share one numbering of taxa,
 * fixed by Taxlabels, by Translate or else by the first tree, and later trees must hold exactly
 * those taxa. The reading methods return false both at the end of the input, with finished set,
 * and on an error, which fail() records.
 */
#include "summary/TreeLogReader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/MessageText.h"

namespace {

const std::size_t kBufferSize = 1 << 16;
// A tip whose distance below the farthest one is at most this fraction of the tree's height is
// taken to stand at the present (its branch lengths rounded in writing).
const double kPresent = 1e-5;

// A tree's name as a message shows it: as it stands, unless it holds a control byte (a quoted
// NEXUS name may span lines), then quoted, its control bytes escaped, so that the message stays
// one line.
std::string shownName(const std::string& name) {
    // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 names, don't count
    // as control bytes; as signed chars they would be negative and so below 0x20.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return MessageText::quoted(name);
    }
    return name;
}

// Compares without regard to ASCII case. Just the text is lowered, so the keyword must be given in
// lower case. The final length test keeps "trees" from matching "tree".
bool sameWord(const std::string& text, const char* keyword) {
    std::size_t i = 0;
    for (; keyword[i] != '\0'; ++i) {
        if (i >= text.size()) return false;
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != keyword[i]) return false;
    }
    return i == text.size();
}

// A decimal key without sign or leading zero, as Translate tables number their taxa.
bool plainNumber(std::string_view text, long long& value) {
    // Nine digits at most keep the value at or below 999999999, so the sum below can't overflow.
    // Refusing a leading zero keeps "7" and "07" distinct keys: the second is no plain number and
    // is compared as text.
    if (text.empty() || text.size() > 9 || text[0] == '0') return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// The bytes that end a word: white space and the punctuation of trees and NEXUS commands.
struct DelimiterTable {
    bool delimiter[256] = {};
    bool space[256] = {};
    DelimiterTable() {
        // White space is entered in both tables: it ends a word, and nextToken() passes over it
        // between tokens. The punctuation below ends a word but has to be looked at.
        for (unsigned char c : std::string(" \t\n\r\f\v")) delimiter[c] = space[c] = true;
        for (unsigned char c : std::string("(),;:=[]'")) delimiter[c] = true;
    }
};
const DelimiterTable kTable;

}  // namespace

// Nothing is read here; the first call of next() or skip() reads the header. The stream is held by
// reference and must outlive the reader.
TreeLogReader::TreeLogReader(std::istream& input, std::string fileName)
    : in(input), file(std::move(fileName)), buffer(kBufferSize) {}

// Overwrites the whole buffer, so a Token whose word is a view into it is dead afterwards. Call it
// only when position has reached filled, or unread bytes are lost. A short last block still counts
// as success; the call after it finds the stream failed and returns false, as does each later one.
bool TreeLogReader::refill() {
    if (!in) return false;
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    filled = static_cast<std::size_t>(in.gcount());
    position = 0;
    return filled > 0;
}

// Takes one byte and counts lines. Code that moves position without it must count the newlines it
// passes itself. The byte goes through unsigned char so that 0xFF comes back as 255 and not as -1,
// the mark of the end.
int TreeLogReader::get() {
    if (position == filled && !refill()) return -1;
    const unsigned char c = static_cast<unsigned char>(buffer[position++]);
    if (c == '\n') ++line;
    return c;
}

// Looks at the next byte without taking it. It may refill the buffer, which ends views into it
// just as get() does.
int TreeLogReader::peekByte() {
    if (position == filled && !refill()) return -1;
    return static_cast<unsigned char>(buffer[position]);
}

// Keeps the first error and ignores later ones, so a caller further up can't replace the precise
// message with a vaguer one. The result is false throughout, which lets callers write "return
// fail(...)".
bool TreeLogReader::fail(unsigned long where, const std::string& what) {
    if (error.empty()) error = "Error: " + MessageText::location(file, where) + what;
    return false;
}

// The kind is tested first because nextToken() leaves word untouched for the end and for
// punctuation, where it still refers to an earlier token.
std::string TreeLogReader::describe(const Token& t) {
    if (t.kind == TokenKind::end) return "the end of the file";
    if (t.kind == TokenKind::punctuation) return MessageText::quoted(std::string(1, t.punctuation));
    return MessageText::quoted(t.str());
}

// Returns false just for an unclosed comment or quoted name; the end of the file is a token of its
// own and can be asked for repeatedly. The word may point into the buffer, so a caller who needs
// it beyond the next read must copy it first.
bool TreeLogReader::nextToken(Token& t) {
    // Words are taken from the buffer in runs, white space is passed over in place: a tree log is
    // almost all words (numbers and keys) and punctuation.
    int c;
    for (;;) {
        // White space can run on across a refill, so the scan starts again on each new block. It
        // ends at a byte that is not white space or at the end of the input, which get() then
        // reports as -1.
        for (;;) {
            while (position < filled &&
                   kTable.space[static_cast<unsigned char>(buffer[position])]) {
                if (buffer[position] == '\n') ++line;
                ++position;
            }
            if (position < filled || !refill()) break;
        }
        c = get();
        if (c != '[') break;
        const unsigned long opened = line;
        // Comments nest: in "[a[b]c]" the depth goes 1, 2, 1, 0 and the comment ends at the last
        // bracket. Quotes inside a comment have no meaning.
        int depthOfComment = 1;
        char text[3] = {0, 0, 0};  // the comment's first bytes, for [&R] and [&U]
        std::size_t length = 0;
        while (depthOfComment > 0) {
            c = get();
            if (c < 0) return fail(opened, "the file ends inside a comment opened on this line");
            if (c == '[') ++depthOfComment;
            if (c == ']') --depthOfComment;
            if (depthOfComment > 0 && length++ < 3) text[length - 1] = static_cast<char>(c);
        }
        // A rooting mark is exactly two bytes long, so "[&R]" counts and "[&Rate=1]" doesn't. It
        // is kept in rootingMark until a tree body takes or clears it, since the comment itself
        // yields no token.
        if (length == 2 && text[0] == '&') {
            if (text[1] == 'R' || text[1] == 'r') rootingMark = TreeSample::Rooting::rooted;
            if (text[1] == 'U' || text[1] == 'u') rootingMark = TreeSample::Rooting::unrooted;
        }
    }
    t.line = line;
    if (c < 0) {
        t.kind = TokenKind::end;
        return true;
    }
    if (c == '(' || c == ')' || c == ',' || c == ';' || c == ':' || c == '=' || c == ']') {
        t.kind = TokenKind::punctuation;
        t.punctuation = static_cast<char>(c);
        return true;
    }
    t.kind = TokenKind::word;
    t.storage.clear();
    t.quoted = false;
    if (c == '\'') {
        t.quoted = true;
        for (;;) {
            c = get();
            if (c < 0)
                return fail(t.line, "the file ends inside a quoted name opened on this line");
            // A doubled quote stands for one quote in the name: 'O''Brien' gives O'Brien. A single
            // one ends the name. The name is built in storage, so a refill by the peek does no
            // harm.
            if (c == '\'') {
                if (peekByte() != '\'') break;
                get();
            }
            t.storage.push_back(static_cast<char>(c));
        }
        t.word = t.storage;
        return true;
    }
    // A word that ends inside the buffer is seen where it lies; one that runs past the buffer's
    // end is copied.
    const std::size_t start = position - 1;
    // get() has already taken the word's first byte, hence the start one before position. Newlines
    // are delimiters, so a word holds none and moving position directly leaves the line count
    // right.
    std::size_t end = position;
    while (end < filled && !kTable.delimiter[static_cast<unsigned char>(buffer[end])]) ++end;
    // A delimiter inside the buffer proves the word complete. It is not taken, and the next call
    // reads it as its first byte.
    if (end < filled) {
        position = end;
        t.word = std::string_view(buffer.data() + start, end - start);
        return true;
    }
    // The word touches the end of the buffer, so the part seen is saved before refill() overwrites
    // it. If the next block starts with a delimiter, nothing is appended and the word was complete
    // after all.
    t.storage.assign(buffer.data() + start, end - start);
    position = end;
    for (;;) {
        if (position == filled && !refill()) break;
        end = position;
        while (end < filled && !kTable.delimiter[static_cast<unsigned char>(buffer[end])]) ++end;
        t.storage.append(buffer.data() + position, end - position);
        position = end;
        if (end < filled) break;
    }
    t.word = t.storage;
    return true;
}

// Decides between the two formats by the first token: "#NEXUS" in any case selects NEXUS. Any
// other token already belongs to the first tree and is handed on through havePending, since it
// can't be read twice.
bool TreeLogReader::readHeader() {
    started = true;
    if (peekByte() == 0xEF) {  // a UTF-8 byte-order mark
        get();
        if (get() != 0xBB || get() != 0xBF)
            return fail(1, "the file starts with a broken byte-order mark");
    }
    if (!nextToken(token)) return false;
    if (token.kind == TokenKind::word && !token.quoted && sameWord(token.str(), "#nexus")) {
        nexus = true;
        token.kind = TokenKind::end;  // consumed
    } else {
        havePending = true;
    }
    return true;
}

// Goes by tokens, so a ";" inside a comment or a quoted name doesn't end the command. The end of
// the file also gives true; the caller's next token is then the end again and is dealt with there.
bool TreeLogReader::skipCommand() {
    for (;;) {
        if (!nextToken(token)) return false;
        if (token.kind == TokenKind::end) return true;
        if (token.kind == TokenKind::punctuation && token.punctuation == ';') return true;
    }
}

// Expects the Taxlabels keyword as the current token, whose line serves the messages about the
// whole list. Taxa get their numbers, from 0, in the order listed.
bool TreeLogReader::readTaxlabels() {
    const unsigned long at = token.line;
    if (taxaFixed) return fail(at, "a second list of taxa (Taxlabels or Translate came before)");
    for (;;) {
        if (!nextToken(token)) return false;
        if (token.kind == TokenKind::end) return fail(token.line, "the file ends inside Taxlabels");
        if (token.kind == TokenKind::punctuation) {
            if (token.punctuation == ';') break;
            return fail(token.line, "expected a taxon name in Taxlabels, found " + describe(token));
        }
        if (!taxonByName.emplace(token.str(), int(taxonNames.size())).second)
            return fail(token.line, "the taxon " + MessageText::quoted(token.str()) +
                                        " is listed twice in Taxlabels");
        taxonNames.push_back(token.str());
    }
    // A negative declaredTaxa sets no demand. With ntax=5 and four names the list is refused here,
    // before a tree can be read against it.
    if (declaredTaxa >= 0 && static_cast<long long>(taxonNames.size()) != declaredTaxa) {
        return fail(at, "Taxlabels lists " + std::to_string(taxonNames.size()) +
                            " taxa, the Dimensions ntax=" + std::to_string(declaredTaxa));
    }
    taxaFixed = true;
    return true;
}

// Works in one of two ways. After Taxlabels each name must be in that list and the table just adds
// keys; without it, the table itself creates the taxa, numbered in the order of its entries.
bool TreeLogReader::readTranslate() {
    const bool fromTaxlabels = taxaFixed;
    if (!taxonByKey.empty()) return fail(token.line, "a second Translate table");
    std::vector<std::pair<long long, int>> numbered;
    bool allNumbers = true;
    for (;;) {
        if (!nextToken(token)) return false;
        if (token.kind == TokenKind::end) return fail(token.line, "the file ends inside Translate");
        // Also reached after a comma, so a table whose last entry ends with "," before the ";" is
        // accepted.
        if (token.kind == TokenKind::punctuation && token.punctuation == ';') break;
        if (token.kind != TokenKind::word)
            return fail(token.line, "expected a key in Translate, found " + describe(token));
        // A copy, because reading the name overwrites the token.
        const std::string key = token.str();
        const unsigned long keyLine = token.line;
        if (!nextToken(token)) return false;
        if (token.kind != TokenKind::word) {
            return fail(token.line, "expected the taxon name of the Translate key " +
                                        MessageText::quoted(key) + ", found " + describe(token));
        }
        int taxon;
        auto found = taxonByName.find(token.str());
        if (found != taxonByName.end()) {
            taxon = found->second;
            // Without Taxlabels, a name already known can only have come from an earlier entry of
            // this table. With Taxlabels, finding it is the normal case.
            if (!fromTaxlabels)
                return fail(token.line, "Translate names the taxon " +
                                            MessageText::quoted(token.str()) + " twice");
        } else if (fromTaxlabels) {
            return fail(token.line, "the Translate key " + MessageText::quoted(key) + " names " +
                                        MessageText::quoted(token.str()) +
                                        ", which is not among the Taxlabels");
        } else {
            taxon = int(taxonNames.size());
            taxonByName.emplace(token.str(), taxon);
            taxonNames.push_back(token.str());
        }
        if (!taxonByKey.emplace(key, taxon).second)
            return fail(keyLine,
                        "the Translate key " + MessageText::quoted(key) + " is given twice");
        long long number;
        if (plainNumber(key, number)) {
            numbered.emplace_back(number, taxon);
        } else {
            allNumbers = false;
        }
        if (!nextToken(token)) return false;
        if (token.kind == TokenKind::punctuation && token.punctuation == ';') break;
        if (!(token.kind == TokenKind::punctuation && token.punctuation == ',')) {
            return fail(token.line, "expected \",\" or \";\" after a Translate entry, found " +
                                        describe(token));
        }
    }
    taxaFixed = true;
    if (allNumbers) {
        long long largest = 0;
        for (const auto& entry : numbered) largest = std::max(largest, entry.first);
        // The direct index is built just when the keys are dense enough for its size to stay in
        // proportion. Three keys allow numbers up to 4 * 3 + 16 = 28: keys 1, 2 and 3 give a table
        // of four places, with place 0 left at -1. With a key 29 there is none, and tipNumber()
        // uses taxonByKey.
        if (largest <= 4 * static_cast<long long>(numbered.size()) + 16) {
            taxonByNumber.assign(static_cast<std::size_t>(largest) + 1, -1);
            for (const auto& entry : numbered)
                taxonByNumber[std::size_t(entry.first)] = entry.second;
        }
    }
    return true;
}

// Walks through the NEXUS commands up to the next tree and returns true with its "tree" or "utree"
// keyword as the current token, the name still unread. readNext() passes the member token as t, so
// the helpers called here overwrite t as well.
bool TreeLogReader::findTree(Token& t) {
    for (;;) {
        if (!nextToken(t)) return false;
        if (t.kind == TokenKind::end) {
            finished = true;
            return false;
        }
        if (t.kind == TokenKind::punctuation) {
            if (t.punctuation == ';') continue;
            if (!skipCommand()) return false;
            continue;
        }
        if (sameWord(t.str(), "begin")) {
            if (!nextToken(t)) return false;
            std::string name = t.kind == TokenKind::word ? t.str() : std::string();
            inTreesBlock = sameWord(name, "trees");
            // 1 is a taxa block, 2 a trees block, 3 another block and 0 outside a block. Keywords
            // such as taxlabels or tree count only in their own block; elsewhere the command is
            // skipped.
            block = sameWord(name, "taxa") ? 1 : inTreesBlock ? 2 : 3;
            if (!(t.kind == TokenKind::punctuation && t.punctuation == ';') && !skipCommand())
                return false;
        } else if (sameWord(t.str(), "end") || sameWord(t.str(), "endblock")) {
            inTreesBlock = false;
            block = 0;
            if (!skipCommand()) return false;
        } else if (block == 1 && sameWord(t.str(), "dimensions")) {
            for (;;) {
                if (!nextToken(t)) return false;
                if (t.kind == TokenKind::end ||
                    (t.kind == TokenKind::punctuation && t.punctuation == ';'))
                    break;
                if (t.kind == TokenKind::word && sameWord(t.str(), "ntax")) {
                    if (!nextToken(t)) return false;
                    // The "=" is optional: the value is read after it if it is there, and
                    // otherwise the token at hand is taken as the value.
                    if (t.kind == TokenKind::punctuation && t.punctuation == '=' && !nextToken(t))
                        return false;
                    long long value;
                    if (t.kind != TokenKind::word || !plainNumber(t.str(), value))
                        return fail(t.line, "expected the number of taxa after ntax=, found " +
                                                describe(t));
                    declaredTaxa = value;
                }
            }
        } else if (block == 1 && sameWord(t.str(), "taxlabels")) {
            if (!readTaxlabels()) return false;
        } else if (block == 2 && sameWord(t.str(), "translate")) {
            if (!readTranslate()) return false;
        } else if (block == 2 && (sameWord(t.str(), "tree") || sameWord(t.str(), "utree"))) {
            return true;
        } else if (!skipCommand()) {
            return false;
        }
    }
}

bool TreeLogReader::readTreeName(std::string& name) {
    if (!nextToken(token)) return false;
    // NEXUS marks the default tree with a "*" before its name; it is passed over unless quoted,
    // when it is the name itself.
    if (token.kind == TokenKind::word && !token.quoted && token.str() == "*" && !nextToken(token))
        return false;
    if (token.kind != TokenKind::word)
        return fail(token.line, "expected a tree name after \"tree\", found " + describe(token));
    name = token.str();
    if (!nextToken(token)) return false;
    if (!(token.kind == TokenKind::punctuation && token.punctuation == '=')) {
        return fail(token.line, "expected \"=\" after the tree name " + MessageText::quoted(name) +
                                    ", found " + describe(token));
    }
    return true;
}

// Looks a tip up in a fixed order: the number index, the Translate keys, then the names. So where
// a text is both a key and another taxon's name, the key wins. A negative result means that the
// error has been recorded.
int TreeLogReader::tipNumber(const Token& t, const std::string& treeName) {
    long long number;
    if (!taxonByNumber.empty() && plainNumber(t.word, number) &&
        number < static_cast<long long>(taxonByNumber.size()) &&
        taxonByNumber[std::size_t(number)] >= 0) {
        return taxonByNumber[std::size_t(number)];
    }
    if (!taxonByKey.empty()) {
        auto key = taxonByKey.find(t.str());
        if (key != taxonByKey.end()) return key->second;
    }
    auto found = taxonByName.find(t.str());
    if (found != taxonByName.end()) return found->second;
    // Reached in the first tree of a file without a list of taxa: an unknown tip becomes a new
    // taxon, numbered in order of appearance. Once taxaFixed is set, the same text is an error.
    if (!taxaFixed) {
        const int taxon = int(taxonNames.size());
        taxonByName.emplace(t.str(), taxon);
        taxonNames.push_back(t.str());
        return taxon;
    }
    fail(t.line, "tree " + treeName + ": the tip " + MessageText::quoted(t.str()) + " is " +
                     (taxonByKey.empty() ? "not one of the file's taxa"
                                         : "neither a Translate key nor one of the file's taxa"));
    return -1;
}

// Parses one tree up to its ";" and builds parents and ages. With a null tree it does the same
// checks of syntax and taxa, and still collects the taxa of a first tree, but stores no result.
// For "((A:1,B:1):2,C:3);" the tips are 0 to 2, the group of A and B is node 3 and the root node
// 4; the parents become 3, 3, 4, 4, -1 and the ages 0, 0, 0, 1, 3.
bool TreeLogReader::readTreeBody(TreeSample* tree, const std::string& name,
                                 unsigned long startLine) {
    // The members of the open groups are kept on one stack: a tip as its taxon t >= 0, the k-th
    // closed inner node as -(k + 1). An inner node is numbered when its group closes, which is
    // after all its members, so closing order is a post-order.
    members.clear();
    groupStarts.clear();
    innerParent.clear();
    lengths.clear();                           // inner nodes' branch lengths, by closing order
    std::vector<int>& tipParent = tipParents;  // -2 for a tip not yet seen
    tipParent.assign(taxonNames.size(), -2);
    std::vector<double>& tipLength = tipLengths;
    tipLength.assign(taxonNames.size(), 0.0);
    int tipsSeen = 0;
    int current = 0;
    bool afterNode = false, hasLength = false, hasLabel = false;
    const std::string shown = shownName(name);
    const std::string where = "tree " + shown + ": ";
    auto setParent = [&](int member, int parentInner) {
        if (member >= 0) {
            tipParent[std::size_t(member)] = parentInner;
        } else {
            innerParent[std::size_t(-member - 1)] = parentInner;
        }
    };
    for (;;) {
        // In a file of plain trees readNext() or readHeader() has already read the tree's first
        // token; it is used once here.
        if (havePending) {
            havePending = false;
        } else if (!nextToken(token)) {
            return false;
        }
        const bool isEnd = token.kind == TokenKind::end;
        const char p = token.kind == TokenKind::punctuation ? token.punctuation : 0;
        // Two states alternate: before a node, "(" or a tip must come; after one, its label, its
        // length or what closes it. Hence "(A,)" and "()" fail here, at the ")".
        if (!afterNode) {
            if (p == '(') {
                groupStarts.push_back(members.size());
                continue;
            }
            if (token.kind == TokenKind::word) {
                const int tip = tipNumber(token, shown);
                if (tip < 0) return false;
                // New taxa from tipNumber() lie beyond the sizes set at the start, so both arrays
                // grow with them.
                if (std::size_t(tip) >= tipParent.size()) {
                    tipParent.resize(std::size_t(tip) + 1, -2);
                    tipLength.resize(std::size_t(tip) + 1, 0.0);
                }
                if (tipParent[std::size_t(tip)] != -2) {
                    return fail(token.line, where + "the taxon " +
                                                MessageText::quoted(taxonNames[std::size_t(tip)]) +
                                                " appears twice");
                }
                // -1 means seen but without a parent so far; setParent() replaces it when the
                // tip's group closes. It remains for a tree of one tip, which is its own root.
                tipParent[std::size_t(tip)] = -1;
                ++tipsSeen;
                current = tip;
                afterNode = true;
                hasLength = hasLabel = false;
                continue;
            }
            if (isEnd)
                return fail(startLine,
                            "the file ends inside tree " + shown + ": the tree is cut off");
            return fail(token.line,
                        where + "expected \"(\" or a taxon name, found " + describe(token));
        }
        if (p == ':') {
            if (hasLength) return fail(token.line, where + "a second \":\" after one node");
            if (!nextToken(token)) return false;
            if (token.kind == TokenKind::end)
                return fail(startLine,
                            "the file ends inside tree " + shown + ": the tree is cut off");
            if (token.kind != TokenKind::word)
                return fail(token.line, where + "expected a branch length after \":\", found " +
                                            describe(token));
            // The length must be there but isn't parsed when lengths aren't wanted. The stored
            // values stay 0, and so do the ages.
            if (!readLengths) {
                hasLength = true;
                continue;
            }
            const char* first = token.word.data();
            const char* last = first + token.word.size();
            // std::from_chars accepts no leading plus sign, so it is stepped over.
            if (first != last && *first == '+') ++first;
            double value = 0.0;
            const auto result = std::from_chars(first, last, value);
            // Requiring ptr to reach last refuses trailing text such as "1.5x". The test for
            // finiteness is needed as well, because from_chars reads "inf" and "nan" as valid
            // numbers.
            if (result.ec != std::errc() || result.ptr != last || !std::isfinite(value))
                return fail(token.line, where + "the branch length " +
                                            MessageText::quoted(token.str()) + " is not a number");
            if (current >= 0) {
                tipLength[std::size_t(current)] = value;
            } else {
                lengths[std::size_t(-current - 1)] = value;
            }
            hasLength = true;
            continue;
        }
        // A label is taken once, after an inner node and before its length. A second word after a
        // tip falls through to the error at the end of the loop.
        if (token.kind == TokenKind::word && current < 0 && !hasLength && !hasLabel) {
            hasLabel = true;  // an inner node's label (a support value): ignored
            continue;
        }
        if (p == ',' || p == ')') {
            if (groupStarts.empty())
                return fail(token.line,
                            where + "a \"" + std::string(1, p) + "\" outside any group");
            // A node joins the stack only now, when its label and length have been read and stored
            // under its own number.
            members.push_back(current);
            if (p == ',') {
                afterNode = false;
                continue;
            }
            const std::size_t start = groupStarts.back();
            groupStarts.pop_back();
            // Each inner node thus has at least two children; more than two are allowed.
            if (members.size() - start < 2)
                return fail(token.line, where + "a group with a single member");
            const int inner = int(innerParent.size());
            innerParent.push_back(-1);
            lengths.push_back(0.0);
            // The members from start on are exactly the closing group's children, as inner groups
            // have already been replaced by their single node. They leave the stack, and the new
            // node becomes current: the first closed is -1, the second -2.
            for (std::size_t i = start; i < members.size(); ++i) setParent(members[i], inner);
            members.resize(start);
            current = -(inner + 1);
            hasLength = hasLabel = false;
            continue;
        }
        // A plain file's last tree may lack its ";", provided all groups are closed. In a NEXUS
        // file the same end means a tree cut off.
        if (p == ';' || (isEnd && !nexus && groupStarts.empty())) {
            if (!groupStarts.empty())
                return fail(token.line, where + "the tree ends with " +
                                            std::to_string(groupStarts.size()) + " group" +
                                            (groupStarts.size() == 1 ? "" : "s") + " still open");
            break;
        }
        if (isEnd)
            return fail(startLine, "the file ends inside tree " + shown + ": the tree is cut off");
        return fail(token.line, where + "expected \",\", \")\" or \";\", found " + describe(token));
    }

    if (!taxaFixed) taxaFixed = true;  // the first tree of a file without a list of taxa
    const int n = int(taxonNames.size());
    // No taxon can occur twice, so equal counts prove that all taxa are present. The search for a
    // missing name is made just for the message.
    if (tipsSeen != n) {
        for (int t = 0; t < n; ++t) {
            if (std::size_t(t) >= tipParent.size() || tipParent[std::size_t(t)] == -2) {
                return fail(startLine, where + "the tree holds " + std::to_string(tipsSeen) +
                                           " of the " + std::to_string(n) + " taxa; " +
                                           MessageText::quoted(taxonNames[std::size_t(t)]) +
                                           " is missing");
            }
        }
    }
    // Taken after the body, so a mark between the "=" and the first "(" counts. It is cleared
    // before the return for a null tree, or a skipped tree's mark would pass to the next one.
    const TreeSample::Rooting rooting = rootingMark;
    rootingMark = TreeSample::Rooting::unmarked;  // the next tree has its own mark, or none
    if (tree == nullptr) return true;
    tree->rooting = rooting;
    const int inner = int(innerParent.size());
    const int nodes = n + inner;
    tree->name = name;
    tree->line = startLine;
    tree->tips = n;
    tree->parent.resize(std::size_t(nodes));
    tree->age.resize(std::size_t(nodes));
    std::vector<double>& len = branchLengths;
    len.resize(std::size_t(nodes));
    for (int t = 0; t < n; ++t) {
        const int q = tipParent[std::size_t(t)];
        // Tips keep their taxon numbers, and the k-th closed inner node becomes n + k. The root
        // closes last and so has the largest number, nodes - 1, and the parent -1.
        tree->parent[std::size_t(t)] = q < 0 ? -1 : n + q;
        len[std::size_t(t)] = tipLength[std::size_t(t)];
    }
    for (int k = 0; k < inner; ++k) {
        const int q = innerParent[std::size_t(k)];
        tree->parent[std::size_t(n + k)] = q < 0 ? -1 : n + q;
        len[std::size_t(n + k)] = lengths[std::size_t(k)];
    }
    // Depths from the root down: a parent always has the larger number.
    std::vector<double>& d = depth;
    d.assign(std::size_t(nodes), 0.0);
    // Going down from the largest number, each parent's depth is ready before its children need
    // it.
    for (int v = nodes - 1; v >= 0; --v) {
        const int q = tree->parent[std::size_t(v)];
        d[std::size_t(v)] = q < 0 ? 0.0 : d[std::size_t(q)] + len[std::size_t(v)];
    }
    double height = 0.0;
    for (int t = 0; t < n; ++t) height = std::max(height, d[std::size_t(t)]);
    // Tips: their ages back from the farthest tip, where within a small fraction of the height
    // taken at the present (lengths rounded in writing). Inner nodes from the tips up, each as old
    // as its oldest child's age plus branch, so a node above tips gets exactly the length written.
    std::fill(tree->age.begin(), tree->age.end(), 0.0);
    for (int t = 0; t < n; ++t) {
        const double a = height - d[std::size_t(t)];
        // With a height of 100 the limit is 0.001: a tip 0.0004 short of the farthest is set to 0,
        // while one 5 short keeps the age 5 as a dated tip.
        tree->age[std::size_t(t)] = a > kPresent * height ? a : 0.0;
    }
    // Upward order makes a node's age final before it is passed to its parent, because children
    // have smaller numbers. The bound leaves out the root, whose parent -1 is no index.
    for (int v = 0; v + 1 < nodes; ++v) {
        double& up = tree->age[std::size_t(tree->parent[std::size_t(v)])];
        up = std::max(up, tree->age[std::size_t(v)] + len[std::size_t(v)]);
    }
    // Finite lengths can still add up past the largest double (1e308 twice), which would give
    // infinite or NaN ages; the root's age is the largest sum of lengths from a tip.
    if (!std::isfinite(height) || !std::isfinite(tree->age[std::size_t(nodes - 1)]))
        return fail(startLine, where + "its branch lengths add up to more than the largest number");
    return true;
}

// Must start outside quotes and comments, after the "=" or the first token of the tree. The text
// is not checked: wrong taxa or lengths in a skipped tree go unnoticed.
bool TreeLogReader::skipTreeBody(const std::string& name, unsigned long startLine) {
    rootingMark = TreeSample::Rooting::unmarked;  // a mark read before this tree was its own
    const std::string shown = shownName(name);
    // Only the end of the tree is looked for: the first ";" outside comments and quotes. Where a
    // stretch up to the next ";" holds neither, it is passed at memchr's pace.
    int depthOfComment = 0;
    bool quoted = false;
    for (;;) {
        if (position == filled && !refill()) {
            if (depthOfComment > 0)
                return fail(startLine, "the file ends inside a comment in tree " + shown);
            if (quoted)
                return fail(startLine, "the file ends inside a quoted name in tree " + shown);
            if (nexus)
                return fail(startLine,
                            "the file ends inside tree " + shown + ": the tree is cut off");
            return true;
        }
        if (depthOfComment == 0 && !quoted) {
            const char* from = buffer.data() + position;
            const std::size_t left = filled - position;
            const char* semicolon = static_cast<const char*>(std::memchr(from, ';', left));
            const std::size_t span = semicolon ? std::size_t(semicolon - from) : left;
            const char* bracket = static_cast<const char*>(std::memchr(from, '[', span));
            const char* quote = static_cast<const char*>(std::memchr(from, '\'', span));
            // The stretch ends at whichever comes first. In "(A,'b;c');" the first ";" is at 5 but
            // the quote at 3, so stop is 3 and the quoted part is then read byte by byte, which
            // keeps its ";" from ending the tree.
            std::size_t stop = span;
            if (bracket) stop = std::size_t(bracket - from);
            if (quote) stop = std::min(stop, std::size_t(quote - from));
            // These bytes bypass get(), so their newlines are counted here to keep later messages
            // on the right line.
            line += static_cast<unsigned long>(std::count(from, from + stop, '\n'));
            position += stop;
            if (stop == span) {
                // No ";" in the rest of the block: position now equals filled, and the next round
                // refills.
                if (!semicolon) continue;
                ++position;
                return true;
            }
        }
        const int c = get();
        // The order of these tests matters: a bracket in a quoted name is plain text, and an
        // apostrophe in a comment opens no name, the same as in nextToken().
        if (quoted) {
            if (c == '\'') quoted = false;  // '' reads as two quotes, which is the same here
        } else if (c == '[') {
            ++depthOfComment;
        } else if (depthOfComment > 0) {
            if (c == ']') --depthOfComment;
        } else if (c == '\'') {
            quoted = true;
        } else if (c == ';') {
            return true;
        }
    }
}

bool TreeLogReader::next(TreeSample& tree) { return readNext(&tree); }

bool TreeLogReader::skip() { return readNext(nullptr); }

// Common path of next() and skip(), where a null tree means skip. Once an error is recorded or the
// end reached, further calls return false without reading on.
bool TreeLogReader::readNext(TreeSample* tree) {
    if (failed() || finished) return false;
    if (!started && !readHeader()) return false;
    std::string name;
    unsigned long startLine;
    if (nexus) {
        if (!findTree(token)) return false;
        startLine = token.line;
        if (!readTreeName(name)) return false;
    } else {
        // The token is kept as pending, as readTreeBody() needs it again; looking at it here tells
        // another tree from the end of the file.
        if (!havePending) {
            if (!nextToken(token)) return false;
            havePending = true;
        }
        if (token.kind == TokenKind::end) {
            finished = true;
            return false;
        }
        startLine = token.line;
        // Plain trees have no names and are called by their count from 1. Skipped trees count too,
        // so the number is the tree's place in the file.
        name = std::to_string(treesRead + 1);
    }
    ++treesRead;
    // Without a list of taxa the first tree defines them, even if it is to be skipped. It must
    // therefore go through readTreeBody(); the quick way is open once the taxa are fixed.
    if (tree == nullptr && (taxaFixed || !nexus)) {
        if (!nexus) {
            // The first token is taken; a lone ";" is one (empty) tree, as next() sees it.
            havePending = false;
            if (token.kind == TokenKind::punctuation && token.punctuation == ';') return true;
            if (taxaFixed) return skipTreeBody(name, startLine);
            // The taxa are still unknown, so the token is handed back for the full parse below.
            havePending = true;
        } else {
            return skipTreeBody(name, startLine);
        }
    }
    return readTreeBody(tree, name, startLine);
}
