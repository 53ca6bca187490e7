// The invite of a download: the download's URL is found through the quarantine record that the
// system keeps for downloaded files, and the invite is the URL's k query item.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace vellosos {

// The URL a quarantine event recorded for its download, or none.
using QuarantineLookup = std::function<std::optional<QString>(const QString& eventId)>;

// The invite of a download link (24 lower-case hexadecimal digits), or none when the URL is not one
// of ours.
std::optional<QString> inviteIn(const QString& url);

// The quarantine attribute of a file or folder: none when it is missing, empty or over 1023 bytes.
std::optional<QByteArray> quarantineAttribute(const QString& path);

// The invite of the download that brought the bundle folder `bundle`; `lookup` is asked only when
// the folder carries a quarantine record.
std::optional<QString> inviteFromDownload(const QString& bundle, const QuarantineLookup& lookup);
// Looks the event up in the quarantine-events database under `home`, read-only.
std::optional<QString> quarantineURL(const QString& home, const QString& eventId);
// The same for the running app: its bundle folder and the user's home folder.
std::optional<QString> inviteFromDownload(const QString& bundle);

}  // namespace vellosos
