/*
 * Gives the launcher's windows the program icon and gives fixed-size dialogs their frame and their
 * size. SetFixedDialogFrame only sets window flags. FitFixedDialog measures the layout as it
 * stands, so it must run after the dialog's texts are in. Otherwise the size fits the designed
 * texts and stays fixed.
 */
#include "launcher/controls/WindowFrame.h"

#include "launcher/controls/BitmapResources.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLayout>
#include <QScreen>

#include <algorithm>

namespace Vel {

void InstallProgramIcon(QApplication& app) { app.setWindowIcon(LoadIconResource(kProgramIconId)); }

void SetFixedDialogFrame(QDialog& dialog) {
    dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint);
}

void FitFixedDialog(QDialog& dialog) {
    QLayout* layout = dialog.layout();
    if (layout == nullptr) {
        dialog.setFixedSize(dialog.size());
        return;
    }
    layout->activate();
    const QSize least = layout->totalMinimumSize();
    int width = std::max(dialog.width(), least.width());
    // Never wider than the screen, its frame included once the window manager has given one.
    if (const QScreen* screen = dialog.screen() ? dialog.screen() : QGuiApplication::primaryScreen()) {
        // frame is the width the decorations add, 0 while the window has none; e.g. an available
        // width of 1920 and a frame of 16 cap the dialog at 1904, and at least 1.
        const int frame = std::max(0, dialog.frameGeometry().width() - dialog.width());
        width = std::min(width, std::max(1, screen->availableGeometry().width() - frame));
    }
    // The height is taken for the capped width, so word-wrapped labels get the extra lines a
    // narrower width needs.
    const int height =
        layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height();
    dialog.setFixedSize(width, std::max(height, least.height()));
}

}  // namespace Vel
