#include "core/text/ZRExtendedAttributes.h"

#include "core/foundation/ZRLog.h"
#include "core/foundation/ZRPropertyList.h"
#include "core/foundation/ZRSystemCalls.h"
#include "core/foundation/ZRUserDefaults.h"
#include "tests/support/ZRTestSupport.h"
#include "tests/unit/text_paths/TextPathsTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/xattr.h>

using namespace ZRExtensions;

namespace
{

QByteArray rawAttribute(const QString &path, const char *name)
{
    char buffer[4096];
    const ssize_t size = ::lgetxattr(QFile::encodeName(path).constData(), name, buffer, sizeof buffer);
    return size < 0 ? QByteArray() : QByteArray(buffer, size);
}

class ExtendedAttributes : public testing::Test
{
protected:
    void SetUp() override
    {
        _path = TextPathsTest::makeFolder(QStringLiteral("xattr")) + QStringLiteral("/file.zip");
        ASSERT_TRUE(ZRTestSupport::writeFile(_path, "data"));
        const char value = '1';
        if (::lsetxattr(QFile::encodeName(_path).constData(), "user.quorvel.probe", &value, 1, 0) != 0) {
            const int code = errno;
            if (code == EOPNOTSUPP || code == ENOTSUP)
                GTEST_SKIP() << "the file system of the test folder refuses user.* attributes: "
                             << std::strerror(code);
            FAIL() << "lsetxattr: " << std::strerror(code);
        }
    }
    void TearDown() override
    {
        ZRUserDefaults::standardUserDefaults().removeObjectForKey(
            QString::fromLatin1(ZRStoreSourceURLInSpotlightCommentKey));
    }

    QString _path;
};

} // namespace

TEST_F(ExtendedAttributes, RoundTripInTheUserNamespace)
{
    setData(_path, QByteArray("raw\0bytes", 9), QStringLiteral("com.example.raw"));
    EXPECT_EQ(dataForExtendedFileAttribute(_path, QStringLiteral("com.example.raw")),
              QByteArray("raw\0bytes", 9));
    EXPECT_EQ(rawAttribute(_path, "user.com.example.raw"), QByteArray("raw\0bytes", 9));
    // A name already in the user namespace is not prefixed twice.
    setData(_path, "x", QStringLiteral("user.custom"));
    EXPECT_EQ(rawAttribute(_path, "user.custom"), QByteArray("x"));

    const QVariantMap value{{QStringLiteral("list"), QStringList{QStringLiteral("a"), QStringLiteral("b")}},
                            {QStringLiteral("number"), qint64(-3)}};
    setValue(_path, value, QStringLiteral("com.example.value"));
    EXPECT_TRUE(rawAttribute(_path, "user.com.example.value").startsWith("bplist00"));
    EXPECT_EQ(valueForExtendedFileAttribute(_path, QStringLiteral("com.example.value"))
                  .toMap()
                  .value(QStringLiteral("number"))
                  .toLongLong(),
              -3);

    setFractionCompleted(_path, QStringLiteral("0.42"));
    EXPECT_EQ(rawAttribute(_path, "user.com.apple.progress.fractionCompleted"), QByteArray("0.42"));

    // Absent, unnamed, undecodable and missing all read as nothing; writes to a missing file do nothing.
    EXPECT_TRUE(dataForExtendedFileAttribute(_path, QStringLiteral("com.example.absent")).isNull());
    EXPECT_TRUE(dataForExtendedFileAttribute(_path, QString()).isNull());
    EXPECT_FALSE(valueForExtendedFileAttribute(_path, QStringLiteral("com.example.raw")).isValid());
    const QString missing = _path + QStringLiteral(".missing");
    setData(missing, "x", QStringLiteral("com.example.raw"));
    setSourceURLStrings(missing, {QStringLiteral("http://x/")});
    EXPECT_FALSE(QFile::exists(missing));
    EXPECT_TRUE(dataForExtendedFileAttribute(missing, QStringLiteral("com.example.raw")).isNull());
}

