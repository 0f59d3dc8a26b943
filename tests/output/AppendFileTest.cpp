#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "output/AppendFile.h"
#include "output/CheckpointDocument.h"
#include "support/TestSupport.h"

using testing_support::readFile;
using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

TEST(AppendFile, AnExistingFileIsReplacedOnlyWhenAllowed) {
    ScratchDirectory dir;
    const std::string path = dir.file("r.log");
    writeFile(path, "old run\n");
    std::string message;
    {
        AppendFile f;
        EXPECT_FALSE(f.create(path, "head\n", false, message));
        EXPECT_EQ(message, "Error: \"" + path + "\" already exists (--overwrite replaces it)");
        EXPECT_FALSE(f.isOpen());
    }
    EXPECT_EQ(readFile(path), "old run\n");
    {
        AppendFile f;
        ASSERT_TRUE(f.create(path, "head\n", true, message)) << message;
        f.buffer() += "row\n";
        EXPECT_EQ(f.size(), 9u);
        ASSERT_TRUE(f.close(message)) << message;
    }
    EXPECT_EQ(readFile(path), "head\nrow\n");

    AppendFile f;
    EXPECT_FALSE(f.create(dir.file("no/such/r.log"), "head\n", true, message));
    EXPECT_EQ(message, "Error: cannot create \"" + dir.file("no/such/r.log") +
                           "\": No such file or directory");
}

// A full disk is a failure with the system's reason, also when the buffer spilled by itself
// before the flush, and the failure stays: nothing after it is taken for written.
TEST(AppendFile, AFullDiskFailsTheFlush) {
    std::string message;
    AppendFile f;
    ASSERT_TRUE(f.create("/dev/full", "head\n", true, message)) << message;
    f.buffer().append(100000, 'x');
    f.appended();  // spills past the threshold and fails quietly
    EXPECT_FALSE(f.flush(message));
    EXPECT_EQ(message, "Error: cannot write \"/dev/full\": No space left on device");
    message.clear();
    f.buffer() += "more\n";
    EXPECT_FALSE(f.flush(message));
    EXPECT_EQ(message, "Error: cannot write \"/dev/full\": No space left on device");
    EXPECT_FALSE(f.close(message));
}

// Reopening for a resume: the file "head\nrow1\nrow2\n" (15 bytes) cut back to what a
// checkpoint recorded, or refused with the reason.
TEST(AppendFile, ReopenCutsBackToTheCheckpointOrRefuses) {
    struct Case {
        const char* what;
        std::string header;
        std::uint64_t length;
        const char* after;  // the file after appending "row9\n", or null when refused
        std::string error;  // after the quoted path
        // The text whose checksum the checkpoint recorded, or null for none.
        const char* checksumOf = nullptr;
    } cases[] = {
        {"after a row", "head\n", 10, "head\nrow1\nrow9\n", ""},
        {"after the header", "head\n", 5, "head\nrow9\n", ""},
        {"the whole file", "head\n", 15, "head\nrow1\nrow2\nrow9\n", ""},
        {"longer than the file", "head\n", 16, nullptr,
         " holds 15 bytes, fewer than the 16 the checkpoint recorded"},
        {"inside a row", "head\n", 12, nullptr,
         ": the checkpoint's length 12 does not end a line of the file"},
        {"inside the header", "head\n", 3, nullptr,
         ": the checkpoint records 3 bytes, fewer than the file's header of 5"},
        {"another header", "HEAD\n", 10, nullptr,
         " does not begin with the header this run writes (another analysis?)"},
        {"a longer header than the file", std::string(20, 'h'), 15, nullptr,
         ": the checkpoint records 15 bytes, fewer than the file's header of 20"},
        {"the checksum of the kept part", "head\n", 10, "head\nrow1\nrow9\n", "", "head\nrow1\n"},
        {"an edited row of the same length", "head\n", 10, nullptr,
         ": the 10 bytes written before the checkpoint have changed since (an edited or damaged "
         "file)",
         "head\nrow0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory dir;
        const std::string path = dir.file("r.log");
        writeFile(path, "head\nrow1\nrow2\n");
        AppendFile f;
        std::string message;
        std::optional<std::uint64_t> sum;
        if (c.checksumOf != nullptr) sum = CheckpointDocument::checksum(c.checksumOf);
        const bool ok = f.reopen(path, c.header, c.length, sum, message);
        if (c.after == nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(message, "Error: \"" + path + "\"" + c.error);
            EXPECT_EQ(readFile(path), "head\nrow1\nrow2\n");  // untouched
            continue;
        }
        ASSERT_TRUE(ok) << message;
        EXPECT_EQ(f.size(), c.length);
        f.buffer() += "row9\n";
        ASSERT_TRUE(f.close(message)) << message;
        EXPECT_EQ(readFile(path), c.after);
        EXPECT_EQ(f.checksum(), CheckpointDocument::checksum(c.after));
    }

    ScratchDirectory dir;
    AppendFile f;
    std::string message;
    EXPECT_FALSE(f.reopen(dir.file("gone.log"), "head\n", 5, message));
    EXPECT_EQ(message, "Error: cannot open \"" + dir.file("gone.log") +
                           "\" to resume: No such file or directory");
    EXPECT_FALSE(f.reopen("/dev/null", "", 0, message));
    EXPECT_EQ(message, "Error: \"/dev/null\" is not a regular file");
}

// Two writers of one file never overlap: while one has it open, replacing or resuming it is
// refused and its contents stay whole; once it is closed, both work.
TEST(AppendFile, ASecondWriterIsRefusedWhileTheFirstWrites) {
    ScratchDirectory dir;
    const std::string path = dir.file("r.log");
    std::string message;
    AppendFile first;
    ASSERT_TRUE(first.create(path, "head\n", false, message)) << message;
    first.buffer() += "row1\n";
    ASSERT_TRUE(first.flush(message));

    AppendFile second;
    EXPECT_FALSE(second.create(path, "head\n", true, message));
    EXPECT_EQ(message, "Error: \"" + path + "\" is being written by another run");
    EXPECT_FALSE(second.reopen(path, "head\n", 5, message));
    EXPECT_EQ(message, "Error: \"" + path + "\" is being written by another run");
    EXPECT_EQ(readFile(path), "head\nrow1\n");

    ASSERT_TRUE(first.close(message));
    ASSERT_TRUE(second.reopen(path, "head\n", 5, message)) << message;
    ASSERT_TRUE(second.close(message));
    EXPECT_EQ(readFile(path), "head\n");
    ASSERT_TRUE(second.create(path, "new\n", true, message)) << message;
    ASSERT_TRUE(second.close(message));
    EXPECT_EQ(readFile(path), "new\n");
}

}  // namespace
