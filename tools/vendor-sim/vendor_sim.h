#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestrin::VendorSim {

struct Options {
    std::string listen = "127.0.0.1";
    int port = 443;  // 0: any free port
    std::string portFile;
    std::string certFile;
    std::string keyFile;
    std::string productionKeyFile;
    std::string stagingKeyFile;
    std::string stagingApiHost;
    std::string eventsLog;
    std::string requestsLog;
    std::string sentLog;      // one JSON line per answer: path, status, first byte, bytes sent
    std::string packageFile;  // serve this file instead of the built package
    std::string productFolder;  // the sealed product the package is built from
    bool withVkdb = false;
    int64_t feedEntries = 3;
    std::vector<std::string> rules;  // JSON rules, see knobs.h
};

// Serves until SIGTERM or SIGINT. Returns the process exit code.
int Run(const Options& options);

// Writes the product package built from `productFolder` to `path`. Returns the process exit code.
int WritePackage(const std::string& productFolder, const std::string& path, bool withVkdb);

}  // namespace Kestrin::VendorSim
