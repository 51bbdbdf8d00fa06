/*
 * Turns the exception that ended a download into a cause, a status and a technical detail, and
 * that description into a sentence for the user. DescribeDownloadFailure rethrows the captured
 * exception and sorts it by type, leaving the web client's own failures to FromClient. The result
 * then goes one of two ways: ToPageValue gives it as JSON, and DownloadFailureText chooses a
 * translated sentence by its cause. A failure that matches no known cause keeps the one a new
 * DownloadFailure starts with, and its detail still says what happened.
 */
#include "installer_app/download_failure.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "foundation/logging.h"
#include "foundation/zip.h"
#include "web/api_web_client.h"
#include "web/web_client.h"

namespace Kestrin::ClientInstaller {

namespace {

using Web::CFWebClientFailureCause;

// Works from the exception's `cause` field and not from its C++ type; only the status case needs
// the derived class. The detail is copied first and replaced at the end only when it is empty.
DownloadFailure FromClient(const Web::CFWebClientException& failure) {
    DownloadFailure result;
    result.detail = failure.detail;
    switch (failure.cause) {
        case CFWebClientFailureCause::NameNotResolved:
            result.cause = DownloadCause::kOffline;
            break;
        case CFWebClientFailureCause::ConnectFailed:
            result.cause = DownloadCause::kUnreachable;
            break;
        case CFWebClientFailureCause::SecureConnection:
            result.cause = DownloadCause::kSecure;
            break;
        case CFWebClientFailureCause::ProxyUnreachable:
            result.cause = DownloadCause::kProxy;
            break;
        case CFWebClientFailureCause::ProxyAuthentication:
            result.cause = DownloadCause::kProxyAuth;
            break;
        case CFWebClientFailureCause::ProxyCredentialsRefused:
            result.cause = DownloadCause::kProxyRefused;
            break;
        // Both leave the user with the same thing to do, so they share one cause and one sentence.
        case CFWebClientFailureCause::ConnectionLost:
        case CFWebClientFailureCause::NoAnswer:
            result.cause = DownloadCause::kStopped;
            break;
        // The cast is unchecked: it relies on this cause being carried only by a
        // CFWebClientStatusException, so no other exception type may be given it.
        case CFWebClientFailureCause::Status: {
            const auto& status = static_cast<const Web::CFWebClientStatusException&>(failure);
            result.status = status.statusCode;
            // The line is drawn at 500: a 503 becomes kFailing, a 404 becomes kRefused, and so
            // does every other status below 500 that arrives as a failure.
            result.cause =
                status.statusCode >= 500 ? DownloadCause::kFailing : DownloadCause::kRefused;
            break;
        }
        // The starting cause is kept here, so only the detail tells these two apart from each
        // other.
        case CFWebClientFailureCause::OutputFile:
        case CFWebClientFailureCause::Unknown:
            break;
    }
    // Without a text from the client, the error type is the one thing left that identifies the
    // failure.
    if (result.detail.empty()) {
        std::ostringstream text;
        text << "request failure error:" << failure.errorType;
        result.detail = text.str();
    }
    return result;
}

// std::errc has no name for an exceeded quota, so EDQUOT is compared by its raw value. A user over
// quota is told the same as one whose disk is full, since freeing space helps in both cases.
bool IsDiskFull(const std::error_code& code) {
    return code == std::errc::no_space_on_device || code.value() == EDQUOT;
}

}  // namespace

// The log's location is the same for every failure; the other three values are passed on as they
// were found, in English and untranslated.
nlohmann::json DownloadFailure::ToPageValue() const {
    return {{"cause", cause}, {"status", status}, {"detail", detail}, {"log", Logging::kLogFile}};
}

// The handlers run from the particular to the general: std::system_error is itself a
// std::exception, so moving the general handler up would hide the disk check. `failure` must hold
// an exception, because rethrowing a null pointer is undefined.
DownloadFailure DescribeDownloadFailure(std::exception_ptr failure) {
    DownloadFailure result;
    try {
        std::rethrow_exception(failure);
    } catch (const Web::CFWebClientException& error) {
        result = FromClient(error);
    } catch (const Web::KestrinAPIException& error) {
        // The status goes into the detail only, while the cause and `result.status` keep their
        // starting values. A status of 403 with the message "no" reads "the server answered with
        // status 403: no"; without a message the colon is dropped as well.
        result.detail = "the server answered with status " + std::to_string(error.status) +
                        (error.errorMessage.empty() ? "" : ": " + error.errorMessage);
    } catch (const Web::KestrinAPIDecryptException& error) {
        // An answer that arrived but cannot be read is treated like a damaged package: the user is
        // told to try again.
        result.cause = DownloadCause::kDamaged;
        result.detail =
            "the server's answer could not be unmasked (" + std::to_string(error.code) + ")";
    } catch (const Web::KestrinAPITamperedResponseException&) {
        result.cause = DownloadCause::kDamaged;
        result.detail = "the server's answer does not match its signature";
    } catch (const Utilities::Zip::ZipException& error) {
        // Bounded by the free space, so "too large" is a full disk as much as a failed write.
        const bool full = error.code == Utilities::Zip::kErrorTooLarge ||
                          (error.code == Utilities::Zip::kErrorWrite &&
                           error.text.find(std::strerror(ENOSPC)) != std::string::npos);
        // A write error counts as a full disk only when its text contains the system's own message
        // for ENOSPC. Other write errors and all remaining codes are reported as damage.
        result.cause = full ? DownloadCause::kDiskFull : DownloadCause::kDamaged;
        result.detail = "the package could not be unpacked: " + error.text;
    } catch (const std::system_error& error) {
        // Other system errors, such as a denied permission, keep the starting cause and are told
        // apart by their text alone.
        if (IsDiskFull(error.code())) result.cause = DownloadCause::kDiskFull;
        result.detail = error.what();
    } catch (const std::exception& error) {
        result.detail = error.what();
    } catch (...) {
        // Reached by thrown values that do not derive from std::exception and so have no text to
        // take.
        result.detail = "unknown failure";
    }
    return result;
}

// Each English literal is also what is passed to the catalogue for lookup, so rewording one here
// needs the same change in the translations.
std::string DownloadFailureText(const DownloadFailure& failure,
                                const StringLocalization::Catalogue& words) {
    using StringLocalization::FormatText;
    const std::string& cause = failure.cause;
    const std::string code = std::to_string(failure.status);
    if (cause == DownloadCause::kOffline) {
        return words.Text(
            "There is no connection to the internet, or the server\u2019s name cannot be found. "
            "Check the connection, then try again.");
    }
    if (cause == DownloadCause::kUnreachable) {
        return words.Text(
            "The download server could not be reached. Check the connection and any firewall, "
            "then try again.");
    }
    // The number is filled in after the lookup, so a translation may put {status} wherever its
    // grammar wants it.
    if (cause == DownloadCause::kRefused) {
        // xgettext:python-brace-format
        return FormatText(words.Text("The download server refused the request (error {status}). "
                                     "Try again later, or get a new copy of the installer."),
                          {{"status", code}});
    }
    if (cause == DownloadCause::kFailing) {
        // xgettext:python-brace-format
        return FormatText(
            words.Text("The download server has a problem (error {status}). Try again later."),
            {{"status", code}});
    }
    if (cause == DownloadCause::kSecure) {
        return words.Text(
            "A secure connection to the download server could not be made. Check the "
            "computer\u2019s date and time, and whether the network inspects secure connections.");
    }
    if (cause == DownloadCause::kProxy) {
        return words.Text(
            "The proxy server set for this computer cannot be reached. Check the proxy settings, "
            "then try again.");
    }
    if (cause == DownloadCause::kProxyAuth) {
        return words.Text(
            "The proxy server asks for a user name and password, and none are set for it. Add "
            "them to the proxy settings, or ask the person who manages the network.");
    }
    if (cause == DownloadCause::kProxyRefused) {
        return words.Text(
            "The proxy server did not accept the user name and password set for it. Check them "
            "in the proxy settings, or ask the person who manages the network.");
    }
    if (cause == DownloadCause::kStopped) {
        return words.Text(
            "The download server stopped sending, and did not resume. Try again later.");
    }
    if (cause == DownloadCause::kDiskFull) {
        return words.Text("There is not enough free disk space. Free some space, then try again.");
    }
    if (cause == DownloadCause::kDamaged) {
        return words.Text("The download did not arrive intact, so it was discarded. Try again.");
    }
    // Catches every cause without a sentence of its own, including one added later and not handled
    // above.
    return words.Text("Tovi could not be downloaded. Try again.");
}

}  // namespace Kestrin::ClientInstaller
