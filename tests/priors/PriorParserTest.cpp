/*
 * Feeds --prior texts to PriorParser::parse and checks both outcomes: an assignment holding a
 * parameter name and a distribution, or no assignment and a message. Each test passes the same
 * target list, whose names, order and sizes reappear in the expected messages. Accepted texts are
 * compared in canonical form and parsed again from that form; refused texts are compared with the
 * whole message, so rewording a message means changing it here too. One test repeats a plain parse
 * under a locale with a decimal comma.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "priors/PriorParser.h"
#include "support/DecimalCommaLocale.h"

namespace {

// Each target is a name and its number of values: 1 for a scalar, 4 for the frequencies as a
// block. The order counts, because the unknown-parameter message lists the names in it, and so
// does the 4: it is why freqs=dirichlet(1,1,1) is refused with "got 3".
const std::vector<PriorParser::Target> kTargets = {
    {"kappa", 1}, {"alpha", 1}, {"birth_rate", 1}, {"root_age", 1}, {"freqs", 4}};

// The rows vary spacing, letter case, number notation and the place of the named argument. For
// example, exponential(offset=-2.5e1,3) must come out as exponential(3,offset=-25): the offset
// goes behind the positional argument and its exponent is written out.
TEST(PriorParser, ReadsWhatUsersType) {
    struct Case {
        const char* text;
        const char* name;
        const char* canonical;  // PriorDistribution::text of the result
    } cases[] = {
        {"kappa=lognormal(1,1.25)", "kappa", "lognormal(1,1.25)"},
        {"alpha=exponential(0.5)", "alpha", "exponential(0.5)"},
        {"birth_rate=gamma(2,0.5)", "birth_rate", "gamma(2,0.5)"},
        {"freqs=dirichlet(1,1,1,1)", "freqs", "dirichlet(1,1,1,1)"},
        {"  kappa = LogNormal ( 1 , 1.25 )  ", "kappa", "lognormal(1,1.25)"},
        {"root_age=gamma(2, 0.5, offset = 10)", "root_age", "gamma(2,0.5,offset=10)"},
        {"root_age=exponential(offset=-2.5e1,3)", "root_age", "exponential(3,offset=-25)"},
        {"kappa=uniform(-1e-3,2E2)", "kappa", "uniform(-0.001,200)"},
        {"kappa=normal(0,1)", "kappa", "normal(0,1)"},
        {"alpha=beta(0.5,2)", "alpha", "beta(0.5,2)"},
    };
    for (const Case& c : cases) {
        const PriorParser::Result r = PriorParser::parse(c.text, kTargets);
        // Fatal, since the lines below dereference the optional; a failure ends the test and
        // leaves the later rows unrun.
        ASSERT_TRUE(r.assignment.has_value()) << c.text << ": " << r.message;
        EXPECT_EQ(r.message, "");
        EXPECT_EQ(r.assignment->name, c.name);
        EXPECT_EQ(r.assignment->distribution.text(), c.canonical);
        // the canonical text reads back to the same prior
        const PriorParser::Result again =
            PriorParser::parse(std::string(c.name) + "=" + c.canonical, kTargets);
        ASSERT_TRUE(again.assignment.has_value());
        // Compared as exact doubles, without a tolerance, so the canonical text has to carry
        // enough digits: -1e-3 written as -0.001 must read back to the very same value.
        EXPECT_EQ(again.assignment->distribution.arguments(), r.assignment->distribution.arguments());
        EXPECT_EQ(again.assignment->distribution.offset(), r.assignment->distribution.offset());
    }
}

TEST(PriorParser, NumbersIgnoreTheLocale) {
    // Declared before the parse and alive until the test ends. Under such a locale strtod would
    // stop at the point of 1.5 and give 1, so a parser that leaned on it would fail here.
    testing_support::DecimalCommaLocale locale;
    if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma is installed";
    const PriorParser::Result r = PriorParser::parse("kappa=lognormal(1.5,0.25)", kTargets);
    ASSERT_TRUE(r.assignment.has_value()) << r.message;
    EXPECT_EQ(r.assignment->distribution.arguments(), (std::vector<double>{1.5, 0.25}));
}

// Every message starts with --prior, the given text and a colon. An empty argument still counts:
// lognormal(1,) is told that argument 2 is not a number, not that it got 1. inf is refused as not
// finite, but 1e400 as not a number. In the last row control characters are shown as \x0a and
// \x01, and the newline before 1.25 is dropped from the quoted argument.
TEST(PriorParser, MessagesSayWhatWasExpected) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"kappa=lognormal(1)",
         "--prior kappa=lognormal(1): lognormal expects 2 arguments (meanlog, sdlog), got 1"},
        {"alpha=exponential(1,2)",
         "--prior alpha=exponential(1,2): exponential expects 1 argument (mean), got 2"},
        {"kappa=lognorm(1,1)",
         "--prior kappa=lognorm(1,1): unknown distribution lognorm (known: exponential, "
         "lognormal, gamma, uniform, normal, beta, dirichlet)"},
        {"kapa=lognormal(1,1)",
         "--prior kapa=lognormal(1,1): unknown parameter kapa (known: kappa, alpha, birth_rate, "
         "root_age, freqs)"},
        {"kappa=normal(0,0)", "--prior kappa=normal(0,0): sd must be > 0, got 0"},
        {"kappa=lognormal(1,-2)", "--prior kappa=lognormal(1,-2): sdlog must be > 0, got -2"},
        {"kappa=uniform(3,1)", "--prior kappa=uniform(3,1): lo must be < hi, got 3 and 1"},
        {"kappa=uniform(1,1)", "--prior kappa=uniform(1,1): lo must be < hi, got 1 and 1"},
        {"kappa=gamma(0,1)", "--prior kappa=gamma(0,1): shape must be > 0, got 0"},
        {"alpha=beta(1,-1)", "--prior alpha=beta(1,-1): b must be > 0, got -1"},
        {"alpha=exponential(-1)", "--prior alpha=exponential(-1): mean must be > 0, got -1"},
        {"freqs=dirichlet(1,0,1,1)", "--prior freqs=dirichlet(1,0,1,1): a2 must be > 0, got 0"},
        {"freqs=dirichlet(1,1,1)",
         "--prior freqs=dirichlet(1,1,1): dirichlet for freqs expects 4 arguments (one per "
         "component), got 3"},
        {"kappa=dirichlet(1,1)",
         "--prior kappa=dirichlet(1,1): kappa is one value; dirichlet is the prior of a block such "
         "as the frequencies"},
        {"freqs=exponential(1)",
         "--prior freqs=exponential(1): freqs is a block of 4 values on the simplex; its prior is "
         "dirichlet(a1,...,a4)"},
        {"kappa=lognormal(1,x)",
         "--prior kappa=lognormal(1,x): argument 2 of lognormal (sdlog) is not a number: x"},
        {"kappa=lognormal(1,)",
         "--prior kappa=lognormal(1,): argument 2 of lognormal (sdlog) is not a number: (empty)"},
        {"kappa=lognormal(1,1,5)",
         "--prior kappa=lognormal(1,1,5): lognormal expects 2 arguments (meanlog, sdlog), got 3"},
        {"kappa=lognormal(1,1.5.)",
         "--prior kappa=lognormal(1,1.5.): argument 2 of lognormal (sdlog) is not a number: 1.5."},
        {"kappa=lognormal(1,+2)",
         "--prior kappa=lognormal(1,+2): argument 2 of lognormal (sdlog) is not a number: +2"},
        {"kappa=lognormal(1,1e400)",
         "--prior kappa=lognormal(1,1e400): argument 2 of lognormal (sdlog) is not a number: 1e400"},
        {"kappa=normal(inf,1)",
         "--prior kappa=normal(inf,1): argument 1 of normal (mean) must be finite, got inf"},
        {"kappa=normal(0,1,offset=1)",
         "--prior kappa=normal(0,1,offset=1): normal takes no offset= (only exponential, "
         "lognormal and gamma do)"},
        {"kappa=gamma(1,1,offset=1,offset=2)",
         "--prior kappa=gamma(1,1,offset=1,offset=2): offset= given twice"},
        {"kappa=gamma(1,1,shift=1)",
         "--prior kappa=gamma(1,1,shift=1): unknown named argument shift=1 (only offset= is known)"},
        {"kappa=lognormal(1,1", "--prior kappa=lognormal(1,1: expected ) after the arguments"},
        {"kappa=lognormal(1,1) x", "--prior kappa=lognormal(1,1) x: unexpected text after ): x"},
        {"kappa=lognormal", "--prior kappa=lognormal: expected ( and the arguments after lognormal"},
        {"kappa", "--prior kappa: expected NAME=DISTRIBUTION(ARGUMENTS), as in kappa=lognormal(1,1.25)"},
        {"=lognormal(1,1)",
         "--prior =lognormal(1,1): expected NAME=DISTRIBUTION(ARGUMENTS), as in kappa=lognormal(1,1.25)"},
        {"kappa=(1,1)",
         "--prior kappa=(1,1): expected NAME=DISTRIBUTION(ARGUMENTS), as in kappa=lognormal(1,1.25)"},
        {"", "--prior : expected NAME=DISTRIBUTION(ARGUMENTS), as in kappa=lognormal(1,1.25)"},
        {"kappa=lognormal(1,\n1.25\x01)",
         "--prior kappa=lognormal(1,\\x0a1.25\\x01): argument 2 of lognormal (sdlog) is not a "
         "number: 1.25\\x01"},
    };
    for (const Case& c : cases) {
        const PriorParser::Result r = PriorParser::parse(c.text, kTargets);
        // Not fatal, as nothing is dereferenced here, so one wrong row does not hide the others.
        EXPECT_FALSE(r.assignment.has_value()) << c.text;
        EXPECT_EQ(r.message, c.message);
    }
}

}  // namespace
