#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "output/AtomicFile.h"
#include "support/TestSupport.h"

using testing_support::readFile;
using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Runs in a child process: a file size limit of 4 KiB stops the write half way (as a full disk
// would), and the limit does not outlive the child.
void replaceUnderAFileSizeLimit(const std::string& path) {
    struct rlimit limit = {4096, 4096};
    std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string why;
    const bool ok = AtomicFile::replace(path, std::string(100000, 'x'), why);
    std::cerr << (ok ? "replaced" : why) << "|" << readFile(path) << "|"
              << (exists(path + ".tmp") ? "tmp left" : "no tmp");
    std::exit(ok ? 1 : 0);
}

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporary) {
    ScratchDirectory dir;
    const std::string path = dir.file("r.checkpoint");
    std::string message;
    ASSERT_TRUE(AtomicFile::replace(path, "first\n", message)) << message;
    EXPECT_EQ(readFile(path), "first\n");
    ASSERT_TRUE(AtomicFile::replace(path, "second, longer\n", message)) << message;
    ASSERT_TRUE(AtomicFile::replace(path, "3\n", message)) << message;
    EXPECT_EQ(readFile(path), "3\n");
    EXPECT_FALSE(exists(path + ".tmp"));
}

// Every way the replacement can fail keeps the old file whole and removes the temporary file.
TEST(AtomicFile, AFailedReplacementKeepsTheOldFile) {
    ScratchDirectory dir;
    const std::string path = dir.file("r.checkpoint");
    std::string message;

    // The temporary name is taken by a directory: nothing can be created.
    writeFile(path, "old\n");
    ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0777), 0);
    EXPECT_FALSE(AtomicFile::replace(path, "new\n", message));
    EXPECT_EQ(message, "Error: cannot create \"" + path + ".tmp\": Is a directory");
    EXPECT_EQ(readFile(path), "old\n");
    ::rmdir((path + ".tmp").c_str());

    // The target is a directory: the rename fails after a complete write.
    const std::string inDir = dir.file("d");
    ASSERT_EQ(::mkdir(inDir.c_str(), 0777), 0);
    EXPECT_FALSE(AtomicFile::replace(inDir, "new\n", message));
    EXPECT_EQ(message,
              "Error: cannot rename \"" + inDir + ".tmp\" to \"" + inDir + "\": Is a directory");
    EXPECT_FALSE(exists(inDir + ".tmp"));

    // The write itself fails half way.
    EXPECT_EXIT(replaceUnderAFileSizeLimit(path), ::testing::ExitedWithCode(0),
                "Error: cannot write \".*r.checkpoint.tmp\": File too large[|]old\n[|]no tmp");
}

}  // namespace
