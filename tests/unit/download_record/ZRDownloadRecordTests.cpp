// The download record: creation, derived values, status texts, the archive dictionary, files and
// the commands that change a download's state.
#include "tests/support/ZRScopedDefaults.h"
#include "tests/support/ZRTestDownloadManager.h"

#include "core/foundation/ZRPaths.h"
#include "core/foundation/ZRPropertyList.h"
#include "core/text/ZRCollectionExtensions.h"
#include "core/text/ZRFileBookmark.h"
#include "core/text/ZRPathExtensions.h"
#include "tests/support/ZRTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

ZRDownloadPtr makeDownload(const QString &address, bool addToQueue = false)
{
    ZRDownloadPtr download = ZRDownload::downloadWithURLString(address, addToQueue);
    EXPECT_TRUE(download) << address.toStdString();
    return download;
}

QString homeFolder()
{
    return QDir::homePath();
}

} // namespace

TEST(DownloadRecord, CreationQueuesOrLeavesPending)
{
    ZRRecordingDownloadManager manager;
    ASSERT_TRUE(ZRTestSupport::waitUntil([] { return !ZRDownload::isSchedulingPassPending(); }, 3000));

    ZRDownloadPtr pending = makeDownload(QStringLiteral("http://example.com/a.zip"), false);
    EXPECT_EQ(pending->status(), ZRDownloadStatusPaused);
    EXPECT_EQ(pending->statusDescriptionWithLiveDetails(true), QStringLiteral("Pending"));
    EXPECT_EQ(manager.invalidations, 0);
    EXPECT_FALSE(ZRDownload::isSchedulingPassPending());
    // The date added is recorded at once, so it survives in the archive.
    EXPECT_TRUE(pending->userSettings().contains(ZRDownloadKeys::Date));

    ZRDownloadPtr queued = makeDownload(QStringLiteral("http://example.com/b.zip"), true);
    EXPECT_EQ(queued->status(), ZRDownloadStatusQueued);
    EXPECT_EQ(manager.invalidations, 1);
    EXPECT_TRUE(ZRDownload::isSchedulingPassPending());
    // Several requests in one turn of the event loop give one pass.
    ZRDownloadPtr another = makeDownload(QStringLiteral("http://example.com/c.zip"), true);
    EXPECT_TRUE(ZRTestSupport::waitUntil([] { return !ZRDownload::isSchedulingPassPending(); }, 1000));

    EXPECT_FALSE(ZRDownload::downloadWithURLString(QString(), true));
    EXPECT_FALSE(ZRDownload::downloadWithURLString(QStringLiteral("http://exa mple.com/"), true));
    EXPECT_FALSE(ZRDownload::downloadWithURL(QUrl(), false));
}

TEST(DownloadRecord, SchedulingPassWaitsForModalWindow)
{
    ZRRecordingDownloadManager manager;
    ASSERT_TRUE(ZRTestSupport::waitUntil([] { return !ZRDownload::isSchedulingPassPending(); }, 3000));
    manager.showsModalWindow = true;
    ZRDownloadPtr queued = makeDownload(QStringLiteral("http://example.com/b.zip"), true);
    ZRTestSupport::processEventsFor(200);
    EXPECT_TRUE(ZRDownload::isSchedulingPassPending());
    manager.showsModalWindow = false;
    EXPECT_TRUE(ZRTestSupport::waitUntil([] { return !ZRDownload::isSchedulingPassPending(); }, 2500));
}

TEST(DownloadRecord, QueueRelevantHost)
{
    const std::pair<const char *, const char *> rows[] = {
        {"http://a.b.example.com/x", "example.com"},
        {"http://WWW.Example.COM/x", "example.com"},
        {"http://example.com/x", "example.com"},
        {"http://192.168.10.20/x", "192.168.10.20"},
        {"http://localhost:8080/x", "localhost"},
        {"http://[::1]:8080/x", "::1"},
        {"https://dl2.mirror3.example.org/file", "example.org"},
        {"file:///tmp/file.zip", ""},
    };
    for (const auto &[address, host] : rows) {
        ZRDownloadPtr download = makeDownload(QString::fromUtf8(address));
        EXPECT_EQ(download->queueRelevantHost(), QString::fromUtf8(host)) << address;
    }

    // The cache follows a new address.
    ZRDownloadPtr download = makeDownload(QStringLiteral("http://a.one.com/"));
    EXPECT_EQ(download->queueRelevantHost(), QStringLiteral("one.com"));
    download->setURL(QUrl(QStringLiteral("http://b.two.com/")));
    EXPECT_EQ(download->queueRelevantHost(), QStringLiteral("two.com"));
}

