#include "summary/TreeLogReader.h"

#include <charconv>
#include <cmath>

#include "util/MessageText.h"

namespace {

const std::size_t kBufferSize = 1 << 16;

bool isSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isDelimiter(int c) {
    return isSpace(c) || c == '(' || c == ')' || c == ',' || c == ';' || c == ':' || c == '=' ||
           c == '[' || c == ']' || c == '\'';
}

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
bool plainNumber(const std::string& text, long long& value) {
    if (text.empty() || text.size() > 9 || text[0] == '0') return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

std::string describe(const std::string& text, bool isEnd) {
    return isEnd ? std::string("the end of the file") : MessageText::quoted(text);
}

}  // namespace

TreeLogReader::TreeLogReader(std::istream& input, std::string fileName)
    : in(input), file(std::move(fileName)), buffer(kBufferSize) {}

bool TreeLogReader::refill() {
    if (!in) return false;
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    filled = static_cast<std::size_t>(in.gcount());
    position = 0;
    return filled > 0;
}

int TreeLogReader::get() {
    if (position == filled && !refill()) return -1;
    const unsigned char c = static_cast<unsigned char>(buffer[position++]);
    if (c == '\n') ++line;
    return c;
}

int TreeLogReader::peekByte() {
    if (position == filled && !refill()) return -1;
    return static_cast<unsigned char>(buffer[position]);
}

bool TreeLogReader::fail(unsigned long where, const std::string& what) {
    if (error.empty()) error = "Error: " + MessageText::location(file, where) + what;
    return false;
}

bool TreeLogReader::nextToken(Token& t) {
    t.text.clear();
    t.quoted = false;
    int c;
    for (;;) {
        c = get();
        while (c >= 0 && isSpace(c)) c = get();
        if (c != '[') break;
        const unsigned long opened = line;
        int depthOfComment = 1;
        while (depthOfComment > 0) {
            c = get();
            if (c < 0) return fail(opened, "the file ends inside a comment opened on this line");
            if (c == '[') ++depthOfComment;
            if (c == ']') --depthOfComment;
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
        t.text.assign(1, static_cast<char>(c));
        return true;
    }
    t.kind = TokenKind::word;
    if (c == '\'') {
        t.quoted = true;
        for (;;) {
            c = get();
            if (c < 0)
                return fail(t.line, "the file ends inside a quoted name opened on this line");
            if (c == '\'') {
                if (peekByte() != '\'') break;
                get();
            }
            t.text.push_back(static_cast<char>(c));
        }
        return true;
    }
    t.text.push_back(static_cast<char>(c));
    // The bulk of a tree log is words (numbers and keys): copy them straight from the buffer.
    for (;;) {
        if (position == filled && !refill()) break;
        std::size_t end = position;
        while (end < filled && !isDelimiter(static_cast<unsigned char>(buffer[end]))) ++end;
        t.text.append(buffer.data() + position, end - position);
        position = end;
        if (end < filled) break;
    }
    return true;
}

bool TreeLogReader::readHeader() {
    started = true;
    if (peekByte() == 0xEF) {  // a UTF-8 byte-order mark
        get();
        if (get() != 0xBB || get() != 0xBF)
            return fail(1, "the file starts with a broken byte-order mark");
    }
    if (!nextToken(token)) return false;
    if (token.kind == TokenKind::word && !token.quoted && sameWord(token.text, "#nexus")) {
        nexus = true;
        token.kind = TokenKind::end;  // consumed
    } else {
        havePending = true;
    }
    return true;
}

bool TreeLogReader::skipCommand() {
    for (;;) {
        if (!nextToken(token)) return false;
        if (token.kind == TokenKind::end) return true;
        if (token.kind == TokenKind::punctuation && token.punctuation == ';') return true;
    }
}

bool TreeLogReader::readTaxlabels() {
    const unsigned long at = token.line;
    if (taxaFixed) return fail(at, "a second list of taxa (Taxlabels or Translate came before)");
    for (;;) {
        if (!nextToken(token)) return false;
        if (token.kind == TokenKind::end) return fail(token.line, "the file ends inside Taxlabels");
        if (token.kind == TokenKind::punctuation) {
            if (token.punctuation == ';') break;
            return fail(token.line,
                        "expected a taxon name in Taxlabels, found " + describe(token.text, false));
        }
        if (!taxonByName.emplace(token.text, int(taxonNames.size())).second)
            return fail(token.line, "the taxon " + MessageText::quoted(token.text) +
                                        " is listed twice in Taxlabels");
        taxonNames.push_back(token.text);
    }
    if (declaredTaxa >= 0 && static_cast<long long>(taxonNames.size()) != declaredTaxa) {
        return fail(at, "Taxlabels lists " + std::to_string(taxonNames.size()) +
                            " taxa, the Dimensions ntax=" + std::to_string(declaredTaxa));
    }
    taxaFixed = true;
    return true;
}

bool TreeLogReader::readTranslate() {
    const bool fromTaxlabels = taxaFixed;
    if (!taxonByKey.empty()) return fail(token.line, "a second Translate table");
    std::vector<std::pair<long long, int>> numbered;
    bool allNumbers = true;
    for (;;) {
        if (!nextToken(token)) return false;
        if (token.kind == TokenKind::end) return fail(token.line, "the file ends inside Translate");
        if (token.kind == TokenKind::punctuation && token.punctuation == ';') break;
        if (token.kind != TokenKind::word)
            return fail(token.line,
                        "expected a key in Translate, found " + describe(token.text, false));
        const std::string key = token.text;
        const unsigned long keyLine = token.line;
        if (!nextToken(token)) return false;
        if (token.kind != TokenKind::word) {
            return fail(token.line, "expected the taxon name of the Translate key " +
                                        MessageText::quoted(key) + ", found " +
                                        describe(token.text, token.kind == TokenKind::end));
        }
        int taxon;
        auto found = taxonByName.find(token.text);
        if (found != taxonByName.end()) {
            taxon = found->second;
            if (!fromTaxlabels)
                return fail(token.line, "Translate names the taxon " +
                                            MessageText::quoted(token.text) + " twice");
        } else if (fromTaxlabels) {
            return fail(token.line, "the Translate key " + MessageText::quoted(key) + " names " +
                                        MessageText::quoted(token.text) +
                                        ", which is not among the Taxlabels");
        } else {
            taxon = int(taxonNames.size());
            taxonByName.emplace(token.text, taxon);
            taxonNames.push_back(token.text);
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
                                        describe(token.text, token.kind == TokenKind::end));
        }
    }
    taxaFixed = true;
    if (allNumbers) {
        long long largest = 0;
        for (const auto& entry : numbered) largest = std::max(largest, entry.first);
        if (largest <= 4 * static_cast<long long>(numbered.size()) + 16) {
            taxonByNumber.assign(static_cast<std::size_t>(largest) + 1, -1);
            for (const auto& entry : numbered)
                taxonByNumber[std::size_t(entry.first)] = entry.second;
        }
    }
    return true;
}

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
        if (sameWord(t.text, "begin")) {
            if (!nextToken(t)) return false;
            std::string name = t.kind == TokenKind::word ? t.text : std::string();
            inTreesBlock = sameWord(name, "trees");
            block = sameWord(name, "taxa") ? 1 : inTreesBlock ? 2 : 3;
            if (!(t.kind == TokenKind::punctuation && t.punctuation == ';') && !skipCommand())
                return false;
        } else if (sameWord(t.text, "end") || sameWord(t.text, "endblock")) {
            inTreesBlock = false;
            block = 0;
            if (!skipCommand()) return false;
        } else if (block == 1 && sameWord(t.text, "dimensions")) {
            for (;;) {
                if (!nextToken(t)) return false;
                if (t.kind == TokenKind::end ||
                    (t.kind == TokenKind::punctuation && t.punctuation == ';'))
                    break;
                if (t.kind == TokenKind::word && sameWord(t.text, "ntax")) {
                    if (!nextToken(t)) return false;
                    if (t.kind == TokenKind::punctuation && t.punctuation == '=' && !nextToken(t))
                        return false;
                    long long value;
                    if (t.kind != TokenKind::word || !plainNumber(t.text, value))
                        return fail(t.line, "expected the number of taxa after ntax=, found " +
                                                describe(t.text, t.kind == TokenKind::end));
                    declaredTaxa = value;
                }
            }
        } else if (block == 1 && sameWord(t.text, "taxlabels")) {
            if (!readTaxlabels()) return false;
        } else if (block == 2 && sameWord(t.text, "translate")) {
            if (!readTranslate()) return false;
        } else if (block == 2 && (sameWord(t.text, "tree") || sameWord(t.text, "utree"))) {
            return true;
        } else if (!skipCommand()) {
            return false;
        }
    }
}

