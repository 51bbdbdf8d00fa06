#pragma once

#include <map>
#include <string>
#include <vector>

namespace Kestrin::Utilities::CommandLine {

// Switch (or "" for plain arguments) to its values in order of appearance.
using CommandArguments = std::map<std::string, std::vector<std::string>>;

// Every argument starting with `prefix` is a switch that takes the next argument as its value;
// the program path counts as a plain argument.
CommandArguments ParseCommandArgs(int argc, const char** argv, const std::string& prefix);

// The one value of `option`; empty when it is missing or given more than once.
std::string Single(const CommandArguments& arguments, const std::string& option);

}  // namespace Kestrin::Utilities::CommandLine