TEST(DownloadRecord, LocationKey)
{
    const std::pair<const char *, const char *> rows[] = {
        {"http://www.example.com/file.zip", "example.com/file.zip"},
        {"http://example.com/file.zip", "example.com/file.zip"},
        {"https://www.example.com/file.zip", "https://www.example.com/file.zip"},
        {"http://www.x", "x"},
        // Nothing would be left after "www.".
        {"http://www.", "www."},
        {"ftp://example.com/a", "ftp://example.com/a"},
        // Shown in the list and in log lines: credentials stay out.
        {"http://ann:secret@www.example.com/f.zip", "example.com/f.zip"},
        {"https://ann@example.com/f.zip", "https://example.com/f.zip"},
    };
    for (const auto &[address, key] : rows) {
        ZRDownloadPtr download = makeDownload(QString::fromUtf8(address));
        EXPECT_EQ(download->locationKey(), QString::fromUtf8(key)) << address;
    }

    // A finished file is located by its path, with the home folder as "~".
    ZRDownloadPtr file = ZRDownload::downloadWithURL(QUrl::fromLocalFile(homeFolder() + QStringLiteral("/Downloads/f.zip")), false);
    EXPECT_EQ(file->locationKey(), QStringLiteral("~/Downloads/f.zip"));
    EXPECT_EQ(file->description().left(31), QStringLiteral("<ZRDownload: ~/Downloads/f.zip "));
}

TEST(DownloadRecord, Names)
{
    ZRDownloadPtr download = makeDownload(QStringLiteral("http://example.com/files/Archive%20Part.zip?token=1"));
    EXPECT_EQ(download->name(), QStringLiteral("Archive Part.zip"));

    const std::pair<const char *, const char *> rows[] = {
        // Split archives delivered with one ".zip" too many keep their part number as extension.
        {"Backup.zip.001.zip", "Backup.zip.001"},
        {"Backup.zip.001", "Backup.zip.001"},
        {"Backup.zip.002.zip", "Backup.zip.002.zip"},
        {"report.pdf?session=abc", "report.pdf"},
        {"plain", "plain"},
    };
    for (const auto &[given, stored] : rows) {
        download->setName(QString::fromUtf8(given));
        EXPECT_EQ(download->userSettings().value(ZRDownloadKeys::Name).toString(), QString::fromUtf8(stored)) << given;
        EXPECT_EQ(download->name(), QString::fromUtf8(stored)) << given;
    }

    // An empty name gives the address's name back.
    download->setName(QString());
    EXPECT_FALSE(download->userSettings().contains(ZRDownloadKeys::Name));
    EXPECT_EQ(download->name(), QStringLiteral("Archive Part.zip"));

    // A finished file without a stored name is named by its path.
    ZRDownloadPtr file = ZRDownload::downloadWithURL(QUrl::fromLocalFile(QStringLiteral("/srv/data/Movie 2.mkv")), false);
    EXPECT_EQ(file->name(), QStringLiteral("Movie 2.mkv"));

    // Sorting leaves out a leading article.
    download->setName(QStringLiteral("The Tool.zip"));
    EXPECT_EQ(download->sortName(), QStringLiteral("Tool.zip"));
}

