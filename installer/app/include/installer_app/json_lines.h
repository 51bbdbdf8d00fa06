#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

// The unattended run's answers for programs (`--json`): one JSON object per line on standard
// output, each with "type"; the "outcome" line is the last, and its "exit_status" is the
// process's. Field names are stable (README, "Answers for programs"); the texts are English.
namespace Kestrin::ClientInstaller::JsonLines {

// From now on the lines go to `out`. Once, before any other thread starts.
void Enable(std::FILE* out);
bool Enabled();

// One line, whole and flushed; from any thread. Nothing after the outcome line.
void Write(const nlohmann::json& line);

// The outcome line for a run that ends with `status` without one (a failed set-up, a damaged
// Installer, an unexpected failure, a quit): "damaged" for 6, "cancelled" for 0, else "failed".
nlohmann::json EndingLine(int status, const std::string& message);

// Writes EndingLine unless an outcome line was written; before the process ends.
void EnsureOutcome(int status, const std::string& message);

}  // namespace Kestrin::ClientInstaller::JsonLines
