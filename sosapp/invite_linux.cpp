// Linux keeps user attributes in the user namespace; the name after it is the Mac's.
#include "sosapp/invite.h"

#include <QFile>

#include <sys/xattr.h>

namespace vellosos {

std::optional<QByteArray> quarantineAttribute(const QString& path) {
  constexpr const char* name = "user.com.apple.quarantine";
  const QByteArray file = QFile::encodeName(path);
  const ssize_t size = getxattr(file.constData(), name, nullptr, 0);
  if (size < 1 || size > 1023) return std::nullopt;
  QByteArray value(size, '\0');
  // The attribute may change between the two calls: only a read of exactly that size counts.
  if (getxattr(file.constData(), name, value.data(), value.size()) != size) return std::nullopt;
  return value;
}

}  // namespace vellosos
