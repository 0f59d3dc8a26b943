#ifndef QUORVANTA_DATA_SITERANGES_H
#define QUORVANTA_DATA_SITERANGES_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Sets of sites written as ranges, as NEXUS CHARSETs and the sampler's partitions write them:
// items separated by blanks or commas, each a site (12), a range (1-300, 301-. to the last
// site), a range with a stride (1-999\3: sites 1, 4, 7, ... up to 999) or the name of a set
// known to the caller. Sites are 1-based in the text and 0-based in the result. Blanks may
// stand around '-' and '\' ("1 - 300 \ 3" reads as "1-300\3").
class SiteRanges {
  public:
    // The sites of a named set (0-based), or null when no set has that name.
    using Lookup = std::function<const std::vector<std::size_t>*(const std::string& name)>;

    // Marks every site the text names in `in` (one flag per site of an alignment of in.size()
    // sites; flags already set stay set). Returns false on the first mistake, with why (a text
    // that follows the name of what is read: ": a stride of 0 (...)", " reaches site 12 of an
    // alignment of 10 sites", " names \"x\", which is ...") and at (the offset of the item in
    // text).
    static bool mark(std::string_view text, const Lookup& named, std::vector<char>& in,
                     std::string& why, std::size_t& at);
};

#endif
