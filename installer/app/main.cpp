/*
 * Passes InstallerMain a factory for the first state and returns its result as exit status.
 */
#include <memory>

#include "installer_program.h"
#include "installer_states/initialize_state.h"

int main(int argc, char** argv) {
    return Kestrin::ClientInstaller::InstallerMain(
        argc, argv, [] { return std::make_shared<Kestrin::ClientInstaller::InitializeState>(); });
}
