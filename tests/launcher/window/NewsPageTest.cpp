// The news page's address and the reduced window layout.

#include <QApplication>
#include <QDialog>

#include <gtest/gtest.h>

#include "foundation/core/AppEnvironment.h"
#include "foundation/core/ParameterStore.h"
#include "foundation/config/RegistrySettings.h"
#include "foundation/config/SettingKey.h"
#include "foundation/config/SiteName.h"
#include "launcher/window/NewsPage.h"
#include "tests/support/FakeWebView.h"
#include "tests/support/IsolatedSettings.h"
#include "tests/support/QtApp.h"
#include "ui_MainWindow.h"

namespace Vel {
namespace {

using Vel::Test::App;

// Writes through the key's own section, name and scope, so a test needs only the key constant to
// change a setting.
void WriteInt(const IntSettingKey& key, int value) { WriteSettingInt(key.section, key.name, value, key.scope); }

TEST(NewsPageTest, TheNewsAddressForSiteTest2InFrench) {
    // Called before any widget is built, since Qt widgets need an application object to exist
    // first.
    App();
    // The site name "test2" is what the address is expected to end with, as "&alternatesrv=test2".
    SetSiteNameForTesting("test2");
    // Language 2 is expected to give both the "(fr)" path part and "lang=FR" in the query.
    WriteInt(Settings::Language, 2);  // French
    WriteInt(Settings::LastVisitedTerritoryID, 17);
    GetParameterStore().Set("web.news.host", ParameterType::String, "news.example");
    // Declared before the page so it outlives it; views.last is expected to point at the web view
    // the page creates when attached.
    Vel::Test::FakeWebViews views;
    QWidget area;
    NewsPage page;
    page.Attach(&area);
    page.Navigate();
    ASSERT_NE(views.last, nullptr);
    ASSERT_EQ(views.last->navigations.size(), 1u);
    const std::string url = views.last->navigations[0];
    EXPECT_TRUE(url.starts_with("http://news.example/(fr)/trailstarter/?memory=")) << url;
    EXPECT_NE(url.find("&dx=0.0&os="), std::string::npos) << url;  // no DirectX: no graphics part
    EXPECT_NE(url.find("&lang=FR&territoryid=17&planetid=0&partnerview=0"), std::string::npos) << url;
    EXPECT_TRUE(url.ends_with("&alternatesrv=test2")) << url;
    // Refresh must navigate again to exactly the same address, so it is checked against the last
    // recorded navigation.
    page.Refresh();
    EXPECT_EQ(views.last->navigations.back(), url);
    // Site name and language are put back so the following tests do not inherit French or the
    // "test2" site.
    SetSiteNameForTesting("");
    WriteInt(Settings::Language, 0);
}

TEST(NewsPageTest, QueryValuesArePercentEncodedAndTheGraphicsPartNeedsDirectX9) {
    // With no DirectX version set, dx is "0.0" and no adapter fields appear; the OS name's spaces
    // become %20 and its slash %2F while parentheses stay; territory, planet and partner view
    // default to 0, and nothing follows partnerview when no alternate server is set.
    NewsQuery q;
    q.base = "http://h/(en)/trailstarter/";
    q.memoryMB = 4096;
    q.osName = "Debian GNU/Linux 12 (bookworm)";
    q.clientVersion = "1.2.3.4";
    q.language = "EN";
    EXPECT_EQ(BuildNewsAddress(q),
              "http://h/(en)/trailstarter/?memory=4096&dx=0.0&os=Debian%20GNU%2FLinux%2012%20(bookworm)"
              "&version=1.2.3.4&lang=EN&territoryid=0&planetid=0&partnerview=0");
    // With DirectX 9 the dx value becomes "9.0" and the adapter fields go in before os: "A&B GPU"
    // is encoded as A%26B%20GPU, vendor 0x10DE and device 0x2204 are written as lower-case hex,
    // and the alternate server argument is appended as given.
    q.directX = VersionNumber(9, 0, 0, 0);
    q.graphics = GraphicsAdapterInfo{"A&B GPU", 1234, 0x10DE, 0x2204, "3.0"};
    q.alternateServerArgument = "&alternatesrv=test2";
    EXPECT_EQ(BuildNewsAddress(q),
              "http://h/(en)/trailstarter/?memory=4096&dx=9.0&Description=A%26B%20GPU&Build=1234&VendorId=10de"
              "&DeviceId=2204&SM=3.0&os=Debian%20GNU%2FLinux%2012%20(bookworm)&version=1.2.3.4&lang=EN"
              "&territoryid=0&planetid=0&partnerview=0&alternatesrv=test2");
}

TEST(NewsPageTest, SmallScreensGetTheReducedLayout) {
    App();
    // Reduced when the width is under 1024 or the height under 720: 1280 x 700 by height, 1023 x
    // 768 by width, while 1024 x 720 sits exactly on the limit and keeps the full layout.
    const struct {
        QSize screen;
        bool reduced;
    } cases[] = {
        {{1280, 700}, true}, {{1024, 768}, false}, {{1023, 768}, true}, {{1024, 720}, false}, {{640, 480}, true}};
    for (const auto& c : cases) {
        // Each case is tagged as width * 10000 + height, e.g. 1280 x 700 shows as 12800700.
        SCOPED_TRACE(c.screen.width() * 10000 + c.screen.height());
        EXPECT_EQ(UsesReducedLayout(c.screen), c.reduced);
        QDialog window;
        Ui::MainWindowLayout layout;
        layout.setupUi(&window);
        // 725 x 650 is the full layout's size, the starting point the reduction is measured from.
        window.setFixedSize(725, 650);
        NewsPage page([&] { return c.screen; });
        page.FitToSmallScreen(&window, layout);
        // The reduction takes 230 px off the width and 228 off the height for the window and the
        // browser alike (725 x 650 to 495 x 422, 723 x 585 to 493 x 357), and moves the OK button
        // up and left by the same amounts, to (399, 365).
        if (c.reduced) {
            EXPECT_EQ(window.size(), QSize(495, 422));
            EXPECT_EQ(layout.IDC_BROWSER->geometry(), QRect(0, 0, 493, 357));
            EXPECT_EQ(layout.IDOK->pos(), QPoint(629 - 230, 593 - 228));
        } else {
            EXPECT_EQ(window.size(), QSize(725, 650));
            EXPECT_EQ(layout.IDC_BROWSER->geometry(), QRect(0, 0, 723, 585));
            EXPECT_EQ(layout.IDOK->pos(), QPoint(629, 593));
        }
        // The window is centred on the screen, except that on a 480-high screen its top is at 0
        // rather than at (480 - 422) / 2 = 29.
        EXPECT_EQ(window.x(), (c.screen.width() - window.width()) / 2);
        EXPECT_EQ(window.y(), c.screen.height() == 480 ? 0 : (c.screen.height() - window.height()) / 2);
    }
}

}  // namespace
}  // namespace Vel
