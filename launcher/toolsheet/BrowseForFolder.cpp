/*
 * Wraps a Qt widget-based folder dialog whose Open button can be gated by a caller-supplied
 * validator of the candidate folder. The candidate is the first selected entry, or the shown
 * directory when nothing is selected, always with a trailing slash. The button is re-checked
 * whenever the current entry or directory changes. accept refuses a rejected candidate, and
 * BrowseForFolder writes the chosen folder back only when the dialog is accepted.
 */
#include "launcher/toolsheet/BrowseForFolder.h"

#include <filesystem>
#include <system_error>

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTimer>

#include "foundation/files/Paths.h"
#include "launcher/controls/SlotGuard.h"

namespace Vel {
namespace {

// The folder itself when it exists, else its nearest existing ancestor; "" for an empty text.
QString ExistingStart(const std::string& start) {
    // An empty start yields an empty QString, so the dialog opens wherever QFileDialog defaults.
    if (start.empty()) return {};
    std::error_code ec;
    std::filesystem::path p = std::filesystem::path(ToNativePath(start)).lexically_normal();
    while (!std::filesystem::is_directory(p, ec) && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
    return QString::fromStdString(p.string());
}

}  // namespace

FolderPickerDialog::FolderPickerDialog(QWidget* owner, const QString& title, const std::string& start,
                                       FolderValidator validator)
    : QFileDialog(owner, title, ExistingStart(start)), validator_(std::move(validator)) {
    // OkButton searches the dialog's child widgets, which exist only for Qt's own widget-based
    // dialog.
    setOption(QFileDialog::DontUseNativeDialog, true);
    setOption(QFileDialog::ShowDirsOnly, true);
    setFileMode(QFileDialog::Directory);
    setAcceptMode(QFileDialog::AcceptOpen);
    // Without a validator, nothing is connected and Qt alone manages the button.
    if (!validator_) return;
    // Qt re-evaluates its own button on these changes first; ours runs after it.
    const auto update = [this] { GuardSlot("folder picker: OK button", [&] { UpdateOk(); }); };
    connect(this, &QFileDialog::currentChanged, this, update);
    connect(this, &QFileDialog::directoryEntered, this, update);
    // Once the dialog's own start-up has settled (the first selection it makes).
    QTimer::singleShot(0, this, update);
    // This sets the button for the start folder at once; the queued call above corrects it after
    // Qt's own start-up selection.
    UpdateOk();
}

std::string FolderPickerDialog::CandidateFolder() const {
    const QStringList selected = selectedFiles();
    const QString path = selected.isEmpty() ? directory().absolutePath() : selected.front();
    return WithTrailingSlash(path.toStdString());
}

QPushButton* FolderPickerDialog::OkButton() const {
    const auto* box = findChild<QDialogButtonBox*>();
    // AcceptOpen makes the accepting button the Open role. The result is null when no button box
    // is found.
    return box != nullptr ? box->button(QDialogButtonBox::Open) : nullptr;
}

void FolderPickerDialog::UpdateOk() {
    if (!validator_) return;
    if (QPushButton* ok = OkButton()) ok->setEnabled(validator_(CandidateFolder()));
}

void FolderPickerDialog::accept() {
    const std::string candidate = CandidateFolder();
    // The validator is consulted again here, so a rejected candidate never closes the dialog,
    // whatever triggered accept.
    if (validator_ && !validator_(candidate)) return;
    chosen_ = candidate;
    QFileDialog::accept();
}

bool BrowseForFolder(QWidget* owner, const std::string& title, std::string& folder, FolderValidator validator) {
    FolderPickerDialog picker(owner, QString::fromStdString(title), folder, std::move(validator));
    // An empty chosen folder counts as a cancel. On false, folder keeps the caller's value.
    if (picker.exec() != QDialog::Accepted || picker.ChosenFolder().empty()) return false;
    folder = picker.ChosenFolder();
    return true;
}

}  // namespace Vel
