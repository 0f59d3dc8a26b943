#ifndef QUORVANTA_OUTPUT_APPENDFILE_H
#define QUORVANTA_OUTPUT_APPENDFILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "output/CheckpointDocument.h"

// An output file that only grows, written through a buffer: the common part of the parameter
// log and the tree log.
//
// Invariants: size() is the length the file has once everything appended has been flushed;
// after a failed write the file keeps the failure (every later flush fails with the same
// message) because its contents no longer match what was appended. Nothing is written to the
// file except by a flush, or by an append once the buffer has grown past 64 KiB; the
// destructor flushes what is left without reporting (call flush or close to see errors).
//
// Resuming: a checkpoint records size() after a flush; reopen cuts the file back to exactly
// that length, so rows written after the checkpoint (by a run that was killed) disappear and
// the continued run appends the same bytes an uninterrupted run would have written. A flush
// hands the bytes to the operating system, which keeps them however the process ends (kill -9
// included); only a crash of the system itself can lose them, and a resume then finds the file
// shorter than its checkpoint recorded and refuses to continue it. The checkpoint also records
// checksum(), so that a resume refuses a file whose part written before it was changed since
// (an edited row of the same length, say).
//
// While open, the file holds an exclusive advisory lock (flock): a second writer, in this
// process or another, is refused, so a resume started while the first run still writes, or
// two runs given the same prefix, cannot interleave their rows.
class AppendFile {
  public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Creates the file and appends header. An existing file is refused unless overwrite is set,
    // in which case it is truncated (once locked). Message on failure:
    // Error: "run.log" already exists (--overwrite replaces it)
    // Error: cannot create "out/run.log": No such file or directory
    // Error: "run.log" is being written by another run
    bool create(const std::string& path, std::string_view header, bool overwrite,
                std::string& message);
    // Opens an existing regular file to continue it at byteLength: the file must hold at least
    // byteLength bytes, begin with header, and byteLength must end the header or a line. The
    // file is truncated to byteLength and appended to from there.
    bool reopen(const std::string& path, std::string_view header, std::uint64_t byteLength,
                std::string& message);
    // The same, and the first byteLength bytes must have the given checksum (when there is one):
    // Error: "run.log": the 4096 bytes written before the checkpoint have changed since (an
    // edited or damaged file)
    bool reopen(const std::string& path, std::string_view header, std::uint64_t byteLength,
                std::optional<std::uint64_t> checksum, std::string& message);

    // The buffer to append to; appending directly avoids temporaries in the writers.
    std::string& buffer() { return pending; }
    // Writes the buffer out when it has grown large (any failure is kept for flush).
    void appended() {
        if (pending.size() >= kFlushThreshold) flush();
    }

    // Hands everything appended to the operating system. On failure (a full disk, a lost
    // device) sets message, e.g. Error: cannot write "run.log": No space left on device.
    bool flush(std::string& message);
    bool flush();
    // Flushes and closes the file; the object can then create or reopen another.
    bool close(std::string& message);

    bool isOpen() const { return fd >= 0; }
    std::uint64_t size() const { return written + pending.size(); }
    // The checksum (CheckpointDocument::checksum) of the size() bytes.
    std::uint64_t checksum() const;
    const std::string& path() const { return fileName; }

  private:
    static constexpr std::size_t kFlushThreshold = 1 << 16;
    void reset();

    int fd = -1;
    std::string fileName;
    std::string pending;
    std::uint64_t written = 0;
    std::uint64_t writtenChecksum = CheckpointDocument::kChecksumOfNothing;  // of those bytes
    std::string failure;  // the message of the first failed write, empty while all is well
};

#endif
