/*
 * Builds the queue of states for a run and adds its step counts to the context, which the progress
 * reports divide by. Downloads come first, then the helper's install requests, then the helper's
 * removal and the final check.
 */
#include "plan.h"

#include <memory>

#include "download_client_state.h"
#include "download_definition_state.h"
#include "install_states.h"

namespace Kestrin::ClientInstaller {

namespace {

// Both totals are added to, not set, so they must be back at zero before another plan is built on
// the same context, or the percentages come out too low.
Utilities::State::StateQueue BuildPlan(Context& context, bool with_app_agent) {
    Utilities::State::StateQueue plan;
    // Each definition state counts itself into download_total.
    plan.push(std::make_shared<DownloadBlacklistCertificateDefinitionsState>(context.staging_dir,
                                                                             context));
    plan.push(
        std::make_shared<DownloadBlacklistFileHashDefinitionsState>(context.staging_dir, context));
    plan.push(std::make_shared<DownloadWhitelistCertificateDefinitionsState>(context.staging_dir,
                                                                             context));
    plan.push(
        std::make_shared<DownloadWhitelistFileHashDefinitionsState>(context.staging_dir, context));
    plan.push(std::make_shared<DownloadYaraDefinitionsState>(context.staging_dir, context));
    plan.push(std::make_shared<DownloadClientState>());
    // The package state does not count itself here as the definition states do; with those five
    // the total grows by 6.
    context.download_total += 1;

    plan.push(std::make_shared<InstallFilesState>());
    plan.push(std::make_shared<InstallVKKextState>());
    plan.push(std::make_shared<InstallDaemonsState>());
    // Files, kext, daemons and the helper's removal; the app agent makes it 5. The completion
    // state is not counted.
    int32_t install_steps = 4;
    if (with_app_agent) {
        plan.push(std::make_shared<InstallAppAgentState>());
        ++install_steps;
    }
    // Must follow every install request, since the helper is what carries them out.
    plan.push(std::make_shared<UninstallHelperState>());
    context.install_total += install_steps;
    plan.push(std::make_shared<InstallCompleteState>());
    return plan;
}

}  // namespace

Utilities::State::StateQueue BuildInstallPlan(Context& context) {
    return BuildPlan(context, true);
}

Utilities::State::StateQueue BuildRetryPlan(Context& context) {
    return BuildPlan(context, false);
}

}  // namespace Kestrin::ClientInstaller
