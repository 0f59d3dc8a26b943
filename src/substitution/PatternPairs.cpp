/*
 * Gives each distinct pair of child patterns a number through a directly indexed table, whose
 * entries count only while they carry the current call's stamp.
 */
#include "substitution/PatternPairs.h"

#include <algorithm>

bool PatternPairs::number(const uint32_t* left, const uint32_t* right, std::size_t width,
                          std::size_t patterns, uint32_t limit, uint32_t* own, uint32_t* pairs,
                          uint32_t& count) {
    if (++stamp == 0) {
        std::fill(stamps.begin(), stamps.end(), 0);
        stamp = 1;
    }
    count = 0;
    for (std::size_t g = 0; g < patterns; ++g) {
        const std::size_t key = left[g] * width + right[g];
        if (stamps[key] != stamp) {
            // Tested only for a new pair, so exactly limit distinct pairs still succeed.
            if (count == limit) return false;
            stamps[key] = stamp;
            ids[key] = count;
            pairs[2 * count] = left[g];
            pairs[2 * count + 1] = right[g];
            ++count;
        }
        own[g] = ids[key];
    }
    return true;
}
