#pragma once
// One upload of a document at a time among all the operators of a company
// database: an advisory lock of the company connection's session, keyed by
// the document, taken before the document is read for the last time and
// released once its upload record is written. Nothing waits for it: a
// document whose lock another session holds is reported as busy. The lock
// lives in the session, so a program that dies leaves nothing locked; by the
// same token a session that drops during an upload loses it, and the upload
// record is then written on a fresh session without it (the index must not
// wait): only between the drop and that write could another operator get in.

#include "pg_dataset.h"

#include <QDate>
#include <QString>

namespace nax::screens {

class UploadLock {
public:
    // Tries the lock; held() tells whether this session got it.
    UploadLock(nax::db::Connection* connection, const QDate& dataDoc, const QString& tipDoc, const QString& nrDoc);
    // Releases it, unless the session that took it is gone (the lock went with it).
    ~UploadLock();
    UploadLock(const UploadLock&) = delete;
    UploadLock& operator=(const UploadLock&) = delete;

    bool held() const { return m_held; }

    // What the operator reads about a document another operator is uploading.
    static QString busyText(const QString& nrDoc);

private:
    nax::db::Connection* m_connection;
    QString m_key;
    quint64 m_session = 0;
    bool m_held = false;
};

// The locks of a run over many documents: each is let go in the statement that
// tries the next one (one round trip instead of two), so a document stays
// locked a little after its upload record is written, until the run moves on
// or ends.
class UploadLockChain {
public:
    explicit UploadLockChain(nax::db::Connection* connection) : m_connection(connection) {}
    // Releases the lock still held, as UploadLock does.
    ~UploadLockChain();
    UploadLockChain(const UploadLockChain&) = delete;
    UploadLockChain& operator=(const UploadLockChain&) = delete;

    // Lets go of the lock held and tries this document's; true when this
    // session got it. The statements of `then` run in the same round trip
    // once the lock is taken, so they see what was committed up to then; the
    // driver's message of each one refused, in order, lands in `refusals`.
    bool take(const QDate& dataDoc, const QString& tipDoc, const QString& nrDoc,
              const QList<nax::db::Query::Step>& then = {}, QStringList* refusals = nullptr);

private:
    nax::db::Connection* m_connection;
    QString m_held;  // key of the lock held, empty when none
    quint64 m_session = 0;
};

}  // namespace nax::screens
