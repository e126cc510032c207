#pragma once
// A thin statement layer over libpq: connections, named-parameter statements
// with typed reads, and edit/append/post/delete of rows by the table's key.
// Auto-commit: every statement and every post commits on its own.

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;
typedef unsigned int Oid;

namespace nax::db {

// Carries the database driver's message.
class DbError : public std::runtime_error {
public:
    explicit DbError(const QString& message)
        : std::runtime_error(message.toStdString()), m_message(message) {}
    QString message() const { return m_message; }

private:
    QString m_message;
};

// What the operator reads when a connection to `database` on `server`:`port`
// as `role` cannot be opened: a Romanian sentence chosen from the driver's
// (English) text, that text on a line after it. libpq gives no error code for
// a failed connection; a text it does not recognise (the server may speak
// another language) gets a general sentence naming server, port and database.
QString connectionFailureText(const QString& server, int port, const QString& database, const QString& role,
                              const QString& driverText);

// Column type families the layer distinguishes when it reads values.
enum class ColumnKind { Text, Integer, Float, Numeric, Boolean, Date, DateTime, Bytes };

class Connection : public QObject {
    Q_OBJECT
    friend class Stream;
    friend class Ahead;

public:
    explicit Connection(QObject* parent = nullptr);
    ~Connection() override;

    QString server;
    QString database;
    int port = 5432;
    QString user = QStringLiteral("nax");
    QString password;
    QString applicationName;
    QString sslMode = QStringLiteral("prefer");
    // Runs just before the connection is opened (may change the fields above).
    std::function<void(Connection&)> beforeConnect;

    void connect();  // no-op when connected
    void disconnect();
    // The server, database, role and the rest of `other`, for a session of its own.
    void copySettings(const Connection& other);
    bool connected() const;
    // Connects first when needed; a connection found closed by the server or
    // the network while it sat idle is opened again.
    PGconn* handle();
    // Changes every time the connection is opened (again, maybe to another database).
    quint64 session() const { return m_session; }

    // For statements that can wait on rows another session holds (its
    // uncommitted rows of the same keys, rows it is updating): while set, a
    // result (or room to send) not there at a short look (kShortLookMs) is
    // waited for as a request is (nax::gui::runOffGuiThread, whose job only
    // watches the socket): the windows draw, the wait cursor shows, input is
    // dropped. Meanwhile the connection takes no other statement (DbError);
    // what an event handler throws meanwhile ends the session (the
    // statement's outcome unknown, as when a connection fails midway) and
    // reaches the caller.
    // Unset, a statement waits on the calling thread, as ordinary ones do:
    // they come back within the look, and a hand-off to a thread for each
    // would cost more than many of them.
    void setPatient(bool patient) { m_patient = patient; }
    bool patient() const { return m_patient; }
    static constexpr int kShortLookMs = 50;

    // Runs SQL text without parameters through the simple protocol; several
    // statements separated by ";" run as one implicit transaction.
    void execSimple(const QString& sql);
    // "begin", and the id of the transaction it opens (pg_current_xact_id(),
    // as text), in one round trip: should the session be lost at its commit,
    // the database tells by the id whether the transaction committed.
    QString beginTransaction();

    // Primary-key column names and the qualified name of a table; cached.
    struct TableInfo {
        QString name;
        QStringList key;
        QHash<int, QString> columns;  // attnum -> name
        QString relName, schema;      // as the server's error fields name the table
        // Its foreign keys by constraint name: its columns, in order, and the
        // qualified name of the table they refer to.
        struct ForeignKey {
            QStringList columns;
            QString referenced;
        };
        QHash<QString, ForeignKey> foreignKeys;
    };
    const TableInfo& tableInfo(Oid table);
    Oid tableOid(const QString& name);

    // Throws DbError with the driver's message unless the result succeeded.
    // The statement's text, when given, tells which side of a foreign key a
    // refusal is about (a delete, an insert).
    void check(PGresult* res, const QString& what = QString(), const QByteArray& sql = QByteArray());

    // Run one statement (parameters as PQexecParams, or the simple protocol when
    // nParams < 0) and return its result, or null when it could not be sent
    // (check() then reports why). A statement that could not be sent because the
    // connection had died is sent once more on a fresh one; a statement that was
    // sent is never repeated, whatever became of it.
    PGresult* exec(const QByteArray& sql, int nParams = -1, const Oid* types = nullptr,
                   const char* const* values = nullptr, const int* lengths = nullptr,
                   const int* formats = nullptr);

