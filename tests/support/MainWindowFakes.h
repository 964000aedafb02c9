/*
 * One object implements all seven window-service interfaces. The fields a test sets decide what
 * each query answers, and most actions append a fixed text to calls, so a test can check which
 * actions ran and in what order. Services() points every member of a MainWindowServices at this
 * object, so the object must outlive whatever holds those services. RecordingInhibitor writes each
 * keep-awake request into a bool that the test owns.
 */
#pragma once
// Recording stand-ins for what the main window calls on: the update manager's state, the
// content services, crash reports, news page, client launch, dialogs and language, and the
// sleep inhibitor. GUI thread only, as the window calls them.

#include "delivery/update/UpdateManager.h"
#include "foundation/core/Exception.h"
#include "launcher/window/MainWindowServices.h"
#include "launcher/window/SleepInhibitor.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Vel::Test {

class MainWindowFakes final : public IUpdateState,
                              public IContentServices,
                              public ICrashReports,
                              public INewsPage,
                              public IClientLauncher,
                              public IWindowDialogs,
                              public ILanguage {
public:
    bool maintenance = false;
    bool canStart = true;
    bool clientRunning = false;
    bool updateRunning = false;
    bool toolsResult = true;
    std::string toolsFailure;  // when set, the tools sheet throws it
    bool launchStarts = true;
    int storedLanguage = 1033;
    // RunTools copies this into storedLanguage, so a language change from the tools sheet shows up
    // only after RunTools has run.
    int languageAfterTools = 1033;
    UpdateManager::UpdateFailure failure;  // what the ended update run tells
    std::vector<std::string> calls;
    std::function<void(QWidget*)> attach;  // stands in for the browser made in the news area

    bool IsMaintenanceMode() override { return maintenance; }
    bool CanStartClient() override { return canStart; }
    bool IsClientRunning() override { return clientRunning; }
    bool IsUpdateRunning() override { return updateRunning; }
    void CheckForUpdate() override { calls.push_back("check"); }
    // std::exchange hands the failure out once and leaves a default one behind, so a second call
    // returns an empty failure.
    UpdateManager::UpdateFailure TakeLastFailure() override { return std::exchange(failure, {}); }
    void InitContentDownload() override { calls.push_back("init content"); }
    void RescanContent() override { calls.push_back("rescan"); }
    void ReportPendingCrashDumps(QWidget*) override { calls.push_back("crash reports"); }
    void Attach(QWidget* area) override {
        // With attach unset, this does nothing and records nothing.
        if (attach) attach(area);
    }
    void Navigate() override { calls.push_back("navigate"); }
    void Refresh() override { calls.push_back("refresh"); }
    // This records nothing, so it never appears in calls.
    void FitToSmallScreen(QWidget*, Ui::MainWindowLayout&) override {}
    bool LaunchClient(QWidget*) override {
        calls.push_back("launch");
        return launchStarts;
    }
    bool RunTools(QWidget*) override {
        calls.push_back("tools");
        // "tools" is recorded before the throw, and storedLanguage then stays unchanged.
        if (!toolsFailure.empty()) throw Exception(toolsFailure);
        storedLanguage = languageAfterTools;
        return toolsResult;
    }
    void ShowAbout(QWidget*) override { calls.push_back("about"); }
    void ShowConnectionError(QWidget*, const UpdateManager::UpdateFailure& f) override {
        // Example: serverAnswered true and cause "timeout" give "connection error (server
        // answered): timeout"; with neither set, only "connection error" is recorded.
        calls.push_back("connection error" + std::string(f.serverAnswered ? " (server answered)" : "") +
                        (f.cause.empty() ? "" : ": " + f.cause));
    }
    int LoadStoredLanguage() override { return storedLanguage; }
    void EnsureLanguageChosen() override { calls.push_back("apply language"); }

    MainWindowServices Services() {
        MainWindowServices s;
        s.updates = this;
        s.content = this;
        s.crashReports = this;
        s.newsPage = this;
        s.launcher = this;
        s.dialogs = this;
        s.language = this;
        return s;
    }
};

class RecordingInhibitor final : public ISleepInhibitor {
public:
    // held must outlive this object; it is written through without any null check.
    explicit RecordingInhibitor(bool* held) : held_(held) {}
    void SetKeepAwake(bool awake) override { *held_ = awake; }

private:
    bool* held_;
};

}  // namespace Vel::Test
