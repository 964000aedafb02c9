/*
 * Sets a label's text, eliding it at the right with the full text as tooltip when it is wider than
 * the label's contents.
 */
#include "launcher/controls/ElidedText.h"

#include <QFontMetrics>
#include <QLabel>

namespace Vel {

void SetElidedText(QLabel* label, const QString& text) {
    if (label == nullptr) return;
    const QFontMetrics metrics(label->font());
    const int room = label->contentsRect().width();
    if (metrics.horizontalAdvance(text) <= room) {
        label->setText(text);
        // Clears any tooltip left by an earlier elided text.
        label->setToolTip(QString());
        return;
    }
    label->setText(metrics.elidedText(text, Qt::ElideRight, room));
    label->setToolTip(text);
}

}  // namespace Vel
