/*
 * Keeps named lists of text tokens and converts them to and from a line-based text: a fixed first
 * line, one line for each entry, and a checksum line. The setters encode values into tokens
 * through slot, and the getters decode them again after lookup has found the entry and checked its
 * shape. Entries stay in the order they were first set, with a map from key to index beside them
 * that must agree with that order. Getter failures keep only the first message. parse checks the
 * frame and the checksum before it looks at entries, and hands over a document only when the whole
 * text is good.
 */
#include "output/CheckpointDocument.h"

#include <cassert>
#include <charconv>
#include <system_error>

#include "output/NumberText.h"
#include "util/MessageText.h"

namespace {

// Lower case only: the checksum line is written with these digits and parse refuses capitals
// there.
const char kHex[] = "0123456789abcdef";

// Escapes whatever would break the line format: a raw line feed would end the entry, and a raw
// quote would end the token. Blanks stay as they are, since splitTokens respects the quotes.
std::string encodeString(const std::string& value) {
    std::string out = "\"";
    for (char ch : value) {
        // Where char is signed, a byte above 0x7f would be negative and pass for a control
        // character below; as unsigned it is copied unchanged, which keeps UTF-8 text readable.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    // High four bits first: byte 0x1b gives 1 and 11, written as \x1b.
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The inverse of encodeString. It accepts only the escapes written there, though hexadecimal
// digits may be of either case, and sets value only when the whole token is good.
bool decodeString(const std::string& token, std::string& value) {
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
    std::string out;
    for (std::size_t i = 1; i + 1 < token.size(); ++i) {
        char c = token[i];
        // A bare quote before the last character means the string ended early.
        if (c == '"') return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        // Steps to the character after the backslash. If that is the token's last character, it is
        // the closing quote and the escape has nothing to stand for.
        if (++i + 1 >= token.size()) return false;
        switch (token[i]) {
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'x': {
                // Both digits must lie before the closing quote. In the six-character token "\x1b"
                // i is 2 here, so i + 3 is 5 and passes; the digits give 1 * 16 + 11 = 27.
                if (i + 3 >= token.size()) return false;
                const int hi = hexValue(token[i + 1]);
                const int lo = hexValue(token[i + 2]);
                if (hi < 0 || lo < 0) return false;
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    value = std::move(out);
    return true;
}

// Accepts a token only if the number fills it to the end: "12x", a leading plus sign and a number
// too large for T are refused, and so is a minus sign when T is unsigned. value is unchanged on
// failure.
template <typename T>
bool parseInteger(const std::string& token, T& value) {
    if (token.empty()) return false;
    const char* end = token.data() + token.size();
    T v{};
    const auto r = std::from_chars(token.data(), end, v);
    if (r.ec != std::errc() || r.ptr != end) return false;
    value = v;
    return true;
}

template <typename T>
std::string integerText(T v) {
    // The longest 64-bit numbers, sign included, take 20 characters, so to_chars always has room
    // and its error code need not be looked at.
    char buf[24];
    return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// A key ends at the first blank of its line, so blanks and control characters would make it read
// back as something else. Bytes from 0x80 up are allowed.
bool validKey(const std::string& key) {
    if (key.empty()) return false;
    for (char ch : key) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Splits a line's value part into tokens; quoted strings may hold blanks. False when two
// blanks meet, the line ends in a blank or a quote is not closed.
bool splitTokens(const std::string& text, std::size_t from, std::vector<std::string>& tokens) {
    std::size_t i = from;
    while (i < text.size()) {
        std::size_t j = i;
        if (text[i] == '"') {
            ++j;
            while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
            // An escape advances j by two, so an escaped quote does not close the string; j may
            // thereby pass the end, hence the test with >=.
            if (j >= text.size()) return false;
            ++j;
        } else {
            while (j < text.size() && text[j] != ' ') ++j;
        }
        // An empty token: i stands on a blank, so two blanks met.
        if (j == i) return false;
        tokens.push_back(text.substr(i, j - i));
        if (j == text.size()) return true;
        // A closing quote must be followed by a blank, so "a"b is refused, while "a b" 7 gives the
        // two tokens "a b" and 7.
        if (text[j] != ' ' || j + 1 == text.size()) return false;
        i = j + 1;
    }
    // Reached only when from is already at the end of the text, which yields no tokens.
    return true;
}

}  // namespace

// Only h is carried from byte to byte, so the sum of a long text can be taken in pieces by passing
// the last result as from; AppendFile relies on this. The product wraps modulo 2^64, and the
// unsigned cast gives the same sum whether or not char is signed. No bytes return from itself.
std::uint64_t CheckpointDocument::checksum(std::string_view bytes, std::uint64_t from) {
    std::uint64_t h = from;
    for (char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Gives the entry for key with no tokens, ready to be filled. Setting a key again replaces its
// values but keeps its place in the output. The reference holds only until another entry is added,
// because the vector may then move.
CheckpointDocument::Entry& CheckpointDocument::slot(const std::string& key) {
    assert(validKey(key));
    auto it = positions.find(key);
    if (it != positions.end()) {
        Entry& e = entries[it->second];
        e.tokens.clear();
        return e;
    }
    // The size before the push is the index the new entry gets, so these two lines must stay in
    // this order.
    positions.emplace(key, entries.size());
    entries.push_back(Entry{key, {}, 0});
    return entries.back();
}

// The pointer leads into entries and is good only until an entry is added.
const CheckpointDocument::Entry* CheckpointDocument::find(const std::string& key) const {
    auto it = positions.find(key);
    return it == positions.end() ? nullptr : &entries[it->second];
}

bool CheckpointDocument::has(const std::string& key) const { return find(key) != nullptr; }

void CheckpointDocument::setString(const std::string& key, const std::string& value) {
    slot(key).tokens.push_back(encodeString(value));
}
void CheckpointDocument::setInteger(const std::string& key, std::int64_t value) {
    slot(key).tokens.push_back(integerText(value));
}
void CheckpointDocument::setUnsigned(const std::string& key, std::uint64_t value) {
    slot(key).tokens.push_back(integerText(value));
}
void CheckpointDocument::setDouble(const std::string& key, double value) {
    slot(key).tokens.push_back(NumberText::shortest(value));
}
// An empty list still makes an entry, a line with the key alone, and reads back as an empty list.
// No type is recorded: a list of one string looks the same as the scalar that setString writes.
void CheckpointDocument::setStrings(const std::string& key,
                                    const std::vector<std::string>& values) {
    Entry& e = slot(key);
    for (const std::string& v : values) e.tokens.push_back(encodeString(v));
}
void CheckpointDocument::setIntegers(const std::string& key,
                                     const std::vector<std::int64_t>& values) {
    Entry& e = slot(key);
    for (std::int64_t v : values) e.tokens.push_back(integerText(v));
}
void CheckpointDocument::setUnsigneds(const std::string& key,
                                      const std::vector<std::uint64_t>& values) {
    Entry& e = slot(key);
    for (std::uint64_t v : values) e.tokens.push_back(integerText(v));
}
void CheckpointDocument::setDoubles(const std::string& key, const std::vector<double>& values) {
    Entry& e = slot(key);
    for (double v : values) e.tokens.push_back(NumberText::shortest(v));
}

// Always returns false, so that a getter can end in it. Only the first failure is recorded,
// because later ones may merely follow from it. An entry without values gives, for example: entry
// "steps" should hold one integer, found nothing.
bool CheckpointDocument::fail(const Entry& entry, const char* what) {
    if (firstError.empty()) {
        std::string where = "Error: ";
        if (!fileName.empty())
            where += entry.line > 0 ? MessageText::location(fileName, entry.line)
                                    : "\"" + fileName + "\": ";
        std::string found;
        for (std::size_t i = 0; i < entry.tokens.size(); ++i) {
            if (i > 0) found += ' ';
            found += entry.tokens[i];
        }
        firstError = where + "entry \"" + entry.key + "\" should hold " + what + ", found " +
                     (entry.tokens.empty() ? std::string("nothing") : MessageText::quoted(found));
    }
    return false;
}

// Returns null with the error already recorded. For a scalar it guarantees exactly one token,
// which is why the getters may read tokens[0] unchecked; a list may have any number, including
// none.
const CheckpointDocument::Entry* CheckpointDocument::lookup(const std::string& key, bool scalar,
                                                            const char* what) {
    const Entry* e = find(key);
    if (e == nullptr) {
        if (firstError.empty())
            firstError = "Error: " + (fileName.empty() ? std::string() : "\"" + fileName + "\": ") +
                         "the checkpoint has no entry \"" + key + "\"";
        return nullptr;
    }
    if (scalar && e->tokens.size() != 1) {
        fail(*e, what);
        return nullptr;
    }
    return e;
}

bool CheckpointDocument::getString(const std::string& key, std::string& value) {
    const Entry* e = lookup(key, true, "one string");
    if (e == nullptr) return false;
    std::string v;
    if (!decodeString(e->tokens[0], v)) return fail(*e, "one string");
    value = std::move(v);
    return true;
}

bool CheckpointDocument::getInteger(const std::string& key, std::int64_t& value) {
    const Entry* e = lookup(key, true, "one integer");
    // When the entry is missing, the first test stops here and lookup's message stands; fail runs
    // only for an entry that exists but does not parse.
    return e != nullptr && (parseInteger(e->tokens[0], value) || fail(*e, "one integer"));
}

bool CheckpointDocument::getUnsigned(const std::string& key, std::uint64_t& value) {
    const Entry* e = lookup(key, true, "one unsigned integer");
    return e != nullptr && (parseInteger(e->tokens[0], value) || fail(*e, "one unsigned integer"));
}

bool CheckpointDocument::getDouble(const std::string& key, double& value) {
    const Entry* e = lookup(key, true, "one number");
    return e != nullptr && (NumberText::parse(e->tokens[0], value) || fail(*e, "one number"));
}

bool CheckpointDocument::getStrings(const std::string& key, std::vector<std::string>& values) {
    const Entry* e = lookup(key, false, "strings");
    if (e == nullptr) return false;
    // Decoded into a separate vector, so values changes only if every token is good.
    std::vector<std::string> out(e->tokens.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        if (!decodeString(e->tokens[i], out[i])) return fail(*e, "strings");
    values = std::move(out);
    return true;
}

bool CheckpointDocument::getIntegers(const std::string& key, std::vector<std::int64_t>& values) {
    const Entry* e = lookup(key, false, "integers");
    if (e == nullptr) return false;
    std::vector<std::int64_t> out(e->tokens.size());
    // For the tokens 4 5 x the third one fails, and values keeps its former contents rather than
    // receiving 4 and 5.
    for (std::size_t i = 0; i < out.size(); ++i)
        if (!parseInteger(e->tokens[i], out[i])) return fail(*e, "integers");
    values = std::move(out);
    return true;
}

bool CheckpointDocument::getUnsigneds(const std::string& key, std::vector<std::uint64_t>& values) {
    const Entry* e = lookup(key, false, "unsigned integers");
    if (e == nullptr) return false;
    std::vector<std::uint64_t> out(e->tokens.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        if (!parseInteger(e->tokens[i], out[i])) return fail(*e, "unsigned integers");
    values = std::move(out);
    return true;
}

bool CheckpointDocument::getDoubles(const std::string& key, std::vector<double>& values) {
    const Entry* e = lookup(key, false, "numbers");
    if (e == nullptr) return false;
    std::vector<double> out(e->tokens.size());
    for (std::size_t i = 0; i < out.size(); ++i)
        if (!NumberText::parse(e->tokens[i], out[i])) return fail(*e, "numbers");
    values = std::move(out);
    return true;
}

// The same entries in the same order give the same text. Tokens are already encoded, so they are
// copied as they stand.
std::string CheckpointDocument::serialize() const {
    std::string body = kFirstLine;
    body += '\n';
    for (const Entry& e : entries) {
        body += e.key;
        for (const std::string& t : e.tokens) {
            body += ' ';
            body += t;
        }
        body += '\n';
    }
    // Taken before the checksum line is added, so it covers everything up to and including the
    // last entry's line feed; parse must hash exactly that range.
    const std::uint64_t sum = checksum(body);
    body += "checksum ";
    // Sixteen digits, highest first and with leading zeros, because parse expects a fixed width: a
    // sum of 0x1f is written as fourteen zeros and 1f.
    for (int shift = 60; shift >= 0; shift -= 4) body += kHex[(sum >> shift) & 15];
    body += '\n';
    return body;
}

bool CheckpointDocument::parse(const std::string& text, const std::string& fileName,
                               CheckpointDocument& doc, std::string& message) {
    // Emptied first, so after a failure doc holds no entries from an earlier use.
    doc = CheckpointDocument();
    const std::string file = "\"" + fileName + "\"";
    if (text.empty()) {
        message = "Error: " + file + " is empty";
        return false;
    }
    // The lines, each without its line feed.
    std::vector<std::pair<std::size_t, std::size_t>> lines;  // start, length
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // Every line, the last one included, must end in a line feed, so a text cut inside a line
        // is caught here.
        if (end == std::string::npos) {
            message = "Error: " + file +
                      " ends in the middle of a line (a cut or torn file; resume from a "
                      "complete checkpoint)";
            return false;
        }
        lines.emplace_back(start, end - start);
        start = end + 1;
    }
    auto lineText = [&](std::size_t i) { return text.substr(lines[i].first, lines[i].second); };

    const std::string first = lineText(0);
    if (first != kFirstLine) {
        const std::string prefix = "quorvanta checkpoint ";
        // Another version gets its own message, apart from a file that is no checkpoint at all.
        if (first.compare(0, prefix.size(), prefix) == 0)
            message = "Error: " + MessageText::location(fileName, 1) + "a checkpoint of version " +
                      MessageText::quoted(first.substr(prefix.size())) +
                      ", this program reads version 1";
        else
            message = "Error: " + MessageText::location(fileName, 1) + "expected \"" + kFirstLine +
                      "\", found " + MessageText::quoted(first);
        return false;
    }
    const std::string last = lineText(lines.size() - 1);
    const std::string sumPrefix = "checksum ";
    // A text cut exactly between two lines passes the line feed test above but is caught here, as
    // its last line is then an entry or the first line.
    if (lines.size() < 2 || last.size() != sumPrefix.size() + 16 ||
        last.compare(0, sumPrefix.size(), sumPrefix) != 0) {
        message = "Error: " + file +
                  " does not end with its checksum line (a cut or torn file; resume from a "
                  "complete checkpoint)";
        return false;
    }
    std::uint64_t recorded = 0;
    for (std::size_t i = sumPrefix.size(); i < last.size(); ++i) {
        const int d = hexValue(last[i]);
        // hexValue also takes capitals, which serialize does not write, so they are refused
        // separately.
        if (d < 0 || (last[i] >= 'A' && last[i] <= 'F')) {
            message = "Error: " + MessageText::location(fileName, lines.size()) +
                      "expected \"checksum\" and 16 hexadecimal digits, found " +
                      MessageText::quoted(last);
            return false;
        }
        // Sixteen digits of four bits fill the 64 bits exactly, so nothing is shifted out.
        recorded = recorded * 16 + static_cast<std::uint64_t>(d);
    }
    // Compared before any entry is read, so that a changed byte is reported as damage and not as
    // some odd entry.
    if (checksum(text.substr(0, lines.back().first)) != recorded) {
        message = "Error: " + MessageText::location(fileName, lines.size()) +
                  "the checksum does not match the contents (a damaged or edited file)";
        return false;
    }

    CheckpointDocument result;
    result.fileName = fileName;
    // Skips the first line and the checksum line. Indices start at 0 and reported lines at 1,
    // hence i + 1 below.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string line = lineText(i);
        const std::size_t blank = line.find(' ');
        Entry e;
        // Without a blank the whole line is the key and the list is empty. An empty line gives an
        // empty key, which validKey refuses. The line "rates 0.5 1" gives the key rates and the
        // tokens 0.5 and 1.
        e.key = line.substr(0, blank);
        e.line = i + 1;
        const bool ok = validKey(e.key) &&
                        (blank == std::string::npos ||
                         (blank + 1 < line.size() && splitTokens(line, blank + 1, e.tokens)));
        if (!ok) {
            message = "Error: " + MessageText::location(fileName, i + 1) +
                      "expected a key and values separated by single blanks, found " +
                      MessageText::quoted(line);
            return false;
        }
        // A key may appear once only; with two lines the map could lead to just one of them and
        // the other's values would go unnoticed.
        if (result.positions.count(e.key) != 0) {
            message = "Error: " + MessageText::location(fileName, i + 1) + "the entry \"" + e.key +
                      "\" appears a second time";
            return false;
        }
        // Must come before the push, which changes the size and moves e.key away.
        result.positions.emplace(e.key, result.entries.size());
        result.entries.push_back(std::move(e));
    }
    doc = std::move(result);
    return true;
}
