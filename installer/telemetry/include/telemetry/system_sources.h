#pragma once

#include <string>

namespace Kestrin::Stats {

// Where this machine's own facts are read. Tests pass their fixtures' paths instead.
struct SystemSources {
    std::string modules_path;  // the loaded kernel modules' list
    std::string proc_root;     // one folder per running process
    std::string passwd_path;   // the local users, passwd format
    std::string shells_path;   // the login shells, one a line
};

// This machine's sources, as the platform code knows them.
const SystemSources& ThisMachine();

}  // namespace Kestrin::Stats
