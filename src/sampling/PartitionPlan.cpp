/*
 * Turns partition texts and partitions files into named lists of sites with a model text each,
 * then checks that the lists cover the alignment without overlap. parse and readFile build
 * partitions one by one and both resolve ranges through sitesOf, so their lists come out sorted
 * and without repeats. Rules that span several partitions (repeated names, shared sites, empty
 * sets, sites left over) are left to complete, which has to run after all partitions are gathered.
 * On a false return the output may be half filled, and why says what went wrong.
 */
#include "sampling/PartitionPlan.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "data/SiteRanges.h"
#include "util/MessageText.h"

namespace {

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last + 1 - first);
}

// tolower is undefined for negative values, which a plain char may hold for bytes above 127, hence
// the cast to unsigned char.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The sites of a ranges text as a partition's sorted list; sets are looked up by name among
// the alignment's character sets and those of the partitions file.
bool sitesOf(const std::string& ranges, std::size_t sites,
             const std::vector<CharacterSet>& characterSets,
             const std::map<std::string, std::vector<std::size_t>>& local,
             std::vector<std::size_t>& out, std::string& why) {
    // One mark per site rather than a list: ranges that overlap within one text mark a site once,
    // and the scan below yields ascending indices whatever order the ranges were written in.
    std::vector<char> in(sites, 0);
    // The file's own sets come first, so a charset of the partitions file hides one of the same
    // name in the alignment.
    auto lookup = [&](const std::string& name) -> const std::vector<std::size_t>* {
        const auto f = local.find(name);
        if (f != local.end()) return &f->second;
        for (const CharacterSet& c : characterSets) {
            if (c.name == name) return &c.sites;
        }
        return nullptr;
    };
    std::string text = ranges;
    for (char& c : text) {
        if (c == '\t') c = ' ';
    }
    std::string problem;
    std::size_t at = 0;
    if (!SiteRanges::mark(text, lookup, in, problem, at)) {
        why = "the set " + MessageText::quoted(trimmed(ranges)) + problem;
        return false;
    }
    out.clear();
    for (std::size_t s = 0; s < sites; ++s) {
        if (in[s]) out.push_back(s);
    }
    return true;
}

}  // namespace

// An empty name is refused as well; the cast keeps isalnum defined for bytes above 127.
bool PartitionPlan::isPlainName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    }
    return true;
}

bool PartitionPlan::parse(const std::string& text, std::size_t sites,
                          const std::vector<CharacterSet>& characterSets,
                          ModelSettings::Partition& partition, std::string& why) {
    const std::size_t eq = text.find('=');
    // The first ':' after '=' ends the ranges, so a model may itself contain a colon. In
    // "a=1-3:JC" eq is 1 and colon is 5, which leaves "1-3" as the ranges and "JC" as the model.
    const std::size_t colon = eq == std::string::npos ? std::string::npos : text.find(':', eq);
    if (eq == std::string::npos || colon == std::string::npos) {
        why = "expected NAME=RANGES:MODEL, found " +
              MessageText::quoted(MessageText::controlBytesEscaped(text));
        return false;
    }
    // Clears whatever the caller's partition held before; a text that fails the check above leaves
    // it untouched.
    partition = ModelSettings::Partition{};
    partition.name = trimmed(text.substr(0, eq));
    partition.model = trimmed(text.substr(colon + 1));
    partition.text = trimmed(text);
    if (!isPlainName(partition.name)) {
        why = "the partition name " + MessageText::quoted(MessageText::controlBytesEscaped(
                                          partition.name)) +
              " is not a plain word (letters, digits, '_' and '-')";
        return false;
    }
    if (partition.model.empty()) {
        why = "partition " + partition.name + " names no model after ':'";
        return false;
    }
    // The empty map means that set names are resolved among the alignment's character sets alone.
    if (!sitesOf(text.substr(eq + 1, colon - eq - 1), sites, characterSets, {}, partition.sites,
                 why)) {
        why = "partition " + partition.name + ": " + why;
        return false;
    }
    return true;
}

