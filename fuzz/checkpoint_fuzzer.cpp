// Fuzz target for the checkpoint reader: any bytes, read as a checkpoint.
//
// Every input is read twice: as it is, and sealed (a final "checksum" line dropped and the right
// one appended), so that the fuzzer reaches the entries behind the checksum. Each reading either
// succeeds or fails with a one-line "Error: " message. A document that parses serializes back to
// exactly the bytes read, and every value that a get accepts survives a set, serialize and parse
// unchanged (doubles by their bits, a NaN as a NaN).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "output/CheckpointDocument.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool oneLineError(const std::string& message) {
    return message.rfind("Error: ", 0) == 0 && message.find('\n') == std::string::npos;
}

bool sameDouble(double a, double b) {
    if (std::isnan(a)) return std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The document holding value under key alone, serialized and parsed again.
template <typename Set>
CheckpointDocument reread(Set set) {
    CheckpointDocument written;
    set(written);
    CheckpointDocument again;
    std::string message;
    check(CheckpointDocument::parse(written.serialize(), "again.checkpoint", again, message));
    return again;
}

void checkValues(CheckpointDocument& doc, const std::string& key) {
    std::string s;
    if (doc.getString(key, s)) {
        CheckpointDocument r = reread([&](CheckpointDocument& d) { d.setString("k", s); });
        std::string back;
        check(r.getString("k", back) && back == s);
    }
    std::int64_t i = 0;
    if (doc.getInteger(key, i)) {
        CheckpointDocument r = reread([&](CheckpointDocument& d) { d.setInteger("k", i); });
        std::int64_t back = 0;
        check(r.getInteger("k", back) && back == i);
    }
    std::uint64_t u = 0;
    if (doc.getUnsigned(key, u)) {
        CheckpointDocument r = reread([&](CheckpointDocument& d) { d.setUnsigned("k", u); });
        std::uint64_t back = 0;
        check(r.getUnsigned("k", back) && back == u);
    }
    double x = 0.0;
    if (doc.getDouble(key, x)) {
        CheckpointDocument r = reread([&](CheckpointDocument& d) { d.setDouble("k", x); });
        double back = 0.0;
        check(r.getDouble("k", back) && sameDouble(back, x));
    }
    std::vector<std::string> strings;
    if (doc.getStrings(key, strings)) {
        CheckpointDocument r = reread([&](CheckpointDocument& d) { d.setStrings("k", strings); });
        std::vector<std::string> back;
        check(r.getStrings("k", back) && back == strings);
    }
    std::vector<double> doubles;
    if (doc.getDoubles(key, doubles)) {
        CheckpointDocument r = reread([&](CheckpointDocument& d) { d.setDoubles("k", doubles); });
        std::vector<double> back;
        check(r.getDoubles("k", back) && back.size() == doubles.size());
        for (std::size_t j = 0; j < back.size(); ++j) check(sameDouble(back[j], doubles[j]));
    }
    std::vector<std::int64_t> integers;
    if (doc.getIntegers(key, integers)) {
        CheckpointDocument r = reread([&](CheckpointDocument& d) { d.setIntegers("k", integers); });
        std::vector<std::int64_t> back;
        check(r.getIntegers("k", back) && back == integers);
    }
}

void readOne(const std::string& text) {
    CheckpointDocument doc;
    std::string message;
    if (!CheckpointDocument::parse(text, "fuzz.checkpoint", doc, message)) {
        check(oneLineError(message));
        check(doc.serialize() == CheckpointDocument().serialize());
        return;
    }
    check(doc.serialize() == text);
    // the keys: the first word of every line between the first and the checksum line
    std::size_t start = text.find('\n') + 1;
    const std::size_t sumLine = text.rfind('\n', text.size() - 2) + 1;
    while (start < sumLine) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        const std::string key = line.substr(0, line.find(' '));
        check(doc.has(key));
        checkValues(doc, key);
        start = end + 1;
    }
    check(!doc.has("") && !doc.has("no such key\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    readOne(text);

    std::string body = text;
    if (!body.empty() && body.back() != '\n') body += '\n';
    const std::size_t last = body.size() < 2 ? 0 : body.rfind('\n', body.size() - 2) + 1;
    if (last > 0 && body.compare(last, 9, "checksum ") == 0) body.resize(last);
    const std::uint64_t sum = CheckpointDocument::checksum(body);
    static const char kHex[] = "0123456789abcdef";
    body += "checksum ";
    for (int shift = 60; shift >= 0; shift -= 4) body += kHex[(sum >> shift) & 15];
    body += '\n';
    readOne(body);
    return 0;
}
