#pragma once
// The news page in the main window's browser area, and the window's reduced layout on small
// screens.
//
// Contract:
// - GUI thread only. Attach makes the view in the browser area (through CreateWebView; with no
//   view every call does nothing). Navigate loads the current worker's information page when it
//   has one, else the news page "http://" + "web.news.host" + "/(xx)/trailstarter/" for the
//   effective language, with the query of BuildNewsAddress. Refresh loads the current address
//   again.
// - Every query value is percent-encoded (UrlEncode); the base address is used as it is.
// - FitToSmallScreen: a screen narrower than 1024 or lower than 720 shrinks the window by 230 x
//   228, the browser likewise, and moves Launch and Tools 230 left and 228 up. The lower row
//   goes 228 up with them and the bar becomes 230 narrower; the time left and the sizes keep
//   their places at the bar's right end (230 left), the status and the rate theirs at its left
//   end, each narrowed to end 4 px before the text at the right of its row and never beyond
//   the bar. Everything then lies inside the window and clear of the buttons. The window is
//   centred on the screen (at the top when the screen is exactly 480 high). The controls are
//   the window's generated layout's (typed, every one there).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QSize>

#include "foundation/runtime/SystemInfo.h"
#include "foundation/core/VersionNumber.h"
#include "launcher/window/MainWindowServices.h"

namespace Vel {

class IWebView;

struct NewsQuery {
    std::string base;  // the page address, without a query
    std::uint32_t memoryMB = 0;
    VersionNumber directX;
    std::optional<GraphicsAdapterInfo> graphics;  // only from DirectX 9 on
    std::string osName;
    std::string clientVersion;
    std::string language;  // the two-letter code in capitals
    int territoryId = 0;
    int planetId = 0;
    int partnerViewId = 0;
    std::string alternateServerArgument;  // "" or "&alternatesrv=" + site
};

std::string NewsBaseAddress(const std::string& host, const std::string& twoLetterCode);
std::string BuildNewsAddress(const NewsQuery& query);
// The query for this process: system information, settings, site, effective language.
NewsQuery CurrentNewsQuery();

bool UsesReducedLayout(QSize screen) noexcept;

// Room kept between two texts side by side in the window's lower row.
inline constexpr int kLowerRowTextGap = 4;

class NewsPage final : public INewsPage {
public:
    using ScreenSize = std::function<QSize()>;
    // screenSize: the primary screen's size by default.
    explicit NewsPage(ScreenSize screenSize = {});

    void Attach(QWidget* browserArea) override;
    void Navigate() override;
    void Refresh() override;
    void FitToSmallScreen(QWidget* window, Ui::MainWindowLayout& layout) override;

private:
    ScreenSize screenSize_;
    IWebView* view_ = nullptr;
};

}  // namespace Vel
