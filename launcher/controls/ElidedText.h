#pragma once
// Showing a text in a one-line label that may be too narrow for it.
//
// Contract:
// - SetElidedText puts the text into the label whole when it fits the label's contents width
//   in the label's font, and clears the label's tooltip. A text that does not fit is cut at the
//   right with an ellipsis ("…") so that it fits, and its full text becomes the tooltip.
// - The width is the label's at the call: a label that changes its width or font afterwards
//   is given its text again.
// - GUI thread only; a null label is ignored.

#include <QString>

class QLabel;

namespace Vel {

void SetElidedText(QLabel* label, const QString& text);

}  // namespace Vel
