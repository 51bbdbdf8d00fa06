#pragma once

// Starts tools/vendor-sim as a child process for a test and stops it again.
//
// clang-format off
//   Kestrin::Testing::VendorSimProcess sim;     // port 443: the product's own URLs
//   sim.Url("/test/blob?size=10");              // "https://api.tovi.example/test/blob?size=10"
//   sim.Events();                               // events posted to "/event", oldest first
//
//   Kestrin::Testing::VendorSimProcess::Options options;   // another port, start-up rules
//   options.port = 0;
//   options.rules = {R"({"path":"/api/sig/cert/","status":500})"};
//   Kestrin::Testing::VendorSimProcess other(options);
// clang-format on
//
// The test target needs `tovi_use_vendor_sim(<target>)` in CMake. Only a test
// in the sandbox (*_sandbox_test.cpp) resolves the vendor host names and
// trusts the development CA.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace Kestrin::Testing {

class VendorSimProcess {
  public:
    struct Options {
        int port = 443;                  // 0: any free port
        std::vector<std::string> rules;  // JSON rules (tools/vendor-sim/knobs.h)
        std::vector<std::string> extraArgs;
    };

    VendorSimProcess() : VendorSimProcess(Options{}) {}

    explicit VendorSimProcess(const Options& options) {
        char pattern[] = "/tmp/vendor-sim-test.XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        const std::string portFile = dir_ + "/port";
        std::vector<std::string> args = {
            TOVI_VENDOR_SIM_PATH, "--port",         std::to_string(options.port),
            "--port-file",        portFile,         "--events-log",
            EventsLogPath(),      "--requests-log", RequestsLogPath(),
            "--sent-log",         SentLogPath()};
        for (const auto& rule : options.rules) {
            args.push_back("--rule");
            args.push_back(rule);
        }
        args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            Cleanup();
            throw std::runtime_error("cannot start vendor-sim");
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(portFile)) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                Cleanup();
                throw std::runtime_error("vendor-sim exited at start");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                Stop();
                throw std::runtime_error("vendor-sim did not start listening");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::ifstream(portFile) >> port_;
    }

    ~VendorSimProcess() { Stop(); }

    VendorSimProcess(const VendorSimProcess&) = delete;
    VendorSimProcess& operator=(const VendorSimProcess&) = delete;

    int Port() const { return port_; }

    // "https://" + host, with the port unless it is 443.
    std::string BaseUrl(const std::string& host = "api.tovi.example") const {
        return "https://" + host + (port_ == 443 ? "" : ":" + std::to_string(port_));
    }
    std::string Url(const std::string& pathAndQuery,
                    const std::string& host = "api.tovi.example") const {
        return BaseUrl(host) + pathAndQuery;
    }

    std::string EventsLogPath() const { return dir_ + "/events.jsonl"; }
    std::string RequestsLogPath() const { return dir_ + "/requests.jsonl"; }
    std::string SentLogPath() const { return dir_ + "/sent.jsonl"; }

    // Each line of a JSON-lines log, parsed.
    static std::vector<nlohmann::json> ReadJsonLines(const std::string& path) {
        std::vector<nlohmann::json> lines;
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);) {
            if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }
    std::vector<nlohmann::json> Events() const { return ReadJsonLines(EventsLogPath()); }
    std::vector<nlohmann::json> Requests() const { return ReadJsonLines(RequestsLogPath()); }
    // Every answer that ended: "path", "status", "begin" (first byte) and "bytes" sent.
    std::vector<nlohmann::json> Sent() const { return ReadJsonLines(SentLogPath()); }
    // Body bytes sent for paths that start with `prefix`, over every answer that ended.
    int64_t BytesSent(const std::string& prefix) const {
        int64_t total = 0;
        for (const auto& answer : Sent()) {
            if (answer["path"].get<std::string>().rfind(prefix, 0) == 0) {
                total += answer["bytes"].get<int64_t>();
            }
        }
        return total;
    }

    // Asks vendor-sim to end and waits for it; false when it had to be killed after a generous
    // bound, so that a server that ignores the request fails a test instead of hanging it.
    bool Stop() {
        bool ended = true;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            int status = 0;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    ended = false;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            pid_ = -1;
        }
        Cleanup();
        return ended;
    }

  private:
    void Cleanup() {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
            dir_.clear();
        }
    }

    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace Kestrin::Testing
