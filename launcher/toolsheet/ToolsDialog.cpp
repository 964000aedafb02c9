/*
 * Builds the tools sheet as a fixed-size dialog of up to three tabs: options first, then folders
 * and planet data when their pages are given. pages_ holds the shown pages in tab order, so a tab
 * index is an index into it. Switching tabs activates the new page. OK applies only the page
 * showing and closes only when it agrees. Every way of ending tells each page through SheetEnded
 * exactly once.
 */
#include "launcher/toolsheet/ToolsDialog.h"

#include "foundation/text/LocalizedStrings.h"
#include "launcher/controls/BitmapResources.h"
#include "launcher/controls/SlotGuard.h"
#include "launcher/controls/WindowFrame.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace Vel {
namespace {

QString Text(unsigned id) { return QString::fromStdString(LoadLocalizedString(id)); }

}  // namespace

ToolsDialog::ToolsDialog(int selectedPage, bool onlyThisPage, ToolsPages pages, QWidget* parent,
                         std::function<bool()> is64BitSystem)
    : QDialog(parent), options_(std::move(is64BitSystem)) {
    SetFixedDialogFrame(*this);
    setWindowTitle(Text(129));
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName("IDC_TOOLS_TABS");
    layout->addWidget(tabs_);

    struct Entry {
        IToolsPage* page;
        unsigned title;
        unsigned icon;
    };
    // selectedPage indexes this table, not the tabs. Example: with no folders page and
    // selectedPage 2 the tabs are options and planet data, and current is 1.
    const Entry all[] = {{&options_, 1074, 197}, {pages.folders, 144, 202}, {pages.planetData, 145, 203}};
    int current = 0;
    for (int i = 0; i < 3; ++i) {
        if (all[i].page == nullptr) continue;
        // With onlyThisPage only the selected entry is added. If that page is null, no tab is made
        // and ActivateCurrent finds no valid index.
        if (onlyThisPage && i != selectedPage) continue;
        if (i == selectedPage) current = static_cast<int>(pages_.size());
        pages_.push_back(all[i].page);
        tabs_->addTab(all[i].page->Widget(), LoadIconResource(all[i].icon), Text(all[i].title));
    }

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(Text(1099), QDialogButtonBox::AcceptRole);
    ok->setObjectName("IDOK");
    QPushButton* cancel = buttons->addButton(Text(1100), QDialogButtonBox::RejectRole);
    cancel->setObjectName("IDCANCEL");
    layout->addWidget(buttons);
    connect(ok, &QPushButton::clicked, this, [this] { GuardSlot("tools sheet: OK", [&] { OnOk(); }); });
    connect(cancel, &QPushButton::clicked, this, [this] { GuardSlot("tools sheet: Cancel", [&] { OnCancel(); }); });

    tabs_->setCurrentIndex(current);
    ActivateCurrent();
    // One size for every page: the tab widget's hint covers all of them (each page builds its
    // controls and texts with its widget), and the sheet keeps it whichever tab shows.
    adjustSize();
    setFixedSize(size());
    // Connected only after the first ActivateCurrent, so adding the tabs and setting the start tab
    // do not activate a page twice.
    connect(tabs_, &QTabWidget::currentChanged, this,
            [this](int) { GuardSlot("tools sheet: page change", [&] { ActivateCurrent(); }); });
}

ToolsDialog::~ToolsDialog() {
    // The pages' widgets belong to the pages, not to the tab widget.
    for (IToolsPage* page : pages_) page->Widget()->setParent(nullptr);
    // This runs only when no EndSheet ran, for example when the dialog is destroyed without OK or
    // Cancel.
    if (!ended_)
        for (IToolsPage* page : pages_) page->SheetEnded(false);
}

void ToolsDialog::ActivateCurrent() {
    const int index = tabs_->currentIndex();
    if (index >= 0 && index < static_cast<int>(pages_.size())) pages_[static_cast<std::size_t>(index)]->Activate();
}

void ToolsDialog::OnOk() {
    const int index = tabs_->currentIndex();
    IToolsPage* page =
        index >= 0 && index < static_cast<int>(pages_.size()) ? pages_[static_cast<std::size_t>(index)] : nullptr;
    // A false Apply leaves the sheet open and ended_ unset, so no page hears SheetEnded yet.
    if (page != nullptr && !page->Apply()) return;
    EndSheet(QDialog::Accepted, page);
}

void ToolsDialog::OnCancel() { EndSheet(QDialog::Rejected, nullptr); }

void ToolsDialog::reject() {
    // Escape and the window's close button take the same path as Cancel, so every page still gets
    // SheetEnded.
    GuardSlot("tools sheet: close", [&] { OnCancel(); });
}

void ToolsDialog::EndSheet(int result, IToolsPage* applied) {
    // ended_ makes a second end, such as a close after OK, do nothing.
    if (ended_) return;
    ended_ = true;
    // applied is true only for the page whose Apply returned true. Cancel passes null, so no page
    // is marked.
    for (IToolsPage* page : pages_) page->SheetEnded(page == applied);
    done(result);
}

}  // namespace Vel
