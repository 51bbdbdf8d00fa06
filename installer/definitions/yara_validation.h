#pragma once

#include <string>
#include <vector>

namespace Kestrin::Yara {

// A rule set that does not compile. Deliberately not a standard exception:
// its reporters catch it by type.
class YaraCompileException {
  public:
    explicit YaraCompileException(std::string text) : message(std::move(text)) {}

    std::string message;
};

// yr_initialize / yr_finalize, for callers that keep libyara's header out of
// their sources (it defines macros that clash with other libraries). 0 is success.
int Initialize();
int Finalize();

// Compiler callback: keeps the text of the last error in the std::string that
// userData points to; warnings are ignored.
void YaraCompileFail(int errorLevel, const char* fileName, int lineNumber, const char* message,
                     void* userData);

// Compiles the rule texts together, in order, as one rule set. Throws
// YaraCompileException with "error compiling: " + error + " rule: " + the text
// that failed. Includes are refused: a rule never reads local files. The
// library must be initialised by the caller (yr_initialize).
void CompileRules(const std::vector<std::string>& rules);

}  // namespace Kestrin::Yara