bool TreeLogReader::readTreeName(std::string& name) {
    if (!nextToken(token)) return false;
    if (token.kind == TokenKind::word && !token.quoted && token.text == "*" && !nextToken(token))
        return false;
    if (token.kind != TokenKind::word)
        return fail(token.line, "expected a tree name after \"tree\", found " +
                                    describe(token.text, token.kind == TokenKind::end));
    name = token.text;
    if (!nextToken(token)) return false;
    if (!(token.kind == TokenKind::punctuation && token.punctuation == '=')) {
        return fail(token.line, "expected \"=\" after the tree name " + MessageText::quoted(name) +
                                    ", found " +
                                    describe(token.text, token.kind == TokenKind::end));
    }
    return true;
}

int TreeLogReader::tipNumber(const Token& t, const std::string& treeName) {
    long long number;
    if (!taxonByNumber.empty() && plainNumber(t.text, number) &&
        number < static_cast<long long>(taxonByNumber.size()) &&
        taxonByNumber[std::size_t(number)] >= 0) {
        return taxonByNumber[std::size_t(number)];
    }
    if (!taxonByKey.empty()) {
        auto key = taxonByKey.find(t.text);
        if (key != taxonByKey.end()) return key->second;
    }
    auto found = taxonByName.find(t.text);
    if (found != taxonByName.end()) return found->second;
    if (!taxaFixed) {
        const int taxon = int(taxonNames.size());
        taxonByName.emplace(t.text, taxon);
        taxonNames.push_back(t.text);
        return taxon;
    }
    fail(t.line, "tree " + treeName + ": the tip " + MessageText::quoted(t.text) + " is " +
                     (taxonByKey.empty() ? "not one of the file's taxa"
                                         : "neither a Translate key nor one of the file's taxa"));
    return -1;
}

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
    const std::string where = "tree " + name + ": ";
    auto setParent = [&](int member, int parentInner) {
        if (member >= 0) {
            tipParent[std::size_t(member)] = parentInner;
        } else {
            innerParent[std::size_t(-member - 1)] = parentInner;
        }
    };
    for (;;) {
        if (havePending) {
            havePending = false;
        } else if (!nextToken(token)) {
            return false;
        }
        const bool isEnd = token.kind == TokenKind::end;
        const char p = token.kind == TokenKind::punctuation ? token.punctuation : 0;
        if (!afterNode) {
            if (p == '(') {
                groupStarts.push_back(members.size());
                continue;
            }
            if (token.kind == TokenKind::word) {
                const int tip = tipNumber(token, name);
                if (tip < 0) return false;
                if (std::size_t(tip) >= tipParent.size()) {
                    tipParent.resize(std::size_t(tip) + 1, -2);
                    tipLength.resize(std::size_t(tip) + 1, 0.0);
                }
                if (tipParent[std::size_t(tip)] != -2) {
                    return fail(token.line, where + "the taxon " +
                                                MessageText::quoted(taxonNames[std::size_t(tip)]) +
                                                " appears twice");
                }
                tipParent[std::size_t(tip)] = -1;
                ++tipsSeen;
                current = tip;
                afterNode = true;
                hasLength = hasLabel = false;
                continue;
            }
            if (isEnd)
                return fail(startLine,
                            "the file ends inside tree " + name + ": the tree is cut off");
            return fail(token.line, where + "expected \"(\" or a taxon name, found " +
                                        describe(token.text, false));
        }
        if (p == ':') {
            if (hasLength) return fail(token.line, where + "a second \":\" after one node");
            if (!nextToken(token)) return false;
            if (token.kind == TokenKind::end)
                return fail(startLine,
                            "the file ends inside tree " + name + ": the tree is cut off");
            if (token.kind != TokenKind::word)
                return fail(token.line, where + "expected a branch length after \":\", found " +
                                            describe(token.text, token.kind == TokenKind::end));
            const char* first = token.text.data();
            const char* last = first + token.text.size();
            if (first != last && *first == '+') ++first;
            double value = 0.0;
            const auto result = std::from_chars(first, last, value);
            if (result.ec != std::errc() || result.ptr != last || !std::isfinite(value))
                return fail(token.line, where + "the branch length " +
                                            MessageText::quoted(token.text) + " is not a number");
            if (current >= 0) {
                tipLength[std::size_t(current)] = value;
            } else {
                lengths[std::size_t(-current - 1)] = value;
            }
            hasLength = true;
            continue;
        }
        if (token.kind == TokenKind::word && current < 0 && !hasLength && !hasLabel) {
            hasLabel = true;  // an inner node's label (a support value): ignored
            continue;
        }
        if (p == ',' || p == ')') {
            if (groupStarts.empty())
                return fail(token.line,
                            where + "a \"" + std::string(1, p) + "\" outside any group");
            members.push_back(current);
            if (p == ',') {
                afterNode = false;
                continue;
            }
            const std::size_t start = groupStarts.back();
            groupStarts.pop_back();
            if (members.size() - start < 2)
                return fail(token.line, where + "a group with a single member");
            const int inner = int(innerParent.size());
            innerParent.push_back(-1);
            lengths.push_back(0.0);
            for (std::size_t i = start; i < members.size(); ++i) setParent(members[i], inner);
            members.resize(start);
            current = -(inner + 1);
            hasLength = hasLabel = false;
            continue;
        }
        if (p == ';' || (isEnd && !nexus && groupStarts.empty())) {
            if (!groupStarts.empty())
                return fail(token.line, where + "the tree ends with " +
                                            std::to_string(groupStarts.size()) + " group" +
                                            (groupStarts.size() == 1 ? "" : "s") + " still open");
            break;
        }
        if (isEnd)
            return fail(startLine, "the file ends inside tree " + name + ": the tree is cut off");
        return fail(token.line,
                    where + "expected \",\", \")\" or \";\", found " + describe(token.text, false));
    }

    if (!taxaFixed) taxaFixed = true;  // the first tree of a file without a list of taxa
    const int n = int(taxonNames.size());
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
    if (tree == nullptr) return true;
    const int inner = int(innerParent.size());
    const int nodes = n + inner;
    tree->name = name;
    tree->line = startLine;
    tree->tips = n;
    tree->parent.resize(std::size_t(nodes));
    tree->age.resize(std::size_t(nodes));
    std::vector<double>& len = tree->age;  // the branch lengths first, the ages in their place
    for (int t = 0; t < n; ++t) {
        const int q = tipParent[std::size_t(t)];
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
    for (int v = nodes - 1; v >= 0; --v) {
        const int q = tree->parent[std::size_t(v)];
        d[std::size_t(v)] = q < 0 ? 0.0 : d[std::size_t(q)] + len[std::size_t(v)];
    }
    double height = 0.0;
    for (int t = 0; t < n; ++t) height = std::max(height, d[std::size_t(t)]);
    for (int v = 0; v < nodes; ++v) tree->age[std::size_t(v)] = height - d[std::size_t(v)];
    return true;
}

