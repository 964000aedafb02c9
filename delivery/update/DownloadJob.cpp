/*
 * Downloads one package for VelDownloadJob. Run calls DownloadWithRetries, which walks the
 * mirrors, calls DownloadOnce for each attempt and pauses after every failure. DownloadOnce
 * streams the body into the target file through a sink that enforces the size, feeds SHA-1 and
 * reports progress. A guard takes that progress back unless both the size and the hash match.
 * Status, progress, aborts and retry decisions all go through the shared ICallback.
 */
#include "delivery/update/DownloadJob.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "delivery/net/HttpClient.h"
#include "foundation/core/Exception.h"
#include "foundation/text/LocalizedStrings.h"
#include "foundation/files/Paths.h"
#include "foundation/files/Win32File.h"
#include "platform/LastError.h"

namespace Vel {
namespace {

constexpr unsigned kStringDownloading = 1166;  // "Downloading %s"
constexpr unsigned kStringNetworkError = 1122;
constexpr unsigned kStringNoUpdateServer = 1337;  // "No update server is known."
constexpr unsigned kStringFolderNotMade = 1338;   // "Could not create the folder of %s: %s"
constexpr unsigned kStringNotDeleted = 1339;      // "Could not delete %s"
constexpr auto kPauseSlice = std::chrono::milliseconds(50);

std::string FormatOne(std::string pattern, const std::string& argument) {
    const auto at = pattern.find("%s");
    if (at != std::string::npos) pattern.replace(at, 2, argument);
    return pattern;
}

std::string SizeMessage(std::uint64_t expected, std::uint64_t downloaded) {
    return "Invalid file size. Expected=" + std::to_string(expected) + " Downloaded= " + std::to_string(downloaded);
}

}  // namespace

// The size and hash are those of the zip, matching the bytes the mirror sends.
DownloadItem MakeDownloadItem(const FileListEntry& entry) {
    DownloadItem item;
    item.path = GetCachedZipPath(entry);
    item.size = entry.size_zip;
    item.sha1 = entry.sha1_zip;
    item.displayName = GetDisplayName(entry);
    return item;
}

std::string NetworkErrorText(const HttpExchange& exchange) {
    std::string reason = HttpFailureText(exchange);
    const unsigned code = Platform::GetLastError();
    // The system code is used only when the HTTP layer gave no reason; a code of 0 counts as no
    // information.
    if (reason.empty() && code != 0) reason = ThroughProxyText("error code " + std::to_string(code), exchange.proxy);
    std::string text = LoadLocalizedString(kStringNetworkError);
    if (!reason.empty()) text += " (" + reason + ")";
    return text;
}

VelDownloadJob::VelDownloadJob(std::vector<DownloadMirror> mirrors, DownloadItem item, std::string targetDir,
                               std::shared_ptr<ICallback> callback, bool keepPath, IClock& clock)
    : item_(std::move(item)),
      targetDir_(std::move(targetDir)),
      keepPath_(keepPath),
      mirrors_(std::move(mirrors)),
      callback_(std::move(callback)),
      clock_(clock) {}

VelDownloadJob::~VelDownloadJob() {
    // A job that ran has already reported through OnDone, so OnDiscarded only reports a job
    // dropped before it ran.
    if (ran_ || !callback_) return;
    try {
        callback_->OnDiscarded(item_);
    } catch (...) {
        // a destructor reports what it can and nothing more
    }
}

std::string VelDownloadJob::TargetPath() const {
    const std::string name = keepPath_ ? item_.path : GetFileName(item_.path);
    return ToNativePath(JoinPath(targetDir_, name));
}

void VelDownloadJob::Run() {
    // Set first, so that a throw later in Run still stops the destructor from reporting a discard.
    ran_ = true;
    ApplyThreadUiLanguage();
    // Stays true unless DownloadWithRetries returns normally, so an abort before the start, an
    // AbortException or any other std::exception all end in OnDone with failed true.
    bool failed = true;
    try {
        if (!callback_->IsAborted()) {
            DownloadWithRetries();
            failed = false;
        }
    } catch (const AbortException&) {
    } catch (const std::exception&) {
        // Anything the retry loop did not take as a failed attempt still ends the job once.
    }
    callback_->OnDone(item_, failed);
}

void VelDownloadJob::DownloadWithRetries() {
    callback_->SetStatus(item_.displayName);
    callback_->SetTransferring(false);
    callback_->AddProgress(0);
    const std::size_t n = mirrors_.size();
    // With two mirrors, limit is 3 and attempts 0 to 3 use mirrors 0, 1, 0, 1. When attempt 3
    // fails (previous 3 >= 3), OnRetry is asked, so a cycle has limit + 1 attempts. With no
    // mirror, attempt is set to limit, so OnRetry is asked at once.
    const std::size_t limit = std::max<std::size_t>(n, 3);
    std::size_t attempt = 0;
    for (;;) {
        std::string detail;
        if (n == 0) {
            detail = noMirrorText_.empty() ? LoadLocalizedString(kStringNoUpdateServer) : noMirrorText_;
            attempt = limit;  // nothing to walk through: the cycle has failed
        } else {
            currentMirror_ = &mirrors_[attempt % n];
            try {
                DownloadOnce();
                return;
            } catch (const AbortException&) {
                throw;
            } catch (const DownloadException& e) {
                detail = e.GetDetail();
            } catch (const Exception& e) {
                detail = e.Message();
            }
        }
        const std::size_t previous = attempt++;
        if (previous >= limit) {
            if (!callback_->OnRetry(item_, detail)) throw AbortException();
            // A true answer restarts at mirror 0, but the pause below still runs first.
            attempt = 0;
        }
        Pause();
    }
}

void VelDownloadJob::Pause() {
    // Sleeping in slices of at most 50 ms lets an abort end the pause within one slice. The last
    // slice is cut to end - now, so 3000 ms is 60 full slices with no overshoot.
    const MonoTime end = clock_.Now() + kRetryPause;
    for (MonoTime now = clock_.Now(); now < end; now = clock_.Now()) {
        if (callback_->IsAborted()) throw AbortException();
        clock_.SleepFor(std::min<MonoDuration>(kPauseSlice, end - now));
    }
    if (callback_->IsAborted()) throw AbortException();
}

void VelDownloadJob::DownloadOnce() {
    if (callback_->IsAborted()) throw AbortException();
    if (!IsSafeRelativePath(item_.path))
        throw DownloadException(FormatLocalizedString(1396, {item_.path}));  // "Invalid file path: %s"

    const std::string path = TargetPath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) throw DownloadException(FormatLocalizedString(kStringFolderNotMade, {path, ec.message()}));
    // A file left by an earlier attempt is removed first; if it cannot be removed, the attempt
    // fails before any byte is fetched.
    if (!TryDeleteFileIfPresent(path)) throw DownloadException(FormatLocalizedString(kStringNotDeleted, {path}));