TEST(DownloadRecord, DisplayNamesHonourPrivateDownloading)
{
    ZRDownloadPtr download = makeDownload(QStringLiteral("http://www.example.com/pub/Installer-2.5.1.dmg"));
    EXPECT_EQ(download->displayName(), QStringLiteral("Installer-2.5.1.dmg"));
    EXPECT_FALSE(download->icon().isNull());
    {
        ZRScopedDefaults locations({{ZRDownloadDefaultsKeys::DisplayLocationsAsNames, true}});
        EXPECT_EQ(download->displayName(), QStringLiteral("example.com/pub/Installer-2.5.1.dmg"));
    }
    {
        ZRScopedDefaults privately({{ZRDownloadDefaultsKeys::PrivateDownloading, true},
                                    {ZRDownloadDefaultsKeys::DisplayLocationsAsNames, true}});
        EXPECT_EQ(download->displayName(), QString::fromUtf8("I…2·5·1"));
        EXPECT_TRUE(download->icon().isNull());
        {
            // Switching the preference shows at once, without waiting for the cache to be dropped.
            ZRScopedDefaults extensions({{ZRDownloadDefaultsKeys::PrivateDownloadingPreservesExtensions, true}});
            EXPECT_EQ(download->displayName(), QString::fromUtf8("I…2·5·1.dmg"));
            EXPECT_FALSE(download->icon().isNull());
        }
        ZRScopedDefaults prefix({{ZRDownloadDefaultsKeys::PrivateDownloadingAddsGenericPrefix, true}});
        EXPECT_EQ(download->displayName(), QString::fromUtf8("File \"I…2·5·1\""));
    }
    EXPECT_EQ(download->displayName(), QStringLiteral("Installer-2.5.1.dmg"));
}

TEST(DownloadRecord, StatusTexts)
{
    ZRRecordingDownloadManager manager;
    struct Row {
        ZRDownloadStatus status;
        QVariantMap settings;
        bool interrupted;
        const char *text;
    };
    const Row rows[] = {
        {ZRDownloadStatusPaused, {}, false, "Pending"},
        {ZRDownloadStatusPaused, {{ZRDownloadKeys::ResponseURL, QStringLiteral("http://x/")}}, false, "Paused"},
        {ZRDownloadStatusPaused, {{ZRDownloadKeys::ResponseURL, QStringLiteral("http://x/")}}, true, "Interrupted"},
        // Interrupted only shows for a transfer that had begun.
        {ZRDownloadStatusPaused, {}, true, "Pending"},
        {ZRDownloadStatusQueued, {}, false, "Waiting"},
        {ZRDownloadStatusDownloading, {}, false, "Downloading: 0%"},
        // A download that has just completed.
        {ZRDownloadStatusComplete, {}, false, "Complete — just now"},
        {ZRDownloadStatusAborted, {}, false, "Aborted"},
        {ZRDownloadStatusAborted, {{ZRDownloadKeys::StatusCode, qint64(404)}}, false, "Aborted — 404"},
    };
    for (const Row &row : rows) {
        ZRDownloadPtr download = makeDownload(QStringLiteral("http://example.com/a.zip"));
        download->setStatus(row.status);
        download->setInterrupted(row.interrupted);
        for (auto it = row.settings.cbegin(); it != row.settings.cend(); ++it)
            download->userSettings().insert(it.key(), it.value());
        EXPECT_EQ(download->statusDescriptionWithLiveDetails(false), QString::fromUtf8(row.text)) << row.text;
    }
    // The done date that an earlier run recorded.
    ZRDownloadPtr finished = makeDownload(QStringLiteral("http://example.com/a.zip"));
    finished->setStatus(ZRDownloadStatusComplete);
    ZRExtensions::archiveObject(finished->userSettings(), QDateTime::currentDateTimeUtc().addSecs(-200),
                                ZRDownloadKeys::Done);
    EXPECT_EQ(finished->statusDescriptionWithLiveDetails(false), QStringLiteral("Complete — 3 minutes ago"));

    // Live details: the progress text while downloading; the queue position once several wait.
    ZRDownloadPtr downloading = makeDownload(QStringLiteral("http://example.com/a.zip"));
    downloading->setStatus(ZRDownloadStatusDownloading);
    EXPECT_EQ(downloading->statusDescriptionWithLiveDetails(true), QStringLiteral("Connecting..."));
    manager.downloads = {makeDownload(QStringLiteral("http://a.com/1"), true), makeDownload(QStringLiteral("http://a.com/2"), true)};
    EXPECT_EQ(manager.downloads[0]->statusDescriptionWithLiveDetails(true), QStringLiteral("Waiting: #1"));
    EXPECT_EQ(manager.downloads[1]->statusDescriptionWithLiveDetails(true), QStringLiteral("Waiting: #2"));
    manager.downloads.pop_back();
    ZRDownload::invalidateQueuedAndDownloadingDownloads();
    EXPECT_EQ(manager.downloads[0]->statusDescriptionWithLiveDetails(true), QStringLiteral("Waiting"));
}

