#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "inference/MCMC.h"

namespace {

const std::size_t kBannerWidth = 41;

// The reason standard output first failed, taken when it happens: the stream drops its buffer on a
// failed write, so a later flush would neither fail again nor know why.
int outputError = 0;

void noteOutputFailure() {
    if (!std::cout && outputError == 0) outputError = errno != 0 ? errno : -1;
}

// The text roughly centred in a line of the banner's width.
std::string centred(const std::string& text) {
    const std::size_t left = (kBannerWidth - text.size()) / 2;
    return std::string(left, ' ') + text + std::string(kBannerWidth - left - text.size(), ' ');
}

}  // namespace

int main(int, char**) {
    const std::string blank(kBannerWidth, ' ');
    const std::string banner[] = {
        std::string(11, ' ') + "Quorvanta v1.0" + std::string(16, ' '),
        blank,
        std::string(16, ' ') + "by" + std::string(23, ' '),
        blank,
        centred("The Quorvanta developers"),
        centred("Bayesian phylogenetics by MCMC"),
        blank,
        std::string(16, ' ') + "and" + std::string(22, ' '),
        blank,
        centred("Its users and contributors"),
        centred("Free to learn from and to extend"),
        blank,
        blank,
    };
    for (const std::string& line : banner) {
        errno = 0;
        std::cout << line << std::endl;
        noteOutputFailure();
    }

    const std::string alignmentFileName = "primates.phy";
    {
        MCMC mcmc(alignmentFileName);
        errno = 0;
        mcmc.run(1000);
        noteOutputFailure();  // the completion line is run's last write
    }
    if (outputError != 0) {
        // The log is complete; what the program printed is not.
        std::cerr << "Error: cannot write to standard output: "
                  << (outputError > 0 ? std::strerror(outputError) : "the stream failed")
                  << std::endl;
        return 1;
    }
    return 0;
}
