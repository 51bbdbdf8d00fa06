// Stands in for an application's executable and for a running program: it
// idles for the number of seconds given (default 0).
#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 0;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}
