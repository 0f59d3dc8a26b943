/*
 * Converts doubles to text and back with to_chars and from_chars. shortest and append share write,
 * so both give the same spelling.
 */
#include "output/NumberText.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace {

// Enough for the longest shortest form of a double, "-2.2250738585072014e-308" (24 bytes).
constexpr int kBufferSize = 32;

// Writes the text into buf and returns its end.
char* write(char* buf, double value) {
    // Non-finite values are spelled out here because to_chars would write them as "nan" and "inf".
    if (std::isnan(value)) {
        static constexpr char kNaN[] = "NaN";
        for (int i = 0; i < 3; ++i) buf[i] = kNaN[i];
        return buf + 3;
    }
    if (std::isinf(value)) {
        static constexpr char kInf[] = "-Infinity";
        // Starting one character in skips the minus sign for positive infinity.
        const char* from = value < 0 ? kInf : kInf + 1;
        char* p = buf;
        while (*from != '\0') *p++ = *from++;
        return p;
    }
    return std::to_chars(buf, buf + kBufferSize, value).ptr;
}

}  // namespace

std::string NumberText::shortest(double value) {
    char buf[kBufferSize];
    return std::string(buf, write(buf, value));
}

void NumberText::append(std::string& out, double value) {
    char buf[kBufferSize];
    out.append(buf, write(buf, value));
}

bool NumberText::parse(std::string_view text, double& value) {
    if (text.empty()) return false;
    double v = 0.0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, v);
    // from_chars stops at the first byte it cannot use, so "1.5x" is caught by the end check and
    // "1e400" by the error code.
    if (result.ec != std::errc() || result.ptr != end) return false;
    value = v;
    return true;
}
