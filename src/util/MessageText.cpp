/*
 * Makes text fit for one line of an error message. quoted() and fileName() differ only in the byte
 * limit they hand to escaped(), and location() builds its prefix on fileName().
 * controlBytesEscaped() has its own loop because it adds no quotes and writes tabs and line ends
 * as hexadecimal too.
 */
#include "util/MessageText.h"

namespace {

// The text in double quotes with its control bytes written as \r, \t, \n or \xHH, cut after
// limit bytes (marked "...").
std::string escaped(const std::string& text, std::size_t limit) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        // As a signed char, a byte from 0x80 up would be negative and pass for a control byte
        // below.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7f) {
            const char* const hex = "0123456789ABCDEF";
            out += "\\x";
            // High four bits first: byte 0x1B gives digits 1 and B.
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > limit) out += "...";
    out += "\"";
    return out;
}

}  // namespace

std::string MessageText::quoted(const std::string& text) { return escaped(text, 40); }

std::string MessageText::controlBytesEscaped(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string MessageText::fileName(const std::string& name) {
    // No text is longer than npos, so nothing is cut.
    return escaped(name, std::string::npos);
}

std::string MessageText::location(const std::string& fileName, unsigned long long lineNumber) {
    return MessageText::fileName(fileName) + " line " + std::to_string(lineNumber) + ": ";
}
