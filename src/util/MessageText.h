#ifndef QUORVANTA_UTIL_MESSAGETEXT_H
#define QUORVANTA_UTIL_MESSAGETEXT_H

#include <string>
#include <string_view>

// Helpers for the one-line error messages of the readers.
class MessageText {
  public:
    // The text in double quotes, fit for one line of a message: control bytes are written as
    // \r, \t, \n or \xHH, and a text longer than 40 bytes is cut there and marked with "...".
    static std::string quoted(const std::string& text);
    // The file name in double quotes, whole, its control bytes written as quoted() writes them,
    // so that a message naming it stays one line.
    static std::string fileName(const std::string& name);
    // The text as typed, unquoted and whole, each control byte (below 0x20, and 0x7f) written as
    // \xhh in lower-case hexadecimal: an option's value shown in a message of one line.
    static std::string controlBytesEscaped(std::string_view text);
    // "\"file\" line N: ", the prefix that places a message in a file (the name as fileName()).
    static std::string location(const std::string& fileName, unsigned long long lineNumber);
};

#endif