    callback_->SetStatus(FormatOne(LoadLocalizedString(kStringDownloading), item_.displayName));
    callback_->SetTransferring(true);

    Win32File file(path, Win32File::kWrite, 0, Win32File::kCreateAlways);
    if (!file.IsOpen()) throw DownloadException("Invalid file stream");

    VelCryptSHA1 sha1;
    std::uint64_t written = 0;
    // The destructor takes back all progress this attempt reported on any exit before keep is set,
    // including by exception, so a failed attempt leaves the total where it was.
    struct ProgressGuard {
        ICallback& callback;
        std::uint64_t reported = 0;
        bool keep = false;
        ~ProgressGuard() {
            if (!keep && reported > 0) callback.TakeBackProgress(reported);
        }
    } progress{*callback_};

    VelURI url = currentMirror_->url;
    url.AppendPath(item_.path);
    HttpRequestOptions options;
    options.userName = currentMirror_->userName;
    options.password = currentMirror_->password;
    const std::shared_ptr<ICallback> callback = callback_;
    options.isAborted = [callback] { return callback->IsAborted(); };

    // WriteDownloadChunk: every piece is checked before it is kept.
    const HttpBodySink sink = [&](const char* data, std::size_t count) {
        if (callback_->IsAborted()) throw AbortException();
        if (!file.IsOpen()) throw DownloadException("Invalid file stream");
        if (count > item_.size - written) throw DownloadException(SizeMessage(item_.size, written + count));
        sha1.Update(data, count);
        if (!file.Write(data, count)) throw DownloadException("Invalid file stream");
        written += count;
        callback_->AddProgress(count);
        progress.reported += count;
        return true;
    };

    Platform::SetLastError(0);  // a bad status leaves the last error as it is: no stale code
    HttpExchange exchange;
    if (!HttpGet(url, sink, options, exchange)) {
        // An abort can make HttpGet fail; it is checked first so that it is not reported as a
        // network error.
        if (callback_->IsAborted()) throw AbortException();
        throw DownloadException(NetworkErrorText(exchange));
    }
    if (!file.Close()) throw DownloadException("Invalid file stream");
    if (written != item_.size) throw DownloadException(SizeMessage(item_.size, written));
    const Sha1Digest received = sha1.Final();
    if (!(received == item_.sha1))
        throw DownloadException("Invalid file hash. Expected=" + item_.sha1.ToHex() +
                                " Downloaded=" + received.ToHex());
    // Only here, after the size and hash agree, is the reported progress kept.
    progress.keep = true;
}

}  // namespace Vel
