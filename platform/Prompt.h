#pragma once
// Message boxes: one question in, the button the player chose out.
//
// Contract:
// - Every dialog question of the program goes through the installed IPrompt, so tests install
//   a scripted one and no test ever blocks on a real dialog.
// - GetPrompt returns the installed prompt, or the unattended one when none is installed: a
//   process without a user interface (the updater, a test, the launcher before its interface
//   exists) has nobody to ask, so every question answers kIdCancel at once, on any thread. The
//   launcher installs its message boxes while its application runs
//   (launcher/dialogs/MessageBoxPrompt.h).
// - SetPrompt may be called from any thread; the installed object must outlive its use.

#include <string>

namespace Vel::Platform {

enum class PromptButtons { Ok, OkCancel, RetryCancel, YesNo, YesNoCancel };
enum class PromptIcon { None, Information, Warning, Error, Question };

enum PromptResult : int { kIdOk = 1, kIdCancel = 2, kIdRetry = 4, kIdYes = 6, kIdNo = 7 };

class IPrompt {
public:
    virtual ~IPrompt() = default;
    virtual int Show(const std::string& text, const std::string& caption, PromptButtons buttons, PromptIcon icon) = 0;
};

IPrompt& GetPrompt();
// Installs a prompt (null restores the unattended one).
void SetPrompt(IPrompt* prompt);

// The caption every launcher message box carries.
inline constexpr const char* kDefaultCaption = "Trailstarter";

// Shorthand for GetPrompt().Show.
int ShowPrompt(const std::string& text, PromptButtons buttons = PromptButtons::Ok, PromptIcon icon = PromptIcon::None,
               const std::string& caption = kDefaultCaption);

}  // namespace Vel::Platform
