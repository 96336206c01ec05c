// Proxies: squid asking for Basic proxy credentials (407, for plain requests and for tunnels),
// dante's SOCKS with names only the proxy can resolve, the system settings through libproxy, and
// proxy scripts fetched by the engine.
#include "HTTPTestSupport.h"

#include "app/platform/ZRSystemProxyResolver.h"
#include "core/http/ZRHTTPAuthentication.h"
#include "tests/support/ZRTestNginx.h"
#include "tests/support/ZRTestProxyDaemons.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace {

using Kind = ZRTestProxyDaemon::Kind;
using Type = ZRHTTPRequest::ProxyType;

std::string pattern(int size)
{
    return ZRTestScriptedServer::patternBytes(0, size).toStdString();
}

void writeTextFile(const std::string &path, const std::string &text)
{
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).path());
    std::ofstream(path) << text;
}

class ProxyTest : public ScriptedServerTest {
protected:
    void SetUp() override
    {
        ScriptedServerTest::SetUp();
        ZRHTTPCredentialStore::shared().removeAllForTesting();
    }
    void TearDown() override
    {
        ZRHTTPRequest::setProxyResolver(nullptr);
        ZRHTTPCredentialStore::shared().removeAllForTesting();
        for (const char *name : {"http_proxy", "https_proxy", "no_proxy", "XDG_CURRENT_DESKTOP"})
            ::unsetenv(name);
        ScriptedServerTest::TearDown();
    }
    static void answerProxyChallenges(RecordingDelegate &delegate, std::vector<std::string> passwords)
    {
        delegate.answersAuthentication = true;
        delegate.onAuthentication = [passwords = std::move(passwords), asked = std::size_t(0)](ZRHTTPRequest &request) mutable {
            if (asked >= passwords.size()) {
                request.cancelAuthentication();
                return;
            }
            request.setProxyUsername("user");
            request.setProxyPassword(passwords[asked++]);
            request.retryUsingSuppliedCredentials();
        };
    }
};

