#pragma once
// Texts that a long word (a proxy's host name, an address with a long token) must not make
// wider than the screen: such a word may break anywhere in a word-wrapped label.
//
// Contract:
// - BreakLongWords gives the text with a zero-width space (U+200B, a line-break opportunity
//   that shows nothing) after every character of each word wider than `width` in `metrics`,
//   never inside a surrogate pair nor before a combining mark. A word is a run of characters
//   that are not white space. Shorter words, white space and every other character stay as
//   they are; a text without such a word comes back unchanged.
// - LongWordWidth is the widest word left whole in a window on that widget's screen: half the
//   screen's available width, at most 500 px.
// - WithoutBreaks takes those zero-width spaces out again.
// - KeepBreaksOffClipboard: while `owner` lives, a text copied from one of its labels to the
//   clipboard or the selection has the zero-width spaces taken out, so that a copied address
//   is the address. Other texts on the clipboard are left alone.
// - GUI thread only.

#include <QString>

class QFontMetrics;
class QWidget;

namespace Vel {

QString BreakLongWords(const QString& text, const QFontMetrics& metrics, int width);
int LongWordWidth(const QWidget& widget);
QString WithoutBreaks(QString text);
void KeepBreaksOffClipboard(QWidget& owner);

}  // namespace Vel
