#include "output/InterruptFlag.h"

std::atomic<int> InterruptFlag::flag{0};
std::atomic<int> InterruptFlag::number{0};

void InterruptFlag::handle(int signal) {
    number.store(signal);
    flag.store(1);
}

InterruptFlag::InterruptFlag() {
    struct sigaction action {};
    action.sa_handler = &InterruptFlag::handle;
    sigemptyset(&action.sa_mask);
    // SA_RESTART: the system calls of the interrupted step (writes of the logs) go on rather
    // than fail with EINTR. SA_RESETHAND: a second signal of the same kind takes its default
    // action and ends the process.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, &previousInterrupt);
    sigaction(SIGTERM, &action, &previousTerminate);
}

InterruptFlag::~InterruptFlag() {
    sigaction(SIGINT, &previousInterrupt, nullptr);
    sigaction(SIGTERM, &previousTerminate, nullptr);
}

void InterruptFlag::clear() {
    flag.store(0);
    number.store(0);
}
