/*
 * Parses the command line into an Options value and then does one of three jobs: writes a product
 * folder, writes a package, or runs the simulator. Build-time macros supply the starting values
 * and options override them. Paths that depend on the keys folder are filled in after the whole
 * line has been read. Problems are raised as exceptions and meet in one handler, which prints the
 * message with the usage text.
 */
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "package.h"
#include "vendor_sim.h"

#ifndef TOVI_VENDOR_KEYS_DIR
// Used when the build does not define the macro: keys are then looked for in the current
// directory.
#define TOVI_VENDOR_KEYS_DIR "."
#endif
#ifndef TOVI_VENDOR_SIM_PRODUCT
#define TOVI_VENDOR_SIM_PRODUCT "product"
#endif
#ifndef TOVI_API_STAGING_HOST
#define TOVI_API_STAGING_HOST "api-staging.tovi.example"
#endif

namespace {

const char kUsage[] =
    "usage: vendor-sim [--listen ADDR] [--port N] [--port-file PATH] [--events-log PATH]\n"
    "                  [--requests-log PATH] [--sent-log PATH] [--rule JSON]...\n"
    "                  [--feed-entries N] [--with-vkdb]\n"
    "                  [--package ZIP | --product DIR] [--keys-dir DIR] [--cert PEM --key PEM]\n"
    "                  [--api-key PEM] [--staging-api-key PEM] [--staging-host NAME]\n"
    "       vendor-sim --write-package PATH [--product DIR] [--with-vkdb]\n"
    "       vendor-sim --write-product DIR\n";

}  // namespace

int main(int argc, char** argv) {
    // Set before parsing, so these defaults hold unless an option replaces them. A repeated option
    // keeps its last value, except --rule, which collects all of them in order.
    Kestrin::VendorSim::Options options;
    std::string keysDir = TOVI_VENDOR_KEYS_DIR;
    std::string writePackage;
    std::string writeProduct;
    options.stagingApiHost = TOVI_API_STAGING_HOST;
    options.productFolder = TOVI_VENDOR_SIM_PRODUCT;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Advances the loop's own index through the reference capture, so the value is not
            // parsed as an option afterwards. It takes the next argument whatever it looks like:
            // "--port-file --listen" names a file "--listen".
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--listen")
                options.listen = value();
            else if (arg == "--port")
                options.port = std::stoi(value());
            else if (arg == "--port-file")
                options.portFile = value();
            else if (arg == "--events-log")
                options.eventsLog = value();
            else if (arg == "--requests-log")
                options.requestsLog = value();
            else if (arg == "--sent-log")
                options.sentLog = value();
            else if (arg == "--rule")
                options.rules.push_back(value());
            else if (arg == "--feed-entries")
                options.feedEntries = std::stoll(value());
            else if (arg == "--with-vkdb")
                options.withVkdb = true;
            else if (arg == "--package")
                options.packageFile = value();
            else if (arg == "--keys-dir")
                keysDir = value();
            else if (arg == "--cert")
                options.certFile = value();
            else if (arg == "--key")
                options.keyFile = value();
            else if (arg == "--api-key")
                options.productionKeyFile = value();
            else if (arg == "--staging-api-key")
                options.stagingKeyFile = value();
            else if (arg == "--staging-host")
                options.stagingApiHost = value();
            else if (arg == "--product")
                options.productFolder = value();
            else if (arg == "--write-package")
                writePackage = value();
            else if (arg == "--write-product")
                writeProduct = value();
            else if (arg == "--help" || arg == "-h") {
                // Leaves at once, so arguments after --help are not checked, while an unknown
                // option before it has already thrown.
                std::cout << kUsage;
                return 0;
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        }
        // Tested first, so --write-product wins when both write options are given, and neither of
        // them starts the simulator.
        if (!writeProduct.empty()) {
            Kestrin::VendorSim::WriteProduct(writeProduct);
            return 0;
        }
        if (!writePackage.empty()) {
            return Kestrin::VendorSim::WritePackage(options.productFolder, writePackage,
                                                    options.withVkdb);
        }
        // Done after the loop so that the position of --keys-dir does not matter and a file named
        // explicitly wins. With "--cert a.pem --keys-dir k" the certificate is a.pem and the key
        // is k/server.key.
        if (options.certFile.empty()) options.certFile = keysDir + "/server.pem";
        if (options.keyFile.empty()) options.keyFile = keysDir + "/server.key";
        if (options.productionKeyFile.empty())
            options.productionKeyFile = keysDir + "/api_production.pem";
        if (options.stagingKeyFile.empty()) options.stagingKeyFile = keysDir + "/api_staging.pem";
        return Kestrin::VendorSim::Run(options);
    } catch (const std::exception& error) {
        // Also catches what the write modes and the simulator itself throw, so status 2 and the
        // usage text do not always mean a bad option.
        std::cerr << "vendor-sim: " << error.what() << "\n" << kUsage;
        return 2;
    }
}
