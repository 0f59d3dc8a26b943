/*
 * Builds up existing outputs one at a time in a single scratch directory and checks the verdict
 * and exact message after each addition. The steps depend on their order, since each message names
 * what the earlier steps left behind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "output/OutputFiles.h"
#include "support/TestSupport.h"

using testing_support::ScratchDirectory;
using testing_support::writeFile;

namespace {

// Every taken name is listed in one message; a dangling link counts as taken, since creating
// the file would write through it.
TEST(OutputFiles, ListsEveryOutputThatExists) {
    ScratchDirectory dir;
    const std::string log = dir.file("r.log"), trees = dir.file("r.trees"),
                      checkpoint = dir.file("r.checkpoint");
    std::string message;
    EXPECT_TRUE(OutputFiles::refuseExisting({log, trees, checkpoint}, message));

    writeFile(trees, "");
    EXPECT_FALSE(OutputFiles::refuseExisting({log, trees, checkpoint}, message));
    EXPECT_EQ(message, "Error: \"" + trees + "\" already exists (--overwrite replaces it)");

    // The target is never created, so an existence test that follows links would miss this name.
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), checkpoint.c_str()), 0);
    EXPECT_FALSE(OutputFiles::refuseExisting({log, trees, checkpoint}, message));
    EXPECT_EQ(message, "Error: \"" + trees + "\" and \"" + checkpoint +
                           "\" already exist (--overwrite replaces them)");

    // The log is created last yet named first: the message follows the order of the argument list.
    // Three names also bring in the commas.
    writeFile(log, "");
    EXPECT_FALSE(OutputFiles::refuseExisting({log, trees, checkpoint}, message));
    EXPECT_EQ(message, "Error: \"" + log + "\", \"" + trees + "\", and \"" + checkpoint +
                           "\" already exist (--overwrite replaces them)");
}

}  // namespace
