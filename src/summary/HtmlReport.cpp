/*
 * Prints a report as one HTML page, straight to the stream from top to bottom, so the order of the
 * statements is the order of the page. write() takes finished cells, notes and verdict from
 * ParameterTable and drawings from SvgPlot, and computes no statistics itself. Texts handed in go
 * through esc(), drawings through base64(). No state is kept between calls.
 */
#include "summary/HtmlReport.h"

#include <ostream>

#include "summary/SvgPlot.h"
#include "summary/TracePlot.h"

namespace {

const double kTraceWidth = 600, kHistogramWidth = 400, kPlotHeight = 280;

// The selectors have to match the class names written below: flagged and flag by table(), verdict,
// warning, plots and chains by write(). The class chains stands on a list and on a table, but
// ul.chains styles only the list.
const char* const kStyle =
    "body{font-family:sans-serif;margin:24px auto;padding:0 16px;max-width:1240px;color:#222;"
    "background:#fff}\n"
    "h1{font-size:22px}h2{font-size:18px;margin-top:32px;border-bottom:1px solid #ccc}"
    "h3{font-size:15px;margin:18px 0 4px}\n"
    "table{border-collapse:collapse;font-size:13px;margin:8px 0}"
    "th,td{border:1px solid #ccc;padding:3px 8px;text-align:right;white-space:nowrap}"
    "th{background:#f0f0f0}td:first-child,th:first-child{text-align:left}\n"
    "tr.flagged td{background:#fde2e1}td.flag{color:#a61b1b;text-align:left}\n"
    "p.verdict{font-weight:bold}p.warning{font-weight:bold;color:#a61b1b}\n"
    "table.section td:last-child{white-space:normal;text-align:left;word-break:break-word}"
    "table.section th:last-child{text-align:left}\n"
    "div.plots{display:flex;gap:8px;flex-wrap:wrap}img{border:1px solid #eee;max-width:100%}\n"
    "ul.chains{font-family:monospace;font-size:13px}\n";

std::string esc(const std::string& s) { return SvgPlot::escape(s); }

void image(std::ostream& out, const std::string& svg, const std::string& alt) {
    out << "<img alt=\"" << esc(alt) << "\" src=\"data:image/svg+xml;base64,"
        << HtmlReport::base64(svg) << "\">\n";
}

// flagged runs parallel to rows and may be shorter: rows past its end count as unflagged, so the
// empty default marks none. flagColumn counts from 0, and -1 matches no cell. cssClass goes out
// unescaped, unlike the cells, so pass a literal.
void table(std::ostream& out, const char* cssClass, const std::vector<std::string>& header,
           const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& flagged = {},
           int flagColumn = -1) {
    out << "<table class=\"" << cssClass << "\">\n<tr>";
    for (const std::string& h : header) out << "<th>" << esc(h) << "</th>";
    out << "</tr>\n";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out << (r < flagged.size() && flagged[r] ? "<tr class=\"flagged\">" : "<tr>");
        for (std::size_t k = 0; k < rows[r].size(); ++k) {
            out << (int(k) == flagColumn ? "<td class=\"flag\">" : "<td>") << esc(rows[r][k])
                << "</td>";
        }
        out << "</tr>\n";
    }
    out << "</table>\n";
}

}  // namespace

