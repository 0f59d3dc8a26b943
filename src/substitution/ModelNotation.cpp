/*
 * Translates between the text of a --model option and a ModelNotation, and spreads a flat list of
 * parameter values over the arrays a SubstitutionModel takes. parse walks one string_view from
 * left to right: first the model name, then optional braces, then +TERMs until nothing is left,
 * and it builds the parameter list only after the last term, so the order of terms in the input
 * does not affect the order of parameters. text() writes that list back, while
 * setEmpiricalFrequencies and modelInputs find their entries in it by position. All of them depend
 * on the same layout: exchangeabilities first, then four frequencies, then alpha and pinv.
 */
#include "substitution/ModelNotation.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "util/MessageText.h"

namespace {

using Family = SubstitutionModel::Family;

// One accepted spelling and the family it selects; several spellings may share a family.
struct Name {
    const char* text;
    Family family;
};
// The spellings must be in upper case, because parse raises the typed name to upper case before
// comparing: TrN is found as TRN.
const Name kNames[] = {{"JC", Family::kJC},     {"JC69", Family::kJC},  {"F81", Family::kF81},
                       {"K80", Family::kK80},   {"K2P", Family::kK80},  {"HKY", Family::kHKY},
                       {"HKY85", Family::kHKY}, {"TN93", Family::kTN93}, {"TN", Family::kTN93},
                       {"TRN", Family::kTN93},  {"GTR", Family::kGTR}};

// The exchangeability parameters of each family that the braces after its name may fix.
std::vector<std::string> rateNames(Family family) {
    // The order and number of these names are a contract: parse matches brace values to them by
    // index, and text() and setEmpiricalFrequencies use their count to find where the frequencies
    // start. GTR lists five, since rate_GT is the fixed reference and cannot be given in braces.
    // JC and F81 have none.
    switch (family) {
        case Family::kK80:
        case Family::kHKY:
            return {"kappa"};
        case Family::kTN93:
            return {"kappa_AG", "kappa_CT"};
        case Family::kGTR:
            return {"rate_AC", "rate_AG", "rate_AT", "rate_CG", "rate_CT"};
        default:
            return {};
    }
}

// In the order A, C, G, T, which the values of +F{...} and the frequency array of modelInputs
// share.
const char* kFrequencyNames[4] = {"freq_A", "freq_C", "freq_G", "freq_T"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// True for an empty text as well, which is what lets a bare +G through as a Gamma term.
bool allDigits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}
// Handles ASCII letters without consulting the locale, so a name reads the same everywhere.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The result is a view into the same characters, not a copy, so it is valid only as long as the
// caller's text is.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The text as a message shows it: on one line, control bytes as \xhh.
std::string shown(std::string_view text) { return MessageText::controlBytesEscaped(text); }

void appendNumber(std::string& out, double v) {
    char buffer[32];
    // to_chars without a precision writes the shortest decimal form that reads back to the same
    // double. That takes at most 24 characters, so the buffer suffices and the error code need not
    // be looked at.
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}
std::string number(double v) {
    std::string s;
    appendNumber(s, v);
    return s;
}

std::string joined(const std::vector<std::string>& items, const char* separator = ", ") {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

std::string plural(std::size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Reads "{v1,v2,...}" at the start of rest, if there is a brace there: the numbers into values,
// rest moved past the closing brace. False with a message when the braces are not closed or a
// value is not a number.
bool readBraces(std::string_view& rest, const std::string& owner, bool& present,
                std::vector<double>& values, std::string& message) {
    // Without a brace this succeeds, leaves rest where it was and empties values, so nothing from
    // an earlier term carries over into the next.
    present = !rest.empty() && rest.front() == '{';
    values.clear();
    if (!present) return true;
    const std::size_t close = rest.find('}');
    if (close == std::string_view::npos) {
        message = "expected } after the values of " + owner;
        return false;
    }
    // The text between the braces. For {} it is empty, and the loop below still looks at one item,
    // so empty braces are reported as value 1 being (empty) instead of passing as no values.
    std::string_view list = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    std::size_t position = 0;
    while (true) {
        const std::size_t comma = list.find(',', position);
        // Spaces around a value are dropped, so { 1, 2 } reads as two numbers. A trailing comma
        // leaves an empty last item, which is refused.
        const std::string_view item = trimmed(
            list.substr(position, comma == std::string_view::npos ? std::string_view::npos : comma - position));
        double v = 0.0;
        const char* end = item.data() + item.size();
        const auto result = std::from_chars(item.data(), end, v);
        // The number must use up the whole item, so 2x fails. from_chars also accepts inf and nan,
        // hence the separate test for finiteness; 1e999 fails through the error code.
        if (item.empty() || result.ec != std::errc() || result.ptr != end || !std::isfinite(v)) {
            message = "value " + std::to_string(values.size() + 1) + " of " + owner +
                      " is not a finite number: " + (item.empty() ? std::string("(empty)") : shown(item));
            return false;
        }
        values.push_back(v);
        if (comma == std::string_view::npos) break;
        position = comma + 1;
    }
    return true;
}

}  // namespace

std::optional<ModelNotation> ModelNotation::parse(std::string_view text, std::string& result) {
    const std::string_view whole = trimmed(text);
    const std::string prefix = "--model " + shown(whole) + ": ";
    std::string message;
    // Sets the caller's message and gives the empty optional in one step, so each error below can
    // be a single return.
    auto fail = [&](const std::string& what) -> std::optional<ModelNotation> {
        result = prefix + what;
        return std::nullopt;
    };

    // From here on rest is the unread tail of whole; the error for a missing + relies on this to
    // work out what was already read.
    std::string_view rest = whole;
    std::size_t nameEnd = 0;
    while (nameEnd < rest.size() && isAlnum(rest[nameEnd])) ++nameEnd;
    std::string name;
    // The name is the longest run of letters and digits, so HKY85 is taken whole and GTRG4 is an
    // unknown model, not GTR with a Gamma term.
    for (char c : rest.substr(0, nameEnd)) name += upper(c);
    const Name* found = nullptr;
    for (const Name& n : kNames) {
        if (name == n.text) found = &n;
    }
    if (found == nullptr) {
        if (name.empty()) return fail("expected a model name such as HKY or GTR+G4");
        return fail("unknown model " + std::string(rest.substr(0, nameEnd)) +
                    " (known: JC, F81, K80, HKY, TN93, GTR; also JC69, K2P, HKY85, TN, TrN)");
    }
    rest.remove_prefix(nameEnd);

    ModelNotation notation;
    notation.family_ = found->family;
    const Family family = found->family;
    const char* familyName = SubstitutionModel::name(family);
    const std::vector<std::string> rates = rateNames(family);

    bool present = false;
    std::vector<double> values;
    if (!readBraces(rest, familyName, present, values, message)) return fail(message);
    std::vector<Parameter> rateParameters;
    // Names starting with k are the kappas, which start at 2; the rate_ names start at 1. These
    // are starting values until braces fix them.
    for (const std::string& r : rates) rateParameters.push_back({r, true, r[0] == 'k' ? 2.0 : 1.0});
    if (present) {
        if (rates.empty()) return fail(std::string(familyName) + " takes no values in braces");
        // Braces fix all of a family's parameters or none. text() relies on this when it looks at
        // the first parameter alone.
        if (values.size() != rates.size()) {
            const std::string what = family == Family::kGTR
                                         ? "AC, AG, AT, CG, CT relative to GT = 1"
                                         : joined(rates);
            return fail(std::string(familyName) + "{...} expects " + plural(rates.size(), "value") +
                        " (" + what + "), got " + std::to_string(values.size()));
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!(values[i] > 0.0))
                return fail(rates[i] + " must be > 0, got " + number(values[i]));
            rateParameters[i] = {rates[i], false, values[i]};
        }
    }
    // Added after the braces are handled, so that the five brace values line up with the first
    // five entries. It makes GTR's list six long, which moves freq_A to index 6.
    if (family == Family::kGTR) rateParameters.push_back({"rate_GT", false, 1.0});

    const bool equalByFamily = family == Family::kJC || family == Family::kK80;
    notation.frequencies_ = equalByFamily ? Frequencies::kEqual : Frequencies::kEstimated;
    double fixedFrequencies[4] = {0.25, 0.25, 0.25, 0.25};
    bool seenF = false, seenG = false, seenI = false;
    double alpha = 1.0, pinv = 0.1;
    bool alphaFixed = false, pinvFixed = false;
    while (!rest.empty()) {
        // Spaces between terms are not skipped, so a blank after the name ends up here. For
        // HKY-G4, three of six characters are unread, and the message names HKY as read and -G4 as
        // found.
        if (rest.front() != '+')
            return fail("expected +TERM after " + shown(whole.substr(0, whole.size() - rest.size())) +
                        ", found " + shown(trimmed(rest)));
        rest.remove_prefix(1);
        std::size_t termEnd = 0;
        while (termEnd < rest.size() && isAlnum(rest[termEnd])) ++termEnd;
        // Unlike the model name, a term keeps its case, so +g4 is unknown. It is empty after a
        // lone +, which the tests below send to the unknown-term message.
        const std::string term(rest.substr(0, termEnd));
        rest.remove_prefix(termEnd);
        const std::string shownTerm = "+" + shown(term);
        // The braces are read before the term is recognised, so a malformed value is reported
        // ahead of an unknown or repeated term.
        if (!readBraces(rest, shownTerm, present, values, message)) return fail(message);
        if (term == "F" || term == "FQ" || term == "FO") {
            if (seenF) return fail("a frequency term (+F, +FQ, +FO) given twice");
            seenF = true;
            if (term != "F" && present) return fail(shownTerm + " takes no values in braces");
            Frequencies chosen = term == "FQ" ? Frequencies::kEqual
                                 : term == "FO" ? Frequencies::kEstimated
                                                : (present ? Frequencies::kFixed : Frequencies::kEmpirical);
            if (present) {
                if (values.size() != 4)
                    return fail("+F{...} expects 4 values (A, C, G, T), got " + std::to_string(values.size()));
                double sum = 0.0;
                for (int i = 0; i < 4; ++i) {
                    if (!(values[i] > 0.0))
                        return fail(std::string("frequencies must be > 0, got ") + number(values[i]) +
                                    " for " + "ACGT"[i]);
                    sum += values[i];
                }
                // The values are kept as given, not rescaled: 0.3, 0.3, 0.2, 0.2 passes, while
                // 0.3, 0.3, 0.2, 0.1 sums to 0.9 and is refused.
                if (!(std::fabs(sum - 1.0) <= 1e-6))
                    return fail("frequencies must sum to 1 (within 1e-6), these sum to " + number(sum));
                for (int i = 0; i < 4; ++i) fixedFrequencies[i] = values[i];
            }
            // For JC and K80 the term has passed the same checks as for other families, but
            // frequencies_ stays kEqual. A term other than +FQ leaves a note instead of an error.
            if (equalByFamily) {
                if (chosen != Frequencies::kEqual)
                    notation.note_ = std::string("--model ") + shown(whole) + ": " + familyName +
                                     " has equal base frequencies, so " + shownTerm +
                                     " changes nothing (as in IQ-TREE); " +
                                     (family == Family::kJC ? "F81" : "HKY") +
                                     " is the same model with unequal ones";
                for (double& f : fixedFrequencies) f = 0.25;
            } else {
                notation.frequencies_ = chosen;
            }
        } else if (term == "I") {
            if (seenI) return fail("+I given twice");
            seenI = true;
            if (present) {
                if (values.size() != 1)
                    return fail("+I{...} expects 1 value (the proportion of invariable sites), got " +
                                std::to_string(values.size()));
                // Zero is allowed; one is not, as it would leave no proportion for the variable
                // sites.
                if (!(values[0] >= 0.0 && values[0] < 1.0))
                    return fail("+I{p} needs p in [0,1), got " + number(values[0]));
                pinv = values[0];
                pinvFixed = true;
            }
        } else if (!term.empty() && term[0] == 'G' && allDigits(std::string_view(term).substr(1))) {
            if (seenG) return fail("+G given twice");
            seenG = true;
            int k = 4;
            if (term.size() > 1) {
                const auto read = std::from_chars(term.data() + 1, term.data() + term.size(), k);
                // On overflow from_chars leaves k at its default of 4, which would pass as valid.
                // Zero makes the range check below refuse it.
                if (read.ec != std::errc()) k = 0;  // far too many digits
            }
            if (k < 2 || k > 16)
                return fail("+G takes 2 to 16 categories, got " + term.substr(1));
            notation.gammaCategories_ = k;
            if (present) {
                if (values.size() != 1)
                    return fail(shownTerm + "{...} expects 1 value (the Gamma shape alpha), got " +
                                std::to_string(values.size()));
                if (!(values[0] > 0.0)) return fail("the Gamma shape alpha must be > 0, got " + number(values[0]));
                alpha = values[0];
                alphaFixed = true;
            }
        } else {
            return fail("unknown term " + shownTerm +
                        " (known: +F, +FQ, +FO, +F{a,c,g,t}, +I, +G, +Gk with k from 2 to 16; in upper case, as IQ-TREE writes them)");
        }
    }
    notation.invariableSites_ = seenI;

    // The list is put together here in its fixed order, whatever the order of terms: HKY+I+G4
    // gives kappa, four frequencies, alpha, pinv.
    notation.parameters_ = rateParameters;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < 4; ++i) {
        switch (notation.frequencies_) {
            case Frequencies::kEqual:
                notation.parameters_.push_back({kFrequencyNames[i], false, 0.25});
                break;
            case Frequencies::kEstimated:
                notation.parameters_.push_back({kFrequencyNames[i], true, 0.25});
                break;
            case Frequencies::kEmpirical:
                // Not estimated, yet not known either: NaN marks the value as pending until the
                // alignment's counts are filled in.
                notation.parameters_.push_back({kFrequencyNames[i], false, nan});
                break;
            case Frequencies::kFixed:
                notation.parameters_.push_back({kFrequencyNames[i], false, fixedFrequencies[i]});
                break;
        }
    }
    if (seenG) notation.parameters_.push_back({"alpha", !alphaFixed, alpha});
    if (seenI) notation.parameters_.push_back({"pinv", !pinvFixed, pinv});
    // A message left from an earlier call does not survive a success.
    result.clear();
    return notation;
}