TEST_F(ProxyTest, squidAsksForProxyCredentialsForPlainRequestsAndTunnels)
{
    ZRTestProxyDaemon squid(Kind::squid);
    ZR_START_PROXY_OR_SKIP(squid, Kind::squid, true);
    ZRTestNginx nginx;
    ZR_START_NGINX_OR_SKIP(nginx);
    ASSERT_TRUE(nginx.addFile(QStringLiteral("tunnel.txt"), "through the tunnel"));

    struct Row {
        const char *name;
        std::string url;
        std::vector<std::string> passwords;
        std::size_t questions;
        int code; // 0: finishes
        std::string body;
    };
    const Row rows[] = {
        {"nobody answers", url("/bytes?size=10"), {}, 1, 3, ""},
        {"plain", url("/bytes?size=40"), {"secret"}, 1, 0, pattern(40)},
        {"plain, wrong first", url("/bytes?size=30"), {"wrong", "secret"}, 2, 0, pattern(30)},
        {"tunnel", nginx.httpsURLString("/tunnel.txt"), {"secret"}, 1, 0, "through the tunnel"},
        {"tunnel, wrong first", nginx.httpsURLString("/tunnel.txt"), {"wrong", "secret"}, 2, 0, "through the tunnel"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ZRHTTPCredentialStore::shared().removeAllForTesting();
        RecordingDelegate delegate;
        answerProxyChallenges(delegate, row.passwords);
        auto request = ZRHTTPRequest::requestWithURL(row.url);
        request->setProxyHost("127.0.0.1");
        request->setProxyPort(squid.port());
        request->setValidatesSecureCertificate(false);
        // A tunnel that the proxy opened for an earlier row would ask nothing.
        request->setShouldAttemptPersistentConnection(false);
        ASSERT_TRUE(runToEnd(request, delegate, 20000));
        EXPECT_EQ(delegate.count("proxy authentication"), row.questions);
        EXPECT_EQ(delegate.count("authentication"), 0u);
        if (row.code) {
            EXPECT_EQ(errorCode(request), row.code);
            continue;
        }
        ASSERT_TRUE(delegate.finished) << errorMessage(request) << "\n" << squid.log().toStdString();
        EXPECT_EQ(request->responseStatusCode(), 200);
        EXPECT_EQ(request->proxyAuthenticationScheme(), "Basic");
        EXPECT_EQ(request->proxyAuthenticationRealm(), "quorvel-proxy");
        EXPECT_EQ(delegate.body.substr(delegate.body.size() - row.body.size()), row.body);
    }

    // The proxy's credentials are kept for the session: the next request through it asks nobody.
    RecordingDelegate later;
    answerProxyChallenges(later, {});
    auto again = ZRHTTPRequest::requestWithURL(url("/bytes?size=5"));
    again->setProxyHost("127.0.0.1");
    again->setProxyPort(squid.port());
    ASSERT_TRUE(runToEnd(again, later, 20000));
    EXPECT_TRUE(later.finished) << errorMessage(again);
    EXPECT_EQ(later.count("proxy authentication"), 0u);
}

TEST_F(ProxyTest, socksProxiesResolveNamesWhereTheirTypeSays)
{
    if (ZRTestProxyDaemon::programPath(Kind::dante).isEmpty())
        GTEST_SKIP() << "danted is not installed (scripts/deps.sh --test installs dante-server)";
    if (!ZRTestProxyDaemon::canIsolateNames())
        GTEST_SKIP() << "no private mount namespace here (root and unshare): the proxy cannot have names of its own";
    ZRTestProxyDaemon dante(Kind::dante);
    ZR_START_PROXY_OR_SKIP(dante, Kind::dante, false, QStringLiteral("127.0.0.1 only-the-proxy-knows.test"));
    const std::string name = "http://only-the-proxy-knows.test:" + std::to_string(server->port()) + "/bytes?size=25";
    const std::string number = url("/bytes?size=25");
    struct Row {
        Type type;
        const std::string &address;
        bool reaches;
    };
    // (dante speaks no SOCKS 4a.)
    for (const Row &row : {Row{Type::socks5h, name, true}, Row{Type::socks5, name, false}, Row{Type::socks4, name, false},
             Row{Type::socks4, number, true}, Row{Type::socks5, number, true}}) {
        SCOPED_TRACE(int(row.type));
        SCOPED_TRACE(row.address);
        RecordingDelegate delegate;
        auto request = ZRHTTPRequest::requestWithURL(row.address);
        request->setProxyHost("127.0.0.1");
        request->setProxyPort(dante.port());
        request->setProxyType(row.type);
        ASSERT_TRUE(runToEnd(request, delegate, 20000));
        if (row.reaches) {
            ASSERT_TRUE(delegate.finished) << errorMessage(request);
            EXPECT_EQ(delegate.body, pattern(25));
        } else {
            // We cannot resolve the name ourselves.
            EXPECT_TRUE(delegate.failed);
            EXPECT_EQ(errorCode(request), 1);
        }
    }
}

TEST_F(ProxyTest, theSystemSettingsChooseTheProxyThroughLibproxy)
{
    ZRTestProxyDaemon squid(Kind::squid);
    ZR_START_PROXY_OR_SKIP(squid, Kind::squid, true);
    const std::string proxy = "http://user:secret@127.0.0.1:" + std::to_string(squid.port());
    struct Row {
        const char *name;
        const char *noProxy;
        bool viaProxy;
    };
    for (const Row &row : {Row{"http_proxy", nullptr, true}, Row{"no_proxy names the host", "127.0.0.1", false}}) {
        SCOPED_TRACE(row.name);
        ::setenv("http_proxy", proxy.c_str(), 1);
        if (row.noProxy)
            ::setenv("no_proxy", row.noProxy, 1);
        ZRHTTPRequest::setProxyResolver(std::make_shared<ZRSystemProxyResolver>());
        // Told apart by their paths: squid logs no query.
        const std::string address = url(row.viaProxy ? "/bytes?size=12" : "/range?size=12");
        RecordingDelegate delegate;
        answerProxyChallenges(delegate, {});
        auto request = ZRHTTPRequest::requestWithURL(address);
        ASSERT_TRUE(runToEnd(request, delegate, 20000));
        ASSERT_TRUE(delegate.finished) << errorMessage(request);
        ASSERT_GE(delegate.body.size(), 12u);
        EXPECT_EQ(delegate.body.substr(delegate.body.size() - 12), pattern(12));
        // The credentials of the setting answered the proxy's challenge without a question.
        EXPECT_EQ(delegate.count("proxy authentication"), 0u);
        EXPECT_EQ(squid.log().contains(QString::fromStdString(address.substr(0, address.find('?')))), row.viaProxy)
            << squid.log().toStdString();
        ::unsetenv("no_proxy");
    }
}

// A script named by the environment, KDE's or GNOME's settings is fetched from nginx and run by
// quorvel-pac-runner: its helper functions pick squid for loopback addresses.
TEST_F(ProxyTest, aProxyScriptNamedByTheSystemSettingsPicksTheProxy)
{
    ZRTestProxyDaemon squid(Kind::squid);
    ZR_START_PROXY_OR_SKIP(squid, Kind::squid, false);
    ZRTestNginx nginx(ZRTestNginx::Options{20 * 1024 * 1024, false});
    ZR_START_NGINX_OR_SKIP(nginx);
    ASSERT_TRUE(nginx.addFile(QStringLiteral("proxy.pac"),
        "function FindProxyForURL(url, host) {\n"
        "  if (isPlainHostName(host) || !isInNet(dnsResolve(host), '127.0.0.0', '255.0.0.0')) return 'DIRECT';\n"
        "  return 'PROXY 127.0.0.1:" + QByteArray::number(squid.port()) + "; DIRECT';\n}\n"));
    const std::string script = nginx.httpURLString("/proxy.pac");
    const std::string config = std::getenv("XDG_CONFIG_HOME");
    writeTextFile(config + "/kioslaverc", "[Proxy Settings]\nProxyType=2\nProxy Config Script=" + script + "\n");
    // GNOME's settings from a key file: GIO's keyfile back end reads it when the settings are first made.
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    writeTextFile(config + "/glib-2.0/settings/keyfile",
                  "[system/proxy]\nmode='auto'\nautoconfig-url='" + script + "'\n");
    const bool gnomeSchema = std::system("gsettings list-keys org.gnome.system.proxy >/dev/null 2>&1") == 0;

    struct Row {
        const char *source;
        const char *variable;
        std::string value;
    };
    for (const Row &row : {Row{"environment", "http_proxy", "pac+" + script}, Row{"KDE", "XDG_CURRENT_DESKTOP", "KDE"},
             Row{"GNOME", "XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}) {
        SCOPED_TRACE(row.source);
        if (std::string(row.source) == "GNOME" && !gnomeSchema) {
            ADD_FAILURE() << "no org.gnome.system.proxy schema (gsettings-desktop-schemas)";
            continue;
        }
        ::setenv(row.variable, row.value.c_str(), 1);
        auto resolver = std::make_shared<ZRSystemProxyResolver>(QUORVEL_PAC_RUNNER);
        ZRHTTPRequest::setProxyResolver(resolver);
        // squid logs addresses without their queries: count its lines.
        const qsizetype before = squid.log().count(QString::fromStdString(url("/bytes?")));
        RecordingDelegate delegate;
        auto request = ZRHTTPRequest::requestWithURL(url("/bytes?size=9"));
        ASSERT_TRUE(runToEnd(request, delegate, 20000));
        ::unsetenv(row.variable);
        ASSERT_TRUE(delegate.finished) << errorMessage(request);
        EXPECT_EQ(delegate.body, pattern(9));
        EXPECT_EQ(squid.log().count(QString::fromStdString(url("/bytes?"))), before + 1) << squid.log().toStdString();
    }
}

// Which settings name a script: the environment first (no_proxy exempts hosts), then the desktop's.
TEST_F(ProxyTest, settingsThatNameAProxyScript)
{
    const std::string kioslaverc = std::string(std::getenv("XDG_CONFIG_HOME")) + "/kioslaverc";
    struct Row {
        std::vector<std::pair<const char *, const char *>> environment;
        const char *kde;
        const char *url;
        std::optional<std::string> script;
    };
    const Row rows[] = {
        {{{"http_proxy", "pac+http://127.0.0.1:9/a.pac"}}, nullptr, "http://files.test/x", "http://127.0.0.1:9/a.pac"},
        {{{"http_proxy", "pac+http://127.0.0.1:9/a.pac"}}, nullptr, "https://files.test/x", std::nullopt},
        {{{"HTTPS_PROXY", "pac+file:///etc/b.pac"}}, nullptr, "https://files.test/x", "file:///etc/b.pac"},
        {{{"all_proxy", "wpad:"}}, nullptr, "http://files.test/", ""},
        {{{"http_proxy", "pac+http://127.0.0.1:9/a.pac"}, {"no_proxy", "localhost, .files.test"}}, nullptr,
         "http://www.files.test/", std::nullopt},
        {{{"http_proxy", "pac+http://127.0.0.1:9/a.pac"}, {"no_proxy", "files.test"}}, nullptr,
         "http://otherfiles.test/", "http://127.0.0.1:9/a.pac"},
        {{{"http_proxy", "http://127.0.0.1:3128"}, {"XDG_CURRENT_DESKTOP", "KDE"}},
         "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://127.0.0.1:9/k.pac\n", "http://files.test/", std::nullopt},
        {{{"XDG_CURRENT_DESKTOP", "KDE"}}, "[General]\nProxyType=1\n[Proxy Settings]\nProxyType=2\n"
         "Proxy Config Script[$e]= http://127.0.0.1:9/k.pac \n", "http://files.test/", "http://127.0.0.1:9/k.pac"},
        {{{"KDE_FULL_SESSION", "true"}}, "[Proxy Settings]\nProxyType=3\n", "http://files.test/", ""},
        {{{"XDG_CURRENT_DESKTOP", "KDE"}}, "[Proxy Settings]\nProxyType=1\nhttpProxy=http://p:1\n", "http://files.test/",
         std::nullopt},
        {{{"XDG_CURRENT_DESKTOP", "XFCE"}}, "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://127.0.0.1:9/k.pac\n",
         "http://files.test/", std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.url) + " " + row.environment.front().first + "=" + row.environment.front().second);
        for (const auto &[name, value] : row.environment)
            ::setenv(name, value, 1);
        std::remove(kioslaverc.c_str());
        if (row.kde)
            writeTextFile(kioslaverc, row.kde);
        EXPECT_EQ(ZRSystemProxyResolver::scriptNamedBySettings(row.url), row.script);
        for (const auto &[name, value] : row.environment)
            ::unsetenv(name);
    }
    std::remove(kioslaverc.c_str());
}

// The script runner over scripts as a hostile or careless server writes them: the answers in
// order, and no answer at all when the script loops, eats memory, does not compile or answers
// something else than a text.
TEST_F(ProxyTest, scriptsRunApartAndWithinBounds)
{
    ZRSystemProxyResolver resolver(QUORVEL_PAC_RUNNER);
    resolver.setScriptTimeLimit(std::chrono::milliseconds(2500));
    const std::string huge = "'" + std::string(100 * 1024, 'x') + "'";
    struct Row {
        std::string body;
        const char *url;
        std::optional<ZRHTTPRequest::Proxy> first;
        std::size_t count;
    };
    const auto proxy = [](Type type, const char *host, int port) {
        ZRHTTPRequest::Proxy made;
        made.type = type;
        made.host = host;
        made.port = port;
        return made;
    };
    const Row rows[] = {
        {"return 'PROXY 127.0.0.1:3128; SOCKS5 [::1]:1080; DIRECT';", "http://a.test/x", proxy(Type::http, "127.0.0.1", 3128), 3},
        {"return 'DIRECT';", "http://a.test/x", ZRHTTPRequest::Proxy(), 1},
        {"return 'SOCKS localhost';", "http://a.test/x", proxy(Type::socks5h, "localhost", 1080), 1},
        {"return dnsDomainIs(host, '.example.org') && shExpMatch(url, 'http://*.example.org/g?t*') && "
         "localHostOrDomainIs('www', 'www.example.org') && dnsDomainLevels(host) == 2 ? 'HTTPS 127.0.0.1' : 'DIRECT';",
         "http://www.example.org/get", proxy(Type::https, "127.0.0.1", 443), 1},
        {"return isResolvable('localhost') && dnsResolve('localhost') == '127.0.0.1' && isInNet('localhost', "
         "'127.0.0.0', '255.0.0.0') && !isInNet('127.0.0.1', '10.0.0.0', '255.0.0.0') && myIpAddress().split('.')."
         "length == 4 && weekdayRange('SUN', 'SAT') && dateRange(1, 31) && timeRange(0, 24) ? 'SOCKS4 127.0.0.1:1' : 'DIRECT';",
         "http://a.test/", proxy(Type::socks4, "127.0.0.1", 1), 1},
        // An https address's path is not the script's to see.
        {"return url == 'https://[::1]:8443/' ? 'PROXY 127.0.0.1:2' : 'DIRECT';", "https://[::1]:8443/secret?token=1",
         proxy(Type::http, "127.0.0.1", 2), 1},
        {"while (true) {}", "http://a.test/", std::nullopt, 0},
        {"var all = []; while (true) all.push(new Array(100000).join('x') + all.length);", "http://a.test/", std::nullopt, 0},
        {"return 'PROXY ' +", "http://a.test/", std::nullopt, 0},
        {"return 42;", "http://a.test/", std::nullopt, 0},
        {"throw new Error('refused');", "http://a.test/", std::nullopt, 0},
        {"return " + huge + ";", "http://a.test/", std::nullopt, 0},
        {"return 'FTP 127.0.0.1:21; PROXY 127.0.0.1:99999';", "http://a.test/", std::nullopt, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.body.substr(0, 80));
        const auto proxies = resolver.proxiesFromScript(
            "function FindProxyForURL(url, host) {\n" + row.body + "\n}\n", row.url);
        ASSERT_EQ(proxies.has_value(), row.first.has_value());
        if (!proxies)
            continue;
        EXPECT_EQ(proxies->size(), row.count);
        EXPECT_EQ(proxies->front().type, row.first->type);
        EXPECT_EQ(proxies->front().host, row.first->host);
        EXPECT_EQ(proxies->front().port, row.first->port);
    }
    // A script without the function, and a runner that is not there.
    EXPECT_FALSE(resolver.proxiesFromScript("var x = 1;", "http://a.test/"));
    EXPECT_FALSE(ZRSystemProxyResolver("/nonexistent/quorvel-pac-runner").proxiesFromScript(
        "function FindProxyForURL() { return 'DIRECT'; }", "http://a.test/"));
}

// The platform's answers, as a test decides them.
class FixedProxyResolver : public ZRHTTPRequest::ProxyResolver {
public:
    std::optional<std::vector<ZRHTTPRequest::Proxy>> list;
    std::vector<std::string> scripts;
    std::optional<std::vector<ZRHTTPRequest::Proxy>> proxiesForURL(const std::string &) override { return list; }
    // "PROXY host:port" scripts only.
    std::optional<std::vector<ZRHTTPRequest::Proxy>> proxiesFromScript(const std::string &script,
        const std::string &) override
    {
        std::lock_guard lock(mutex);
        scripts.push_back(script);
        const std::size_t at = script.find("PROXY ");
        if (at == std::string::npos)
            return std::nullopt;
        const std::string target = script.substr(at + 6, script.find_first_of("\";", at) - at - 6);
        ZRHTTPRequest::Proxy proxy;
        proxy.host = target.substr(0, target.find(':'));
        proxy.port = std::atoi(target.substr(target.find(':') + 1).c_str());
        return std::vector<ZRHTTPRequest::Proxy>{proxy};
    }
    std::mutex mutex;
};

TEST_F(ProxyTest, proxyScriptsAreFetchedBoundedAndAFailureGoesDirect)
{
    ZRTestProxyDaemon squid(Kind::squid);
    ZR_START_PROXY_OR_SKIP(squid, Kind::squid, false);
    ZRTestNginx nginx(ZRTestNginx::Options{20 * 1024 * 1024, false});
    ZR_START_NGINX_OR_SKIP(nginx);
    const QByteArray script = "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:"
        + QByteArray::number(squid.port()) + "\"; }\n";
    ASSERT_TRUE(nginx.addFile(QStringLiteral("proxy.pac"), script));
    ASSERT_TRUE(nginx.addFile(QStringLiteral("huge.pac"), QByteArray(2 * 1024 * 1024, ' ') + script));
    auto resolver = std::make_shared<FixedProxyResolver>();
    ZRHTTPRequest::setProxyResolver(resolver);
    // One slot: the script's fetch must not wait behind the request that needs it.
    ZRHTTPRequest::sharedQueue().setMaxConcurrentOperationCount(1);

    struct Row {
        const char *script;
        const char *path;
        bool viaProxy;
    };
    for (const Row &row : {Row{"/proxy.pac", "/bytes", true}, Row{"/huge.pac", "/range", false},
             Row{"/missing.pac", "/chunked", false}}) {
        SCOPED_TRACE(row.script);
        ZRHTTPRequest::Proxy automatic;
        automatic.autoConfigurationURL = nginx.httpURLString(row.script);
        resolver->list = std::vector<ZRHTTPRequest::Proxy>{automatic};
        const std::string address = url(std::string(row.path) + "?size=7");
        RecordingDelegate delegate;
        auto request = ZRHTTPRequest::requestWithURL(address);
        ASSERT_TRUE(runToEnd(request, delegate, 20000));
        ASSERT_TRUE(delegate.finished) << errorMessage(request);
        EXPECT_EQ(delegate.body, pattern(7));
        EXPECT_EQ(squid.log().contains(QString::fromStdString(url(row.path))), row.viaProxy) << squid.log().toStdString();
        EXPECT_EQ(ZRHTTPRequest::sharedQueue().maxConcurrentOperationCount(), 1);
    }
    // Only the script within the size limit reached the evaluation.
    EXPECT_EQ(resolver->scripts.size(), 1u);

    // No list at all from the platform: code 6.
    resolver->list.reset();
    RecordingDelegate delegate;
    auto request = ZRHTTPRequest::requestWithURL(url("/bytes?size=3"));
    ASSERT_TRUE(runToEnd(request, delegate));
    EXPECT_EQ(errorCode(request), 6);
    EXPECT_EQ(errorMessage(request), "Unable to obtain information on proxy servers needed for request");
}

TEST(SystemProxyResolver, libproxyAnswersBecomeProxies)
{
    struct Row {
        const char *text;
        bool usable;
        Type type;
        const char *host;
        int port;
        const char *script;
    };
    const Row rows[] = {
        {"direct://", true, Type::http, "", 0, ""},
        {"http://proxy.example:3128", true, Type::http, "proxy.example", 3128, ""},
        {"https://proxy.example", true, Type::https, "proxy.example", 443, ""},
        {"socks://127.0.0.1:1080", true, Type::socks5h, "127.0.0.1", 1080, ""},
        {"socks4://127.0.0.1:9", true, Type::socks4, "127.0.0.1", 9, ""},
        {"socks5://[::1]:1081", true, Type::socks5, "::1", 1081, ""},
        {"pac+http://127.0.0.1/proxy.pac", true, Type::http, "", 0, "http://127.0.0.1/proxy.pac"},
        {"ftp://proxy.example:21", false, Type::http, "", 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        const auto proxy = ZRSystemProxyResolver::proxyFromString(row.text);
        ASSERT_EQ(proxy.has_value(), row.usable);
        if (!proxy)
            continue;
        EXPECT_EQ(proxy->type, row.type);
        EXPECT_EQ(proxy->host, row.host);
        EXPECT_EQ(proxy->port, row.port);
        EXPECT_EQ(proxy->autoConfigurationURL, row.script);
    }
}

} // namespace
