/*
 * Declares the state that updates one definition database and its five concrete feeds. The base
 * class owns the sequence and the error handling; a derived class passes a ready updater and a
 * short name to the constructor, and the YARA feed also wraps Enter and Exit. Constructing a state
 * changes the context's planned total, so one should be made only for a plan that will run it.
 */
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "installer_states/installer_state.h"

namespace Kestrin::Definitions {
// Declared only, since this header holds it through shared_ptr.
class DefinitionUpdater;
}

namespace Kestrin::ClientInstaller {

// Fetches one definition feed into its database in the staging directory. A failing feed is
// reported and skipped: the run goes on with the next state.
class DownloadDefinitionState : public InstallerState {
  public:
    DownloadDefinitionState(std::shared_ptr<Definitions::DefinitionUpdater> updater,
                            std::string short_name, Context& context);

    const std::string& GetShortName() const { return short_name_; }
    const std::shared_ptr<Definitions::DefinitionUpdater>& GetUpdater() const { return updater_; }

  protected:
    void Enter(StateControllerInterface* controller, Context& context) override;
    void Exit(StateControllerInterface* controller, Context& context) override;

    // Runs before the download; an exception from it skips the feed.
    virtual void BeforeUpdate(Context* context);
    // Runs only when the update went through, including when there was nothing new to apply.
    virtual void AfterUpdate(Context* context);
    // Called from Enter's catch blocks with nothing around it, so an override that throws would
    // break out of Enter.
    virtual void HandleException(std::exception_ptr error, Context* context);

  private:
    std::shared_ptr<Definitions::DefinitionUpdater> updater_;
    std::string short_name_;
};

class DownloadBlacklistCertificateDefinitionsState : public DownloadDefinitionState {
  public:
    DownloadBlacklistCertificateDefinitionsState(const std::string& staging_dir, Context& context);
};

class DownloadBlacklistFileHashDefinitionsState : public DownloadDefinitionState {
  public:
    DownloadBlacklistFileHashDefinitionsState(const std::string& staging_dir, Context& context);
};

class DownloadWhitelistCertificateDefinitionsState : public DownloadDefinitionState {
  public:
    DownloadWhitelistCertificateDefinitionsState(const std::string& staging_dir, Context& context);
};

class DownloadWhitelistFileHashDefinitionsState : public DownloadDefinitionState {
  public:
    DownloadWhitelistFileHashDefinitionsState(const std::string& staging_dir, Context& context);
};

// Holds the YARA library initialised while it is the current state.
class DownloadYaraDefinitionsState : public DownloadDefinitionState {
  public:
    DownloadYaraDefinitionsState(const std::string& staging_dir, Context& context);

  protected:
    void Enter(StateControllerInterface* controller, Context& context) override;
    void Exit(StateControllerInterface* controller, Context& context) override;
};

}  // namespace Kestrin::ClientInstaller
