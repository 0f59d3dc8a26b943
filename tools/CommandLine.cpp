#include "CommandLine.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <system_error>
#include <vector>

#include "util/MessageText.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The options of app and of the subcommands it parsed, to find the one a parse error is about.
void collectOptions(const CLI::App& app, std::vector<const CLI::Option*>& options) {
    for (const CLI::Option* option : app.get_options()) options.push_back(option);
    for (const CLI::App* sub : app.get_subcommands()) collectOptions(*sub, options);
}

// The parser's own text as the rest of a one-line message: its first line, lower case at the
// start of a sentence ("The following argument..." becomes "the following argument...", "A
// subcommand is required" "a subcommand is required").
std::string parserText(const std::string& what) {
    std::string text = what.substr(0, what.find('\n'));
    if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' &&
        ((text[1] >= 'a' && text[1] <= 'z') || text[1] == ' ')) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::string CommandLine::givenTooOften(const std::string& option, std::size_t times) {
    return "Error: " + option + " given " +
           (times == 2 ? std::string("twice") : std::to_string(times) + " times");
}

// A count is digits with an optional fraction and exponent whose value is a whole number: the
// digits are shifted by the exponent as text, so "9007199254740993" and "1.5e3" are exact where
// a double would round.
bool CommandLine::toCount(const std::string& option, const std::string& text, long long& value,
                          std::string& message) {
    auto refuse = [&](const char* expected) {
        message =
            "Error: " + option + " expects " + expected + ", found " + MessageText::quoted(text);
        return false;
    };
    std::size_t i = 0;
    const std::size_t n = text.size();
    std::string digits;
    long long fraction = 0;
    for (; i < n && isDigit(text[i]); ++i) digits += text[i];
    if (i < n && text[i] == '.') {
        for (++i; i < n && isDigit(text[i]); ++i, ++fraction) digits += text[i];
    }
    if (digits.empty()) return refuse("a whole number");
    long long exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        if (i == n) return refuse("a whole number");
        for (; i < n && isDigit(text[i]); ++i) {
            // beyond this the count is 0 or far too large either way
            if (exponent < 100000) exponent = 10 * exponent + (text[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    if (i != n) return refuse("a whole number");
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        value = 0;
        return true;
    }
    long long shift = exponent - fraction;
    // Trailing zeros carry no digit of the value: drop them into the shift.
    const std::size_t last = digits.find_last_not_of('0');
    shift += static_cast<long long>(digits.size() - 1 - last);
    std::string whole = digits.substr(first, last + 1 - first);
    if (shift < 0) return refuse("a whole number");
    if (static_cast<long long>(whole.size()) + shift > 19) {
        return refuse("a whole number below 2^63");
    }
    whole.append(static_cast<std::size_t>(shift), '0');
    const char* end = whole.data() + whole.size();
    const std::from_chars_result r = std::from_chars(whole.data(), end, value);
    if (r.ec != std::errc() || r.ptr != end) return refuse("a whole number below 2^63");
    return true;
}

bool CommandLine::toNumber(const std::string& option, const std::string& text, double& value,
                           std::string& message) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    double read = 0.0;
    const std::from_chars_result r =
        begin != end && *begin != '+' ? std::from_chars(begin, end, read)
                                      : std::from_chars_result{begin, std::errc::invalid_argument};
    if (r.ec != std::errc() || r.ptr != end || !std::isfinite(read)) {
        message = "Error: " + option + " expects a number, found " + MessageText::quoted(text);
        return false;
    }
    value = read;
    return true;
}

CLI::Option* CommandLine::add(CLI::App& on, const std::string& names, Converted entry,
                              const std::string& description, const std::string& typeName,
                              bool showDefault, const std::string& shown) {
    converted.push_back(std::move(entry));
    Converted& c = converted.back();
    c.option = on.add_option(names, c.text, description)->type_name(typeName);
    if (showDefault) c.option->default_str(shown);
    return c.option;
}

CLI::Option* CommandLine::addCount(CLI::App& on, const std::string& names, long long& value,
                                   const std::string& description, bool showDefault) {
    return add(on, names, Converted{nullptr, std::string(), &value, nullptr}, description, "N",
               showDefault, std::to_string(value));
}

CLI::Option* CommandLine::addNumber(CLI::App& on, const std::string& names, double& value,
                                    const std::string& description, bool showDefault) {
    char shown[32];
    const std::to_chars_result r = std::to_chars(shown, shown + sizeof shown, value);
    return add(on, names, Converted{nullptr, std::string(), nullptr, &value}, description, "X",
               showDefault, std::string(shown, r.ptr));
}

bool CommandLine::convertAll(std::string& message) {
    for (Converted& c : converted) {
        if (c.option->count() == 0) continue;
        const std::string name = c.option->get_name();
        if (c.count != nullptr ? !toCount(name, c.text, *c.count, message)
                               : !toNumber(name, c.text, *c.number, message)) {
            return false;
        }
    }
    return true;
}

int CommandLine::parse(int argc, const char* const* argv) {
    std::string message;
    try {
        app.parse(argc, argv);
        if (convertAll(message)) return -1;
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ArgumentMismatch& e) {
        // A single-valued option given again: the parser says only "At Most 1 required".
        std::vector<const CLI::Option*> options;
        collectOptions(app, options);
        message = "Error: " + parserText(e.what());
        for (const CLI::Option* option : options) {
            if (option->get_items_expected_max() == 1 && option->count() > 1) {
                message = givenTooOften(option->get_name(), option->count());
                break;
            }
        }
    } catch (const CLI::ParseError& e) {
        message = "Error: " + parserText(e.what());
    }
    std::cerr << message << std::endl;
    return 2;
}
