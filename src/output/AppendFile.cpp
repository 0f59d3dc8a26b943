/*
 * Collects output rows in a memory buffer and hands them to one locked file, keeping the length
 * and checksum of the bytes the system has taken. create and reopen drop the former state first
 * and set the members only once their checks have passed, so a refused file leaves the object
 * closed. flush moves bytes from the buffer into the file and into the running totals together,
 * which keeps size() and checksum() the same before and after it. A failed write blocks later
 * flushes until the next create or reopen.
 */
#include "output/AppendFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "output/CheckpointDocument.h"

namespace {

// File names are quoted whole: a message must name the file the user can find.
std::string quotedPath(const std::string& path) { return "\"" + path + "\""; }

// Reads errno, so it has to be called before another system call, such as the close on a failure
// path, can change it.
std::string systemReason() { return std::strerror(errno); }

// Takes the file's advisory lock, so that two runs never write the same output at once (a
// resume started while the first run still goes, say). False only when another process holds
// it; a file system without locks lets the run go on unguarded.
bool lockForWriting(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return errno != EWOULDBLOCK;
    }
    return true;
}

std::string inUse(const std::string& path) {
    return "Error: " + quotedPath(path) + " is being written by another run";
}

}  // namespace

AppendFile::~AppendFile() {
    if (fd >= 0) {
        flush();
        ::close(fd);
    }
}

// Closes without flushing: bytes still in the buffer are dropped, so a caller who wants them must
// call close before create or reopen. The checksum starts again from the value for no bytes.
void AppendFile::reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    fileName.clear();
    pending.clear();
    written = 0;
    writtenChecksum = CheckpointDocument::kChecksumOfNothing;
    failure.clear();
}

// Continues the sum of the written bytes over the buffered ones, so the file need not be read
// again.
std::uint64_t AppendFile::checksum() const {
    return CheckpointDocument::checksum(pending, writtenChecksum);
}

