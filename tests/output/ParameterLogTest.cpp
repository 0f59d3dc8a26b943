#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "output/AtomicFile.h"
#include "output/CheckpointDocument.h"
#include "output/ParameterLog.h"
#include "support/TestSupport.h"

using testing_support::readFile;
using testing_support::ScratchDirectory;

namespace {

const std::vector<std::string> kColumns = {"state",       "posterior",  "likelihood",
                                           "prior",       "birth_rate", "clock_rate",
                                           "tree_height", "tree_length"};

TEST(ParameterLog, WritesAHeaderAndTabSeparatedRows) {
    ScratchDirectory dir;
    ParameterLog log;
    std::string message;
    ASSERT_TRUE(log.create(dir.file("r.log"), kColumns, false, message)) << message;
    const double inf = std::numeric_limits<double>::infinity();
    log.writeRow(0, {-1234.5, -1200.25, -34.25, 0.1, 1.0, 2.0, 5.5});
    log.writeRow(1000000000000LL, {-inf, 1e-320, -0.0, 1.0 / 3.0, 1e21, std::nan(""), 0.0});
    ASSERT_TRUE(log.close(message)) << message;
    EXPECT_EQ(readFile(dir.file("r.log")),
              "state\tposterior\tlikelihood\tprior\tbirth_rate\tclock_rate\ttree_height\t"
              "tree_length\n"
              "0\t-1234.5\t-1200.25\t-34.25\t0.1\t1\t2\t5.5\n"
              "1000000000000\t-Infinity\t1e-320\t-0\t0.3333333333333333\t1e+21\tNaN\t0\n");
}

// A run killed after writing rows its checkpoint does not know, resumed from the checkpoint,
// leaves the same bytes as a run that was never interrupted; a log of other columns is
// refused.
TEST(ParameterLog, AResumedLogEqualsAnUninterruptedOne) {
    auto row = [](int i) { return std::vector<double>(7, 0.5 * i - 1.0); };
    ScratchDirectory dir;
    std::string message;
    {
        ParameterLog whole;
        ASSERT_TRUE(whole.create(dir.file("whole.log"), kColumns, false, message));
        for (int i = 0; i < 6; ++i) whole.writeRow(i * 10, row(i));
        ASSERT_TRUE(whole.close(message));
    }
    std::uint64_t checkpoint = 0, sum = 0;
    {
        ParameterLog cut;
        ASSERT_TRUE(cut.create(dir.file("cut.log"), kColumns, false, message));
        for (int i = 0; i < 3; ++i) cut.writeRow(i * 10, row(i));
        ASSERT_TRUE(cut.flush(message));
        checkpoint = cut.size();
        sum = cut.checksum();
        for (int i = 3; i < 5; ++i) cut.writeRow(i * 10, row(i));  // lost with the process
        ASSERT_TRUE(cut.flush(message));
    }
    ParameterLog resumed;
    std::vector<std::string> other = kColumns;
    other.back() = "tree_len";
    EXPECT_FALSE(resumed.reopenForResume(dir.file("cut.log"), other, checkpoint, sum, message));
    ASSERT_TRUE(resumed.reopenForResume(dir.file("cut.log"), kColumns, checkpoint, sum, message))
        << message;
    for (int i = 3; i < 6; ++i) resumed.writeRow(i * 10, row(i));
    // The checksum goes on where the kept part ends: that of the whole file.
    EXPECT_EQ(resumed.checksum(), CheckpointDocument::checksum(readFile(dir.file("whole.log"))));
    ASSERT_TRUE(resumed.close(message));
    EXPECT_EQ(readFile(dir.file("cut.log")), readFile(dir.file("whole.log")));
}

// A scratch directory in memory where the system has one: killing a process loses nothing
// that reached the page cache, wherever the file lives, and the test then costs no disk
// syncs.
class MemoryDirectory {
  public:
    MemoryDirectory() {
        std::error_code e;
        const bool shm = std::filesystem::is_directory("/dev/shm", e);
        std::string pattern =
            (shm ? std::string("/dev/shm") : std::filesystem::temp_directory_path().string()) +
            "/quorvanta-XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) std::abort();
        dir = pattern;
    }
    ~MemoryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }

  private:
    std::string dir;
};

// The writer of a run as the sampler drives it: rows first to to - 1, every tenth a flush and
// a checkpoint that records the next row and the log's length.
void writeRun(const std::string& dir, int first, int to) {
    ParameterLog log;
    std::string message;
    const std::string path = dir + "/run.log";
    if (first == 0) {
        if (!log.create(path, kColumns, true, message)) std::abort();
    } else {
        CheckpointDocument doc;
        std::int64_t next = 0;
        std::uint64_t bytes = 0;
        if (!CheckpointDocument::parse(readFile(dir + "/run.checkpoint"), "c", doc, message) ||
            !doc.getInteger("next", next) || !doc.getUnsigned("log-bytes", bytes) ||
            next != first || !log.reopenForResume(path, kColumns, bytes, std::nullopt, message))
            std::abort();
    }
    for (int i = first; i < to; ++i) {
        log.writeRow(i, std::vector<double>(7, i / 7.0));
        if (i % 10 == 9) {
            CheckpointDocument doc;
            doc.setInteger("next", i + 1);
            if (!log.flush(message)) std::abort();
            doc.setUnsigned("log-bytes", log.size());
            if (!AtomicFile::replace(dir + "/run.checkpoint", doc.serialize(), message))
                std::abort();
        }
    }
    if (!log.close(message)) std::abort();
}

// A run killed with SIGKILL at any moment (here at times spread over its length; where the
// kills land depends on the machine's speed, the outcome must not) leaves a
// checkpoint that parses and a log that, cut back to it and continued, gives the bytes of a run
// never interrupted. It catches a torn checkpoint, a length recorded before the rows reached
// the file, and a cut at the wrong place.
TEST(ParameterLog, AKilledRunResumesToTheSameBytes) {
    const int rows = 2000;
    MemoryDirectory whole;
    writeRun(whole.path(), 0, rows);
    const std::string expected = readFile(whole.file("run.log"));

    for (int delay : {0, 50, 100, 200, 400, 800, 1600, 3200, 6400}) {
        SCOPED_TRACE(delay);
        MemoryDirectory dir;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            writeRun(dir.path(), 0, rows);
            _exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);

        int next = 0;
        if (::access(dir.file("run.checkpoint").c_str(), F_OK) == 0) {
            CheckpointDocument doc;
            std::string message;
            ASSERT_TRUE(
                CheckpointDocument::parse(readFile(dir.file("run.checkpoint")), "c", doc, message))
                << message;
            std::int64_t n = 0;
            ASSERT_TRUE(doc.getInteger("next", n));
            next = static_cast<int>(n);
        }
        writeRun(dir.path(), next, rows);
        EXPECT_EQ(readFile(dir.file("run.log")), expected) << "resumed at row " << next;
    }
}

}  // namespace
