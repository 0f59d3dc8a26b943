/*
 * Converts between a TOML document and a tool's command-line words, and compares the inputs of two
 * such documents. Reading matches each key with an option of the CLI11 app through keyOf() and
 * turns its value into the words that would have been typed, held in an Entry. givenKeys() finds
 * what the real command line sets, and arguments() works on both results, so it comes after them.
 * record() goes the opposite way and writes TOML with escaped text, and changedInput() parses two
 * such texts again. No state is kept between calls.
 */
#include "AnalysisFile.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <toml++/toml.h>

#include "output/NumberText.h"
#include "util/MessageText.h"

namespace {

// Null means that no option has this key: read() reports it as unknown, and givenKeys() then
// assumes that the word takes no value. The key "help" does not find --help, because keyOf() gives
// that option an empty key.
const CLI::Option* optionOf(const CLI::App& app, const std::string& key) {
    for (const CLI::Option* option : app.get_options()) {
        if (AnalysisFile::keyOf(*option) == key) return option;
    }
    return nullptr;
}


// Only an option that keeps all its values may take an array. Positionals are excluded, so read()
// can put the dashed name before each item without checking that there is one.
bool isRepeatable(const CLI::Option& option) {
    return option.get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll &&
           !option.get_positional();
}

// The article is part of the text because the result completes messages such as "expects true or
// false, found an array".
std::string typeName(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a number";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::array: return "an array";
        case toml::node_type::table: return "a table";
        default: return "a date or time";
    }
}

// The text an option's value stands for: a string as it is, a number as written shortest.
bool scalarText(const toml::node& node, std::string& text) {
    // Booleans, arrays, tables and dates return false and leave text as it was.
    if (const auto* s = node.as_string()) {
        text = s->get();
        return true;
    }
    if (const auto* i = node.as_integer()) {
        text = std::to_string(i->get());
        return true;
    }
    if (const auto* f = node.as_floating_point()) {
        text = NumberText::shortest(f->get());
        return true;
    }
    return false;
}

// A value as one line, for comparing records and naming what differs.
std::string valueText(const toml::node& node) {
    std::string text;
    // Strings keep their quotes here so that the string "1" and the integer 1 do not compare
    // equal.
    if (scalarText(node, text)) return node.is_string() ? "\"" + text + "\"" : text;
    if (const auto* b = node.as_boolean()) return b->get() ? "true" : "false";
    if (const auto* a = node.as_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < a->size(); ++i) {
            out += (i ? ", " : "") + valueText(*a->get(i));
        }
        return out + "]";
    }
    if (const auto* t = node.as_table()) {
        std::string out = "{";
        bool first = true;
        // A toml++ table iterates in key order, so two tables that list the same pairs in a
        // different order give the same text.
        for (auto&& [k, v] : *t) {
            out += (first ? "" : ", ") + std::string(k.str()) + " = " + valueText(v);
            first = false;
        }
        return out + "}";
    }
    return "?";
}

std::string basicString(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        // Plain char may be signed: a UTF-8 byte such as 0xC3 would then be negative, pass the
        // test for being below 0x20 and be escaped as a control byte.
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += "\\u00";
                    out += digits[u >> 4];
                    out += digits[u & 15];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string keyText(const std::string& key) {
    // An empty key has to be quoted in TOML, and so does one with a dot: a bare a.b would be read
    // as key b inside table a.
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
    return bare ? key : basicString(key);
}

}  // namespace

bool AnalysisFile::isFlag(const CLI::Option& option) { return option.get_expected_max() == 0; }

std::string AnalysisFile::keyOf(const CLI::Option& option) {
    const std::vector<std::string>& longNames = option.get_lnames();
    // The first long name wins, even for an option that is also positional. An option with short
    // names only ends up with the empty key.
    if (!longNames.empty()) return longNames.front() == "help" ? std::string() : longNames.front();
    if (option.get_positional()) return option.get_name();
    return std::string();
}