TEST(DownloadRecord, ArchiveDictionary)
{
    ZRDownloadPtr download = makeDownload(QStringLiteral("http://example.com/a.zip"));
    download->userSettings().insert(ZRDownloadKeys::DownloadPageTitle, QStringLiteral("Downloads page"));
    download->userSettings().insert(ZRDownloadKeys::Referer, QStringLiteral("http://example.com/"));
    download->setIntermediateDownloadTargetPath(homeFolder() + QStringLiteral("/Downloads/a.zip"));

    // No server has answered: nothing on disk is worth finding again.
    QVariantMap archive = download->userSettingsArchiveWithPausedStatus(true, false);
    EXPECT_EQ(archive.value(ZRDownloadKeys::URL).toString(), QStringLiteral("http://example.com/a.zip"));
    EXPECT_EQ(archive.value(ZRDownloadKeys::Paused), QVariant(true));
    EXPECT_EQ(archive.value(ZRDownloadKeys::Referer).toString(), QStringLiteral("http://example.com/"));
    EXPECT_FALSE(archive.contains(ZRDownloadKeys::ResumePath));
    EXPECT_FALSE(archive.contains(ZRDownloadKeys::DownloadPageTitle));
    EXPECT_FALSE(archive.contains(ZRDownloadKeys::StatusCode));

    download->userSettings().insert(ZRDownloadKeys::ResponseURL, QStringLiteral("http://cdn.example.com/a.zip"));
    download->userSettings().insert(ZRDownloadKeys::StatusCode, qint64(200));
    archive = download->userSettingsArchiveWithPausedStatus(false, false);
    EXPECT_EQ(archive.value(ZRDownloadKeys::Paused), QVariant(false));
    EXPECT_EQ(archive.value(ZRDownloadKeys::ResumePath).toString(), QStringLiteral("~/Downloads/a.zip"));
    EXPECT_EQ(archive.value(ZRDownloadKeys::StatusCode).toLongLong(), 200);
    EXPECT_FALSE(archive.contains(ZRDownloadKeys::DownloadPageTitle));

    // Unknown keys are ignored, missing ones stay absent, the controller's own keys stay out.
    ZRDownloadPtr restored = makeDownload(QStringLiteral("http://example.com/a.zip"));
    restored->userSettings().clear();
    QVariantMap foreign = archive;
    foreign.insert(QStringLiteral("Something Else"), 1);
    restored->userSettingsFromArchive(foreign);
    EXPECT_FALSE(restored->userSettings().contains(QStringLiteral("Something Else")));
    EXPECT_FALSE(restored->userSettings().contains(ZRDownloadKeys::URL));
    EXPECT_FALSE(restored->userSettings().contains(ZRDownloadKeys::Paused));
    EXPECT_FALSE(restored->userSettings().contains(ZRDownloadKeys::ResumePath));
    EXPECT_FALSE(restored->userSettings().contains(ZRDownloadKeys::Name));
}

