/*
 * Wraps libpq for the program's data screens. Connection owns one PGconn: it reconnects a dead
 * idle session, caches prepared statements by SQL text and parameter types, and runs single
 * statements or pipelined chains. Server refusals become Romanian sentences placed before the
 * server's own words. Query rewrites ":name" parameters to "$n", keeps the fetched rows as
 * QVariants, and edits them through an edit buffer that post() writes back with "insert/update ...
 * returning *". Ahead sends one read now and takes its first row later. Stream pipelines many
 * statements in one transaction and collects their outcomes in finish(). Connection::handle() is
 * the usual way in; the session counter lets open queries see that they came from an earlier
 * session.
 */
#include "pg_dataset.h"
#include "gui_wait.h"
#include "short_date.h"

#include <libpq-fe.h>

#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <poll.h>

namespace nax::db {

namespace {

// Type OIDs of the built-in types we read.
enum : Oid {
    // Built-in type OIDs fixed in the server's catalog; kindOf(), BoundParams and convert()
    // compare against them, e.g. numeric is always 1700.
    kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26,
    kFloat4 = 700, kFloat8 = 701, kDate = 1082, kTimestamp = 1114,
    kTimestampTz = 1184, kNumeric = 1700,
};

// Gives the kind that convert() and displayText() use. Any type not listed here, varchar (1043)
// included, falls to Text and is read as UTF-8.
ColumnKind kindOf(Oid type)
{
    switch (type) {
    case kBool: return ColumnKind::Boolean;
    case kBytea: return ColumnKind::Bytes;
    case kInt8: case kInt2: case kInt4: case kOid: return ColumnKind::Integer;
    case kFloat4: case kFloat8: return ColumnKind::Float;
    case kNumeric: return ColumnKind::Numeric;
    case kDate: return ColumnKind::Date;
    case kTimestamp: case kTimestampTz: return ColumnKind::DateTime;
    default: return ColumnKind::Text;
    }
}

// What a statement does, from its first word: which side of a foreign key
// its refusal is about.
enum class Verb { Other, Insert, Delete };

Verb verbOf(const QByteArray& sql)
{
    int i = 0;
    const int n = int(sql.size());
    for (;;) {  // blanks and comments before the first word
        while (i < n && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
        // A line comment stops at its newline, which the next isspace pass consumes.
        if (sql.mid(i, 2) == "--") {
            while (i < n && sql[i] != '\n') ++i;
        } else if (sql.mid(i, 2) == "/*") {
            const int end = int(sql.indexOf("*/", i + 2));
            i = end < 0 ? n : end + 2;
        } else {
            break;
        }
    }
    // The word ends at the first non-letter, so "insert(" and "insert into" both read as "insert".
    int j = i;
    while (j < n && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
    const QByteArray word = sql.mid(i, j - i).toLower();
    if (word == "insert") return Verb::Insert;
    if (word == "delete") return Verb::Delete;
    // an update may write a reference or change a key in use; a function or a
    // WITH may do anything
    return Verb::Other;
}

// "Key (a, b)=(...)": the key's columns as the server's detail names them;
// the same shape in every language the server speaks
const QRegularExpression& keyColumnsRe()
{
    // Captures what stands between the first "(" and the ")=(" after it. Example: a detail of `Key
    // (cod, an)=(7, 3) already exists.` gives `cod, an`.
    static const QRegularExpression re(QStringLiteral("\\(([^)]+)\\)=\\("));
    return re;
}

// The refusals an operator can cause from the screens, said in Romanian with
// the table and column the server names; empty for any other error.
QString refusalSentence(PGresult* res, Verb verb)
{
    // With no SQLSTATE (a client-side failure such as a lost connection) no sentence is made, and
    // the caller keeps the driver's text.
    const QByteArray state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    if (state.isEmpty()) return {};
    auto field = [res](int code) { return QString::fromUtf8(PQresultErrorField(res, code)); };
    const QString table = field(PG_DIAG_TABLE_NAME);
    const QString detail = field(PG_DIAG_MESSAGE_DETAIL);
    QString column = field(PG_DIAG_COLUMN_NAME);
    // Unique and foreign-key refusals carry no column field, so the key list from the detail is
    // used with its double quotes removed: `Key ("Cod")=(x)` gives Cod.
    if (column.isEmpty()) column = keyColumnsRe().match(detail).captured(1).remove(QLatin1Char('"'));
    // Example: table facturi and column cod give `tabela "facturi", coloana "cod"`; with no table
    // named, only `tabela` is left, with no column part.
    const QString where = (table.isEmpty() ? QStringLiteral("tabela") : QStringLiteral("tabela \"%1\"").arg(table))
                          + (column.isEmpty() ? QString() : QStringLiteral(", coloana \"%1\"").arg(column));
    // These are PostgreSQL's standard SQLSTATEs: 23505 unique, 23502 not-null, 23514 check, 23503
    // foreign key and 22001 string too long.
    if (state == "23505")
        return QStringLiteral("Valoarea exista deja in %1: nu pot fi doua inregistrari cu aceeasi valoare.").arg(where);
    if (state == "23502") return QStringLiteral("Lipseste o valoare obligatorie in %1.").arg(where);
    if (state == "23514")
        return QStringLiteral("Valoarea nu respecta regula \"%1\" din %2.").arg(field(PG_DIAG_CONSTRAINT_NAME), where);
    if (state == "23503") {
        // The table field is the referencing table on either side (the one
        // written, or the one using the row deleted); the statement tells the
        // sides apart, not the server's words, which follow its language.
        const QString in = table.isEmpty() ? QStringLiteral("alta tabela") : QStringLiteral("tabela \"%1\"").arg(table);
        const QString constraint = field(PG_DIAG_CONSTRAINT_NAME);
        if (verb == Verb::Delete)
            return QStringLiteral("Inregistrarea este folosita in %1 si nu poate fi stearsa.").arg(in);
        if (verb == Verb::Insert)
            return QStringLiteral("Valoarea scrisa in %1 nu exista in tabela la care trimite legatura \"%2\".")
                .arg(in, constraint);
        // An update, a WITH or a function call may hit either side of the key, so the sentence
        // offers both readings and names the constraint.
        return QStringLiteral("Legatura \"%1\" din %2 nu este respectata: fie o valoare scrisa in %2 nu exista in "
                              "tabela la care trimite, fie o inregistrare folosita in %2 a fost stearsa sau schimbata.")
            .arg(constraint, in);
    }
    if (state == "22001") {
        // the server names neither table nor column here, only the type's limit
        static const QRegularExpression limitRe(QStringLiteral("\\((\\d+)\\)"));
        // Takes the first parenthesised number of the primary message. Example: "value too long
        // for type character varying(20)" gives 20, and the sentence ends "(cel mult 20
        // caractere).".
        const QString limit = limitRe.match(field(PG_DIAG_MESSAGE_PRIMARY)).captured(1);
        const QString sentence = QStringLiteral("O valoare este mai lunga decat permite coloana ei");
        return limit.isEmpty() ? sentence + u'.' : sentence + QStringLiteral(" (cel mult %1 caractere).").arg(limit);
    }
    return {};
}

// Builds the text of a failed result in order: the server's message with a known refusal's
// sentence placed before it, then the aborted-pipeline text, and last the connection's own error.
// With sql left empty, verbOf gives Other, so a foreign-key refusal names both sides.
QString resultMessage(PGconn* conn, PGresult* res, const QByteArray& sql = QByteArray())
{
    QString msg;
    if (res) msg = QString::fromUtf8(PQresultErrorMessage(res)).trimmed();
    if (!msg.isEmpty()) {
        const QString sentence = refusalSentence(res, verbOf(sql));
        // Example result: "Lipseste o valoare obligatorie in tabela \"t\", coloana
        // \"c\".\nRaspunsul bazei de date: ERROR: ...".
        if (!sentence.isEmpty()) msg = sentence + QStringLiteral("\nRaspunsul bazei de date: ") + msg;
    }
    // a statement after a refused one of the same transaction, skipped
    // unsent: in the server's words for the same case
    if (msg.isEmpty() && res && PQresultStatus(res) == PGRES_PIPELINE_ABORTED)
        msg = QStringLiteral("ERROR:  current transaction is aborted, commands ignored until end of transaction block");
    // Covers a null result and one without text, such as a send that never reached the server.
    if (msg.isEmpty() && conn) msg = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    return msg;
}

// Clears the result when the scope ends, including when a later call throws; a null r is allowed.
struct ResultGuard {
    PGresult* r;
    ~ResultGuard() { if (r) PQclear(r); }
};

// Parameters in libpq form; strings live as long as the object.
struct BoundParams {
    // storage owns each parameter's bytes. values, lengths, formats and types are parallel arrays
    // indexed by parameter number and handed to libpq as they are.
    QVector<QByteArray> storage;
    QVector<const char*> values;
    QVector<int> lengths;
    QVector<int> formats;
    QVector<Oid> types;

    // Appends one parameter. Type 0 lets the server infer the type from where $n stands, which is
    // used for numbers and text. Only bytea goes in binary format (1), so its bytes travel
    // unescaped; all others go as text.
    void add(const QVariant& v)
    {
        storage.append(QByteArray());
        QByteArray& b = storage.last();
        Oid type = 0;
        int format = 0;
        // an invalid date is no date at all: it travels as null, never as ""
        bool isNull = !v.isValid() || v.isNull()
                      || (v.typeId() == QMetaType::QDate && !v.toDate().isValid())
                      || (v.typeId() == QMetaType::QDateTime && !v.toDateTime().isValid());
        // A null parameter gets a null pointer and length 0, which libpq sends as SQL NULL.
        if (!isNull) {
            switch (v.typeId()) {
            case QMetaType::QByteArray:
                b = v.toByteArray();
                type = kBytea;
                format = 1;
                break;
            case QMetaType::Bool:
                b = v.toBool() ? "true" : "false";
                type = kBool;
                break;
            case QMetaType::QDate: {
                const QDate d = v.toDate();
                // Example: the 7th of March of year 45 gives "0045-03-07". Years outside 1..9999
                // go through Qt's ISO formatting instead.
                if (d.year() >= 1 && d.year() <= 9999) {  // the common case, without Qt's formatter
                    char text[16];
                    b = QByteArray(text, std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year(), d.month(), d.day()));
                } else {
                    b = d.toString(Qt::ISODate).toUtf8();
                }
                type = kDate;
                break;
            }
            case QMetaType::QDateTime:
                // Sent as timestamp without time zone, in the value's own clock time with
                // milliseconds. The text carries no offset, so any zone the QDateTime had is not
                // sent.
                b = v.toDateTime().toString("yyyy-MM-dd HH:mm:ss.zzz").toUtf8();
                type = kTimestamp;
                break;
            case QMetaType::Double:
            case QMetaType::Float:
                // 17 significant digits bring any double back exactly: 0.1 is sent as
                // 0.10000000000000001. The untyped parameter lets the server cast it to the
                // column's type.
                b = QByteArray::number(v.toDouble(), 'g', 17);
                break;
            default:
                // Integers, strings and numeric text go as their string form, untyped, e.g. a
                // qint64 42 goes as "42".
                b = v.toString().toUtf8();
                break;
            }
        }
        types.append(type);
        formats.append(format);
        // libpq reads lengths only for binary values; text values are read up to the terminating
        // zero that QByteArray keeps.
        lengths.append(isNull ? 0 : b.size());
        values.append(isNull ? nullptr : b.constData());
    }

    // Pointers into storage are taken only once it stops growing.
    void finish()
    {
        // Re-reads each data pointer only after the last add, because storage.append can relocate
        // the array. Null entries stay null.
        for (int i = 0; i < storage.size(); ++i)
            if (values[i]) values[i] = storage[i].constData();
    }

    // The parameters of `keys` (lower case) taken by name, in any case, from `byName`.
    void bind(const QStringList& keys, const QVariantHash& byName)
    {
        // Keys are lowercased so that ":Cod" in the SQL matches "COD" in the hash. When two keys
        // differ only by case, whichever comes last in the hash's order wins.
        QHash<QString, QVariant> lower;
        for (auto it = byName.cbegin(); it != byName.cend(); ++it) lower.insert(it.key().toLower(), it.value());
        // A name missing from byName gives an invalid QVariant, which is sent as NULL.
        for (const QString& key : keys) add(lower.value(key));
        finish();
    }

    // Sent without preparing it, which would wait for the server; 1 when sent.
    int sendUnnamed(PGconn* c, const QByteArray& sql) const
    {
        // Result format 0 asks for text answers, which is what takeRow and finish read.
        return PQsendQueryParams(c, sql.constData(), int(values.size()), types.constData(), values.constData(),
                                 lengths.constData(), formats.constData(), 0);
    }
};

}  // namespace

// Picks one Romanian sentence from the first phrase it finds in libpq's English text, checked in
// the order below, and appends the cleaned driver text after "Detalii:". Example: "FATAL:
// password authentication failed for user \"x\"" gives the password sentence for the role passed
// in. An empty server is shown as "local".
QString connectionFailureText(const QString& server, int port, const QString& database, const QString& role,
                              const QString& driverText)
{
    // its hints come on lines of their own, indented by a tab the box would widen
    const QString text = driverText.trimmed().replace(QLatin1String("\n\t"), QLatin1String("\n"));
    const auto has = [&text](const char* what) { return text.contains(QLatin1String(what)); };
    const auto matches = [&text](const char* re) {
        return QRegularExpression(QLatin1String(re)).match(text).hasMatch();
    };
    const QString host = server.isEmpty() ? QStringLiteral("local") : server;
    const QString portText = QString::number(port);
    // The server's own refusals come first: with two addresses tried (localhost
    // as ::1, then 127.0.0.1) the one that reached the server tells more.
    // Names go in with one arg() call, so a '%' in them stays as written.
    QString sentence;
    if (has("password authentication failed"))
        // the server says the same of a role it does not have, on purpose
        sentence = QStringLiteral("Serverul de baze de date %1 nu a acceptat parola rolului \"%2\" "
                                  "(sau rolul nu exista pe server).").arg(host, role);
    else if (has("no password supplied"))
        sentence = QStringLiteral("Serverul de baze de date %1 cere parola rolului \"%2\", dar nu a fost data "
                                  "nicio parola.").arg(host, role);
    else if (matches("\\brole \"[^\n]*\" does not exist"))
        sentence = QStringLiteral("Rolul \"%1\" nu exista pe serverul de baze de date %2.").arg(role, host);
    else if (matches("\\bdatabase \"[^\n]*\" does not exist"))
        sentence = QStringLiteral("Baza de date \"%1\" nu exista pe serverul %2, portul %3.")
                       .arg(database, host, portText);
    else if (has("pg_hba.conf"))
        sentence = QStringLiteral("Serverul de baze de date %1 nu permite conexiunea de pe acest calculator pentru "
                                  "rolul \"%2\" si baza de date \"%3\": nu are o regula de acces potrivita "
                                  "in pg_hba.conf.").arg(host, role, database);
    else if (has("could not translate host name"))
        sentence = QStringLiteral("Numele serverului de baze de date %1 nu a fost gasit: verificati adresa si "
                                  "conexiunea la retea.").arg(host);
    else if (has("timeout expired"))
        sentence = QStringLiteral("Time-out: serverul de baze de date %1, portul %2, nu a raspuns la timp.")
                       .arg(host, portText);
    else if (has("Network is unreachable") || has("No route to host") || has("Host is unreachable"))
        sentence = QStringLiteral("Serverul de baze de date %1 nu poate fi atins: reteaua pana la el nu este "
                                  "accesibila.").arg(host);
    else if (has("Connection refused") || has("Is the server running"))
        sentence = QStringLiteral("Serverul de baze de date %1 nu accepta conexiuni pe portul %2: verificati ca "
                                  "serverul functioneaza si ca portul este cel corect.").arg(host, portText);
    else
        sentence = QStringLiteral("Conexiunea cu baza de date \"%1\" de pe serverul %2, portul %3, nu a putut fi "
                                  "stabilita.").arg(database, host, portText);
    // When the driver said nothing, only the sentence is returned.
    return text.isEmpty() ? sentence : sentence + QStringLiteral("\nDetalii: ") + text;
}

// ---------------------------------------------------------------- Connection

Connection::Connection(QObject* parent) : QObject(parent) {}

// Frees the libpq handle, if any, when the object ends.
Connection::~Connection() { disconnect(); }

// A handle whose status is not OK counts as not connected, but it is kept until disconnect() or
// connect() frees it.
bool Connection::connected() const { return m_conn && PQstatus(m_conn) == CONNECTION_OK; }

// Returns at once when already connected. Otherwise it frees any dead handle and runs
// beforeConnect, which may still change the settings read next. It then connects synchronously
// with a 15-second timeout and the UTF8 client encoding. On success both caches are emptied, since
// prepared statements and table facts belong to the server session, and m_session advances so that
// isStale() can tell older results apart.
void Connection::connect()
{
    if (connected()) return;
    disconnect();
    if (beforeConnect) beforeConnect(*this);
    // These byte arrays outlive the PQconnectdbParams call, so the pointers in vals stay valid for
    // it.
    const QByteArray host = server.toUtf8(), portText = QByteArray::number(port),
                     db = database.toUtf8(), usr = user.toUtf8(), pwd = password.toUtf8(),
                     app = applicationName.toUtf8(), ssl = sslMode.toUtf8();
    const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode",
                          "application_name", "client_encoding", "connect_timeout", nullptr};
    const char* vals[] = {host.constData(), portText.constData(), db.constData(), usr.constData(),
                          pwd.constData(), ssl.constData(), app.constData(), "UTF8", "15", nullptr};
    // expand_dbname 0: the database name is taken as written, not parsed as a connection string.
    m_conn = PQconnectdbParams(keys, vals, 0);
    if (PQstatus(m_conn) != CONNECTION_OK) {
        // libpq's text names server, port, role and database, never the password
        const QString msg = connectionFailureText(server, port, database, user,
                                                  QString::fromUtf8(PQerrorMessage(m_conn)));
        // A failed connect still returns a handle holding the error text; the text is read before
        // the handle is freed and the error thrown.
        PQfinish(m_conn);
        m_conn = nullptr;
        throw DbError(msg);
    }
    PQsetClientEncoding(m_conn, "UTF8");
    m_tables.clear();
    m_prepared.clear();
    // Queries record this number when they load rows; isStale() compares against it.
    ++m_session;
}

// Copies the connection settings only; the handle, the caches and the session count stay as they
// are.
void Connection::copySettings(const Connection& other)
{
    server = other.server;
    database = other.database;
    port = other.port;
    user = other.user;
    password = other.password;
    applicationName = other.applicationName;
    sslMode = other.sslMode;
    beforeConnect = other.beforeConnect;
}

void Connection::disconnect()
{
    if (m_conn) PQfinish(m_conn);
    m_conn = nullptr;
}

// The way into the session for statements. It throws while a patient wait is under way, then drops
// a session the server ended, then connects when needed; connect() may throw DbError.
PGconn* Connection::handle()
{
    // a patient wait lets the window thread run events: none of them may
    // send a statement on the connection that waits (libpq would mix them up)
    if (m_waiting)
        throw DbError(QStringLiteral("Conexiunea cu baza de date asteapta rezultatul altei comenzi; "
                                     "incercati din nou dupa ce se termina."));
    dropIfDead();
    connect();
    return m_conn;
}

void Connection::dropIfDead()
{
    if (!m_conn) return;
    // Only an idle connection is probed: one inside a transaction must fail
    // rather than go on silently outside it.
    if (PQstatus(m_conn) == CONNECTION_OK && PQtransactionStatus(m_conn) == PQTRANS_IDLE) {
        // Read what waits on the socket: a server that ended the session has sent
        // its farewell and closed the stream, which libpq sees only on a read.
        for (int i = 0; i < 8 && PQstatus(m_conn) == CONNECTION_OK; ++i) {
            // A zero timeout only looks at what is already there, and at most 8 reads are made, so
            // a chatty server cannot keep this loop going.
            pollfd p{PQsocket(m_conn), POLLIN, 0};
            if (p.fd < 0 || poll(&p, 1, 0) <= 0) break;
            if (!PQconsumeInput(m_conn)) break;
            PQisBusy(m_conn);  // parses what arrived (a notice, the farewell)
            while (PGnotify* n = PQnotifies(m_conn)) PQfreemem(n);
        }
    }
    // A status that turned bad during the reads frees the handle, so the connect() that follows in
    // handle() opens a fresh session.
    if (PQstatus(m_conn) != CONNECTION_OK) disconnect();
}

// Past this many cached statements, prepared() returns an empty name and statements go unnamed,
// planned on each run.
constexpr int kMaxPrepared = 1000;

// Example: "select $1" with one type int8 gives the SQL, then the raw bytes of the Oid 20, then
// byte 1. The same SQL without a types array ends in byte 0, so typed and untyped uses are
// prepared apart.
QByteArray Connection::statementKey(const QByteArray& sql, int nParams, const Oid* types)
{
    QByteArray key = sql;
    if (types) key.append(reinterpret_cast<const char*>(types), nParams * int(sizeof(Oid)));
    key.append(char(types ? 1 : 0));
    return key;
}

// Returns the cached name for key, or prepares a new "nax_sN" with PQprepare, which waits for the
// server. An empty name means the cache is full or the server refused. When it refused, *refused
// holds the failed result and the caller must clear it.
QByteArray Connection::prepared(PGconn* c, const QByteArray& key, const QByteArray& sql, int nParams,
                                const Oid* types, PGresult** refused)
{
    *refused = nullptr;
    QByteArray name = m_prepared.value(key);
    if (!name.isEmpty() || m_prepared.size() >= kMaxPrepared) return name;
    const QByteArray fresh = "nax_s" + QByteArray::number(++m_preparedSeq);
    PGresult* p = PQprepare(c, fresh.constData(), sql.constData(), nParams, types);
    if (PQresultStatus(p) != PGRES_COMMAND_OK) {
        *refused = p;
        return QByteArray();
    }
    PQclear(p);
    m_prepared.insert(key, fresh);
    return fresh;
}

// Waits until the socket is ready for events. Outside patient mode it blocks the thread in poll.
// It returns false when there is no socket or poll itself fails.
bool Connection::waitSocket(short events)
{
    const int fd = PQsocket(m_conn);
    if (fd < 0) return false;
    // > 0 ready (or failed: the next read or write tells), 0 not yet, < 0 not to be watched
    const auto look = [fd, events](int ms) {
        for (;;) {
            pollfd p{fd, events, 0};
            const int n = poll(&p, 1, ms);
            if (n >= 0) return n;
            // An interrupted poll is retried with the same timeout; any other poll error reports
            // the socket as not watchable.
            if (errno != EINTR) return -1;
        }
    };
    if (!m_patient) return look(-1) > 0;
    // The usual answer comes within the look, on this thread, without a
    // hand-off; one that does not may be waiting on another session's rows
    // for as long as that session holds them.
    const int now = look(kShortLookMs);
    if (now != 0) return now > 0;
    // The job only watches the socket: libpq's state is read and changed on
    // this thread alone, and nothing else may send on the connection meanwhile.
    int ready = 0;
    // While m_waiting is set, handle() throws for any other statement. Restore puts back the
    // earlier value on every exit, a throw included.
    const bool was = std::exchange(m_waiting, true);
    struct Restore {
        bool& flag;
        bool was;
        ~Restore() { flag = was; }
    } restore{m_waiting, was};
    try {
        // The job only fills ready; it is read after runOffGuiThread returns.
        nax::gui::runOffGuiThread([&] { ready = look(-1); });
    } catch (...) {
        // what an event handler threw meanwhile: the statement's outcome goes
        // unread, and the session with it (as one that fails midway)
        disconnect();
        throw;
    }
    return ready > 0;
}

// In patient mode, waits and reads input until libpq holds a complete result, so the following
// PQgetResult does not block. On a socket or read failure it returns quietly, and the next
// PQgetResult reports the failure.
void Connection::awaitResult()
{
    if (!m_patient) return;  // PQgetResult waits by itself
    // read only when what libpq holds does not end the result, as
    // PQgetResult does: a session lost meanwhile then drops nothing unread
    while (PQisBusy(m_conn))
        if (!waitSocket(POLLIN) || !PQconsumeInput(m_conn)) return;
}

// Reads one statement's results until PQgetResult returns null, keeping the last. Once an error is
// kept, later results are cleared, so the error is what comes back. Example: "begin; select ..."
// gives COMMAND_OK and then TUPLES_OK, and the rows are returned. In pipeline mode the null marks
// the end of one statement. The caller owns the result.
PGresult* Connection::collectResult()
{
    PGresult* last = nullptr;
    for (;;) {
        awaitResult();
        PGresult* r = PQgetResult(m_conn);
        if (!r) break;
        if (last && PQresultStatus(last) == PGRES_FATAL_ERROR) {
            PQclear(r);
            continue;
        }
        if (last) PQclear(last);
        last = r;
        const auto st = PQresultStatus(r);
        if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) break;  // not ours to drive
    }
    return last;
}

