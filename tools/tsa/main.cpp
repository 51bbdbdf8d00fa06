/*
 * Hands the arguments and standard streams to the responder, whose result becomes the exit status.
 */
#include <iostream>

#include "responder.h"

int main(int argc, const char** argv) {
    return Kestrin::Tsa::RunResponder(argc, argv, std::cout, std::cerr);
}