TEST(DownloadRecord, ArchiveRoundTripOfEverySettingThroughTheQueueFile)
{
    ZRDownloadPtr download = makeDownload(QStringLiteral("http://example.com/big.iso"));
    QVariantMap &settings = download->userSettings();
    const QVariantMap request = {
        {ZRDownloadKeys::RequestMethod, QStringLiteral("POST")},
        {ZRDownloadKeys::RequestBody, QByteArray("a=1&b=\0x", 8)},
        {ZRDownloadKeys::RequestAllHeaderFields, QVariantMap{{QStringLiteral("Cookie"), QStringLiteral("k=v")}}},
        {ZRDownloadKeys::RequestPartialHeaderFields, QVariantMap{{QStringLiteral("X-A"), QStringLiteral("1")}}},
    };
    const QVariantList workers = {
        QVariantMap{{ZRDownloadKeys::AccelerationWorkerTarget, QStringLiteral("/d/big.iso.quorvel-xf-1")},
                    {ZRDownloadKeys::AccelerationWorkerStart, qint64(3000000000)},
                    {ZRDownloadKeys::AccelerationWorkerEnd, qint64(5999999999)}},
    };
    settings.insert(ZRDownloadKeys::OriginalURL, QStringLiteral("http://example.com/page"));
    settings.insert(ZRDownloadKeys::ResponseURL, QStringLiteral("http://cdn.example.com/big.iso"));
    settings.insert(ZRDownloadKeys::StatusCode, qint64(206));
    settings.insert(ZRDownloadKeys::Name, QStringLiteral("big.iso"));
    download->doneDate();
    settings.insert(ZRDownloadKeys::Alias, QByteArray("ZRFB\x01rest", 9));
    settings.insert(ZRDownloadKeys::DownloadFile, QStringLiteral("~/Images/big.iso"));
    settings.insert(ZRDownloadKeys::DownloadFolder, QStringLiteral("~/Images"));
    settings.insert(ZRDownloadKeys::Referer, QStringLiteral("http://example.com/"));
    settings.insert(ZRDownloadKeys::Request, request);
    settings.insert(ZRDownloadKeys::RangesDisabled, false);
    settings.insert(ZRDownloadKeys::AccelerationFailed, true);
    settings.insert(ZRDownloadKeys::AccelerationWorkers, workers);
    settings.insert(ZRDownloadKeys::DownloadPageTitle, QStringLiteral("not kept"));
    const QDateTime added = download->date();
    const QString intermediate = homeFolder() + QStringLiteral("/Images/big.iso");
    download->setIntermediateDownloadTargetPath(intermediate);

    // Through the queue file, as the controller stores it.
    const QString queuePath = ZRDownload::queueArchivePath();
    ASSERT_TRUE(ZRPropertyList::writePropertyListToFile(QVariantList{download->userSettingsArchiveWithPausedStatus(true, true)}, queuePath));
    const std::optional<QVariant> read = ZRPropertyList::propertyListWithContentsOfFile(queuePath);
    ASSERT_TRUE(read);
    const QVariantMap archive = read->toList().value(0).toMap();

    ZRDownloadPtr restored = ZRDownload::downloadWithArchive(archive, false);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->URL(), download->URL());
    EXPECT_EQ(restored->status(), ZRDownloadStatusPaused);
    EXPECT_EQ(restored->intermediateDownloadTargetPath(), intermediate);

    QVariantMap expected = settings;
    expected.remove(ZRDownloadKeys::DownloadPageTitle);
    // Until the download completes its first address is the archived "URL" itself.
    expected.remove(ZRDownloadKeys::OriginalURL);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        EXPECT_EQ(restored->userSettings().value(it.key()), it.value()) << it.key().toStdString();
    EXPECT_EQ(restored->userSettings().size(), expected.size());
    // The stored form keeps dates to the millisecond.
    EXPECT_LE(std::abs(restored->date().msecsTo(added)), 1);
    EXPECT_LE(std::abs(restored->doneDate().msecsTo(download->doneDate())), 1);
    EXPECT_EQ(restored->name(), QStringLiteral("big.iso"));
    QFile::remove(queuePath);

    // Elements without a usable address give no download.
    EXPECT_FALSE(ZRDownload::downloadWithArchive({}, false));
    EXPECT_FALSE(ZRDownload::downloadWithArchive({{ZRDownloadKeys::URL, QVariantList{1, 2}}}, false));
}

