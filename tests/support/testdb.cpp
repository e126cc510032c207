/*
 * Gives each test its own PostgreSQL database, cloned from a template under a unique name through
 * a short-lived admin connection to the postgres database. Each TestDb opens its connections on
 * first use, one as nax and one as postgres, and closes them before dropping the database with
 * force when destroyed. The host, port and password come from the environment, with defaults.
 * Every query goes through run(), which sends the parameters as text, turns null strings into SQL
 * NULL and throws on any error status.
 */
#include "testdb.h"

#include "romanian_time.h"

#include <libpq-fe.h>

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QUuid>

#include <stdexcept>

namespace naxtest {

// Tests run in the zone the program takes at start.
const bool kRomanianTime = (nax::useRomanianTime(), true);

QString sourceDir() { return QStringLiteral(NAX_SOURCE_DIR); }

QString dataDir() { return sourceDir() + QStringLiteral("/tests/data"); }

int pgPort()
{
    const QByteArray env = qgetenv("NAX_TEST_PGPORT");
    // An unset variable gives 55432; a value that is not a number gives 0.
    return env.isEmpty() ? 55432 : env.toInt();
}

QString pgHost() { return QStringLiteral("127.0.0.1"); }

QString dbPassword()
{
    const QByteArray env = qgetenv("NAX_DB_PASSWORD");
    // NAX_DB_PASSWORD wins when set; otherwise a built-in default is used.
    return env.isEmpty() ? QStringLiteral("nax") : QString::fromUtf8(env);
}

namespace {

PGconn* connectAs(const QString& db, const QString& user, const QString& password)
{
    const QByteArray host = pgHost().toUtf8(), port = QByteArray::number(pgPort()), d = db.toUtf8(),
                     u = user.toUtf8(), p = password.toUtf8();
    // Both arrays end in nullptr. With expand_dbname set to 0, the database name is taken
    // literally and not parsed as a connection string.
    const char* keys[] = {"host", "port", "dbname", "user", "password", "client_encoding", nullptr};
    const char* vals[] = {host.constData(), port.constData(), d.constData(), u.constData(),
                          p.constData(), "UTF8", nullptr};
    PGconn* c = PQconnectdbParams(keys, vals, 0);
    if (PQstatus(c) != CONNECTION_OK) {
        // The message is copied before PQfinish frees the connection that owns it.
        const std::string msg = PQerrorMessage(c);
        PQfinish(c);
        throw std::runtime_error("test database connection failed: " + msg);
    }
    return c;
}

PGresult* run(PGconn* c, const QString& sql, const QStringList& params)
{
    QList<QByteArray> storage;
    QVector<const char*> vals;
    for (const QString& p : params) {
        storage << p.toUtf8();
        // storage keeps each UTF-8 copy alive until the call. A null QString becomes SQL NULL,
        // while an empty but non-null one becomes ''.
        vals << (p.isNull() ? nullptr : storage.last().constData());
    }
    // No parameter types are given, so the server infers them; all values and results use the text
    // format.
    PGresult* r = PQexecParams(c, sql.toUtf8().constData(), vals.size(), nullptr, vals.constData(),
                               nullptr, nullptr, 0);
    const auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
        const std::string msg = PQresultErrorMessage(r);
        PQclear(r);
        throw std::runtime_error(msg);
    }
    return r;
}

QString adminDbName() { return QStringLiteral("postgres"); }

}  // namespace

void adminExec(const QString& sql)
{
    PGconn* c = connectAs(adminDbName(), "postgres", QString());
    // The connection is finished whether or not the statement throws.
    try {
        PQclear(run(c, sql, {}));
    } catch (...) {
        PQfinish(c);
        throw;
    }
    PQfinish(c);
}

TestDb::TestDb(const QString& templateName)
{
    static QAtomicInt counter;
    // The name joins pid, per-process counter and 8 UUID characters: pid 4242 with counter 0 gives
    // "t_4242_0_" plus 8 characters. It is pasted into the SQL directly.
    m_name = QStringLiteral("t_%1_%2_%3")
                 .arg(QCoreApplication::applicationPid())
                 .arg(counter.fetchAndAddRelaxed(1))
                 .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    adminExec(QStringLiteral("create database %1 template %2 owner nax").arg(m_name, templateName));
}

TestDb::~TestDb()
{
    // Both cached sessions are closed first. "with (force)" ends any other sessions, and errors
    // are swallowed because a destructor must not throw.
    if (m_conn) PQfinish(m_conn);
    if (m_admin) PQfinish(m_admin);
    try {
        adminExec(QStringLiteral("drop database if exists %1 with (force)").arg(m_name));
    } catch (...) {
    }
}

// Opens a new connection on every call, which the caller must finish. conn() and admin() are
// cached instead and freed by the destructor.
PGconn* TestDb::newSession() const { return connectAs(m_name, QStringLiteral("nax"), dbPassword()); }

PGconn* TestDb::conn()
{
    if (!m_conn) m_conn = connectAs(m_name, "nax", dbPassword());
    return m_conn;
}

PGconn* TestDb::admin()
{
    if (!m_admin) m_admin = connectAs(m_name, "postgres", QString());
    return m_admin;
}

void TestDb::exec(const QString& sql, const QStringList& params) { PQclear(run(conn(), sql, params)); }

QString TestDb::scalar(const QString& sql, const QStringList& params)
{
    PGresult* r = run(conn(), sql, params);
    QString out;
    // Returns the first column of the first row; no rows, no columns or NULL all give an empty
    // QString.
    if (PQntuples(r) > 0 && PQnfields(r) > 0 && !PQgetisnull(r, 0, 0))
        out = QString::fromUtf8(PQgetvalue(r, 0, 0));
    PQclear(r);
    return out;
}

QStringList TestDb::column(const QString& sql, const QStringList& params)
{
    PGresult* r = run(conn(), sql, params);
    QStringList out;
    // Reads only the first column, one entry per row in result order, with NULL mapped to a null
    // QString.
    for (int i = 0; i < PQntuples(r); ++i)
        out << (PQgetisnull(r, i, 0) ? QString() : QString::fromUtf8(PQgetvalue(r, i, 0)));
    PQclear(r);
    return out;
}

}  // namespace naxtest