bool AppendFile::create(const std::string& path, std::string_view header, bool overwrite,
                        std::string& message) {
    reset();
    // Truncated only once locked, so that replacing a file never cuts one another run writes.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? 0 : O_EXCL);
    // Without overwrite, O_EXCL makes the existence test and the creation one step, so two runs
    // cannot both create the file.
    const int f = ::open(path.c_str(), flags, 0666);
    if (f < 0) {
        if (errno == EEXIST)
            message = "Error: " + quotedPath(path) + " already exists (--overwrite replaces it)";
        else
            message = "Error: cannot create " + quotedPath(path) + ": " + systemReason();
        return false;
    }
    if (!lockForWriting(f)) {
        ::close(f);
        message = inUse(path);
        return false;
    }
    struct stat st;
    // Only a regular file is cut to length 0; another target, such as a terminal or a pipe, has no
    // old contents to remove and is used as it is.
    if (overwrite && ::fstat(f, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(f, 0) != 0) {
        message = "Error: cannot replace " + quotedPath(path) + ": " + systemReason();
        ::close(f);
        return false;
    }
    fd = f;
    fileName = path;
    // The header only enters the buffer here. The file stays empty until the first flush, though
    // size() counts the header at once.
    pending.assign(header);
    return true;
}

bool AppendFile::reopen(const std::string& path, std::string_view header, std::uint64_t byteLength,
                        std::string& message) {
    return reopen(path, header, byteLength, std::nullopt, message);
}

bool AppendFile::reopen(const std::string& path, std::string_view header, std::uint64_t byteLength,
                        std::optional<std::uint64_t> checksum, std::string& message) {
    reset();
    const std::string where = "Error: " + quotedPath(path);
    const int f = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (f < 0) {
        message = "Error: cannot open " + quotedPath(path) + " to resume: " + systemReason();
        return false;
    }
    // The text is built by the caller before this runs, so errno is read before close can replace
    // it. Closing also gives up the lock.
    auto fail = [&](std::string text) {
        ::close(f);
        message = std::move(text);
        return false;
    };
    if (!lockForWriting(f)) return fail(inUse(path));
    struct stat st;
    if (::fstat(f, &st) != 0)
        return fail("Error: cannot read " + quotedPath(path) + ": " + systemReason());
    if (!S_ISREG(st.st_mode)) return fail(where + " is not a regular file");
    const std::uint64_t have = static_cast<std::uint64_t>(st.st_size);
    // A longer file is accepted: the bytes past byteLength are the rows cut off below.
    if (have < byteLength)
        return fail(where + " holds " + std::to_string(have) + " bytes, fewer than the " +
                    std::to_string(byteLength) + " the checkpoint recorded");
    if (byteLength < header.size())
        return fail(where + ": the checkpoint records " + std::to_string(byteLength) +
                    " bytes, fewer than the file's header of " + std::to_string(header.size()));

    // The header and the byte before the cut, read with pread so the offset stays at 0.
    std::string head(header.size(), '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t r = ::pread(f, &head[got], head.size() - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail("Error: cannot read " + quotedPath(path) + ": " + systemReason());
        // End of file before the header is complete, possible if the file shrank after fstat; the
        // test below then refuses it.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    if (got < head.size() || head != header)
        return fail(where + " does not begin with the header this run writes (another analysis?)");
    // With only the header to keep there is no line to check. Otherwise the last kept byte must be
    // a line feed: for a length of 100 that is the byte at offset 99.
    if (byteLength > header.size()) {
        char last = '\0';
        ssize_t r;
        do {
            r = ::pread(f, &last, 1, static_cast<off_t>(byteLength - 1));
        } while (r < 0 && errno == EINTR);
        if (r != 1 || last != '\n')
            return fail(where + ": the checkpoint's length " + std::to_string(byteLength) +
                        " does not end a line of the file");
    }
    // The part to keep is read whole: its checksum is checked, and continued by what follows.
    std::uint64_t sum = CheckpointDocument::kChecksumOfNothing;
    // At most 1 MiB is held at a time. For 2500000 bytes full reads take 1048576 twice and then
    // 402848; a short read just moves the offset by what it got. A length of 0 skips the loop.
    std::string block(std::min<std::uint64_t>(byteLength, 1 << 20), '\0');
    for (std::uint64_t at = 0; at < byteLength;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), byteLength - at));
        const ssize_t r = ::pread(f, &block[0], want, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail("Error: cannot read " + quotedPath(path) + ": " + systemReason());
        if (r == 0) return fail(where + " holds fewer bytes than the checkpoint recorded");
        sum = CheckpointDocument::checksum(
            std::string_view(block.data(), static_cast<std::size_t>(r)), sum);
        at += static_cast<std::uint64_t>(r);
    }
    if (checksum && *checksum != sum)
        return fail(where + ": the " + std::to_string(byteLength) +
                    " bytes written before the checkpoint have changed since (an edited or "
                    "damaged file)");
    // The first step that changes the file, placed after every check so that a refused file keeps
    // all its bytes.
    if (::ftruncate(f, static_cast<off_t>(byteLength)) != 0)
        return fail("Error: cannot cut " + quotedPath(path) +
                    " back to the checkpoint: " + systemReason());
    // pread left the offset at 0 and the file is not opened with O_APPEND, so without this seek
    // the next write would overwrite the header.
    if (::lseek(f, static_cast<off_t>(byteLength), SEEK_SET) < 0)
        return fail("Error: cannot seek in " + quotedPath(path) + ": " + systemReason());
    fd = f;
    fileName = path;
    written = byteLength;
    writtenChecksum = sum;
    return true;
}

bool AppendFile::flush() {
    // With no file open, or after an earlier failure, the answer is false and the buffer is left
    // alone. Writing on after a failure could leave a gap or a torn row in the file.
    if (fd < 0 || !failure.empty()) return fd >= 0 && failure.empty();
    std::size_t done = 0;
    while (done < pending.size()) {
        const ssize_t w = ::write(fd, pending.data() + done, pending.size() - done);
        if (w < 0 && errno == EINTR) continue;
        // A write that takes nothing would otherwise loop for ever; call it a full disk.
        if (w <= 0) {
            failure = "Error: cannot write " + quotedPath(fileName) + ": " +
                      (w < 0 ? systemReason() : std::string(std::strerror(ENOSPC)));
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    // Partial progress counts even when a write failed. If 60 of 100 buffered bytes went out,
    // written grows by 60 and 40 stay pending, so size() is unchanged.
    written += done;
    writtenChecksum =
        CheckpointDocument::checksum(std::string_view(pending.data(), done), writtenChecksum);
    pending.erase(0, done);
    return failure.empty();
}

bool AppendFile::flush(std::string& message) {
    if (fd < 0) {
        message = "Error: no output file is open";
        return false;
    }
    if (flush()) return true;
    message = failure;
    return false;
}

bool AppendFile::close(std::string& message) {
    // Closing when nothing is open succeeds and leaves message as it was.
    if (fd < 0) return true;
    bool ok = flush(message);
    // The descriptor is closed even when the flush failed, and the flush's message, the earlier
    // cause, is then kept.
    if (::close(fd) != 0 && ok) {
        message = "Error: cannot write " + quotedPath(fileName) + ": " + systemReason();
        ok = false;
    }
    // Cleared whatever close returned, so the destructor cannot close the same number again. The
    // path and the written totals can still be asked for until the next create or reopen.
    fd = -1;
    pending.clear();
    return ok;
}
