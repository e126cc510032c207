// The cost of the program's main paths at a large company's scale, each
// beside a floor measured in the same run: what the same work costs through
// the bare library (libpq, libcurl, libxlsxwriter) with nothing around it.
//
// It copies a company template into a fresh database, loads the large company
// (bench/large_company.sql), starts the local tax-authority sandbox, makes the
// program's objects as the program does, and drives the real screens by
// pressing their buttons, with the dialogs replaced.
//
//   nax_bench [--small] [--template NAME] [--rows 2,3,4,...] [--keep-db]
//
// Exit status 0 when every selected row ran and did its work, 1 otherwise.

#include "fake_ui.h"
#include "nax_forms.h"
#include "nax_grid.h"
#include "nax_settings.h"
#include "sandbox.h"
#include "testdb.h"
#include "u_dmCon.h"
#include "u_fMenueFact.h"
#include "u_fPreluareMesajeSPV.h"
#include "u_feFactApi.h"
#include "zip_reader.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/resource.h>
#include <ctime>
#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <unistd.h>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Counts the large company is built with. The first four go to bench_fill as documents, messages,
// archives and invoices to send. The last two set how many new messages the sandbox offers in row
// 1 and how many invoices row 6 generates.
struct Sizes {
    int docs, messages, archives, unsent, downloads, generate;
};
// The default sizes; --small switches to the second set. Every check compares against these same
// numbers.
constexpr Sizes kFull{100000, 20000, 5000, 1000, 2000, 10000};
constexpr Sizes kSmall{500, 50, 20, 20, 50, 50};

// One line of the final table. Its figures are kept as finished text, so print only lays them out.
// ok starts true and only check clears it.
struct Row {
    Row(int n, const QString& p) : no(n), path(p) {}
    int no;
    QString path, size, figure, floor, ratio;
    QString fresh, freshRatio;  // the floor over a new connection per request, where there is one
    bool ok = true;
    QString note;
};

// Every row measured, in the order the rows ran; print sorts them by number. g_failed becomes true
// on the first failed check anywhere and decides the exit status.
std::vector<Row> g_rows;
bool g_failed = false;

// Nanoseconds to seconds: a timer at 1 500 000 000 ns gives 1.5.
double seconds(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e9; }