TEST(DownloadRecord, MetadataFileInDownloadBundle)
{
    const QString bundle = homeFolder() + QStringLiteral("/Downloads/a.zip.Quorvel");
    ASSERT_TRUE(QDir().mkpath(bundle));
    const QString metadataPath = bundle + QStringLiteral("/Archive.quorvelinfo");

    ZRDownloadPtr download = makeDownload(QStringLiteral("http://example.com/a.zip"));
    download->setIntermediateDownloadTargetPath(bundle + QStringLiteral("/a.zip"));
    download->userSettings().insert(ZRDownloadKeys::ResponseURL, QStringLiteral("http://example.com/a.zip"));
    download->userSettings().insert(ZRDownloadKeys::StatusCode, qint64(200));
    EXPECT_EQ(download->downloadContainerPath(), bundle);

    download->userSettingsArchiveWithPausedStatus(false, false);
    EXPECT_FALSE(QFile::exists(metadataPath));

    download->userSettingsArchiveWithPausedStatus(false, true);
    const std::optional<QVariant> written = ZRPropertyList::propertyListWithContentsOfFile(metadataPath);
    ASSERT_TRUE(written);
    const QVariantMap metadata = written->toMap();
    EXPECT_EQ(metadata.value(ZRDownloadKeys::URL).toString(), QStringLiteral("http://example.com/a.zip"));
    EXPECT_EQ(metadata.value(ZRDownloadKeys::ResumePath).toString(), QStringLiteral("~/Downloads/a.zip.Quorvel/a.zip"));
    EXPECT_FALSE(metadata.contains(ZRDownloadKeys::StatusCode));

    // Every save of the queue asks for it; it is written again only when what it says changed (a
    // new file takes the place of the old one), or when it went.
    const auto fileIdentity = [&] {
        struct stat info = {};
        return ::stat(QFile::encodeName(metadataPath).constData(), &info) == 0 ? qint64(info.st_ino) : qint64(-1);
    };
    const qint64 writtenOnce = fileIdentity();
    download->userSettingsArchiveWithPausedStatus(false, true);
    EXPECT_EQ(fileIdentity(), writtenOnce);
    download->userSettings().insert(ZRDownloadKeys::Name, QStringLiteral("a.zip"));
    download->userSettingsArchiveWithPausedStatus(false, true);
    EXPECT_NE(fileIdentity(), writtenOnce);
    QFile::remove(metadataPath);
    download->userSettingsArchiveWithPausedStatus(false, true);
    EXPECT_TRUE(QFile::exists(metadataPath));

    // An intermediate file outside a bundle has no metadata file.
    ZRDownloadPtr plain = makeDownload(QStringLiteral("http://example.com/b.zip"));
    plain->setIntermediateDownloadTargetPath(homeFolder() + QStringLiteral("/Downloads/b.zip"));
    plain->userSettings().insert(ZRDownloadKeys::ResponseURL, QStringLiteral("http://example.com/b.zip"));
    plain->userSettingsArchiveWithPausedStatus(false, true);
    EXPECT_TRUE(plain->downloadContainerPath().isEmpty());
    EXPECT_FALSE(QFile::exists(homeFolder() + QStringLiteral("/Downloads/Archive.quorvelinfo")));

    // Removing the download deletes the intermediate file and the bundle that only held metadata.
    ZRTestSupport::writeFile(bundle + QStringLiteral("/a.zip"), "partial");
    download->remove();
    EXPECT_EQ(download->status(), ZRDownloadStatusAborted);
    EXPECT_FALSE(QFileInfo::exists(bundle));
}

TEST(DownloadRecord, FilePathFollowsBookmark)
{
    const QString folder = homeFolder() + QStringLiteral("/Finished");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString original = folder + QStringLiteral("/movie.mkv");
    const QString renamed = folder + QStringLiteral("/movie (watched).mkv");
    ASSERT_TRUE(ZRTestSupport::writeFile(original, "data"));

    ZRDownloadPtr download = ZRDownload::downloadWithURL(QUrl::fromLocalFile(original), false);
    download->setStatus(ZRDownloadStatusComplete);
    download->userSettings().insert(ZRDownloadKeys::Alias, ZRFileBookmark::bookmarkDataWithPath(original));
    EXPECT_EQ(download->path(), original);
    EXPECT_TRUE(download->fileExists());

    ASSERT_TRUE(QFile::rename(original, renamed));
    EXPECT_EQ(download->path(), renamed);
    EXPECT_EQ(download->URL(), QUrl::fromLocalFile(renamed));
    EXPECT_EQ(download->name(), QStringLiteral("movie (watched).mkv"));
    EXPECT_EQ(download->pathToReveal(), renamed);

    // Gone for good on a present volume: the bookmark is dropped.
    ASSERT_TRUE(QFile::remove(renamed));
    EXPECT_EQ(download->path(), renamed);
    EXPECT_TRUE(download->userSettings().contains(ZRDownloadKeys::Alias));
    EXPECT_FALSE(download->fileExists());
    EXPECT_FALSE(download->userSettings().contains(ZRDownloadKeys::Alias));
    EXPECT_TRUE(download->pathToReveal().isEmpty());
    EXPECT_FALSE(download->canPerformActionWithIndex(1));

    // Web addresses have no file path.
    EXPECT_TRUE(makeDownload(QStringLiteral("http://example.com/a"))->path().isEmpty());
}

