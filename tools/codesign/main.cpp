/*
 * Hands the command line and the standard streams to RunCodeSignTool.
 */
#include <iostream>

#include "codesign_tool.h"

int main(int argc, const char** argv) {
    return Kestrin::CodeSign::RunCodeSignTool(argc, argv, std::cout, std::cerr);
}