// After a sync was sent, the next result must be PGRES_PIPELINE_SYNC. A null or any other result
// means the pipeline is out of step, reported as false.
bool Connection::takeSyncPoint()
{
    awaitResult();
    PGresult* sync = PQgetResult(m_conn);
    const bool ok = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    if (sync) PQclear(sync);
    return ok;
}

// Pushes queued output in nonblocking mode. When the socket is full it waits for either direction
// and reads what arrived, so the server's answers cannot fill up while we are still writing.
// Returns false when sending or reading fails.
bool Connection::flushPipeline()
{
    for (;;) {
        const int f = PQflush(m_conn);
        if (f == 0) return true;
        if (f < 0) return false;
        if (!waitSocket(POLLIN | POLLOUT)) return false;
        if (!PQconsumeInput(m_conn)) return false;  // reads only what is there
    }
}

namespace {

// A table or view changed its columns under a prepared statement, and the
// server refused it before running anything.
bool planChanged(PGresult* r)
{
    // 0A000 is feature_not_supported. The message must also match this English text, so with a
    // server speaking another language exec() drops the cached statement but does not run it
    // again.
    if (!r || PQresultStatus(r) != PGRES_FATAL_ERROR || qstrcmp(PQresultErrorField(r, PG_DIAG_SQLSTATE), "0A000") != 0)
        return false;
    const char* text = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
    return text && qstrcmp(text, "cached plan must not change result type") == 0;
}

}  // namespace