std::string ModelNotation::text() const {
    std::string out = SubstitutionModel::name(family_);
    const std::size_t rates = rateNames(family_).size();
    // The size test comes first because for JC and F81 the first parameter is freq_A, not a rate.
    if (rates > 0 && !parameters_[0].estimated) {
        out += '{';
        for (std::size_t i = 0; i < rates; ++i) {
            if (i > 0) out += ',';
            appendNumber(out, parameters_[i].value);
        }
        out += '}';
    }
    // The index of freq_A: 0 for F81, 1 for HKY, 2 for TN93, and 5 + 1 = 6 for GTR because of
    // rate_GT.
    const std::size_t firstFrequency = rates + (family_ == SubstitutionModel::Family::kGTR ? 1 : 0);
    const bool equalByFamily =
        family_ == SubstitutionModel::Family::kJC || family_ == SubstitutionModel::Family::kK80;
    // JC and K80 get no frequency term, since theirs cannot vary. For the others the term is
    // written even when the user left it out, so HKY comes back as HKY+FO.
    if (!equalByFamily) {
        switch (frequencies_) {
            case Frequencies::kEqual:
                out += "+FQ";
                break;
            case Frequencies::kEstimated:
                out += "+FO";
                break;
            case Frequencies::kEmpirical:
                // Written without numbers even once the frequencies are filled in, so reading it
                // back gives an empirical notation whose values are pending again.
                out += "+F";
                break;
            case Frequencies::kFixed:
                out += "+F{";
                for (std::size_t i = 0; i < 4; ++i) {
                    if (i > 0) out += ',';
                    appendNumber(out, parameters_[firstFrequency + i].value);
                }
                out += '}';
                break;
        }
    }
    for (const Parameter& p : parameters_) {
        if (p.name == "pinv") {
            out += "+I";
            if (!p.estimated) {
                out += '{';
                appendNumber(out, p.value);
                out += '}';
            }
        }
    }
    for (const Parameter& p : parameters_) {
        if (p.name == "alpha") {
            out += "+G" + std::to_string(gammaCategories_);
            if (!p.estimated) {
                out += '{';
                appendNumber(out, p.value);
                out += '}';
            }
        }
    }
    return out;
}

