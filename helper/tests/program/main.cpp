// A program of the product for tests: what the package's executables are, signed or not.
#include <cstdio>

int main(int argc, char** argv) {
    std::printf("%s\n", argc > 0 ? argv[0] : "program");
    return 0;
}
