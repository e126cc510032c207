#include "upload_lock.h"

namespace nax::screens {

namespace {

// Two-part lock key: this constant keeps our locks apart from any other user
// of advisory locks in the database; the server hashes the document key.
const char* const kTry = "select pg_try_advisory_lock(7041, hashtext(:k))";
const char* const kRelease = "select pg_advisory_unlock(7041, hashtext(:k))";
// both keys' locks are independent, so their order within the statement does not matter
const char* const kReleaseAndTry =
    "select pg_try_advisory_lock(7041, hashtext(:k)), pg_advisory_unlock(7041, hashtext(:held))";

QString keyOf(const QDate& dataDoc, const QString& tipDoc, const QString& nrDoc)
{
    return dataDoc.toString(Qt::ISODate) + u'|' + tipDoc + u'|' + nrDoc;
}

// Lets go of a lock the session `session` took, unless that session is gone
// (the lock went with it).
void release(nax::db::Connection* connection, quint64 session, const QString& key)
{
    if (!connection->connected() || connection->session() != session) return;
    try {
        nax::db::Query q(connection, QString::fromLatin1(kRelease));
        q.setParam(QStringLiteral("k"), key);
        q.execute();
    } catch (...) {
        // a session that fails here has dropped, and its locks with it
    }
}

}  // namespace

UploadLock::UploadLock(nax::db::Connection* connection, const QDate& dataDoc, const QString& tipDoc,
                       const QString& nrDoc)
    : m_connection(connection),
      m_key(keyOf(dataDoc, tipDoc, nrDoc))
{
    nax::db::Query q(m_connection, QString::fromLatin1(kTry));
    q.setParam(QStringLiteral("k"), m_key);
    q.execute();
    m_session = m_connection->session();
    m_held = q.outValue().toBool();
}

UploadLock::~UploadLock()
{
    if (m_held) release(m_connection, m_session, m_key);
}

UploadLockChain::~UploadLockChain()
{
    if (!m_held.isEmpty()) release(m_connection, m_session, m_held);
}

bool UploadLockChain::take(const QDate& dataDoc, const QString& tipDoc, const QString& nrDoc,
                           const QList<nax::db::Query::Step>& then, QStringList* refusals)
{
    const QString key = keyOf(dataDoc, tipDoc, nrDoc);
    // a session found closed is opened anew first; the lock held went with the old one
    m_connection->handle();
    if (m_connection->session() != m_session) m_held.clear();
    nax::db::Query q(m_connection, QString::fromLatin1(m_held.isEmpty() ? kTry : kReleaseAndTry));
    q.setParam(QStringLiteral("k"), key);
    if (!m_held.isEmpty()) q.setParam(QStringLiteral("held"), m_held);
    // a failure leaves the lock held to the destructor
    const QStringList errors = nax::db::Query::runTogether(QList<nax::db::Query::Step>{{&q, false}} + then);
    if (!errors.first().isEmpty()) throw nax::db::DbError(errors.first());
    if (refusals) *refusals = errors.mid(1);
    m_held.clear();
    if (q.outValue().toBool()) {
        m_held = key;
        m_session = m_connection->session();
    }
    return !m_held.isEmpty();
}

QString UploadLock::busyText(const QString& nrDoc)
{
    return QStringLiteral("Factura ") + nrDoc + QStringLiteral(" este in curs de transmitere de alt operator");
}

}  // namespace nax::screens
