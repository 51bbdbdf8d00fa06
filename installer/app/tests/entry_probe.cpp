// The Installer's entry with a first state that throws: what a failure that escapes the states
// does to the run.
#include <memory>
#include <stdexcept>

#include "foundation/state_machine.h"
#include "installer_program.h"

namespace {

using Kestrin::Utilities::State::StateControllerInterface;

class ThrowingState : public Kestrin::Utilities::State::StateInterface {
  public:
    void Enter(StateControllerInterface*, void*) override {
        throw std::runtime_error("a failure nobody caught");
    }
    void Step(StateControllerInterface*, void*) override {}
    void Exit(StateControllerInterface*, void*) override {}
};

}  // namespace

int main(int argc, char** argv) {
    return Kestrin::ClientInstaller::InstallerMain(
        argc, argv, [] { return std::make_shared<ThrowingState>(); });
}
