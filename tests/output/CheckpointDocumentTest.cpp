#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "output/CheckpointDocument.h"

namespace {

// Compares representations rather than values, because == takes -0.0 and 0.0 as equal and would
// let a lost sign pass.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every kind of value comes back exactly, strings with any bytes, numbers by their bits, in
// the order they were set; setting a key again replaces it in place.
TEST(CheckpointDocument, EveryValueSurvivesTheRoundTrip) {
    const double inf = std::numeric_limits<double>::infinity();
    // Values that a careless number format loses: 0.1 and 1.0 / 3.0 need up to 17 significant
    // digits, -0.0 needs its sign, 5e-324 is the smallest subnormal, and -inf has no digits at
    // all.
    const std::vector<double> doubles = {0.1, -0.0, 5e-324, 1e300, -inf, 1.0 / 3.0};
    // The explicit length matters: the literal spells 37 bytes, and 38 takes in its terminating
    // zero as well, so the string also carries a NUL byte. Without the length the constructor
    // would stop before it; a larger one would read past the literal. Adjust the count whenever
    // the text changes.
    const std::string odd("a \"quoted\" \\ line\nwith\ttab,\r\x01\x7f and \xC3\xA9", 38);
    CheckpointDocument doc;
    doc.setString("name", "first");
    // The minimum is written as a subtraction because 9223372036854775808 does not fit a long
    // long, so it cannot be negated as a literal.
    doc.setInteger("state", -9223372036854775807LL - 1);
    doc.setUnsigned("seed", 18446744073709551615ULL);
    doc.setDouble("birth_rate", 2.5);
    doc.setDoubles("ages", doubles);
    doc.setStrings("names", {"", " ", odd, "\""});
    doc.setIntegers("order", {3, -1, 0});
    doc.setUnsigneds("generator", {});
    doc.setString("name", odd);  // replaces, keeps its place

    const std::string text = doc.serialize();
    // rfind with position 0 can match only at the start, so this is a prefix test. It also shows
    // that "name" is still the first entry after being set twice.
    EXPECT_EQ(text.rfind("quorvanta checkpoint 1\nname \"", 0), 0u) << text;
    CheckpointDocument back;
    std::string message;
    ASSERT_TRUE(CheckpointDocument::parse(text, "r.checkpoint", back, message)) << message;
    EXPECT_EQ(back.serialize(), text);

    std::string s;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0.0;
    std::vector<double> ds;
    std::vector<std::string> ss;
    std::vector<std::int64_t> is;
    // Starts non-empty so that reading the empty "generator" list has to clear it; an untouched
    // vector would still hold the 7.
    std::vector<std::uint64_t> us = {7};
    EXPECT_TRUE(back.getString("name", s));
    EXPECT_EQ(s, odd);
    EXPECT_TRUE(back.getInteger("state", i));
    EXPECT_EQ(i, std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(back.getUnsigned("seed", u));
    EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(back.getDouble("birth_rate", d));
    EXPECT_EQ(d, 2.5);
    EXPECT_TRUE(back.getDoubles("ages", ds));
    ASSERT_EQ(ds.size(), doubles.size());
    for (std::size_t k = 0; k < ds.size(); ++k) EXPECT_TRUE(sameBits(ds[k], doubles[k])) << k;
    EXPECT_TRUE(back.getStrings("names", ss));
    EXPECT_EQ(ss, (std::vector<std::string>{"", " ", odd, "\""}));
    EXPECT_TRUE(back.getIntegers("order", is));
    EXPECT_EQ(is, (std::vector<std::int64_t>{3, -1, 0}));
    EXPECT_TRUE(back.getUnsigneds("generator", us));
    EXPECT_TRUE(us.empty());
    EXPECT_FALSE(back.failed());
}

// Gets of a missing key or of a value of another kind fail; the first failure is kept with
// the file and the entry's line.
TEST(CheckpointDocument, AFailedGetNamesTheFileAndLine) {
    CheckpointDocument doc;
    doc.setDouble("rate", 1.5);
    doc.setDoubles("pair", {1, 2});
    doc.setString("text", "x");
    doc.setInteger("negative", -3);
    CheckpointDocument back;
    std::string message;
    ASSERT_TRUE(CheckpointDocument::parse(doc.serialize(), "r.checkpoint", back, message));

    struct Case {
        const char* what;
        bool (*get)(CheckpointDocument&);
        const char* error;
    } cases[] = {
        {"missing",
         [](CheckpointDocument& d) {
             double v;
             return d.getDouble("nope", v);
         },
         "Error: \"r.checkpoint\": the checkpoint has no entry \"nope\""},
        {"a number as an integer",
         [](CheckpointDocument& d) {
             std::int64_t v;
             return d.getInteger("rate", v);
         },
         "Error: \"r.checkpoint\" line 2: entry \"rate\" should hold one integer, found \"1.5\""},
        {"a vector as a scalar",
         [](CheckpointDocument& d) {
             double v;
             return d.getDouble("pair", v);
         },
         "Error: \"r.checkpoint\" line 3: entry \"pair\" should hold one number, found \"1 2\""},
        {"a string as numbers",
         [](CheckpointDocument& d) {
             std::vector<double> v;
             return d.getDoubles("text", v);
         },
         "Error: \"r.checkpoint\" line 4: entry \"text\" should hold numbers, found "
         "\"\"x\"\""},
        {"a number as a string",
         [](CheckpointDocument& d) {
             std::string v;
             return d.getString("rate", v);
         },
         "Error: \"r.checkpoint\" line 2: entry \"rate\" should hold one string, found \"1.5\""},
        {"a negative as unsigned",
         [](CheckpointDocument& d) {
             std::uint64_t v;
             return d.getUnsigned("negative", v);
         },
         "Error: \"r.checkpoint\" line 5: entry \"negative\" should hold one unsigned integer, "
         "found \"-3\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh copy, since a document keeps its first failure and would
        // otherwise report the "missing" error for all later cases.
        CheckpointDocument d = back;
        EXPECT_FALSE(c.get(d));
        EXPECT_EQ(d.error(), c.error);
        double v = 0;
        EXPECT_TRUE(d.getDouble("rate", v));  // later successes keep the first failure
        EXPECT_EQ(d.error(), c.error);
    }
}

// A damaged file is refused, however it was damaged: cut anywhere, one byte changed, lines
// swapped, or not a checkpoint at all.
TEST(CheckpointDocument, ADamagedFileIsRefused) {
    CheckpointDocument doc;
    doc.setInteger("state", 41000);
    doc.setDoubles("ages", {0.5, 1.25, 3});
    doc.setString("tree", "((1:0.5,2:0.5):0.75,3:1.25)");
    const std::string text = doc.serialize();
    CheckpointDocument back;
    std::string message;

    // Runs from the empty text up to one byte short of the whole, so even losing just the final
    // newline must be refused.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
        EXPECT_FALSE(CheckpointDocument::parse(text.substr(0, cut), "r", back, message)) << cut;
    }
    for (std::size_t at = 0; at + 1 < text.size(); ++at) {
        std::string edited = text;
        // Flipping one bit always changes the byte, and often into something still plausible: the
        // 4 of 41000 becomes 0, giving 01000, and a checksum digit 0 becomes 4. Such edits look
        // well formed, so only the checksum comparison can catch them.
        edited[at] = static_cast<char>(edited[at] ^ 0x04);
        EXPECT_FALSE(CheckpointDocument::parse(edited, "r", back, message)) << at;
    }

    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "Error: \"r\" is empty"},
        {text.substr(0, text.size() - 1),
         "Error: \"r\" ends in the middle of a line (a cut or torn file; resume from a complete "
         "checkpoint)"},
        {text.substr(0, text.rfind("checksum")),
         "Error: \"r\" does not end with its checksum line (a cut or torn file; resume from a "
         "complete checkpoint)"},
        {"quorvanta checkpoint 2\nchecksum 0000000000000000\n",
         "Error: \"r\" line 1: a checkpoint of version \"2\", this program reads version 1"},
        {"#NEXUS\n", "Error: \"r\" line 1: expected \"quorvanta checkpoint 1\", found \"#NEXUS\""},
        {"quorvanta checkpoint 1\nstate 41001\n" + text.substr(text.rfind("checksum")),
         "Error: \"r\" line 3: the checksum does not match the contents (a damaged or edited "
         "file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_FALSE(CheckpointDocument::parse(c.text, "r", back, message));
        EXPECT_EQ(message, c.error);
    }

    // Lines that are well sealed but malformed (as a writer with a fault would leave them).
    const char* bodies[][2] = {
        {"a  1\n", "line 2: expected a key and values separated by single blanks, found \"a  1\""},
        {"a 1 \n", "line 2: expected a key and values separated by single blanks, found \"a 1 \""},
        {"a \"open\n",
         "line 2: expected a key and values separated by single blanks, found \"a \"open\""},
        {"a 1\na 2\n", "line 3: the entry \"a\" appears a second time"},
    };
    for (const auto& b : bodies) {
        std::string body = std::string("quorvanta checkpoint 1\n") + b[0];
        char hex[17];
        // The checksum covers the version line and the body up to its last newline. Sealing each
        // body correctly gets it past that check, so the error must come from the entry itself.
        // The buffer holds 16 zero-padded hex digits and the terminator.
        std::snprintf(hex, sizeof hex, "%016llx",
                      static_cast<unsigned long long>(CheckpointDocument::checksum(body)));
        EXPECT_FALSE(
            CheckpointDocument::parse(body + "checksum " + hex + "\n", "r", back, message));
        EXPECT_EQ(message, std::string("Error: \"r\" ") + b[1]);
    }
}

// FNV-1a 64 of its published test vectors.
TEST(CheckpointDocument, ChecksumIsFnv1a64) {
    // With no bytes to mix in, the result is the algorithm's starting value.
    EXPECT_EQ(CheckpointDocument::checksum(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(CheckpointDocument::checksum("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(CheckpointDocument::checksum("foobar"), 0x85944171f73967e8ULL);
}

}  // namespace
