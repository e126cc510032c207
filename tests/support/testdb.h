#pragma once
// Test databases: each TestDb is a fresh company database cloned from the
// demo template, dropped again when the test ends.

#include <QString>
#include <QStringList>

typedef struct pg_conn PGconn;

namespace naxtest {

QString sourceDir();  // the repository
QString dataDir();  // tests/data: the authority's samples and the UBL schemas
int pgPort();         // NAX_TEST_PGPORT, default 55432
QString pgHost();     // 127.0.0.1
QString dbPassword(); // password of role "nax"

class TestDb {
public:
    explicit TestDb(const QString& templateName = QStringLiteral("nax_tpl_demo"));
    ~TestDb();
    TestDb(const TestDb&) = delete;
    TestDb& operator=(const TestDb&) = delete;

    QString name() const { return m_name; }
    QString host() const { return pgHost(); }
    int port() const { return pgPort(); }

    PGconn* conn();   // as role nax
    PGconn* admin();  // as superuser
    // Another session as role nax (another operator); the caller PQfinish()es it.
    PGconn* newSession() const;

    // $1.. text parameters (a null QString is SQL null); throws std::runtime_error with the server's message
    void exec(const QString& sql, const QStringList& params = {});
    QString scalar(const QString& sql, const QStringList& params = {});
    QStringList column(const QString& sql, const QStringList& params = {});

private:
    QString m_name;
    PGconn* m_conn = nullptr;
    PGconn* m_admin = nullptr;
};

// Runs one statement on the server's maintenance database as superuser.
void adminExec(const QString& sql);

}  // namespace naxtest
