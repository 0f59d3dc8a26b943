#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "output/NumberText.h"

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Written text and read-back by the bits: the shortest form must lose nothing, also at the
// ends of the range and for the sign of zero.
TEST(NumberText, ShortestFormReadsBackToTheSameBits) {
    const double minSub = std::numeric_limits<double>::denorm_min();
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {1.0, "1"},
        {-2.5, "-2.5"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1e300, "1e+300"},
        {123456789012345680.0, "123456789012345680"},
        {1.0 / 3.0, "0.3333333333333333"},
        {minSub, "5e-324"},
        {2.2250738585072009e-308, "2.225073858507201e-308"},  // largest subnormal
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {-1234.5678, "-1234.5678"},
        {std::nextafter(1.0, 2.0), "1.0000000000000002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NumberText::shortest(c.value), c.text);
        std::string appended = "x";
        NumberText::append(appended, c.value);
        EXPECT_EQ(appended, std::string("x") + c.text);
        double back = 7.0;
        ASSERT_TRUE(NumberText::parse(c.text, back));
        EXPECT_TRUE(sameBits(back, c.value));
    }
}

// The non-finite values in the spelling Tracer (Java's Double.parseDouble) and R read; every
// NaN is written alike, and the reader takes them back (and the C spellings too).
TEST(NumberText, NonFiniteValuesUseTheJavaSpelling) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(NumberText::shortest(inf), "Infinity");
    EXPECT_EQ(NumberText::shortest(-inf), "-Infinity");
    EXPECT_EQ(NumberText::shortest(std::nan("")), "NaN");
    EXPECT_EQ(NumberText::shortest(-std::nan("7")), "NaN");
    double v = 0.0;
    ASSERT_TRUE(NumberText::parse("Infinity", v));
    EXPECT_EQ(v, inf);
    ASSERT_TRUE(NumberText::parse("-Infinity", v));
    EXPECT_EQ(v, -inf);
    ASSERT_TRUE(NumberText::parse("-inf", v));
    EXPECT_EQ(v, -inf);
    ASSERT_TRUE(NumberText::parse("NaN", v));
    EXPECT_TRUE(std::isnan(v));
}

// Only a whole token that is a double is read; a failure leaves the value alone.
TEST(NumberText, ParseRefusesWhatIsNotOneNumber) {
    for (const char* text : {"", " 1", "1 ", "+1", "1.5x", "0x1p3", "1e400", "-1e400", "1,5", "e5",
                             ".", "-", "Inf inity"}) {
        SCOPED_TRACE(text);
        double v = 42.0;
        EXPECT_FALSE(NumberText::parse(text, v));
        EXPECT_EQ(v, 42.0);
    }
    double v = 0.0;
    ASSERT_TRUE(NumberText::parse(".5", v));
    EXPECT_EQ(v, 0.5);
    ASSERT_TRUE(NumberText::parse("1E-3", v));
    EXPECT_EQ(v, 1e-3);
    ASSERT_TRUE(NumberText::parse(std::string_view("2.5xyz", 3), v));  // the view, not the rest
    EXPECT_EQ(v, 2.5);
}

}  // namespace
