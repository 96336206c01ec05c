// Proxies: squid asking for Basic proxy credentials (407, for plain requests and for tunnels),
// dante's SOCKS with names only the proxy can resolve, the system settings through libproxy, and
// proxy scripts fetched by the engine.
#include "HTTPTestSupport.h"

#include "app/platform/ZRSystemProxyResolver.h"
#include "core/http/ZRHTTPAuthentication.h"
#include "tests/support/ZRTestNginx.h"
#include "tests/support/ZRTestProxyDaemons.h"

#include <cstdlib>
#include <mutex>

namespace {

using Kind = ZRTestProxyDaemon::Kind;
using Type = ZRHTTPRequest::ProxyType;

std::string pattern(int size)
{
    return ZRTestScriptedServer::patternBytes(0, size).toStdString();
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
        for (const char *name : {"http_proxy", "https_proxy", "no_proxy"})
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

TEST_F(ProxyTest, aProxyScriptNamedByTheSystemSettingsPicksTheProxy)
{
    ZRTestProxyDaemon squid(Kind::squid);
    ZR_START_PROXY_OR_SKIP(squid, Kind::squid, false);
    ZRTestNginx nginx(ZRTestNginx::Options{20 * 1024 * 1024, false});
    ZR_START_NGINX_OR_SKIP(nginx);
    ASSERT_TRUE(nginx.addFile(QStringLiteral("proxy.pac"),
        "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:" + QByteArray::number(squid.port()) + "\"; }\n"));
    ::setenv("http_proxy", ("pac+" + nginx.httpURLString("/proxy.pac")).c_str(), 1);
    auto resolver = std::make_shared<ZRSystemProxyResolver>();
    const auto proxies = resolver->proxiesForURL(url("/bytes"));
    if (!proxies || proxies->empty() || proxies->front().host.empty())
        GTEST_SKIP() << "libproxy evaluates no proxy scripts here (libproxy1-plugin-webkit)";
    ZRHTTPRequest::setProxyResolver(resolver);
    RecordingDelegate delegate;
    auto request = ZRHTTPRequest::requestWithURL(url("/bytes?size=9"));
    ASSERT_TRUE(runToEnd(request, delegate, 20000));
    ASSERT_TRUE(delegate.finished) << errorMessage(request);
    EXPECT_EQ(delegate.body, pattern(9));
    EXPECT_TRUE(squid.log().contains(QString::fromStdString(url("/bytes")))) << squid.log().toStdString();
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
