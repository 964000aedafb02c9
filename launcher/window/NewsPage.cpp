/*
 * Builds the news page's address from system information, stored settings, the current worker and
 * the effective language, loads it into a web view made on demand, and shrinks and centres the
 * main window on small screens. CurrentNewsQuery gathers the values, BuildNewsAddress joins them
 * into one address, and Navigate hands that address to the view. Attach must run first: until it
 * has made the view, Navigate and Refresh do nothing. FitToSmallScreen reads the screen through
 * the size function given to the constructor.
 */
#include "launcher/window/NewsPage.h"

#include <algorithm>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include "delivery/net/ServiceEndpoints.h"
#include "delivery/workers/WorkerRunner.h"
#include "foundation/core/AppEnvironment.h"
#include "foundation/text/LanguageTable.h"
#include "foundation/config/RegistrySettings.h"
#include "foundation/config/SettingKey.h"
#include "foundation/core/StringUtils.h"
#include "foundation/runtime/VelURI.h"
#include "launcher/web/WebView.h"
#include "ui_MainWindow.h"

namespace Vel {
namespace {

// The amounts by which the reduced layout shrinks the window and the browser, moves the buttons
// and narrows the bar.
constexpr int kShrinkWidth = 230;
constexpr int kShrinkHeight = 228;

int ReadInt(const IntSettingKey& key) { return ReadSettingInt(key.section, key.name, key.defaultValue, key.scope); }

// Digits are put in front, so the most significant comes first; the do-while makes 0 give "0".
// Example: 0x10DE gives "10de".
std::string LowerHex(std::uint32_t v) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[v & 15]);
        v >>= 4;
    } while (v != 0);
    return out;
}

// A negative dw narrows the widget; its height is never changed.
void Shift(QWidget& w, int dx, int dy, int dw = 0) {
    w.setGeometry(w.x() + dx, w.y() + dy, w.width() + dw, w.height());
}

// A text at the left end of the bar ends before the text at the right end of its row begins,
// and never beyond the bar.
void FitLeftText(QWidget& left, const QWidget& right, const QWidget& bar) {
    // Example: left at x 10, right text at x 200, bar ending at 500, left 300 wide: min(300, 186,
    // 490) gives 186. A negative result is clamped to 0 below.
    const int width =
        std::min({left.width(), right.x() - kLowerRowTextGap - left.x(), bar.x() + bar.width() - left.x()});
    left.resize(std::max(width, 0), left.height());
}

}  // namespace

std::string NewsBaseAddress(const std::string& host, const std::string& twoLetterCode) {
    return "http://" + host + "/(" + ToLower(twoLetterCode) + ")/trailstarter/";
}

std::string BuildNewsAddress(const NewsQuery& q) {
    std::string url = q.base + "?memory=" + std::to_string(q.memoryMB) + "&dx=" + std::to_string(q.directX.Major()) +
                      "." + std::to_string(q.directX.Minor());
    // The graphics fields are only added when the adapter information was taken; the alternate
    // server argument is appended as it is, since it is empty or starts with its own "&".
    if (q.graphics) {
        url += "&Description=" + UrlEncode(q.graphics->description) +
               "&Build=" + std::to_string(q.graphics->driverVersionLow) +
               "&VendorId=" + LowerHex(q.graphics->vendorId) + "&DeviceId=" + LowerHex(q.graphics->deviceId) +
               "&SM=" + UrlEncode(q.graphics->pixelShaderVersion);
    }
    url += "&os=" + UrlEncode(q.osName) + "&version=" + UrlEncode(q.clientVersion) + "&lang=" + UrlEncode(q.language) +
           "&territoryid=" + std::to_string(q.territoryId) + "&planetid=" + std::to_string(q.planetId) +
           "&partnerview=" + std::to_string(q.partnerViewId) + q.alternateServerArgument;
    return url;
}

