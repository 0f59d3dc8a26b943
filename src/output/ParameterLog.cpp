/*
 * Formats samples as tab-separated rows in an AppendFile's buffer. create or reopenForResume sets
 * the column count before writeRow checks rows against it.
 */
#include "output/ParameterLog.h"

#include <cassert>
#include <charconv>

#include "output/NumberText.h"

std::string ParameterLog::header(const std::vector<std::string>& columns) {
    std::string text;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // The tab goes before each name but the first, which leaves none at the end of the line.
        if (i > 0) text += '\t';
        text += columns[i];
    }
    text += '\n';
    return text;
}

bool ParameterLog::create(const std::string& path, const std::vector<std::string>& columns,
                          bool overwrite, std::string& message) {
    columnCount = columns.size();
    return file.create(path, header(columns), overwrite, message);
}

bool ParameterLog::reopenForResume(const std::string& path, const std::vector<std::string>& columns,
                                   std::uint64_t byteLength, std::optional<std::uint64_t> checksum,
                                   std::string& message) {
    columnCount = columns.size();
    return file.reopen(path, header(columns), byteLength, checksum, message);
}

void ParameterLog::writeRow(long long state, const std::vector<double>& values) {
    // The state is passed separately, so values is one shorter than the header: four columns take
    // three values.
    assert(values.size() + 1 == columnCount);
    std::string& out = file.buffer();
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, state).ptr);
    for (double v : values) {
        out += '\t';
        NumberText::append(out, v);
    }
    out += '\n';
    // Called once the row is complete, line feed included, so the file is told of whole rows.
    file.appended();
}
