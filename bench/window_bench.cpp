// Launches the Installer as the sandbox's user on a virtual display, N times: the time until
// its page is painted (the Install button's colour shows in the window), the Installer's
// resident memory and the proportional memory of it with the page's processes, 1 s later.
// Given the release file, each round also starts it from the user's Downloads folder, the way a
// user does, right after the bundle itself: the release file checks and unpacks itself first.
#include <dirent.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <optional>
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

struct Launch {
    double paint_ms = 0;
    double rss_mib = 0;    // the Installer's own
    double total_mib = 0;  // PSS of everything the launch started
};

pid_t InstallerIn(const std::vector<pid_t>& tree) {
    for (const pid_t pid : tree) {
        std::error_code error;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error && exe.filename() == "Installer") return pid;
    }
    return tree.front();
}

// One launch as the user, until the page is painted.
std::optional<Launch> LaunchOnce(const std::vector<std::string>& argv) {
    const auto start = std::chrono::steady_clock::now();
    Child child(Kestrin::Testing::AsUser(argv));
    while (!PagePainted()) {
        if (std::chrono::steady_clock::now() - start > 30s) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
    Launch launch;
    launch.paint_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(1s);
    const auto tree = Tree(child.pid());
    launch.rss_mib = StatusKilobytes(InstallerIn(tree), "status", "VmRSS:") / 1024.0;
    long pss = 0;
    for (const pid_t pid : tree) {
        pss += StatusKilobytes(pid, "smaps_rollup", "Pss:");
    }
    launch.total_mib = pss / 1024.0;
    // Ended at once, as the bench always has; a release file then removes its folder.
    ::kill(InstallerIn(tree), SIGKILL);
    child.Wait(20s);
    return launch;
}

// The release file as a user's browser left it in Downloads, made executable by the user.
std::string Downloaded(const std::string& release) {
    const std::string downloads = "/home/tovi-user/Downloads";
    const std::string file = downloads + "/Tovi-Installer.run";
    std::filesystem::create_directories(downloads);
    std::filesystem::copy_file(release, file, std::filesystem::copy_options::overwrite_existing);
    const std::string origin = "https://go.tovi.example/download?id=BENCH&br=ff";
    ::setxattr(file.c_str(), "user.xdg.origin.url", origin.data(), origin.size(), 0);
    Kestrin::Testing::RunToEnd({"/bin/chown", "-R", "tovi-user:", downloads});
    std::filesystem::permissions(file, std::filesystem::perms(0755));
    return file;
}

void Print(const char* what, int round, const Launch& launch) {
    std::printf("%-12s %2d: first paint %6.0f ms, Installer RSS %6.1f MiB, with its page's "
                "processes (PSS) %6.1f MiB\n",
                what, round, launch.paint_ms, launch.rss_mib, launch.total_mib);
    std::fflush(stdout);
}

}  // namespace

// window_bench [N] [RELEASE_FILE]: N launches of Installer.app; with a release file, each round
// also starts the release file from Downloads, and the two are compared pair by pair.
int main(int argc, char** argv) {
    const int launches = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::string release = argc > 2 ? Downloaded(argv[2]) : "";
    Kestrin::Testing::VirtualDisplay display;
    std::filesystem::current_path("/tmp");
    const std::string installer = std::string(TOVI_INSTALLER_BUNDLE) + "/Contents/MacOS/Installer";
    std::vector<Launch> direct, released;
    std::vector<double> extra_ms;
    for (int round = 1; round <= launches; ++round) {
        const auto a = LaunchOnce({installer});
        if (!a) {
            std::fprintf(stderr, "Installer.app, round %d: no page after 30 s\n", round);
            return 1;
        }
        direct.push_back(*a);
        Print("Installer.app", round, *a);
        if (release.empty()) continue;
        const auto b = LaunchOnce({release});
        if (!b) {
            std::fprintf(stderr, "release file, round %d: no page after 30 s\n", round);
            return 1;
        }
        released.push_back(*b);
        extra_ms.push_back(b->paint_ms - a->paint_ms);
        Print("release file", round, *b);
    }
    const auto summary = [&](const char* what, const std::vector<Launch>& runs) {
        std::vector<double> paint, rss, total;
        for (const auto& run : runs) {
            paint.push_back(run.paint_ms);
            rss.push_back(run.rss_mib);
            total.push_back(run.total_mib);
        }
        std::printf("%s, median of %zu: first paint %.0f ms, Installer RSS %.1f MiB, with its "
                    "page's processes (PSS) %.1f MiB\n",
                    what, runs.size(), Median(paint), Median(rss), Median(total));
    };
    summary("Installer.app", direct);
    if (!release.empty()) {
        summary("release file", released);
        std::sort(extra_ms.begin(), extra_ms.end());
        std::printf("release file %s: %ju bytes; its first paint comes later by %.0f ms (median "
                    "of the pairs; min %.0f, max %.0f)\n",
                    argv[2], static_cast<uintmax_t>(std::filesystem::file_size(argv[2])),
                    Median(extra_ms), extra_ms.front(), extra_ms.back());
    }
    return 0;
}
