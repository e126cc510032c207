#include "upload_lock.h"

#include "nax_kit.h"
#include "short_date.h"
#include "u_dmCon.h"
#include "u_fProcAnaf.h"

#include <algorithm>
#include <stdexcept>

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
    // One commit for all of them, a write and a wake-up of the server less for
    // each. The session's lock (and the release of the one held) stands
    // whatever becomes of the transaction; a failure leaves it to the destructor.
    const QStringList errors =
        nax::db::Query::runTogether(QList<nax::db::Query::Step>{{&q, false}} + then, true);
    if (!errors.first().isEmpty()) throw nax::db::DbError(errors.first());
    m_held.clear();
    if (q.outValue().toBool()) {
        m_held = key;
        m_session = m_connection->session();
    }
    QStringList rest = errors.mid(1);
    // one refused undid them all: each again by itself, as it would have run alone
    if (std::any_of(rest.cbegin(), rest.cend(), [](const QString& e) { return !e.isEmpty(); }))
        rest = nax::db::Query::runTogether(then);
    if (refusals) *refusals = rest;
    return !m_held.isEmpty();
}

namespace {

// Written only when no other session holds the document's upload lock (a
// session that holds it may take it again; the statement's own hold ends with
// it) and no mark stands; the main query sees the table as it was before, so
// it reads the mark that stood, if any. The caller holds the lock, or deletes
// a mark written while another session had just let it go.
const char* const kMark =
    "with nou as (insert into anaf_e_fact_in_curs (data_doc, tip_doc, nr_doc, mediu, emitent) "
    "select :data_doc, :tip_doc, :nr_doc, :mediu, :emitent where pg_try_advisory_xact_lock(7041, hashtext(:k)) "
    "on conflict do nothing returning data_start) "
    "select (select data_start::text from nou) as nou, c.data_start::text as data_start, c.data_start as inceput, "
    "c.emitent, extract(epoch from now() - c.data_start)::bigint as secunde "
    "from (select 1) x left join anaf_e_fact_in_curs c on c.data_doc = :data_doc and c.tip_doc = :tip_doc "
    "and c.nr_doc = :nr_doc and c.mediu = :mediu";

}  // namespace

QString UploadMark::unknownText(const QString& nrDoc) const
{
    // An upload of one's own is no other operator's work: cut off (its outcome
    // unknown), or while young perhaps still under way in another program of
    // the same account.
    if (own)
        return QStringLiteral("Transmiterea facturii %1 inceputa la %2 chiar de dumneavoastra (operatorul %3) nu s-a "
                              "incheiat: %4. Verificati in SPV inainte de a o transmite din nou.")
            .arg(nrDoc, nax::shortDateTime(startTime.toLocalTime()), emitent,
                 young() ? QStringLiteral("fie este inca in curs in alt program, fie s-a intrerupt si rezultatul ei "
                                          "nu se cunoaste")
                         : QStringLiteral("s-a intrerupt si rezultatul ei nu se cunoaste, ANAF poate sa fi preluat "
                                          "factura"));
    return QStringLiteral("Transmiterea facturii %1 inceputa la %2 de operatorul %3 nu s-a incheiat: ANAF poate sa "
                          "fi preluat factura. Verificati in SPV inainte de a o transmite din nou.")
        .arg(nrDoc, nax::shortDateTime(startTime.toLocalTime()), emitent);
}

QString UploadMark::standingText(const QString& nrDoc) const
{
    return ofUnknownOutcome() ? unknownText(nrDoc) : UploadLock::busyText(nrDoc);
}

UploadMarkStatement::UploadMarkStatement(nax::db::Connection* connection)
    : m_query(connection, QString::fromLatin1(kMark))
{
}

void UploadMarkStatement::setDoc(const QDate& dataDoc, const QString& tipDoc, const QString& nrDoc,
                                 const QString& mediu, const QString& emitent)
{
    m_query.close();
    m_query.setParam(QStringLiteral("data_doc"), dataDoc);
    m_query.setParam(QStringLiteral("tip_doc"), tipDoc);
    m_query.setParam(QStringLiteral("nr_doc"), nrDoc);
    m_query.setParam(QStringLiteral("mediu"), mediu);
    m_query.setParam(QStringLiteral("emitent"), emitent);
    m_emitent = emitent;
    m_query.setParam(QStringLiteral("k"), keyOf(dataDoc, tipDoc, nrDoc));
}

UploadMark UploadMarkStatement::take()
{
    UploadMark m;
    if (!m_query.isOpen() || m_query.isEmpty()) return m;
    if (!m_query.isNull(QStringLiteral("nou"))) {
        m.taken = true;
        m.start = m_query.asString(QStringLiteral("nou"));
    } else if (!m_query.isNull(QStringLiteral("data_start"))) {
        m.found = true;
        m.start = m_query.asString(QStringLiteral("data_start"));
        m.emitent = m_query.asString(QStringLiteral("emitent"));
        m.own = m.emitent == m_emitent;
        m.startTime = m_query.asDateTime(QStringLiteral("inceput"));
        m.ageSecs = m_query.asInt(QStringLiteral("secunde"));
    }
    m_query.close();
    return m;
}

UploadMark UploadMarkStatement::run()
{
    m_query.open();
    return take();
}

bool claimUploadMark(QWidget* parent, nax::db::Connection* connection, const QDate& dataDoc, const QString& tipDoc,
                     const QString& nrDoc, const QString& mediu, QString& start)
{
    UploadMarkStatement statement(connection);
    statement.setDoc(dataDoc, tipDoc, nrDoc, mediu, dmCon->glUser);
    UploadMark mark = statement.run();
    if (mark.found && !mark.young()) {
        if (!nax::kit::confirm(parent, mark.unknownText(nrDoc) + QStringLiteral(" Transmiteti factura?"),
                               nax::ui::Button::Cancel))
            return false;
        fProcAnaf->DropUploadMark(dataDoc, tipDoc, nrDoc, mediu, mark.start);
        statement.setDoc(dataDoc, tipDoc, nrDoc, mediu, dmCon->glUser);
        mark = statement.run();
    }
    if (!mark.taken) throw std::runtime_error(mark.standingText(nrDoc).toStdString());
    start = mark.start;
    return true;
}

void recordKeptIndexes(QWidget* parent)
{
    QString setAside;
    try {
        if (fProcAnaf && dmCon) fProcAnaf->RecordKeptIndexes(&setAside);
    } catch (const std::exception&) {
        // kept for the next action
    }
    if (!setAside.isEmpty()) nax::kit::info(parent, setAside);
}

QString UploadLock::sentMeanwhileText(const QString& nrDoc, const QString& index)
{
    return QStringLiteral("Factura %1 a fost transmisa intre timp, cu indexIncarcare=%2.").arg(nrDoc, index);
}

QString UploadLock::busyText(const QString& nrDoc)
{
    return QStringLiteral("Factura ") + nrDoc + QStringLiteral(" este in curs de transmitere de alt operator");
}

}  // namespace nax::screens
