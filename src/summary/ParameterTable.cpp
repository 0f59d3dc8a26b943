/*
 * Turns the logs of one or more chains into one row of statistics per parameter and prints them as
 * aligned text, as tab-separated values or as cells for another writer. make() comes first: it
 * matches the columns by name, fixes the burn-in and fills the rows on several threads.
 * attachPrior() may follow and links rows to those of a second, finished table. The output methods
 * only read this state, and the ones that build headers and cells test the same two conditions, a
 * prior and several chains, so that their columns stay in step.
 */
#include "summary/ParameterTable.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <ostream>
#include <system_error>
#include <thread>

#include "summary/ConvergenceDiagnostics.h"

namespace {

// Text that fills the width still gets one space and is never cut, so neighbouring cells cannot
// run together.
std::string padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

std::string samplesText(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " sample" : " samples");
}

// The ESS cell, which also says why a parameter has no ESS of its own.
std::string essText(const TraceSummary::Statistics& s) {
    // Non-finite values are tested first, so they decide the cell even if the constant mark is set
    // as well.
    if (s.nonFinite > 0) return "NA (non-finite)";
    return s.constant ? "1 (constant)" : ParameterTable::shortNumber(s.effectiveSampleSize);
}

// Counts the steps on which the value differs from the one before, starting inside the kept part:
// the step from the last discarded sample to the first kept one is left out. For 1, 1, 2, 2, 3
// with first = 1 it compares three pairs and returns 2. NaN differs from itself, so a run of NaN
// counts as changes.
std::size_t changedCount(const std::vector<double>& v, std::size_t first) {
    std::size_t changed = 0;
    for (std::size_t i = first + 1; i < v.size(); ++i) changed += v[i] != v[i - 1];
    return changed;
}

}  // namespace