// Runs one statement and returns its last result, or null when nothing could be sent; the caller
// owns it. nParams < 0 sends sql as a simple query, which may hold several statements and takes no
// parameters; otherwise the prepared cache is used. There are at most two attempts: the second
// follows only when an idle session was found dead, or when an idle session's cached plan changed.
PGresult* Connection::exec(const QByteArray& sql, int nParams, const Oid* types, const char* const* values,
                           const int* lengths, const int* formats)
{
    for (int attempt = 0;; ++attempt) {
        PGconn* c = handle();
        // inside a transaction a fresh connection would run the rest outside it
        const bool idle = PQtransactionStatus(c) == PQTRANS_IDLE;
        QByteArray key, name;
        if (nParams >= 0) {
            key = statementKey(sql, nParams, types);
            PGresult* refused = nullptr;
            name = prepared(c, key, sql, nParams, types, &refused);
            if (refused) {
                // preparing executes nothing, so a failure here may always be tried again
                if (attempt == 0 && idle && PQstatus(c) != CONNECTION_OK) {
                    PQclear(refused);
                    disconnect();
                    continue;
                }
                return refused;  // the statement's own error (syntax, aborted transaction)
            }
        }
        // Three forms: a simple query, an unnamed parameterised statement when the cache gives no
        // name, or the cached prepared statement.
        const int sent = nParams < 0     ? PQsendQuery(c, sql.constData())
                         : name.isEmpty() ? PQsendQueryParams(c, sql.constData(), nParams, types, values, lengths,
                                                              formats, 0)
                                          : PQsendQueryPrepared(c, name.constData(), nParams, values, lengths,
                                                                formats, 0);
        if (!sent) {
            // nothing reached the server: a connection that died unnoticed gets one more try
            if (attempt == 0 && idle && PQstatus(c) != CONNECTION_OK) {
                disconnect();
                continue;
            }
            // check() then reports the connection's own error message for this null result.
            return nullptr;
        }
        PGresult* last = collectResult();
        // a statement prepared before its table changed is prepared anew from
        // now on, and run again at once when nothing of it ran
        if (!name.isEmpty() && last && PQresultStatus(last) == PGRES_FATAL_ERROR
            && qstrcmp(PQresultErrorField(last, PG_DIAG_SQLSTATE), "0A000") == 0) {
            // The cache entry goes even when no retry follows, so the next use prepares the
            // statement anew.
            m_prepared.remove(key);
            if (attempt == 0 && idle && planChanged(last)) {
                PQclear(last);
                continue;
            }
        }
        return last;
    }
}

// Sends all statements in one libpq pipeline and returns one result per statement, in order, each
// owned by the caller. Without together, each statement outside a transaction gets its own sync
// point. A broken pipeline clears every result, disconnects and throws DbError. A session in a
// failed transaction, or a statement the server will not prepare without together, makes it fall
// back to exec() one by one.
std::vector<PGresult*> Connection::execChain(const std::vector<Statement>& list, bool together)
{
    std::vector<PGresult*> out(list.size(), nullptr);
    auto oneByOne = [&] {
        for (size_t i = 0; i < list.size(); ++i) {
            const Statement& s = list[i];
            out[i] = exec(s.sql, s.nParams, s.types, s.values, s.lengths, s.formats);
        }
        return out;
    };
    PGconn* c = handle();
    // a failed transaction refuses everything; exec() says so for each
    const PGTransactionStatusType started = PQtransactionStatus(c);
    // Failed (INERROR), busy or unknown sessions go one by one.
    if (started != PQTRANS_IDLE && started != PQTRANS_INTRANS) return oneByOne();
    QVector<QByteArray> keys, names;
    for (const Statement& s : list) {
        keys << statementKey(s.sql, s.nParams, s.types);
        PGresult* refused = nullptr;
        // All statements are prepared before pipeline mode starts, since PQprepare waits for its
        // answer and libpq allows no synchronous call in pipeline mode.
        names << prepared(c, keys.last(), s.sql, s.nParams, s.types, &refused);
        if (refused && together) {
            // sent unprepared, it is refused in its turn with its own message:
            // those before it run (and are undone with it) as with any refusal
            PQclear(refused);
            continue;
        }
        if (refused) {  // exec() reports it
            PQclear(refused);
            return oneByOne();
        }
    }
    // Outside a transaction each statement is followed by its sync point:
    // each ends and commits before the next begins. In one, a refused
    // statement fails those after it anyway, so one sync point at the end
    // will do (each costs a write of its own, and the server a wake-up).
    // Statements without a sync point between them outside a transaction
    // form one of their own, committed at the sync point.
    const bool oneSync = started == PQTRANS_INTRANS || together;
    // Nonblocking, so sends only queue; the waiting is done by flushPipeline.
    bool sent = PQsetnonblocking(c, 1) == 0 && PQenterPipelineMode(c) == 1;
    for (size_t i = 0; sent && i < list.size(); ++i) {
        const Statement& s = list[i];
        sent = (names[int(i)].isEmpty()
                    ? PQsendQueryParams(c, s.sql.constData(), s.nParams, s.types, s.values, s.lengths, s.formats, 0)
                    : PQsendQueryPrepared(c, names[int(i)].constData(), s.nParams, s.values, s.lengths, s.formats,
                                          0)) == 1
               && ((oneSync && i + 1 < list.size()) || PQpipelineSync(c) == 1);
    }
    sent = sent && flushPipeline();
    PQsetnonblocking(c, 0);
    bool broken = !sent;
    // Results are read in the order they were sent: each statement's results, then its sync point
    // where one was sent.
    for (size_t i = 0; !broken && i < list.size(); ++i) {
        out[i] = collectResult();
        if (oneSync && i + 1 < list.size()) continue;
        broken = !takeSyncPoint();
    }
    // Pipeline mode is left only when it was entered; failing to leave it counts as broken.
    if (PQpipelineStatus(c) != PQ_PIPELINE_OFF && PQexitPipelineMode(c) != 1) broken = true;
    if (broken) {
        const QString msg = resultMessage(c, nullptr);
        for (PGresult*& r : out) {
            if (r) PQclear(r);
            r = nullptr;
        }
        // a connection in an unknown state is not used again
        disconnect();
        throw DbError(msg.isEmpty() ? QStringLiteral("Conexiunea cu baza de date s-a intrerupt.") : msg);
    }
    // After a changed-plan refusal the cached name is dropped for every statement that had one.
    for (size_t i = 0; i < list.size(); ++i) {
        PGresult*& r = out[i];
        if (names[int(i)].isEmpty() || !r || PQresultStatus(r) != PGRES_FATAL_ERROR
            || qstrcmp(PQresultErrorField(r, PG_DIAG_SQLSTATE), "0A000") != 0)
            continue;
        m_prepared.remove(keys[int(i)]);
        // only the last may run again by itself: the others' order would
        // change; and not in a transaction, which the refusal ended
        if (started == PQTRANS_IDLE && !together && i + 1 == list.size() && planChanged(r)) {
            PQclear(r);
            const Statement& s = list[i];
            r = exec(s.sql, s.nParams, s.types, s.values, s.lengths, s.formats);
        }
    }
    return out;
}