    // A statement with parameters, as exec() takes it.
    struct Statement {
        QByteArray sql;
        int nParams = 0;
        const Oid* types = nullptr;
        const char* const* values = nullptr;
        const int* lengths = nullptr;
        const int* formats = nullptr;
    };
    // Runs the statements in order in one round trip, each ended (and
    // committed) before the next begins, so each sees what the ones before it
    // did and let be seen; a refused one stops none of the others. In an open
    // transaction, or when `together`, they end together: a refused one fails
    // those after it, and (outside a transaction) undoes those before it;
    // otherwise all of them are committed at once, before this returns.
    // Their results as exec() returns them. Throws when the connection fails
    // midway (which of them ran is then unknown).
    std::vector<PGresult*> execChain(const std::vector<Statement>& statements, bool together = false);

private:
    void dropIfDead();
    // Until the socket is ready for `events` (poll's), as setPatient says;
    // false when it cannot be watched.
    bool waitSocket(short events);
    // Reads what the server sent until PQgetResult would not block: when
    // patient, by waitSocket; else PQgetResult blocks by itself.
    void awaitResult();
    // The statement's results up to its end; the first error counts, as with PQexec.
    PGresult* collectResult();
    // Sends what libpq holds, reading the answers that arrive meanwhile, so
    // that neither side waits on a full buffer of the other.
    bool flushPipeline();
    // Reads the pipeline's next sync point; false when something else came.
    bool takeSyncPoint();
    static QByteArray statementKey(const QByteArray& sql, int nParams, const Oid* types);
    // The name this statement is prepared under in the session, prepared now
    // if need be; empty when it goes unnamed (too many prepared) or was
    // refused, with the refusal in *refused.
    QByteArray prepared(PGconn* c, const QByteArray& key, const QByteArray& sql, int nParams, const Oid* types,
                        PGresult** refused);

    PGconn* m_conn = nullptr;
    quint64 m_session = 0;
    QHash<Oid, TableInfo> m_tables;
    // Statements with parameters are prepared once per session: planning a
    // statement over the invoice view costs several times its execution.
    QHash<QByteArray, QByteArray> m_prepared;  // text and parameter types -> name
    int m_preparedSeq = 0;
    bool m_patient = false;
    bool m_waiting = false;  // in a patient wait: the window thread runs events meanwhile
};

// Makes a connection patient (Connection::setPatient) for the statements of a scope.
class Patience {
public:
    explicit Patience(Connection* connection) : m_connection(connection), m_was(connection->patient())
    {
        m_connection->setPatient(true);
    }
    ~Patience() { m_connection->setPatient(m_was); }
    Patience(const Patience&) = delete;
    Patience& operator=(const Patience&) = delete;

private:
    Connection* m_connection;
    bool m_was;
};

class Query;

// Statements sent as they come, without waiting for their outcome: the server
// works on them while the program does something else. They form one
// transaction, which finish() ends: committed when every one of them ran;
// a refused one skips those after it and undoes them all. The connection
// serves nothing else until then. The transaction's id is read before the
// first of them goes (one round trip): after a session lost at the end, the
// database tells by it whether the transaction committed.
class Stream {
public:
    explicit Stream(Connection* connection) : m_connection(connection) {}
    // One not finished is undone.
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // The statement of `shape` with these parameters (by name, as
    // Query::setParam takes them). A connection that fails breaks the
    // stream, which finish() then tells.
    void send(const Query& shape, const QVariantHash& params);
    int size() const { return m_sent; }
    // The driver's message of each statement sent, in order, empty for one
    // that ran; all empty means they were committed. Throws when the
    // connection failed on the way (what was sent is then undone, or, when it
    // failed at the very end, unknown); the stream is empty again after.
    QStringList finish();
    // The id (pg_current_xact_id(), as text) of the transaction of the
    // statements sent since the last finish(), kept after it until the next
    // statement is sent; empty when none was read (the session failed
    // before, and nothing of the statements was written).
    QString transactionId() const { return m_transaction; }

private:
    bool begin();
    bool sendOne(const Query& shape, const QVariantHash& params);
    void fail();

