#include "installer_app/user_languages.h"

#include <glib.h>

namespace Kestrin::ClientInstaller {

std::vector<std::string> UserLanguages() {
    std::vector<std::string> languages;
    // GLib's list, owned by GLib; read afresh when the environment changed.
    for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
        languages.emplace_back(*name);
    }
    return languages;
}

}  // namespace Kestrin::ClientInstaller
