#ifndef QUORVANTA_OUTPUT_NUMBERTEXT_H
#define QUORVANTA_OUTPUT_NUMBERTEXT_H

#include <string>
#include <string_view>

// Numbers as the output files write and read them, independent of the locale.
//
// A finite double is written in the shortest form that reads back to the same double
// (std::to_chars without a precision): 0.1 is "0.1", 1e300 is "1e+300", -0.0 is "-0", the
// smallest subnormal is "5e-324". The three non-finite values are spelled "Infinity",
// "-Infinity" and "NaN" (every NaN, whatever its sign or payload): Tracer reads numbers with
// Java's Double.parseDouble, which knows only these spellings, and R's read.table, Python's
// float and strtod read them too.
class NumberText {
  public:
    static std::string shortest(double value);
    // Appends the text of shortest(value) without building a temporary string.
    static void append(std::string& out, double value);
    // Reads a whole token as a double: std::from_chars in its general format, so "1.5", "-2e-3",
    // "Infinity", "inf" and "NaN" are read, but not a leading "+", white space, hexadecimal
    // digits, trailing bytes or a value out of the range of a double ("1e400"); subnormals are
    // read exactly. Returns false and leaves value unchanged for anything else.
    static bool parse(std::string_view text, double& value);
};

#endif