NewsQuery CurrentNewsQuery() {
    CollectSystemInfo();
    NewsQuery q;
    const std::string code = GetEffectiveLanguage().twoLetterCode;
    std::string base;
    // The worker's information page replaces the news page only when its address has a host.
    if (auto worker = GetCurrentWorker()) {
        const VelURI info = worker->GetInfoUrl();
        if (!info.GetHost().empty()) base = info.ToString();
    }
    q.base = base.empty() ? NewsBaseAddress(GetLauncherWebHost(), code) : base;
    q.memoryMB = GetPhysicalMemoryMB();
    q.directX = GetDirectXVersion();
    if (!(q.directX < VersionNumber(9, 0, 0, 0))) q.graphics = GetGraphicsAdapterInfo();
    q.osName = GetOsName();
    VersionNumber client;
    q.clientVersion = ReadClientVersion(client) ? client.ToString() : "0.0.0.0";
    q.language = code;
    q.territoryId = ReadInt(Settings::LastVisitedTerritoryID);
    q.planetId = ReadInt(Settings::LastVisitedPlanetID);
    q.partnerViewId = ReadInt(Settings::LastPartnerViewID);
    q.alternateServerArgument = AlternateServerArgument('&');
    return q;
}

bool UsesReducedLayout(QSize screen) noexcept { return screen.width() < 1024 || screen.height() < 720; }

NewsPage::NewsPage(ScreenSize screenSize) : screenSize_(std::move(screenSize)) {
    // With no primary screen, 1024 x 768 is assumed, which keeps the full layout.
    if (!screenSize_) {
        screenSize_ = [] {
            const QScreen* screen = QGuiApplication::primaryScreen();
            return screen ? screen->size() : QSize(1024, 768);
        };
    }
}

void NewsPage::Attach(QWidget* browserArea) {
    // A second Attach keeps the first view and ignores the new browser area.
    if (view_ == nullptr) view_ = CreateWebView(browserArea);
}

void NewsPage::Navigate() {
    if (view_ != nullptr) view_->Navigate(BuildNewsAddress(CurrentNewsQuery()));
}

void NewsPage::Refresh() {
    if (view_ == nullptr) return;
    // A view that has not loaded anything yet has an empty location, and nothing is reloaded.
    const std::string current = view_->GetLocationURL();
    if (!current.empty()) view_->Navigate(current);
}

void NewsPage::FitToSmallScreen(QWidget* window, Ui::MainWindowLayout& layout) {
    if (window == nullptr) return;
    const QSize screen = screenSize_();
    if (UsesReducedLayout(screen)) {
        QWidget& browser = *layout.IDC_BROWSER;
        browser.resize(browser.width() - kShrinkWidth, browser.height() - kShrinkHeight);
        Shift(*layout.IDOK, -kShrinkWidth, -kShrinkHeight);
        // The rest of the lower row is ours to place: it goes up with Launch, Tools keeps its
        // place beside Launch, and the bar is as much narrower as the window. Each text stays
        // beside the bar where it stands in the full layout: the time left and the sizes at
        // its right end, the status and the rate at its left end, each ending before the text
        // at the right end of its row.
        QWidget& status = *layout.IDC_STATUS;
        QWidget& timeLeft = *layout.IDC_TIME_REMAINING;
        QWidget& rate = *layout.IDC_RATE;
        QWidget& sizes = *layout.IDC_SIZES;
        QWidget& bar = *layout.IDC_PROGRESS;
        Shift(*layout.IDC_TOOLS, -kShrinkWidth, -kShrinkHeight);
        // The bar keeps its left edge and only goes up, so the status and rate texts stay beside
        // it.
        Shift(bar, 0, -kShrinkHeight, -kShrinkWidth);
        Shift(timeLeft, -kShrinkWidth, -kShrinkHeight);
        Shift(sizes, -kShrinkWidth, -kShrinkHeight);
        Shift(status, 0, -kShrinkHeight);
        Shift(rate, 0, -kShrinkHeight);
        FitLeftText(status, timeLeft, bar);
        FitLeftText(rate, sizes, bar);
        // The size is fixed, so the player cannot stretch the window back to the full layout.
        window->setFixedSize(window->width() - kShrinkWidth, window->height() - kShrinkHeight);
    }
    // Centring applies to every screen, reduced or not. Example: a 1280-wide screen and a
    // 1000-wide window give x = 140; a screen exactly 480 high puts the window at y = 0.
    const int x = (screen.width() - window->width()) / 2;
    const int y = screen.height() == 480 ? 0 : (screen.height() - window->height()) / 2;
    window->move(x, y);
}

}  // namespace Vel
