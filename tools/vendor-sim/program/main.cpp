// Every executable of the development product package: one small program, signed by the build's
// team, so that the helper's signature checks pass for what vendor-sim serves.
#include <cstdio>

int main(int argc, char** argv) {
    std::printf("%s (development build of the vendor services)\n", argc > 0 ? argv[0] : "tovi");
    return 0;
}
