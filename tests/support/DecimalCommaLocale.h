#ifndef QUORVANTA_TESTS_SUPPORT_DECIMALCOMMALOCALE_H
#define QUORVANTA_TESTS_SUPPORT_DECIMALCOMMALOCALE_H

#include <clocale>
#include <cstring>
#include <locale>
#include <stdexcept>
#include <string>

namespace testing_support {

// Puts the whole process, as a host program of the library may, into a locale whose decimal
// point is a comma: the C locale (what strtod and printf read) and the global C++ locale (what
// new streams take). The destructor restores both. Where no such locale is installed
// (Debian: locales-all), active() is false and nothing changed; tests then skip with a message.
class DecimalCommaLocale {
  public:
    DecimalCommaLocale() : previousC(std::setlocale(LC_ALL, nullptr)) {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
            if (std::setlocale(LC_ALL, name) == nullptr) continue;
            if (std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
                try {
                    previousCpp = std::locale::global(std::locale(name));
                    chosen = name;
                    return;
                } catch (const std::runtime_error&) {
                }
            }
            std::setlocale(LC_ALL, previousC.c_str());
        }
    }
    ~DecimalCommaLocale() {
        if (!active()) return;
        std::locale::global(previousCpp);
        std::setlocale(LC_ALL, previousC.c_str());
    }
    DecimalCommaLocale(const DecimalCommaLocale&) = delete;
    DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

    bool active() const { return !chosen.empty(); }

    // For a fuzzer's initialisation: the locale from now until the process ends (never
    // restored), so that every input is read under it.
    static void keepForTheWholeRun() {
        static DecimalCommaLocale* kept = new DecimalCommaLocale();
        (void)kept;
    }
    const std::string& name() const { return chosen; }

  private:
    std::string previousC;
    std::locale previousCpp;
    std::string chosen;
};

}  // namespace testing_support

#endif
