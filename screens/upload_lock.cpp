#include "upload_lock.h"

namespace nax::screens {

namespace {

// Two-part lock key: this constant keeps our locks apart from any other user
// of advisory locks in the database; the server hashes the document key.
const char* const kTry = "select pg_try_advisory_lock(7041, hashtext(:k))";
const char* const kRelease = "select pg_advisory_unlock(7041, hashtext(:k))";

}  // namespace

UploadLock::UploadLock(nax::db::Connection* connection, const QDate& dataDoc, const QString& tipDoc,
                       const QString& nrDoc)
    : m_connection(connection),
      m_key(dataDoc.toString(Qt::ISODate) + u'|' + tipDoc + u'|' + nrDoc)
{
    nax::db::Query q(m_connection, QString::fromLatin1(kTry));
    q.setParam(QStringLiteral("k"), m_key);
    q.execute();
    m_session = m_connection->session();
    m_held = q.outValue().toBool();
}

UploadLock::~UploadLock()
{
    if (!m_held || !m_connection->connected() || m_connection->session() != m_session) return;
    try {
        nax::db::Query q(m_connection, QString::fromLatin1(kRelease));
        q.setParam(QStringLiteral("k"), m_key);
        q.execute();
    } catch (...) {
        // a session that fails here has dropped, and its locks with it
    }
}

QString UploadLock::busyText(const QString& nrDoc)
{
    return QStringLiteral("Factura ") + nrDoc + QStringLiteral(" este in curs de transmitere de alt operator");
}

}  // namespace nax::screens
