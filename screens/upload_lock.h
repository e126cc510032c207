#pragma once
// One upload of a document at a time among all the operators of a company
// database: an advisory lock of the company connection's session, keyed by
// the document, taken before the document is read for the last time and
// released once its upload record is written. Nothing waits for it: a
// document whose lock another session holds is reported as busy. The lock
// lives in the session, so a program that dies leaves nothing locked; by the
// same token a session that drops during an upload loses it, and the upload
// record is then written on a fresh session without it (the index must not
// wait); the upload's mark (UploadMark) keeps other operators out meanwhile.

#include "pg_dataset.h"

#include <QDate>
#include <QDateTime>
#include <QString>

class QWidget;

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
    // ... and about one found, under the lock, with another index than the
    // action started from.
    static QString sentMeanwhileText(const QString& nrDoc, const QString& index);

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
    // and transaction once the lock is taken, so they see what was committed
    // up to then, and what they write is committed when this returns. When
    // one is refused they run again, each by itself and whatever became of
    // the others; the driver's message of each one refused, in order, lands
    // in `refusals`.
    bool take(const QDate& dataDoc, const QString& tipDoc, const QString& nrDoc,
              const QList<nax::db::Query::Step>& then = {}, QStringList* refusals = nullptr);

private:
    nax::db::Connection* m_connection;
    QString m_held;  // key of the lock held, empty when none
    quint64 m_session = 0;
};

// The mark of an upload under way (table anaf_e_fact_in_curs), committed
// before the request goes out and deleted once the authority's answer is
// recorded. It outlives sessions and programs: one that stays behind is an
// upload whose outcome nobody knows, and nobody uploads that document until
// an operator has looked in the SPV and said so.
struct UploadMark {
    bool taken = false;  // written now by this session: the upload may go
    bool found = false;  // another one stands
    QString start;       // its start as stored (text), which names it
    QString emitent;     // the operator who started it
    bool own = false;    // ... who is the operator asking now
    QDateTime startTime;
    qint64 ageSecs = 0;
    // Younger than the longest an upload may last: still under way somewhere.
    bool young() const { return ageSecs < kYoungSecs; }
    // connect time-out + answer deadline of the longest client, and a margin
    static constexpr qint64 kYoungSecs = 60 + 90 + 60;

    // Another one stands whose outcome is unknown (old, or the operator's own),
    // rather than another operator's upload under way.
    bool ofUnknownOutcome() const { return found && (own || !young()); }

    // What the operator reads about an upload whose outcome is unknown.
    QString unknownText(const QString& nrDoc) const;
    // ... about the mark that stands, of unknown outcome or under way.
    QString standingText(const QString& nrDoc) const;
};

// Writes the document's mark when this session holds its upload lock and
// none stands; otherwise reads the one that stands. Runs alone (run()) or
// together with other statements (query(), then take()).
class UploadMarkStatement {
public:
    explicit UploadMarkStatement(nax::db::Connection* connection);
    void setDoc(const QDate& dataDoc, const QString& tipDoc, const QString& nrDoc, const QString& mediu,
                const QString& emitent);
    nax::db::Query* query() { return &m_query; }
    UploadMark take();
    UploadMark run();

private:
    nax::db::Query m_query;
    QString m_emitent;
};

// For a single action, under the document's upload lock: writes its mark, or,
// when one stands, refuses a young one (busyText, thrown) and asks about an old
// one (unknownText; Cancel the default), whose Yes deletes it and writes this
// action's own. False when the operator cancelled; `start` names the mark written.
bool claimUploadMark(QWidget* parent, nax::db::Connection* connection, const QDate& dataDoc, const QString& tipDoc,
                     const QString& nrDoc, const QString& mediu, QString& start);

// The indexes kept in the journal written to the company database; whatever
// fails stays there for the next time. A line of the journal cut short is
// put aside and said so once, in a message box over `parent`.
void recordKeptIndexes(QWidget* parent = nullptr);

}  // namespace nax::screens
