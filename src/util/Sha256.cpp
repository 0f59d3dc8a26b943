/*
 * Computes a SHA-256 digest piece by piece. update() gathers bytes in block and passes each full
 * 64 to compress(), which folds them into state. hex() sends the padding through update() as well,
 * so it alters the state it then prints and must be the last call. ofFile() runs this sequence
 * over a file in fixed-size reads, so memory use does not grow with the file.
 */
#include "util/Sha256.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "util/MessageText.h"

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, since a shift by 32 is undefined; the callers pass 2 to 25.
uint32_t rotate(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

Sha256::Sha256()
    : state{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
            0x5be0cd19} {}

void Sha256::compress(const unsigned char* chunk) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        // Joins the bytes most significant first on any host: 61 62 63 80 becomes 0x61626380.
        w[i] = (uint32_t(chunk[4 * i]) << 24) | (uint32_t(chunk[4 * i + 1]) << 16) |
               (uint32_t(chunk[4 * i + 2]) << 8) | uint32_t(chunk[4 * i + 3]);
    }
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        // These unsigned sums wrap modulo 2^32, which the algorithm relies on.
        const uint32_t t1 = h + (rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25)) +
                            ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22)) +
                            ((a & b) ^ (a & c) ^ (b & c));
        // Moves from h down to a, so each variable is read before it is overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the old state, not replacing it, makes the result depend on every earlier chunk.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void Sha256::update(const void* data, std::size_t size) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    total += size;
    while (size > 0) {
        // With 60 bytes held and 10 given, takes 4, compresses, then keeps the other 6.
        const std::size_t take = size < 64 - filled ? size : 64 - filled;
        std::memcpy(block + filled, bytes, take);
        filled += take;
        bytes += take;
        size -= take;
        if (filled == 64) {
            compress(block);
            filled = 0;
        }
    }
}

std::string Sha256::hex() {
    // The padding: a one bit, zeros up to 56 bytes of a block, then the length in bits.
    const uint64_t bits = total * 8;
    const unsigned char one = 0x80, zero = 0;
    // bits had to be computed before this call, because update() counts padding in total too. A
    // 60-byte message now fills 61 bytes, so the loop below completes this block with 3 zeros and
    // puts 56 in the next.
    update(&one, 1);
    while (filled != 56) update(&zero, 1);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    // These 8 bytes fill the block from 56 to 64, which triggers the last compress().
    update(length, 8);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint32_t word : state) {
        // Starts at the top four bits and keeps leading zeros, so each word gives 8 digits.
        for (int shift = 28; shift >= 0; shift -= 4) out += digits[(word >> shift) & 15];
    }
    return out;
}

bool Sha256::ofFile(const std::string& path, std::string& digest, std::string& message) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        message = "Error: cannot open " + MessageText::fileName(path) + ": " + std::strerror(errno);
        return false;
    }
    Sha256 sum;
    char buffer[1 << 16];
    // The last, short read fails but still delivers bytes, so gcount() keeps them in the sum.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        sum.update(buffer, static_cast<std::size_t>(in.gcount()));
    }
    // End of file and a read error both end the loop; bad() tells them apart, and digest stays
    // unchanged on failure.
    if (in.bad()) {
        message = "Error: reading " + MessageText::fileName(path) + " failed";
        return false;
    }
    digest = sum.hex();
    return true;
}