bool AnalysisFile::read(const std::string& path, const CLI::App& app, std::vector<Entry>& entries,
                        std::string& message) {
    // Entries are added as the keys are checked, so after a failure the list may hold those
    // accepted before the bad key. Use it only when the result is true.
    entries.clear();
    toml::table document;
    try {
        document = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        const auto line = e.source().begin.line;
        std::string what(e.description());
        // The parser's words for a key given twice, in this project's voice.
        if (what.find("redefin") != std::string::npos) {
            // Takes the key from between the first pair of apostrophes in the parser's text. If
            // either one is absent, end is npos and the key is left empty.
            const std::size_t q = what.find('\'');
            const std::size_t end = q == std::string::npos ? q : what.find('\'', q + 1);
            const std::string key = end == std::string::npos ? "" : what.substr(q + 1, end - q - 1);
            what = "the key " + MessageText::quoted(key) + " is given twice";
        }
        message = "Error: " + (line > 0 ? MessageText::location(path, line)
                                        : MessageText::fileName(path) + ": ") +
                  MessageText::controlBytesEscaped(what);
        return false;
    }
    // The table is walked in key order, not in the order of the file. With several bad keys, the
    // one reported is the first by name, and the entries come out in that order too.
    for (auto&& [k, node] : document) {
        const std::string key(k.str());
        const unsigned long long line = k.source().begin.line;
        const std::string where = "Error: " + MessageText::location(path, line);
        // These names are handled before the options are searched, so an option called "inputs" or
        // "program" could not be set from a file.
        if (key == "inputs" || key == "program") {
            if (!node.is_table()) {
                message = where + "[" + key + "] is a table of the run's record, found " +
                          typeName(node);
                return false;
            }
            continue;
        }
        const CLI::Option* option = optionOf(app, key);
        if (option == nullptr || key == "analysis") {
            message = where + "unknown key " + MessageText::quoted(key) +
                      (key == "analysis" ? " (an analysis file cannot name another)"
                                         : " (the keys are the options of --help without their "
                                           "dashes, and alignment)");
            return false;
        }
        Entry entry;
        entry.key = key;
        entry.line = line;
        // The empty prefix marks a positional: its words hold the bare text, and arguments() tells
        // the two kinds apart by the dashes of the first word.
        const std::string dashed = option->get_positional() ? "" : "--" + key;
        if (AnalysisFile::isFlag(*option)) {
            const auto* flag = node.as_boolean();
            if (flag == nullptr) {
                message = where + key + " expects true or false, found " + typeName(node);
                return false;
            }
            // A flag set to false leaves the entry without words, so it adds nothing to the
            // command line.
            if (flag->get()) entry.words.push_back(dashed);
        } else if (const auto* array = node.as_array()) {
            if (!isRepeatable(*option)) {
                message = where + key + " takes one value, found an array";
                return false;
            }
            // The option is repeated for each item: prior = ["a=1", "b=2"] becomes --prior a=1
            // --prior b=2. An empty array gives no words.
            for (std::size_t i = 0; i < array->size(); ++i) {
                const toml::node& item = *array->get(i);
                if (!item.is_string()) {
                    message = where + key + " expects an array of strings, found " +
                              typeName(item) + " in it";
                    return false;
                }
                entry.words.push_back(dashed);
                entry.words.push_back(item.as_string()->get());
            }
        } else {
            std::string text;
            if (!scalarText(node, text)) {
                message = where + key + " expects a string or a number, found " + typeName(node);
                return false;
            }
            if (!dashed.empty()) entry.words.push_back(dashed);
            entry.words.push_back(text);
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

std::vector<std::string> AnalysisFile::givenKeys(const CLI::App& app,
                                                 const std::vector<std::string>& arguments) {
    std::vector<std::string> keys;
    std::string positional;
    for (const CLI::Option* option : app.get_options()) {
        // Bare words carry no name, so they are all credited to the first positional of the app.
        if (option->get_positional() && positional.empty()) positional = keyOf(*option);
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (word == "--") {
            // Everything after "--" is positional. One key stands for all of it, since arguments()
            // only asks whether a key is present.
            if (i + 1 < arguments.size()) keys.push_back(positional);
            break;
        }
        if (word.rfind("--", 0) == 0) {
            const std::size_t eq = word.find('=');
            // For --seed=7 the equals sign is at 6, so 4 characters from 2 give "seed". Without
            // one, npos takes the rest of the word.
            const std::string name = word.substr(2, eq == std::string::npos ? eq : eq - 2);
            keys.push_back(name);
            const CLI::Option* option = optionOf(app, name);
            // The value of "--seed 7" is the next word and must be skipped, or 7 would count as a
            // positional and hide the file's own. Flags and the = form have no such word.
            if (option != nullptr && !AnalysisFile::isFlag(*option) && eq == std::string::npos) ++i;
            continue;
        }
        if (word.size() > 1 && word[0] == '-') continue;  // a short option (-h)
        // A lone "-" also arrives here, because the test above needs more than one character.
        keys.push_back(positional);
    }
    return keys;
}

std::vector<std::string> AnalysisFile::arguments(const std::vector<Entry>& entries,
                                                 const std::vector<std::string>& given,
                                                 bool positionals) {
    std::vector<std::string> words;
    for (const Entry& entry : entries) {
        if (std::find(given.begin(), given.end(), entry.key) != given.end()) continue;
        // An entry without words, such as a false flag, counts as an option; the empty test also
        // protects front().
        const bool positional = !entry.words.empty() && entry.words.front().rfind("--", 0) != 0;
        if (positional != positionals) continue;
        // A positional goes after "--", so that a name starting with a dash stays a name.
        if (positional) words.push_back("--");
        words.insert(words.end(), entry.words.begin(), entry.words.end());
    }
    return words;
}

std::string AnalysisFile::record(const std::string& comment,
                                 const std::vector<std::pair<std::string, Value>>& settings,
                                 const std::vector<std::pair<std::string, std::string>>& inputs,
                                 const std::map<std::string, std::string>& program) {
    std::ostringstream out;
    std::istringstream lines(comment);
    // Each line gets its own "# ", since a TOML comment ends at the line break and the next line
    // would be read as a key.
    for (std::string line; std::getline(lines, line);) out << "# " << line << '\n';
    out << '\n';
    // The settings have to come before the first table header, because any key after [inputs]
    // would belong to that table.
    for (const auto& [key, value] : settings) {
        out << keyText(key) << " = ";
        switch (value.kind) {
            case Value::Kind::kText: out << basicString(value.text); break;
            case Value::Kind::kInteger: out << value.integer; break;
            case Value::Kind::kFlag: out << (value.flag ? "true" : "false"); break;
            case Value::Kind::kList: {
                out << '[';
                for (std::size_t i = 0; i < value.list.size(); ++i) {
                    out << (i ? ", " : "") << basicString(value.list[i]);
                }
                out << ']';
                break;
            }
        }
        out << '\n';
    }
    out << "\n[inputs]\n";
    // File names are always quoted, as the dot in run.phy would split a bare key. Each file may
    // appear once only: TOML refuses a repeated key, and the record could not be read back.
    for (const auto& [file, digest] : inputs) out << basicString(file) << " = " << basicString(digest) << '\n';
    out << "\n[program]\n";
    for (const auto& [key, value] : program) out << keyText(key) << " = " << basicString(value) << '\n';
    return out.str();
}

bool AnalysisFile::changedInput(const std::string& before, const std::string& now,
                                std::string& file) {
    file.clear();
    // Declared outside the try block because the table pointers taken below point into them.
    toml::table a, b;
    try {
        a = toml::parse(before);
        b = toml::parse(now);
    } catch (const toml::parse_error&) {
        // If either text fails to parse, nothing can be compared, so this counts as a change and
        // the phrase takes the place of a file name.
        file = "(the record itself, which is not TOML)";
        return true;
    }
    const toml::table* was = a["inputs"].as_table();
    const toml::table* is = b["inputs"].as_table();
    // Without an [inputs] table on both sides there is nothing to compare, and no change is
    // reported.
    if (was == nullptr || is == nullptr) return false;
    // Only the files of the earlier record are looked up, so one that is new in the later record
    // is not a change. Key order makes the file reported the first by name.
    for (auto&& [k, v] : *was) {
        const toml::node* other = is->get(k.str());
        if (other == nullptr || valueText(*other) != valueText(v)) {
            file = std::string(k.str());
            return true;
        }
    }
    return false;
}