void ModelNotation::setEmpiricalFrequencies(const double frequencies[4]) {
    // Does nothing for other notations, so fixed or estimated values are not overwritten.
    // frequencies_ stays kEmpirical, so a later call replaces the values again.
    if (frequencies_ != Frequencies::kEmpirical) return;
    const std::size_t first = rateNames(family_).size() + (family_ == SubstitutionModel::Family::kGTR ? 1 : 0);
    for (std::size_t i = 0; i < 4; ++i) parameters_[first + i].value = frequencies[i];
}

// Reads values front to back with one running index, so they must follow the order of parameters()
// and reach at least through freq_T; alpha and pinv behind them are not read. The
// exchangeabilities are in the order AC, AG, AT, CG, CT, GT.
void ModelNotation::modelInputs(const double* values, double exchangeabilities[6],
                                double frequencies[4]) const {
    for (int i = 0; i < 6; ++i) exchangeabilities[i] = 1.0;
    std::size_t next = 0;
    switch (family_) {
        case SubstitutionModel::Family::kK80:
        case SubstitutionModel::Family::kHKY:
            // Entries 1 and 4 are AG and CT, the transitions, which share one kappa here: a kappa
            // of 2 gives 1, 2, 1, 1, 2, 1.
            exchangeabilities[1] = exchangeabilities[4] = values[next++];
            break;
        case SubstitutionModel::Family::kTN93:
            exchangeabilities[1] = values[next++];
            exchangeabilities[4] = values[next++];
            break;
        case SubstitutionModel::Family::kGTR:
            // Takes six values, including rate_GT from the list, although the braces of GTR hold
            // five.
            for (int i = 0; i < 6; ++i) exchangeabilities[i] = values[next++];
            break;
        default:
            break;
    }
    // next now stands at freq_A for every family: 0, 1, 2 or 6 values have been consumed.
    for (int i = 0; i < 4; ++i) frequencies[i] = values[next++];
}