// The process's high-water mark of resident memory, which getrusage gives in kilobytes on Linux.
// It never falls, so row 2 reports the peak and its growth since just before the click.
long peakRssKb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Resident memory now, from the second field of statm (resident pages) times the page size in
// kilobytes. For example, 25000 pages of 4096 bytes give 100000 KB. It returns 0 when the file
// cannot be read or has fewer than two fields.
long currentRssKb()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() > 1 ? parts[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// The program's time over the floor's time, as text: 3.0 s over 1.5 s gives "2.00x". A floor of
// zero or less gives "-", so there is no division by zero.
QString ratio(double figure, double floor)
{
    return floor > 0 ? QString::number(figure / floor, 'f', 2) + QStringLiteral("x") : QStringLiteral("-");
}

// turns of a path: the median, and the turns as printed beside it
double median(std::vector<double> v)
{
    // The argument is a copy, so sorting leaves the caller's turns in run order for noteTurns. The
    // element at size/2 is the middle one for the odd counts used here: index 1 of 3, index 2 of
    // 5. Each caller runs at least one turn, so the vector is never empty.
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// the turns beside the row's other notes, when there was more than one
void noteTurns(Row& row, const std::vector<double>& programs, const std::vector<double>& floors)
{
    // A single turn has nothing beside its median to show.
    if (programs.size() < 2) return;
    auto listOf = [](const std::vector<double>& v) {
        QStringList out;
        for (double x : v) out << QString::number(x, 'f', 2);
        return out.join(QStringLiteral(", "));
    };
    // Appended after any failure text already in the note, separated by "; ", so neither replaces
    // the other.
    row.note += (row.note.isEmpty() ? QString() : QStringLiteral("; "))
                + QStringLiteral("medians of %1 turns; program %2 s, floor %3 s")
                      .arg(programs.size())
                      .arg(listOf(programs), listOf(floors));
}

// Records a failed expectation without stopping the run. Later checks on the same row add their
// text after a "; ", and any failure makes the exit status 1.
void check(Row& row, bool ok, const QString& what)
{
    if (ok) return;
    row.ok = false;
    row.note += (row.note.isEmpty() ? QString() : QStringLiteral("; ")) + what;
    g_failed = true;
}

// Lets the window show what changed: pending events, then a paint of the grid.
void settle(nax::kit::NaxGrid* grid)
{
    // processEvents delivers what the click queued; repaint then paints the viewport at once
    // rather than scheduling it. The timed span therefore includes the cost of drawing the grid.
    QCoreApplication::processEvents();
    grid->view()->viewport()->repaint();
}

// All parameters are sent as text with their types left for the server to infer. store is filled
// completely before any pointer is taken from it, so no pointer in vals refers to bytes moved by a
// later push_back. On a status other than rows or command OK, the result is freed and its server
// message is thrown. Otherwise the caller owns the result and must PQclear it.
PGresult* execOrThrow(PGconn* c, const QString& sql, const QStringList& params = {})
{
    std::vector<QByteArray> store;
    std::vector<const char*> vals;
    for (const QString& p : params) store.push_back(p.toUtf8());
    for (const QByteArray& b : store) vals.push_back(b.constData());
    PGresult* r = PQexecParams(c, sql.toUtf8().constData(), int(vals.size()), nullptr, vals.data(), nullptr,
                               nullptr, 0);
    const auto st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
        const std::string msg = PQresultErrorMessage(r);
        PQclear(r);
        throw std::runtime_error(msg);
    }
    return r;
}

// The first column of the first row as text, or an empty QString when there are no rows. A count
// such as "5000" is then read with toInt by the callers.
QString scalar(PGconn* c, const QString& sql, const QStringList& params = {})
{
    PGresult* r = execOrThrow(c, sql, params);
    const QString v = PQntuples(r) > 0 ? QString::fromUtf8(PQgetvalue(r, 0, 0)) : QString();
    PQclear(r);
    return v;
}

// Throws the body away but reports every byte as taken; returning less would make libcurl stop the
// transfer with an error.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The program's trust: the system's CA bundle and the CA file parsed once
// into one store that every handshake shares.
X509_STORE* floorTrust(const QByteArray& caFile)
{
    // The store is cached across calls. The same CA file returns the existing store; a different
    // file frees it and builds a new one, so only one store lives at a time.
    static QByteArray loaded;
    static X509_STORE* store = nullptr;
    if (store && loaded == caFile) return store;
    if (store) X509_STORE_free(store);
    store = X509_STORE_new();
    // The usual system bundle path first; if it cannot be loaded, OpenSSL's default locations are
    // used instead.
    if (X509_STORE_load_file(store, "/etc/ssl/certs/ca-certificates.crt") != 1) X509_STORE_set_default_paths(store);
    X509_STORE_load_file(store, caFile.constData());
    // TRUSTED_FIRST makes chain building prefer certificates in this store. PARTIAL_CHAIN lets a
    // certificate in the store end the chain even when it is not self-signed.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    loaded = caFile;
    return store;
}

// Called by libcurl for each new TLS context. SSL_CTX_set1_cert_store takes its own reference, so
// the shared store stays owned by floorTrust and outlives each context.
CURLcode useFloorTrust(CURL*, void* sslctx, void* store)
{
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

// Peer and host verified against the floors' trust store.
void verifyWithFloorTrust(CURL* c, const QByteArray& caFile)
{
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // With no CA file or path, libcurl loads no bundle of its own; the trust comes only from the
    // store installed by the callback.
    curl_easy_setopt(c, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, useFloorTrust);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, floorTrust(caFile));
}

// One request the way the program's HTTP client makes it: a new connection,
// no session reuse, the peer and host verified against the same trust.
long bareRequest(const QByteArray& url, const QByteArray& caFile, const QByteArray& token,
                 const QByteArray* postBody = nullptr)
{
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // These three options together mean every call pays a full TCP connection and TLS handshake;
    // nothing is carried over from the previous request.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    verifyWithFloorTrust(c, caFile);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    const QByteArray auth = "Authorization: Bearer " + token;
    curl_slist* headers = curl_slist_append(nullptr, auth.constData());
    if (postBody) {
        // The body is sent as it is with a plain-text type. Without postBody the request is a GET.
        headers = curl_slist_append(headers, "Content-Type: text/plain");
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(postBody->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, postBody->constData());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    long status = 0;
    // The status stays 0 when the transfer itself fails (connect, TLS, timeout), so callers that
    // compare with 200 count it as a failed request.
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The header list is freed only after perform, because libcurl reads it during the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return status;
}

// Appends each chunk to the QByteArray given as WRITEDATA and reports all of it as taken.
// KeptAlive uses it to keep the answer.
size_t collect(char* data, size_t size, size_t n, void* out)
{
    static_cast<QByteArray*>(out)->append(data, qsizetype(size * n));
    return size * n;
}

// The same requests over one connection kept alive (and TLS sessions kept),
// the way a client that reuses its connections makes them.
class KeptAlive {
public:
    // Unlike bareRequest, no reuse is forbidden, so the one handle keeps its connection and TLS
    // session between request calls.
    explicit KeptAlive(const QByteArray& caFile) : m_c(curl_easy_init())
    {
        curl_easy_setopt(m_c, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(m_c, CURLOPT_NOSIGNAL, 1L);
        verifyWithFloorTrust(m_c, caFile);
        curl_easy_setopt(m_c, CURLOPT_WRITEFUNCTION, collect);
    }
    ~KeptAlive() { curl_easy_cleanup(m_c); }
    KeptAlive(const KeptAlive&) = delete;
    KeptAlive& operator=(const KeptAlive&) = delete;

    long request(const QByteArray& url, const QByteArray& token, const QByteArray* postBody, QByteArray& answer)
    {
        // answer holds only this response; the write callback appends to it.
        answer.clear();
        curl_easy_setopt(m_c, CURLOPT_URL, url.constData());
        curl_easy_setopt(m_c, CURLOPT_WRITEDATA, &answer);
        const QByteArray auth = "Authorization: Bearer " + token;
        curl_slist* headers = curl_slist_append(nullptr, auth.constData());
        if (postBody) {
            // Uploads are sent with an XML content type; bareRequest sends the same bodies as
            // text/plain.
            headers = curl_slist_append(headers, "Content-Type: application/xml");
            curl_easy_setopt(m_c, CURLOPT_POST, 1L);
            curl_easy_setopt(m_c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(postBody->size()));
            curl_easy_setopt(m_c, CURLOPT_POSTFIELDS, postBody->constData());
        } else {
            // Switches the handle back to GET after an earlier POST on it, since options stay set
            // between requests.
            curl_easy_setopt(m_c, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(m_c, CURLOPT_HTTPHEADER, headers);
        long status = 0;
        if (curl_easy_perform(m_c) == CURLE_OK) curl_easy_getinfo(m_c, CURLINFO_RESPONSE_CODE, &status);
        // The option is reset before the list is freed, so the handle is never left pointing at
        // freed headers.
        curl_easy_setopt(m_c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_slist_free_all(headers);
        return status;
    }

private:
    CURL* m_c;
};

// Statements with parameters (text, or binary bytea), sent in one round trip
// and committed together; the number that succeeded.
struct PgStatement {
    // binary runs parallel to params: binary[i] says how params[i] is sent. Both vectors must have
    // the same length.
    const char* sql;
    std::vector<QByteArray> params;
    std::vector<bool> binary;
};

// Non-blocking mode is needed so that queuing many statements in pipeline mode cannot stall on a
// full socket. One sync point ends the batch.
int pipelineOnce(PGconn* c, const std::vector<PgStatement>& statements)
{
    PQsetnonblocking(c, 1);
    PQenterPipelineMode(c);
    for (const PgStatement& st : statements) {
        std::vector<const char*> vals;
        std::vector<int> lens, fmts;
        std::vector<Oid> types;
        for (size_t i = 0; i < st.params.size(); ++i) {
            vals.push_back(st.params[i].constData());
            lens.push_back(int(st.params[i].size()));
            fmts.push_back(st.binary[i] ? 1 : 0);
            // Binary parameters are declared with type Oid 17 and sent as raw bytes with their
            // lengths; text parameters leave the type to the server.
            types.push_back(st.binary[i] ? Oid(17) : Oid(0));
        }
        // The final 0 asks for text results; only their statuses are read.
        PQsendQueryParams(c, st.sql, int(vals.size()), types.data(), vals.data(), lens.data(), fmts.data(), 0);
    }
    PQpipelineSync(c);
    // PQflush returns 1 while queued data is still unsent. Waiting for either direction, and
    // reading when input arrives, keeps the server from blocking on results the client has not
    // read while the client is still sending.
    while (PQflush(c) == 1) {
        pollfd p{PQsocket(c), POLLIN | POLLOUT, 0};
        poll(&p, 1, -1);
        if (p.revents & POLLIN) PQconsumeInput(c);
    }
    // Back to blocking, so PQgetResult below waits for each result.
    PQsetnonblocking(c, 0);
    int ok = 0;
    // Each statement yields results up to a null. A statement after a failure in the same pipeline
    // comes back aborted and is not counted, so ok is the number of statements that succeeded.
    for (size_t i = 0; i < statements.size(); ++i) {
        while (PGresult* r = PQgetResult(c)) {
            ok += PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
            PQclear(r);
        }
    }
    // The sync result has to be taken before PQexitPipelineMode, which refuses while results are
    // pending.
    PQclear(PQgetResult(c));  // the sync point
    PQexitPipelineMode(c);
    return ok;
}

// The cells of the grid as plain values, for the libxlsxwriter floor.
struct Cell {
    // Kind says which libxlsxwriter call writes the cell. Bool keeps its 0 or 1 in number, and
    // Date and DateTime use dt.
    enum Kind { Empty, Number, Text, Bool, Date, DateTime } kind = Empty;
    double number = 0;
    std::string text;
    lxw_datetime dt{};
};

// Owns the test database, the sandbox, the fake dialogs and a temporary directory for the whole
// run. run creates them in that order, drives the selected rows and tears them down before
// printing the table.
class Bench {
public:
    Bench(const Sizes& s, const QString& tpl, const std::set<int>& rows, bool keep)
        : m_sizes(s), m_template(tpl), m_rows(rows), m_keep(keep)
    {
    }

    int run()
    {
        QElapsedTimer t;
        t.start();
        // The database is created and loaded before the sandbox and the forms, so the data module
        // is pointed at a database that already holds the large company.
        m_db = std::make_unique<naxtest::TestDb>(m_template);
        loadCompany();
        std::printf("large company loaded in %.1f s (%d documents, %d messages, %d archives, %d to send)\n",
                    seconds(t), m_sizes.docs, m_sizes.messages, m_sizes.archives, m_sizes.unsent);
        std::fflush(stdout);

        // The token list makes "demo-access-token" the one the sandbox accepts; every floor
        // request below sends it.
        m_sb = std::make_unique<naxtest::Sandbox>();
        // the sandbox checks uploads with xmllint in a process of its own per
        // upload; that is the fake authority's cost, not ours
        m_sb->setState(QJsonObject{{"tokens", QJsonArray{"demo-access-token"}}, {"validate_xsd", false}});
        environment();

        // The fake dialogs exist before the forms are created, so every message box and file
        // dialog the screens open goes to it.
        m_fake = std::make_unique<naxtest::FakeUi>();
        createForms();
        configureDataModule();

        // An empty set selects every row. With --rows 3, for example, the search still runs,
        // because the filter and the export work on the grid it fills.
        auto want = [&](int n) { return m_rows.empty() || m_rows.count(n); };
        // the search comes first so that the peak memory is its own
        if (want(2) || want(3) || want(4)) rowSearch();
        // The filter and the export use the grid and date range the search left on the screen.
        if (want(3)) rowFilter();
        if (want(4)) rowExport();
        if (want(6)) rowGenerate();
        // the retrieval before the start-up: the XML that the start-up extracts
        // from 5000 archives would otherwise be read by the retrieval's follow-up
        // statements too, work that is not the retrieval of its 2000 messages
        if (want(1)) rowRetrieval();
        if (want(5)) rowStartup();
        // Row 7 runs last; its clean-up deletes today's upload records, which no earlier row
        // reads.
        if (want(7)) rowSendAll();

        // The forms go before the fake dialogs and the sandbox they were using.
        destroyForms();
        m_fake.reset();
        m_sb.reset();
        if (m_keep) {
            std::printf("database kept: %s\n", qPrintable(m_db->name()));
            std::fflush(stdout);
            // _Exit skips every destructor, m_db's among them, so the database named above stays
            // for inspection. The table is still printed first and its status returned.
            std::_Exit(print());
        }
        // The database is released before the table is printed; print needs only g_rows.
        m_db.reset();
        return print();
    }

private:
    // PQexec runs the whole script as one string of statements; only the status of its last result
    // is checked.
    void loadCompany()
    {
        QFile f(QStringLiteral(NAX_SOURCE_DIR "/bench/large_company.sql"));
        if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("bench/large_company.sql cannot be read");
        PGconn* a = m_db->admin();
        PGresult* r = PQexec(a, f.readAll().constData());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        const std::string msg = PQresultErrorMessage(r);
        PQclear(r);
        if (!ok) throw std::runtime_error(msg);
        // bench_fill creates the rows in the four counts the sizes give; vacuum analyze then gives
        // the planner statistics for the new rows.
        PQclear(execOrThrow(a, QStringLiteral("select bench_fill($1, $2, $3, $4)"),
                            {QString::number(m_sizes.docs), QString::number(m_sizes.messages),
                             QString::number(m_sizes.archives), QString::number(m_sizes.unsent)}));
        PQclear(execOrThrow(a, QStringLiteral("vacuum analyze")));
    }

    // The environment variables are set before reloadSettings, which is what makes the program see
    // the temporary directories, the database server and the sandbox.
    void environment()
    {
        m_sb->pointProgramHere();
        qputenv("NAX_CERT_DIR", m_tmp.filePath(QStringLiteral("certs")).toUtf8());
        qputenv("NAX_TEMP_DIR", m_tmp.filePath(QStringLiteral("tmp")).toUtf8());
        qputenv("NAX_DOCUMENTS_DIR", m_tmp.path().toUtf8());
        qputenv("NAX_COMMON_DATA_DIR", m_tmp.filePath(QStringLiteral("common")).toUtf8());
        qputenv("NAX_GEN_HOST", naxtest::pgHost().toUtf8());
        qputenv("NAX_GEN_PORT", QByteArray::number(naxtest::pgPort()));
        qputenv("NAX_DB_PASSWORD", naxtest::dbPassword().toUtf8());
        nax::reloadSettings();
    }

    // What the start-up sets (the start-up itself is row 5).
    void configureDataModule()
    {
        dmCon->conNax->server = m_db->host();
        dmCon->conNax->port = m_db->port();
        dmCon->conNax->database = m_db->name();
        dmCon->conNax->password = naxtest::dbPassword();
        dmCon->glUser = QStringLiteral("NAX");
        // Keeps only the digits of the company's code: "RO 1234" becomes "1234". scalar returns an
        // empty string when table eu has no row.
        dmCon->glEuCuiNum = scalar(m_db->conn(), QStringLiteral("select regexp_replace(cod_cci, '[^0-9]', '', 'g') from eu"));
        dmCon->glUseAnafAPI = true;
    }

    // One statement text, used for the warm-up, the libpq floor and the check, so all three read
    // the same rows in the same order.
    QString searchSql() const
    {
        return QStringLiteral("select * from view_efact_doc_de_trimis where data_doc between $1 and $2 "
                              "order by data_doc desc, tip_doc desc, nr_doc desc ;");
    }

    // ---- 2: workbench search over the whole range
    void rowSearch()
    {
        // At full size the expected count is 100000 + 1000 = 101000.
        Row row{2, QStringLiteral("Workbench search, %1 documents (shown; peak RSS)").arg(m_sizes.docs + m_sizes.unsent)};
        // (the demo company's own invoices of the range come along)
        const QDate from = QDate::fromString(scalar(m_db->conn(), QStringLiteral("select min(data_doc) from doc where nr_doc like 'B%'")), Qt::ISODate);
        const QDate to = QDate::currentDate();

        // floor: the same statement through libpq, all rows fetched (after one
        // run that brings the tables into the cache, for both)
        PQclear(execOrThrow(m_db->conn(), searchSql(), {from.toString(Qt::ISODate), to.toString(Qt::ISODate)}));
        // Measured around the timed execution only, so the floor's memory figure is what holding
        // the result costs.
        const long rss0 = currentRssKb();
        QElapsedTimer t;
        t.start();
        PGresult* r = execOrThrow(m_db->conn(), searchSql(), {from.toString(Qt::ISODate), to.toString(Qt::ISODate)});
        const double floorS = seconds(t);
        const int floorRows = PQntuples(r);
        const long floorKb = currentRssKb() - rss0;
        PQclear(r);

        // The screen is shown and its events processed before the clock starts, so showing it is
        // not part of the search time.
        feFactApi->show();
        QCoreApplication::processEvents();
        feFactApi->cxDateEditDataIncep->setDate(from);
        feFactApi->cxDateEditDataSfarsit->setDate(to);
        // The peak is taken before the click, so the "+" figure is how far the search raised the
        // high-water mark.
        const long peak0 = peakRssKb();
        t.restart();
        feFactApi->ButtonCauta->click();
        settle(feFactApi->cxGrid1);
        const double s = seconds(t);
        const long peak = peakRssKb();
        const int shown = feFactApi->cxGrid1->visibleRowCount();
        check(row, m_fake->errors.isEmpty(), QStringLiteral("error: ") + m_fake->lastError());
        // The grid must show exactly as many rows as libpq returned, and at least as many as the
        // company has documents to show.
        check(row, shown == floorRows && shown >= m_sizes.docs + m_sizes.unsent,
              QStringLiteral("grid shows %1 rows, libpq %2").arg(shown).arg(floorRows));
        row.size = QString::number(shown);
        // Kilobytes divided by 1024 as whole megabytes.
        row.figure = QStringLiteral("%1 s; peak %2 MB (+%3 MB)").arg(s, 0, 'f', 3).arg(peak / 1024).arg((peak - peak0) / 1024);
        row.floor = QStringLiteral("%1 s; result %2 MB").arg(floorS, 0, 'f', 3).arg(floorKb / 1024);
        row.ratio = ratio(s, floorS);
        g_rows.push_back(row);
        report(row);
    }

    // ---- 3: one character typed into the filter row
    void rowFilter()
    {
        // at the whole range, then at about half of it: the time should grow with the rows
        filterAtSize();
        // These dates and the full row count are taken after the first filterAtSize, which left
        // the filter box empty again.
        const QDate from = feFactApi->cxDateEditDataIncep->date();
        const QDate to = feFactApi->cxDateEditDataSfarsit->date();
        const int all = feFactApi->cxGrid1->visibleRowCount();
        // The date at the middle of the descending list. At 101000 rows the offset is 50500, so
        // searching from that date onward shows about half the rows; repeated dates make it
        // approximate.
        const QDate middle = QDate::fromString(
            scalar(m_db->conn(), QStringLiteral("select data_doc from view_efact_doc_de_trimis where data_doc between $1 and $2 "
                                                "order by data_doc desc offset $3 limit 1"),
                   {from.toString(Qt::ISODate), to.toString(Qt::ISODate), QString::number(all / 2)}),
            Qt::ISODate);
        // No date is found only when the range is empty; then only the full-range measurement is
        // kept.
        if (!middle.isValid()) return;
        feFactApi->cxDateEditDataIncep->setDate(middle);
        feFactApi->ButtonCauta->click();
        settle(feFactApi->cxGrid1);
        filterAtSize();
        // the whole range again, for the export
        feFactApi->cxDateEditDataIncep->setDate(from);
        feFactApi->ButtonCauta->click();
        settle(feFactApi->cxGrid1);
    }

    void filterAtSize()
    {
        Row row{3, QStringLiteral("Filter row: one character typed (nrDoc)")};
        nax::kit::NaxGrid* grid = feFactApi->cxGrid1;
        // nullptr when the grid has no filter box for that column; the row then fails and keeps
        // only its size.
        QLineEdit* editor = grid->filterEditor(QStringLiteral("nr_doc"));
        check(row, editor != nullptr, QStringLiteral("no filter box"));
        const int size = grid->visibleRowCount();
        row.size = QString::number(size);
        if (editor) {
            // three turns of typing it and clearing it again (the same work the
            // other way round); the figures are their medians
            std::vector<double> typed, cleared;
            int shown = 0;
            for (int turn = 0; turn < 3; ++turn) {
                QElapsedTimer t;
                t.start();
                // Typing "7" filters on nr_doc; the expected count below uses the same match,
                // ilike '%7%'.
                editor->insert(QStringLiteral("7"));
                settle(grid);
                typed.push_back(seconds(t));
                shown = grid->visibleRowCount();
                t.restart();
                editor->clear();
                settle(grid);
                cleared.push_back(seconds(t));
            }
            std::sort(typed.begin(), typed.end());
            std::sort(cleared.begin(), cleared.end());
            // Sorted, the middle of three turns is index 1: the median.
            const double s = typed[1];
            // The rows the filter should leave, counted by the database over the range currently
            // shown.
            const int expected = scalar(m_db->conn(),
                                        QStringLiteral("select count(*) from view_efact_doc_de_trimis where data_doc between $1 and $2 and nr_doc ilike '%7%'"),
                                        {feFactApi->cxDateEditDataIncep->date().toString(Qt::ISODate),
                                         feFactApi->cxDateEditDataSfarsit->date().toString(Qt::ISODate)})
                                     .toInt();
            check(row, shown == expected, QStringLiteral("grid shows %1 rows, expected %2").arg(shown).arg(expected));
            row.figure = QStringLiteral("%1 s (%2 rows left; %3 us/row)")
                             .arg(s, 0, 'f', 3)
                             .arg(shown)
                             .arg(1e6 * s / qMax(1, size), 0, 'f', 1);
            row.floor = QStringLiteral("-");
            row.ratio = QStringLiteral("-");
            row.note = QStringLiteral("medians of 3 turns; clearing it: %1 s").arg(cleared[1], 0, 'f', 3);
        }
        g_rows.push_back(row);
        report(row);
    }

    // ---- 4: XLSX export of the grid
    void rowExport()
    {
        Row row{4, QStringLiteral("XLSX export of the grid")};
        nax::kit::NaxGrid* grid = feFactApi->cxGrid1;
        const QString path = m_tmp.filePath(QStringLiteral("FacturiElectronice.xlsx"));
        // The queued path is what the fake save dialog returns, so the export writes there.
        m_fake->clear();
        m_fake->files.enqueue(path);
        QElapsedTimer t;
        t.start();
        // Only the program's export is timed; collecting the floor's cells below is outside both
        // timings.
        feFactApi->ButtonExportExcel->click();
        const double s = seconds(t);
        check(row, m_fake->errors.isEmpty(), QStringLiteral("error: ") + m_fake->lastError());
        check(row, QFile::exists(path), QStringLiteral("no file"));

        // floor: the same cells, taken out of the grid beforehand, written by libxlsxwriter
        const QVector<int> cols = grid->visibleColumns();
        const QVector<int> rows = grid->visibleSourceRows();
        std::vector<std::string> captions;
        for (int c : cols) captions.push_back(grid->caption(c).toStdString());
        std::vector<Cell> cells;
        cells.reserve(size_t(rows.size()) * cols.size());
        for (int r : rows) {
            for (int c : cols) {
                const QVariant v = grid->model()->typedValue(r, c);
                Cell cell;
                if (v.isValid() && !v.isNull()) {
                    switch (grid->model()->kind(c)) {
                    case nax::db::ColumnKind::Integer:
                    case nax::db::ColumnKind::Float:
                    case nax::db::ColumnKind::Numeric:
                        cell.kind = Cell::Number;
                        // Numeric values go through their text form, so they keep every digit the
                        // model gives as text.
                        cell.number = v.toString().toDouble();
                        break;
                    case nax::db::ColumnKind::Boolean:
                        cell.kind = Cell::Bool;
                        // true or false is stored as 1 or 0 and written back with
                        // worksheet_write_boolean.
                        cell.number = v.toBool();
                        break;
                    case nax::db::ColumnKind::Date:
                    case nax::db::ColumnKind::DateTime: {
                        // A plain date becomes midnight of that day and is written with the
                        // date-only format.
                        const QDateTime dt = v.typeId() == QMetaType::QDate ? QDateTime(v.toDate(), QTime(0, 0)) : v.toDateTime();
                        cell.kind = v.typeId() == QMetaType::QDate ? Cell::Date : Cell::DateTime;
                        // The fields in libxlsxwriter's order: year, month, day, hour, minute,
                        // then seconds as a double.
                        cell.dt = {dt.date().year(), dt.date().month(), dt.date().day(), dt.time().hour(),
                                   dt.time().minute(), double(dt.time().second())};
                        break;
                    }
                    default:
                        cell.kind = Cell::Text;
                        cell.text = v.toString().toStdString();
                    }
                }
                cells.push_back(std::move(cell));
            }
        }
        // encodeName gives the path in the file system's encoding for the C library.
        const QByteArray floorPath = QFile::encodeName(m_tmp.filePath(QStringLiteral("floor.xlsx")));
        t.restart();
        lxw_workbook* wb = workbook_new(floorPath.constData());
        lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
        lxw_format* head = workbook_add_format(wb);
        format_set_bold(head);
        lxw_format* dateFmt = workbook_add_format(wb);
        format_set_num_format(dateFmt, "dd.mm.yyyy");
        lxw_format* dtFmt = workbook_add_format(wb);
        format_set_num_format(dtFmt, "dd.mm.yyyy hh:mm:ss");
        // Captions go in bold in row 0; data rows start at row 1.
        for (size_t c = 0; c < captions.size(); ++c) worksheet_write_string(ws, 0, lxw_col_t(c), captions[c].c_str(), head);
        size_t i = 0;
        for (int r = 0; r < rows.size(); ++r) {
            // i walks the cells in the same row-by-row order they were collected.
            for (int c = 0; c < cols.size(); ++c, ++i) {
                Cell& cell = cells[i];
                const lxw_row_t xr = lxw_row_t(r + 1);
                const lxw_col_t xc = lxw_col_t(c);
                switch (cell.kind) {
                case Cell::Number: worksheet_write_number(ws, xr, xc, cell.number, nullptr); break;
                case Cell::Bool: worksheet_write_boolean(ws, xr, xc, int(cell.number), nullptr); break;
                case Cell::Text: worksheet_write_string(ws, xr, xc, cell.text.c_str(), nullptr); break;
                case Cell::Date: worksheet_write_datetime(ws, xr, xc, &cell.dt, dateFmt); break;
                case Cell::DateTime: worksheet_write_datetime(ws, xr, xc, &cell.dt, dtFmt); break;
                case Cell::Empty: break;
                }
            }
        }
        // workbook_close writes the file, so it is inside the floor's timing.
        const bool closed = workbook_close(wb) == LXW_NO_ERROR;
        const double floorS = seconds(t);
        check(row, closed, QStringLiteral("floor workbook not written"));
        row.size = QString::number(rows.size());
        row.figure = QStringLiteral("%1 s (%2 rows x %3 columns)").arg(s, 0, 'f', 3).arg(rows.size()).arg(cols.size());
        row.floor = QStringLiteral("%1 s").arg(floorS, 0, 'f', 3);
        row.ratio = ratio(s, floorS);
        g_rows.push_back(row);
        report(row);
    }

    // ---- 6: invoice XML generated by the database, through the shared statement
    void rowGenerate()
    {
        Row row{6, QStringLiteral("o_gen_xml_efactura, %1 invoices").arg(m_sizes.generate)};
        // Up to the configured number of invoices numbered with B, newest first; n is how many the
        // database actually has.
        PGresult* keys = execOrThrow(m_db->conn(), QStringLiteral("select data_doc, tip_doc, nr_doc from doc where nr_doc like 'B%' "
                                                                  "order by data_doc desc, nr_doc limit $1"),
                                     {QString::number(m_sizes.generate)});
        const int n = PQntuples(keys);
        // The program's shared statement object is used, so row 6 measures its parameter binding
        // and execution as the screens use it.
        nax::db::Query* q = dmCon->o_gen_xml_efactura;
        qint64 bytes = 0;
        QElapsedTimer t;
        t.start();
        try {
            for (int i = 0; i < n; ++i) {
                q->setParam(QStringLiteral("pdatadoc"), QDate::fromString(QString::fromLatin1(PQgetvalue(keys, i, 0)), Qt::ISODate));
                q->setParam(QStringLiteral("ptipdoc"), QString::fromUtf8(PQgetvalue(keys, i, 1)));
                q->setParam(QStringLiteral("pnrdoc"), QString::fromUtf8(PQgetvalue(keys, i, 2)));
                q->execute();
                // The lengths of the generated XML are added up only to confirm that something
                // came back.
                bytes += q->outValue().toString().size();
            }
        } catch (const std::exception& e) {
            check(row, false, QString::fromUtf8(e.what()));
        }
        const double s = seconds(t);
        // floor: the same calls through libpq
        t.restart();
        for (int i = 0; i < n; ++i) {
            // The floor passes the date text exactly as libpq returned it, with no conversion to
            // QDate.
            PGresult* r = execOrThrow(m_db->conn(), QStringLiteral("SELECT o_gen_xml_efactura($1, $2, $3)"),
                                      {QString::fromUtf8(PQgetvalue(keys, i, 0)), QString::fromUtf8(PQgetvalue(keys, i, 1)),
                                       QString::fromUtf8(PQgetvalue(keys, i, 2))});
            PQclear(r);
        }
        const double floorS = seconds(t);
        PQclear(keys);
        // Fewer invoices than configured, or no output at all, fails the row.
        check(row, n == m_sizes.generate && bytes > 0, QStringLiteral("%1 invoices generated").arg(n));
        row.size = QString::number(n);
        // Milliseconds per invoice: 20 s for 10000 invoices gives 2.00.
        row.figure = QStringLiteral("%1 ms/invoice").arg(1000 * s / qMax(1, n), 0, 'f', 2);
        row.floor = QStringLiteral("%1 ms/invoice (libpq)").arg(1000 * floorS / qMax(1, n), 0, 'f', 2);
        row.ratio = ratio(s, floorS);
        g_rows.push_back(row);
        report(row);
    }

    // ---- 5: the start-up, whose last step extracts the archives' XML
    void rowStartup()
    {
        Row row{5, QStringLiteral("Start-up ZIP conversion, %1 archives").arg(m_sizes.archives)};
        // Archives still to extract: a zip stored, no invoice XML yet, and an id beginning with
        // 70.
        const QString countSql = QStringLiteral("select count(*) from anaf_e_fact_msg_toate where msg_zip is not null "
                                                "and msg_factura_xml is null and msg_id like '70%'");
        const int before = scalar(m_db->conn(), countSql).toInt();
        m_fake->clear();
        // Host, database, port, user and one more argument, as the program would receive them.
        // They must be set before the first showing, because that showing runs the start-up once.
        fMenueFact->commandLine = {m_db->host(), m_db->name(), QString::number(m_db->port()), QStringLiteral("NAX"), QStringLiteral("qiv")};
        QElapsedTimer t;
        t.start();
        // The first showing runs the whole start-up, its conversion of the archives included;
        // processEvents lets it finish inside the timing.
        fMenueFact->show();
        QCoreApplication::processEvents();
        const double s = seconds(t);
        const int after = scalar(m_db->conn(), countSql).toInt();
        check(row, m_fake->errors.isEmpty(), QStringLiteral("error: ") + m_fake->lastError());
        // Every archive loaded must have been extracted: the full count before and none after.
        check(row, before == m_sizes.archives && after == 0, QStringLiteral("%1 archives left of %2").arg(after).arg(before));
        row.size = QString::number(before);
        // Scaled to 1000 archives: 12.5 s for 5000 gives 2.500 s per 1000.
        row.figure = QStringLiteral("%1 s per 1000 archives (%2 s in all)").arg(1000 * s / qMax(1, before), 0, 'f', 3).arg(s, 0, 'f', 2);
        row.floor = QStringLiteral("-");
        row.ratio = QStringLiteral("-");
        g_rows.push_back(row);
        report(row);
        // Set back to true for row 7, whatever the start-up set it to.
        dmCon->glUseAnafAPI = true;
    }

    // ---- 1: SPV retrieval of new messages
    void rowRetrieval()
    {
        Row row{1, QStringLiteral("SPV retrieval, %1 new messages").arg(m_sizes.downloads)};
        const QString cif = dmCon->glEuCuiNum;
        // The XML of one real invoice, offered in every message the sandbox serves.
        const QString xml = scalar(m_db->conn(), QStringLiteral("select o_gen_xml_efactura(data_doc, tip_doc, nr_doc) from doc "
                                                                "where nr_doc like 'B%' order by data_doc desc, nr_doc limit 1"));
        QJsonArray messages;
        // Creation times step back one minute per message from a day ago, in the format
        // yyyyMMddHHmm that the messages carry.
        const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-1);
        for (int k = 0; k < m_sizes.downloads; ++k) {
            messages.append(QJsonObject{
                {"data_creare", base.addSecs(-60 * k).toString(QStringLiteral("yyyyMMddHHmm"))},
                {"cif", cif},
                {"id_solicitare", QString::number(6200000000LL + k)},
                {"detalii", QStringLiteral("Factura primita de la furnizor %1").arg(k)},
                {"tip", "FACTURA PRIMITA"},
                {"id", QString::number(6100000000LL + k)},
                {"xml", xml}});
        }
        m_sb->setState(QJsonObject{{"messages", messages}});

        // floor: the same downloads by a bare libcurl loop over one connection
        // kept alive, each archive opened, and each page of messages stored by
        // bare libpq in one round trip (the rows and the answers' call)
        const QByteArray ca = QFile::encodeName(m_sb->caFile());
        const QByteArray host = m_sb->baseUrl(naxtest::Sandbox::Token).toUtf8();
        // Each message is downloaded by its id, the same id the program asks for.
        auto downloadUrl = [&](int k) { return host + "/prod/FCTEL/rest/descarcare?id=" + QByteArray::number(6100000000LL + k); };
        const int pageSize = 500;  // the authority's, and the sandbox's
        // Nine parameters; only the last, the zip, is sent as binary.
        const char* insSql = "insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_cif, msg_index_incarcare, "
                             "msg_detalii, msg_tip, msg_factura_xml, msg_semnatura_xml, msg_zip) "
                             "values ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
        // Eight parameters; only the last, the zip, is sent as binary.
        const char* fnSql = "select o_anaf_e_fact_msg_ins($1, $2, $3, $4, $5, $6, $7, $8)";
        // Removes what either side stored for these messages from all three tables, so every turn
        // starts with none of them stored.
        const QString forget[] = {QStringLiteral("delete from anaf_e_fact_msg where id_mesaj like '61%'"),
                                  QStringLiteral("delete from anaf_e_fact_furn_msg where msg_id like '61%'"),
                                  QStringLiteral("delete from anaf_e_fact_msg_toate where msg_id like '61%'")};
        auto forgetAll = [&] {
            for (const QString& sql : forget) PQclear(execOrThrow(m_db->conn(), sql));
        };
        int floorOk = 0, floorStored = 0;
        auto floorTurn = [&] {
            floorOk = floorStored = 0;
            QElapsedTimer t;
            t.start();
            {
                KeptAlive http(ca);
                std::vector<PgStatement> page;
                QByteArray body;
                for (int k = 0; k < m_sizes.downloads; ++k) {
                    // Only answers with status 200 are opened; any other download is not counted
                    // and stores nothing.
                    if (http.request(downloadUrl(k), "demo-access-token", nullptr, body) == 200) {
                        const QJsonObject m = messages[k].toObject();
                        const QByteArray index = m.value("id_solicitare").toString().toUtf8();
                        try {
                            const nax::ZipReader zip(body);
                            // The invoice and its signature are read from the zip by the names the
                            // request index gives. A missing entry or a bad zip throws, and that
                            // message is skipped and not counted.
                            const QByteArray x = zip.read(zip.find(QString::fromLatin1(index + ".xml"), true));
                            const QByteArray sig = zip.read(zip.find(QString::fromLatin1("semnatura_" + index + ".xml"), true));
                            const QByteArray id = m.value("id").toString().toUtf8(), data = m.value("data_creare").toString().toUtf8(),
                                             det = m.value("detalii").toString().toUtf8(), tip = m.value("tip").toString().toUtf8();
                            // Two statements per message, the row and the function call, so a page
                            // of 500 messages is 1000 statements.
                            page.push_back({insSql, {data, id, cif.toUtf8(), index, det, tip, x, sig, body},
                                            {false, false, false, false, false, false, false, false, true}});
                            page.push_back({fnSql, {id, index, x, det, tip, sig, data, body},
                                            {false, false, false, false, false, false, false, true}});
                            ++floorOk;
                        } catch (const std::exception&) {
                        }
                    }
                    // A page is sent when it is full or after the last download. 2000 downloads
                    // make four round trips of 1000 statements each.
                    if (int(page.size()) == 2 * pageSize || (k + 1 == m_sizes.downloads && !page.empty())) {
                        // Halved because each message has two statements: 1000 successful
                        // statements count as 500 stored messages.
                        floorStored += pipelineOnce(m_db->conn(), page) / 2;
                        page.clear();
                    }
                }
            }
            const double s = seconds(t);
            // The clean-up runs after the clock stops, so it is not part of the floor.
            forgetAll();
            return s;
        };

        const QString countSql = QStringLiteral("select count(*) from anaf_e_fact_msg_toate where msg_id like '61%'");
        // The API path is chosen before the clicks.
        fPreluareMesajeSPV->CheckBoxUseAPI->setChecked(true);
        auto programTurn = [&] {
            const double s = timedClick(fPreluareMesajeSPV->ButtonPreluareMesajeSPV);
            const int stored = scalar(m_db->conn(), countSql).toInt();
            check(row, m_fake->errors.isEmpty(), QStringLiteral("error: ") + m_fake->lastError());
            check(row, stored == m_sizes.downloads, QStringLiteral("%1 messages stored").arg(stored));
            // The screen's own summary must report every message taken.
            check(row, fPreluareMesajeSPV->Memo1->toPlainText().contains(QStringLiteral("Nr. mesaje preluate = %1").arg(m_sizes.downloads)),
                  QStringLiteral("summary line missing"));
            return s;
        };

        // floor and program take turns at the full size (medians), as in row 7;
        // what the last program turn stored stays for the rows after this one
        const int turns = m_sizes.downloads >= 1000 ? 3 : 1;
        std::vector<double> floors, programs;
        for (int turn = 0; turn < turns; ++turn) {
            // From the second turn on, the previous program turn's messages are removed so it
            // stores all of them again; the floor turn removes its own rows each time.
            if (turn > 0) forgetAll();
            floors.push_back(floorTurn());
            programs.push_back(programTurn());
        }
        // floorOk and floorStored come from the last floor turn only.
        check(row, floorOk == m_sizes.downloads && floorStored == m_sizes.downloads,
              QStringLiteral("floor: %1 downloads answered 200, %2 stored").arg(floorOk).arg(floorStored));

        // the same downloads, each over a new connection, nothing stored
        QElapsedTimer t;
        t.start();
        int freshOk = 0;
        // A single pass: each message downloaded over a new connection and nothing stored.
        for (int k = 0; k < m_sizes.downloads; ++k) freshOk += bareRequest(downloadUrl(k), ca, "demo-access-token") == 200;
        const double freshS = seconds(t);
        check(row, freshOk == m_sizes.downloads, QStringLiteral("fresh floor: %1 downloads answered 200").arg(freshOk));

        const double s = median(programs), floorS = median(floors);
        row.size = QString::number(m_sizes.downloads);
        // Messages per second from the median: 2000 in 40 s gives 50.0.
        row.figure = QStringLiteral("%1 s, %2 messages/s").arg(s, 0, 'f', 2).arg(m_sizes.downloads / s, 0, 'f', 1);
        row.floor = QStringLiteral("%1 s (kept alive; stored)").arg(floorS, 0, 'f', 2);
        row.ratio = ratio(s, floorS);
        row.fresh = QStringLiteral("%1 s (downloads only)").arg(freshS, 0, 'f', 2);
        row.freshRatio = ratio(s, freshS);
        noteTurns(row, programs, floors);
        g_rows.push_back(row);
        report(row);
    }

    // ---- 7: "Transmitere XML" for all of today's invoices
    // The floor and the program take turns, five times at the full size; each
    // figure is the median of its turns. On this machine both stall now and
    // then for a few hundred milliseconds (seen in the sandbox's request times,
    // floor and program alike), so a single turn decides nothing.
    void rowSendAll()
    {
        Row row{7, QStringLiteral("Send all (\"Transmitere XML\"), %1 invoices").arg(m_sizes.unsent)};
        feFactApi->show();
        feFactApi->cxDateEditDataIncep->setDate(QDate::currentDate());
        feFactApi->cxDateEditDataSfarsit->setDate(QDate::currentDate());
        feFactApi->ComboBoxMediu->setCurrentText(QStringLiteral("prod"));
        m_fake->clear();
        feFactApi->ButtonCauta->click();
        QCoreApplication::processEvents();
        // Counted before any turn; the check compares this against the invoices to send.
        const int listed = feFactApi->cxGrid1->visibleRowCount();

        const QByteArray ca = QFile::encodeName(m_sb->caFile());
        // Upload address with the UBL standard and the company's digits as cif.
        const QByteArray url = m_sb->baseUrl(naxtest::Sandbox::Token).toUtf8() + "/test/FCTEL/rest/upload?standard=UBL&cif="
                               + dmCon->glEuCuiNum.toUtf8();
        // One record per document (date, type, number). A repeated upload replaces the time and
        // index and clears the error.
        const QString upsertSql = QStringLiteral(
            "insert into anaf_e_fact (data_doc, tip_doc, nr_doc, data_incarcare, index_incarcare, err_incarcare) "
            "values ($1, $2, $3, $4, $5, null) on conflict (data_doc, tip_doc, nr_doc) do update set "
            "data_incarcare = excluded.data_incarcare, index_incarcare = excluded.index_incarcare, "
            "err_incarcare = excluded.err_incarcare");
        // Removes today's upload records of the B invoices, so they count as unsent again.
        const QString forget = QStringLiteral("delete from anaf_e_fact where data_doc = current_date and nr_doc like 'B%'");
        // The upload index and the answer's time are taken from attributes in the answer; a
        // missing attribute gives an empty string.
        static const QRegularExpression indexRe(QStringLiteral("index_incarcare=\"([0-9]+)\""));
        static const QRegularExpression dateRe(QStringLiteral("dateResponse=\"([0-9]+)\""));
        // Filled by every floor turn; after the loop it holds the last turn's XML, which the
        // fresh-connection floor sends.
        std::vector<QByteArray> xmls;  // for the fresh-connection floor
        int floorOk = 0, floorStored = 0, uploaded = 0;

        // floor: for each invoice its XML from o_gen_xml_efactura through bare
        // libpq, the upload by bare libcurl over one connection kept alive, and
        // the upload record's upsert through bare libpq (removed again after)
        auto floorTurn = [&] {
            // The invoices dated today and numbered with B; the key query runs before the clock
            // starts.
            PGresult* keys = execOrThrow(m_db->conn(), QStringLiteral("select data_doc, tip_doc, nr_doc from doc "
                                                                      "where data_doc = current_date and nr_doc like 'B%'"));
            xmls.clear();
            floorOk = floorStored = 0;
            QElapsedTimer t;
            t.start();
            {
                KeptAlive http(ca);
                QByteArray answer;
                for (int i = 0; i < PQntuples(keys); ++i) {
                    const QStringList key{QString::fromUtf8(PQgetvalue(keys, i, 0)),
                                          QString::fromUtf8(PQgetvalue(keys, i, 1)),
                                          QString::fromUtf8(PQgetvalue(keys, i, 2))};
                    PGresult* x = execOrThrow(m_db->conn(), QStringLiteral("SELECT o_gen_xml_efactura($1, $2, $3)"), key);
                    // The XML is copied with its length, so the body is exact whatever bytes it
                    // holds.
                    xmls.emplace_back(PQgetvalue(x, 0, 0), PQgetlength(x, 0, 0));
                    PQclear(x);
                    // A failed upload is not counted and gets no record.
                    if (http.request(url, "demo-access-token", &xmls.back(), answer) != 200) continue;
                    ++floorOk;
                    const QString a = QString::fromUtf8(answer);
                    PQclear(execOrThrow(m_db->conn(), upsertSql,
                                        key + QStringList{dateRe.match(a).captured(1), indexRe.match(a).captured(1)}));
                    ++floorStored;
                }
            }
            const double s = seconds(t);
            PQclear(keys);
            // Removing the records is outside the floor's time and lets the program turn send
            // every invoice again.
            PQclear(execOrThrow(m_db->conn(), forget));
            return s;
        };
        auto programTurn = [&] {
            const double s = timedClick(feFactApi->ButtonTrimiteXmlFactTot);
            // Invoices of today that have an upload index recorded, after the program's turn.
            uploaded = scalar(m_db->conn(), QStringLiteral("select count(*) from anaf_e_fact where data_doc = current_date "
                                                           "and index_incarcare is not null and nr_doc like 'B%'"))
                           .toInt();
            check(row, m_fake->errors.isEmpty(), QStringLiteral("error: ") + m_fake->lastError());
            check(row, listed == m_sizes.unsent && uploaded == m_sizes.unsent,
                  QStringLiteral("%1 listed, %2 uploaded").arg(listed).arg(uploaded));
            return s;
        };

        // Five turns only at the full size of 1000 or more; the small run makes one.
        const int turns = m_sizes.unsent >= 1000 ? 5 : 1;
        std::vector<double> floors, programs;
        for (int turn = 0; turn < turns; ++turn) {
            if (turn > 0) {  // the invoices unsent again, and the list read again
                PQclear(execOrThrow(m_db->conn(), forget));
                feFactApi->ButtonCauta->click();
                QCoreApplication::processEvents();
            }
            floors.push_back(floorTurn());
            programs.push_back(programTurn());
        }
        // After the last program turn its records go too, so today's invoices end unsent.
        PQclear(execOrThrow(m_db->conn(), forget));

        // the same uploads of the XML made beforehand, each over a new connection
        QElapsedTimer t;
        t.start();
        int freshOk = 0;
        // The XML made by the last floor turn is sent again, so this floor measures the uploads
        // alone.
        for (const QByteArray& body : xmls) freshOk += bareRequest(url, ca, "demo-access-token", &body) == 200;
        const double freshS = seconds(t);

        const double s = median(programs), floorS = median(floors);
        check(row, floorOk == m_sizes.unsent && floorStored == m_sizes.unsent && freshOk == m_sizes.unsent,
              QStringLiteral("floor: %1 uploads answered 200, %2 recorded; fresh: %3").arg(floorOk).arg(floorStored).arg(freshOk));
        row.size = QString::number(m_sizes.unsent);
        // Milliseconds per uploaded invoice from the median; qMax keeps zero uploads from dividing
        // by zero.
        row.figure = QStringLiteral("%1 s (%2 ms/invoice)").arg(s, 0, 'f', 2).arg(1000 * s / qMax(1, uploaded), 0, 'f', 1);
        row.floor = QStringLiteral("%1 s (XML, kept alive, upsert)").arg(floorS, 0, 'f', 2);
        row.ratio = ratio(s, floorS);
        row.fresh = QStringLiteral("%1 s (XML ready; uploads only)").arg(freshS, 0, 'f', 2);
        row.freshRatio = ratio(s, freshS);
        noteTurns(row, programs, floors);
        g_rows.push_back(row);
        report(row);
    }

    // A path's button pressed, the events it left processed; the fake dialogs
    // start empty
    double timedClick(QAbstractButton* button)
    {
        m_fake->clear();
        QElapsedTimer t;
        t.start();
        button->click();
        // processEvents runs what the click queued, so work the button leaves pending is inside
        // the time.
        QCoreApplication::processEvents();
        return seconds(t);
    }

    void report(const Row& row)
    {
        // A progress line as each row finishes, before the table at the end.
        std::printf("  row %d done: %s | %s%s%s\n", row.no, qPrintable(row.figure), qPrintable(row.floor),
                    row.fresh.isEmpty() ? "" : qPrintable(QStringLiteral(" | fresh connections: ") + row.fresh),
                    row.ok ? "" : qPrintable(QStringLiteral(" | FAILED: ") + row.note));
        std::fflush(stdout);
    }

    int print()
    {
        // stable_sort keeps the two row-3 entries in run order: full range first, then about half.
        std::stable_sort(g_rows.begin(), g_rows.end(), [](const Row& a, const Row& b) { return a.no < b.no; });
        auto orDash = [](const QString& v) { return v.isEmpty() ? QStringLiteral("-") : v; };
        std::printf("\n%-3s | %-52s | %-6s | %-42s | %-32s | %-6s | %-32s | %-6s | %s\n", "#", "path", "size", "figure",
                    "floor (same run)", "ratio", "fresh-connection floor", "ratio", "status");
        // A rule as wide as the table: 210 dashes.
        std::printf("%s\n", QString(210, QChar('-')).toUtf8().constData());
        for (const Row& r : g_rows)
            std::printf("%-3d | %-52s | %-6s | %-42s | %-32s | %-6s | %-32s | %-6s | %s\n", r.no, qPrintable(r.path),
                        qPrintable(orDash(r.size)), qPrintable(r.figure), qPrintable(r.floor), qPrintable(r.ratio),
                        qPrintable(orDash(r.fresh)), qPrintable(orDash(r.freshRatio)),
                        qPrintable((r.ok ? QStringLiteral("ok") : QStringLiteral("FAILED")) +
                                   (r.note.isEmpty() ? QString() : QStringLiteral(" (") + r.note + ")")));
        std::fflush(stdout);
        // 1 if any check in any row failed, else 0.
        return g_failed ? 1 : 0;
    }

    Sizes m_sizes;
    QString m_template;
    std::set<int> m_rows;
    bool m_keep;
    // Holds the certificate, temporary and export directories and both workbooks; it is removed
    // when the Bench is destroyed.
    QTemporaryDir m_tmp;
    std::unique_ptr<naxtest::TestDb> m_db;
    std::unique_ptr<naxtest::Sandbox> m_sb;
    std::unique_ptr<naxtest::FakeUi> m_fake;
};

}  // namespace

int main(int argc, char** argv)
{
    // Without a platform chosen by the caller, windows are drawn offscreen, so no display is
    // needed; a platform set in the environment stays.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // the operators' machines keep Bucharest time, which the time service and the sandbox speak
    qputenv("TZ", "Europe/Bucharest");
    // tzset makes the C library take up the new TZ before anything reads the time.
    tzset();
    QApplication app(argc, argv);
    Sizes sizes = kFull;
    QString tpl = QStringLiteral("nax_tpl_demo");
    std::set<int> rows;
    bool keep = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--small") {
            sizes = kSmall;
        } else if (args[i] == "--template" && i + 1 < args.size()) {
            tpl = args[++i];
        } else if (args[i] == "--rows" && i + 1 < args.size()) {
            // Numbers separated by commas. Text that is not a number becomes 0, which selects no
            // row while the set is not empty, so then nothing is measured.
            for (const QString& n : args[++i].split(',', Qt::SkipEmptyParts)) rows.insert(n.toInt());
        } else if (args[i] == "--keep-db") {
            keep = true;
        } else {
            // An unknown argument, or an option whose value is missing, prints the usage and ends
            // with status 2.
            std::fprintf(stderr, "usage: nax_bench [--small] [--template NAME] [--rows 1,2,...] [--keep-db]\n");
            return 2;
        }
    }
    // Initialised once, before any libcurl handle is made by the program or the floors.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    try {
        Bench bench(sizes, tpl, rows, keep);
        // Exceptions from the set-up, from loading the company or from libpq statements end the
        // run with status 1 and print no table.
        return bench.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nax_bench: %s\n", e.what());
        return 1;
    }
}
