/*
 * Tests the launcher's drawn controls: a button that paints one of four frames cut from a bitmap
 * strip, with an icon and a caption; its hover brightening; the progress bar's corner pixels; the
 * word breaker; and the slot guard. Most tests dress a button with a synthetic strip whose frames
 * have distinct fills and a rim. They grab the button into an image and compare pixels at known
 * points with those colours, so each check shows which frame, icon or colour was drawn. Grabbing
 * is also what makes the button paint, so the frame it reports is read after a grab.
 */
#include "launcher/controls/BitmapResources.h"
#include "launcher/controls/BreakableText.h"
#include "launcher/controls/CustomButton.h"
#include "launcher/controls/CustomProgressbar.h"
#include "launcher/controls/SlotGuard.h"

#include "foundation/core/Exception.h"

#include "tests/support/PumpUntil.h"
#include "tests/support/QtApp.h"

#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace Vel {
namespace {

using Vel::Test::App;
using Vel::Test::PumpUntil;

// One frame of the synthetic strip. The strip holds four of these side by side, in the order the
// state test uses: normal, focused, pressed, disabled.
constexpr int kFrameW = 64;
constexpr int kFrameH = 48;
// Top offset of the icon passed to SetFaces. The pressed face moves the icon one pixel down and
// one pixel right from here.
constexpr int kIconTop = 2;
// Each frame is one colour with a one-pixel rim of another.
const QRgb kFrameFill[4] = {0xFFF880FA, 0xFF204060, 0xFF600000, 0xFF303030};
constexpr QRgb kRim = 0xFF0000FF;
// The icon colours differ from every fill and from each other, so a pixel tells which icon, if
// any, was drawn there.
constexpr QRgb kIcon = 0xFFFF00FF;
constexpr QRgb kDisabledIcon = 0xFF00FFFF;

// Fills the whole strip with the rim colour, then paints each frame's inner rectangle in its own
// fill, inset by one pixel on every side, so every frame keeps a one-pixel rim.
QImage SyntheticStrip() {
    QImage strip(kFrameW * 4, kFrameH, QImage::Format_ARGB32);
    strip.fill(kRim);
    QPainter p(&strip);
    for (int f = 0; f < 4; ++f)
        p.fillRect(f * kFrameW + 1, 1, kFrameW - 2, kFrameH - 2, QColor::fromRgba(kFrameFill[f]));
    return strip;
}

// A 32 by 32 icon of one opaque colour, the same size as the compiled-in icons.
QImage SolidIcon(QRgb colour) {
    QImage icon(32, 32, QImage::Format_ARGB32);
    icon.fill(colour);
    return icon;
}

// A button on the synthetic strip: the icon at (16, 2) to (47, 33), caption rectangle from y 30.
void Dress(CustomButton& b, const QString& text = QString()) {
    // The two colours after the icons are the caption's enabled and disabled colours, yellow and
    // green, as the caption test counts them.
    ASSERT_TRUE(b.SetFaces(SyntheticStrip(), SolidIcon(kIcon), SolidIcon(kDisabledIcon), QColor(255, 255, 0),
                           QColor(0, 255, 0), 30, kIconTop, 0));
    b.setText(text);
    // FrameSize is a quarter of the strip's width by its full height. A button at any other size
    // draws nothing on its first paint, as the size test shows.
    b.resize(b.FrameSize());
}

// Rendering the widget runs its paint. Converting to ARGB32 makes pixel() return values that
// compare directly with the QRgb constants.
QImage Grab(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// Reference for the hover face: adds amount to each colour channel, caps each at 255 and leaves
// alpha as it is.
QRgb Brightened(QRgb c, int amount) {
    auto add = [amount](int v) { return std::min(255, v + amount); };
    return qRgba(add(qRed(c)), add(qGreen(c)), add(qBlue(c)), qAlpha(c));
}

// Sends the move synchronously. held gives the buttons pressed during the move, while the event's
// own button stays none, as for a real move.
void SendMove(QWidget& w, QPoint local, Qt::MouseButtons held = Qt::NoButton) {
    QMouseEvent move(QEvent::MouseMove, QPointF(local), QPointF(w.mapToGlobal(local)), Qt::NoButton, held,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &move);
}

class CustomControlsTest : public ::testing::Test {
protected:
    void SetUp() override { App(); }
};

// Resource 188 is a strip whose width divides into four frames, and 196, 198, 199 and 201 are 32
// by 32 icons with alpha, while 187 loads as null. A look that names an id loading as null leaves
// the button without faces.
TEST_F(CustomControlsTest, TheMainWindowBitmapsAreCompiledIn) {
    const QImage strip = LoadBitmapResource(188);
    ASSERT_FALSE(strip.isNull());
    EXPECT_EQ(strip.width() % 4, 0);
    for (unsigned id : {196u, 198u, 199u, 201u}) {
        const QImage icon = LoadBitmapResource(id);
        EXPECT_EQ(icon.size(), QSize(32, 32)) << id;
        EXPECT_TRUE(icon.hasAlphaChannel()) << id;
    }
    EXPECT_TRUE(LoadBitmapResource(187).isNull());

    CustomButtonLook look;
    look.bitmapId = 188;
    look.iconId = 196;
    look.disabledIconId = 199;
    CustomButton button(look);
    EXPECT_TRUE(button.HasFaces());
    EXPECT_EQ(button.FrameSize(), QSize(strip.width() / 4, strip.height()));
    look.disabledIconId = 187;
    EXPECT_FALSE(CustomButton(look).HasFaces());
}

TEST_F(CustomControlsTest, FrameFollowsTheButtonState) {
    struct Case {
        const char* name;
        bool enabled, down, focus;
        int frame;
        QRgb icon;
        QPoint iconTopLeft;
    };
    const Case cases[] = {
        {"normal", true, false, false, 0, kIcon, {16, kIconTop}},
        {"focused", true, false, true, 1, kIcon, {16, kIconTop}},
        {"pressed", true, true, true, 2, kIcon, {17, kIconTop + 1}},  // shifted right and down
        {"disabled", false, true, true, 3, kDisabledIcon, {16, kIconTop}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh window for each case, with a second button so the unfocused cases can put the
        // focus elsewhere.
        QWidget window;
        auto* other = new QPushButton(&window);
        other->move(0, 60);
        auto* b = new CustomButton(&window);
        Dress(*b);
        window.show();
        window.activateWindow();
        // Focus only takes effect inside the active window, so each case waits until the window is
        // active.
        ASSERT_TRUE(PumpUntil([&] { return window.isActiveWindow(); }));
        (c.focus ? static_cast<QWidget*>(b) : other)->setFocus();
        b->setDown(c.down);
        // Disabling after setFocus takes the focus away, which is why the disabled case expects no
        // focus although it asked for it.
        b->setEnabled(c.enabled);
        ASSERT_EQ(b->hasFocus(), c.focus && c.enabled);

        // ChooseFrame gives the frame for the current state, while CurrentFrame gives the frame
        // last painted, so CurrentFrame is read after the grab.
        EXPECT_EQ(b->ChooseFrame(), c.frame);
        const QImage face = Grab(*b);
        EXPECT_EQ(b->CurrentFrame(), c.frame);
        EXPECT_EQ(face.pixel(0, 0), kRim);
        // Pixel (61, 45) lies inside the rim and clear of the icon, so it shows the frame's own
        // fill.
        EXPECT_EQ(face.pixel(kFrameW - 3, kFrameH - 3), kFrameFill[c.frame]);
        const QPoint tl = c.iconTopLeft;
        // The icon's top-left and bottom-right pixels carry its colour and the pixels just outside
        // those corners do not, which pins the icon at exactly iconTopLeft.
        EXPECT_EQ(face.pixel(tl), c.icon);
        EXPECT_EQ(face.pixel(tl + QPoint(31, 31)), c.icon);
        EXPECT_NE(face.pixel(tl - QPoint(1, 1)), c.icon);
        EXPECT_NE(face.pixel(tl + QPoint(32, 32)), c.icon);
    }
}

// The caption is drawn in the text colour, and in the disabled text colour on the disabled frame.
TEST_F(CustomControlsTest, CaptionColourFollowsTheFrame) {
    CustomButton b;
    Dress(b, QStringLiteral("MMM"));
    // A bold 14-pixel font makes the strokes wide enough that some pixels take the exact text
    // colour instead of a blend with the fill.
    QFont font = b.font();
    font.setPixelSize(14);
    font.setBold(true);
    b.setFont(font);
    auto count = [](const QImage& face, QRgb colour) {
        int n = 0;
        // Counts only rows 34 to 46 inside the rim, below the icon that ends at row 33, so the
        // count sees the caption alone.
        for (int y = 34; y < kFrameH - 1; ++y)
            for (int x = 1; x < kFrameW - 1; ++x) n += face.pixel(x, y) == colour;
        return n;
    };
    const QImage enabled = Grab(b);
    EXPECT_GT(count(enabled, 0xFFFFFF00), 0);
    EXPECT_EQ(count(enabled, 0xFF00FF00), 0);
    b.setEnabled(false);
    const QImage disabled = Grab(b);
    EXPECT_EQ(count(disabled, 0xFFFFFF00), 0);
    EXPECT_GT(count(disabled, 0xFF00FF00), 0);
}

TEST_F(CustomControlsTest, PlacedAtAnotherSizeItTakesTheFrameSize) {
    QWidget window;
    auto* b = new CustomButton(&window);
    Dress(*b);
    // Asks for 100 by 20. The first paint resizes the button to its frame size at the same
    // position and draws no frame.
    b->setGeometry(10, 20, 100, 20);
    Grab(*b);
    EXPECT_EQ(b->geometry(), QRect(10, 20, kFrameW, kFrameH));
    EXPECT_EQ(b->CurrentFrame(), -1);  // nothing drawn at the wrong size
    // The next paint, now at the right size, draws frame 0.
    Grab(*b);
    EXPECT_EQ(b->CurrentFrame(), 0);
}

// Each channel grows on its own and stops at 255 (never carrying into the next channel or the
// alpha); the outermost pixels stay as they were.
TEST_F(CustomControlsTest, BrighteningAddsToEachChannelCappedAt255) {
    struct Case {
        QRgb in;
        int amount;
        QRgb out;
    };
    // For 0xFFF880FA plus 12, red 0xF8 + 0x0C = 0x104 caps at 0xFF, green 0x80 becomes 0x8C, blue
    // 0xFA caps at 0xFF and alpha stays 0xFF. Half-transparent white stays unchanged, and an
    // amount of 0 changes nothing.
    const Case cases[] = {
        {0xFFF880FA, 12, 0xFFFF8CFF},
        {0xFF000000, 12, 0xFF0C0C0C},
        {0x80FFFFFF, 12, 0x80FFFFFF},
        {0xFF102030, 0, 0xFF102030},
    };
    for (const auto& c : cases) {
        QImage face(5, 4, QImage::Format_ARGB32);
        face.fill(c.in);
        BrightenFace(face, c.amount);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x) {
                // In a 5 by 4 image only the 3 by 2 block inside the outermost rows and columns
                // changes.
                const bool border = x == 0 || y == 0 || x == 4 || y == 3;
                EXPECT_EQ(face.pixel(x, y), border ? c.in : c.out) << std::hex << c.in << " at " << x << "," << y;
            }
    }
    // An image two rows high is made only of outermost pixels, so nothing in it is brightened.
    QImage flat(5, 2, QImage::Format_ARGB32);
    flat.fill(0xFF101010);
    BrightenFace(flat, 12);
    EXPECT_EQ(flat.pixel(2, 1), 0xFF101010u);
}

TEST_F(CustomControlsTest, HoverBrightensTheFaceUntilTheMouseLeaves) {
    QWidget window;
    window.resize(200, 120);
    auto* b = new CustomButton(&window);
    Dress(*b);
    b->setFocusPolicy(Qt::NoFocus);  // frame 0 throughout
    b->move(20, 20);
    window.show();
    // Puts the real cursor away from the button first, so no hover starts when the window shows.
    QCursor::setPos(window.mapToGlobal(QPoint(150, 100)));
    Grab(*b);
    ASSERT_EQ(b->CurrentFrame(), 0);
    const QPoint inside(5, 40);  // below the icon

    // A move with the left button held is a drag, not a hover.
    SendMove(*b, inside, Qt::LeftButton);
    EXPECT_FALSE(b->IsHovered());

    // The real cursor is moved inside as well as the event, because the hover poll goes by the
    // cursor's position.
    QCursor::setPos(b->mapToGlobal(inside));
    SendMove(*b, inside);
    ASSERT_TRUE(b->IsHovered());
    QImage face = Grab(*b);
    EXPECT_EQ(face.pixel(inside), Brightened(kFrameFill[0], CustomButton::kHoverBrighten));
    // Since 0xF8 plus the amount caps at 0xFF while 0x80 becomes 0x8C, this check and the one
    // above together hold kHoverBrighten at 12.
    EXPECT_EQ(face.pixel(inside), 0xFFFF8CFFu);
    EXPECT_EQ(face.pixel(0, 40), kRim);  // the rim is not brightened
    EXPECT_EQ(face.pixel(kFrameW - 1, kFrameH - 1), kRim);

    // The poll keeps a hover whose cursor stays inside, and ends it once the cursor is out.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2 * CustomButton::kHoverPollMs);
    EXPECT_TRUE(b->IsHovered());
    QCursor::setPos(window.mapToGlobal(QPoint(190, 110)));
    // Once the cursor has left, the poll alone ends the hover within two seconds; no leave event
    // is sent.
    ASSERT_TRUE(PumpUntil([&] { return !b->IsHovered(); }, std::chrono::seconds(2)));
    EXPECT_EQ(Grab(*b).pixel(inside), kFrameFill[0]);

    // The leave event ends it as well.
    QCursor::setPos(b->mapToGlobal(inside));
    SendMove(*b, inside);
    ASSERT_TRUE(b->IsHovered());
    // Sent synchronously, so the hover ends before any poll runs.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(b, &leave);
    EXPECT_FALSE(b->IsHovered());
    EXPECT_EQ(Grab(*b).pixel(inside), kFrameFill[0]);
}

TEST_F(CustomControlsTest, PressedAndDisabledFacesAreNeverBrightened) {
    for (bool pressed : {true, false}) {
        SCOPED_TRACE(pressed ? "pressed" : "disabled");
        CustomButton b;
        Dress(b);
        // The button is never shown. Grabbing still paints it at its frame size, and a move inside
        // starts a hover.
        Grab(b);
        const QPoint inside(5, 40);
        SendMove(b, inside);
        ASSERT_TRUE(b.IsHovered());
        if (pressed)
            b.setDown(true);
        else
            b.setEnabled(false);
        // Frame 2 is the pressed face and frame 3 the disabled one. The state change itself drops
        // the hover, so the face shows the plain fill.
        const int frame = pressed ? 2 : 3;
        EXPECT_EQ(Grab(b).pixel(inside), kFrameFill[frame]);
        EXPECT_FALSE(b.IsHovered());
        // Further moves over it do not start a hover either.
        SendMove(b, inside);
        EXPECT_FALSE(b.IsHovered());
    }
}

// The bar paints as the framework's does, with its four corner pixels in the window's colour,
// whether it is empty or full (the main window never hands it more than full).
TEST_F(CustomControlsTest, ProgressBarCornersAtItsEdges) {
    QWidget window;
    window.resize(240, 60);
    auto* bar = new CustomProgressbar(&window);
    bar->setStyleSheet(
        QStringLiteral("QProgressBar { border: 1px solid rgb(255, 0, 0); background-color: "
                       "rgb(0, 0, 128); } QProgressBar::chunk { background-color: rgb(0, 255, 0); }"));
    bar->setTextVisible(false);
    // 200 by 21 pixels, so r is 199, b is 20 and b / 2 is the middle row.
    bar->setGeometry(10, 10, 200, 21);
    bar->setRange(0, 100);
    window.show();

    const QRgb border = 0xFFFF0000, empty = 0xFF000080, chunk = 0xFF00FF00;
    struct Case {
        const char* name;
        int value;
        QRgb right;  // the pixel just inside the right border
    };
    // A value of 1 out of 100 fills only a sliver at the left: the left inner pixel is chunk while
    // the right one is still the empty background.
    const Case cases[] = {{"empty", 0, empty}, {"full", 100, chunk}, {"near empty", 1, empty}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bar->setValue(c.value);
        const QImage image = Grab(*bar);
        const int r = image.width() - 1, b = image.height() - 1;
        // All four corner pixels take kCornerColour, while the pixels next to them along each edge
        // keep the border colour.
        for (QPoint corner : {QPoint(0, 0), QPoint(r, 0), QPoint(0, b), QPoint(r, b)})
            EXPECT_EQ(image.pixel(corner), CustomProgressbar::kCornerColour);
        EXPECT_EQ(image.pixel(1, 0), border);
        EXPECT_EQ(image.pixel(r, 1), border);
        EXPECT_EQ(image.pixel(r - 1, b), border);
        EXPECT_EQ(image.pixel(r - 1, b / 2), c.right);
        EXPECT_EQ(image.pixel(1, b / 2), c.value > 0 ? chunk : empty);
    }

    bar->hide();
    EXPECT_EQ(Grab(*bar).pixel(0, 0), border);  // a hidden bar is the framework's alone
}

// The guard around every slot: what escapes is caught, said in one line and dropped.
// A word too wide for the width may break after any of its characters, but never inside one
// (a surrogate pair, a letter and its combining accent); narrower words and white space stay.
TEST_F(CustomControlsTest, OnlyAWordTooWideBreaksAndNeverInsideACharacter) {
    // The width fits 12 'm's, far less than the 60-character words, while each short word fits
    // within it.
    const QFontMetrics metrics(QApplication::font());
    const int width = metrics.horizontalAdvance(QString(12, u'm'));
    const QString wide(60, u'x');
    const QString smile = QString::fromUcs4(U"\U0001F600", 1);
    const QString accented = QStringLiteral("e\u0301");
    struct Case {
        const char* name;
        QString text;
        qsizetype breaks;
    };
    // A 60-character word gets a zero-width space between every pair of characters, 59 in all. The
    // smile is one character of two UTF-16 units, so 61 characters give 60 breaks, and 40 accented
    // letters of two units each give 39.
    const Case cases[] = {
        {"short words", QStringLiteral("a few short words\tand lines\n"), 0},
        {"one wide word among short ones", "go " + wide + " now", 59},
        {"a character beyond 16 bits", QString(30, u'x') + smile + QString(30, u'x'), 60},
        {"letters with combining accents", accented.repeated(40), 39},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString broken = BreakLongWords(c.text, metrics, width);
        // Removing the zero-width spaces gives back the text exactly, so the breaker only inserts
        // and never alters.
        EXPECT_EQ(WithoutBreaks(broken), c.text);
        EXPECT_EQ(broken.count(QChar(u'\u200B')), c.breaks);
        // Each inserted break must follow no high surrogate and precede no combining mark.
        for (qsizetype i = 1; i + 1 < broken.size(); ++i) {
            if (broken[i] != QChar(u'\u200B')) continue;
            EXPECT_FALSE(broken[i - 1].isHighSurrogate()) << i;
            EXPECT_NE(broken[i + 1].category(), QChar::Mark_NonSpacing) << i;
        }
    }
}

TEST(SlotGuard, CatchesWhatEscapesTheBodyAndSaysWhat) {
    struct Case {
        std::function<void()> body;
        bool completed;
        std::string line;
    };
    // GuardSlot returns whether the body completed. When the body throws, it prints one stderr
    // line with the slot's name, adding the message after a colon only when there is one; a thrown
    // value that is not an exception gives "unknown exception".
    const Case cases[] = {
        {[] {}, true, ""},
        {[] { throw Exception("disk full"); }, false, "Trailstarter: slot failed: disk full\n"},
        {[] { throw Exception(); }, false, "Trailstarter: slot failed\n"},
        {[] { throw std::runtime_error("bad"); }, false, "Trailstarter: slot failed: bad\n"},
        {[] { throw 7; }, false, "Trailstarter: slot failed: unknown exception\n"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(GuardSlot("slot", c.body), c.completed);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    }
    ::testing::internal::CaptureStderr();
    // The three-argument form returns a bool body's own result when the body completes, and the
    // third argument when it throws. Only the throwing call writes a line.
    EXPECT_EQ(GuardSlot(
                  "event", [] { return false; }, true),
              false);
    EXPECT_EQ(GuardSlot(
                  "event", []() -> bool { throw Exception("gone"); }, true),
              true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Trailstarter: event failed: gone\n");
}

}  // namespace
}  // namespace Vel
