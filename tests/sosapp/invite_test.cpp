// The invite of a download: the downloadLink's form, the quarantine attribute and the events database.
#include "sosapp/invite.h"
#include "tests/sosapp/support.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>

using namespace vellosos;
using namespace vellosos::testing;

namespace {

const QString key = "0123456789abcdef01234567";
const QString downloadLink = "https://vellmor.example.com/api/sos/download?k=" + key;

// Runs SQL on a database file, creating it.
void exec(const QString& file, const char* sql) {
  sqlite3* db = nullptr;
  QCOMPARE(sqlite3_open(QFile::encodeName(file).constData(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  QVERIFY2(rc == SQLITE_OK, err);
  sqlite3_close(db);
}

const char* schema =
    "CREATE TABLE LSQuarantineEvent (LSQuarantineEventIdentifier TEXT PRIMARY KEY NOT NULL, "
    "LSQuarantineTimeStamp REAL, LSQuarantineAgentName TEXT, LSQuarantineDataURLString TEXT);";

}  // namespace

class InviteTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void inviteIn_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("invite");  // empty: none
    QTest::newRow("the download downloadLink") << downloadLink << key;
    QTest::newRow("the www host in capitals") << "https://WWW.VELLMOR.EXAMPLE.COM/api/sos/download?k=" + key << key;
    QTest::newRow("localhost, any scheme and port") << "http://localhost:8370/api/sos/download?x=1&k=" + key << key;
    QTest::newRow("127.0.0.1") << "https://127.0.0.1/api/sos/download?k=" + key << key;
    QTest::newRow("the first k wins") << downloadLink + "&k=ffffffffffffffffffffffff" << key;
    QTest::newRow("a bad first k is not passed over") << "https://localhost/api/sos/download?k=1&k=" + key << "";
    QTest::newRow("a first k without a value") << "https://localhost/api/sos/download?k&k=" + key << "";
    QTest::newRow("another host") << "https://vellmor.example.net/api/sos/download?k=" + key << "";
    QTest::newRow("our host as a prefix") << "https://vellmor.example.com.evil.test/api/sos/download?k=" + key << "";
    QTest::newRow("our host as user info") << "https://vellmor.example.com@evil.test/api/sos/download?k=" + key << "";
    QTest::newRow("another www-like label") << "https://www2.vellmor.example.com/api/sos/download?k=" + key << "";
    QTest::newRow("a trailing slash on the path") << "https://vellmor.example.com/api/sos/download/?k=" + key << "";
    QTest::newRow("another path") << "https://vellmor.example.com/api/sos/dl?k=" + key << "";
    QTest::newRow("a capital K") << "https://vellmor.example.com/api/sos/download?K=" + key << "";
    QTest::newRow("23 digits") << downloadLink.chopped(1) << "";
    QTest::newRow("25 digits") << downloadLink + "8" << "";
    QTest::newRow("a capital hex digit") << "https://vellmor.example.com/api/sos/download?k=0123456789Abcdef01234567"
                                         << "";
    QTest::newRow("no query") << "https://vellmor.example.com/api/sos/download" << "";
    QTest::newRow("no host") << "/api/sos/download?k=" + key << "";
    QTest::newRow("not a URL") << "::::" << "";
    QTest::newRow("empty") << "" << "";
  }
  void inviteIn() {
    QFETCH(QString, url);
    QFETCH(QString, invite);
    QCOMPARE(vellosos::inviteIn(url).value_or(QString()), invite);
  }

  void inviteFromTheAttribute_data() {
    QTest::addColumn<QByteArray>("attribute");  // null: none
    QTest::addColumn<QString>("event");         // what the lookup is asked; empty: not asked
    QTest::addColumn<QString>("invite");
    QTest::newRow("no attribute") << QByteArray() << "" << "";
    QTest::newRow("an empty fourth field") << QByteArray("0083;65a1b2c3;Browser;") << "" << "";
    QTest::newRow("three fields") << QByteArray("0083;65a1b2c3;Browser") << "" << "";
    QTest::newRow("an event") << QByteArray("0083;65a1b2c3;Browser;A1B2C3D4-0000-4000-8000-00000000ABCD")
                              << "A1B2C3D4-0000-4000-8000-00000000ABCD" << key;
    QTest::newRow("white space and line ends around the event")
        << QByteArray("0083;65a1b2c3;Browser; \t e-1\r\n;more") << "e-1" << key;
    QTest::newRow("invalid UTF-8 elsewhere") << QByteArray("0083;\xff\xfe;Br\xc3;e-2") << "e-2" << key;
    QTest::newRow("1023 bytes") << QByteArray("0;0;0;e-3;") + QByteArray(1013, 'z') << "e-3" << key;
    QTest::newRow("1024 bytes") << QByteArray("0;0;0;e-4;") + QByteArray(1014, 'z') << "" << "";
  }
  void inviteFromTheAttribute() {
    QFETCH(QByteArray, attribute);
    QFETCH(QString, event);
    QFETCH(QString, invite);
    QTemporaryDir dir;
    const QString bundle = dir.filePath("VelloSOS.app");
    QVERIFY(QDir().mkpath(bundle));
    if (!attribute.isNull() && setxattr(QFile::encodeName(bundle).constData(), "user.com.apple.quarantine",
                                        attribute.constData(), attribute.size(), 0) != 0) {
      if (errno == ENOTSUP) QSKIP("this file system keeps no user attributes");
      QFAIL(qPrintable(QString("setxattr: %1").arg(qt_error_string(errno))));
    }
    QStringList asked;
    auto found = inviteFromDownload(bundle, [&](const QString& e) {
      asked << e;
      return std::optional<QString>(downloadLink);
    });
    QCOMPARE(asked, event.isEmpty() ? QStringList() : QStringList{event});
    QCOMPARE(found.value_or(QString()), invite);
  }

  void theEventsDatabase() {
    QTemporaryDir home;
    const QString prefs = home.filePath("Library/Preferences");
    QVERIFY(QDir().mkpath(prefs));
    const QString file = prefs + "/com.apple.LaunchServices.QuarantineEventsV2";
    QCOMPARE(quarantineURL(home.path(), "e"), std::nullopt);  // no database

    exec(file, "CREATE TABLE other (a TEXT);");
    QCOMPARE(quarantineURL(home.path(), "e"), std::nullopt);  // no table

    exec(file, schema);
    const QString insert =
        "INSERT INTO LSQuarantineEvent VALUES ('A1B2C3D4-AAAA', 0, 'Browser', '" + downloadLink +
        "'), ('null-url', 0, 'x', NULL), ('number-url', 0, 'x', 42), "
        "('quote''s', 0, 'x', 'https://localhost/api/sos/download?k=ffffffffffffffffffffffff');";
    exec(file, insert.toUtf8().constData());
    // The identifier is matched without regard to case, and bound, not pasted into the query.
    QCOMPARE(quarantineURL(home.path(), "a1b2c3d4-aaaa"), std::optional<QString>(downloadLink));
    QCOMPARE(quarantineURL(home.path(), "' OR 1=1 --"), std::nullopt);
    QCOMPARE(quarantineURL(home.path(), "quote's"),
             std::optional<QString>("https://localhost/api/sos/download?k=ffffffffffffffffffffffff"));
    QCOMPARE(quarantineURL(home.path(), "null-url"), std::nullopt);
    QCOMPARE(quarantineURL(home.path(), "number-url"), std::optional<QString>("42"));
    QCOMPARE(quarantineURL(home.path(), "missing"), std::nullopt);

    // A database that another process holds locked answers at once, with none.
    sqlite3* holder = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(file).constData(), &holder), SQLITE_OK);
    QCOMPARE(sqlite3_exec(holder, "BEGIN EXCLUSIVE; DELETE FROM LSQuarantineEvent;", nullptr, nullptr, nullptr),
             SQLITE_OK);
    QCOMPARE(quarantineURL(home.path(), "a1b2c3d4-aaaa"), std::nullopt);
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    QCOMPARE(quarantineURL(home.path(), "a1b2c3d4-aaaa"), std::optional<QString>(downloadLink));

