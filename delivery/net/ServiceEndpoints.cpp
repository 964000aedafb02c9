/*
 * Resolves the hosts and base URLs of the game's services for the current site, and builds the
 * message for a server address that cannot be used. Each base URL getter reads its parameter
 * first. If the parameter is not set, it falls back to a host that ServiceHostForSite builds from
 * the site name, a service prefix and a production host. A ServiceAddress pairs a URL with where
 * it came from. ParseServiceUrl accepts only http and https URLs and otherwise throws
 * UnusableAddressException, whose text UnusableAddressText builds from localized strings.
 */
#include "delivery/net/ServiceEndpoints.h"

#include "foundation/core/AppEnvironment.h"
#include "foundation/config/SiteName.h"
#include "foundation/core/ParameterStore.h"
#include "foundation/text/LocalizedStrings.h"

#ifndef TRAILSTARTER_PRODUCTION_DOWNLOAD_HOST
// Each default applies only when the build defines no value for its macro, so a build can move
// every service without changing this file.
#define TRAILSTARTER_PRODUCTION_DOWNLOAD_HOST "download.solvendafrontier.invalid"
#endif
#ifndef TRAILSTARTER_PRODUCTION_UPDATE_HOST
#define TRAILSTARTER_PRODUCTION_UPDATE_HOST "update.solvendafrontier.invalid"
#endif
#ifndef TRAILSTARTER_PRODUCTION_LOGIN_HOST
#define TRAILSTARTER_PRODUCTION_LOGIN_HOST "login.solvendafrontier.invalid"
#endif
#ifndef TRAILSTARTER_PRODUCTION_TERMS_HOST
#define TRAILSTARTER_PRODUCTION_TERMS_HOST "terms.solvendafrontier.invalid"
#endif
#ifndef TRAILSTARTER_PRODUCTION_NEWS_HOST
#define TRAILSTARTER_PRODUCTION_NEWS_HOST "www.solvendafrontier.invalid"
#endif
#ifndef TRAILSTARTER_CRASH_REPORT_URL
#define TRAILSTARTER_CRASH_REPORT_URL "http://crashreport.solvendafrontier.invalid/crashreport.xml"
#endif
#ifndef TRAILSTARTER_PROBE_URL
#define TRAILSTARTER_PROBE_URL "http://www.example.com/"
#endif
#ifndef TRAILSTARTER_TEST_SITE_DOMAIN
#define TRAILSTARTER_TEST_SITE_DOMAIN "test.solvendafrontier.invalid"
#endif

