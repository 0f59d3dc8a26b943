// Prints the effective sample size of named columns of a tab-separated log with a header line
// (lines starting with "#" skipped, as BEAST writes them), after dropping the first 10 % of the
// samples: Tracer's estimate, as quorvanta-summarize computes it (TraceSummary).
//
//   ess LOG COLUMN...       one line per column: NAME TAB SAMPLES TAB ESS

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "summary/TraceSummary.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: ess LOG COLUMN...\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::vector<std::string> header;
    std::vector<std::vector<double>> columns;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        for (std::size_t start = 0;;) {
            const std::size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (header.empty()) {
            header = fields;
            columns.resize(fields.size());
            continue;
        }
        if (fields.size() != header.size()) break;  // a line cut short by an interrupted run
        for (std::size_t c = 0; c < fields.size(); ++c) {
            double v = 0.0;
            std::from_chars(fields[c].data(), fields[c].data() + fields[c].size(), v);
            columns[c].push_back(v);
        }
    }
    for (int a = 2; a < argc; ++a) {
        std::size_t c = 0;
        while (c < header.size() && header[c] != argv[a]) ++c;
        if (c == header.size()) {
            std::fprintf(stderr, "Error: \"%s\" has no column %s\n", argv[1], argv[a]);
            return 1;
        }
        std::vector<double> kept(columns[c].begin() + columns[c].size() / 10, columns[c].end());
        std::printf("%s\t%zu\t%.1f\n", argv[a], kept.size(),
                    TraceSummary::effectiveSampleSize(kept));
    }
    return 0;
}
