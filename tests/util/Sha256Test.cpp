#include "util/Sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The test vectors of FIPS 180-4's examples and NIST's byte-oriented set, each fed whole and in
// pieces that straddle the 64-byte blocks and the 56-byte padding boundary.
TEST(Sha256Test, KnownDigestsWhateverThePieces) {
    struct Case {
        std::string message, digest;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {c.message.size() + 1, std::size_t(1), std::size_t(55),
                                  std::size_t(63), std::size_t(64), std::size_t(65)}) {
            Sha256 sum;
            for (std::size_t at = 0; at < c.message.size(); at += piece) {
                const std::size_t n = std::min(piece, c.message.size() - at);
                sum.update(c.message.data() + at, n);
            }
            EXPECT_EQ(sum.hex(), c.digest) << c.message.substr(0, 10) << " in pieces of " << piece;
        }
    }
}

}  // namespace
