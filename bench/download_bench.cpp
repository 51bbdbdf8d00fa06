// Downloads the same file from vendor-sim with CFWebClient::DownloadToFile
// and with the curl command, alternately, and prints both throughputs, their
// ratio and the client's resident memory while it downloads.
//
//   download_bench [MiB] [rounds]      (default 256 MiB, 3 rounds; run in scripts/sandbox)

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "installer/web/web_client.h"
#include "tools/vendor-sim/testing/vendor_sim_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns seconds, or a negative value when curl failed; `peakKiB` gets curl's peak RSS.
double RunCurl(const std::string& url, const std::string& path, long& peakKiB, double& cpu) {
    std::vector<std::string> args = {"/usr/bin/curl", "--silent", "--show-error", "--fail",
                                     "--http1.1",     "--output", path,           url};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds = Seconds(start);
    peakKiB = usage.ru_maxrss;
    cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    const uint64_t size = mib * 1024 * 1024;
    const std::string path = std::filesystem::temp_directory_path() / "download_bench.bin";

    Kestrin::Testing::VendorSimProcess::Options options;
    options.port = 0;
    Kestrin::Testing::VendorSimProcess sim(options);
    const std::string url = sim.Url("/test/blob?size=" + std::to_string(size));

    std::vector<double> clientSeconds;
    std::vector<double> curlSeconds;
    std::vector<double> clientCpu;
    std::vector<double> curlCpu;
    long baseline = 0;
    long peakDuring = 0;
    long curlPeak = 0;
    uint64_t calls = 0;
    for (int round = 0; round < rounds; ++round) {
        Kestrin::Web::CFWebClient client;
        baseline = ResidentKiB();
        peakDuring = baseline;
        calls = 0;
        client.progressCallback = [&](uint64_t, uint64_t) {
            if (++calls % 4096 == 0) peakDuring = std::max(peakDuring, ResidentKiB());
        };
        const auto start = Clock::now();
        const double cpuStart = CpuSeconds();
        try {
            client.DownloadToFile(url, path);
        } catch (...) {
            std::cerr << "DownloadToFile failed\n";
            return 1;
        }
        clientSeconds.push_back(Seconds(start));
        clientCpu.push_back(CpuSeconds() - cpuStart);
        if (std::filesystem::file_size(path) != size) {
            std::cerr << "DownloadToFile wrote " << std::filesystem::file_size(path) << " bytes\n";
            return 1;
        }
        std::filesystem::remove(path);

        double cpu = 0;
        const double seconds = RunCurl(url, path, curlPeak, cpu);
        curlCpu.push_back(cpu);
        if (seconds < 0 || std::filesystem::file_size(path) != size) {
            std::cerr << "curl failed\n";
            return 1;
        }
        curlSeconds.push_back(seconds);
        std::filesystem::remove(path);
    }

    const double client = static_cast<double>(mib) / Median(clientSeconds);
    const double curl = static_cast<double>(mib) / Median(curlSeconds);
    std::printf("download of %llu MiB over TLS from vendor-sim, median of %d rounds\n",
                static_cast<unsigned long long>(mib), rounds);
    std::printf("  DownloadToFile: %8.1f MiB/s  (%llu reads of at most 2056 bytes)\n", client,
                static_cast<unsigned long long>(calls));
    std::printf("  curl command:   %8.1f MiB/s\n", curl);
    std::printf("  CPU seconds:    %8.2f DownloadToFile, %.2f curl (medians)\n", Median(clientCpu),
                Median(curlCpu));
    std::printf("  ratio:          %8.2f  (DownloadToFile / curl)\n", client / curl);
    std::printf("  client RSS:     %ld KiB before, %ld KiB peak during the download (+%ld KiB)\n",
                baseline, peakDuring, peakDuring - baseline);
    std::printf("  curl peak RSS:  %ld KiB\n", curlPeak);
    return 0;
}
