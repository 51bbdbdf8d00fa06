#include "download_client_state.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "cancelled_download_state.h"
#include "foundation/filesystem.h"
#include "foundation/guid.h"
#include "foundation/hashing.h"
#include "foundation/logging.h"
#include "foundation/zip.h"
#include "install_states.h"
#include "installer_app/constants.h"
#include "installer_app/download_failure.h"
#include "installer_app/page_messages.h"
#include "installer_app/user_files.h"
#include "messaging/shared_names.h"
#include "telemetry/event_senders.h"
#include "web/api_web_client.h"
#include "web/hosts.h"
#include "web/resumable_download.h"

namespace Kestrin::ClientInstaller {

using Utilities::String::ToString;
using Error = InternalError;

namespace {

constexpr uint64_t kTimeoutMs = 120000;
const char kNoVersion[] = "0.0.0";
const char kMirrorDevice[] = "any";
// A broken transfer is continued by itself four times (pauses of 1, 2, 4 and 8 s, each counted
// from the start of the attempt that broke), counted afresh whenever it gets further than before.
const Web::RetryPolicy kRetryPolicy{4, std::chrono::milliseconds(1000)};

// A mirror holds one manifest for every machine, under the device name "any".
std::string ManifestUrl(const Context& context) {
    return Utilities::String::Concat(
        "/", ApiBase(context.settings, Web::Hosts::ApiHost(context.use_staging)) + "/api/updates",
        context.settings.mirror.empty() ? context.device_id : std::string(kMirrorDevice),
        kNoVersion);
}

// The package's SHA-256 in lower-case hexadecimal, hashed from a read-only mapping so that the
// package never sits in the heap.
std::string HashPackage(const std::string& path) {
    const auto descriptor = Utilities::File::GetSharedFileDescriptor(path, O_RDONLY);
    struct stat status {};
    // An empty file is refused like an unreadable one, because mmap does not accept a zero length.
    // The exception ends in Enter's std::exception handler.
    if (!descriptor || ::fstat(*descriptor, &status) != 0 || status.st_size == 0) {
        throw std::runtime_error("invalid file size");
    }
    const auto mapping = Utilities::File::MMapFile(descriptor, Utilities::File::kMapProtectionRead,
                                                   Utilities::File::kMapShared,
                                                   Utilities::File::kMapAdviceSequential, 0);
    if (!mapping) {
        throw std::runtime_error("Failed mapping memory for file");
    }
    return Utilities::String::ToHex(Utilities::Hashing::SHA256HashFileMapping(
        mapping.get(), static_cast<size_t>(status.st_size)));
}

}  // namespace

// Runs the whole download before returning and picks the next state itself: NextState after
// success, CancelledDownloadState after a cancellation or, through OnError, after a failure.
void DownloadClientState::Enter(StateControllerInterface* controller, Context& context) {
    if (context.signals.DownloadCancelled()) {
        controller->SetState(std::make_shared<CancelledDownloadState>());
        return;
    }
    SendMessageToJS(&context, Constants::kPhasePageMessage, "download");
    std::string version = kNoVersion;
    // Called inside a handler: the failure in hand is the one the user is told about.
    auto report = [&](Error code, const std::string& details, const std::string& message) {
        failure_ = DescribeDownloadFailure(std::current_exception());
        Events::SendInternalDownloadFail(&context, code, details);
        OnError(controller, &context, message);
    };
    bool downloaded = false;
    try {
        // Handlers are tried from the top, so the specific ones stand before the general:
        // nlohmann's exception derives from std::exception and would otherwise be reported as
        // Standard instead of Json. An exception leaves downloaded false.
        downloaded = Download(controller, context, version);
    } catch (const Web::CFWebClientStatusException& failure) {
        report(Error::Web, ToString(failure.statusCode),
               "request status failure error:" + ToString(failure.errorType) +
                   " sub:" + ToString(failure.statusCode));
    } catch (const Web::CFWebClientStreamException& failure) {
        report(Error::Stream, ToString(failure.streamErrorType),
               "request stream failure error:" + ToString(failure.errorType) +
                   " sub:" + ToString(failure.streamErrorType));
    } catch (const Web::CFWebClientException& failure) {
        report(Error::Web, ToString(failure.errorType),
               "request failure error:" + ToString(failure.errorType));
    } catch (const Web::KestrinAPIException& failure) {
        report(Error::Api, ToString(failure.status),
               "api request failure error:" + ToString(failure.status));
    } catch (const Web::KestrinAPIDecryptException& failure) {
        report(Error::Decrypt, ToString(failure.code),
               "decrypt request failure error:" + ToString(failure.code));
    } catch (const Web::KestrinAPITamperedResponseException&) {
        report(Error::TamperedResponse, "", "tampered request failure");
    } catch (const nlohmann::json::exception& failure) {
        report(Error::Json, failure.what(), "json parse failure");
    } catch (const std::exception& failure) {
        report(Error::Standard, failure.what(),
               std::string("misc failure error:") + failure.what());
    } catch (...) {
        // An unzip failure among them: the event keeps the words of any unknown failure, the
        // log and the page's details name it.
        report(Error::Standard, "", "misc failure error: unknown");
    }
    // OnError has already reported the failure and set the next state, so NextState must not be
    // called as well.
    if (!downloaded) {
        return;
    }
    // A cancellation can also arrive while the package is being hashed or unpacked, when there is
    // no transfer left to break. The unpacked files then go with the staging directory, since no
    // partial package is recorded at this point.
    if (context.signals.DownloadCancelled()) {
        controller->SetState(std::make_shared<CancelledDownloadState>());
        return;
    }
    // The transfer reports whole percents as they pass; the rest of this state's unit, and a
    // little more, comes now.
    AddProgress(context.download_progress, (101.0 - last_percent_) / 100.0);
    // After a transfer that reached 100 the step above added 0.01; after a null manifest, where
    // nothing had been counted, it added 1.01. The surplus does not show, as the posted percentage
    // is capped at 100.
    ReportDownloadProgress(context);
    Events::SendEvent<ServerLogging::InternalDownloadCompleteEvent>(&context, version);
    controller->NextState();
}

bool DownloadClientState::Download(StateControllerInterface* controller, Context& context,
                                   std::string& version) {
    last_percent_ = 0.0;
    auto client = std::make_shared<Web::KestrinAPIWebClient>(false, context.use_staging);
    client->timeoutMs = kTimeoutMs;
    client->quietHosts = context.quiet_hosts;
    client->followRedirects = true;
    client->signatureFiles = !context.settings.mirror.empty();
    context.download_client.store(client);
    // The client outlives its callbacks: they run inside its requests.
    client->stallCallback = [&context, client = client.get()](uint64_t idle_ms) {
        if (idle_ms != 0 && idle_ms < 16000) {
            Logging::log("Package download: nothing received for ", idle_ms / 1000, " s");
        }
        ReportStall(&context, idle_ms, client->CurrentHost());
    };
    client->progressCallback = [this, &context](uint64_t total, uint64_t received) {
        if (total == 0 || received == 0) {
            return;
        }
        const double percent = std::trunc(static_cast<double>(received) / total * 100.0);
        if (percent <= last_percent_) {
            return;
        }
        AddProgress(context.download_progress, (percent - last_percent_) / 100.0);
        last_percent_ = percent;
        ReportBytes(&context, received, total);
        ReportDownloadProgress(context);
    };
    Events::SendEvent<ServerLogging::InternalDownloadInitEvent>(&context);

    const nlohmann::json manifest = client->GetJson(ManifestUrl(context));
    if (manifest.is_null()) {
        return true;
    }
    // From a mirror, the file at the same path there; its digest is checked all the same.
    const auto url = MirroredUrl(context.settings,
                                 manifest.at(Shared::kClientUpdateDownloadUrl).get<std::string>());
    const auto digest = manifest.at(Shared::kClientUpdateDownloadHash).get<std::string>();
    version = Web::ManifestVersion(manifest);

    const std::string package = TransferPackage(context, *client, url, digest);
    std::error_code error;
    if (!std::filesystem::exists(package, error)) {
        failure_ = DownloadFailure{};
        failure_.detail = "the package file is missing after the transfer";
        Events::SendInternalDownloadFail(&context, Error::MissingDownload, "");
        OnError(controller, &context, "download failure");
        return false;
    }
    const std::string computed = HashPackage(package);
    if (computed != digest) {
        // Nothing that failed its check stays to be continued or mistaken for the package.
        Utilities::File::RemoveFile(package);
        failure_ = DownloadFailure{DownloadCause::kDamaged, 0,
                                   "SHA-256 " + computed + " instead of " + digest};
        Events::SendInternalDownloadFail(&context, Error::DigestMismatch, computed);
        OnError(controller, &context, "download validation failure");
        return false;
    }
    try {
        UserFiles::CreateStagingDirectory(context.staging_dir);
    } catch (const std::exception& failure) {
        Logging::log("Staging directory: ", failure.what());
        failure_ = DescribeDownloadFailure(std::current_exception());
        Events::SendInternalDownloadFail(&context, Error::StagingDirectory, "");
        OnError(controller, &context, "unpack failure");
        return false;
    }
    Utilities::Zip::UnzipFile(package, context.staging_dir);
    Utilities::File::RemoveFile(package);
    return true;
}

std::string DownloadClientState::TransferPackage(Context& context, Web::CFWebClient& client,
                                                 const std::string& url,
                                                 const std::string& digest) {
    // The transfer an earlier attempt of this run left behind continues if it is the same file.
    Context::PartialPackage partial;
    // Both must match: the same address may by now serve another build, and bytes appended to the
    // old part would fail the digest check.
    if (context.partial_package && context.partial_package->url == url &&
        context.partial_package->digest == digest) {
        partial = *context.partial_package;
        Logging::log("Package download continues from byte ", partial.file.size);
    } else {
        if (context.partial_package) {
            DiscardFile(context.partial_package->path);
        }
        partial = {url,
                   digest,
                   Utilities::Path::PathCombine(context.staging_dir,
                                                Utilities::Guid::GenerateGuidString()),
                   {}};
    }
    // From here the local copy alone describes the file. The record is put back only when a broken
    // transfer can be continued, so a finished or discarded file is not taken for a partial one
    // later.
    context.partial_package.reset();
    try {
        // A file that is already whole is returned without a request; Download checks its digest
        // either way.
        if (!partial.file.IsWhole()) {
            Web::DownloadResuming(client, url, partial.path, partial.file, kRetryPolicy,
                                  [&partial](const Web::CFWebClientException& failure, int retry,
                                             std::chrono::milliseconds pause) {
                                      Logging::log("Package download broke (", failure.detail,
                                                   "); retry ", retry, " in ", pause.count(),
                                                   " ms from byte ", partial.file.size);
                                  });
        }
    } catch (const Web::CFWebClientException& failure) {
        // Kept for "Try again" while it can be continued; else nothing partial stays.
        if (partial.file.CanResume() &&
            (Web::IsWorthRetrying(failure) ||
             failure.errorType == Web::CFWebClientErrorType::Cancelled)) {
            // CancelledDownloadState spares this one file when it empties the staging directory,
            // and the next attempt compares the address and digest before continuing it.
            context.partial_package = partial;
        } else {
            DiscardFile(partial.path);
        }
        // Rethrown as it is, so that Enter's handlers still see the exact exception type.
        throw;
    } catch (...) {
        // A failure outside the web client gives no ground for continuing, so the file goes.
        DiscardFile(partial.path);
        throw;
    }
    return partial.path;
}

// Errors go into the ignored code instead of being thrown, so a failed removal inside a handler
// does not replace the failure being handled.
void DownloadClientState::DiscardFile(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// The client's progress callback holds a pointer to this state, so the context must not keep the
// client once the state is left.
void DownloadClientState::Exit(StateControllerInterface*, Context& context) {
    context.download_client.store(nullptr);
}

// Callers set failure_ beforehand, as it is logged and passed to the page here, and afterwards
// return without choosing another state.
void DownloadClientState::OnError(StateControllerInterface* controller, Context* context,
                                  const std::string& message) {
    Logging::log("Client download failure: ", message);
    Events::SendInstallFail(context, message);
    context->download_client.store(nullptr);
    // Withdrawn before the page learns of the error, so that its "Try again" is not lost.
    context->signals.WithdrawStart();
    Logging::log("Download failure cause: ", failure_.cause, " (", failure_.detail, ")");
    ReportOutcome(context, {RunOutcome::Kind::DownloadFailed, message, failure_});
    controller->SetState(std::make_shared<CancelledDownloadState>());
    context->helper.AskToLeave();
}

}  // namespace Kestrin::ClientInstaller
