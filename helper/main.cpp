/*
 * Passes the command line to HelperMain and returns its result as the exit status.
 */
#include "helper_main.h"

int main(int argc, char** argv) {
    return Kestrin::ClientInstallerHelper::HelperMain(argc, argv);
}