// Returns when res succeeded, and the caller still owns it. Otherwise it builds the message,
// clears res, drops a dead connection and throws "what: message"; res must not be used after the
// throw.
void Connection::check(PGresult* res, const QString& what, const QByteArray& sql)
{
    const auto st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return;
    QString msg = resultMessage(m_conn, res, sql);
    if (res) PQclear(res);
    // a dropped connection is opened anew by the next statement
    if (m_conn && PQstatus(m_conn) != CONNECTION_OK) disconnect();
    throw DbError(what.isEmpty() ? msg : what + ": " + msg);
}

// Simple query with no parameters, so sql may hold several statements; the last result is checked.
void Connection::execSimple(const QString& sql)
{
    PGresult* res = exec(sql.toUtf8());
    check(res);
    PQclear(res);
}

// Two statements in one simple query: collectResult keeps the select's result, so its text is the
// transaction id. It returns empty unless there was exactly one row.
QString Connection::beginTransaction()
{
    PGresult* res = exec("begin; select pg_current_xact_id()::text");
    check(res);
    ResultGuard g{res};
    return PQntuples(res) == 1 ? QString::fromLatin1(PQgetvalue(res, 0, 0)) : QString();
}

// to_regclass gives null rather than an error for an unknown name, and that null becomes "Tabela
// ... nu exista". The name follows SQL rules, so unquoted parts fold to lower case.
Oid Connection::tableOid(const QString& name)
{
    const QByteArray n = name.toUtf8();
    const char* vals[] = {n.constData()};
    PGresult* res = exec("select to_regclass($1)::oid", 1, nullptr, vals);
    check(res);
    ResultGuard g{res};
    if (PQntuples(res) == 0 || PQgetisnull(res, 0, 0))
        throw DbError(QStringLiteral("Tabela %1 nu exista.").arg(name));
    return Oid(QByteArray(PQgetvalue(res, 0, 0)).toULong());
}

// Cached per OID for the session, and emptied by connect(). It makes four catalog reads: the
// qualified name as the server prints it (quoted where needed) with the bare name and schema; live
// columns by number; primary-key columns in key order; foreign keys with their referenced table
// and columns. post() and deleteRow() keep a copy, since a reconnect clears the cache.
const Connection::TableInfo& Connection::tableInfo(Oid table)
{
    auto it = m_tables.find(table);
    if (it != m_tables.end()) return *it;
    TableInfo info;
    const QByteArray oidText = QByteArray::number(table);
    const char* vals[] = {oidText.constData()};
    // The join from "(select)" yields one row always, so row 0 exists; relname and schema come out
    // empty for an OID with no pg_class row.
    PGresult* res = exec("select $1::oid::regclass::text, c.relname, n.nspname from (select) s "
                         "left join pg_class c on c.oid = $1::oid left join pg_namespace n on n.oid = c.relnamespace",
                         1, nullptr, vals);
    check(res);
    info.name = QString::fromUtf8(PQgetvalue(res, 0, 0));
    info.relName = QString::fromUtf8(PQgetvalue(res, 0, 1));
    info.schema = QString::fromUtf8(PQgetvalue(res, 0, 2));
    PQclear(res);
    res = exec("select a.attnum, a.attname from pg_attribute a "
               "where a.attrelid = $1::oid and a.attnum > 0 and not a.attisdropped",
               1, nullptr, vals);
    check(res);
    // Attribute number to name; PQftablecol values in the query's columns are looked up here.
    for (int i = 0; i < PQntuples(res); ++i)
        info.columns.insert(QByteArray(PQgetvalue(res, i, 0)).toInt(),
                            QString::fromUtf8(PQgetvalue(res, i, 1)));
    PQclear(res);
    res = exec("select a.attname from pg_index i "
               "join lateral unnest(i.indkey) with ordinality k(attnum, pos) on true "
               "join pg_attribute a on a.attrelid = i.indrelid and a.attnum = k.attnum "
               "where i.indrelid = $1::oid and i.indisprimary order by k.pos",
               1, nullptr, vals);
    check(res);
    // Ordered by position in the key; empty when the table has no primary key.
    for (int i = 0; i < PQntuples(res); ++i) info.key << QString::fromUtf8(PQgetvalue(res, i, 0));
    PQclear(res);
    // what its foreign keys are, for a refusal told without the server's words
    res = exec("select c.conname, c.confrelid::regclass::text, a.attname from pg_constraint c "
               "cross join lateral unnest(c.conkey) with ordinality k(attnum, pos) "
               "join pg_attribute a on a.attrelid = c.conrelid and a.attnum = k.attnum "
               "where c.conrelid = $1::oid and c.contype = 'f' order by c.conname, k.pos",
               1, nullptr, vals);
    check(res);
    // One row per key column, so a composite key gathers its columns under its constraint name in
    // key order.
    for (int i = 0; i < PQntuples(res); ++i) {
        auto& fk = info.foreignKeys[QString::fromUtf8(PQgetvalue(res, i, 0))];
        fk.referenced = QString::fromUtf8(PQgetvalue(res, i, 1));
        fk.columns << QString::fromUtf8(PQgetvalue(res, i, 2));
    }
    PQclear(res);
    return *m_tables.insert(table, info);
}

// --------------------------------------------------------------------- Query

Query::Query(Connection* connection, const QString& sql, QObject* parent)
    : QObject(parent), m_connection(connection)
{
    // Parses at once, so parameter names are known before any setParam.
    setSql(sql);
}

Query::~Query() = default;

// Closes an open result first and parses the new text. An explicit update table stays; otherwise
// the OID found from the old columns is forgotten.
void Query::setSql(const QString& sql)
{
    if (isOpen()) close();
    m_sql = sql;
    parseSql();
    m_updateResolved = false;
    if (m_updateTableName.isEmpty()) m_updateOid = 0;
}

// Replaces :name by $n outside quotes and comments; "::" is a cast.
void Query::parseSql()
{
    // Copies quoted text, comments and dollar-quoted bodies unchanged, and numbers distinct names
    // by first appearance. Example: "where a = :cod and b::text = :COD" gives "where a = $1 and
    // b::text = $1", with m_paramNames ["cod"].
    m_paramNames.clear();
    QString out;
    out.reserve(m_sql.size() + 8);
    const QString& s = m_sql;
    const int n = s.size();
    int i = 0;
    auto isIdentStart = [](QChar c) { return c.isLetter() || c == '_'; };
    auto isIdent = [](QChar c) { return c.isLetterOrNumber() || c == '_'; };
    while (i < n) {
        const QChar c = s[i];
        if (c == '\'' || c == '"') {
            const int start = i++;
            while (i < n) {
                if (s[i] == c) {
                    // A doubled quote inside a string ('it''s') stays part of it.
                    if (i + 1 < n && s[i + 1] == c) { i += 2; continue; }
                    ++i;
                    break;
                }
                ++i;
            }
            out += s.mid(start, i - start);
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            const int start = i;
            while (i < n && s[i] != '\n') ++i;
            out += s.mid(start, i - start);
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            // An unclosed comment runs to the end of the text.
            const int end = s.indexOf("*/", i + 2);
            const int stop = end < 0 ? n : end + 2;
            out += s.mid(i, stop - i);
            i = stop;
        } else if (c == '$' && i + 1 < n && (s[i + 1] == '$' || isIdentStart(s[i + 1]))) {
            // dollar quoting: $tag$ ... $tag$
            int j = i + 1;
            while (j < n && s[j] != '$' && isIdent(s[j])) ++j;
            // Only "$tag$" opens a body; for "$abc " with no closing sign, just the "$" is copied
            // and parsing goes on.
            if (j < n && s[j] == '$') {
                const QString tag = s.mid(i, j - i + 1);
                const int end = s.indexOf(tag, j + 1);
                const int stop = end < 0 ? n : end + tag.size();
                out += s.mid(i, stop - i);
                i = stop;
            } else {
                out += c;
                ++i;
            }
        } else if (c == ':' && i + 1 < n && s[i + 1] == ':') {
            out += "::";
            i += 2;
        } else if (c == ':' && i + 1 < n && isIdentStart(s[i + 1])) {
            int j = i + 1;
            while (j < n && isIdent(s[j])) ++j;
            const QString name = s.mid(i + 1, j - i - 1);
            // Names compare without case, and the first spelling is the one kept.
            int idx = -1;
            for (int k = 0; k < m_paramNames.size(); ++k)
                if (m_paramNames[k].compare(name, Qt::CaseInsensitive) == 0) idx = k;
            if (idx < 0) {
                m_paramNames << name;
                idx = m_paramNames.size() - 1;
            }
            out += '$' + QString::number(idx + 1);
            i = j;
        } else {
            out += c;
            ++i;
        }
    }
    m_pgSql = out.toUtf8();
    m_paramKeys.clear();
    // Lowercase keys parallel to m_paramNames; the index plus one is the $n number, and m_params
    // is keyed the same way.
    for (const QString& name : m_paramNames) m_paramKeys << name.toLower();
}