namespace Vel {

const char* const kProductionDownloadHost = TRAILSTARTER_PRODUCTION_DOWNLOAD_HOST;
const char* const kProductionUpdateHost = TRAILSTARTER_PRODUCTION_UPDATE_HOST;
const char* const kProductionLoginHost = TRAILSTARTER_PRODUCTION_LOGIN_HOST;
const char* const kProductionTermsHost = TRAILSTARTER_PRODUCTION_TERMS_HOST;
const char* const kDefaultProbeUrl = TRAILSTARTER_PROBE_URL;
const char* const kProductionNewsHost = TRAILSTARTER_PRODUCTION_NEWS_HOST;
const char* const kDefaultCrashReportUrl = TRAILSTARTER_CRASH_REPORT_URL;
const char* const kTestSiteDomain = TRAILSTARTER_TEST_SITE_DOMAIN;

// Production comes first, then "localhost", then the test form: for site "qa2" and prefix
// "download" the result is "download.qa2." followed by kTestSiteDomain.
std::string ServiceHostForSite(const std::string& site, const std::string& prefix, const std::string& productionHost) {
    if (IsProductionSiteName(site)) return productionHost;
    if (site == "localhost") return "localhost";
    return prefix + "." + site + "." + kTestSiteDomain;
}

std::string ServiceHost(const std::string& prefix, const std::string& productionHost) {
    return ServiceHostForSite(GetSiteName(), prefix, productionHost);
}

namespace {

constexpr unsigned kStringParameterAddress = 1342;  // The parameter %s holds "%s", which ...
constexpr unsigned kStringListedAddress = 1343;     // The content server "%s" listed in %s ...
constexpr unsigned kStringNamedByHost = 1344;       // servers are named by host name ...
constexpr unsigned kStringAddressForm = 1345;       // an address is http:// or https:// ...

// Only the return value of the store's Get decides; the value it reads is thrown away.
bool IsParameterSet(const char* key) {
    std::string value;
    return GetParameterStore().Get(key, ParameterType::String, value);
}

// Puts the values into the "%s" marks of a string-table text, in order.
std::string Fill(std::string text, std::initializer_list<std::string> values) {
    std::size_t from = 0;
    for (const std::string& value : values) {
        const auto at = text.find("%s", from);
        if (at == std::string::npos) break;
        text.replace(at, 2, value);
        from = at + value.size();
    }
    return text;
}

// An IPv6 literal in the host place: "scheme://[".
bool HasBracketedHost(const std::string& url) {
    // Only a "[" directly after "://" counts. The compare cannot start past the end, because a
    // found "://" leaves its three characters in the string.
    const auto scheme = url.find("://");
    return scheme != std::string::npos && url.compare(scheme + 3, 1, "[") == 0;
}

}  // namespace

ServiceAddress UpdateListAddress() {
    // The source names a parameter even when the value is a fallback, so a bad derived default is
    // still traced to "web.update.url".
    if (IsParameterSet("web.update.list")) return {GetConfigString("web.update.list", {}), "web.update.list"};
    return {GetUpdateBaseUrl(), "web.update.url"};
}

ServiceAddress CrashReportAddress() { return {GetCrashReportUrl(), "crash.report_url"}; }

std::string UnusableAddressText(const ServiceAddress& address) {
    // The two templates take their arguments in different orders: a listed address fills the URL
    // and then the list, while a parameter fills its name and then the URL.
    std::string text = address.listed
                           ? Fill(LoadLocalizedString(kStringListedAddress), {address.url, address.source})
                           : Fill(LoadLocalizedString(kStringParameterAddress), {address.source, address.url});
    text += ": ";
    // The reason depends only on the shape of the address: a bracketed host gets the named-host
    // text, and anything else gets the address-form text.
    text += LoadLocalizedString(HasBracketedHost(address.url) ? kStringNamedByHost : kStringAddressForm);
    return text;
}

UnusableAddressException::UnusableAddressException(const ServiceAddress& address)
    : Exception(UnusableAddressText(address)), address_(address) {}

VelURI ParseServiceUrl(const ServiceAddress& address) {
    VelURI uri;
    // A parse failure of type Exception is rethrown as UnusableAddressException, so the caller
    // learns the address and its source; a parsed URL with any other scheme is refused the same
    // way.
    try {
        uri = VelURI(address.url, true);
    } catch (const Exception&) {
        throw UnusableAddressException(address);
    }
    if (uri.GetProtocol() != VelURI::kHttp && uri.GetProtocol() != VelURI::kHttps)
        throw UnusableAddressException(address);
    return uri;
}

std::string GetDownloadBaseUrl() {
    return GetConfigString("web.download.url", "http://" + ServiceHost("download", kProductionDownloadHost));
}

std::string GetUpdateBaseUrl() {
    return GetConfigString("web.update.url", "http://" + ServiceHost("update", kProductionUpdateHost));
}

// Unlike the other getters, the login host has no parameter override and no scheme.
std::string GetLoginHost() { return ServiceHost("login", kProductionLoginHost); }

std::string GetTermsBaseUrl() {
    return GetConfigString("web.terms.url", "http://" + ServiceHost("terms", kProductionTermsHost) + "/");
}

std::string GetProbeUrl() { return GetConfigString("web.probe.url", kDefaultProbeUrl); }

// On site "qa2" with separator '&' this gives "&alternatesrv=qa2"; on production it gives the
// empty string, so callers can always append it.
std::string AlternateServerArgument(char separator) {
    const std::string site = GetSiteName();
    if (IsProductionSiteName(site)) return {};
    return std::string(1, separator) + "alternatesrv=" + site;
}

std::string GetLauncherWebHost() { return GetConfigString("web.news.host", kProductionNewsHost); }

std::string GetCrashReportUrl() { return GetConfigString("crash.report_url", kDefaultCrashReportUrl); }

}  // namespace Vel
