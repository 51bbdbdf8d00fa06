// RegisterHelper: the registration step the Installer runs as root through pkexec.
#include "helper_install.h"

int main(int argc, char** argv) {
    return Kestrin::ClientInstaller::HelperInstall::RunRegistrationStep(argc, argv);
}
