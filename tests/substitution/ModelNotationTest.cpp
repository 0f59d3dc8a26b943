/*
 * Checks how a model string such as HKY{4}+F+G8 is read, written back and turned into the numeric
 * inputs of a substitution model. Accepted strings go through parse, are compared by family,
 * frequency kind, rate categories and flattened parameter list, and their canonical text is then
 * parsed a second time. A further test passes the parsed values through modelInputs into
 * SubstitutionModel::setParameters. The last test holds rejected strings to the exact wording of
 * their messages. The cases sit in tables inside each test, so a new notation usually needs only a
 * new row.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "substitution/ModelNotation.h"
#include "substitution/SubstitutionModel.h"

namespace {

using Family = SubstitutionModel::Family;
using Frequencies = ModelNotation::Frequencies;

// The parameters as "name=value" (fixed) or "name~value" (estimated, from that value), in order.
std::string listed(const ModelNotation& m) {
    std::string out;
    for (const ModelNotation::Parameter& p : m.parameters()) {
        if (!out.empty()) out += ' ';
        out += p.name + (p.estimated ? "~" : "=");
        // to_chars writes the shortest digits that read back as the same double, at most 24
        // characters, so 32 are enough. It adds no terminating zero, which is why the end of the
        // text comes from the returned ptr. The value 4.0 comes out as 4 and 1e-3 as 0.001, the
        // forms the expected strings use.
        char buffer[32];
        out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, p.value).ptr);
    }
    return out;
}

// These stay plain C strings, so the table rows wrap one operand in std::string before joining
// them with +.
const char* const kEqual = "freq_A=0.25 freq_C=0.25 freq_G=0.25 freq_T=0.25";
const char* const kEstimated = "freq_A~0.25 freq_C~0.25 freq_G~0.25 freq_T~0.25";

TEST(ModelNotation, ReadsIqTreeNotation) {
    struct Case {
        const char* text;
        Family family;
        Frequencies frequencies;
        // 1 when there is no +G term, 4 for a +G without a number.
        int categories;
        bool invariable;
        // In the form listed() gives. Comparing text also lets a row expect nan, as HKY85+F+G8
        // does before any empirical frequencies are set; comparing the doubles would fail, since
        // NaN is unequal to itself.
        std::string parameters;
        const char* canonical;
    } cases[] = {
        {"JC", Family::kJC, Frequencies::kEqual, 1, false, kEqual, "JC"},
        {"jc69+G", Family::kJC, Frequencies::kEqual, 4, false, kEqual + std::string(" alpha~1"), "JC+G4"},
        {"F81", Family::kF81, Frequencies::kEstimated, 1, false, kEstimated, "F81+FO"},
        {"K2P{3}", Family::kK80, Frequencies::kEqual, 1, false, "kappa=3 " + std::string(kEqual), "K80{3}"},
        {"HKY85+F+G8", Family::kHKY, Frequencies::kEmpirical, 8, false,
         "kappa~2 freq_A=nan freq_C=nan freq_G=nan freq_T=nan alpha~1", "HKY+F+G8"},
        {"HKY{4.0}+F{0.35,0.15,0.2,0.3}+I{0.25}+G4{0.5}", Family::kHKY, Frequencies::kFixed, 4, true,
         "kappa=4 freq_A=0.35 freq_C=0.15 freq_G=0.2 freq_T=0.3 alpha=0.5 pinv=0.25",
         "HKY{4}+F{0.35,0.15,0.2,0.3}+I{0.25}+G4{0.5}"},
        {"TN93{2.0,3.0}", Family::kTN93, Frequencies::kEstimated, 1, false,
         "kappa_AG=2 kappa_CT=3 " + std::string(kEstimated), "TN93{2,3}+FO"},
        {"trn+FQ", Family::kTN93, Frequencies::kEqual, 1, false, "kappa_AG~2 kappa_CT~2 " + std::string(kEqual),
         "TN93+FQ"},
        {"GTR+G4+I", Family::kGTR, Frequencies::kEstimated, 4, true,
         "rate_AC~1 rate_AG~1 rate_AT~1 rate_CG~1 rate_CT~1 rate_GT=1 " + std::string(kEstimated) +
             " alpha~1 pinv~0.1",
         "GTR+FO+I+G4"},
        {"GTR+I+G4", Family::kGTR, Frequencies::kEstimated, 4, true,
         "rate_AC~1 rate_AG~1 rate_AT~1 rate_CG~1 rate_CT~1 rate_GT=1 " + std::string(kEstimated) +
             " alpha~1 pinv~0.1",
         "GTR+FO+I+G4"},
        {" Gtr{1.2, 4.1 ,0.7,0.9,5.3}+G16{1e-3}+I{0}+FO ", Family::kGTR, Frequencies::kEstimated, 16, true,
         "rate_AC=1.2 rate_AG=4.1 rate_AT=0.7 rate_CG=0.9 rate_CT=5.3 rate_GT=1 " + std::string(kEstimated) +
             " alpha=0.001 pinv=0",
         "GTR{1.2,4.1,0.7,0.9,5.3}+FO+I{0}+G16{0.001}"},
        {"hky+G2+FO", Family::kHKY, Frequencies::kEstimated, 2, false,
         "kappa~2 " + std::string(kEstimated) + " alpha~1", "HKY+FO+G2"},
        // IQ-TREE keeps JC and K80 at equal frequencies whatever the frequency term
        {"K80+F", Family::kK80, Frequencies::kEqual, 1, false, "kappa~2 " + std::string(kEqual), "K80"},
        {"JC+F{0.1,0.2,0.3,0.4}", Family::kJC, Frequencies::kEqual, 1, false, kEqual, "JC"},
    };
    for (const Case& c : cases) {
        // Starts non-empty so that the check below proves a successful parse clears the message
        // and doesn't merely leave it alone.
        std::string message = "stale";
        const std::optional<ModelNotation> m = ModelNotation::parse(c.text, message);
        // Stops the test here on failure, because the lines below dereference m.
        ASSERT_TRUE(m.has_value()) << c.text << ": " << message;
        EXPECT_EQ(message, "");
        EXPECT_EQ(m->family(), c.family) << c.text;
        EXPECT_EQ(m->frequencies(), c.frequencies) << c.text;
        EXPECT_EQ(m->gammaCategories(), c.categories) << c.text;
        EXPECT_EQ(m->invariableSites(), c.invariable) << c.text;
        EXPECT_EQ(listed(*m), c.parameters) << c.text;
        EXPECT_EQ(m->text(), c.canonical) << c.text;
        // A search for +F also finds +FQ and +FO, so a JC or K80 row with one of those would be
        // expected to carry a note as well. In this table only K80+F and JC+F{0.1,0.2,0.3,0.4}
        // match.
        const bool ignoredTerm = std::string(c.text).find("+F") != std::string::npos &&
                                 (c.family == Family::kJC || c.family == Family::kK80);
        EXPECT_EQ(m->note().empty(), !ignoredTerm) << c.text;
        // The canonical text has to be a fixed point: reading it again gives the same parameters,
        // the same fixed or estimated marks and the same text.
        const std::optional<ModelNotation> again = ModelNotation::parse(m->text(), message);
        ASSERT_TRUE(again.has_value()) << m->text();
        EXPECT_EQ(listed(*again), listed(*m));
        EXPECT_EQ(again->text(), m->text());
    }
}

TEST(ModelNotation, NoteOfAFrequencyTermThatChangesNothing) {
    std::string message;
    const std::optional<ModelNotation> m = ModelNotation::parse("K80+F+G4", message);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->note(),
              "--model K80+F+G4: K80 has equal base frequencies, so +F changes nothing (as in "
              "IQ-TREE); HKY is the same model with unequal ones");
}

// What the sampler does with a notation: values in the order of parameters() give the inputs of
// a SubstitutionModel of the family, which accepts them.
TEST(ModelNotation, ParametersGiveTheSubstitutionModelsInputs) {
    struct Case {
        const char* text;
        // In the order AC, AG, AT, CG, CT, GT. Kappa goes to AG and CT, so HKY{4} gives
        // 1,4,1,1,4,1, while TN93{2,3} puts 2 at AG and 3 at CT.
        double exchangeabilities[6];
        double frequencies[4];
    } cases[] = {
        {"JC", {1, 1, 1, 1, 1, 1}, {0.25, 0.25, 0.25, 0.25}},
        {"K80{3}", {1, 3, 1, 1, 3, 1}, {0.25, 0.25, 0.25, 0.25}},
        {"HKY{4}+F{0.35,0.15,0.2,0.3}", {1, 4, 1, 1, 4, 1}, {0.35, 0.15, 0.2, 0.3}},
        {"HKY{4}+F", {1, 4, 1, 1, 4, 1}, {0.1, 0.2, 0.3, 0.4}},  // after setEmpiricalFrequencies
        {"TN93{2,3}+FQ", {1, 2, 1, 1, 3, 1}, {0.25, 0.25, 0.25, 0.25}},
        {"GTR{1.2,4.1,0.7,0.9,5.3}+G4", {1.2, 4.1, 0.7, 0.9, 5.3, 1}, {0.25, 0.25, 0.25, 0.25}},
    };
    // Differs from the frequencies of every other row, so a row that wrongly took these values
    // would fail.
    const double empirical[4] = {0.1, 0.2, 0.3, 0.4};
    for (const Case& c : cases) {
        std::string message;
        std::optional<ModelNotation> m = ModelNotation::parse(c.text, message);
        ASSERT_TRUE(m.has_value()) << message;
        // Called for every row, though only HKY{4}+F expects the values; the others must keep
        // their own. It has to come before the values are collected, since empirical frequencies
        // are nan until then.
        m->setEmpiricalFrequencies(empirical);
        std::vector<double> values;
        for (const ModelNotation::Parameter& p : m->parameters()) values.push_back(p.value);
        double r[6], pi[4];
        // Takes the values by position, so they must be in the order of parameters(), fixed ones
        // included.
        m->modelInputs(values.data(), r, pi);
        // Exact equality without a tolerance: the expected numbers are the same decimal literals
        // as in the text, so parsing and copying must not change a bit.
        EXPECT_EQ(std::vector<double>(r, r + 6), std::vector<double>(c.exchangeabilities, c.exchangeabilities + 6)) << c.text;
        EXPECT_EQ(std::vector<double>(pi, pi + 4), std::vector<double>(c.frequencies, c.frequencies + 4)) << c.text;
        SubstitutionModel model(m->family());
        EXPECT_TRUE(model.setParameters(r, pi)) << c.text;
    }
}

TEST(ModelNotation, MessagesSayWhatWasExpected) {
    struct Case {
        const char* text;
        // Numbers out of range are quoted in full, even the twenty digits after +G that no 64-bit
        // integer can hold.
        const char* message;  // after "--model TEXT: "
    } cases[] = {
        {"HKZ", "unknown model HKZ (known: JC, F81, K80, HKY, TN93, GTR; also JC69, K2P, HKY85, TN, TrN)"},
        {"", "expected a model name such as HKY or GTR+G4"},
        {"+G4", "expected a model name such as HKY or GTR+G4"},
        {"HKY{4,5}", "HKY{...} expects 1 value (kappa), got 2"},
        {"TN93{2}", "TN93{...} expects 2 values (kappa_AG, kappa_CT), got 1"},
        {"GTR{1,2,3,4,5,6}", "GTR{...} expects 5 values (AC, AG, AT, CG, CT relative to GT = 1), got 6"},
        {"JC{1}", "JC takes no values in braces"},
        {"HKY{0}", "kappa must be > 0, got 0"},
        {"GTR{1,2,-3,4,5}", "rate_AT must be > 0, got -3"},
        {"HKY{x}", "value 1 of HKY is not a finite number: x"},
        {"HKY{4,}", "value 2 of HKY is not a finite number: (empty)"},
        {"HKY{inf}", "value 1 of HKY is not a finite number: inf"},
        {"HKY{4", "expected } after the values of HKY"},
        {"GTR+F{0.3,0.3,0.3,0.3}", "frequencies must sum to 1 (within 1e-6), these sum to 1.2"},
        {"GTR+F{0.5,0.5,0,0}", "frequencies must be > 0, got 0 for G"},
        {"GTR+F{0.5,0.5}", "+F{...} expects 4 values (A, C, G, T), got 2"},
        {"GTR+FQ{0.25,0.25,0.25,0.25}", "+FQ takes no values in braces"},
        {"GTR+F+FQ", "a frequency term (+F, +FQ, +FO) given twice"},
        {"GTR+I{1}", "+I{p} needs p in [0,1), got 1"},
        {"GTR+I{-0.1}", "+I{p} needs p in [0,1), got -0.1"},
        {"GTR+I{0.2,0.3}", "+I{...} expects 1 value (the proportion of invariable sites), got 2"},
        {"GTR+I+I", "+I given twice"},
        {"GTR+G1", "+G takes 2 to 16 categories, got 1"},
        {"GTR+G17", "+G takes 2 to 16 categories, got 17"},
        {"GTR+G99999999999999999999", "+G takes 2 to 16 categories, got 99999999999999999999"},
        {"GTR+G4{0}", "the Gamma shape alpha must be > 0, got 0"},
        {"GTR+G{-1}", "the Gamma shape alpha must be > 0, got -1"},
        {"GTR+G4+G4", "+G given twice"},
        {"GTR+g4",
         "unknown term +g4 (known: +F, +FQ, +FO, +F{a,c,g,t}, +I, +G, +Gk with k from 2 to 16; in "
         "upper case, as IQ-TREE writes them)"},
        {"GTR+R4",
         "unknown term +R4 (known: +F, +FQ, +FO, +F{a,c,g,t}, +I, +G, +Gk with k from 2 to 16; in "
         "upper case, as IQ-TREE writes them)"},
        {"GTR G4", "expected +TERM after GTR, found G4"},
        {"GTR+G4 x", "expected +TERM after GTR+G4, found x"},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_FALSE(ModelNotation::parse(c.text, message).has_value()) << c.text;
        // The prefix repeats the text as given, so the empty string yields "--model : expected a
        // model name such as HKY or GTR+G4".
        EXPECT_EQ(message, "--model " + std::string(c.text) + ": " + c.message);
    }
}

}  // namespace
