#pragma once

#include <QByteArray>
#include <QString>

namespace nax {

// Writes bytes through a file beside the target, renamed over it at the end:
// the target holds either the whole new content or what it held before. The
// write is unbuffered, so a short write (disk full, size limit) is caught here
// instead of being committed as a truncated file.
// Returns an empty text on success, otherwise the reason.
QString writeFileAtomically(const QString& path, const QByteArray& bytes);

}  // namespace nax