TEST_F(ExtendedAttributes, SourceAddressesWithoutCredentials)
{
    ZRUserDefaults::standardUserDefaults().setBool(
        true, QString::fromLatin1(ZRStoreSourceURLInSpotlightCommentKey));
    setSourceURLStrings(_path, {QStringLiteral("http://ann:secret@files.example/a.zip"),
                                QStringLiteral("https://www.example/page?from=ann@example")});

    const QStringList expected = {QStringLiteral("http://files.example/a.zip"),
                                  QStringLiteral("https://www.example/page?from=ann@example")};
    EXPECT_EQ(
        valueForExtendedFileAttribute(_path, QString::fromLatin1(ZRWhereFromsAttributeName)).toStringList(),
        expected);
    EXPECT_EQ(rawAttribute(_path, "user.xdg.origin.url"), QByteArray("http://files.example/a.zip"));
    EXPECT_EQ(
        valueForExtendedFileAttribute(_path, QString::fromLatin1(ZRFinderCommentAttributeName)).toString(),
        expected.join(QStringLiteral(", ")));
    EXPECT_EQ(rawAttribute(_path, "user.xdg.comment"), expected.join(QStringLiteral(", ")).toUtf8());
    for (const char *name : {"user.com.apple.metadata:kMDItemWhereFroms", "user.xdg.origin.url",
                             "user.xdg.comment", "user.com.apple.metadata:kMDItemFinderComment"})
        EXPECT_FALSE(rawAttribute(_path, name).contains("secret")) << name;
}

TEST_F(ExtendedAttributes, NoCommentUnlessAsked)
{
    setSourceURLStrings(_path, {QStringLiteral("http://x/a.zip")});
    EXPECT_EQ(rawAttribute(_path, "user.xdg.origin.url"), QByteArray("http://x/a.zip"));
    EXPECT_TRUE(rawAttribute(_path, "user.xdg.comment").isNull());
    setSpotlightComment(_path, QStringLiteral("caf\u00e9"));
    EXPECT_EQ(rawAttribute(_path, "user.xdg.comment"), QStringLiteral("caf\u00e9").toUtf8());
}

TEST_F(ExtendedAttributes, FailingWritesAreSilent)
{
    ZRUserDefaults::standardUserDefaults().setBool(true, QString::fromLatin1(ZRDebugLogKey));
    QStringList lines;
    ZRLogSetHandler([&](const QString &line) { lines << line; });
    {
        ZRSystemCallsOverride restore;
        ZRSystem().lsetxattr = [](const char *, const char *, const void *, size_t, int) -> int {
            errno = ENOSPC;
            return -1;
        };
        setSourceURLStrings(_path, {QStringLiteral("http://x/a.zip")});
        setFractionCompleted(_path, QStringLiteral("1"));
        ZRSystem().lgetxattr = [](const char *, const char *, void *, size_t) -> ssize_t {
            errno = EIO;
            return -1;
        };
        EXPECT_TRUE(dataForExtendedFileAttribute(_path, QStringLiteral("quorvel.probe")).isNull());
    }
    ZRLogSetHandler({});
    ZRUserDefaults::standardUserDefaults().removeObjectForKey(QString::fromLatin1(ZRDebugLogKey));
    EXPECT_TRUE(rawAttribute(_path, "user.xdg.origin.url").isNull());
    EXPECT_TRUE(rawAttribute(_path, "user.com.apple.progress.fractionCompleted").isNull());
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().contains(QStringLiteral("cannot set extended attribute")))
        << lines.first().toStdString();
    // After the seam is restored, reads work again.
    EXPECT_EQ(dataForExtendedFileAttribute(_path, QStringLiteral("quorvel.probe")), QByteArray("1"));
}

TEST(ExtendedAttributeAddresses, RemovingCredentials)
{
    const std::pair<const char *, const char *> rows[] = {
        {"http://user:pass@host/", "http://host/"},
        {"https://u@h:8080/p?q=a@b#f@g", "https://h:8080/p?q=a@b#f@g"},
        {"ftp://a:p@ss@host", "ftp://host"},
        {"http://host/a@b", "http://host/a@b"},
        {"http://host?x=a@b", "http://host?x=a@b"},
        {"http://host", "http://host"},
        {"no address @ all", "no address @ all"},
        {"x?u=a://b@c/", "x?u=a://b@c/"},
        {"", ""},
    };
    for (const auto &[input, expected] : rows)
        EXPECT_EQ(stringByRemovingURLCredentials(QString::fromUtf8(input)), QString::fromUtf8(expected))
            << input;
}
