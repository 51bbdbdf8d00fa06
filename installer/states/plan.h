#pragma once

#include "foundation/state_machine.h"
#include "installer_app/context.h"

namespace Kestrin::ClientInstaller {

// The twelve states of a run, counted into download_total and install_total.
Utilities::State::StateQueue BuildInstallPlan(Context& context);

// The plan after a cancelled download: the same without the launch agent (eleven states).
Utilities::State::StateQueue BuildRetryPlan(Context& context);

}  // namespace Kestrin::ClientInstaller
