#pragma once

// What every comparison benchmark shares: each side runs as a whole child
// process, timed from outside (start-up included), its CPU seconds and peak
// resident memory taken from the kernel's accounting of the finished child,
// so both sides are measured the same way. Rounds interleave the two sides,
// alternating which goes first, and the ratio is taken pair by pair.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace Kestrin::Bench {

struct RunResult {
    double wall = 0;    // seconds
    double cpu = 0;     // user + system seconds
    long peak_kib = 0;  // the child's peak resident set
};

struct ProcessOptions {
    std::string stdin_path = "/dev/null";
    std::string stdout_path = "/dev/null";
    std::string directory;  // empty: the caller's
};

inline double Seconds(const timeval& value) {
    return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

// Runs the program (searched in PATH) to its end; throws when it cannot be
// started or does not exit with 0.
inline RunResult RunProcess(std::vector<std::string> arguments,
                            const ProcessOptions& options = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!options.directory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    RunResult result;
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    result.peak_kib = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(arguments[0] + " failed");
    }
    return result;
}

// This benchmark's own program, for running one side in a child of its own.
inline std::string SelfPath() {
    std::vector<char> path(4096);
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0) {
        throw std::runtime_error("cannot find the benchmark's own program");
    }
    return std::string(path.data(), static_cast<size_t>(length));
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

inline double Min(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

struct Comparison {
    std::string ours;
    std::string theirs;
    std::vector<RunResult> a;  // ours
    std::vector<RunResult> b;  // the tool's

    template <typename Field>
    std::vector<double> Values(const std::vector<RunResult>& runs, Field field) const {
        std::vector<double> values;
        for (const RunResult& run : runs) values.push_back(static_cast<double>(run.*field));
        return values;
    }

    template <typename Field>
    std::vector<double> Ratios(Field field) const {
        std::vector<double> ratios;
        for (size_t i = 0; i < a.size(); ++i) {
            ratios.push_back(static_cast<double>(a[i].*field) / static_cast<double>(b[i].*field));
        }
        return ratios;
    }

    void Print(const char* title) const {
        std::printf("%s, %zu interleaved rounds\n", title, a.size());
        std::printf("  %-28s %17s %17s %19s\n", "", "wall s min/med", "cpu s min/med",
                    "peak RSS MiB min/med");
        const auto row = [this](const std::string& name, const std::vector<RunResult>& runs) {
            const auto wall = Values(runs, &RunResult::wall);
            const auto cpu = Values(runs, &RunResult::cpu);
            auto peak = Values(runs, &RunResult::peak_kib);
            for (double& value : peak) value /= 1024;
            std::printf("  %-28s %8.3f %8.3f %8.3f %8.3f %9.1f %9.1f\n", name.c_str(), Min(wall),
                        Median(wall), Min(cpu), Median(cpu), Min(peak), Median(peak));
        };
        row(ours, a);
        row(theirs, b);
        const auto wall = Ratios(&RunResult::wall);
        const auto cpu = Ratios(&RunResult::cpu);
        std::printf(
            "  ratio ours/theirs, pair by pair: wall min %.3f median %.3f;"
            " cpu min %.3f median %.3f\n",
            Min(wall), Median(wall), Min(cpu), Median(cpu));
    }
};

// Runs `rounds` pairs, ours first in even rounds and the tool first in odd
// ones; `between` runs after every single run (clean-up).
inline Comparison Interleave(const std::string& ours, const std::string& theirs, int rounds,
                             const std::function<RunResult()>& a,
                             const std::function<RunResult()>& b,
                             const std::function<void()>& between = {}) {
    Comparison comparison{ours, theirs, {}, {}};
    for (int round = 0; round < rounds; ++round) {
        const auto run = [&](const std::function<RunResult()>& side, std::vector<RunResult>& into) {
            into.push_back(side());
            if (between) between();
        };
        if (round % 2 == 0) {
            run(a, comparison.a);
            run(b, comparison.b);
        } else {
            run(b, comparison.b);
            run(a, comparison.a);
        }
    }
    return comparison;
}

}  // namespace Kestrin::Bench
