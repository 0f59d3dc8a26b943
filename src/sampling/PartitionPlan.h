#ifndef QUORVANTA_SAMPLING_PARTITIONPLAN_H
#define QUORVANTA_SAMPLING_PARTITIONPLAN_H

#include <cstddef>
#include <string>
#include <vector>

#include "data/NexusReader.h"
#include "sampling/ModelSettings.h"

// How the sites of an alignment fall into partitions, from the texts users write:
//
//   NAME=RANGES:MODEL          a --partition or a line of a partitions file: RANGES as SiteRanges
//                              reads them (1-999\3,1000-1500; the names of the alignment's
//                              CHARSETs too), MODEL in the --model notation
//   a NEXUS partitions file    IQ-TREE's: #NEXUS, a SETS block of "charset NAME = RANGES;" and
//                              one "charpartition NAME = MODEL:SET, MODEL:SET, ...;" (a set
//                              without "MODEL:" takes the default model); without a
//                              charpartition every charset is a partition of the default model
//   NAME:MODEL                 --partition-rest: the sites no other partition holds
//
// Each function returns false and sets why (one line, without "Error: ") on a mistake: a
// partition without a name, two of one name, a name that is not a plain word (letters, digits,
// '_' and '-': it prefixes log columns), a range outside the alignment or with a stride of 0, a
// set that does not exist, an empty partition, two partitions sharing a site, a site in none.
class PartitionPlan {
  public:
    // One NAME=RANGES:MODEL text; characterSets are the alignment's, for their names.
    static bool parse(const std::string& text, std::size_t sites,
                      const std::vector<CharacterSet>& characterSets,
                      ModelSettings::Partition& partition, std::string& why);
    // A partitions file: NEXUS (from #NEXUS, case aside) or one NAME=RANGES:MODEL per line
    // (blank lines and lines starting with # passed over); where is the file's name and line.
    static bool readFile(const std::string& path, std::size_t sites,
                         const std::vector<CharacterSet>& characterSets,
                         const std::string& defaultModel,
                         std::vector<ModelSettings::Partition>& partitions, std::string& why);
    // Checks the partitions against each other and the alignment's sites; with rest
    // (NAME:MODEL, may be empty) the sites of no partition become one more partition.
    static bool complete(std::vector<ModelSettings::Partition>& partitions,
                         const std::string& rest, std::size_t sites, std::string& why);
    static bool isPlainName(const std::string& name);
};

#endif
