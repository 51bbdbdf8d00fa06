// The helper's figures, measured with the real programs as root inside the sandbox:
//
//   admission   AdmittedPeer::Admit on a 7 MB signed program: cold (a copy never judged, not
//               in the page cache) and warm (the same process asked again)
//   flood       a legitimate install request, connection to installed file, while four
//               unsigned programs padded to 1 GiB connect in a loop; the helper's peak memory
//   install     install-files of a 290 MiB staged product (sealed as the vendor seals it: the
//               helper hashes every byte it copies and checks the seals), request to last item
//               published, against --baseline HELPER (another build of the helper) in
//               interleaved rounds
//
//   helper_bench [admission] [flood] [install] [--baseline HELPER] [--rounds N]
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/signing_identity.h"
#include "helper_testing/helper_test_support.h"
#include "messaging/peer_identity.h"

namespace {

using namespace Kestrin::ClientInstallerHelper::Testing;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

const std::string kAppSupport = "/Library/Application Support/tovi";
// Flood stages a file of this name and takes its appearance here as the end of the request.
const std::string kAgent = "/Library/LaunchAgents/com.tovi.a.plist";

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// CPU time of this thread, so that a busy machine shows apart from the work itself.
double ThreadMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Seconds and nanoseconds both become milliseconds: 2 s and 500000 ns give 2000.5.
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// For an even count this takes the upper of the two middle values, not their mean: 1, 2, 3, 4
// gives 3. No values give 0.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Polls every half millisecond, which bounds how finely the callers can time. Without content,
// existence is enough; with content, an older or partly written file does not count. A timeout is
// only reported on stderr and the caller goes on, so such a round enters its figures as about
// 120000 ms.
void WaitFor(const std::string& path, const std::string& content = "") {
    const auto deadline = Clock::now() + seconds(120);
    while (Clock::now() < deadline) {
        const auto status = Stat(path);
        if (status.exists && (content.empty() || status.content == content)) return;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::fprintf(stderr, "timed out waiting for %s\n", path.c_str());
}

// VmHWM is the kernel's high-water mark of resident memory. It has to be read while the process
// lives, as its /proc entry goes away with it; without the line the result is 0.
long PeakKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Skips the six characters of the label; stol then passes over the blanks and stops before
        // the unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// A listening socket in a fresh folder, and the judged side of each connection to it.
class Listener {
  public:
    Listener() {
        // The path is fixed, so a socket left by an earlier run must be unlinked first or the bind
        // would fail. The mode set below lets the peers connect although they run as another user.
        path_ = "/var/tmp/bench-admission.sock";
        ::unlink(path_.c_str());
        descriptor_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most one byte less than the field is copied into the zeroed structure, so the path
        // stays zero-terminated.
        path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
        ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::chmod(path_.c_str(), 0666);
        ::listen(descriptor_, 16);
    }
    ~Listener() { ::close(descriptor_); }
    // The caller owns the returned descriptor and must close it.
    int Accept() { return ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int descriptor_;
};

// Each round gives one cold sample and ten warm ones, so with 5 rounds the cold median rests on 5
// values and the warm one on 50. Wall and CPU time are kept apart: a wall time far above the CPU
// time points to waiting, for example on the disk.
void Admission(int rounds) {
    Listener listener;
    std::vector<double> cold, warm, cold_cpu, warm_cpu;
    for (int round = 0; round < rounds; ++round) {
        // A fresh copy: no verdict remembered for it, and its bytes dropped from the cache.
        const auto copy = "/var/tmp/bench-peer-" + std::to_string(round);
        std::ofstream(copy, std::ios::binary | std::ios::trunc) << ReadBytes(TOVI_BENCH_PEER);
        ::chmod(copy.c_str(), 0755);
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        // The order matters: pages not yet written back cannot be dropped, so the data is synced
        // before the kernel is told to forget it. Offset 0 with length 0 means the whole file.
        const int file = ::open(copy.c_str(), O_RDONLY);
        ::fdatasync(file);
        ::posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
        ::close(file);
        Child peer(AsInstallerUser({copy, listener.path()}));
        const int connection = listener.Accept();
        // Waits for the peer's "connected" line, so its start-up stays out of the timing.
        peer.ReadLine(seconds(10));
        std::string reason;
        auto start = Clock::now();
        auto cpu = ThreadMilliseconds();
        auto admitted = Kestrin::Communication::AdmittedPeer::Admit(
            connection, Kestrin::Utilities::File::kExpectedTeamId, &reason);
        cold.push_back(Milliseconds(Clock::now() - start));
        cold_cpu.push_back(ThreadMilliseconds() - cpu);
        if (!admitted) std::fprintf(stderr, "refused: %s\n", reason.c_str());
        // The connection and the process behind it are the same as in the cold call, so what
        // differs is what has been remembered or cached since then.
        for (int again = 0; again < 10; ++again) {
            start = Clock::now();
            cpu = ThreadMilliseconds();
            Kestrin::Communication::AdmittedPeer::Admit(
                connection, Kestrin::Utilities::File::kExpectedTeamId, nullptr);
            warm.push_back(Milliseconds(Clock::now() - start));
            warm_cpu.push_back(ThreadMilliseconds() - cpu);
        }
        ::close(connection);
        // Linux allows unlinking a program that is still running, and the peer stays in its pause
        // until it is killed.
        fs::remove(copy);
    }
    std::printf(
        "admission of a %.1f MB signed program, %d rounds: cold median %.2f ms (max "
        "%.2f; CPU %.2f ms), warm median %.2f ms (max %.2f; CPU %.2f ms)\n",
        fs::file_size(TOVI_BENCH_PEER) / 1e6, rounds, Median(cold),
        *std::max_element(cold.begin(), cold.end()), Median(cold_cpu), Median(warm),
        *std::max_element(warm.begin(), warm.end()), Median(warm_cpu));
}

void Flood(int rounds) {
    // Deletes the whole of /Library, so this must run only inside the sandbox. It also makes sure
    // that no agent file from earlier satisfies the first wait.
    RemoveAll("/Library");
    auto helper = StartHelper();
    // Taken before the flood starts; the last figure printed is the growth over this value.
    const long before = PeakKilobytes(helper->pid());
    MakeTree("/tmp/attacker", {{"padded", {Item::Kind::kFile, ReadBytes(kUnsignedClient)}}});
    ::chmod("/tmp/attacker/padded", 0755);
    // Growing the file adds a hole that reads as zeros, so the program counts as 1 GiB without
    // that much being written.
    fs::resize_file("/tmp/attacker/padded", 1ull << 30);
    std::vector<std::unique_ptr<Child>> flooders;
    // The flood has to cover the 2 seconds of lead below and all the rounds. With 10 rounds it is
    // asked to last 15 seconds, leaving about 1.3 seconds for each request.
    const int flood_seconds = 5 + rounds;
    for (int i = 0; i < 4; ++i) {
        flooders.push_back(std::make_unique<Child>(
            AsInstallerUser({"/tmp/attacker/padded", "flood", std::to_string(flood_seconds)})));
    }
    std::this_thread::sleep_for(seconds(2));
    std::vector<double> latency;
    for (int round = 0; round < rounds; ++round) {
        const auto staging = NewStagingFolder();
        // The text differs in each round because the installed file is not removed in between;
        // otherwise the wait would end at once on the previous round's file.
        const auto content = "round " + std::to_string(round);
        MakeTree(staging, {{"com.tovi.a.plist", {Item::Kind::kFile, AgentPlist(content)}}});
        // The clock starts before the client is spawned, so the client's own start-up is part of
        // the latency.
        const auto start = Clock::now();
        Child installer(AsInstallerUser({kClient, "connect", "send", "65", staging, "hold", "5"}));
        WaitFor(kAgent, AgentPlist(content));
        latency.push_back(Milliseconds(Clock::now() - start));
    }
    long connections = 0;
    for (auto& flooder : flooders) {
        const auto line = flooder->ReadLine(seconds(60)).value_or("flooded 0");
        // Drops the eight characters of "flooded " and adds the number after them. A flooder that
        // gives no line within its minute counts as 0.
        connections += std::stol(line.substr(8));
    }
    std::printf(
        "request under a flood of 4 padded 1 GiB programs (%ld refused connections): "
        "median %.1f ms, max %.1f ms, %d requests; helper peak %ld kB (%+ld kB)\n",
        connections, Median(latency), *std::max_element(latency.begin(), latency.end()), rounds,
        PeakKilobytes(helper->pid()), PeakKilobytes(helper->pid()) - before);
}

// About 290 MiB in a few thousand files, as the development package unpacks with bulk added.
void StageProduct(const std::string& root) {
    const Item program{Item::Kind::kFile, ReadBytes(kTeamProgram)};
    auto plist = [](const std::string& name) {
        return Item{Item::Kind::kFile,
                    "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" + name +
                        "</string></dict></plist>"};
    };
    std::map<std::string, Item> items = {
        {"cdd", {Item::Kind::kFile, "cdd"}},
        {"st", {Item::Kind::kFile, "st"}},
        {"Tovi.app/Contents/Info.plist", plist("Tovi")},
        {"Tovi.app/Contents/MacOS/Tovi", program},
        {"ToviUninstaller.app/Contents/Info.plist", plist("ToviUninstaller")},
        {"ToviUninstaller.app/Contents/MacOS/ToviUninstaller", program},
        {"vkd/vkcore.so.macosx-x86_64", program},
        {"tovi_s", program},
        {"tovi_u", program},
        {"scannerlibs/libshield.dylib", {Item::Kind::kFile, "shield"}},
    };
    // The fixed seed gives the same sizes and bytes in every run, so results from different helper
    // builds can be compared.
    std::mt19937_64 random(2024);
    uint64_t total = 0;
    for (int i = 0; total < (290ull << 20); ++i) {
        // Every fiftieth file is 4 MiB, the others 32 KiB to just under 96 KiB. Fifty files come
        // to about 7 MiB, so the loop ends after some two thousand, past the 290 MiB mark by less
        // than one file.
        const size_t size = i % 50 == 0 ? (4u << 20) : 32 * 1024 + random() % (64 * 1024);
        std::string bytes(size, '\0');
        // Fills whole 8-byte words only; a size of 32773 leaves its last 5 bytes zero.
        for (size_t at = 0; at + 8 <= size; at += 8) {
            const uint64_t word = random();
            std::memcpy(&bytes[at], &word, 8);
        }
        // The running number keeps each path unique, so no entry replaces another and the total
        // matches what is written.
        items["Tovi.app/Contents/Frameworks/lib" + std::to_string(i % 40) + "/part" +
              std::to_string(i % 7) + "/file" + std::to_string(i)] = {Item::Kind::kFile, bytes};
        total += size;
    }
    MakeTree(root, items);
    // Sealing comes last, once all the files are in place, since a file changed afterwards would
    // no longer match its seal.
    for (const auto* item : {"Tovi.app", "ToviUninstaller.app", "vkd", "scannerlibs"}) {
        Seal(root, item);
    }
}

// Times one installation by the given helper, starting from an emptied system. Both target folders
// are deleted first, as the wait at the end looks only for existence and would accept a file from
// the run before. The copying of the product and the start of the helper happen before the clock
// starts.
double InstallOnce(const std::string& helper_path, const std::string& template_root) {
    RemoveAll("/Library");
    RemoveAll("/Applications");
    const auto staging = NewStagingFolder();
    RemoveAll(staging);
    fs::create_directory(staging);
    // The "/." copies the contents rather than the folder itself, hidden entries included. The
    // template stays untouched for the next run.
    std::system(("cp -a '" + template_root + "/.' '" + staging + "/'").c_str());
    ::chown(staging.c_str(), User(), User());
    ::chmod(staging.c_str(), 0700);
    ::unlink("/var/kviucss");
    // The loop below takes the appearance of /var/kviucss as the sign that this helper is up,
    // which is why an old one is unlinked just before.
    Child helper({helper_path});
    while (!Stat("/var/kviucss").exists) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Child installer(AsInstallerUser({kClient, "connect", "send", "31", staging, "hold", "60"}));
    // Two lines from the client are awaited before the clock starts, so its start-up and
    // connection are not timed, unlike in Flood.
    installer.ReadLine(seconds(10));
    installer.ReadLine(seconds(10));
    const auto start = Clock::now();
    WaitFor(kAppSupport + "/dylibs/libshield.dylib");
    return Milliseconds(Clock::now() - start);
}

// The product is generated and sealed once, and every run copies it, so both helpers get identical
// input. Within a round ours goes first; without a baseline only ours runs.
void Install(int rounds, const std::string& baseline) {
    const std::string template_root = "/var/tmp/bench-product";
    RemoveAll(template_root);
    StageProduct(template_root);
    std::vector<double> ours, theirs;
    for (int round = 0; round < rounds; ++round) {
        ours.push_back(InstallOnce(TOVI_HELPER_PATH, template_root));
        if (!baseline.empty()) theirs.push_back(InstallOnce(baseline, template_root));
    }
    std::printf("install-files of a 290 MiB product: median %.0f ms (min %.0f)", Median(ours),
                *std::min_element(ours.begin(), ours.end()));
    if (!theirs.empty()) {
        // The ratio is ours over the baseline, taken from the two medians: 900 ms against 1000 ms
        // prints 0.90x, and below 1 means ours is faster.
        std::printf("; baseline median %.0f ms (min %.0f); ratio %.2fx", Median(theirs),
                    *std::min_element(theirs.begin(), theirs.end()), Median(ours) / Median(theirs));
    }
    std::printf(", %d interleaved rounds\n", rounds);
}

}  // namespace

int main(int argc, char** argv) {
    std::set<std::string> parts;
    std::string baseline;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--baseline" && i + 1 < argc) {
            baseline = argv[++i];
        } else if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::stoi(argv[++i]);
        } else {
            // Any other word is kept as a part name. One that matches none of the three runs
            // nothing, yet it still switches off the default of running them all.
            parts.insert(arg);
        }
    }
    if (parts.empty()) parts = {"admission", "flood", "install"};
    if (parts.count("admission")) Admission(rounds);
    // The flood uses at least 10 rounds, even if fewer were asked for.
    if (parts.count("flood")) Flood(std::max(rounds, 10));
    if (parts.count("install")) Install(rounds, baseline);
    return 0;
}
