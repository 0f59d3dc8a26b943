#include <gtest/gtest.h>

#include <string>

#include "util/MessageText.h"

namespace {

// A message is one line: no control byte of a quoted token or a file name may break it. Tokens
// are cut at 40 bytes; a file name never is, since a cut one would name another file.
TEST(MessageText, QuotesTokensAndFileNamesOnOneLine) {
    const struct {
        std::string text;
        std::string token;
        std::string file;
    } cases[] = {
        {"", "\"\"", "\"\""},
        {"A B", "\"A B\"", "\"A B\""},
        {"a\r\n\tb", "\"a\\r\\n\\tb\"", "\"a\\r\\n\\tb\""},
        {std::string("\0\x1F\x7F\xC3\xA9", 5), "\"\\x00\\x1F\\x7F\xC3\xA9\"",
         "\"\\x00\\x1F\\x7F\xC3\xA9\""},
        {std::string(40, 'n'), "\"" + std::string(40, 'n') + "\"",
         "\"" + std::string(40, 'n') + "\""},
        {std::string(41, 'n'), "\"" + std::string(40, 'n') + "...\"",
         "\"" + std::string(41, 'n') + "\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MessageText::quoted(c.text), c.token) << c.text;
        EXPECT_EQ(MessageText::fileName(c.text), c.file) << c.text;
    }
    EXPECT_EQ(MessageText::location("run\n1.phy", 7), "\"run\\n1.phy\" line 7: ");
}

}  // namespace
