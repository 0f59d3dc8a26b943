#ifndef QUORVANTA_OUTPUT_ATOMICFILE_H
#define QUORVANTA_OUTPUT_ATOMICFILE_H

#include <string>

// Replacing a whole file so that a reader, or a run killed at any moment, finds either the old
// contents or the new ones, never a mixture or a torn end.
class AtomicFile {
  public:
    // Writes content to path + ".tmp" (same directory, so the rename stays on one file system),
    // flushes it to the disk (fsync), renames it over path and syncs the directory. On any
    // failure the temporary file is removed, path keeps its old contents, and message says
    // what failed with the system's reason, e.g.
    // Error: cannot write "run.checkpoint.tmp": No space left on device
    static bool replace(const std::string& path, const std::string& content, std::string& message);
};

#endif
