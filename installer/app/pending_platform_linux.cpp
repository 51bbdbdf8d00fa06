// PLACEHOLDER: stands in for the helper registration, download origin and launcher until their
// real implementations (helper_registration_linux.cpp, download_origin*.cpp,
// launcher_linux.cpp) land. Delete this file together with that change.
#include "installer/app/download_origin.h"
#include "installer/app/helper_registration.h"
#include "installer/app/launcher.h"

namespace Kestrin::ClientInstaller {

HelperRegistration RegisterPrivilegedHelper(const std::string&) {
    return HelperRegistration::RegistrationFailed;
}

std::vector<std::string> FindDownloadAddresses(const std::string&) {
    return {};
}

DownloadOrigin ParseDownloadAddresses(const std::vector<std::string>&) {
    return {};
}

namespace Launcher {
void OpenUrl(const std::string&, const std::string&) {}
void OpenApplication(const std::string&) {}
void OpenSecuritySettings() {}
}  // namespace Launcher

}  // namespace Kestrin::ClientInstaller
