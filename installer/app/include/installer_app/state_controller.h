#pragma once

#include <cstdint>

#include "foundation/state_machine.h"
#include "installer_app/context.h"

namespace Kestrin::ClientInstaller {

// The run's controller: every state receives this one Context.
class StateController : public Utilities::State::BaseStateController {
  public:
    StateController(int32_t argc, const char** argv) : context_(argc, argv) {}

    void* GetContext() override { return &context_; }
    Context& GetRunContext() { return context_; }

  private:
    Context context_;
};

}  // namespace Kestrin::ClientInstaller
