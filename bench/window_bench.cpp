// Launches the Installer as the sandbox's user on a virtual display, N times: the time until
// its page is painted (the Install button's colour shows in the window), the Installer's
// resident memory and the proportional memory of it with the page's processes, 1 s later.
// Given the release file, each round also starts it from the user's Downloads folder, the way a
// user does, right after the bundle itself: the release file checks and unpacks itself first.
// Each launch's breakdown comes from the times of the Installer's log lines (the Installer's
// main, its installer thread's start, the run set up, the window shown, the page requested and
// loaded), counted from the launch.
#include <dirent.h>
#include <signal.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <cstdint>
#include <fstream>
#include <map>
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
std::vector<pid_t> Tree(pid_t root);

// CPU time in ms of each process of the launch by its name, counting the children it has
// reaped (the release file's checks).
// A /proc stat file's name and CPU time in ms (with the reaped children's when asked).
std::optional<std::pair<std::string, double>> StatCpu(const std::string& path, bool children) {
    static const double kTick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    // From the state (field 3): utime, stime, cutime and cstime are fields 14 to 17.
    if (fields.size() < 15) return std::nullopt;
    double ticks = 0;
    for (size_t field = 11; field <= (children ? 14u : 12u); ++field) {
        ticks += std::stod(fields[field]);
    }
    return std::pair{line.substr(open + 1, close - open - 1), ticks * 1000.0 / kTick};
}

// CPU time in ms of each process of the launch by its name, counting the children it has
// reaped (the release file's checks), and of each thread of the Installer still running.
std::map<std::string, double> CpuByName(pid_t root) {
    std::map<std::string, double> cpu;
    for (const pid_t pid : Tree(root)) {
        const std::string dir = "/proc/" + std::to_string(pid);
        const auto process = StatCpu(dir + "/stat", true);
        if (!process) continue;
        cpu[process->first] += process->second;
        cpu["processes/" + process->first] += 1;
        if (process->first != "Installer") continue;
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(dir + "/task", error)) {
            // The main thread has the program's name, as the installer thread has.
            const bool main = task.path().filename() == std::to_string(pid);
            if (const auto thread = StatCpu(task.path() / "stat", false); thread && thread->second > 0) {
                cpu["Installer/" + (main ? std::string("main") : thread->first)] += thread->second;
            }
        }
    }
    return cpu;
}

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

// The log lines that mark the steps to the first paint, in the order they come.
struct Step {
    const char* name;
    const char* line;  // how the log line begins
};
constexpr Step kSteps[] = {
    {"main", "Settings: "},          // the Installer's main, after its libraries are loaded
    {"gtk", "Display opened"},       // gtk_init
    {"view", "Web view made"},       // the web context and view; the page's processes start
    {"thread", "Initializing "},     // the installer thread starts
    {"set up", "Language: "},        // signature, staging folder, event sender, language
    {"window", "Window shown"},      //
    {"requested", "Page requested"}, // the page's process asks for the page
    {"loaded", "Page loaded"},       //
};
constexpr size_t kStepCount = std::size(kSteps);
constexpr const char* kLog = "/tmp/tovi_i.log";

// Milliseconds since 1970 of a log line's "[YYYY-MM-DD HH:MM:SS.ffffff]", in local time.
std::optional<double> LineTime(const std::string& line) {
    std::tm when{};
    double seconds = 0;
    if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%lf]", &when.tm_year, &when.tm_mon,
                    &when.tm_mday, &when.tm_hour, &when.tm_min, &seconds) != 6) {
        return std::nullopt;
    }
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    when.tm_isdst = -1;
    const time_t whole = std::mktime(&when);
    if (whole == -1) return std::nullopt;
    return static_cast<double>(whole) * 1000.0 + seconds * 1000.0;
}

// Each step's time after the launch (ms since 1970), or -1 when its line is missing.
std::array<double, kStepCount> Breakdown(double launched_ms) {
    std::array<double, kStepCount> at;
    at.fill(-1);
    std::ifstream log(kLog);
    for (std::string line; std::getline(log, line);) {
        const auto text = line.find("]: ");
        if (text == std::string::npos) continue;
        for (size_t step = 0; step < kStepCount; ++step) {
            if (at[step] < 0 && line.compare(text + 3, std::strlen(kSteps[step].line),
                                             kSteps[step].line) == 0) {
                if (const auto when = LineTime(line)) at[step] = *when - launched_ms;
            }
        }
    }
    return at;
}

struct Launch {
    std::array<double, kStepCount> steps{};
    std::map<std::string, double> cpu_ms;  // at the first paint, by process name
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
    // Each launch writes a log of its own.
    std::filesystem::remove(kLog);
    const double launched_ms = std::chrono::duration<double, std::milli>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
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
    launch.cpu_ms = CpuByName(child.pid());
    std::this_thread::sleep_for(1s);
    launch.steps = Breakdown(launched_ms);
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

// The steps' times after the launch, then the first paint.
std::string StepsText(const std::array<double, kStepCount>& steps, double paint_ms) {
    std::string text;
    char part[64];
    for (size_t step = 0; step < kStepCount; ++step) {
        std::snprintf(part, sizeof part, "%s %.0f, ", kSteps[step].name, steps[step]);
        text += part;
    }
    std::snprintf(part, sizeof part, "painted %.0f", paint_ms);
    return text + part;
}

std::string CpuText(const std::map<std::string, double>& cpu) {
    std::string text;
    char part[96];
    for (const auto& [name, ms] : cpu) {
        std::snprintf(part, sizeof part, "%s%s %.0f", text.empty() ? "" : ", ", name.c_str(), ms);
        text += part;
    }
    return text;
}

void Print(const char* what, int round, const Launch& launch) {
    std::printf("%-12s %2d: first paint %6.0f ms, Installer RSS %6.1f MiB, with its page's "
                "processes (PSS) %6.1f MiB\n    ms after launch: %s\n    CPU ms at the first "
                "paint: %s\n",
                what, round, launch.paint_ms, launch.rss_mib, launch.total_mib,
                StepsText(launch.steps, launch.paint_ms).c_str(), CpuText(launch.cpu_ms).c_str());
    std::fflush(stdout);
}

}  // namespace

// window_bench [N] [RELEASE_FILE] [BUNDLE]: N launches of Installer.app (the build's, or BUNDLE);
// with a release file ("" for none), each round also starts the release file from Downloads,
// and the two are compared pair by pair.
int main(int argc, char** argv) {
    const int launches = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::string release = argc > 2 && *argv[2] != '\0' ? Downloaded(argv[2]) : "";
    const std::string bundle = argc > 3 ? argv[3] : TOVI_INSTALLER_BUNDLE;
    Kestrin::Testing::VirtualDisplay display;
    std::filesystem::current_path("/tmp");
    const std::string installer = bundle + "/Contents/MacOS/Installer";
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
        std::array<double, kStepCount> steps{};
        for (size_t step = 0; step < kStepCount; ++step) {
            std::vector<double> times;
            for (const auto& run : runs) times.push_back(run.steps[step]);
            steps[step] = Median(times);
        }
        std::printf("    medians, ms after launch: %s\n", StepsText(steps, Median(paint)).c_str());
        std::map<std::string, std::vector<double>> cpu;
        for (const auto& run : runs) {
            for (const auto& [name, ms] : run.cpu_ms) cpu[name].push_back(ms);
        }
        std::map<std::string, double> cpu_medians;
        for (const auto& [name, times] : cpu) cpu_medians[name] = Median(times);
        std::printf("    medians, CPU ms at the first paint: %s\n", CpuText(cpu_medians).c_str());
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
