/*
 * Turns one prior text into a parameter name and a PriorDistribution, or into a message at the
 * first thing that does not fit. The text is taken from left to right: the name before the equals
 * sign is matched with the caller's targets, the word after it with PriorDistribution's names, and
 * the bracketed list is split into numbers. The count of arguments is checked before their ranges,
 * and both before a factory is called, because the later steps index the arguments without checks.
 * Nothing is kept between calls.
 */
#include "priors/PriorParser.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "util/MessageText.h"

namespace {

using Kind = PriorDistribution::Kind;

// Spelled out instead of using std::isspace, so the answer does not depend on the locale and a
// negative char is harmless.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Covers ASCII only: a byte above 0x7f ends a distribution's name and makes a parameter's name
// invalid.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The result is a view into the same characters, so it must not outlive them. Text that is all
// blanks becomes empty.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The text as a message shows it: on one line, control bytes as \xhh.
std::string shown(std::string_view text) { return MessageText::controlBytesEscaped(text); }

std::string number(double v) {
    char buffer[32];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out;
}

// Reads the whole of text as a double in the C locale.
bool readNumber(std::string_view text, double& value) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    // Both tests are needed: "1x" parses without an error but stops at the x, while "1e999" uses
    // up the text and reports a range error.
    return result.ec == std::errc() && result.ptr == end;
}

// The check of the arguments' ranges: empty when they are fine.
std::string rangeProblem(Kind kind, const std::vector<double>& a) {
    // Asking for a.size() names gives each concentration of a Dirichlet its own. The fixed kinds
    // index a below without a check, so the count must have been verified already.
    const std::vector<std::string> names = PriorDistribution::argumentNames(kind, a.size());
    // Returns an empty string when the argument is fine. The return type is written out because
    // the two returns differ in type.
    auto positive = [&](std::size_t i) -> std::string {
        if (a[i] > 0.0) return "";
        return names[i] + " must be > 0, got " + number(a[i]);
    };
    switch (kind) {
        case Kind::kExponential:
            return positive(0);
        case Kind::kLogNormal:
        case Kind::kNormal:
            // Only the spread is limited; meanlog and mean may be zero or negative.
            return positive(1);
        case Kind::kGamma:
        case Kind::kBeta: {
            std::string p = positive(0);
            return p.empty() ? positive(1) : p;
        }
        case Kind::kUniform:
            // Equal bounds are refused as well, since the density 1 / (hi - lo) would have no
            // finite value.
            if (a[0] < a[1]) return "";
            return "lo must be < hi, got " + number(a[0]) + " and " + number(a[1]);
        case Kind::kDirichlet:
            for (std::size_t i = 0; i < a.size(); ++i) {
                std::string p = positive(i);
                if (!p.empty()) return p;
            }
            return "";
    }
    return "";
}

}  // namespace

