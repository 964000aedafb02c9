/*
 * Paints a push button from a horizontal strip of equally wide frames, one per state, with an icon
 * and caption drawn over the chosen frame and its inside brightened while the mouse hovers. Until
 * SetFaces succeeds the button sizes and paints as a plain QPushButton. Hover is found by mouse
 * moves and a polling timer and ended by leaving, pressing or disabling; currentFrame_, the frame
 * last painted, decides whether hover may start.
 */
#include "launcher/controls/CustomButton.h"

#include "launcher/controls/BitmapResources.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QTimerEvent>

#include <algorithm>

namespace Vel {
namespace {

// Keeps a channel within 0 to 255: 250 + 20 gives 255, 10 - 30 gives 0.
int AddCapped(int channel, int amount) { return std::clamp(channel + amount, 0, 255); }

}  // namespace

void BrightenFace(QImage& face, int amount) {
    // Only inner pixels change: the one-pixel border keeps its colour, and a face under three rows
    // has no inner rows. Alpha is kept.
    if (amount == 0 || face.height() < 3) return;
    // The scan lines are read as QRgb, which needs this format.
    if (face.format() != QImage::Format_ARGB32) face = face.convertToFormat(QImage::Format_ARGB32);
    for (int y = 1; y < face.height() - 1; ++y) {
        auto* line = reinterpret_cast<QRgb*>(face.scanLine(y));
        for (int x = 1; x < face.width() - 1; ++x) {
            const QRgb c = line[x];
            line[x] =
                qRgba(AddCapped(qRed(c), amount), AddCapped(qGreen(c), amount), AddCapped(qBlue(c), amount), qAlpha(c));
        }
    }
}

CustomButton::CustomButton(QWidget* parent) : QPushButton(parent) { setMouseTracking(true); }

CustomButton::CustomButton(const CustomButtonLook& look, QWidget* parent) : CustomButton(parent) { LoadFaces(look); }

bool CustomButton::LoadFaces(const CustomButtonLook& look) {
    const QImage strip = LoadBitmapResource(look.bitmapId);
    const QImage icon = LoadBitmapResource(look.iconId);
    const QImage disabledIcon = LoadBitmapResource(look.disabledIconId);
    if (strip.isNull() || icon.isNull() || disabledIcon.isNull()) return false;
    return SetFaces(strip, icon, disabledIcon, look.textColour, look.disabledTextColour, look.textTop, look.iconTop,
                    look.iconLeft);
}

bool CustomButton::SetFaces(const QImage& strip, const QImage& icon, const QImage& disabledIcon, QColor textColour,
                            QColor disabledTextColour, int textTop, int iconTop, int iconLeft) {
    // Each frame needs at least one column; the integer division leaves any spare right-hand
    // columns unshown.
    if (strip.width() < kFrameCount || strip.height() < 1) return false;
    strip_ = strip.convertToFormat(QImage::Format_ARGB32);
    frameWidth_ = strip_.width() / kFrameCount;
    frameHeight_ = strip_.height();
    // Slot 0 is the enabled icon, slot 1 the disabled one.
    icons_[0] = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    icons_[1] = disabledIcon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    textColour_ = textColour;
    disabledTextColour_ = disabledTextColour;
    textTop_ = textTop;
    iconTop_ = iconTop;
    iconLeft_ = iconLeft;
    // The size hint now becomes the frame size.
    updateGeometry();
    update();
    return true;
}

// Disabled wins over pressed, pressed over focused.
int CustomButton::ChooseFrame() const {
    if (!isEnabled()) return kDisabledFrame;
    if (isDown()) return kPressedFrame;
    if (hasFocus()) return kFocusedFrame;
    return kNormalFrame;
}

QImage CustomButton::DrawFace(const QRect& rect, int frame, int brighten) const {
    // The clamp keeps the copy inside the strip.
    frame = std::clamp(frame, 0, kFrameCount - 1);
    QImage face = strip_.copy(frame * frameWidth_, 0, frameWidth_, frameHeight_);
    BrightenFace(face, brighten);
    // The caption's point size resolves as it would on the widget itself.
    face.setDotsPerMeterX(qRound(logicalDpiX() / 0.0254));
    face.setDotsPerMeterY(qRound(logicalDpiY() / 0.0254));

    QPainter painter(&face);
    const QImage& icon = icons_[frame == kDisabledFrame ? 1 : 0];
    // The icon is centred on the frame, moved by iconLeft_; a pressed rect is shifted by one
    // pixel, so icon and caption move with the press.
    painter.drawImage(QPoint(iconLeft_ + rect.left() + frameWidth_ / 2 - kIconSize / 2, iconTop_ + rect.top()), icon);
    painter.setFont(font());
    painter.setPen(frame == kDisabledFrame ? disabledTextColour_ : textColour_);
    // An "&" marks the mnemonic, drawn underlined, as on any push button.
    constexpr int kCaptionFlags = Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextShowMnemonic;
    painter.drawText(rect.adjusted(0, textTop_, 0, 0), kCaptionFlags, text());
    return face;
}

QSize CustomButton::sizeHint() const { return HasFaces() ? FrameSize() : QPushButton::sizeHint(); }

QSize CustomButton::minimumSizeHint() const { return HasFaces() ? FrameSize() : QPushButton::minimumSizeHint(); }

void CustomButton::paintEvent(QPaintEvent* e) {
    if (!HasFaces()) {
        QPushButton::paintEvent(e);
        return;
    }
    // The button is held at the frame's size; the resize brings another paint at that size.
    if (size() != FrameSize()) {
        resize(FrameSize());  // the resize repaints
        return;
    }
    const int frame = ChooseFrame();
    // Ending hover before the draw means this face is drawn unbrightened.
    if (frame == kPressedFrame || frame == kDisabledFrame) EndHover();  // this paint shows it ended
    QRect rect = this->rect();
    if (frame == kPressedFrame) rect.translate(1, 1);
    const QImage face = DrawFace(rect, frame, hovered_ ? kHoverBrighten : 0);
    QPainter(this).drawImage(0, 0, face);
    // Recorded for the hover checks in mouseMoveEvent and timerEvent.
    currentFrame_ = frame;
}

void CustomButton::mouseMoveEvent(QMouseEvent* e) {
    // Hover starts only with the left button up and a normal or focused frame last painted.
    if (HasFaces() && !(e->buttons() & Qt::LeftButton) &&
        (currentFrame_ == kNormalFrame || currentFrame_ == kFocusedFrame)) {
        if (QRect(QPoint(0, 0), FrameSize()).contains(e->position().toPoint())) {
            // Each move restarts the poll, which catches a cursor that leaves without a leave
            // event.
            hoverTimer_.start(kHoverPollMs, this);
            if (!hovered_) OnMouseHover();
            e->accept();
            return;
        }
        OnMouseLeave();
    }
    QPushButton::mouseMoveEvent(e);
}

void CustomButton::leaveEvent(QEvent* e) {
    OnMouseLeave();
    QPushButton::leaveEvent(e);
}

void CustomButton::timerEvent(QTimerEvent* e) {
    // Timers other than the hover poll go to the base class.
    if (e->timerId() != hoverTimer_.timerId()) {
        QPushButton::timerEvent(e);
        return;
    }
    if (currentFrame_ == kNormalFrame || currentFrame_ == kFocusedFrame) {
        if (rect().contains(mapFromGlobal(QCursor::pos()))) {
            if (!hovered_) OnMouseHover();
            return;
        }
    }
    OnMouseLeave();
}

void CustomButton::OnMouseHover() {
    hovered_ = true;
    update();
}

void CustomButton::OnMouseLeave() {
    if (EndHover()) update();
}

// Tells whether hover was on, so OnMouseLeave repaints only on a change.
bool CustomButton::EndHover() {
    hoverTimer_.stop();
    const bool was = hovered_;
    hovered_ = false;
    return was;
}

}  // namespace Vel
