/*
 * Looks up each output path and builds one message listing those already present.
 */
#include "output/OutputFiles.h"

#include <sys/stat.h>

bool OutputFiles::refuseExisting(const std::vector<std::string>& paths, std::string& message) {
    std::vector<std::string> taken;
    for (const std::string& path : paths) {
        struct stat st;
        // lstat does not follow links, so a link whose target is gone still counts as taken.
        if (::lstat(path.c_str(), &st) == 0) taken.push_back("\"" + path + "\"");
    }
    if (taken.empty()) return true;
    std::string list;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        // Two names give "a" and "b"; three give "a", "b", and "c".
        if (i > 0) list += i + 1 == taken.size() ? (taken.size() > 2 ? ", and " : " and ") : ", ";
        list += taken[i];
    }
    message = "Error: " + list +
              (taken.size() == 1 ? " already exists (--overwrite replaces it)"
                                 : " already exist (--overwrite replaces them)");
    return false;
}
