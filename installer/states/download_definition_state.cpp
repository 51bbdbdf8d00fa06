#include "download_definition_state.h"

#include <SQLiteCpp/Exception.h>

#include <nlohmann/json.hpp>

#include "cancelled_download_state.h"
#include "definitions/definition_database.h"
#include "definitions/definition_updater.h"
#include "definitions/yara_validation.h"
#include "foundation/filesystem.h"
#include "foundation/logging.h"
#include "installer_app/constants.h"
#include "installer_app/page_messages.h"
#include "telemetry/event_senders.h"
#include "web/api_web_client.h"
#include "web/hosts.h"

namespace Kestrin::ClientInstaller {

using Definitions::DefinitionDatabaseOptions;
using Definitions::DefinitionDownloader;
using Definitions::DefinitionDownloadOptions;
using Utilities::String::ToString;

namespace {

// One feed: its database class, its updater class, where it is fetched from and stored.
template <class Database, class Updater>
std::shared_ptr<Definitions::DefinitionUpdater> MakeUpdater(const std::string& feed_path,
                                                            const char* file,
                                                            const std::string& staging_dir,
                                                            const Context& context) {
    auto downloader = std::make_shared<DefinitionDownloader>(DefinitionDownloadOptions{
        ApiBase(context.settings, Web::Hosts::ApiHost(context.use_staging)) + feed_path,
        context.use_staging});
    // A mirror keeps the vendor's answers unmasked, each with its signature file.
    if (!context.settings.mirror.empty()) {
        downloader->GetClient().signatureFiles = true;
        downloader->GetClient().forceObfuscate = false;
    }
    auto database = std::make_shared<Database>(
        DefinitionDatabaseOptions{Utilities::Path::PathCombine(staging_dir, file)});
    return std::make_shared<Updater>(std::move(downloader), std::move(database));
}

}  // namespace

// Counted at construction, not on entry, so the total is complete before the first state of a plan
// runs: five feeds add 5. CancelledDownloadState therefore zeroes the total before it builds the
// retry plan. A state that is constructed but not run leaves the percentage short.
DownloadDefinitionState::DownloadDefinitionState(
    std::shared_ptr<Definitions::DefinitionUpdater> updater, std::string short_name,
    Context& context)
    : updater_(std::move(updater)), short_name_(std::move(short_name)) {
    context.download_total += 1;
}

void DownloadDefinitionState::Enter(StateControllerInterface* controller, Context& context) {
    if (context.signals.DownloadCancelled()) {
        controller->SetState(std::make_shared<CancelledDownloadState>());
        return;
    }
    SendMessageToJS(&context, Constants::kPhasePageMessage, "definitions");
    bool ready = true;
    try {
        BeforeUpdate(&context);
    } catch (...) {
        HandleException(std::current_exception(), &context);
        ready = false;
    }
    if (ready) {
        context.definition_updater.store(updater_);
        updater_->GetDownloader()->GetClient().quietHosts = context.quiet_hosts;
        auto& client = updater_->GetDownloader()->GetClient();
        client.stallCallback = [&context, &client](uint64_t idle_ms) {
            ReportStall(&context, idle_ms, client.CurrentHost());
        };
        bool updated = true;
        try {
            const auto data =
                updater_->GetDownloader()->Download(updater_->GetDatabase()->GetLastUpdateToken());
            if (!data.is_null()) {
                updater_->ApplyDownload(data);
            }
        } catch (...) {
            HandleException(std::current_exception(), &context);
            updated = false;
        }
        if (updated) {
            try {
                AfterUpdate(&context);
            } catch (...) {
                HandleException(std::current_exception(), &context);
            }
        }
    }
    AddProgress(context.download_progress, 1.0);
    ReportDownloadProgress(context);
    controller->NextState();
}

// Clears just the context's reference; updater_ keeps the object alive as long as this state
// exists.
void DownloadDefinitionState::Exit(StateControllerInterface*, Context& context) {
    context.definition_updater.store(nullptr);
}

void DownloadDefinitionState::BeforeUpdate(Context* context) {
    Events::SendEvent<ServerLogging::DefinitionDownloadInitEvent>(
        context, short_name_, updater_->GetDatabase()->GetLastUpdateToken());
}

// Reads the token again after the update, so this event carries the one now stored while the
// opening event carried the earlier one.
void DownloadDefinitionState::AfterUpdate(Context* context) {
    Events::SendEvent<ServerLogging::DefinitionDownloadCompleteEvent>(
        context, short_name_, updater_->GetDatabase()->GetLastUpdateToken());
}

// Rethrows the stored exception to sort it by type, so that one set of handlers serves the three
// places in Enter that catch.
void DownloadDefinitionState::HandleException(std::exception_ptr error, Context* context) {
    using Error = DefinitionError;
    auto report = [&](Error code, const std::string& details) {
        Logging::log("Definition download failure ", short_name_, " code:", ToString(code), " ",
                     details);
        Events::SendDefinitionDownloadFail(context, short_name_, code, details);
    };
    try {
        std::rethrow_exception(error);
    } catch (const Yara::YaraCompileException& failure) {
        report(Error::YaraCompile, failure.message);
    } catch (const Web::CFWebClientStreamException& failure) {
        report(Error::Stream, ToString(failure.streamErrorType));
    } catch (const Web::CFWebClientException& failure) {
        report(Error::Web, ToString(failure.errorType));
    } catch (const Web::KestrinAPIException& failure) {
        report(Error::Api, ToString(failure.status));
    } catch (const Web::KestrinAPIDecryptException& failure) {
        report(Error::Decrypt, ToString(failure.code));
    } catch (const Web::KestrinAPITamperedResponseException&) {
        report(Error::TamperedResponse, "");
    } catch (const SQLite::Exception& failure) {
        // SQLite and JSON exceptions both derive from std::exception, so their handlers must stay
        // above it to keep their own codes.
        report(Error::Database, failure.what());
    } catch (const nlohmann::json::exception& failure) {
        report(Error::Json, failure.what());
    } catch (const std::exception& failure) {
        report(Error::Standard, failure.what());
    } catch (...) {
        report(Error::Standard, "");
    }
}

// The short name names the feed in the log and in telemetry. This feed and the YARA feed share
// ClassificationDefinitionUpdater and differ in database type, path and file.
DownloadBlacklistCertificateDefinitionsState::DownloadBlacklistCertificateDefinitionsState(
    const std::string& staging_dir, Context& context)
    : DownloadDefinitionState(
          MakeUpdater<Definitions::BlacklistCertificateDefinitionDatabase,
                      Definitions::ClassificationDefinitionUpdater>(
              "/api/sig/cert/$LASTUPDATETOKEN$", Definitions::kBlacklistCertificateDatabaseFile,
              staging_dir, context),
          "bcert", context) {}

// File hashes, here and in the whitelist feed, have updater types of their own, so the database
// and updater arguments must be changed together.
DownloadBlacklistFileHashDefinitionsState::DownloadBlacklistFileHashDefinitionsState(
    const std::string& staging_dir, Context& context)
    : DownloadDefinitionState(
          MakeUpdater<Definitions::BlacklistFileHashDefinitionDatabase,
                      Definitions::BlaclistHashClassificationDefinitionUpdater>(
              "/api/sig/hshp/$LASTUPDATETOKEN$", Definitions::kBlacklistFileHashDatabaseFile,
              staging_dir, context),
          "bhash", context) {}

DownloadWhitelistCertificateDefinitionsState::DownloadWhitelistCertificateDefinitionsState(
    const std::string& staging_dir, Context& context)
    : DownloadDefinitionState(
          MakeUpdater<Definitions::WhitelistCertificateDefinitionDatabase,
                      Definitions::WhitelistDefinitionUpdater>(
              "/api/sig/cert-wl/$LASTUPDATETOKEN$", Definitions::kWhitelistCertificateDatabaseFile,
              staging_dir, context),
          "wcert", context) {}

DownloadWhitelistFileHashDefinitionsState::DownloadWhitelistFileHashDefinitionsState(
    const std::string& staging_dir, Context& context)
    : DownloadDefinitionState(
          MakeUpdater<Definitions::WhitelistFileHashDefinitionDatabase,
                      Definitions::WhitelistFileHashDefinitionUpdater>(
              "/api/sig/hash-wlp/$LASTUPDATETOKEN$", Definitions::kWhitelistFileHashDatabaseFile,
              staging_dir, context),
          "whash", context) {}

DownloadYaraDefinitionsState::DownloadYaraDefinitionsState(const std::string& staging_dir,
                                                           Context& context)
    : DownloadDefinitionState(MakeUpdater<Definitions::YaraDefinitionDatabase,
                                          Definitions::ClassificationDefinitionUpdater>(
                                  "/api/sig/yar/$LASTUPDATETOKEN$", Definitions::kYaraDatabaseFile,
                                  staging_dir, context),
                              "yara", context) {}

// The library has to be ready before the base class runs, because the base Enter downloads and
// applies the rules before it returns, and a rule that does not compile is reported from there.
void DownloadYaraDefinitionsState::Enter(StateControllerInterface* controller, Context& context) {
    Yara::Initialize();
    DownloadDefinitionState::Enter(controller, context);
}

// Balances the Initialize call in Enter. The base Exit is still needed to clear the updater from
// the context.
void DownloadYaraDefinitionsState::Exit(StateControllerInterface* controller, Context& context) {
    Yara::Finalize();
    DownloadDefinitionState::Exit(controller, context);
}

}  // namespace Kestrin::ClientInstaller
