#pragma once

#include <ostream>

namespace Kestrin::CodeSign {

// The command line of the signing tool; returns the process's exit status.
int RunCodeSignTool(int argc, const char** argv, std::ostream& out, std::ostream& error);

}  // namespace Kestrin::CodeSign
