#include "sosapp/system.h"

namespace vellosos {

QString screenList(const QOperatingSystemVersion& os) {
  if (os.type() == QOperatingSystemVersion::MacOS && os >= QOperatingSystemVersion(QOperatingSystemVersion::MacOS, 15))
    return QStringLiteral("Screen & System Audio Recording");
  return QStringLiteral("Screen Recording");
}

}  // namespace vellosos
