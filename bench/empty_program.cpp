// The baseline of the whole-run benchmark: a C++ program that does nothing but start its runtime
// and flush standard output.
#include <iostream>

int main() {
    std::cout.flush();
    return 0;
}
