#include "delivery/update/UpdateApply.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "delivery/jobs/DownloadProgress.h"
#include "delivery/update/StagingFolder.h"
#include "delivery/update/UpdateManager.h"
#include "delivery/update/UpdateRun.h"
#include "delivery/workers/WorkerStatus.h"
#include "delivery/update/ZipExtractor.h"
#include "foundation/core/ParameterStore.h"
#include "foundation/core/StringUtils.h"
#include "foundation/files/Paths.h"
#include "foundation/text/ErrorTexts.h"
#include "foundation/text/LocalizedStrings.h"
#include "platform/InstanceObject.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/ScopedFd.h"

namespace Vel::UpdateManager {
namespace {

constexpr int kWaitStepMs = 500;
// What is kept of a program's standard output (and error); the rest is read and dropped.
constexpr std::size_t kOutputKept = 4096;
// What is kept of the updater's reason: its first lines, each cut short.
constexpr std::size_t kReasonLines = 4;
constexpr std::size_t kReasonLineLength = 300;

[[noreturn]] void Throw(UpdateResult code) { throw UpdateException(code); }
[[noreturn]] void ThrowApplyError(std::string cause) {
    throw UpdateException(UpdateResult::ApplyError, {std::move(cause), false});
}

std::string EntryFolder(const std::string& path) {
    const auto sep = path.find_last_of("/\\");
    if (sep == std::string::npos) return {};
    std::string folder = path.substr(0, sep + 1);
    for (char& c : folder)
        if (c == '\\') c = '/';
    return folder;
}

// A pipe for a program's standard output or error. The read end does not block: it is read at every
// step of the wait (so the program seldom waits on a full pipe) and once more when the program
// has ended (a descendant that keeps the write end open cannot make us wait).
class OutputPipe {
public:
    OutputPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        read_ = fds[0];
        write_ = fds[1];
        ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK);
    }
    ~OutputPipe() {
        CloseWriteEnd();
        if (read_ >= 0) ::close(read_);
    }
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    // -1 when no pipe could be made: the program then writes to our standard output.
    int WriteEnd() const noexcept { return write_; }
    void CloseWriteEnd() {
        if (write_ >= 0) ::close(write_);
        write_ = -1;
    }
    // Reads what is there, up to a bound per call: a program that writes without pause cannot
    // keep the wait here.
    void Drain() {
        if (read_ < 0) return;
        char buffer[4096];
        for (int reads = 0; reads < 64; ++reads) {
            const ssize_t n = ::read(read_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            const std::size_t keep = std::min(static_cast<std::size_t>(n), kOutputKept - text_.size());
            text_.append(buffer, keep);
        }
    }
    const std::string& Text() const noexcept { return text_; }

private:
    int read_ = -1;
    int write_ = -1;
    std::string text_;
};

// Why the program cannot be run, told before it is started: it is missing or not a file, no
// one may execute it, or its file system is mounted noexec (which refuses root too). "" when
// none of these holds.
std::string UnrunnableCause(const std::string& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) {
        const unsigned error = static_cast<unsigned>(errno);
        // "The updater %s cannot be run: %s"
        return FormatLocalizedString(1360, {program, LocalizedSystemErrorText(error)});
    }
    if (!S_ISREG(st.st_mode))
        return FormatLocalizedString(1360, {program, LocalizedSystemErrorText(S_ISDIR(st.st_mode) ? EISDIR : EACCES)});
    if (Platform::IsMountedNoexec(program)) {
        std::string volume = GetVolumeRoot(program);
        if (volume.empty()) volume = EntryFolder(program);
        // "The updater %s cannot be run: the file system at %s is mounted noexec, so no program
        // can be run from it."
        return FormatLocalizedString(1361, {program, volume});
    }
    // "The updater %s cannot be run: it is not marked executable."
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return FormatLocalizedString(1362, {program});
    return {};
}

// A copy of the staged updater that can be run where the staging folder cannot (its file system
// is mounted noexec): "SolvendaUpdater" in the folder ChooseProgramDirectory gives, which is the
// player's own and closed to everyone else. Path() is "" when there is no such folder or the
// copy failed. The copy is removed when the object goes, but not at shutdown: the updater is
// then left to finish, and an elevation command may still be asking for the password before it
// starts it. The next copy replaces a copy left so.
class RunnableCopy {
public:
    explicit RunnableCopy(const std::string& staged) {
        const std::string folder = Platform::ChooseProgramDirectory().path;
        if (folder.empty()) return;
        const std::string path = folder + "/" + GetFileName(kUpdaterRelativePath);
        const std::string temporary = path + ".new";
        if (Copy(staged, temporary) && ::rename(temporary.c_str(), path.c_str()) == 0)
            path_ = path;
        else
            ::unlink(temporary.c_str());
    }
    ~RunnableCopy() {
        if (!path_.empty() && !IsShuttingDown()) ::unlink(path_.c_str());
    }
    RunnableCopy(const RunnableCopy&) = delete;
    RunnableCopy& operator=(const RunnableCopy&) = delete;

