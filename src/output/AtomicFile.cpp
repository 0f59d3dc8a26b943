#include "output/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string quotedPath(const std::string& path) { return "\"" + path + "\""; }

// The directory part of path ("." for a bare name), for syncing the rename.
std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool AtomicFile::replace(const std::string& path, const std::string& content,
                         std::string& message) {
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        message = "Error: cannot create " + quotedPath(temporary) + ": " + std::strerror(errno);
        return false;
    }
    auto fail = [&](const std::string& what, const std::string& file, int error, bool open) {
        if (open) ::close(fd);
        ::unlink(temporary.c_str());
        message = "Error: cannot " + what + " " + quotedPath(file) + ": " + std::strerror(error);
        return false;
    };
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        // A write that takes nothing would otherwise loop for ever; call it a full disk.
        if (w <= 0) return fail("write", temporary, w < 0 ? errno : ENOSPC, true);
        done += static_cast<std::size_t>(w);
    }
    if (::fsync(fd) != 0) return fail("write", temporary, errno, true);
    if (::close(fd) != 0) return fail("write", temporary, errno, false);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        message = "Error: cannot rename " + quotedPath(temporary) + " to " + quotedPath(path) +
                  ": " + std::strerror(error);
        return false;
    }
    // The rename is durable once the directory entry is; a directory that cannot be opened or
    // synced (some file systems refuse) leaves the new file in place all the same.
    const int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}