    Connection* m_connection;
    int m_sent = 0;
    bool m_broken = false;
    QString m_failure;
    QString m_transaction;
};

// One statement sent on a session that serves nothing else, its outcome
// taken later: a read the server does while the program waits on something
// else. Nothing here throws; a statement that could not be had is simply not
// there, and the caller reads it the usual way.
class Ahead {
public:
    explicit Ahead(Connection* connection) : m_connection(connection) {}
    // A statement not taken is waited for and dropped.
    ~Ahead() { drop(); }
    Ahead(const Ahead&) = delete;
    Ahead& operator=(const Ahead&) = delete;

    // Sends the statement of `shape` with these parameters (by name, as
    // Query::setParam takes them), after dropping one not taken; false when
    // the session cannot be had or the statement cannot be sent.
    bool start(const Query& shape, const QVariantHash& params);
    bool pending() const { return m_pending; }
    // Waits for the statement sent; true when it ran, with every value of its
    // first row as text in `values`, when given (none when it gave no row).
    // False when nothing was sent, it was refused or the session failed.
    bool takeRow(QStringList* values);
    bool take() { return takeRow(nullptr); }
    void drop();

private:
    Connection* m_connection;
    bool m_pending = false;
    QByteArray m_key;  // of the statement sent prepared
};

class Query : public QObject {
    Q_OBJECT
    friend class Stream;
    friend class Ahead;

public:
    enum class State { Inactive, Browse, Edit, Insert };

    explicit Query(Connection* connection = nullptr, const QString& sql = QString(),
                   QObject* parent = nullptr);
    ~Query() override;

    Connection* connection() const { return m_connection; }
    void setConnection(Connection* c) { m_connection = c; }
    QString sql() const { return m_sql; }
    void setSql(const QString& sql);  // closes the statement
    QStringList paramNames() const { return m_paramNames; }

    // Parameters by name (":pName" in the SQL; "::" casts are not parameters).
    // An invalid QVariant is SQL null. QByteArray travels as binary bytea; other
    // values as text whose type the server infers from where it stands.
    void setParam(const QString& name, const QVariant& value);
    QVariant param(const QString& name) const;
    bool hasParam(const QString& name) const { return m_paramNames.contains(name, Qt::CaseInsensitive); }

    // Posting writes to this table, identified by these key columns. Without a
    // call, the table of the first result column and its primary key are used.
    void setUpdateTable(const QString& table, const QStringList& keyFields = QStringList());

    // Master/detail: on every row change of the master, parameters named after
    // master columns take the master's values and this statement is re-opened.
    void setMaster(Query* master);
    // While a master holds its details (nested holds count), its row changes
    // leave the detail statements as they are; the last release re-opens them
    // once, for the row then current, and may throw as that open does.
    void holdDetails();
    void releaseDetails();
    bool detailsHeld() const { return m_detailsHeld > 0; }

    void open();
    void close();
    // Runs again with the current parameters and keeps the current row where it is still present.
    void refresh();
    // Runs the statement (insert, stored-function call); the first value of the
    // first row, if any, is then available as outValue().
    void execute();
    // Statements run together in one round trip, in order, each ended (and
    // committed) before the next begins, so each sees what the ones before it
    // let be seen; each takes its result as open() or execute() would. A
    // refused one stops none of the others: the driver's message of each, in
    // order, empty for one that ran. Throws only when the connection fails.
    // With `together` they end together instead, as Connection::execChain
    // says: one commit, and a refused one undoes them all.
    struct Step {
        Query* query;
        bool open;  // its rows are read, as by open(); else as by execute()
    };
    static QStringList runTogether(const QList<Step>& steps, bool together = false);
    QVariant outValue() const;
    int rowsAffected() const { return m_rowsAffected; }
    // Runs the statement once per set of parameters (by name, as setParam takes
    // them), all sent in one round trip, each run committed or refused by
    // itself as execute() would do it (in an open transaction, a refused run
    // fails the runs after it, as there). The driver's message of each refused
    // run, in order; an empty text for a run that succeeded. Throws only when
    // the connection fails.
    QStringList executeEach(const QList<QVariantHash>& runs);

