#ifndef QUORVANTA_OUTPUT_OUTPUTFILES_H
#define QUORVANTA_OUTPUT_OUTPUTFILES_H

#include <string>
#include <vector>

// Checks on a run's set of output files before any of them is created, so that a refusal
// leaves nothing behind: creating the log and then finding the tree log taken would leave a
// fresh log that makes the next attempt fail too.
class OutputFiles {
  public:
    // False when any of the paths exists (a file, a directory, a dangling link); message names
    // them all, e.g.
    // Error: "run.log" and "run.trees" already exist (--overwrite replaces them)
    static bool refuseExisting(const std::vector<std::string>& paths, std::string& message);
};

#endif