// Unknown names throw. The value is stored under the lowercased name, so ":Cod" can be set as
// "COD".
void Query::setParam(const QString& name, const QVariant& value)
{
    if (!hasParam(name))
        throw DbError(QStringLiteral("Parametrul %1 nu exista in interogare.").arg(name));
    m_params.insert(name.toLower(), value);
}

QVariant Query::param(const QString& name) const { return m_params.value(name.toLower()); }

// Marks the table for resolving again; resolveUpdateTable() looks the name up on next use.
void Query::setUpdateTable(const QString& table, const QStringList& keyFields)
{
    m_updateTableName = table;
    m_updateKey = keyFields;
    m_updateResolved = false;
}

// Makes this a detail of master: each open or scroll of the master reopens this query with
// parameters taken from the master's current row, and closing the master closes it. Every
// connection from the previous master to this object is removed first.
void Query::setMaster(Query* master)
{
    if (m_master) QObject::disconnect(m_master, nullptr, this, nullptr);
    m_master = master;
    if (m_master) {
        connect(m_master, &Query::afterScroll, this, &Query::onMasterScroll);
        connect(m_master, &Query::afterOpen, this, &Query::onMasterScroll);
        connect(m_master, &Query::afterClose, this, [this] { close(); });
        // Re-runs only if a scroll was skipped while the details were held.
        connect(m_master, &Query::detailsReleased, this, [this] {
            if (m_detailStale) onMasterScroll();
        });
    }
}

void Query::holdDetails() { ++m_detailsHeld; }

// A release at zero holds is ignored. detailsReleased is emitted only when the count falls back to
// zero.
void Query::releaseDetails()
{
    if (m_detailsHeld == 0 || --m_detailsHeld > 0) return;
    Q_EMIT detailsReleased();
}

// While the master holds its details it only marks this query stale. Otherwise parameters whose
// names match a master column (case-insensitive) take that column's value, or NULL when the master
// has no current row. A pending edit is cancelled, not posted, before reopening.
void Query::onMasterScroll()
{
    if (!m_master) return;
    if (m_master->detailsHeld()) {
        m_detailStale = true;
        return;
    }
    m_detailStale = false;
    if (!m_master->isOpen()) return;
    for (const QString& p : m_paramNames) {
        const int col = m_master->columnIndex(p);
        if (col >= 0)
            m_params.insert(p.toLower(), m_master->currentRow() >= 0
                                             ? m_master->value(m_master->currentRow(), col)
                                             : QVariant());
    }
    if (m_state == State::Edit || m_state == State::Insert) cancel();
    open();
}

// The flag is unused. Parameters are bound in $n order, and unset ones go as NULL. check() throws
// and clears a failed result.
PGresult* Query::run(bool)
{
    if (!m_connection) throw DbError(QStringLiteral("Interogarea nu are conexiune."));
    BoundParams bp;
    for (const QString& key : m_paramKeys) bp.add(m_params.value(key));
    bp.finish();
    PGresult* res = m_connection->exec(m_pgSql, bp.values.size(), bp.types.constData(),
                                       bp.values.constData(), bp.lengths.constData(), bp.formats.constData());
    m_connection->check(res, QString(), m_pgSql);
    return res;
}

// Reads text-format values. Booleans arrive as "t" or "f". Numeric keeps its exact digits as a
// string, so "12.50" stays "12.50". Dates are read as ISO. bytea's text form is decoded by
// PQunescapeBytea.
QVariant Query::convert(const char* text, int len, bool isNull, const Column& c) const
{
    // SQL NULL becomes an invalid QVariant, whatever the kind.
    if (isNull) return QVariant();
    switch (c.kind) {
    case ColumnKind::Boolean: return QVariant(text[0] == 't');
    case ColumnKind::Integer: return QVariant(QByteArray(text, len).toLongLong());
    case ColumnKind::Float: return QVariant(QByteArray(text, len).toDouble());
    case ColumnKind::Numeric: return QVariant(QString::fromLatin1(text, len));  // exact digits
    case ColumnKind::Date: return QVariant(QDate::fromString(QString::fromLatin1(text, len), Qt::ISODate));
    case ColumnKind::DateTime: {
        QString t = QString::fromLatin1(text, len);
        if (c.type == kTimestampTz) {
            // The server's space between date and time becomes "T" for Qt's ISO parser;
            // timestamptz is then moved to local time.
            QDateTime dt = QDateTime::fromString(t.replace(' ', 'T'), Qt::ISODateWithMs);
            return QVariant(dt.toLocalTime());
        }
        QDateTime dt = QDateTime::fromString(t.replace(' ', 'T'), Qt::ISODateWithMs);
        return QVariant(dt);
    }
    case ColumnKind::Bytes: {
        size_t outLen = 0;
        unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &outLen);
        QByteArray b(reinterpret_cast<const char*>(raw), int(outLen));
        PQfreemem(raw);
        return QVariant(b);
    }
    case ColumnKind::Text:
    default: return QVariant(QString::fromUtf8(text, len));
    }
}

// Rebuilds columns and rows from res. Each column keeps its source table OID and attribute number,
// 0 when it is not a plain table column; resolveUpdateTable() and post() use these to write back.
void Query::load(PGresult* res)
{
    m_columns.clear();
    m_rows.clear();
    const int nf = PQnfields(res), nt = PQntuples(res);
    m_columns.reserve(nf);
    for (int f = 0; f < nf; ++f) {
        Column c;
        c.name = QString::fromUtf8(PQfname(res, f));
        c.type = PQftype(res, f);
        c.kind = kindOf(c.type);
        c.table = PQftable(res, f);
        c.tableCol = PQftablecol(res, f);
        // varchar(n) and char(n) carry n + 4 as their modifier
        if ((c.type == 1043 || c.type == 1042) && PQfmod(res, f) > 4) c.maxLength = PQfmod(res, f) - 4;
        m_columns.append(c);
    }
    m_rows.reserve(nt);
    for (int r = 0; r < nt; ++r) {
        Row row(nf);
        for (int f = 0; f < nf; ++f)
            row[f] = convert(PQgetvalue(res, r, f), PQgetlength(res, r, f), PQgetisnull(res, r, f),
                             m_columns[f]);
        m_rows.append(std::move(row));
    }
}

void Query::open()
{
    if (isOpen()) close();
    takeOpened(run(true));
}

// The guard clears res. Signals come in this order: stateChanged, rowsReset, afterOpen,
// afterScroll. The current row is the first one, or -1 with eof for no rows.
void Query::takeOpened(PGresult* res)
{
    ResultGuard g{res};
    load(res);
    m_openSession = m_connection->session();
    m_state = State::Browse;
    m_current = m_rows.isEmpty() ? -1 : 0;
    m_eof = m_rows.isEmpty();
    m_updateResolved = false;
    Q_EMIT stateChanged();
    Q_EMIT rowsReset();
    Q_EMIT afterOpen();
    Q_EMIT afterScroll();
}

// A no-op when already inactive; afterClose closes the details linked by setMaster.
void Query::close()
{
    if (m_state == State::Inactive) return;
    m_rows.clear();
    m_columns.clear();
    m_current = -1;
    m_eof = true;
    m_state = State::Inactive;
    m_editBuffer.clear();
    Q_EMIT stateChanged();
    Q_EMIT rowsReset();
    Q_EMIT afterClose();
}

// True when the rows came from an earlier or a lost session, e.g. they were read in session 3 and
// the connection is now at 4.
bool Query::isStale() const
{
    return isOpen() && (!m_connection || !m_connection->connected() || m_connection->session() != m_openSession);
}

// Keeps the columns and the open state but empties the rows; a pending edit is cancelled.
void Query::discardRows()
{
    if (!isOpen()) return;
    if (m_state == State::Edit || m_state == State::Insert) cancel();
    m_rows.clear();
    m_current = -1;
    m_eof = true;
    Q_EMIT rowsReset();
    Q_EMIT afterScroll();
}

// A pending edit is posted first. Then the current row takes the first row of from, matched by
// column name; columns from lacks keep their values.
bool Query::replaceCurrentRow(const Query& from)
{
    ensureRow();
    if (m_state == State::Edit || m_state == State::Insert) post();
    if (!from.isOpen() || from.isEmpty()) return false;
    Row& row = m_rows[m_current];
    for (int c = 0; c < m_columns.size(); ++c) {
        const int f = from.columnIndex(m_columns[c].name);
        if (f >= 0) row[c] = from.m_rows[0][f];
    }
    Q_EMIT rowChanged(m_current);
    return true;
}

// Reopens and keeps the position: first by the update key's values, otherwise by the old index
// clamped. Example: current row 5 of 10, and after refresh 3 rows without that key, gives row 2.
void Query::refresh()
{
    if (!isOpen()) {
        open();
        return;
    }
    if (m_state == State::Edit || m_state == State::Insert) cancel();
    // remember the current row by its key, or by its position when there is none
    QVector<QPair<int, QVariant>> keyVals;
    const int oldRow = m_current;
    // A table that cannot be resolved only loses the key match; the refresh goes on.
    try {
        resolveUpdateTable();
    } catch (const DbError&) {
    }
    if (oldRow >= 0 && m_updateOid) {
        for (const QString& k : m_updateKey) {
            const int col = columnIndex(k);
            if (col < 0) { keyVals.clear(); break; }
            keyVals.append({col, m_rows[oldRow][col]});
        }
    }
    PGresult* res = run(true);
    ResultGuard g{res};
    load(res);
    m_openSession = m_connection->session();
    int row = -1;
    if (!keyVals.isEmpty()) {
        for (int r = 0; r < m_rows.size() && row < 0; ++r) {
            bool same = true;
            for (const auto& kv : keyVals)
                if (kv.first >= m_columns.size() || m_rows[r][kv.first] != kv.second) { same = false; break; }
            if (same) row = r;
        }
    }
    if (row < 0) row = m_rows.isEmpty() ? -1 : qBound(0, oldRow, int(m_rows.size()) - 1);
    m_current = row;
    m_eof = m_rows.isEmpty();
    Q_EMIT rowsReset();
    Q_EMIT afterScroll();
}

