#pragma once
// Telling the player that the settings cannot be saved.
//
// Contract:
// - InstallSettingsStoreNotice makes every failed setting write (any thread) report to the
//   player; only the first failure of the process is shown, as one message box (through the
//   installed prompt, Platform::GetPrompt) on the GUI thread, in the GUI thread's language at
//   the time it shows, naming the settings file and the system's reason. The box is handed to
//   the GUI thread's event loop, also from the GUI thread itself, so a dialog whose write failed
//   ends first (and the language it applied is the one the box speaks). Without a Qt
//   application the notice goes to standard error.
// - Installing again keeps the once-per-process flag; ResetSettingsStoreNoticeForTesting clears
//   it. UninstallSettingsStoreNotice removes the handler (failures are silent again).

namespace Vel {

void InstallSettingsStoreNotice();
void UninstallSettingsStoreNotice();
void ResetSettingsStoreNoticeForTesting();

}  // namespace Vel
