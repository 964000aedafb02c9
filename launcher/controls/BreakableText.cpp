/*
 * Splits the text into runs of white space and of other characters, and gives each non-space run
 * wider than the limit a zero-width space after each character that may end a line; the clipboard
 * hook removes those marks again from texts copied out of the owner's labels.
 */
#include "launcher/controls/BreakableText.h"
#include "launcher/controls/SlotGuard.h"

#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace Vel {
namespace {

// WithoutBreaks and the clipboard hook remove exactly this character, so no other one may mark the
// breaks.
constexpr char16_t kBreak = u'\u200B';
constexpr int kMostWordWidth = 500;

bool IsMark(QChar::Category category) {
    return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
           category == QChar::Mark_Enclosing;
}

// The word with a break after each character that may end a line.
QString Breakable(QStringView word) {
    QString out;
    out.reserve(word.size() * 2);
    for (qsizetype i = 0; i < word.size(); ++i) {
        out += word[i];
        // The last character gets no break, nor does a high surrogate, so a pair is never split:
        // "ab" becomes "a", break, "b".
        if (i + 1 == word.size() || word[i].isHighSurrogate()) continue;
        char32_t next = word[i + 1].unicode();
        // A following pair is decoded whole, so a combining mark beyond the basic plane is still
        // seen as a mark.
        if (word[i + 1].isHighSurrogate() && i + 2 < word.size() && word[i + 2].isLowSurrogate())
            next = QChar::surrogateToUcs4(word[i + 1], word[i + 2]);
        // A break before a mark would part it from its base character.
        if (!IsMark(QChar::category(next))) out += QChar(kBreak);
    }
    return out;
}

}  // namespace

QString BreakLongWords(const QString& text, const QFontMetrics& metrics, int width) {
    QString out;
    out.reserve(text.size());
    qsizetype at = 0;
    while (at < text.size()) {
        qsizetype end = at;
        const bool space = text[at].isSpace();
        while (end < text.size() && text[end].isSpace() == space) ++end;
        const QStringView run = QStringView(text).mid(at, end - at);
        // The whole run is measured; only a run of non-space characters is ever broken.
        if (!space && metrics.horizontalAdvance(run.toString()) > width)
            out += Breakable(run);
        else
            out += run;
        at = end;
    }
    return out;
}

int LongWordWidth(const QWidget& widget) {
    const QScreen* screen = widget.screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return kMostWordWidth;
    // For example, 1920 px available gives 960, capped at 500; 800 px gives 400.
    return std::min(screen->availableGeometry().width() / 2, kMostWordWidth);
}

QString WithoutBreaks(QString text) { return text.remove(QChar(kBreak)); }

void KeepBreaksOffClipboard(QWidget& owner) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return;
    QObject::connect(clipboard, &QClipboard::changed, &owner, [clipboard, &owner](QClipboard::Mode mode) {
        GuardSlot("clipboard without breaks", [&] {
            const QString text = clipboard->text(mode);
            // Most clipboard changes end here, and so does the second call caused by setText
            // below.
            if (!text.contains(QChar(kBreak))) return;
            // Only what was copied from a label here; setting it again calls here once more,
            // then finds nothing to take out.
            for (const QLabel* label : owner.findChildren<QLabel*>()) {
                // Copied text found within a label's text counts as copied from that label.
                if (!label->text().contains(text)) continue;
                clipboard->setText(WithoutBreaks(text), mode);
                return;
            }
        });
    });
}

}  // namespace Vel
