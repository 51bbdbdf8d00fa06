// Registers the helper embedded in the bundle given as the only argument, as whoever runs this,
// and prints the result's name.
#include <iostream>

#include "helper_registration.h"

int main(int argc, char** argv) {
    using Kestrin::ClientInstaller::HelperRegistration;
    if (argc != 2) {
        return 2;
    }
    switch (Kestrin::ClientInstaller::RegisterPrivilegedHelper(argv[1])) {
        case HelperRegistration::Registered:
            std::cout << "Registered" << std::endl;
            break;
        case HelperRegistration::AuthorizationFailed:
            std::cout << "AuthorizationFailed" << std::endl;
            break;
        case HelperRegistration::RegistrationFailed:
            std::cout << "RegistrationFailed" << std::endl;
            break;
    }
    return 0;
}
