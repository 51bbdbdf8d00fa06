#include "installer/definitions/yara_validation.h"

#include <yara.h>

#include <memory>

namespace Kestrin::Yara {

namespace {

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

void YaraCompileFail(int errorLevel, const char* fileName, int lineNumber, const char* message,
                     void* userData) {
    if (errorLevel != YARA_ERROR_LEVEL_ERROR || userData == nullptr) {
        return;
    }
    *static_cast<std::string*>(userData) = message != nullptr ? message : "";
}

void CompileRules(const std::vector<std::string>& rules) {
    YR_COMPILER* raw_compiler = nullptr;
    if (yr_compiler_create(&raw_compiler) != ERROR_SUCCESS || raw_compiler == nullptr) {
        throw YaraCompileException("");
    }
    std::unique_ptr<YR_COMPILER, decltype(&yr_compiler_destroy)> compiler(raw_compiler,
                                                                          &yr_compiler_destroy);
    std::string error;
    yr_compiler_set_callback(compiler.get(), &CompilerCallback, &error);
    // Without an include callback the compiler refuses include directives.
    yr_compiler_set_include_callback(compiler.get(), nullptr, nullptr, nullptr);

    for (const std::string& rule : rules) {
        if (yr_compiler_add_string(compiler.get(), rule.c_str(), nullptr) > 0) {
            throw YaraCompileException("error compiling: " + error + " rule: " + rule);
        }
    }
    YR_RULES* raw_rules = nullptr;
    if (yr_compiler_get_rules(compiler.get(), &raw_rules) != ERROR_SUCCESS ||
        raw_rules == nullptr) {
        throw YaraCompileException("");
    }
    std::shared_ptr<YR_RULES> compiled(raw_rules, &yr_rules_destroy);
}

}  // namespace Kestrin::Yara