    bool isOpen() const { return m_state != State::Inactive; }
    // Open, but read on a connection that has been closed or opened again since:
    // its column and table descriptions may no longer hold.
    bool isStale() const;
    // Drops the rows read or posted and stays open with its columns, so an
    // append-only statement is ready for the next row without being read again.
    void discardRows();
    // Takes the values of the current row from the first row of another open
    // query, column by column of the same name, leaving the other rows and the
    // position as they are (a re-read of one row). False when `from` has no row.
    bool replaceCurrentRow(const Query& from);
    State state() const { return m_state; }
    int rowCount() const { return m_rows.size(); }
    bool isEmpty() const { return m_rows.isEmpty(); }

    int columnCount() const { return m_columns.size(); }
    QString columnName(int col) const;
    int columnIndex(const QString& name) const;  // -1 when absent
    ColumnKind columnKind(int col) const;
    bool columnEditable(int col) const;  // belongs to the update table
    // Characters a varchar(n) or char(n) column holds; 0 when unbounded or not text.
    int columnMaxLength(int col) const;
    // The name the operator knows a field by (a grid's caption), used in the
    // messages of a refused post; the field name when none was given.
    void setFieldLabel(const QString& field, const QString& label);
    QString fieldLabel(const QString& field) const;

    int currentRow() const { return m_current; }
    void setCurrentRow(int row);  // posts a pending edit first
    void first();
    void next();
    void prior();
    void last();
    bool eof() const { return m_eof; }
    bool bof() const { return m_current <= 0; }

    QVariant value(int row, int col) const;
    void setValueAt(int row, int col, const QVariant& v);  // grid editing: edits that row
    QVariant value(const QString& col) const;  // current row (pending edit values included)
    bool isNull(const QString& col) const;
    QString asString(const QString& col) const;
    qint64 asInt(const QString& col) const;
    double asFloat(const QString& col) const;
    bool asBool(const QString& col) const;
    QDate asDate(const QString& col) const;
    QDateTime asDateTime(const QString& col) const;
    QByteArray asBytes(const QString& col) const;

    void edit();
    void append();
    void setValue(const QString& col, const QVariant& v);  // starts an edit when browsing
    void post();    // a refused post keeps the edit state
    void cancel();
    void deleteRow();

    // Text of a value as the grid and the logs show it.
    static QString displayText(const QVariant& v, ColumnKind kind);

Q_SIGNALS:
    void afterOpen();
    void afterClose();
    void afterScroll();        // the current row changed
    void rowChanged(int row);  // values of a row changed (post, cancel)
    void rowsReset();          // opened, refreshed, closed, rows added or removed
    void stateChanged();
    void detailsReleased();

private:
    struct Column {
        QString name;
        Oid type = 0;
        ColumnKind kind = ColumnKind::Text;
        Oid table = 0;
        int tableCol = 0;
        int maxLength = 0;
    };
    using Row = QVector<QVariant>;

    void parseSql();
    PGresult* run(bool wantRows);
    void takeOpened(PGresult* res);
    void takeExecuted(PGresult* res);
    void load(PGresult* res);
    void resolveUpdateTable();
    void ensureRow() const;
    QVariant convert(const char* text, int len, bool isNull, const Column& c) const;
    void setCurrentInternal(int row, bool emitSignal);
    void onMasterScroll();
    // A refused post or delete in the operator's words: the field and the
    // reason in Romanian, the server's own text after them; empty when the
    // refusal is not about the row's values.
    QString refusalText(PGresult* res, const Connection::TableInfo& info, bool deleting) const;

    Connection* m_connection = nullptr;
    QString m_sql;
    QByteArray m_pgSql;      // with $n placeholders
    QStringList m_paramKeys;  // m_paramNames in lower case, the keys of m_params
    QStringList m_paramNames;
    QHash<QString, QVariant> m_params;  // lower-case name -> value
    QHash<QString, QString> m_labels;   // lower-case field name -> label

    QString m_updateTableName;
    QStringList m_updateKey;
    Oid m_updateOid = 0;
    bool m_updateResolved = false;

    QVector<Column> m_columns;
    QVector<Row> m_rows;
    int m_current = -1;
    bool m_eof = true;
    State m_state = State::Inactive;
    Row m_editBuffer;
    QVector<bool> m_changed;
    int m_rowsAffected = 0;
    QVariant m_out;

    Query* m_master = nullptr;
    int m_detailsHeld = 0;    // as a master
    bool m_detailStale = false;  // as a detail: a master row change was held back
    quint64 m_openSession = 0;
};

}  // namespace nax::db
