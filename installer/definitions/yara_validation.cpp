/*
 * Compiles YARA rules one after another into a single set and turns failures into exceptions.
 * CompileRules adds each rule in order and then calls Finish; libyara reports errors through a
 * callback into a string that Add puts in its exception. A failed Add or any Finish spends the
 * compiler, and a later Add then throws at once.
 */
#include "definitions/yara_validation.h"

#include <yara.h>

#include <memory>

namespace Kestrin::Yara {

namespace {

// Drops the YR_RULE argument, so that the public function needs no libyara types.
void CompilerCallback(int errorLevel, const char* fileName, int lineNumber, const YR_RULE*,
                      const char* message, void* userData) {
    YaraCompileFail(errorLevel, fileName, lineNumber, message, userData);
}

}  // namespace

int Initialize() {
    return yr_initialize();
}

int Finalize() {
    return yr_finalize();
}

// A null message is stored as empty text, because a std::string cannot be assigned from a null
// pointer.
void YaraCompileFail(int errorLevel, const char* fileName, int lineNumber, const char* message,
                     void* userData) {
    if (errorLevel != YARA_ERROR_LEVEL_ERROR || userData == nullptr) {
        return;
    }
    *static_cast<std::string*>(userData) = message != nullptr ? message : "";
}

struct RuleSetCompiler::Compiler {
    std::unique_ptr<YR_COMPILER, decltype(&yr_compiler_destroy)> handle{nullptr,
                                                                        &yr_compiler_destroy};
    // The callback writes here for as long as the compiler lives.
    std::string error;
    bool usable = true;
};

RuleSetCompiler::RuleSetCompiler() : compiler_(std::make_unique<Compiler>()) {
    YR_COMPILER* raw_compiler = nullptr;
    if (yr_compiler_create(&raw_compiler) != ERROR_SUCCESS || raw_compiler == nullptr) {
        throw YaraCompileException("");
    }
    compiler_->handle.reset(raw_compiler);
    // The error string sits in the heap-allocated Compiler, so the address given to libyara stays
    // valid until that object is destroyed.
    yr_compiler_set_callback(raw_compiler, &CompilerCallback, &compiler_->error);
    // Without an include callback the compiler refuses include directives.
    yr_compiler_set_include_callback(raw_compiler, nullptr, nullptr, nullptr);
}

// Defined here because the unique_ptr needs the complete Compiler type to delete it.
RuleSetCompiler::~RuleSetCompiler() = default;

bool RuleSetCompiler::Usable() const {
    return compiler_->usable;
}

void RuleSetCompiler::Add(const std::string& rule) {
    if (!compiler_->usable) {
        throw YaraCompileException("");
    }
    // The return value is the number of errors. After an error libyara does not allow further use
    // of the compiler, hence the flag.
    if (yr_compiler_add_string(compiler_->handle.get(), rule.c_str(), nullptr) > 0) {
        compiler_->usable = false;
        throw YaraCompileException("error compiling: " + compiler_->error + " rule: " + rule);
    }
}

void RuleSetCompiler::Finish() {
    YR_RULES* raw_rules = nullptr;
    // Cleared before the call, since building the rules closes the compiler to additions whether
    // or not it succeeds.
    compiler_->usable = false;
    if (yr_compiler_get_rules(compiler_->handle.get(), &raw_rules) != ERROR_SUCCESS ||
        raw_rules == nullptr) {
        throw YaraCompileException("");
    }
    // Only the success of the build matters, so the compiled rules are released as soon as this
    // returns.
    std::shared_ptr<YR_RULES> compiled(raw_rules, &yr_rules_destroy);
}

void CompileRules(const std::vector<std::string>& rules) {
    RuleSetCompiler compiler;
    for (const std::string& rule : rules) {
        compiler.Add(rule);
    }
    compiler.Finish();
}

}  // namespace Kestrin::Yara