bool TreeLogReader::skipTreeBody(const std::string& name, unsigned long startLine) {
    // Only the end of the tree is looked for: the first ";" outside comments and quotes.
    int depthOfComment = 0;
    bool quoted = false;
    for (;;) {
        const int c = get();
        if (c < 0) {
            if (depthOfComment > 0)
                return fail(startLine, "the file ends inside a comment in tree " + name);
            if (quoted)
                return fail(startLine, "the file ends inside a quoted name in tree " + name);
            if (nexus)
                return fail(startLine,
                            "the file ends inside tree " + name + ": the tree is cut off");
            return true;
        }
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
        if (!havePending) {
            if (!nextToken(token)) return false;
            havePending = true;
        }
        if (token.kind == TokenKind::end) {
            finished = true;
            return false;
        }
        startLine = token.line;
        name = std::to_string(treesRead + 1);
    }
    ++treesRead;
    if (tree == nullptr && (taxaFixed || !nexus)) {
        if (!nexus) {
            // The first token is taken; a lone ";" is one (empty) tree, as next() sees it.
            havePending = false;
            if (token.kind == TokenKind::punctuation && token.punctuation == ';') return true;
            if (taxaFixed) return skipTreeBody(name, startLine);
            havePending = true;
        } else {
            return skipTreeBody(name, startLine);
        }
    }
    return readTreeBody(tree, name, startLine);
}