    // Not a database, and not a plain file (a pipe would block the app's start).
    QFile::remove(file);
    QFile junk(file);
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, 'j'));
    junk.close();
    QCOMPARE(quarantineURL(home.path(), "a1b2c3d4-aaaa"), std::nullopt);
    QFile::remove(file);
    QCOMPARE(mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    QCOMPARE(quarantineURL(home.path(), "a1b2c3d4-aaaa"), std::nullopt);
  }

  // The whole way: the attribute of the bundle, the database under the home folder.
  void theRunningAppsInvite() {
    QTemporaryDir home;
    const QString bundle = home.filePath("Downloads/VelloSOS.app");
    QVERIFY(QDir().mkpath(bundle));
    QVERIFY(QDir().mkpath(home.filePath("Library/Preferences")));
    const QString file = home.filePath("Library/Preferences/com.apple.LaunchServices.QuarantineEventsV2");
    exec(file, schema);
    exec(file, ("INSERT INTO LSQuarantineEvent VALUES ('6F1E2D3C-0000-4000-8000-00000000ABCD', 0, 'Browser', '" +
                downloadLink + "');")
                   .toUtf8()
                   .constData());
    const QByteArray attribute = "0083;65a1b2c3;Browser;6f1e2d3c-0000-4000-8000-00000000abcd";
    if (setxattr(QFile::encodeName(bundle).constData(), "user.com.apple.quarantine", attribute.constData(),
                 attribute.size(), 0) != 0)
      QSKIP("this file system keeps no user attributes");
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home.path()));
    auto found = inviteFromDownload(bundle);
    qputenv("HOME", savedHome);
    QCOMPARE(found.value_or(QString()), key);
  }
};

SOSAPP_TEST(InviteTest);
#include "invite_test.moc"
