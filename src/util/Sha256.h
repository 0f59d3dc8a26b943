#ifndef QUORVANTA_UTIL_SHA256_H
#define QUORVANTA_UTIL_SHA256_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

// The SHA-256 digest (FIPS 180-4) of a sequence of bytes, fed in pieces of any size; for naming
// the exact input files a run read. update() may be called any number of times, then hex() once.
//
// Invariants: block holds the `filled` bytes of the message that do not yet make a whole
// 64-byte block; total counts every byte given so far.
class Sha256 {
  public:
    Sha256();
    void update(const void* data, std::size_t size);
    // The digest as 64 lower-case hexadecimal digits; the object is then spent.
    std::string hex();

    // The digest of a file's bytes; false (and message, one line naming the file) when it cannot
    // be read to its end.
    static bool ofFile(const std::string& path, std::string& digest, std::string& message);

  private:
    void compress(const unsigned char* chunk);

    uint32_t state[8];
    unsigned char block[64];
    std::size_t filled = 0;
    uint64_t total = 0;
};

#endif
