#include <iostream>
#include <string>

#include "inference/MCMC.h"

namespace {

const std::size_t kBannerWidth = 41;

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
    for (const std::string& line : banner) std::cout << line << std::endl;

    const std::string alignmentFileName = "primates.phy";
    {
        MCMC mcmc(alignmentFileName);
        mcmc.run(1000);
    }
    return 0;
}
