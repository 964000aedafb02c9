#include "platform/Prompt.h"

#include <atomic>

namespace Vel::Platform {
namespace {

// A process without a user interface: nobody to ask, so every question takes its Cancel.
class UnattendedPrompt final : public IPrompt {
public:
    int Show(const std::string&, const std::string&, PromptButtons, PromptIcon) override { return kIdCancel; }
};

UnattendedPrompt g_unattendedPrompt;
std::atomic<IPrompt*> g_prompt{nullptr};

}  // namespace

IPrompt& GetPrompt() {
    IPrompt* p = g_prompt.load();
    return p ? *p : g_unattendedPrompt;
}

void SetPrompt(IPrompt* prompt) { g_prompt.store(prompt); }

int ShowPrompt(const std::string& text, PromptButtons buttons, PromptIcon icon, const std::string& caption) {
    return GetPrompt().Show(text, caption, buttons, icon);
}

}  // namespace Vel::Platform