    const std::string& Path() const noexcept { return path_; }

private:
    static bool Copy(const std::string& from, const std::string& to) {
        const Platform::ScopedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
        Platform::ScopedFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700));
        if (in.Get() < 0 || out.Get() < 0 || ::fchmod(out.Get(), 0700) != 0) return false;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(in.Get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return ::close(out.Release()) == 0;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out.Get(), buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return false;
                done += w;
            }
        }
    }

    std::string path_;
};

class ApplyingScope {
public:
    ApplyingScope() { SetApplying(true); }
    ~ApplyingScope() { SetApplying(false); }
    ApplyingScope(const ApplyingScope&) = delete;
    ApplyingScope& operator=(const ApplyingScope&) = delete;
};

// A failure of the file system while unpacking: result 5, with the path and the system's
// text; a full disk names the temporary folder and the room the rest of the unpacking needs.
[[noreturn]] void ThrowExtractError(const UpdateFolders& folders, std::uint64_t rest, const std::string& path,
                                    int error) {
    std::string cause;
    if (error == ENOSPC || error == EDQUOT) {
        std::string root = folders.root;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        const std::string temp = root.substr(0, root.find_last_of('/') + 1);
        // "The disk of the temporary folder %s is full: unpacking the update needs %s more there."
        cause = FormatLocalizedString(1325, {temp, FormatByteSize(rest)});
    } else {
        // "The update could not be unpacked to %s: %s"
        cause = FormatLocalizedString(1326, {path, LocalizedSystemErrorText(static_cast<unsigned>(error))});
    }
    throw UpdateException(UpdateResult::ExtractError, {std::move(cause), false});
}

std::string Described(const std::string& name, std::uint64_t size, const Sha1Digest& sha1) {
    // "%s (%s bytes, SHA-1 %s)"
    return FormatLocalizedString(1392, {name, std::to_string(size), sha1.ToHex()});
}

// A package must yield the entry's file, as the list gives it, and nothing else: a package
// zipped with the file's folders in its name, or an empty one, must never pass for an update.
void CheckPackageHeld(const FileListEntry& entry, const std::string& package,
                      const std::vector<ZipExtractor::Extracted>& held) {
    const std::string name = GetFileName(entry.path);
    if (held.size() == 1 && !held.front().directory && held.front().relative == name &&
        held.front().size == entry.size && held.front().sha1 == entry.sha1)
        return;
    constexpr std::size_t kShown = 5;
    std::string what;
    for (std::size_t i = 0; i < held.size() && i < kShown; ++i) {
        if (i > 0) what += ", ";
        // "%s (a folder)"
        what += held[i].directory ? FormatLocalizedString(1393, {held[i].name})
                                  : Described(held[i].name, held[i].size, held[i].sha1);
    }
    // "%s and %s more entries"
    if (held.size() > kShown) what = FormatLocalizedString(1394, {what, std::to_string(held.size() - kShown)});
    if (held.empty()) what = LoadLocalizedString(1395);  // "nothing"
    // "The update package %s should hold only %s, but it holds %s."
    throw UpdateException(
        UpdateResult::InternalError,
        {FormatLocalizedString(1391, {package, Described(name, entry.size, entry.sha1), what}), false});
}

// The staged file's mode is what the updater installs. An entry that records no Unix mode
// (written on Windows, by Java or .NET) keeps the installed file's mode less any write bit for
// the group or others; a new file gets 0644, or 0755 when it is one of the program's
// executables. The updater that RunUpdater starts
// from the staging folder is always executable.
void SetStagedMode(const UpdateFolders& folders, const FileListEntry& entry, const std::string& staged,
                   bool modeRecorded, std::uint64_t rest) {
    const std::string native = ToNativePath(staged);
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0) ThrowExtractError(folders, rest, staged, errno);
    mode_t mode = st.st_mode & 0777;
    if (!modeRecorded) {
        struct stat installed {};
        const bool present = !folders.client.empty() &&
                             ::lstat(ToNativePath(JoinPath(folders.client, entry.path)).c_str(), &installed) == 0 &&
                             S_ISREG(installed.st_mode);
        mode = present ? installed.st_mode & 0777 : (IsProgramExecutable(entry.path) ? 0755 : 0644);
    }
    std::string relative = entry.path;
    for (char& c : relative)
        if (c == '\\') c = '/';
    if (relative == kUpdaterRelativePath) mode |= S_IXUSR | ((mode & (S_IRGRP | S_IROTH)) >> 2);
    // Nothing the update installs is writable by others, whatever the installed file had.
    mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    if (mode != (st.st_mode & 0777) && ::chmod(native.c_str(), mode) != 0)
        ThrowExtractError(folders, rest, staged, errno);
}

}  // namespace