// Each check returns through fail, so the message describes the first problem from the left, and
// later steps may rely on what earlier ones established.
PriorParser::Result PriorParser::parse(std::string_view text, const std::vector<Target>& targets) {
    const std::string_view whole = trimmed(text);
    const std::string prefix = "--prior " + shown(whole) + ": ";
    auto fail = [&](const std::string& what) { return Result{std::nullopt, prefix + what}; };
    const std::string grammar = "expected NAME=DISTRIBUTION(ARGUMENTS), as in kappa=lognormal(1,1.25)";

    // The first equals sign is the separator. One belonging to an offset comes later:
    // root_age=gamma(2,0.5,offset=10) splits after root_age.
    const std::size_t equals = whole.find('=');
    if (equals == std::string_view::npos) return fail(grammar);
    const std::string_view name = trimmed(whole.substr(0, equals));
    if (name.empty()) return fail(grammar);
    // Besides enforcing the grammar, this lets the name go into the unknown parameter message
    // without escaping.
    for (char c : name) {
        if (!isNameChar(c)) return fail(grammar);
    }
    const Target* target = nullptr;
    std::vector<std::string> known;
    // Runs to the end even after a match, to collect the names for the message. The comparison is
    // case-sensitive, and of two targets with the same name the last one wins.
    for (const Target& t : targets) {
        known.push_back(t.name);
        if (t.name == name) target = &t;
    }
    if (target == nullptr)
        return fail("unknown parameter " + std::string(name) + " (known: " + joined(known) + ")");

    std::string_view rest = trimmed(whole.substr(equals + 1));
    std::size_t nameEnd = 0;
    while (nameEnd < rest.size() && isNameChar(rest[nameEnd])) ++nameEnd;
    std::string distribution;
    for (char c : rest.substr(0, nameEnd)) distribution += lower(c);
    if (distribution.empty()) return fail(grammar);
    const Kind* kind = nullptr;
    std::vector<std::string> kindNames;
    // The loop variable has to be a reference: kind keeps its address, which stays valid because
    // the list is static.
    for (const Kind& k : PriorDistribution::kinds()) {
        kindNames.push_back(PriorDistribution::name(k));
        if (distribution == PriorDistribution::name(k)) kind = &k;
    }
    if (kind == nullptr)
        return fail("unknown distribution " + std::string(rest.substr(0, nameEnd)) +
                    " (known: " + joined(kindNames) + ")");
    rest = trimmed(rest.substr(nameEnd));
    if (rest.empty() || rest.front() != '(')
        return fail("expected ( and the arguments after " + distribution);
    // The first closing bracket ends the list, so brackets cannot be nested; a second one is
    // reported as unexpected text.
    const std::size_t close = rest.find(')');
    if (close == std::string_view::npos) return fail("expected ) after the arguments");
    if (!trimmed(rest.substr(close + 1)).empty())
        return fail("unexpected text after ): " + shown(trimmed(rest.substr(close + 1))));

    // The arguments, split at commas.
    std::vector<double> arguments;
    bool hasOffset = false;
    double offset = 0.0;
    // rest begins with the opening bracket, so the list starts at 1 and is close - 1 long: for
    // (2,0.5) close is 6 and the list is the 5 characters between.
    std::string_view list = rest.substr(1, close - 1);
    std::size_t position = 0;
    // A blank list leaves arguments empty, so empty brackets are reported as a wrong count and not
    // as a bad number.
    if (!trimmed(list).empty()) {
        while (true) {
            // An item runs to the next comma or to the end. Two commas in a row, or one at the
            // end, give an empty item, which readNumber refuses.
            const std::size_t comma = list.find(',', position);
            const std::string_view item =
                trimmed(list.substr(position, comma == std::string_view::npos ? std::string_view::npos
                                                                              : comma - position));
            std::string_view numberText = item;
            bool isOffset = false;
            const std::size_t itemEquals = item.find('=');
            if (itemEquals != std::string_view::npos) {
                // The keyword must be in lower case, unlike the distribution's name.
                if (trimmed(item.substr(0, itemEquals)) != "offset")
                    return fail("unknown named argument " + shown(item) + " (only offset= is known)");
                if (!PriorDistribution::takesOffset(*kind))
                    return fail(distribution +
                                " takes no offset= (only exponential, lognormal and gamma do)");
                if (hasOffset) return fail("offset= given twice");
                isOffset = true;
                numberText = trimmed(item.substr(itemEquals + 1));
            }
            double value = 0.0;
            std::string which = "offset";
            if (!isOffset) {
                // The position counts plain arguments only, so an offset may stand anywhere:
                // gamma(offset=10,2,0.5) still has 2 as argument 1.
                const std::size_t index = arguments.size();
                const std::vector<std::string> names = PriorDistribution::argumentNames(*kind, index + 1);
                which = "argument " + std::to_string(index + 1) + " of " + distribution;
                // A surplus argument has no name to show; its number is still checked here, and
                // the excess is found by the count check below.
                if (index < names.size()) which += " (" + names[index] + ")";
            }
            if (!readNumber(numberText, value))
                return fail(which + " is not a number: " + (item.empty() ? "(empty)" : shown(numberText)));
            // std::from_chars accepts "inf" and "nan", so they pass readNumber and have to be
            // stopped here.
            if (!std::isfinite(value)) return fail(which + " must be finite, got " + shown(numberText));
            if (isOffset) {
                hasOffset = true;
                offset = value;
            } else {
                arguments.push_back(value);
            }
            if (comma == std::string_view::npos) break;
            position = comma + 1;
        }
    }

    if (*kind == Kind::kDirichlet) {
        if (target->dimension < 2)
            return fail(target->name + " is one value; dirichlet is the prior of a block such as the frequencies");
        if (arguments.size() != target->dimension)
            return fail("dirichlet for " + target->name + " expects " +
                        std::to_string(target->dimension) + " arguments (one per component), got " +
                        std::to_string(arguments.size()));
    } else {
        if (target->dimension > 1)
            return fail(target->name + " is a block of " + std::to_string(target->dimension) +
                        " values on the simplex; its prior is dirichlet(a1,...,a" +
                        std::to_string(target->dimension) + ")");
        // With a count of 0 a Dirichlet would have no names, but only the fixed kinds reach this
        // branch, so the length is the number required.
        const std::vector<std::string> names = PriorDistribution::argumentNames(*kind, 0);
        if (arguments.size() != names.size())
            return fail(distribution + " expects " + std::to_string(names.size()) +
                        (names.size() == 1 ? " argument (" : " arguments (") + joined(names) +
                        "), got " + std::to_string(arguments.size()));
    }
    const std::string problem = rangeProblem(*kind, arguments);
    if (!problem.empty()) return fail(problem);

    // The name is a view into the caller's text; the assignment gets its own copy and can outlive
    // it.
    const std::string parameter(name);
    // The offset goes to three kinds only. For the others it is still 0 here, since the loop above
    // refuses one that is given.
    switch (*kind) {
        case Kind::kExponential:
            return {Assignment{parameter, PriorDistribution::exponential(arguments[0], offset)}, ""};
        case Kind::kLogNormal:
            return {Assignment{parameter, PriorDistribution::logNormal(arguments[0], arguments[1], offset)}, ""};
        case Kind::kGamma:
            return {Assignment{parameter, PriorDistribution::gamma(arguments[0], arguments[1], offset)}, ""};
        case Kind::kUniform:
            return {Assignment{parameter, PriorDistribution::uniform(arguments[0], arguments[1])}, ""};
        case Kind::kNormal:
            return {Assignment{parameter, PriorDistribution::normal(arguments[0], arguments[1])}, ""};
        case Kind::kBeta:
            return {Assignment{parameter, PriorDistribution::beta(arguments[0], arguments[1])}, ""};
        case Kind::kDirichlet:
            return {Assignment{parameter, PriorDistribution::dirichlet(arguments)}, ""};
    }
    return fail(grammar);
}