TEST(DownloadRecord, BookmarkOfFileOnUnmountedVolumeIsKept)
{
    const QString root = ZRTestSupport::sandboxRoot() + QStringLiteral("/media");
    const QString volume = root + QStringLiteral("/Disk");
    ASSERT_TRUE(QDir().mkpath(volume));
    const QString file = volume + QStringLiteral("/film.mkv");
    ASSERT_TRUE(ZRTestSupport::writeFile(file, "data"));
    const QByteArray alias = ZRFileBookmark::bookmarkDataWithPath(file);
    ASSERT_FALSE(alias.isEmpty());
    ASSERT_TRUE(QFile::remove(file));
    // The disk goes away, and its mount folder with it.
    ASSERT_TRUE(QDir().rmdir(volume));

    ZRExtensions::setVolumeRootsForTesting({root}, [](const QString &) { return false; });
    ZRDownloadPtr download = ZRDownload::downloadWithURL(QUrl::fromLocalFile(file), false);
    download->userSettings().insert(ZRDownloadKeys::Alias, alias);
    EXPECT_FALSE(download->fileExists());
    EXPECT_TRUE(download->userSettings().contains(ZRDownloadKeys::Alias));
    ZRExtensions::setVolumeRootsForTesting({});
}

TEST(DownloadRecord, RowActionsAndCommands)
{
    ZRRecordingDownloadManager manager;
    ZRDownloadPtr download = makeDownload(QStringLiteral("http://example.com/a.zip"));
    manager.downloads = {download};

    EXPECT_TRUE(download->canPerformActionWithIndex(1));
    EXPECT_TRUE(download->canPerformActionWithIndex(2));
    EXPECT_FALSE(download->canPerformActionWithIndex(0));
    EXPECT_FALSE(download->canPerformActionWithIndex(3));

    // Resume, then pause again through the same button.
    download->setInterrupted(true);
    download->performActionWithIndex(1);
    EXPECT_EQ(download->status(), ZRDownloadStatusQueued);
    EXPECT_FALSE(download->isInterrupted());
    download->performActionWithIndex(1);
    EXPECT_EQ(download->status(), ZRDownloadStatusPaused);
    EXPECT_EQ(manager.decrements, 1);

    // Queueing acts only on paused downloads; pausing only on waiting or downloading ones.
    download->setStatus(ZRDownloadStatusComplete);
    download->addToQueue();
    EXPECT_EQ(download->status(), ZRDownloadStatusComplete);
    download->pause();
    EXPECT_EQ(download->status(), ZRDownloadStatusComplete);
    // A finished download whose file is not there has nothing to show.
    EXPECT_FALSE(download->canPerformActionWithIndex(1));
    download->performActionWithIndex(1);
    EXPECT_EQ(manager.beeps, 1);

    download->copyOriginalURL();
    EXPECT_EQ(manager.pasteboardText, QStringLiteral("http://example.com/a.zip"));
    EXPECT_EQ(manager.pasteboardURLs, QList<QUrl>{QUrl(QStringLiteral("http://example.com/a.zip"))});
    download->copyPath();
    EXPECT_EQ(manager.beeps, 2);

    // Removing a waiting download aborts it and starts its vanishing.
    download->setStatus(ZRDownloadStatusQueued);
    download->performActionWithIndex(2);
    EXPECT_EQ(download->status(), ZRDownloadStatusAborted);
    EXPECT_TRUE(download->isBeingRemoved());
    EXPECT_EQ(manager.decrements, 2);
    EXPECT_EQ(manager.vanishRequests, 1);
    download->performActionWithIndex(1);
    EXPECT_EQ(manager.beeps, 3);
}

TEST(DownloadRecord, RemoveIntermediateFiles)
{
    const QString support = ZRApplicationSupportFolderPath();
    ASSERT_TRUE(ZRTestSupport::writeFile(support + QStringLiteral("/Downloads/x.part"), "x"));
    ASSERT_TRUE(ZRTestSupport::writeFile(ZRDownload::queueArchivePath(), "<plist/>"));
    ASSERT_TRUE(ZRTestSupport::writeFile(support + QStringLiteral("/History.plist"), "keep"));
    ZRDownload::removeIntermediateFiles();
    EXPECT_FALSE(QFileInfo::exists(support + QStringLiteral("/Downloads")));
    EXPECT_FALSE(QFileInfo::exists(ZRDownload::queueArchivePath()));
    EXPECT_TRUE(QFileInfo::exists(support + QStringLiteral("/History.plist")));
}
