#pragma once

#include <memory>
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

// Rule texts compiled one after another into one rule set, each checked
// against all that came before it. The library's compiler takes nothing more
// after a refusal: the set is then spent and must be started again. Includes
// are refused: a rule never reads local files. The library must be
// initialised by the caller (yr_initialize).
class RuleSetCompiler {
  public:
    // Throws YaraCompileException with an empty message when no compiler can be made.
    RuleSetCompiler();
    ~RuleSetCompiler();
    RuleSetCompiler(const RuleSetCompiler&) = delete;
    RuleSetCompiler& operator=(const RuleSetCompiler&) = delete;

    // Throws YaraCompileException with "error compiling: " + error + " rule: " + rule.
    void Add(const std::string& rule);
    // False once a text was refused.
    bool Usable() const;
    // Builds the compiled set and releases it; throws YaraCompileException
    // with an empty message when it cannot be built.
    void Finish();

  private:
    struct Compiler;
    std::unique_ptr<Compiler> compiler_;
};

// Compiles the rule texts together, in order, as one rule set (RuleSetCompiler).
void CompileRules(const std::vector<std::string>& rules);

}  // namespace Kestrin::Yara