bool PartitionPlan::readFile(const std::string& path, std::size_t sites,
                             const std::vector<CharacterSet>& characterSets,
                             const std::string& defaultModel,
                             std::vector<ModelSettings::Partition>& partitions, std::string& why) {
    // Binary mode hands over the bytes as stored; the carriage return of a CRLF line end is
    // removed later by trimmed or turned into a space.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot open the partitions " + MessageText::fileName(path);
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        why = "reading " + MessageText::fileName(path) + " failed";
        return false;
    }
    const std::string text = buffer.str();
    partitions.clear();
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start != std::string::npos && lower(text.substr(start, 6)) == "#nexus") {
        // Commands end at ';'; comments in brackets are passed over; each command is placed at
        // the line where it starts.
        std::map<std::string, std::vector<std::size_t>> local;
        // The map sorts its keys, so the order in which the charsets appear in the file is kept
        // apart; it becomes the order of the partitions when there is no charpartition.
        std::vector<std::string> order;
        bool partitioned = false;
        std::string command;
        unsigned long long line = 1, commandLine = 1;
        int depth = 0;
        for (std::size_t i = start + 6; i < text.size(); ++i) {
            const char c = text[i];
            // Counted before comments are skipped, so line breaks inside a bracketed comment still
            // move the reported line on.
            if (c == '\n') ++line;
            // The depth lets comments nest: in "[a [b] c]" the text resumes after the second ']'.
            if (c == '[') ++depth;
            if (depth > 0) {
                if (c == ']') --depth;
                continue;
            }
            if (c != ';') {
                // Follows the current line for as long as the command is blank, so it stops at the
                // line of the command's first visible character.
                if (trimmed(command).empty()) commandLine = line;
                // Line breaks and tabs become spaces, so the search for a space below finds the
                // end of the keyword however the command is laid out.
                command += c == '\n' || c == '\r' || c == '\t' ? ' ' : c;
                continue;
            }
            const std::string words = trimmed(command);
            command.clear();
            const std::string where = MessageText::location(path, commandLine);
            const std::size_t space = words.find(' ');
            const std::string keyword = lower(words.substr(0, space));
            // Other commands, such as the begin and end of a block, are passed over without an
            // error.
            if (keyword != "charset" && keyword != "charpartition") continue;
            const std::size_t eq = words.find('=');
            if (space == std::string::npos || eq == std::string::npos) {
                why = where + "expected " + keyword + " NAME = ...";
                return false;
            }
            std::string name = trimmed(words.substr(space, eq - space));
            // Removes one pair of single quotes around the name; the size check keeps a lone quote
            // from counting as both ends.
            if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') {
                name = name.substr(1, name.size() - 2);
            }
            const std::string body = words.substr(eq + 1);
            if (keyword == "charset") {
                if (local.count(name) != 0) {
                    why = where + "charset " + MessageText::quoted(name) + " is defined twice";
                    return false;
                }
                std::vector<std::size_t> set;
                // local holds the charsets read so far, so a charset can build on earlier ones but
                // not on later ones.
                if (!sitesOf(body, sites, characterSets, local, set, why)) {
                    why = where + "charset " + MessageText::quoted(name) + ": " + why;
                    return false;
                }
                local.emplace(name, set);
                order.push_back(name);
                continue;
            }
            if (partitioned) {
                why = where + "a second charpartition (the file may hold one)";
                return false;
            }
            partitioned = true;
            // MODEL:SET items separated by commas outside braces (GTR{1,2,3,4,5}:genes).
            std::vector<std::string> items;
            std::string item;
            int braces = 0;
            for (char b : body) {
                if (b == '{') ++braces;
                if (b == '}') --braces;
                // A comma inside braces belongs to the model's parameters: "GTR{1,2}:a, JC:b"
                // gives the two items "GTR{1,2}:a" and " JC:b", trimmed later.
                if (b == ',' && braces == 0) {
                    items.push_back(item);
                    item.clear();
                } else {
                    item += b;
                }
            }
            items.push_back(item);
            for (const std::string& it : items) {
                // The set follows the last ':', unlike in parse, because here the model comes
                // first and may contain colons of its own.
                const std::size_t colon = it.rfind(':');
                ModelSettings::Partition p;
                p.name = trimmed(colon == std::string::npos ? it : it.substr(colon + 1));
                p.model = colon == std::string::npos ? defaultModel : trimmed(it.substr(0, colon));
                const auto f = local.find(p.name);
                if (f == local.end()) {
                    why = where + "charpartition names " + MessageText::quoted(p.name) +
                          ", which is not a charset of the file";
                    return false;
                }
                p.sites = f->second;
                p.text = p.name + "=" + p.name + ":" + p.model;
                partitions.push_back(p);
            }
        }
        // Without a charpartition the charsets become partitions as they stand; one that overlaps
        // another is then refused by complete.
        if (!partitioned) {
            for (const std::string& name : order) {
                ModelSettings::Partition p;
                p.name = name;
                p.model = defaultModel;
                p.sites = local[name];
                p.text = name + "=" + name + ":" + defaultModel;
                partitions.push_back(p);
            }
        }
        // Names are checked here rather than at the charset command, so a charset that no
        // charpartition uses may have a name that is not plain.
        for (ModelSettings::Partition& p : partitions) {
            if (!isPlainName(p.name)) {
                why = MessageText::fileName(path) + ": the partition name " +
                      MessageText::quoted(p.name) +
                      " is not a plain word (letters, digits, '_' and '-')";
                return false;
            }
            // The file's sets are not known to a later reading: the text keeps the sites.
            std::string ranges;
            // Sites are written counted from 1, so the indices 0, 1 and 4 become "1,2,5" and the
            // text has the NAME=RANGES:MODEL form that parse reads.
            for (std::size_t s : p.sites) ranges += (ranges.empty() ? "" : ",") + std::to_string(s + 1);
            p.text = p.name + "=" + ranges + ":" + p.model;
        }
        return true;
    }
    std::istringstream lines(text);
    std::string row;
    // The number goes up for skipped lines too, so an error names the line as an editor shows it.
    for (unsigned long long number = 1; std::getline(lines, row); ++number) {
        const std::string t = trimmed(row);
        if (t.empty() || t[0] == '#') continue;
        ModelSettings::Partition p;
        if (!parse(t, sites, characterSets, p, why)) {
            why = MessageText::location(path, number) + why;
            return false;
        }
        partitions.push_back(p);
    }
    return true;
}

