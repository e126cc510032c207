/*
 * Implements writeFileAtomically with QSaveFile: the target is replaced only when every byte was
 * written and commit succeeds; otherwise Qt's error text or a byte-count message is returned.
 */
#include "atomic_file.h"

#include <QSaveFile>

namespace nax {

QString writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return f.errorString();
    const qint64 written = f.write(bytes);
    if (written != bytes.size())
        return written < 0 ? f.errorString()
                           : QStringLiteral("s-au scris %1 din %2 octeti").arg(written).arg(bytes.size());
    if (!f.commit()) return f.errorString();
    return QString();
}

}  // namespace nax
