#ifndef QUORVANTA_OUTPUT_PARAMETERLOG_H
#define QUORVANTA_OUTPUT_PARAMETERLOG_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output/AppendFile.h"

// The parameter log of a run: a header line of column names, then one line per sample, fields
// separated by tabs, every line ended by a line feed, no trailing tab. The first column is the
// state (an integer), the others are doubles in the shortest form that reads back to the same
// double (NumberText), as Tracer and R's read.table(header = TRUE) read a trace.
//
// Invariants: every row has as many fields as the header; size() counts the bytes the file
// holds once flushed (see AppendFile for what a checkpoint records and how a resume cuts back).
class ParameterLog {
  public:
    // columns are all column names, the state's first, e.g. {"state", "posterior", ...}.
    bool create(const std::string& path, const std::vector<std::string>& columns, bool overwrite,
                std::string& message);
    // Continues a log written with the same columns, cut back to byteLength (see AppendFile).
    // With a checksum (checksum() when the checkpoint was taken), the part kept must still
    // have it.
    bool reopenForResume(const std::string& path, const std::vector<std::string>& columns,
                         std::uint64_t byteLength, std::optional<std::uint64_t> checksum,
                         std::string& message);

    // Appends "state\tv1\t...\tvk\n"; values holds one number per column after the state's.
    void writeRow(long long state, const std::vector<double>& values);

    bool flush(std::string& message) { return file.flush(message); }
    bool close(std::string& message) { return file.close(message); }
    std::uint64_t size() const { return file.size(); }
    std::uint64_t checksum() const { return file.checksum(); }
    const std::string& path() const { return file.path(); }

    // The header line, line feed included.
    static std::string header(const std::vector<std::string>& columns);

  private:
    AppendFile file;
    std::size_t columnCount = 0;
};

#endif