void Query::execute() { takeExecuted(run(false)); }

// rowsAffected comes from the command tag, e.g. "UPDATE 3" gives 3. outValue() becomes the first
// column of the first row, as in "insert ... returning id".
void Query::takeExecuted(PGresult* res)
{
    ResultGuard g{res};
    m_rowsAffected = QByteArray(PQcmdTuples(res)).toInt();
    m_out = QVariant();
    if (PQresultStatus(res) == PGRES_TUPLES_OK && PQnfields(res) > 0 && PQntuples(res) > 0) {
        Column c;
        c.type = PQftype(res, 0);
        c.kind = kindOf(c.type);
        m_out = convert(PQgetvalue(res, 0, 0), PQgetlength(res, 0, 0), PQgetisnull(res, 0, 0), c);
    }
}

// All steps must share one connection, and an open step closes its query first. One execChain runs
// them, and one message comes back per step, empty for success. Results are taken in order; if
// taking one throws, Unread clears those not yet taken.
QStringList Query::runTogether(const QList<Step>& steps, bool together)
{
    QStringList errors;
    if (steps.isEmpty()) return errors;
    Connection* con = steps.first().query->m_connection;
    if (!con) throw DbError(QStringLiteral("Interogarea nu are conexiune."));
    std::vector<BoundParams> bound(steps.size());
    std::vector<QByteArray> sql;
    std::vector<Connection::Statement> list;
    for (int i = 0; i < steps.size(); ++i) {
        Query* q = steps[i].query;
        if (q->m_connection != con) throw DbError(QStringLiteral("Interogarile nu au aceeasi conexiune."));
        if (steps[i].open && q->isOpen()) q->close();
        BoundParams& bp = bound[size_t(i)];
        for (const QString& key : q->m_paramKeys) bp.add(q->m_params.value(key));
        bp.finish();
        sql.push_back(q->m_pgSql);
    }
    for (int i = 0; i < steps.size(); ++i) {
        const BoundParams& bp = bound[size_t(i)];
        list.push_back({sql[size_t(i)], int(bp.values.size()), bp.types.constData(), bp.values.constData(),
                        bp.lengths.constData(), bp.formats.constData()});
    }
    std::vector<PGresult*> res = con->execChain(list, together);
    struct Unread {  // the results not taken when one of them throws
        std::vector<PGresult*>& v;
        ~Unread()
        {
            for (PGresult* r : v)
                if (r) PQclear(r);
        }
    } unread{res};
    for (int i = 0; i < steps.size(); ++i) {
        PGresult* r = std::exchange(res[size_t(i)], nullptr);
        try {
            // A refused result is cleared inside check(); an accepted one passes to the query,
            // which owns it from then on.
            con->check(r);  // frees a refused one
        } catch (const DbError& e) {
            errors << e.message();
            continue;
        }
        errors << QString();
        if (steps[i].open)
            steps[i].query->takeOpened(r);
        else
            steps[i].query->takeExecuted(r);
    }
    return errors;
}

QVariant Query::outValue() const { return m_out; }

// ---------------------------------------------------------------- Ahead

bool Ahead::start(const Query& shape, const QVariantHash& params)
{
    // Sends one read and returns without waiting; takeRow() reads the answer. It returns false
    // when no session can be had or the server refuses to prepare the statement.
    drop();
    PGconn* c = nullptr;
    try {
        c = m_connection->handle();
    } catch (const DbError&) {
        return false;
    }
    BoundParams bp;
    bp.bind(shape.m_paramKeys, params);
    // prepared once for the session: a read sent again and again is planned once
    const int n = int(bp.values.size());
    const QByteArray key = Connection::statementKey(shape.m_pgSql, n, bp.types.constData());
    PGresult* refused = nullptr;
    const QByteArray name = m_connection->prepared(c, key, shape.m_pgSql, n, bp.types.constData(), &refused);
    if (refused) {
        PQclear(refused);
        if (PQstatus(c) != CONNECTION_OK) m_connection->disconnect();
        return false;
    }
    // The key is kept only for a named statement, so takeRow drops a cache entry only when there
    // is one.
    m_key = name.isEmpty() ? QByteArray() : key;
    m_pending = (name.isEmpty() ? bp.sendUnnamed(c, shape.m_pgSql)
                                : PQsendQueryPrepared(c, name.constData(), n, bp.values.constData(),
                                                      bp.lengths.constData(), bp.formats.constData(), 0)) == 1;
    if (!m_pending) m_connection->disconnect();  // opened again by the next start
    return m_pending;
}

// Returns false when no read is pending. Otherwise it collects the result and puts the first row's
// columns as text into values; with no row, values stays empty and true is still returned.
// m_pending is cleared first, so a throw inside collectResult does not leave it set.
bool Ahead::takeRow(QStringList* values)
{
    if (values) values->clear();
    if (!std::exchange(m_pending, false)) return false;
    PGresult* r = m_connection->collectResult();
    const auto st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    const bool ok = st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK;
    // prepared again next time when what it reads changed its columns under it
    if (!ok && !m_key.isEmpty() && r && qstrcmp(PQresultErrorField(r, PG_DIAG_SQLSTATE), "0A000") == 0)
        m_connection->m_prepared.remove(m_key);
    if (ok && values && PQntuples(r) > 0)
        for (int i = 0; i < PQnfields(r); ++i)
            values->append(QString::fromUtf8(PQgetvalue(r, 0, i), PQgetlength(r, 0, i)));
    if (r) PQclear(r);
    // A read that ended the session drops it, so the next handle() opens a new one.
    if (PQstatus(m_connection->m_conn) != CONNECTION_OK) m_connection->disconnect();
    return ok;
}

void Ahead::drop() { take(); }

// ---------------------------------------------------------------- Stream

Stream::~Stream()
{
    // A stream with statements sent and never finished abandons its open pipeline by
    // disconnecting.
    if (m_sent == 0 || m_broken) return;
    // ending the connection undoes the transaction, whatever it had come to
    m_connection->disconnect();
}

// Only the first failure's message is kept; the session is dropped with it.
void Stream::fail()
{
    if (m_broken) return;
    m_broken = true;
    m_failure = resultMessage(m_connection->m_conn, nullptr);
    m_connection->disconnect();
}

// The connection in pipeline mode, the first time; false when broken.
bool Stream::begin()
{
    // Later calls only check that the session the stream began on is still up, since handle()
    // could open another.
    if (m_broken) return false;
    if (m_sent > 0) {
        // the session it began on, never one opened again meanwhile
        if (!m_connection->m_conn || PQstatus(m_connection->m_conn) != CONNECTION_OK) {
            fail();
            return false;
        }
        return true;
    }
    m_transaction.clear();
    try {
        m_connection->handle();
    } catch (const DbError& e) {
        m_broken = true;
        m_failure = e.message();
        return false;
    }
    PGconn* c = m_connection->m_conn;
    if (PQsetnonblocking(c, 1) != 0 || PQenterPipelineMode(c) != 1) {
        fail();
        return false;
    }
    // The transaction's id first, its answer read before anything is
    // written: a failure up to here leaves nothing of the stream behind.
    if (PQsendQueryParams(c, "select pg_current_xact_id()::text", 0, nullptr, nullptr, nullptr, nullptr, 0) != 1
        || PQsendFlushRequest(c) != 1 || !m_connection->flushPipeline()) {
        fail();
        return false;
    }
    PGresult* r = m_connection->collectResult();
    if (r && PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
        m_transaction = QString::fromLatin1(PQgetvalue(r, 0, 0));
    if (r) PQclear(r);
    if (m_transaction.isEmpty()) {
        fail();
        return false;
    }
    return true;
}

// Unnamed, since PQprepare waits for its answer and is not allowed in pipeline mode.
bool Stream::sendOne(const Query& shape, const QVariantHash& params)
{
    BoundParams bp;
    bp.bind(shape.m_paramKeys, params);
    if (bp.sendUnnamed(m_connection->m_conn, shape.m_pgSql) != 1) {
        fail();
        return false;
    }
    return true;
}

// The count grows even when sending failed, so that finish() still reaches its throw. Example:
// begin() fails, m_sent is 1 and the stream is broken, so finish() throws the stored message.
void Stream::send(const Query& shape, const QVariantHash& params)
{
    const bool ready = begin();
    ++m_sent;
    if (!ready || !sendOne(shape, params)) return;
    // as much as the socket takes now; the answers read so that the server never waits on them
    if (PQflush(m_connection->m_conn) < 0 || !PQconsumeInput(m_connection->m_conn)) fail();
}

// Sends one sync for all statements, then reads each statement's result in order, with one message
// per statement and empty for success. All run in one transaction, so after a refusal the later
// ones report the aborted-transaction text. A broken stream throws after resetting its count and
// flags, so the same object can start again.
QStringList Stream::finish()
{
    QStringList errors;
    const int sent = std::exchange(m_sent, 0);
    if (sent == 0) return errors;
    PGconn* c = m_connection->m_conn;
    if (!m_broken && (!c || PQstatus(c) != CONNECTION_OK)) fail();
    if (!m_broken) {
        bool ok = PQpipelineSync(c) == 1 && m_connection->flushPipeline();
        PQsetnonblocking(c, 0);
        // each statement's results, then the sync point
        for (int i = 0; ok && i < sent; ++i) {
            PGresult* r = m_connection->collectResult();
            if (!r) {
                ok = false;
                break;
            }
            const auto st = PQresultStatus(r);
            // Without the SQL, a foreign-key refusal names both sides.
            errors << (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? QString() : resultMessage(c, r));
            PQclear(r);
        }
        ok = ok && m_connection->takeSyncPoint();
        ok = ok && PQexitPipelineMode(c) == 1;
        if (!ok) fail();
    }
    if (std::exchange(m_broken, false)) {
        const QString msg = std::exchange(m_failure, QString());
        throw DbError(msg.isEmpty() ? QStringLiteral("Conexiunea cu baza de date s-a intrerupt.") : msg);
    }
    return errors;
}


// Runs this query's SQL once per parameter hash in one pipeline and returns one message per run,
// empty for success. A null result means that run was never sent; after the other results are
// read, check(nullptr) throws with the connection's message. outValue() is cleared.
QStringList Query::executeEach(const QList<QVariantHash>& runs)
{
    QStringList errors;
    if (runs.isEmpty()) return errors;
    if (!m_connection) throw DbError(QStringLiteral("Interogarea nu are conexiune."));
    const QByteArray sql = m_pgSql;
    std::vector<BoundParams> bound(size_t(runs.size()));
    std::vector<Connection::Statement> list;
    for (int i = 0; i < runs.size(); ++i) {
        BoundParams& bp = bound[size_t(i)];
        bp.bind(m_paramKeys, runs[i]);
        list.push_back({sql, int(bp.values.size()), bp.types.constData(), bp.values.constData(),
                        bp.lengths.constData(), bp.formats.constData()});
    }
    // outside a transaction every run ends at its own sync point: a refused
    // one aborts no other
    const std::vector<PGresult*> res = m_connection->execChain(list);
    bool unsent = false;
    for (PGresult* r : res) {
        if (!r) {
            unsent = true;
            continue;
        }
        const auto st = PQresultStatus(r);
        QString error;
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
            // With no connection passed, the message comes from the result alone; PQresStatus
            // names the status when the result has no text.
            error = resultMessage(nullptr, r, sql);
            if (error.isEmpty()) error = QString::fromUtf8(PQresStatus(st));
        }
        errors << error;
        PQclear(r);
    }
    if (unsent) m_connection->check(nullptr);  // the driver's message of the connection that failed
    m_out = QVariant();
    return errors;
}

