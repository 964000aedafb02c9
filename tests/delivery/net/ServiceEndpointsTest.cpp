/*
 * Checks which hosts and base URLs the service-endpoint functions return for each site name set
 * through the test hook. An empty site and "pro01" resolve to the production constants. "tst01"
 * builds hosts as "<service>.tst01." plus the test-site domain. "localhost" points every service
 * at localhost, and configured parameters override the built-in base URLs. SiteGuard sets the site
 * for one scope and puts back the empty name afterwards.
 */
#include <gtest/gtest.h>

#include "delivery/net/ServiceEndpoints.h"
#include "foundation/core/AppEnvironment.h"
#include "foundation/config/SiteName.h"
#include "foundation/runtime/VelURI.h"

using namespace Vel;

namespace {
// The destructor runs even when an expectation inside a loop iteration fails, so the next site
// starts from the empty name again.
struct SiteGuard {
    explicit SiteGuard(const std::string& site) { SetSiteNameForTesting(site); }
    ~SiteGuard() { SetSiteNameForTesting(""); }
};
}  // namespace

TEST(ServiceEndpoints, ProductionSites) {
    // Both the empty name and "pro01" count as production; the site is streamed into the first
    // expectation so a failure shows which one broke.
    for (const char* site : {"", "pro01"}) {
        SiteGuard guard(site);
        EXPECT_EQ(GetLoginHost(), kProductionLoginHost) << site;
        EXPECT_EQ(GetUpdateBaseUrl(), std::string("http://") + kProductionUpdateHost);
        EXPECT_EQ(GetDownloadBaseUrl(), std::string("http://") + kProductionDownloadHost);
        EXPECT_EQ(GetTermsBaseUrl(), std::string("http://") + kProductionTermsHost + "/");
        EXPECT_EQ(AlternateServerArgument('&'), "");
        EXPECT_EQ(SiteFolder("/data/"), "/data/");
    }
}

// Nothing configured must reach a host outside this project: every built-in server name lies
// in the reserved ".invalid" domain. The connection probe is the one exception by design.
TEST(ServiceEndpoints, BuiltInHostsAreReservedNames) {
    // The host must be strictly longer than the suffix: "a.invalid" (9 characters) passes, while
    // the bare ".invalid" (8) does not.
    const auto reserved = [](const std::string& host) {
        const std::string tail = ".invalid";
        return host.size() > tail.size() && host.compare(host.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (const char* host : {kProductionDownloadHost, kProductionUpdateHost, kProductionLoginHost, kProductionTermsHost,
                             kProductionNewsHost, kTestSiteDomain})
        EXPECT_TRUE(reserved(host)) << host;
    EXPECT_TRUE(reserved(VelURI(kDefaultCrashReportUrl).GetHost())) << kDefaultCrashReportUrl;

    SiteGuard guard("");
    std::string configured;
    // The fallback check below only means something when no "web.news.host" value is configured.
    ASSERT_FALSE(GetParameterStore().Get("web.news.host", ParameterType::String, configured));
    EXPECT_EQ(GetLauncherWebHost(), kProductionNewsHost);
}

TEST(ServiceEndpoints, TestSiteAndLocalhost) {
    {
        SiteGuard guard("tst01");
        EXPECT_EQ(GetLoginHost(), std::string("login.tst01.") + kTestSiteDomain);
        EXPECT_EQ(GetUpdateBaseUrl(), std::string("http://update.tst01.") + kTestSiteDomain);
        EXPECT_EQ(AlternateServerArgument('&'), "&alternatesrv=tst01");
        // The trailing separator is dropped, " tst01" and a forward slash are added, so a
        // backslash path still ends in "/", and "/data" without a separator gives the same shape.
        EXPECT_EQ(SiteFolder("C:/data/"), "C:/data tst01/");
        EXPECT_EQ(SiteFolder("C:\\data\\"), "C:\\data tst01/");
        EXPECT_EQ(SiteFolder("/data"), "/data tst01/");
    }
    {
        SiteGuard guard("localhost");
        EXPECT_EQ(GetLoginHost(), "localhost");
        EXPECT_EQ(GetDownloadBaseUrl(), "http://localhost");
        EXPECT_EQ(GetUpdateBaseUrl(), "http://localhost");
        EXPECT_EQ(GetTermsBaseUrl(), "http://localhost/");
    }
    // "PRO01" is not production: the comparison is case-sensitive.
    EXPECT_EQ(ServiceHostForSite("PRO01", "login", "prod"), std::string("login.PRO01.") + kTestSiteDomain);
}

TEST(ServiceEndpoints, ConfiguredBaseUrlsWinOnEverySite) {
    SiteGuard guard("localhost");
    // An empty configured download URL is still returned as is, so an empty value counts as set
    // and overrides localhost.
    GetParameterStore().Set("web.update.url", ParameterType::String, "http://127.0.0.1:8080");
    GetParameterStore().Set("web.download.url", ParameterType::String, "");
    GetParameterStore().Set("web.terms.url", ParameterType::String, "http://127.0.0.1:8081/");
    EXPECT_EQ(GetUpdateBaseUrl(), "http://127.0.0.1:8080");
    EXPECT_EQ(GetDownloadBaseUrl(), "");
    EXPECT_EQ(GetTermsBaseUrl(), "http://127.0.0.1:8081/");
}