void SetFileTimeFromSystemTime(const std::string& path, std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds.count());
    times[0].tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    times[1] = times[0];
    ::utimensat(AT_FDCWD, ToNativePath(path).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool IsProgramExecutable(const std::string& path) {
    std::string relative = path;
    for (char& c : relative)
        if (c == '\\') c = '/';
    const std::string name = GetFileName(relative);
    const auto named = [&name](const std::string& base) {
        return name == base ||
               (name.size() > base.size() && name.compare(0, base.size(), base) == 0 && name[base.size()] == '_');
    };
    if (named(kSelfFileName)) return true;
    if (relative == kUpdaterRelativePath) return true;
    const std::string folder = relative.substr(0, relative.size() - name.size());
    return (folder == "bin64/" || folder == "bin32/") && named(kClientFileName);
}

void ExtractDownloads(const FileList& list, const UpdateFolders& folders, std::uint64_t fileWeight, IClock& clock) {
    SetWorkerPhase(0);
    const auto stamp = std::chrono::system_clock::now();
    // What the packages not yet unpacked put in the staging folder, for a full disk's message.
    std::uint64_t rest = 0;
    for (const FileListEntry& entry : list.files)
        rest = rest + entry.size < rest ? ~std::uint64_t{0} : rest + entry.size;
    for (const FileListEntry& entry : list.files) {
        if (IsAbortRequested()) return;
        const MonoTime start = clock.Now();
        SetWorkerStatusText("Extracting file: " + GetDisplayName(entry));
        const std::string package = GetCachedZipPath(entry);
        const std::string zipPath = JoinPath(folders.download, package);
        const std::string target = JoinPath(folders.update, EntryFolder(entry.path));
        const std::string staged = JoinPath(target, GetFileName(entry.path));
        // A file staged already means the list names one path twice; the second package would
        // replace what the first one checked.
        struct stat st {};
        if (::lstat(ToNativePath(staged).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            // "The update list names %s twice."
            throw UpdateException(UpdateResult::InternalError, {FormatLocalizedString(1316, {entry.path}), false});
        }
        std::vector<ZipExtractor::Extracted> held;
        try {
            ZipExtractor zip(zipPath);
            held = zip.ExtractAll(target, entry.size);
        } catch (const FileException& e) {
            ThrowExtractError(folders, rest, e.GetFileName(), static_cast<int>(e.GetErrorCode()));
        } catch (const Exception& e) {
            throw UpdateException(UpdateResult::InternalError,
                                  // "The update package %s was refused: %s."
                                  {FormatLocalizedString(1390, {package, e.what()}), false});
        }
        // "./" is the folder itself, not something the package holds besides the file.
        std::erase_if(held, [](const ZipExtractor::Extracted& x) { return x.directory && x.relative.empty(); });
        CheckPackageHeld(entry, package, held);
        SetStagedMode(folders, entry, staged, held.front().modeRecorded, rest);
        SetFileTimeFromSystemTime(staged, stamp);
        rest -= entry.size;
        if (clock.Now() - start < kShortExtractLimit) clock.SleepFor(kShortExtractPause);
        if (const auto progress = GetWorkerProgress()) progress->AddDone(entry.size_zip + fileWeight);
    }
}

std::string FullDiskCause(const std::string& updaterOutput) {
    const std::string prefix = kUpdaterFullDiskPrefix;
    std::size_t at = 0;
    while (at < updaterOutput.size()) {
        const std::size_t end = std::min(updaterOutput.find('\n', at), updaterOutput.size());
        const std::string_view line(updaterOutput.data() + at, end - at);
        at = end + 1;
        if (line.substr(0, prefix.size()) != prefix) continue;
        const std::string_view rest = line.substr(prefix.size());
        const std::size_t space = rest.find(' ');
        std::uint64_t needed = 0;
        if (space == std::string_view::npos || space + 1 >= rest.size()) break;
        const auto parsed = std::from_chars(rest.data(), rest.data() + space, needed);
        if (parsed.ec != std::errc() || parsed.ptr != rest.data() + space) break;
        // "There is not enough space on %s to apply the update: it needs %s free there."
        return FormatLocalizedString(1327, {std::string(rest.substr(space + 1)), FormatByteSize(needed)});
    }
    // "There is not enough space on the installation's disk to apply the update."
    return LoadLocalizedString(1328);
}

std::string UnsafeStagingCause(const std::string& folder, const std::string& updaterOutput) {
    const std::string prefix = kUpdaterUnsafeStagingPrefix;
    std::string why;
    for (std::size_t at = 0; at < updaterOutput.size();) {
        const std::size_t end = std::min(updaterOutput.find('\n', at), updaterOutput.size());
        if (updaterOutput.compare(at, prefix.size(), prefix) == 0)
            why = updaterOutput.substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    // "The updater refused the update's temporary folder %s: a user other than you could have
    // changed it (%s). ..."
    return FormatLocalizedString(1355, {folder, why});
}

std::string UpdaterReason(const std::string& errorOutput) {
    std::string reason;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < errorOutput.size() && kept < kReasonLines;) {
        const std::size_t end = std::min(errorOutput.find('\n', at), errorOutput.size());
        std::string_view line(errorOutput.data() + at, end - at);
        at = end + 1;
        if (!line.starts_with("error: ") && !line.starts_with("refused: ")) continue;
        if (kept++ > 0) reason += '\n';
        if (line.size() <= kReasonLineLength) {
            reason.append(line);
            continue;
        }
        std::size_t cut = kReasonLineLength;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // inside a UTF-8 character
        reason.append(line.substr(0, cut));
        reason += "...";
    }
    return reason;
}

std::string ElevationRunFailure(const std::string& errorOutput) {
    constexpr std::size_t kShown = 300;
    for (std::size_t at = 0; at < errorOutput.size();) {
        const std::size_t end = std::min(errorOutput.find('\n', at), errorOutput.size());
        const std::string_view line(errorOutput.data() + at, end - at);
        at = end + 1;
        // pkexec: "Cannot run program PATH: REASON" when exec fails, "Error executing PATH: REASON"
        // when the program cannot be looked at; a refusal says "... command as another user: ...".
        const bool runFailure =
            line.starts_with("Cannot run program ") ||
            (line.starts_with("Error executing ") && !line.starts_with("Error executing command as another user"));
        if (runFailure) return std::string(line.substr(0, kShown));
    }
    return {};
}

std::string ElevationCommand() { return GetConfigString("trailstarter.elevationCommand", "pkexec"); }

int RunProcessAndWait(const LaunchDescription& description, bool strict) {
    // The elevation command ends with 127 both when it is refused and when it cannot run the
    // program: what makes the program unrunnable is said before, not taken for a refusal.
    if (description.runas)
        if (std::string cause = UnrunnableCause(description.file); !cause.empty()) ThrowApplyError(std::move(cause));
    Platform::ProcessStart start;
    start.program = description.file;
    start.arguments = description.arguments;
    start.elevated = description.runas;
    // The updater always finishes or fails on its own: a terminal's Ctrl+C or hang-up, sent to
    // the launcher's process group, must not end it midway.
    start.newProcessGroup = true;
    if (description.runas) start.elevator = ElevationCommand();
    OutputPipe output;
    start.outputFd = output.WriteEnd();
    // The standard error is read when the updater's reason is wanted, and from the elevation
    // command, whose 127 means a refusal or a program it could not run, told apart only there.
    std::optional<OutputPipe> errors;
    if (description.reasonInCause || description.runas) start.errorFd = errors.emplace().WriteEnd();
    const pid_t pid = Platform::StartProcess(start);
    output.CloseWriteEnd();
    if (errors) errors->CloseWriteEnd();
    if (pid <= 0) {
        // The causes: the updater, or the elevation command, that could not be started (1329,
        // 1331) with the system's reason, or what makes the updater unrunnable when exec refused
        // it; an elevation command that is not installed (1330).
        const unsigned error = Platform::GetLastError();
        if (!description.runas) {
            std::string cause = error == EACCES ? UnrunnableCause(description.file) : std::string();
            if (cause.empty()) cause = FormatLocalizedString(1329, {description.file, LocalizedSystemErrorText(error)});
            ThrowApplyError(std::move(cause));
        }
        if (error == ENOENT) ThrowApplyError(FormatLocalizedString(1330, {start.elevator}));
        ThrowApplyError(FormatLocalizedString(1331, {start.elevator, LocalizedSystemErrorText(error)}));
    }

    if (description.onStarted) description.onStarted(pid);
    // An elevation command's text agent may ask for the password on our terminal.
    std::optional<Platform::TerminalForeground> foreground;
    if (start.elevated) foreground.emplace(pid);

    int status = -1;
    for (;;) {
        const Platform::ChildWait wait = Platform::WaitForChildFor(pid, kWaitStepMs, status);
        output.Drain();
        if (errors) errors->Drain();
        if (wait == Platform::ChildWait::Exited) break;
        if (wait == Platform::ChildWait::Failed) Throw(UpdateResult::ApplyError);
        // The program is left to finish on its own: stopping an updater midway is worse.
        if (IsShuttingDown()) Throw(UpdateResult::Aborted);
    }
    // What was read only to tell the elevation command's answers apart still reaches our own
    // standard error (a terminal's log).
    if (errors && !description.reasonInCause && !errors->Text().empty())
        std::fwrite(errors->Text().data(), 1, errors->Text().size(), stderr);
    if (description.runas) {
        if (status == Platform::kElevationDismissed) return 2;
        if (status == Platform::kElevationNotAuthorised) {
            // A program it could not run (1363), else not authorised or no authentication agent
            // (1332).
            const std::string failure = ElevationRunFailure(errors->Text());
            if (!failure.empty()) ThrowApplyError(FormatLocalizedString(1363, {start.elevator, failure}));
            ThrowApplyError(FormatLocalizedString(1332, {start.elevator}));
        }
    }
    // A full disk is the same disk for root: elevating would only ask the player's password.
    if (status == kUpdaterFullDisk) ThrowApplyError(FullDiskCause(output.Text()));
    // Another user could have changed the staging folder: no password changes that either.
    if (status == kUpdaterUnsafeStaging) {
        const auto& arguments = description.arguments;
        const bool update = arguments.size() > 1 && arguments[0] == "--update-client";
        ThrowApplyError(UnsafeStagingCause(update ? arguments[1] : std::string(), output.Text()));
    }
    // Ended by a signal (1333) or with another exit code (1334), and why, when asked and told.
    if (status != 0 && strict) {
        std::string cause =
            status < 0 ? LoadLocalizedString(1333) : FormatLocalizedString(1334, {std::to_string(status)});
        const std::string reason = description.reasonInCause ? UpdaterReason(errors->Text()) : std::string();
        if (!reason.empty()) cause += "\n" + FormatLocalizedString(1350, {reason});  // "The updater said: %s"
        ThrowApplyError(std::move(cause));
    }
    return status == 0 ? 1 : 0;
}

bool RunUpdater(const UpdateFolders& folders, std::uint64_t applyWeight, IUpdateErrorPrompt& prompt) {
    const ApplyingScope applying;
    SetWorkerStatusText("Updating...");
    const std::string update = MakeAbsolutePath(folders.update);
    const std::string client = MakeAbsolutePath(folders.client);

    const std::string staged = ToNativePath(JoinPath(update, kUpdaterRelativePath));
    std::error_code ec;
    const bool fresh = std::filesystem::is_regular_file(staged, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) Throw(UpdateResult::ApplyError);

    // A fresh updater on a file system mounted noexec (a hardened /tmp) is run from a copy in a
    // private folder that can run it; without one, the installed updater runs, and puts the new
    // one in place with the other files.
    const std::string installed = ToNativePath(JoinPath(client, kUpdaterRelativePath));
    std::optional<RunnableCopy> copy;
    std::string program = fresh ? staged : installed;
    if (fresh && Platform::IsMountedNoexec(staged)) {
        copy.emplace(staged);
        if (!copy->Path().empty())
            program = copy->Path();
        else if (UnrunnableCause(installed).empty())
            program = installed;
    }

    const bool writable = HasAccess(client, kFileWriteAndDeleteChild);
    LaunchDescription description;
    description.file = program;
    description.arguments = {"--update-client", ToNativePath(update), ToNativePath(client)};
    description.runas = !writable;
    // The updater may outlive us (a shutdown leaves it to finish): its staging folder stays
    // held while it runs.
    if (!folders.root.empty())
        description.onStarted = [&folders](pid_t pid) { RecordStagingProcess(folders.root, pid); };

    int r = RunProcessAndWait(description, !writable);
    if (r != 1 && !description.runas) {
        description.runas = true;
        r = RunProcessAndWait(description, true);
    }
    while (r == 2) {
        if (!prompt.AskRetry(kStringUpdaterNotStarted, "", true)) return false;
        r = RunProcessAndWait(description, true);
    }
    if (const auto progress = GetWorkerProgress()) progress->AddDone(applyWeight);
    return true;
}

}  // namespace Vel::UpdateManager
