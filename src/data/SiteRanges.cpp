/*
 * Turns a written list of sites into flags, moving one cursor through the text item by item. An
 * item that starts with a digit is a site or a range, checked before its flags are set; anything
 * else is a name resolved through the caller's lookup. The first bad item stops the scan, and the
 * flags set by earlier items stay set.
 */
#include "data/SiteRanges.h"

#include "util/MessageText.h"

bool SiteRanges::mark(std::string_view text, const Lookup& named, std::vector<char>& in,
                      std::string& why, std::size_t& at) {
    const std::size_t sites = in.size();
    std::size_t i = 0;
    auto skipBlanks = [&]() {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
    };
    // Unlike skipBlanks this stops at a comma, which ends an item, so blanks may surround '-' and
    // the stride sign but a comma may not.
    auto skipSpaces = [&]() {
        while (i < text.size() && text[i] == ' ') ++i;
    };
    auto readNumber = [&](std::size_t& v) {
        const std::size_t start = i;
        v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 10) {
            v = v * 10 + static_cast<std::size_t>(text[i] - '0');
            ++i;
        }
        return i > start;
    };
    for (skipBlanks(); i < text.size(); skipBlanks()) {
        at = i;
        if (text[i] >= '0' && text[i] <= '9') {
            std::size_t first = 0, last = 0, stride = 1;
            readNumber(first);
            last = first;
            skipSpaces();
            if (i < text.size() && text[i] == '-') {
                ++i;
                skipSpaces();
                if (i < text.size() && text[i] == '.') {
                    last = sites;
                    ++i;
                } else if (!readNumber(last)) {
                    why = ": a range " + std::to_string(first) + "- without its last site";
                    return false;
                }
                skipSpaces();
                // Tested only after a '-', so a stride needs a range: in 5\3 the site 5 is marked
                // and \3 is then looked up as a name.
                if (i < text.size() && text[i] == '\\') {
                    ++i;
                    skipSpaces();
                    if (!readNumber(stride)) {
                        why = ": a stride '\\' without its number";
                        return false;
                    }
                    if (stride == 0) {
                        why = ": a stride of 0 (every k-th site needs k of at least 1)";
                        return false;
                    }
                }
            }
            // The marking loop relies on this test and the next: first >= 1 keeps s - 1 from
            // wrapping, last <= sites keeps it inside the flags. With 300 sites, 301-. gets last =
            // 300 and fails here.
            if (first == 0 || last < first) {
                why = ": the range " + std::to_string(first) + "-" + std::to_string(last) +
                      " is empty or starts before site 1";
                return false;
            }
            if (last > sites) {
                why = " reaches site " + std::to_string(last) + " of an alignment of " +
                      std::to_string(sites) + " sites";
                return false;
            }
            // For 1-9\3 this sets in[0], in[3] and in[6].
            for (std::size_t s = first; s <= last; s += stride) in[s - 1] = 1;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != ',') ++end;
        const std::string ref(text.substr(i, end - i));
        i = end;
        const std::vector<std::size_t>* set = named ? named(ref) : nullptr;
        if (set == nullptr) {
            why = " names " + MessageText::quoted(ref) +
                  ", which is neither a range of sites nor a set defined before it";
            return false;
        }
        // These sites are already 0-based and are not checked here, so the lookup must return only
        // sites below in.size().
        for (std::size_t s : *set) in[s] = 1;
    }
    return true;
}
