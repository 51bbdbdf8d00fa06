#pragma once

#include <string>
#include <vector>

namespace Kestrin::ClientInstaller {

// The languages the user's environment asks for, most wanted first, by the desktop's rules:
// LANGUAGE (a colon list), else LC_ALL, LC_MESSAGES, LANG; each followed by its shorter forms
// ("pt_BR.UTF-8", "pt_BR", "pt"), and "C" last.
std::vector<std::string> UserLanguages();

}  // namespace Kestrin::ClientInstaller