// Checks partitions in the order given, so an error names the first clash met. Partition indices
// must fit in an int and site indices must be below sites, since they index owner directly.
bool PartitionPlan::complete(std::vector<ModelSettings::Partition>& partitions,
                             const std::string& rest, std::size_t sites, std::string& why) {
    // The index of the partition holding each site, or -1 while none does; a second claim on a
    // site is found without comparing the lists pairwise.
    std::vector<int> owner(sites, -1);
    for (std::size_t p = 0; p < partitions.size(); ++p) {
        const ModelSettings::Partition& part = partitions[p];
        for (std::size_t q = 0; q < p; ++q) {
            if (partitions[q].name == part.name) {
                why = "partition " + part.name + " is given twice";
                return false;
            }
        }
        if (part.sites.empty()) {
            why = "partition " + part.name + " holds no site";
            return false;
        }
        for (std::size_t s : part.sites) {
            if (owner[s] >= 0) {
                why = "partitions " + partitions[owner[s]].name + " and " + part.name +
                      " both hold site " + std::to_string(s + 1);
                return false;
            }
            owner[s] = static_cast<int>(p);
        }
    }
    std::vector<std::size_t> left;
    for (std::size_t s = 0; s < sites; ++s) {
        if (owner[s] < 0) left.push_back(s);
    }
    if (!rest.empty()) {
        // Without a colon the whole text becomes the name and the model stays empty, which the
        // check below refuses.
        const std::size_t colon = rest.find(':');
        ModelSettings::Partition p;
        p.name = trimmed(rest.substr(0, colon));
        p.model = colon == std::string::npos ? std::string() : trimmed(rest.substr(colon + 1));
        if (!isPlainName(p.name) || p.model.empty()) {
            why = "--partition-rest expects NAME:MODEL, found " +
                  MessageText::quoted(MessageText::controlBytesEscaped(rest));
            return false;
        }
        for (const ModelSettings::Partition& q : partitions) {
            if (q.name == p.name) {
                why = "partition " + p.name + " is given twice";
                return false;
            }
        }
        // A rest partition with nothing to hold is an error, which keeps the rule that no
        // partition is empty.
        if (left.empty()) {
            why = "--partition-rest " + p.name + " holds no site: the partitions hold them all";
            return false;
        }
        p.sites = left;
        // The "rest:" prefix records that the sites came from what the others left, not from
        // ranges.
        p.text = "rest:" + trimmed(rest);
        partitions.push_back(p);
        return true;
    }
    // With no rest given, a site outside all partitions would add nothing to the likelihood, so it
    // is refused; the message counts sites from 1.
    if (!left.empty()) {
        why = std::to_string(left.size()) + " of the " + std::to_string(sites) +
              " sites are in no partition (the first: site " + std::to_string(left[0] + 1) +
              "); give them one, or --partition-rest NAME:MODEL";
        return false;
    }
    return true;
}