// Three bytes, 24 bits, become four characters of 6 bits: "Man" is 0x4D616E, cut into 19, 22, 5
// and 46, which gives "TWFu". An empty string gives an empty string.
std::string HtmlReport::base64(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte from 0x80 up would otherwise widen to a
        // negative number and spoil the bits of its neighbours.
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                           (unsigned char)bytes[i + 2];
        for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
    }
    // One byte left over fills two characters, "M" to "TQ=="; two fill three, "Ma" to "TWE=". A
    // length divisible by three needs neither branch.
    if (i + 1 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

void HtmlReport::write(std::ostream& out, const std::string& title,
                       const ParameterTable* parameters, const std::vector<Section>& sections) {
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>"
        << esc(title) << "</title>\n<style>\n"
        << kStyle << "</style>\n</head>\n<body>\n<h1>" << esc(title) << "</h1>\n";
    if (parameters != nullptr) {
        const ParameterTable& t = *parameters;
        out << "<ul class=\"chains\">\n";
        for (const std::string& line : t.describeChains()) out << "<li>" << esc(line) << "</li>\n";
        out << "</ul>\n<h2>Parameters</h2>\n";
        // Collected in the order of rows(), which is also the order of textCells(), since table()
        // pairs the two by index.
        std::vector<bool> flagged;
        for (const ParameterTable::Row& r : t.rows()) flagged.push_back(r.flagged());
        // textHeader() puts the flag column last, and only when there are several chains.
        table(out, "parameters", t.textHeader(), t.textCells(), flagged,
              t.severalChains() ? int(t.textHeader().size()) - 1 : -1);
        for (const std::string& note : t.notes()) {
            out << "<p class=\"note\">" << esc(note) << "</p>\n";
        }
        const std::string verdict = t.verdict();
        // The class hangs on the wording: rfind at position 0 matches only a verdict that begins
        // with "Warning", as verdict() writes it when parameters are flagged.
        out << "<p class=\"" << (verdict.rfind("Warning", 0) == 0 ? "warning" : "verdict") << "\">"
            << esc(verdict) << "</p>\n";
        out << "<h2>Traces and distributions</h2>\n";
        for (std::size_t p = 0; p < t.rows().size(); ++p) {
            const ParameterTable::Row& r = t.rows()[p];
            out << "<h3>" << esc(r.name) << "</h3>\n";
            if (!TracePlot::drawn(r)) {
                out << "<p class=\"constant\">" << esc(TracePlot::constantText(t, p)) << "</p>\n";
                continue;
            }
            out << "<div class=\"plots\">\n";
            image(out, SvgPlot::trace(t, p, kTraceWidth, kPlotHeight), "Trace of " + r.name);
            image(out, SvgPlot::histogram(t, p, kHistogramWidth, kPlotHeight),
                  "Histogram of " + r.name);
            out << "</div>\n";
        }
        if (t.prior() != nullptr) {
            // What only the prior run logged, from its samples alone.
            const ParameterTable& prior = *t.prior();
            // q counts rows of the prior table, not of t, so the drawing calls get the prior
            // table.
            for (std::size_t q : t.priorOnlyRows()) {
                const ParameterTable::Row& r = prior.rows()[q];
                out << "<h3>" << esc(r.name) << " (prior run only)</h3>\n";
                if (!TracePlot::drawn(r)) {
                    out << "<p class=\"constant\">" << esc(TracePlot::constantText(prior, q))
                        << "</p>\n";
                    continue;
                }
                out << "<div class=\"plots\">\n";
                image(out, SvgPlot::trace(prior, q, kTraceWidth, kPlotHeight),
                      "Trace of " + r.name + " in the prior run");
                image(out, SvgPlot::histogram(prior, q, kHistogramWidth, kPlotHeight),
                      "Histogram of " + r.name + " in the prior run");
                out << "</div>\n";
            }
        }
        if (t.severalChains()) {
            out << "<h2>Per chain (Tracer-style ESS)</h2>\n";
            table(out, "chains", ParameterTable::perChainHeader(), t.perChainCells());
        }
    }
    for (const Section& s : sections) {
        out << "<h2>" << esc(s.heading) << "</h2>\n";
        for (const std::string& p : s.paragraphs) out << "<p>" << esc(p) << "</p>\n";
        for (const std::string& svg : s.svgImages) image(out, svg, s.heading);
        // The header decides: without header cells no table is written, whatever the rows hold.
        if (!s.tableHeader.empty()) table(out, "section", s.tableHeader, s.tableRows);
    }
    out << "<p style=\"color:#777;font-size:12px\">Made by quorvanta-summarize.</p>\n"
        << "</body>\n</html>\n";
}
