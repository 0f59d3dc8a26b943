#ifndef QUORVANTA_TOOLS_COMMANDLINE_H
#define QUORVANTA_TOOLS_COMMANDLINE_H

#include <CLI/CLI.hpp>
#include <cstddef>
#include <deque>
#include <string>

// The command line of a tool: options declared on a CLI11 App, parsed, and every mistake told in
// one line of the tools' own voice on standard error.
//
// Counts and numbers are taken as text and converted here, not by the option parser, so that
// the message names the option and the text ("Error: --iterations expects a whole number, found
// \"x\"") and a count may be written as a decimal number or with an exponent where its value is
// a whole number ("1e6", "2.5e3"); no sign, no blanks, no "inf" or "nan". An option given more
// than once is "Error: --iterations given twice"; any other mistake the parser finds is its own
// text after "Error: ". The range of each value is the tool's to check.
//
// Invariants: every option added here outlives parse() (the App holds pointers into this
// object, which must not be moved once an option is added).
class CommandLine {
  public:
    explicit CommandLine(CLI::App& app) : app(app) {}
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // A count option of app (or of one of its subcommands) read into value when given; its
    // present value is shown as the default in --help when showDefault.
    CLI::Option* addCount(CLI::App& on, const std::string& names, long long& value,
                          const std::string& description, bool showDefault = false);
    // A number option read into value when given: a decimal number, finite.
    CLI::Option* addNumber(CLI::App& on, const std::string& names, double& value,
                           const std::string& description, bool showDefault = false);

    // Parses the arguments and converts the counts and numbers. Returns -1 when the tool goes
    // on; else the tool's exit status: 0 after --help (printed on standard output), 2 for a bad
    // command line (the message printed on standard error).
    int parse(int argc, const char* const* argv);

    // The conversions on their own, for text the tools split themselves ("NAME=W"); false and a
    // message ("Error: OPTION expects ..., found \"TEXT\"") when the text is not one.
    static bool toCount(const std::string& option, const std::string& text, long long& value,
                        std::string& message);
    static bool toNumber(const std::string& option, const std::string& text, double& value,
                         std::string& message);
    // The value of a count option added here, after parse(); false for any other option.
    bool countOf(const CLI::Option* option, long long& value) const {
        for (const Converted& c : converted) {
            if (c.option == option && c.count != nullptr) {
                value = *c.count;
                return true;
            }
        }
        return false;
    }
    // The message for an option given `times` times.
    static std::string givenTooOften(const std::string& option, std::size_t times);

  private:
    struct Converted {
        CLI::Option* option;
        std::string text;
        long long* count;  // one of the two targets
        double* number;
    };
    CLI::Option* add(CLI::App& on, const std::string& names, Converted entry,
                     const std::string& description, const std::string& typeName, bool showDefault,
                     const std::string& shown);
    bool convertAll(std::string& message);

    CLI::App& app;
    std::deque<Converted> converted;  // a deque keeps the texts in place as it grows
};

#endif
