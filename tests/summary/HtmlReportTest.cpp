/*
 * Checks the HTML report writer at two levels: the base64 encoder alone, then a whole page built
 * from two chains and one extra section. The page is rendered into a string and searched for text
 * that must or must not appear. Only then is it written to a scratch directory for xmllint, where
 * that is installed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "summary/HtmlReport.h"
#include "support/TestSupport.h"

using testing_support::count;

namespace {

TEST(HtmlReport, Base64OfTheStandardsVectors) {
    // RFC 4648, section 10, and bytes above 127.
    const struct {
        std::string in, out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"\xff\xfe\x80", "//6A"}};
    // The last case by hand: bytes ff fe 80 split into the six-bit groups 63, 63, 58, 0, giving
    // "//6A"; a sign-extended char would spoil them.
    for (const auto& c : cases) EXPECT_EQ(HtmlReport::base64(c.in), c.out) << c.in;
}

TEST(HtmlReport, PageIsWellFormedAndEscapesWhatItShows) {
    // Names with markup characters, a constant, several chains and a further section: the page
    // must stay well-formed HTML without scripts.
    std::vector<ParameterTable::Chain> chains(2);
    for (int k = 0; k < 2; ++k) {
        chains[k].fileName = "a<b>&" + std::to_string(k) + ".log";
        chains[k].states = {0, 10, 20, 30, 40};
        // Only the last value of the first trace depends on k (1, then 2), so "fixed" is constant
        // across both chains as well as within each.
        chains[k].traces = {{"rate<1>", {1, 2, 3, 2, 1.0 + k}}, {"fixed", {1, 1, 1, 1, 1}}};
    }
    ParameterTable table;
    std::string message;
    ASSERT_TRUE(ParameterTable::make(chains, 0.2, table, message));
    HtmlReport::Section trees;
    trees.heading = "Clades & trees";
    trees.paragraphs = {"2 < 3"};
    trees.tableHeader = {"clade", "probability"};
    trees.tableRows = {{"A,B", "1"}};
    trees.svgImages = {"<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>"};
    std::ostringstream page;
    HtmlReport::write(page, "Run <1>", &table, {trees});
    const std::string html = page.str();
    // Self-contained: no scripts, and nothing fetched (every image a data URL, no link, no URL).
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("<link"), std::string::npos);
    // The section's SVG has an http namespace, so this holds only while images are embedded as
    // base64.
    EXPECT_EQ(html.find("http"), std::string::npos);
    EXPECT_EQ(count(html, "src=\""), count(html, "src=\"data:image/svg+xml;base64,"));
    EXPECT_EQ(html.find("rate<1>"), std::string::npos);
    EXPECT_NE(html.find("<td>rate&lt;1&gt;</td>"), std::string::npos);
    EXPECT_NE(html.find("<h2>Clades &amp; trees</h2>"), std::string::npos);
    EXPECT_NE(html.find("<p class=\"constant\">fixed is constant: 1 in every sample"),
              std::string::npos);
    // Two images for the varying parameter, one for the section.
    EXPECT_EQ(count(html, "<img "), 3u);

    // Skipping ends the test here, after the string checks have run.
    if (access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "xmllint is not installed";
    testing_support::ScratchDirectory dir;
    testing_support::writeFile(dir.file("r.html"), html);
    const testing_support::ProcessResult lint = testing_support::runProcess(
        "/usr/bin/xmllint", {"--html", "--noout", "r.html"}, dir.path());
    EXPECT_EQ(lint.exitStatus, 0);
    // The HTML parser recovers from many errors, so its messages are checked besides the exit
    // status.
    EXPECT_EQ(lint.err, "");
}

}  // namespace