QString Query::columnName(int col) const
{
    return col >= 0 && col < m_columns.size() ? m_columns[col].name : QString();
}

// The first match wins; -1 when no column has the name in any case.
int Query::columnIndex(const QString& name) const
{
    for (int i = 0; i < m_columns.size(); ++i)
        if (m_columns[i].name.compare(name, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

ColumnKind Query::columnKind(int col) const
{
    return col >= 0 && col < m_columns.size() ? m_columns[col].kind : ColumnKind::Text;
}

// Resolves once until reset. An explicit name goes through tableOid() and may throw; otherwise the
// first column with a source table decides, and 0 means not updatable. The key is the primary key
// unless both table and key were given.
void Query::resolveUpdateTable()
{
    if (m_updateResolved) return;
    if (!m_updateTableName.isEmpty()) {
        m_updateOid = m_connection->tableOid(m_updateTableName);
    } else {
        m_updateOid = 0;
        for (const Column& c : m_columns)
            if (c.table) { m_updateOid = c.table; break; }
    }
    if (m_updateOid) {
        const auto& info = m_connection->tableInfo(m_updateOid);
        if (m_updateTableName.isEmpty() || m_updateKey.isEmpty()) m_updateKey = info.key;
    }
    m_updateResolved = true;
}

// 0 means the column has no known length limit.
int Query::columnMaxLength(int col) const
{
    return col >= 0 && col < m_columns.size() ? m_columns[col].maxLength : 0;
}

void Query::setFieldLabel(const QString& field, const QString& label) { m_labels.insert(field.toLower(), label); }

// Falls back to the field name itself when no label was set.
QString Query::fieldLabel(const QString& field) const { return m_labels.value(field.toLower(), field); }

// Used by post() and deleteRow() for refusals of class 22 or 23 only, and empty for any other
// result. It names the form's field when it can find one: "Campul \"label\": reason.", or a
// sentence for the whole record, followed by the server's words.
QString Query::refusalText(PGresult* res, const Connection::TableInfo& info, bool deleting) const
{
    if (!res || PQresultStatus(res) != PGRES_FATAL_ERROR) return {};
    const QByteArray state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    // data exceptions and integrity constraints; anything else (connection,
    // permissions, a trigger's own message) keeps the server's text
    if (!state.startsWith("22") && !state.startsWith("23")) return {};
    const QString server = QString::fromUtf8(PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY));
    const QString detail = QString::fromUtf8(PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL));

    // the query's column of a column of the updated table
    auto columnOf = [&](const QString& tableColumn) {
        // Matches by source table and attribute name first, so a renamed column still matches;
        // otherwise by the query's column name.
        for (int c = 0; c < m_columns.size(); ++c)
            if (m_columns[c].table == m_updateOid && info.columns.value(m_columns[c].tableCol) == tableColumn) return c;
        return columnIndex(tableColumn);
    };
    QVector<int> changed;
    if (!deleting)
        for (int c = 0; c < m_columns.size() && c < m_changed.size(); ++c)
            if (m_changed[c] && m_columns[c].table == m_updateOid) changed << c;

    int col = columnOf(QString::fromUtf8(PQresultErrorField(res, PG_DIAG_COLUMN_NAME)));
    // "Key (cod)=(x) ..." names the column of a unique key: its first one
    if (col < 0)
        col = columnOf(keyColumnsRe().match(detail).captured(1).section(QLatin1Char(','), 0, 0).remove(
            QLatin1Char('"')).trimmed());
    QString reason;
    if (state == "22001") {
        reason = QStringLiteral("valoarea este prea lunga");
        // Finds the changed column over its limit: 25 characters written into varchar(20) gives
        // "valoarea are 25 caractere, campul tine cel mult 20".
        for (int c : changed) {
            const int len = m_editBuffer[c].toString().size();
            if (m_columns[c].maxLength > 0 && len > m_columns[c].maxLength) {
                col = c;
                reason = QStringLiteral("valoarea are %1 caractere, campul tine cel mult %2").arg(len).arg(m_columns[c].maxLength);
                break;
            }
        }
    } else if (state == "23502") {
        reason = QStringLiteral("trebuie completat");
    } else if (state == "23505") {
        reason = QStringLiteral("valoarea exista deja la alta inregistrare");
    } else if (state == "23503") {
        // The table field names the referencing table on either side. A row
        // deleted, or written to another table, is one that table uses; a row
        // of that table written refers to a value that is not there, unless it
        // kept its references and changed a key that its own table uses.
        const QString using_ = QString::fromUtf8(PQresultErrorField(res, PG_DIAG_TABLE_NAME));
        const QString schema = QString::fromUtf8(PQresultErrorField(res, PG_DIAG_SCHEMA_NAME));
        // ownTable: the refusal's table is the edited one. A missing schema field counts as the
        // same schema.
        const bool ownTable = using_ == info.relName && (schema.isEmpty() || schema == info.schema);
        const auto fk = info.foreignKeys.value(QString::fromUtf8(PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME)));
        bool writesReference = !deleting && ownTable;
        // An update that wrote none of the key's columns cannot have broken the reference, so it
        // must have changed a key that other rows use.
        if (writesReference && m_state != State::Insert && !fk.columns.isEmpty()) {
            writesReference = false;
            for (const QString& c : fk.columns) writesReference = writesReference || changed.contains(columnOf(c));
        }
        col = -1;
        if (writesReference) {
            if (!fk.columns.isEmpty()) col = columnOf(fk.columns.first());
            reason = fk.referenced.isEmpty() ? QStringLiteral("valoarea nu exista in lista de valori permise")
                                             : QStringLiteral("valoarea nu exista in tabela \"%1\"").arg(fk.referenced);
        } else {
            const QString in =
                using_.isEmpty() ? QStringLiteral("alte date") : QStringLiteral("tabela \"%1\"").arg(using_);
            reason = deleting ? QStringLiteral("inregistrarea este folosita in %1").arg(in)
                              : QStringLiteral("cheia ei este folosita in %1 si nu poate fi schimbata").arg(in);
        }
    } else if (state == "23514") {
        reason = QStringLiteral("valoarea nu respecta regula %1").arg(
            QString::fromUtf8(PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME)));
    } else if (state == "22003") {
        reason = QStringLiteral("numarul este prea mare");
    } else if (state == "22P02" || state == "22007" || state == "22008") {
        reason = QStringLiteral("valoarea nu are forma ceruta");
    } else {
        reason = QStringLiteral("valoarea nu este acceptata");
    }
    // a value refused without its column named: the one column changed
    if (col < 0 && changed.size() == 1 && !deleting && !state.startsWith("23")) col = changed.first();
    // Example: Campul "Cod": valoarea exista deja la alta inregistrare.
    const QString what = col >= 0 ? QStringLiteral("Campul \"%1\": %2.").arg(fieldLabel(m_columns[col].name), reason)
                                  : (deleting ? QStringLiteral("Stergerea nu s-a facut: %1.")
                                              : QStringLiteral("Inregistrarea nu a fost salvata: %1."))
                                        .arg(reason);
    return what + QStringLiteral("\nRaspunsul bazei de date: ") + server;
}

// Resolves the update table despite being const. A lookup failure makes every column read-only.
bool Query::columnEditable(int col) const
{
    auto* self = const_cast<Query*>(this);
    try {
        self->resolveUpdateTable();
    } catch (const DbError&) {
        return false;
    }
    return col >= 0 && col < m_columns.size() && m_updateOid && m_columns[col].table == m_updateOid;
}

// Clamps row into range. eof is set here only when there are no rows.
void Query::setCurrentInternal(int row, bool emitSignal)
{
    if (m_rows.isEmpty()) {
        m_current = -1;
        m_eof = true;
    } else {
        m_current = qBound(0, row, int(m_rows.size()) - 1);
    }
    if (emitSignal) Q_EMIT afterScroll();
}

// A pending edit is posted first; if that throws, the position does not move.
void Query::setCurrentRow(int row)
{
    if (m_state == State::Edit || m_state == State::Insert) post();
    if (row == m_current) return;
    m_eof = false;
    setCurrentInternal(row, true);
}

// eof is true after these only when there are no rows.
void Query::first() { setCurrentRow(0); m_eof = m_rows.isEmpty(); }
void Query::last() { setCurrentRow(m_rows.size() - 1); m_eof = m_rows.isEmpty(); }
void Query::prior() { if (m_current > 0) setCurrentRow(m_current - 1); m_eof = m_rows.isEmpty(); }

// At the last row it only sets eof, so a loop of "while not eof: ...; next()" ends after the last
// row.
void Query::next()
{
    if (m_state == State::Edit || m_state == State::Insert) post();
    if (m_current + 1 >= m_rows.size()) {
        m_eof = true;
        return;
    }
    setCurrentInternal(m_current + 1, true);
}

// In Insert state no current row is needed.
void Query::ensureRow() const
{
    if (m_state == State::Inactive) throw DbError(QStringLiteral("Interogarea nu este deschisa."));
    if (m_current < 0 && m_state != State::Insert)
        throw DbError(QStringLiteral("Nu aveti inregistrari."));
}

// Out of range gives an invalid value. The edit buffer shows for the current row in Edit only.
QVariant Query::value(int row, int col) const
{
    if (row < 0 || row >= m_rows.size() || col < 0 || col >= m_columns.size()) return QVariant();
    if (row == m_current && (m_state == State::Edit) && col < m_editBuffer.size()) return m_editBuffer[col];
    return m_rows[row][col];
}

