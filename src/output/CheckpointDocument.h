#ifndef QUORVANTA_OUTPUT_CHECKPOINTDOCUMENT_H
#define QUORVANTA_OUTPUT_CHECKPOINTDOCUMENT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// An ordered key -> value text document: what a checkpoint stores to continue a run bit for
// bit. The sampler decides the keys; this class makes the text exact, readable and safe.
//
// The text is
//   quorvanta checkpoint 1
//   <key> <value>...          one line per entry, in the order they were first set
//   checksum <16 hex digits>  FNV-1a (64 bits) of every byte before this line
// A key is a non-empty run of printable bytes without blanks. A value is zero or more tokens
// separated by single blanks: integers in decimal, doubles in the shortest form that reads
// back to the same double (NumberText; -0, subnormals and infinities included, a NaN comes back
// as a NaN without its sign and payload), strings in
// double quotes with \\, \", \n, \r, \t and \xHH escapes, so any bytes survive. A scalar is
// one token, a vector any number (an empty vector is a key alone).
//
// The checksum makes a torn, cut or edited file fail to parse instead of resuming a run from
// a state that never was. Setting a key again replaces its value in place.
//
// Getting: each get returns false when the key is missing or its value is not of the asked
// type; the first such failure is kept as a message naming the file and the entry's line
// (error()), so a reader can get every field and check once.
class CheckpointDocument {
  public:
    static constexpr const char* kFirstLine = "quorvanta checkpoint 1";

    void setString(const std::string& key, const std::string& value);
    void setInteger(const std::string& key, std::int64_t value);
    void setUnsigned(const std::string& key, std::uint64_t value);
    void setDouble(const std::string& key, double value);
    void setStrings(const std::string& key, const std::vector<std::string>& values);
    void setIntegers(const std::string& key, const std::vector<std::int64_t>& values);
    void setUnsigneds(const std::string& key, const std::vector<std::uint64_t>& values);
    void setDoubles(const std::string& key, const std::vector<double>& values);

    bool has(const std::string& key) const;
    bool getString(const std::string& key, std::string& value);
    bool getInteger(const std::string& key, std::int64_t& value);
    bool getUnsigned(const std::string& key, std::uint64_t& value);
    bool getDouble(const std::string& key, double& value);
    bool getStrings(const std::string& key, std::vector<std::string>& values);
    bool getIntegers(const std::string& key, std::vector<std::int64_t>& values);
    bool getUnsigneds(const std::string& key, std::vector<std::uint64_t>& values);
    bool getDoubles(const std::string& key, std::vector<double>& values);

    // The first failed get's message ("Error: ..."), empty while none failed.
    const std::string& error() const { return firstError; }
    bool failed() const { return !firstError.empty(); }

    std::string serialize() const;
    // Reads a serialized document; fileName is used in the messages. On failure doc is left
    // empty and message says what is wrong, e.g.
    // Error: "run.checkpoint" line 12: the checksum does not match the contents (a damaged or
    // edited file)
    static bool parse(const std::string& text, const std::string& fileName, CheckpointDocument& doc,
                      std::string& message);

    // FNV-1a, 64 bits, of bytes; or, given from (the checksum of the bytes before them), of
    // those bytes followed by these, so that the checksum of a growing file can be kept.
    static constexpr std::uint64_t kChecksumOfNothing = 0xcbf29ce484222325ULL;
    static std::uint64_t checksum(std::string_view bytes, std::uint64_t from = kChecksumOfNothing);

  private:
    struct Entry {
        std::string key;
        std::vector<std::string> tokens;  // as written
        unsigned long long line = 0;      // in the parsed file, 0 when set in memory
    };
    Entry& slot(const std::string& key);
    const Entry* find(const std::string& key) const;
    // The entry for a get, or null after recording why not.
    const Entry* lookup(const std::string& key, bool scalar, const char* what);
    bool fail(const Entry& entry, const char* what);

    std::vector<Entry> entries;
    std::unordered_map<std::string, std::size_t> positions;  // key -> index in entries
    std::string fileName;
    std::string firstError;
};

#endif
