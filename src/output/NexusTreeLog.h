#ifndef QUORVANTA_OUTPUT_NEXUSTREELOG_H
#define QUORVANTA_OUTPUT_NEXUSTREELOG_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output/AppendFile.h"

class TimeTree;

// The tree log of a run, in NEXUS as FigTree, TreeAnnotator, ape and DendroPy read it:
//
//   #NEXUS
//   Begin taxa;
//   	Dimensions ntax=3;
//   	Taxlabels
//   		A
//   		B
//   		'C d'
//   		;
//   End;
//   Begin trees;
//   	Translate
//   		1 A,
//   		2 B,
//   		3 'C d'
//   		;
//   tree STATE_0 = [&R] ((1:0.1,2:0.1):0.2,3:0.3);
//   End;
//
// Taxa are numbered 1..N in the order of the names given to create (the alignment's rows), and
// a tree's tip i is written as the number i + 1. Branch lengths are age differences in the
// shortest form that reads back to the same double; children come in the tree's left/right
// order. A name that is not a plain word (letters, digits, "_", "." and "-" only; empty names
// included) is single-quoted with every quote doubled. "End;" closes the trees block once the
// run is finished.
//
// Invariants: the header is written once, first; size() counts the bytes the file holds once
// flushed (see AppendFile for what a checkpoint records and how a resume cuts back).
class NexusTreeLog {
  public:
    bool create(const std::string& path, const std::vector<std::string>& tipNames, bool overwrite,
                std::string& message);
    // Continues a tree log written for the same names, cut back to byteLength (which removes a
    // final "End;" written after the checkpoint).
    // With a checksum (checksum() when the checkpoint was taken), the part kept must still
    // have it.
    bool reopenForResume(const std::string& path, const std::vector<std::string>& tipNames,
                         std::uint64_t byteLength, std::optional<std::uint64_t> checksum,
                         std::string& message);

    // Appends "tree STATE_<state> = [&R] <newick>;\n". The tree's tips must be numbered in the
    // order of the names given to create.
    void writeTree(long long state, const TimeTree& tree);
    // Appends "End;\n" (then flush or close).
    void finish();

    bool flush(std::string& message) { return file.flush(message); }
    bool close(std::string& message) { return file.close(message); }
    std::uint64_t size() const { return file.size(); }
    std::uint64_t checksum() const { return file.checksum(); }
    const std::string& path() const { return file.path(); }

    // The Newick text of the tree without the final ";": tips as their numbers plus one when
    // translated, else as their names (quoted where needed); every node but the root followed
    // by ":" and its branch length. Written with an explicit stack, so any depth is fine.
    static std::string newick(const TimeTree& tree, bool translated);
    static void appendNewick(std::string& out, const TimeTree& tree, bool translated);
    // The name as a NEXUS word: itself when plain, else quoted.
    static std::string word(const std::string& name);
    // Everything before the first tree.
    static std::string header(const std::vector<std::string>& tipNames);

  private:
    AppendFile file;
    std::size_t tipCount = 0;
};

#endif
