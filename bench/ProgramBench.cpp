// One whole program run on the example data, beside a process that does nothing.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

// Times whole program runs from spawn to exit, in turn with an empty program started the same way,
// which shows how much of the time is just the cost of a process. The example input is copied to a
// temporary directory, where each child runs and is waited for. A failed run comes back as a
// negative time and ends the benchmark.
extern char** environ;

namespace {

// Runs the program in dir with its output thrown away; false when it fails.
bool runQuietly(const std::string& program, const std::string& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string previous = std::filesystem::current_path().string();
    // The child inherits the working directory, so this process moves to dir for the spawn and
    // back afterwards. A relative program path would be resolved from dir.
    std::filesystem::current_path(dir);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    std::filesystem::current_path(previous);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal counts as failed, like one with a nonzero exit status.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives the wall time in seconds, or -1 when the run fails, a value no real duration can take.
double timeRun(const std::string& program, const std::string& dir) {
    const auto start = std::chrono::steady_clock::now();
    if (!runQuietly(program, dir)) return -1.0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void ProgramRun(benchmark::State& state) {
    const std::string dir =
        (std::filesystem::temp_directory_path() / "quorvanta-bench-run").string();
    std::filesystem::create_directories(dir);
    for (const char* name : {"primates.tre", "primates.phy"}) {
        std::filesystem::copy_file(std::string(QUORVANTA_SOURCE_DIR) + "/examples/primates/" + name,
                                   dir + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    double program = 0.0, empty = 0.0;
    for (auto _ : state) {
        const double p = timeRun(QUORVANTA_BINARY, dir);
        const double e = timeRun(QUORVANTA_EMPTY_PROGRAM, dir);
        if (p < 0 || e < 0) {
            state.SkipWithError("a run failed");
            break;
        }
        // Added only when both runs succeeded, so the two sums cover the same iterations.
        program += p;
        empty += e;
    }
    state.counters["program_ms"] = 1e3 * program / double(state.iterations());
    state.counters["empty_program_ms"] = 1e3 * empty / double(state.iterations());
    state.counters["ratio"] = program / empty;
    std::filesystem::remove_all(dir);
}
BENCHMARK(ProgramRun)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