// Six significant digits for reading: 0.123456789 becomes 0.123457 and 1234567 becomes
// 1.23457e+06. to_chars ignores the locale, so the decimal sign is a point everywhere.
std::string ParameterTable::shortNumber(double v) {
    if (std::isnan(v)) return "NA";
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

// Without a precision to_chars writes the shortest text that reads back as the same double, so the
// TSV loses nothing. NaN becomes an empty field here, not "NA".
std::string ParameterTable::fullNumber(double v) {
    if (std::isnan(v)) return "";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

// Returns false with a message when there is no chain or the column names differ. The table is
// cleared at the start and may hold half-built rows after a failure, so use it only after true.
// Chains need at least one state each, and burnin has to lie from 0 to below 1, since the step
// count below relies on a kept sample in each chain.
bool ParameterTable::make(std::vector<Chain> chains, double burnin, ParameterTable& table,
                          std::string& message) {
    table = ParameterTable();
    if (chains.empty()) {
        message = "Error: no parameter log to summarise";
        return false;
    }
    const Chain& first = chains[0];
    // This loop finds columns the first chain lacks; the next one finds columns a later chain
    // lacks. Only the names have to agree, not their order.
    for (std::size_t c = 1; c < chains.size(); ++c) {
        for (const TraceSummary::Trace& t : chains[c].traces) {
            const bool known =
                std::any_of(first.traces.begin(), first.traces.end(),
                            [&](const TraceSummary::Trace& f) { return f.name == t.name; });
            if (!known) {
                message = "Error: " + quoted(chains[c].fileName) + " has a column " +
                          quoted(t.name) + " that " + quoted(first.fileName) +
                          " does not have; the logs of one analysis have the same columns";
                return false;
            }
        }
    }
    // Rows follow the column order of the first chain. row.columns[c] is the position of the
    // parameter in chain c: a name that stands first in one log and third in the next gives 0 and
    // 2.
    for (std::size_t p = 0; p < first.traces.size(); ++p) {
        Row row;
        row.name = first.traces[p].name;
        for (std::size_t c = 0; c < chains.size(); ++c) {
            const std::vector<TraceSummary::Trace>& traces = chains[c].traces;
            std::size_t column = 0;
            while (column < traces.size() && traces[column].name != row.name) ++column;
            if (column == traces.size()) {
                message = "Error: " + quoted(chains[c].fileName) + " has no column " +
                          quoted(row.name) + ", which " + quoted(first.fileName) +
                          " has; the logs of one analysis have the same columns";
                return false;
            }
            row.columns.push_back(column);
        }
        table.rowList.push_back(std::move(row));
    }

    std::size_t shortest = 0;
    for (std::size_t c = 0; c < chains.size(); ++c) {
        Chain& chain = chains[c];
        // Rounded down: a burnin of 0.1 on 1005 states discards 100 and keeps 905.
        chain.discarded =
            static_cast<std::size_t>(std::floor(burnin * double(chain.states.size())));
        const std::size_t kept = chain.states.size() - chain.discarded;
        shortest = c == 0 ? kept : std::min(shortest, kept);
    }
    table.diagnosticSamples = shortest;
    // chains is moved from here on, so later code has to read table.chainList.
    table.chainList = std::move(chains);

    // The parameters are independent: they are summarised in parallel, each by one thread and
    // by the same operations as alone, so the results do not depend on the number of threads.
    auto summariseRow = [&table, shortest](std::size_t r) {
        // A call writes to its own row only and reads the chains, which is why the threads need no
        // lock. rowList must not grow or shrink while they run.
        Row& row = table.rowList[r];
        std::vector<double> pooled;
        ConvergenceDiagnostics::Chains ends;
        std::size_t changed = 0, steps = 0;
        double essSum = 0.0;
        for (std::size_t c = 0; c < table.chainList.size(); ++c) {
            const std::vector<double>& v = table.values(r, c);
            const std::size_t from = table.chainList[c].discarded;
            std::vector<double> kept(v.begin() + std::ptrdiff_t(from), v.end());
            row.chains.push_back(TraceSummary::summarize(kept));
            essSum += row.chains.back().effectiveSampleSize;
            changed += changedCount(v, from);
            // Steps are counted within chains; the seam between two chains is none. Two chains of
            // 5 kept samples have 8 steps, not 9.
            steps += kept.size() - 1;
            pooled.insert(pooled.end(), kept.begin(), kept.end());
            // The diagnostics need chains of equal length, so each gives its last samples: with
            // 900 and 700 kept, the first chain gives its last 700.
            ends.emplace_back(v.end() - std::ptrdiff_t(shortest), v.end());
        }
        row.pooled = TraceSummary::summarize(pooled);
        // summarize() saw the chains joined end to end as one series, so its ESS is replaced by
        // the sum over the chains. A parameter that is constant throughout counts as 1, not as 1
        // per chain. With non-finite values the result of summarize() stays.
        if (row.pooled.nonFinite == 0) {
            row.pooled.effectiveSampleSize = row.pooled.constant ? 1.0 : essSum;
        }
        // With a single kept sample per chain there are no steps, and the fraction is set to 0
        // instead of dividing by zero.
        row.pooled.changedFraction = steps > 0 ? double(changed) / double(steps) : 0.0;
        if (table.severalChains() && row.pooled.nonFinite == 0) {
            const ConvergenceDiagnostics::Result d = ConvergenceDiagnostics::all(ends);
            row.rhat = d.rhat;
            row.bulkEss = d.bulkEss;
            row.tailEss = d.tailEss;
            // A constant parameter has an undefined R-hat by nature and is not flagged for it. For
            // the others NaN needs a flag of its own, because both comparisons with a limit are
            // false for NaN.
            if (!row.pooled.constant) {
                row.rhatFlag = row.rhat > kRhatLimit;
                row.essFlag = row.bulkEss < kBulkEssLimit;
                row.undefinedFlag = std::isnan(row.rhat) || std::isnan(row.bulkEss);
            }
        } else {
            row.rhat = row.bulkEss = row.tailEss = std::nan("");
        }
    };
    const std::size_t rows = table.rowList.size();
    // At least 1, since hardware_concurrency() may return 0, at most 8, and no more than there are
    // rows: 3 rows on 16 cores use 3 threads, 40 rows use 8.
    const std::size_t threads = std::min<std::size_t>(
        rows, std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
    std::atomic<std::size_t> next{0};
    auto work = [&]() {
        // The atomic counter hands out each row index once, so a thread that finishes early takes
        // the next row.
        for (std::size_t r = next++; r < rows; r = next++) summariseRow(r);
    };
    std::vector<std::thread> pool;
    // Starts at 1 because the calling thread works too, through the direct call below. The rows
    // therefore get done even if no thread can be started.
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no further thread to be had: the ones running share the rest
        }
    }
    work();
    // The threads use local variables by reference, so they have to end before this function
    // returns.
    for (std::thread& t : pool) t.join();
    return true;
}

bool ParameterTable::comparable(const std::string& name) {
    return name != "likelihood" && name != "posterior";
}

// May be called again: the links and the list of the earlier prior are reset first. Afterwards
// row.prior is an index into the rows of the prior table, or -1 where nothing is compared.
void ParameterTable::attachPrior(ParameterTable prior) {
    auto drawn = [](const Row& r) { return !r.pooled.constant && r.pooled.nonFinite == 0; };
    priorOnly.clear();
    for (Row& row : rowList) row.prior = -1;
    for (std::size_t q = 0; q < prior.rowList.size(); ++q) {
        const Row& other = prior.rowList[q];
        std::size_t r = 0;
        while (r < rowList.size() && rowList[r].name != other.name) ++r;
        // Three outcomes: a name unknown here goes to priorOnly; a name known here is linked if it
        // is comparable and varies with finite values in both runs; otherwise it keeps -1, and
        // notes() reports it.
        if (r == rowList.size()) {
            priorOnly.push_back(q);
        } else if (comparable(other.name) && drawn(other) && drawn(rowList[r])) {
            rowList[r].prior = long(q);
        }
    }
    // Moved last, since the loop still refers to rows of prior. The move keeps their order, so the
    // stored indices stay valid.
    priorTable = std::make_shared<const ParameterTable>(std::move(prior));
}

// The limits are spelled out in the texts here and in verdict(), so a change of kRhatLimit or
// kBulkEssLimit has to be carried over. The text on too few samples appears only when no other
// flag has spoken.
std::string ParameterTable::flagText(const Row& row) {
    std::string text;
    if (row.rhatFlag) text = "R-hat > 1.01";
    if (row.essFlag) text += std::string(text.empty() ? "" : ", ") + "bulk ESS < 400";
    if (row.undefinedFlag && text.empty()) text = "too few samples for R-hat";
    return text;
}

// The order is a contract: textCells() fills the same columns, printText() sets widths for
// positions 1 and 5, and the HTML report expects the flag last.
std::vector<std::string> ParameterTable::textHeader() const {
    std::vector<std::string> header = {"parameter", "samples", "mean", "sd",
                                       "median",    "95% HPD", "ESS",  "changed"};
    if (priorTable) {
        header.push_back("prior mean");
        header.push_back("prior 95% HPD");
    }
    if (severalChains()) {
        for (const char* h : {"R-hat", "bulk ESS", "tail ESS", "flag"}) header.push_back(h);
    }
    return header;
}

std::vector<std::vector<std::string>> ParameterTable::textCells() const {
    std::vector<std::vector<std::string>> cells;
    for (const Row& row : rowList) {
        const TraceSummary::Statistics& s = row.pooled;
        std::vector<std::string> line = {
            row.name,
            std::to_string(s.samples),
            shortNumber(s.mean),
            shortNumber(s.standardDeviation),
            shortNumber(s.median),
            "[" + shortNumber(s.hpdLower) + ", " + shortNumber(s.hpdUpper) + "]",
            essText(s),
            shortNumber(s.changedFraction)};
        if (priorTable) {
            // A dash covers both cases, a parameter the prior run lacks and one that attachPrior()
            // left unlinked.
            if (row.prior < 0) {
                line.push_back("-");
                line.push_back("-");
            } else {
                const TraceSummary::Statistics& q =
                    priorTable->rowList[std::size_t(row.prior)].pooled;
                line.push_back(shortNumber(q.mean));
                line.push_back("[" + shortNumber(q.hpdLower) + ", " + shortNumber(q.hpdUpper) +
                               "]");
            }
        }
        if (severalChains()) {
            line.push_back(shortNumber(row.rhat));
            line.push_back(shortNumber(row.bulkEss));
            line.push_back(shortNumber(row.tailEss));
            line.push_back(flagText(row));
        }
        cells.push_back(std::move(line));
    }
    return cells;
}

std::vector<std::string> ParameterTable::perChainHeader() {
    return {"parameter", "chain", "samples", "mean", "sd", "ESS"};
}

std::vector<std::vector<std::string>> ParameterTable::perChainCells() const {
    std::vector<std::vector<std::string>> cells;
    for (const Row& row : rowList) {
        for (std::size_t c = 0; c < row.chains.size(); ++c) {
            const TraceSummary::Statistics& s = row.chains[c];
            cells.push_back({row.name, std::to_string(c + 1), std::to_string(s.samples),
                             shortNumber(s.mean), shortNumber(s.standardDeviation), essText(s)});
        }
    }
    return cells;
}

std::string ParameterTable::verdict() const {
    if (!severalChains()) {
        return "One chain: R-hat and the bulk and tail ESS need the logs of two or more chains.";
    }
    std::vector<std::string> flagged;
    std::size_t varying = 0;
    for (const Row& row : rowList) {
        // The same test under which make() sets flags, so the warning counts flagged parameters
        // against those that could be flagged.
        if (!row.pooled.constant && row.pooled.nonFinite == 0) ++varying;
        if (row.flagged()) flagged.push_back(row.name);
    }
    if (flagged.empty()) {
        return "No parameter flagged: every varying parameter has R-hat <= 1.01 and bulk ESS >= "
               "400.";
    }
    std::string names;
    for (const std::string& n : flagged) names += (names.empty() ? "" : ", ") + n;
    return "Warning: " + std::to_string(flagged.size()) + " of " + std::to_string(varying) +
           " varying parameters flagged (R-hat > 1.01 or bulk ESS < 400): " + names +
           "; the chains have not converged or need more samples.";
}

std::vector<std::string> ParameterTable::notes() const {
    std::vector<std::string> lines;
    for (const Row& row : rowList) {
        const std::size_t k = row.pooled.nonFinite;
        if (k == 0) continue;
        lines.push_back("Note: " + row.name + " holds " + std::to_string(k) + " non-finite " +
                        (k == 1 ? "value" : "values") + " (NaN, Infinity or -Infinity) among its " +
                        samplesText(row.pooled.samples) +
                        " after the burn-in, so its mean, sd, median, HPD interval and ESS are NA");
    }
    if (!priorTable) return lines;
    std::string notCompared;
    for (const Row& row : rowList) {
        const bool inPrior = std::any_of(priorTable->rowList.begin(), priorTable->rowList.end(),
                                         [&](const Row& q) { return q.name == row.name; });
        // Found in the prior run by name yet unlinked means attachPrior() ruled it out. A
        // parameter the prior run lacks gets no note.
        if (inPrior && row.prior < 0) notCompared += (notCompared.empty() ? "" : ", ") + row.name;
    }
    if (!notCompared.empty()) {
        lines.push_back("Note: not compared with the prior run: " + notCompared +
                        " (the likelihood and posterior mean something else without the data; a "
                        "constant or non-finite column has no distribution to draw)");
    }
    if (!priorOnly.empty()) {
        std::string names;
        for (std::size_t q : priorOnly) {
            names += (names.empty() ? "" : ", ") + priorTable->rowList[q].name;
        }
        lines.push_back("Note: only the prior run has " + names +
                        "; the report draws it from the prior run alone");
    }
    return lines;
}

std::vector<std::string> ParameterTable::describeChains() const {
    std::vector<std::string> lines;
    for (const Chain& chain : chainList) {
        // The count and the state range describe the whole log, burn-in included. front() and
        // back() need at least one state.
        const std::size_t n = chain.states.size();
        std::string line = chain.fileName + ": " + samplesText(n) + " (";
        line += n == 1 ? "state " + std::to_string(chain.states.front())
                       : "states " + std::to_string(chain.states.front()) + " to " +
                             std::to_string(chain.states.back());
        line += "), ";
        if (chain.discarded == 0) {
            line += "no samples discarded as burn-in";
        } else if (chain.discarded == 1) {
            line += "the first sample discarded as burn-in";
        } else {
            line += "the first " + std::to_string(chain.discarded) + " discarded as burn-in";
        }
        lines.push_back(line);
    }
    if (priorTable) {
        for (const std::string& line : priorTable->describeChains()) {
            lines.push_back("prior run: " + line);
        }
    }
    if (severalChains()) {
        bool equal = true;
        for (const Chain& chain : chainList) {
            // diagnosticSamples is the smallest kept count, so one chain that kept more is enough
            // to call for the line below.
            equal = equal && chain.states.size() - chain.discarded == diagnosticSamples;
        }
        if (!equal) {
            lines.push_back("R-hat, bulk ESS and tail ESS use the last " +
                            samplesText(diagnosticSamples) +
                            " of every chain (the chains differ in length)");
        }
    }
    return lines;
}

void ParameterTable::printText(std::ostream& out) const {
    for (const std::string& line : describeChains()) out << line << '\n';
    out << '\n';
    const std::vector<std::string> header = textHeader();
    const std::vector<std::vector<std::string>> cells = textCells();
    // The widths of the first table of this tool (12, 9 for the counts, 24 for the HPD), wider
    // where a cell needs it: cells are always at least two spaces apart, since one space may
    // stand inside a cell ("1 (constant)").
    std::vector<std::size_t> width(header.size(), 12);
    width[1] = 9;
    width[5] = 24;
    for (std::size_t k = 0; k < header.size(); ++k) {
        width[k] = std::max(width[k], header[k].size() + 2);
        for (const std::vector<std::string>& line : cells) {
            width[k] = std::max(width[k], line[k].size() + 2);
        }
    }
    // The last cell is not padded, but an empty flag would leave the padding of the cell before it
    // at the end of the line, hence the trimming.
    auto printLine = [&](const std::vector<std::string>& line) {
        std::string text;
        for (std::size_t k = 0; k < line.size(); ++k) {
            text += k + 1 < line.size() ? padded(line[k], width[k]) : line[k];
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << '\n';
    };
    printLine(header);
    for (const std::vector<std::string>& line : cells) printLine(line);

    if (severalChains()) {
        out << "\nper chain (Tracer-style ESS)\n";
        std::vector<std::vector<std::string>> perChain = perChainCells();
        // The header joins as the first line, so it counts towards the widths and is printed by
        // the same loop.
        perChain.insert(perChain.begin(), perChainHeader());
        std::vector<std::size_t> w(6, 12);
        w[1] = 7;
        w[2] = 9;
        for (const std::vector<std::string>& line : perChain) {
            for (std::size_t k = 0; k < line.size(); ++k) w[k] = std::max(w[k], line[k].size() + 2);
        }
        for (const std::vector<std::string>& line : perChain) {
            std::string text;
            for (std::size_t k = 0; k < line.size(); ++k) {
                text += k + 1 < line.size() ? padded(line[k], w[k]) : line[k];
            }
            out << text << '\n';
        }
    }
    out << '\n';
    for (const std::string& note : notes()) out << note << '\n';
    out << verdict() << '\n';
}

// The R-hat and ESS columns are there even for one chain and stay empty, since make() left NaN in
// them. Only the prior columns come and go.
void ParameterTable::printTsv(std::ostream& out) const {
    out << "parameter\tsamples\tmean\tsd\tmedian\thpd_low\thpd_high\tess\trhat\tess_bulk\tess_"
           "tail"
        << (priorTable ? "\tprior_mean\tprior_hpd_low\tprior_hpd_high\n" : "\n");
    for (const Row& row : rowList) {
        const TraceSummary::Statistics& s = row.pooled;
        out << row.name << '\t' << s.samples << '\t' << fullNumber(s.mean) << '\t'
            << fullNumber(s.standardDeviation) << '\t' << fullNumber(s.median) << '\t'
            << fullNumber(s.hpdLower) << '\t' << fullNumber(s.hpdUpper) << '\t'
            << fullNumber(s.effectiveSampleSize) << '\t' << fullNumber(row.rhat) << '\t'
            << fullNumber(row.bulkEss) << '\t' << fullNumber(row.tailEss);
        if (priorTable) {
            if (row.prior < 0) {
                // Three empty fields keep the line at the 14 fields of the header.
                out << "\t\t\t";
            } else {
                const TraceSummary::Statistics& q =
                    priorTable->rowList[std::size_t(row.prior)].pooled;
                out << '\t' << fullNumber(q.mean) << '\t' << fullNumber(q.hpdLower) << '\t'
                    << fullNumber(q.hpdUpper);
            }
        }
        out << '\n';
    }
    // The table per chain follows after a blank line with a header of its own, so a reader has to
    // split the output there.
    if (!severalChains()) return;
    out << "\nparameter\tchain\tfile\tsamples\tmean\tsd\tess\n";
    for (const Row& row : rowList) {
        for (std::size_t c = 0; c < row.chains.size(); ++c) {
            const TraceSummary::Statistics& s = row.chains[c];
            // c indexes both lists, because make() added the statistics in chain order.
            out << row.name << '\t' << c + 1 << '\t' << chainList[c].fileName << '\t' << s.samples
                << '\t' << fullNumber(s.mean) << '\t' << fullNumber(s.standardDeviation) << '\t'
                << fullNumber(s.effectiveSampleSize) << '\n';
        }
    }
}
