#pragma once

// Runs the real helper and the signed test clients inside the sandbox, and builds and reads
// the trees they work on.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sandbox_test_support.h"

namespace Kestrin::ClientInstallerHelper::Testing {

using Kestrin::Testing::Child;
using Kestrin::Testing::Eventually;
using Kestrin::Testing::RecordedCalls;
using Kestrin::Testing::RemoveAll;
using Kestrin::Testing::Stat;
using Kestrin::Testing::Status;

// Starts the helper and waits until its socket is there.
std::unique_ptr<Child> StartHelper();

// Runs a test client to its end and returns its output lines.
std::vector<std::string> RunClient(const std::string& client, const std::vector<std::string>& args);

extern const std::string kClient;           // signed by the expected team
extern const std::string kOtherTeamClient;  // signed by another team
extern const std::string kUnsignedClient;

struct Item {
    enum class Kind { kFile, kDirectory, kLink };
    Kind kind;
    std::string content;  // file bytes or link target
};

// Creates the items below `root` as the user would (owner 1000:1000, modes 0644 / 0755).
void MakeTree(const std::string& root, const std::map<std::string, Item>& items);

}  // namespace Kestrin::ClientInstallerHelper::Testing
