#ifndef QUORVANTA_TOOLS_ANALYSISFILE_H
#define QUORVANTA_TOOLS_ANALYSISFILE_H

#include <CLI/CLI.hpp>
#include <map>
#include <string>
#include <vector>

// An analysis file: a tool's command line kept as a TOML document, read as if its options had
// been typed, and written by a run as the record of everything it ran with.
//
// Each key is the long name of an option without its dashes, or the name of the positional
// argument (`alignment`): `iterations = 1000000`, `model = "HKY+G4"`, `fix-topology = true`,
// `prior = ["kappa=lognormal(1,1.25)", "alpha=exponential(0.5)"]`. A flag takes true or false; a
// repeatable option a string or an array of strings; any other option a string, an integer or
// a number, passed on as its text, so that the checks and messages of the command line are the
// same for both. The tables [inputs] and [program] of a record are read and not applied. An
// unknown key, a value of the wrong type, a key given twice or a text that is not TOML is one
// line naming the file, the line and the key.
//
// Options given on the command line override the file's: arguments() leaves out every key
// whose option the command line gives.
class AnalysisFile {
  public:
    struct Entry {
        std::string key;
        std::vector<std::string> words;  // what the command line would hold for it
        unsigned long long line = 0;
    };

    // Reads path; false and message ("Error: \"path\" line N: ...") when it cannot be used.
    static bool read(const std::string& path, const CLI::App& app, std::vector<Entry>& entries,
                     std::string& message);

    // The names (keys) of the options and positionals an argument vector gives, as CLI11 would
    // read it against app.
    static std::vector<std::string> givenKeys(const CLI::App& app,
                                              const std::vector<std::string>& arguments);

    // The arguments the entries stand for, leaving out those whose key is in `given`: the
    // options (to go before the command line's arguments), or the positionals (after "--", to go
    // after them).
    static std::vector<std::string> arguments(const std::vector<Entry>& entries,
                                              const std::vector<std::string>& given,
                                              bool positionals);

    // A value of the record: text, a whole number, a flag or a list of texts.
    struct Value {
        enum class Kind { kText, kInteger, kFlag, kList } kind = Kind::kText;
        std::string text;
        long long integer = 0;
        bool flag = false;
        std::vector<std::string> list;
    };

    // The record of a run: a comment, the settings in the order given, then [inputs] (each file
    // with its SHA-256 and size) and [program] (name and version). Texts are TOML basic strings
    // with every control byte escaped, so any file name or option text survives a reading.
    static std::string record(const std::string& comment,
                              const std::vector<std::pair<std::string, Value>>& settings,
                              const std::vector<std::pair<std::string, std::string>>& inputDigests,
                              const std::map<std::string, std::string>& program);

    // Whether an input file of the record `before` is missing from `now` or has another digest
    // there, and the first such file. (The settings themselves a resumed run's checkpoint
    // checks, naming the option.)
    static bool changedInput(const std::string& before, const std::string& now, std::string& file);

    // The key of an option in an analysis file ("iterations" for --iterations, "alignment" for the
    // positional alignment), empty for options that have none.
    static std::string keyOf(const CLI::Option& option);
    // Whether an option is a flag (takes no value).
    static bool isFlag(const CLI::Option& option);
};

#endif