// During Edit or Insert the buffer is returned, even with no current row. An unknown column
// throws.
QVariant Query::value(const QString& col) const
{
    const int c = columnIndex(col);
    if (c < 0) throw DbError(QStringLiteral("Campul %1 nu exista.").arg(col));
    if (m_state == State::Edit || m_state == State::Insert) return m_editBuffer.value(c);
    ensureRow();
    return m_rows[m_current][c];
}

bool Query::isNull(const QString& col) const
{
    const QVariant v = value(col);
    return !v.isValid() || v.isNull();
}

QString Query::asString(const QString& col) const
{
    const int c = columnIndex(col);
    return displayText(value(col), columnKind(c));
}

// Strings (numeric columns) are parsed as a double and truncated: "12.7" gives 12.
qint64 Query::asInt(const QString& col) const
{
    const QVariant v = value(col);
    if (v.typeId() == QMetaType::QString) return v.toString().trimmed().toDouble();
    return v.toLongLong();
}

double Query::asFloat(const QString& col) const { return value(col).toDouble(); }
bool Query::asBool(const QString& col) const { return value(col).toBool(); }

QDate Query::asDate(const QString& col) const
{
    const QVariant v = value(col);
    if (v.typeId() == QMetaType::QDateTime) return v.toDateTime().date();
    return v.toDate();
}

QDateTime Query::asDateTime(const QString& col) const
{
    const QVariant v = value(col);
    if (v.typeId() == QMetaType::QDate) return QDateTime(v.toDate(), QTime(0, 0));
    return v.toDateTime();
}

QByteArray Query::asBytes(const QString& col) const
{
    const QVariant v = value(col);
    if (v.typeId() == QMetaType::QString) return v.toString().toUtf8();
    return v.toByteArray();
}

// Null gives an empty string. Float uses 15 significant digits, so 0.1 shows as "0.1", not the
// 17-digit form it was sent in.
QString Query::displayText(const QVariant& v, ColumnKind kind)
{
    if (!v.isValid() || v.isNull()) return QString();
    switch (kind) {
    case ColumnKind::Date: return nax::shortDate(v.toDate());
    case ColumnKind::DateTime: return nax::shortDateTime(v.toDateTime());
    case ColumnKind::Boolean: return v.toBool() ? QStringLiteral("True") : QStringLiteral("False");
    case ColumnKind::Float: return QString::number(v.toDouble(), 'g', 15);
    case ColumnKind::Bytes: return QString::fromUtf8(v.toByteArray());
    default: return v.toString();
    }
}

// Copies the current row into the buffer and clears the change flags; post() writes only columns
// flagged as changed.
void Query::edit()
{
    if (m_state == State::Edit || m_state == State::Insert) return;
    ensureRow();
    m_editBuffer = m_rows[m_current];
    m_changed = QVector<bool>(m_columns.size(), false);
    m_state = State::Edit;
    Q_EMIT stateChanged();
}

// Posts any pending edit first. The new buffer is all null, and the row joins m_rows only when
// post() succeeds.
void Query::append()
{
    if (m_state == State::Inactive) throw DbError(QStringLiteral("Interogarea nu este deschisa."));
    if (m_state == State::Edit || m_state == State::Insert) post();
    m_editBuffer = Row(m_columns.size());
    m_changed = QVector<bool>(m_columns.size(), false);
    m_state = State::Insert;
    Q_EMIT stateChanged();
}

// In Browse the edit starts by itself; an inactive query or an unknown column throws. Only Edit
// emits rowChanged, since an inserted row is not in m_rows yet.
void Query::setValue(const QString& col, const QVariant& v)
{
    const int c = columnIndex(col);
    if (c < 0) throw DbError(QStringLiteral("Campul %1 nu exista.").arg(col));
    if (m_state == State::Browse) edit();
    if (m_state != State::Edit && m_state != State::Insert)
        throw DbError(QStringLiteral("Interogarea nu este in editare."));
    m_editBuffer[c] = v;
    m_changed[c] = true;
    if (m_current >= 0 && m_state == State::Edit) Q_EMIT rowChanged(m_current);
}

// Moving to another row posts the pending edit first.
void Query::setValueAt(int row, int col, const QVariant& v)
{
    if (row != m_current) setCurrentRow(row);
    setValue(columnName(col), v);
}

// Drops the buffer; the stored row was never changed, so rowChanged repaints it as it was.
void Query::cancel()
{
    if (m_state != State::Edit && m_state != State::Insert) return;
    m_state = State::Browse;
    m_editBuffer.clear();
    Q_EMIT stateChanged();
    if (m_current >= 0) Q_EMIT rowChanged(m_current);
}

// Writes only changed columns of the update table, using catalog column names. An insert with
// nothing changed uses default values. Refusals throw and keep the edit state, so the operator can
// correct the value. "returning *" brings back what was stored.
void Query::post()
{
    if (m_state != State::Edit && m_state != State::Insert) return;
    resolveUpdateTable();
    if (!m_updateOid) throw DbError(QStringLiteral("Interogarea nu poate fi actualizata."));
    const auto info = m_connection->tableInfo(m_updateOid);  // a copy: a reconnect empties the cache

    BoundParams bp;
    QStringList cols, vals;
    int n = 0;
    for (int c = 0; c < m_columns.size(); ++c) {
        if (!m_changed[c] || m_columns[c].table != m_updateOid) continue;
        // The catalog name for the column's attribute number, or the query's name when the catalog
        // has none.
        const QString colName = info.columns.value(m_columns[c].tableCol, m_columns[c].name);
        cols << '"' + colName + '"';
        bp.add(m_editBuffer[c]);
        vals << '$' + QString::number(++n);
    }
    QString sql;
    if (m_state == State::Insert) {
        // info.name is the regclass text, already quoted and schema-qualified where the server
        // needs it.
        sql = cols.isEmpty() ? QStringLiteral("insert into %1 default values returning *").arg(info.name)
                             : QStringLiteral("insert into %1 (%2) values (%3) returning *")
                                   .arg(info.name, cols.join(", "), vals.join(", "));
    } else {
        if (cols.isEmpty()) {
            // An edit that changed nothing is cancelled; no statement is sent.
            cancel();
            return;
        }
        if (m_updateKey.isEmpty()) throw DbError(QStringLiteral("Tabela %1 nu are cheie.").arg(info.name));
        QStringList sets, where;
        for (int i = 0; i < cols.size(); ++i) sets << cols[i] + " = " + vals[i];
        for (const QString& k : m_updateKey) {
            const int c = columnIndex(k);
            if (c < 0) throw DbError(QStringLiteral("Campul cheie %1 lipseste.").arg(k));
            bp.add(m_rows[m_current][c]);  // the original key, so an edited key still finds its row
            where << '"' + k + "\" = $" + QString::number(++n);
        }
        sql = QStringLiteral("update %1 set %2 where %3 returning *")
                  .arg(info.name, sets.join(", "), where.join(" and "));
    }
    bp.finish();
    PGresult* res = m_connection->exec(sql.toUtf8(), bp.values.size(), bp.types.constData(),
                                       bp.values.constData(), bp.lengths.constData(), bp.formats.constData());
    const QString refused = refusalText(res, info, false);
    if (!refused.isEmpty()) {
        PQclear(res);
        throw DbError(refused);  // keeps the edit state
    }
    m_connection->check(res);  // throws and keeps the edit state
    ResultGuard g{res};
    // No row back means the update matched nothing: the row was deleted, or its key changed, since
    // it was read.
    if (PQntuples(res) == 0)
        throw DbError(QStringLiteral("Inregistrarea nu mai exista in baza de date (%1).").arg(info.name));

    // take back what the database stored (defaults, triggers, casts)
    Row row = m_editBuffer;
    // The returned row is matched to query columns by table column name; columns from other tables
    // keep their values from the buffer.
    for (int f = 0; f < PQnfields(res); ++f) {
        const QString name = QString::fromUtf8(PQfname(res, f));
        for (int c = 0; c < m_columns.size(); ++c) {
            if (m_columns[c].table != m_updateOid) continue;
            if (info.columns.value(m_columns[c].tableCol) != name) continue;
            row[c] = convert(PQgetvalue(res, 0, f), PQgetlength(res, 0, f), PQgetisnull(res, 0, f),
                             m_columns[c]);
        }
    }
    const bool inserted = m_state == State::Insert;
    if (inserted) {
        // The new row goes after the current one, or first when there was none, and becomes
        // current.
        const int at = m_current < 0 ? 0 : m_current + 1;
        m_rows.insert(at, row);
        m_current = at;
    } else {
        m_rows[m_current] = row;
    }
    m_editBuffer.clear();
    m_state = State::Browse;
    m_eof = false;
    Q_EMIT stateChanged();
    if (inserted) {
        Q_EMIT rowsReset();
        Q_EMIT afterScroll();
    } else {
        Q_EMIT rowChanged(m_current);
    }
}

// In Insert, deleting only drops the unsaved row. A pending edit is discarded, and the row is
// deleted by its stored key values.
void Query::deleteRow()
{
    if (m_state == State::Insert) {
        cancel();
        return;
    }
    if (m_state == State::Edit) cancel();
    ensureRow();
    resolveUpdateTable();
    if (!m_updateOid || m_updateKey.isEmpty())
        throw DbError(QStringLiteral("Interogarea nu poate fi actualizata."));
    const auto info = m_connection->tableInfo(m_updateOid);
    BoundParams bp;
    QStringList where;
    int n = 0;
    for (const QString& k : m_updateKey) {
        const int c = columnIndex(k);
        if (c < 0) throw DbError(QStringLiteral("Campul cheie %1 lipseste.").arg(k));
        bp.add(m_rows[m_current][c]);
        where << '"' + k + "\" = $" + QString::number(++n);
    }
    bp.finish();
    const QString sql = QStringLiteral("delete from %1 where %2").arg(info.name, where.join(" and "));
    PGresult* res = m_connection->exec(sql.toUtf8(), bp.values.size(), bp.types.constData(),
                                       bp.values.constData(), bp.lengths.constData(), bp.formats.constData());
    const QString refused = refusalText(res, info, true);
    if (!refused.isEmpty()) {
        PQclear(res);
        throw DbError(refused);
    }
    m_connection->check(res);
    PQclear(res);
    m_rows.removeAt(m_current);
    // The current index stays where it was, clamped: deleting index 4 of 5 leaves index 3;
    // deleting the only row leaves -1.
    if (m_current >= m_rows.size()) m_current = m_rows.size() - 1;
    m_eof = m_rows.isEmpty();
    Q_EMIT rowsReset();
    Q_EMIT afterScroll();
}

}  // namespace nax::db
