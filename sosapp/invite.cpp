#include "sosapp/invite.h"

#include "build_settings.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QUrlQuery>

#include <sqlite3.h>

#include <memory>

namespace vellosos {

namespace {

constexpr const char* quarantineDatabase = "Library/Preferences/com.apple.LaunchServices.QuarantineEventsV2";
constexpr const char* downloadPath = "/api/sos/download";

bool isInvite(const QString& s) {
  if (s.size() != 24) return false;
  for (QChar c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

QString defaultServerHost() { return QUrl(QStringLiteral(VELLMOR_DEFAULT_SERVER)).host().toLower(); }

}  // namespace

std::optional<QString> inviteIn(const QString& url) {
  QUrl u(url, QUrl::StrictMode);
  if (!u.isValid() || u.host().isEmpty()) return std::nullopt;
  const QString host = u.host().toLower();
  const QString ours = defaultServerHost();
  if (host != ours && host != "www." + ours && host != "localhost" && host != "127.0.0.1") return std::nullopt;
  if (u.path(QUrl::FullyDecoded) != downloadPath) return std::nullopt;
  // Walked by hand: QUrlQuery cannot tell an item without a value from one with an empty value.
  for (const QString& item : u.query(QUrl::FullyEncoded).split('&')) {
    qsizetype eq = item.indexOf('=');
    QString name = QUrl::fromPercentEncoding(item.left(eq < 0 ? item.size() : eq).toUtf8());
    if (name != "k") continue;
    if (eq < 0) return std::nullopt;
    QString value = QUrl::fromPercentEncoding(item.mid(eq + 1).toUtf8());
    return isInvite(value) ? std::optional(value) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<QString> inviteFromDownload(const QString& bundle, const QuarantineLookup& lookup) {
  std::optional<QByteArray> value = quarantineAttribute(bundle);
  if (!value) return std::nullopt;
  const QStringList fields = QString::fromUtf8(*value).split(';');
  if (fields.size() < 4) return std::nullopt;
  const QString event = fields[3].trimmed();
  if (event.isEmpty()) return std::nullopt;
  std::optional<QString> url = lookup(event);
  return url ? inviteIn(*url) : std::nullopt;
}

std::optional<QString> quarantineURL(const QString& home, const QString& eventId) {
  const QString file = QDir(home).filePath(quarantineDatabase);
  // Only a plain file: opening a pipe placed there would block the app before its window shows.
  if (!QFileInfo(file).isFile()) return std::nullopt;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(QFile::encodeName(file).constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) return std::nullopt;
  sqlite3_stmt* rawStmt = nullptr;
  rc = sqlite3_prepare_v2(db.get(),
                          "SELECT LSQuarantineDataURLString FROM LSQuarantineEvent "
                          "WHERE LSQuarantineEventIdentifier = ?1 COLLATE NOCASE",
                          -1, &rawStmt, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(rawStmt, sqlite3_finalize);
  if (rc != SQLITE_OK) return std::nullopt;
  const QByteArray id = eventId.toUtf8();
  sqlite3_bind_text(stmt.get(), 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
  // No busy handler: a locked database answers at once, so the app never waits on it.
  if (sqlite3_step(stmt.get()) != SQLITE_ROW || sqlite3_column_type(stmt.get(), 0) == SQLITE_NULL)
    return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  if (!text) return std::nullopt;
  return QString::fromUtf8(text, sqlite3_column_bytes(stmt.get(), 0));
}

std::optional<QString> inviteFromDownload(const QString& bundle) {
  const QString home = QDir::homePath();
  return inviteFromDownload(bundle, [&home](const QString& event) { return quarantineURL(home, event); });
}

}  // namespace vellosos
