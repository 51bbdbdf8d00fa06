// Launches the Installer as the sandbox's user on a virtual display, N times: the time until
// its page is painted (the Install button's colour shows in the window), the Installer's
// resident memory and the proportional memory of it with the page's processes, 1 s later.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox_testing/sandbox_test_support.h"
#include "window_testing/window_testing.h"

namespace {

using namespace std::chrono_literals;
using Kestrin::Testing::Child;

constexpr const char* kTitle = "Tovi Installer";

// The Install button's colour is on the screen: the page has been painted.
bool PagePainted() {
    try {
        return Kestrin::Testing::WindowShowsColour(kTitle, 0x7f, 0xd8, 0xbe, 500);
    } catch (const std::exception&) {
        return false;
    }
}

long StatusKilobytes(pid_t pid, const std::string& file, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) {
            return std::stol(line.substr(key.size()));
        }
    }
    return 0;
}

// The process and everything it started.
std::vector<pid_t> Tree(pid_t root) {
    std::vector<pid_t> tree = {root};
    for (size_t index = 0; index < tree.size(); ++index) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == tree[index]) tree.push_back(std::stoi(name));
        }
    }
    return tree;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int launches = argc > 1 ? std::atoi(argv[1]) : 10;
    Kestrin::Testing::VirtualDisplay display;
    std::filesystem::current_path("/tmp");
    const std::string installer = std::string(TOVI_INSTALLER_BUNDLE) + "/Contents/MacOS/Installer";
    std::vector<double> paint_ms, rss_mib, total_mib;
    for (int launch = 0; launch < launches; ++launch) {
        const auto start = std::chrono::steady_clock::now();
        Child child(Kestrin::Testing::AsUser({installer}));
        while (!PagePainted()) {
            if (std::chrono::steady_clock::now() - start > 30s) {
                std::fprintf(stderr, "launch %d: no page after 30 s\n", launch);
                return 1;
            }
            std::this_thread::sleep_for(5ms);
        }
        paint_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        std::this_thread::sleep_for(1s);
        rss_mib.push_back(StatusKilobytes(child.pid(), "status", "VmRSS:") / 1024.0);
        long pss = 0;
        for (const pid_t pid : Tree(child.pid())) {
            pss += StatusKilobytes(pid, "smaps_rollup", "Pss:");
        }
        total_mib.push_back(pss / 1024.0);
        std::printf(
            "launch %2d: first paint %6.0f ms, Installer RSS %6.1f MiB, with its page's "
            "processes (PSS) %6.1f MiB\n",
            launch + 1, paint_ms.back(), rss_mib.back(), total_mib.back());
        std::fflush(stdout);
    }
    std::printf(
        "median of %d: first paint %.0f ms, Installer RSS %.1f MiB, with its page's "
        "processes (PSS) %.1f MiB\n",
        launches, Median(paint_ms), Median(rss_mib), Median(total_mib));
    return 0;
}
