// SPV inbox retrieval screen, offscreen, against a fresh company database and
// the local sandbox: the run, its windows, its logs and what it stores.
// The machine's zone is Europe/Bucharest for the whole program.

#include "anaf_fixture.h"
#include "fake_ui.h"
#include "gui_wait.h"
#include "nax_kit.h"
#include "u_fPreluareMesajeSPV.h"

#include <QCheckBox>
#include <QCursor>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <ctime>

// readable failures
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << "{";
    for (const QString& s : l) *os << "\n  \"" << s.toStdString() << '"';
    *os << " }";
}

namespace {

const bool kBucharest = [] {
    setenv("TZ", "Europe/Bucharest", 1);
    tzset();
    return true;
}();

const QString kCif = QStringLiteral("12345674");
const QString kListPath = QStringLiteral("/prod/FCTEL/rest/listaMesajePaginatieFactura");
const QString kGetPath = QStringLiteral("/prod/FCTEL/rest/descarcare");

// Log lines with the time stamp cut off (" - ..." kept); other lines unchanged.
QStringList stripped(const QStringList& lines)
{
    static const QRegularExpression stamped(QStringLiteral("^\\d[^()]*?( - .*)$"));
    QStringList out;
    for (const QString& l : lines) {
        const auto m = stamped.match(l);
        out << (m.hasMatch() ? m.captured(1) : l);
    }
    return out;
}

qint64 utcSecs(int y, int mo, int d, int h, int mi = 0, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC).toSecsSinceEpoch();
}

QString wire(qint64 secs) { return QString::number(secs) + "000"; }

constexpr qint64 kDays60 = 60LL * 24 * 3600;

// Another operator's session that has stored some messages of the inbox (or
// run other statements) and not committed yet: it holds their keys until
// commit(), or until a deadline (so that a window thread that blocks on them
// cannot block the test for good).
class HeldMessages {
public:
    HeldMessages(const naxtest::TestDb& db, const QStringList& ids, const QString& dataCreare, int deadlineMs = 8000)
        : HeldMessages(db, inserts(ids, dataCreare), deadlineMs)
    {
    }
    struct Statements {
        QStringList sql;
    };
    HeldMessages(const naxtest::TestDb& db, const Statements& held, int deadlineMs = 8000)
    {
        const QByteArray host = naxtest::pgHost().toUtf8(), port = QByteArray::number(naxtest::pgPort()),
                         name = db.name().toUtf8(), password = naxtest::dbPassword().toUtf8();
        const char* keys[] = {"host", "port", "dbname", "user", "password", "application_name", nullptr};
        const char* vals[] = {host.constData(), port.constData(), name.constData(), "nax", password.constData(),
                              "alt operator", nullptr};
        m_conn = PQconnectdbParams(keys, vals, 0);
        if (PQstatus(m_conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(m_conn));
        exec("begin");
        for (const QString& sql : held.sql) exec(sql);
        m_deadline = std::thread([this, deadlineMs] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_stop.wait_for(lock, std::chrono::milliseconds(deadlineMs), [this] { return m_done; })) {
                m_byDeadline = true;
                commitLocked();
            }
        });
    }
    ~HeldMessages()
    {
        commit();
        m_deadline.join();
        PQfinish(m_conn);
    }
    void commit()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            commitLocked();
        }
        m_stop.notify_all();
    }
    bool committed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done;
    }
    // the test's deadline let them go, not the test's own step
    bool byDeadline()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_byDeadline;
    }

private:
    static Statements inserts(const QStringList& ids, const QString& dataCreare)
    {
        Statements out;
        for (const QString& id : ids)
            out.sql << QString("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_tip, msg_factura_xml) "
                               "values ('%1', '%2', 'MESAJ CUMPARATOR PRIMIT', '<al altuia/>')")
                           .arg(dataCreare, id);
        return out;
    }
    void exec(const QString& sql)
    {
        PGresult* r = PQexec(m_conn, sql.toUtf8().constData());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
        if (!ok) throw std::runtime_error(PQerrorMessage(m_conn));
    }
    void commitLocked()
    {
        if (m_done) return;
        m_done = true;
        PQclear(PQexec(m_conn, "commit"));
    }

    PGconn* m_conn = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_done = false;
    bool m_byDeadline = false;
    std::thread m_deadline;
};

// A relay between one session and the server that cuts the session off
// right after the commit of its first transaction that inserted a row: the
// server's "ready for query" after it (sent once the commit is done, the
// session idle again) never reaches the session, which fails while reading
// the transaction's answer. Later sessions through it are relayed whole.
class CommitCut {
public:
    CommitCut()
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 4) != 0
            || getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("relay: no listening socket");
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { loop(); });
    }
    ~CommitCut()
    {
        m_stop = true;
        m_thread.join();
        close(m_listen);
    }
    int port() const { return m_port; }
    bool cut() const { return m_cut; }

private:
    struct Pair {
        int client = -1, server = -1;
        bool armed = false;       // this one is cut
        bool sawInsert = false;
        QByteArray fromServer;    // an incomplete message
        bool started = false;     // past the answers to an SSL or GSS request
    };

    static bool sendAll(int fd, const char* data, qsizetype n)
    {
        while (n > 0) {
            const ssize_t w = ::send(fd, data, size_t(n), MSG_NOSIGNAL);
            if (w <= 0) return false;
            data += w;
            n -= w;
        }
        return true;
    }

    // Relays the server's messages whole; false once the pair is done.
    bool fromServer(Pair& p, const char* data, qsizetype n)
    {
        p.fromServer.append(data, n);
        QByteArray& b = p.fromServer;
        while (!p.started && !b.isEmpty() && b[0] == 'N') {  // "no SSL / no GSS"
            if (!sendAll(p.client, b.constData(), 1)) return false;
            b.remove(0, 1);
        }
        if (!b.isEmpty()) p.started = true;
        for (;;) {
            if (b.size() < 5) return true;
            const quint32 len = (quint32(uchar(b[1])) << 24) | (quint32(uchar(b[2])) << 16)
                                | (quint32(uchar(b[3])) << 8) | quint32(uchar(b[4]));
            const qsizetype whole = 1 + qsizetype(len);
            if (b.size() < whole) return true;
            const char type = b[0];
            if (type == 'C' && b.mid(5).startsWith("INSERT")) p.sawInsert = true;
            if (type == 'Z' && p.armed && p.sawInsert && whole > 5 && b[5] == 'I') {
                m_cut = true;  // committed; its answer goes nowhere
                return false;
            }
            if (!sendAll(p.client, b.constData(), whole)) return false;
            b.remove(0, whole);
        }
    }

    void loop()
    {
        std::vector<Pair> pairs;
        bool first = true;
        char buf[65536];
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (const Pair& p : pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            if (poll(fds.data(), nfds_t(fds.size()), 20) <= 0) continue;
            const size_t polled = pairs.size();
            if (fds[0].revents & POLLIN) {
                Pair p;
                p.client = accept(m_listen, nullptr, nullptr);
                p.server = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(quint16(naxtest::pgPort()));
                if (p.client >= 0 && ::connect(p.server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                    p.armed = std::exchange(first, false);
                    pairs.push_back(p);
                } else {
                    close(p.client);
                    close(p.server);
                }
            }
            for (size_t i = 0; i < polled; ++i) {
                Pair& p = pairs[i];
                bool alive = true;
                if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = recv(p.client, buf, sizeof buf, 0);
                    alive = n > 0 && sendAll(p.server, buf, n);
                }
                if (alive && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    const ssize_t n = recv(p.server, buf, sizeof buf, 0);
                    alive = n > 0 && fromServer(p, buf, n);
                }
                if (!alive) {
                    close(p.client);
                    close(p.server);
                    p.client = p.server = -1;
                }
            }
            pairs.erase(std::remove_if(pairs.begin(), pairs.end(), [](const Pair& p) { return p.client < 0; }),
                        pairs.end());
        }
        for (const Pair& p : pairs) {
            close(p.client);
            close(p.server);
        }
    }

    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cut{false};
    std::thread m_thread;
};

}  // namespace

class PreluareTest : public AnafTest {
protected:
    std::unique_ptr<naxtest::FakeUi> ui;
    std::unique_ptr<TfPreluareMesajeSPV> screen;
    std::unique_ptr<QTemporaryDir> tmp;

    // The database refuses every row of `table` on `event` (insert, update) with this text.
    void refuseRows(const QString& event, const QString& table, const QString& text)
    {
        const QString sql = QString("create function test_refuz_%2() returns trigger language plpgsql as "
                                    "$$ begin raise exception '%3'; end $$; "
                                    "create trigger test_refuz_%2 before %1 on %2 "
                                    "for each row execute function test_refuz_%2();")
                                .arg(event, table, text);
        PGresult* r = PQexec(db->admin(), sql.toUtf8().constData());
        ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(db->admin());
        PQclear(r);
    }

    void SetUp() override
    {
        ASSERT_TRUE(kBucharest);
        AnafTest::SetUp();
        qputenv("NAX_TIME_HOST", sb->baseUrl(naxtest::Sandbox::Time).toUtf8());
        nax::reloadSettings();
        ui = std::make_unique<naxtest::FakeUi>();
        tmp = std::make_unique<QTemporaryDir>();
        dm->glEuCuiNum = kCif;
        // only what the tests put in the inbox
        db->exec("delete from anaf_e_fact_msg");
        db->exec("delete from anaf_e_fact_furn_msg");
        db->exec("delete from anaf_e_fact_msg_toate");
        screen = std::make_unique<TfPreluareMesajeSPV>();
        fPreluareMesajeSPV = screen.get();
        setNow("2025-11-20T12:00:00");
        setTokenMode(true);
    }

    void TearDown() override
    {
        fPreluareMesajeSPV = nullptr;
        screen.reset();
        ui.reset();
        AnafTest::TearDown();
    }

    // The sandbox's clock and the machine's clock, both at this Bucharest time.
    void setNow(const QString& local)
    {
        sb->setState(QJsonObject{{"now", local}});
        const QDateTime t = QDateTime::fromString(local, Qt::ISODate);
        screen->clock = [t] { return t; };
    }

    void setTokenMode(bool on)
    {
        screen->CheckBoxUseAPI->setChecked(on);
        ASSERT_EQ(dm->glUseAnafAPI, on);
    }

    void useCertificate()
    {
        addValidCert("c", "0C03");
        listSerial("0C03");
    }

    static QJsonObject message(const QString& id, const QString& idx, const QString& tip, const QString& dataCreare,
                               const QString& xml)
    {
        return QJsonObject{{"id", id},           {"id_solicitare", idx},
                           {"tip", tip},         {"data_creare", dataCreare},
                           {"cif", kCif},        {"detalii", "Detalii " + id},
                           {"xml", xml},         {"signature", "<Signature Id=\"" + id + "\"/>"}};
    }

    void setInbox(const QJsonArray& messages, int pageSize)
    {
        sb->setState(QJsonObject{{"messages", messages}, {"page_size", pageSize}});
    }

    QString docXml(const QString& nr)
    {
        return db->scalar("select o_gen_xml_efactura(data_doc, tip_doc, nr_doc) from doc "
                          "where tip_doc = 'FactCI' and nr_doc = $1",
                          {nr});
    }
    QString docDate(const QString& nr)
    {
        return db->scalar("select data_doc::text from doc where tip_doc = 'FactCI' and nr_doc = $1", {nr});
    }

    void run() { screen->ButtonPreluareMesajeSPV->click(); }

    // The tax-authority calls of a host kind, in order: "list <page>" and "get <id>".
    QStringList calls(const char* kind)
    {
        QStringList out;
        for (const QJsonValue& v : sb->requests(kind)) {
            const QJsonObject r = v.toObject();
            const QJsonObject q = r.value("query_map").toObject();
            if (r.value("path").toString() == kListPath)
                out << "list " + q.value("pagina").toString();
            else if (r.value("path").toString() == kGetPath)
                out << "get " + q.value("id").toString();
        }
        return out;
    }

    QJsonArray listRequests(const char* kind)
    {
        QJsonArray out;
        for (const QJsonValue& v : sb->requests(kind))
            if (v.toObject().value("path").toString() == kListPath) out.append(v);
        return out;
    }

    QStringList memo1() const { return stripped(screen->Memo1->lines()); }
    QStringList memo2() const { return stripped(screen->Memo2->lines()); }

    // What the window did while a session of the run waited on rows another session held.
    struct Seen {
        int waiter = 0;           // the process id of the session that waited
        bool inWait = false;      // the window thread was then in a wait
        bool waitCursor = false;  // ... showing the wait cursor
        bool painted = false;     // the window was drawn during it
        int ticks = 0;            // a timer of the window thread ran during it
    };

    QPoint button1() const { return screen->Button1->mapTo(screen.get(), screen->Button1->rect().center()); }

    // Shows the screen and presses the button. Once a session of the run has
    // waited 300 ms on a lock, notes what the window shows, clicks the log's
    // button and presses the space key on the mode box (both delivered to the
    // top-level window, as a window system does), asks for a drawing, and
    // then calls `release` with the waiting session's process id.
    Seen pressWhileHeld(const std::function<void(int pid)>& release)
    {
        screen->show();
        screen->activateWindow();
        QCoreApplication::processEvents();
        screen->CheckBoxUseAPI->setFocus();
        QWindow* window = screen->windowHandle();
        EXPECT_NE(window, nullptr);
        struct PaintSpy : QObject {
            bool armed = false, painted = false;
            bool eventFilter(QObject*, QEvent* e) override
            {
                if (armed && e->type() == QEvent::Paint) painted = true;
                return false;
            }
        } spy;
        screen->installEventFilter(&spy);

        Seen seen;
        QElapsedTimer since;
        bool acted = false, released = false;
        QTimer timer;
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            if (released) return;
            const QString pid = db->scalar("select coalesce(min(pid)::text, '') from pg_stat_activity "
                                           "where datname = current_database() and wait_event_type = 'Lock'");
            if (pid.isEmpty()) return;
            if (!since.isValid()) {
                since.start();
                return;
            }
            ++seen.ticks;
            if (since.elapsed() < 300) return;
            if (!acted) {
                acted = true;
                seen.waiter = pid.toInt();
                seen.inWait = nax::gui::isWaiting();
                const QCursor* c = QGuiApplication::overrideCursor();
                seen.waitCursor = c && c->shape() == Qt::WaitCursor;
                QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, button1());
                QTest::keyClick(window, Qt::Key_Space);
                spy.armed = true;
                screen->update();
                since.restart();
                return;
            }
            if (!spy.painted && since.elapsed() < 3000) return;
            seen.painted = spy.painted;
            released = true;
            release(seen.waiter);
        });
        timer.start();
        run();
        timer.stop();
        screen->removeEventFilter(&spy);
        return seen;
    }

    // The click and the key of pressWhileHeld did nothing, neither then nor
    // after; made now, with nothing to wait for, they do what they do.
    void expectInputDropped()
    {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        EXPECT_TRUE(screen->Memo2->isHidden());
        EXPECT_TRUE(screen->CheckBoxUseAPI->isChecked());
        QWindow* window = screen->windowHandle();
        EXPECT_EQ(screen->focusWidget(), screen->CheckBoxUseAPI);
        QTest::keyClick(window, Qt::Key_Space);
        EXPECT_FALSE(screen->CheckBoxUseAPI->isChecked());
        QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, button1());
        EXPECT_FALSE(screen->Memo2->isHidden());
    }
};

// ---------------------------------------------------------------- a full run

TEST_F(PreluareTest, InboxOfSeveralPagesIsStoredOnceAndPassedOn)
{
    const QString sample = [] {
        QFile f(naxtest::dataDir() + "/anaf-samples/ubl-samples/anaf_eInvoice_ex.xml");
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }();
    ASSERT_FALSE(sample.isEmpty());
    const QString erori = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<header xmlns=\"mfp:anaf:dgti:efactura:"
                          "mesajEroriFactuta:v1\" Index_incarcare=\"5001000003\" Cif_emitent=\"12345674\">"
                          "<Error errorMessage=\"E: [BR-RO-110] eroare\"/></header>\n";
    const QString cump = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<mesaj>Buna ziua, ș și ț</mesaj>\n";

    // two pages of two and a last one: answers to our invoices, a received
    // invoice, an error report and buyer messages
    const QJsonArray inbox{
        message("3000000101", "5001000002", "FACTURA TRIMISA", "202511201100", docXml("1002")),
        message("3000000102", "5100000102", "FACTURA PRIMITA", "202511191000", sample),
        message("3000000103", "5001000003", "ERORI FACTURA", "202511181000", erori),
        message("3000000104", "5100000104", "MESAJ CUMPARATOR PRIMIT", "202511171000", cump),
        // sent from elsewhere: found by the invoice's date and number only
        message("3000000105", "5009999999", "FACTURA TRIMISA", "202511161000", docXml("1007")),
        message("3000000106", "5100000106", "MESAJ CUMPARATOR TRANSMIS", "202511151000", cump),
    };
    setInbox(inbox, 2);
    // a second upload record with the same date and number as invoice 1007
    db->exec("insert into anaf_e_fact (data_doc, tip_doc, nr_doc) values ($1, 'FactCE', '1007')", {docDate("1007")});

    run();

    ASSERT_EQ(ui->errors, QStringList());
    EXPECT_EQ(memo1(), (QStringList{" - Incepe", " - pagina 1", " - pagina 2", " - pagina 3",
                                    "Nr. mesaje preluate = 6", " - Gata"}));
    EXPECT_EQ(ui->yields, 3);
    // every page is asked for before the first download
    EXPECT_EQ(calls("token"), (QStringList{"list 1", "list 2", "list 3", "get 3000000101", "get 3000000102",
                                           "get 3000000103", "get 3000000104", "get 3000000105", "get 3000000106"}));
    EXPECT_EQ(calls("cert"), QStringList());

    // every message once, with its texts and the archive byte for byte
    EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact_msg_toate"), "6");
    for (const QJsonValue& v : inbox) {
        const QJsonObject m = v.toObject();
        const QString id = m.value("id").toString();
        SCOPED_TRACE(id.toStdString());
        EXPECT_EQ(db->scalar("select msg_factura_xml from anaf_e_fact_msg_toate where msg_id = $1", {id}),
                  m.value("xml").toString());
        EXPECT_EQ(db->scalar("select msg_semnatura_xml from anaf_e_fact_msg_toate where msg_id = $1", {id}),
                  m.value("signature").toString());
        EXPECT_EQ(db->scalar("select msg_tip || '|' || msg_index_incarcare || '|' || msg_cif || '|' || msg_detalii || "
                             "'|' || msg_data_creare from anaf_e_fact_msg_toate where msg_id = $1",
                             {id}),
                  m.value("tip").toString() + "|" + m.value("id_solicitare").toString() + "|" + kCif + "|Detalii "
                      + id + "|" + m.value("data_creare").toString());
        // the same archive again, into a file and not recorded
        const QString file = tmp->filePath(id + ".zip");
        int code = 0;
        QString text, err;
        pa->GetMesajToateApi("test", id, m.value("id_solicitare").toString(), kCif, "d", m.value("tip").toString(),
                             m.value("data_creare").toString(), file, code, text, err);
        ASSERT_EQ(code, 200);
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(db->scalar("select msg_zip from anaf_e_fact_msg_toate where msg_id = $1", {id}),
                  "\\x" + QString::fromLatin1(f.readAll().toHex()));
    }

    // derived columns of the invoices: the buyer for a sent one, the seller for a received one
    const auto derived = [&](const QString& id) {
        return db->scalar("select concat_ws('|', data_doc_xml, nr_doc_xml, type_code_doc_xml, partener_xml, "
                          "(val_cu_tva_mon_xml is not null)::text) from anaf_e_fact_msg_toate where msg_id = $1",
                          {id});
    };
    EXPECT_EQ(derived("3000000101"), docDate("1002") + "|1002|380|CLIENT RO SRL|true");
    EXPECT_EQ(derived("3000000102"), "2022-05-31|6422451356|380|Seller SRL|true");
    EXPECT_EQ(derived("3000000105"), docDate("1007") + "|1007|380|CLIENT RO SRL|true");
    EXPECT_EQ(derived("3000000103"), "false");

    // the received invoice, and the answers under their invoices, once each
    EXPECT_EQ(db->column("select msg_id || '|' || msg_xml || '|' || (msg_zip = (select msg_zip from "
                         "anaf_e_fact_msg_toate t where t.msg_id = f.msg_id)) from anaf_e_fact_furn_msg f"),
              QStringList{"3000000102|" + sample + "|true"});
    EXPECT_EQ(db->column("select tip_doc || ' ' || nr_doc || ' ' || data_doc || ' ' || id_mesaj || ' ' || mesaj_tip "
                         "from anaf_e_fact_msg order by id_mesaj"),
              (QStringList{"FactCI 1002 " + docDate("1002") + " 3000000101 FACTURA TRIMISA",
                           "FactCI 1003 " + docDate("1003") + " 3000000103 ERORI FACTURA",
                           "FactCI 1007 " + docDate("1007") + " 3000000105 FACTURA TRIMISA"}));
    EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact_msg m join anaf_e_fact_msg_toate t on t.msg_id = m.id_mesaj "
                         "where m.mesaj = t.msg_factura_xml and m.mesaj_semnatura = t.msg_semnatura_xml "
                         "and m.mesaj_zip = t.msg_zip and m.index_incarcare = t.msg_index_incarcare"),
              "3");

    // a second run finds nothing new
    const int before = sb->requests("token").size();
    ui->clear();
    run();
    ASSERT_EQ(ui->errors, QStringList());
    QStringList second;
    for (int i = before; i < sb->requests("token").size(); ++i) {
        const QJsonObject r = sb->requests("token").at(i).toObject();
        second << r.value("path").toString();
    }
    EXPECT_EQ(second, QStringList(3, kListPath));
    EXPECT_EQ(memo1(), (QStringList{" - Incepe", " - pagina 1", " - pagina 2", " - pagina 3",
                                    "Nu sunt mesaje noi de preluat.", " - Gata"}));
    QStringList detail{" - Incepe", " - Incepe preluarea listei cu mesaje si scrierea mesajelor..."};
    for (int p = 1; p <= 3; ++p)
        detail << QString(" - pagina %1 inceput").arg(p) << QString(" - pagina %1, sfarsit").arg(p);
    for (int p = 1; p <= 3; ++p)
        detail << " - analiza pagina incep" << " - nr. msj noi = 0" << " - analiza pagina sfarsit."
               << " - get mesaj in toate incep" << " - get mesaj in toate sfarsit";
    detail << " - UpdDataNumarXML" << " - PgSQL_InsAnafEfactFurnMsg" << " - PgSQL_InsAnafEfactMsg"
           << "Nu sunt mesaje noi de preluat." << " - Gata";
    const QStringList all = memo2();
    ASSERT_GE(all.size(), detail.size());
    EXPECT_EQ(all.mid(all.size() - detail.size()), detail);  // the first run's lines stay before it
    EXPECT_EQ(all.count(" - Incepe"), 2);
    EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact_msg"), "3");
    EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact_furn_msg"), "1");
}

// ---------------------------------------------------------------- a long first page

TEST_F(PreluareTest, SlowDownloadsOfTheFirstPageDoNotOutdateTheLaterPages)
{
    // the authority counts the 60 days from the moment of each list request, and
    // the window begins only 10 s inside them; here every download takes 6 s of its clock
    ASSERT_TRUE(sb->state().value("check_60_days").toBool());
    sb->setState(QJsonObject{{"advance_ms_per_download", 6000}});
    QJsonArray inbox;
    for (int k = 1; k <= 5; ++k)
        inbox.append(message(QString("30000007%1").arg(k, 2, 10, QChar('0')), QString("51000007%1").arg(k, 2, 10, QChar('0')),
                             "MESAJ CUMPARATOR PRIMIT", QString("202511%1").arg(20 - k) + "0900", "<m/>"));
    setInbox(inbox, 2);

    run();

    ASSERT_EQ(ui->errors, QStringList());
    EXPECT_EQ(calls("token"), (QStringList{"list 1", "list 2", "list 3", "get 3000000701", "get 3000000702",
                                           "get 3000000703", "get 3000000704", "get 3000000705"}));
    EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact_msg_toate"), "5");
    EXPECT_EQ(memo1(), (QStringList{" - Incepe", " - pagina 1", " - pagina 2", " - pagina 3",
                                    "Nr. mesaje preluate = 5", " - Gata"}));

    // one window for every page
    const qint64 now = utcSecs(2025, 11, 20, 10);
    const QJsonArray lists = listRequests("token");
    ASSERT_EQ(lists.size(), 3);
    for (const QJsonValue& v : lists) {
        const QJsonObject q = v.toObject().value("query_map").toObject();
        EXPECT_EQ(q.value("startTime").toString(), wire(now - kDays60 + 10));
        EXPECT_EQ(q.value("endTime").toString(), wire(now));
    }

    // the fake's clock went on by the downloads, and a page asked for now, with
    // that window, is refused: a page requested after the downloads of page 1 would fail
    EXPECT_EQ(qint64(sb->state().value("now").toDouble()), (now + 30) * 1000);
    int code = 0;
    QString text, content;
    pa->GetListaMesajeCuPagApi("prod", QDateTime::fromSecsSinceEpoch(now - kDays60 + 10, Qt::UTC),
                               QDateTime::fromSecsSinceEpoch(now, Qt::UTC), kCif, "2", code, text, content);
    EXPECT_EQ(code, 400);
    EXPECT_TRUE(content.contains("nu poate fi mai vechi de 60 de zile")) << content.toStdString();
}

// ---------------------------------------------------------------- the window

TEST_F(PreluareTest, RequestWindowFromTimeServiceOrMachineClock)
{
    struct Case {
        const char* name;
        const char* now;           // Bucharest time of the sandbox and of the machine
        qint64 nowUtc;
        bool serviceUp;
    };
    const Case cases[] = {
        {"summer, service up", "2025-08-01T12:00:00", utcSecs(2025, 8, 1, 9), true},
        {"summer, service down", "2025-08-01T12:00:00", utcSecs(2025, 8, 1, 9), false},
        // 60 days back crosses the end of summer time: still 60 days of elapsed time
        {"across October, service up", "2025-11-20T12:00:00", utcSecs(2025, 11, 20, 10), true},
        {"across October, service down", "2025-11-20T12:00:00", utcSecs(2025, 11, 20, 10), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sb->reset();
        sb->setState(QJsonObject{{"tokens", QJsonArray{"demo-access-token"}}});
        setNow(c.now);
        const QString created =
            QDateTime::fromSecsSinceEpoch(c.nowUtc - 86400, Qt::UTC).toLocalTime().toString("yyyyMMddHHmm");
        setInbox({message("3000000201", "5100000201", "MESAJ CUMPARATOR PRIMIT", created, "<m/>")}, 500);
        db->exec("delete from anaf_e_fact_msg_toate");
        if (!c.serviceUp) sb->script(naxtest::Sandbox::Time, "/api/Time/current/zone", 503);
        ui->clear();
        const int detailBefore = screen->Memo2->lines().size();

        run();

        ASSERT_EQ(ui->errors, QStringList());
        const QJsonArray lists = listRequests("token");
        ASSERT_EQ(lists.size(), 1);
        const QJsonObject q = lists.at(0).toObject().value("query_map").toObject();
        const qint64 end = c.serviceUp ? c.nowUtc : c.nowUtc - 60;
        const qint64 start = c.serviceUp ? c.nowUtc - kDays60 + 10 : c.nowUtc - kDays60 + 60;
        EXPECT_EQ(q.value("endTime").toString(), wire(end));
        EXPECT_EQ(q.value("startTime").toString(), wire(start));
        EXPECT_EQ(q.value("cif").toString(), kCif);
        const QStringList timeErrors = screen->Memo2->lines().mid(detailBefore).filter(QRegularExpression("^Eroare preluare DateTime API"));
        if (c.serviceUp) {
            EXPECT_TRUE(timeErrors.isEmpty());
        } else {
            ASSERT_EQ(timeErrors.size(), 1);
            EXPECT_TRUE(timeErrors[0].startsWith("Eroare preluare DateTime API. Err = ")) << timeErrors[0].toStdString();
            EXPECT_GT(timeErrors[0].size(), QString("Eroare preluare DateTime API. Err = ").size());
            EXPECT_TRUE(screen->Memo1->lines().filter("Eroare preluare").isEmpty());
        }
        EXPECT_EQ(memo1().value(memo1().size() - 2), "Nr. mesaje preluate = 1");
    }
}

// ---------------------------------------------------------------- the mode, page by page

TEST_F(PreluareTest, CheckBoxBetweenPagesSwitchesModeAtNextPage)
{
    useCertificate();
    setInbox({message("3000000301", "5100000301", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<a/>"),
              message("3000000302", "5100000302", "MESAJ CUMPARATOR PRIMIT", "202511191000", "<b/>"),
              message("3000000303", "5100000303", "MESAJ CUMPARATOR PRIMIT", "202511181000", "<c/>")},
             1);
    bool buttonDisabled = true;
    ui->onYield = [&](int n) {
        buttonDisabled = buttonDisabled && !screen->ButtonPreluareMesajeSPV->isEnabled();
        screen->ButtonPreluareMesajeSPV->click();  // no second run starts inside this one
        if (n == 2) screen->CheckBoxUseAPI->setChecked(false);
    };

    run();

    ASSERT_EQ(ui->errors, QStringList());
    EXPECT_EQ(ui->yields, 3);
    EXPECT_TRUE(buttonDisabled);
    EXPECT_TRUE(screen->ButtonPreluareMesajeSPV->isEnabled());
    // the downloads, after the last page, go in the mode of their own moment
    EXPECT_EQ(calls("token"), (QStringList{"list 1"}));
    EXPECT_EQ(calls("cert"),
              (QStringList{"list 2", "list 3", "get 3000000301", "get 3000000302", "get 3000000303"}));
    for (const QJsonValue& v : sb->requests("cert"))
        EXPECT_TRUE(naxtest::requestHeader(v.toObject(), "Authorization").isNull());
    for (const QJsonValue& v : sb->requests("token"))
        EXPECT_EQ(naxtest::requestHeader(v.toObject(), "Authorization"), "Bearer demo-access-token");
    EXPECT_FALSE(dm->glUseAnafAPI);
    EXPECT_EQ(memo1(), (QStringList{" - Incepe", " - pagina 1", " - pagina 2", " - pagina 3",
                                    "Nr. mesaje preluate = 3", " - Gata"}));
    EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact_msg_toate"), "3");
}

// ---------------------------------------------------------------- per-message failures

TEST_F(PreluareTest, FailedDownloadsAreLoggedByMessageAndRunGoesOn)
{
    const QString refusedId = "3000000403";
    db->exec("alter table anaf_e_fact_msg_toate add constraint test_refuz check (msg_id <> '" + refusedId + "')");
    QJsonObject broken = message("3000000402", "5100000402", "MESAJ CUMPARATOR PRIMIT", "202511191000", "<b/>");
    broken.insert("zip_entries", QJsonArray{QJsonObject{{"name", "5100000402.xml"}, {"text", "<b/>"}},
                                            QJsonObject{{"name", "semnatura_5100000402.xml"}, {"text", "<s/>"}},
                                            QJsonObject{{"name", "extra.txt"}, {"text", "x"}}});
    setInbox({message("3000000401", "5100000401", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<a/>"), broken,
              message(refusedId, "5100000403", "MESAJ CUMPARATOR PRIMIT", "202511181000", "<c/>"),
              message("3000000404", "5100000404", "MESAJ CUMPARATOR PRIMIT", "202511171000", "<d/>")},
             500);
    // the first download is refused by the authority
    sb->script(naxtest::Sandbox::Token, kGetPath, 404, "{}", "application/json");

    run();

    ASSERT_EQ(ui->errors, QStringList());
    EXPECT_EQ(calls("token"),
              (QStringList{"list 1", "get 3000000401", "get 3000000402", "get " + refusedId, "get 3000000404"}));
    const QStringList m1 = memo1();
    // the database's refusal runs over three lines (its Romanian sentence, ERROR, DETAIL)
    ASSERT_EQ(m1.size(), 10) << m1.join("\n").toStdString();
    EXPECT_EQ(m1.mid(0, 4), (QStringList{" - Incepe", " - pagina 1", "(GetMesajToate/+Api) StatusCode=404",
                                         "(GetMesajToate/+Api) StatusText=Not Found"}));
    EXPECT_EQ(m1[4], "(GetMesajToate/+Api) Eroare =Eroare in procedura GetMesajToateApi, fisierul zip trebuie sa aiba "
                     "2 fisiere. Nr. Fisiere=3 (Id=3000000402)");
    EXPECT_TRUE(m1[5].startsWith("(GetMesajToateApi) Eroare inserare mesaj Id=" + refusedId + " = "))
        << m1[5].toStdString();
    EXPECT_TRUE(m1[5].contains("test_refuz")) << m1[5].toStdString();
    EXPECT_TRUE(m1[6].startsWith("Raspunsul bazei de date: ERROR:")) << m1[6].toStdString();
    EXPECT_EQ(m1[8], "Nr. mesaje preluate = 1, neinserate = 1");
    EXPECT_EQ(m1.last(), " - Gata");

    // the detailed log has the same failure lines, in the same order
    const QStringList m2 = memo2();
    const int from = m2.indexOf(" - get mesaj in toate incep");
    const int to = m2.indexOf(" - get mesaj in toate sfarsit");
    ASSERT_TRUE(from >= 0 && to > from);
    EXPECT_EQ(m2.mid(from + 1, to - from - 1), m1.mid(2, 6));
    EXPECT_EQ(m2.mid(m2.size() - 2), m1.mid(8));
    EXPECT_EQ(db->column("select msg_id from anaf_e_fact_msg_toate"), QStringList{"3000000404"});

    // what failed is offered again by the next run
    sb->reset();
    sb->setState(QJsonObject{{"tokens", QJsonArray{"demo-access-token"}}, {"now", "2025-11-20T12:00:00"}});
    setInbox({message("3000000401", "5100000401", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<a/>"),
              message("3000000404", "5100000404", "MESAJ CUMPARATOR PRIMIT", "202511171000", "<d/>")},
             500);
    run();
    EXPECT_EQ(calls("token"), (QStringList{"list 1", "get 3000000401"}));
    EXPECT_EQ(memo1().value(memo1().size() - 2), "Nr. mesaje preluate = 1");
}

// The authority's refusals as they come, in both modes: the list's 400 ends the
// run with its text; a download refused as plain text is logged with its
// text and the run goes on.
TEST_F(PreluareTest, RefusalsOfTheAuthorityAreQuoted)
{
    useCertificate();
    for (const bool api : {false, true}) {
        SCOPED_TRACE(api ? "token" : "certificate");
        setTokenMode(api);
        const char* host = api ? naxtest::Sandbox::Token : naxtest::Sandbox::Cert;
        const QString op = api ? "GetMesajToateApi" : "GetMesajToate";
        db->exec("delete from anaf_e_fact_msg_toate");
        ui->clear();
        setInbox({}, 500);
        run();
        EXPECT_EQ(ui->errors, QStringList{"(GetListaMesajeCuPag/+Api) StatusCode= 400. Eroare = {\"eroare\":\"Nu "
                                          "exista mesaje in intervalul selectat\",\"titlu\":\"Lista Mesaje\"}"});

        // a 5xx page of the list: quoted with its secrets masked, in either mode
        ui->clear();
        sb->script(QJsonObject{{"host", host},
                               {"path", kListPath},
                               {"status", 500},
                               {"content_type", "text/html"},
                               {"body", "<html>Eroare interna Bearer abc.def</html>"}});
        run();
        EXPECT_EQ(ui->errors, QStringList{api ? QString("(GetListaMesajeCuPagApi) HTTP/1.1 500 Internal Server Error. "
                                                        "Raspuns ANAF: <html>Eroare interna Bearer ***</html>")
                                              : QString("(GetListaMesajeCuPag/+Api) StatusCode= 500. Eroare = "
                                                        "<html>Eroare interna Bearer ***</html>")});

        ui->clear();
        setInbox({message("3000000701", "5100000701", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<a/>"),
                  message("3000000702", "5100000702", "MESAJ CUMPARATOR PRIMIT", "202511191000", "<b/>")},
                 500);
        sb->script(QJsonObject{{"host", host},
                               {"path", kGetPath},
                               {"body_sample", "efactura-descarcare/descarcare_text_plain_daily_limit.txt"},
                               {"content_type", "text/plain;charset=UTF-8"}});
        run();
        ASSERT_EQ(ui->errors, QStringList());
        EXPECT_TRUE(memo1().contains("(GetMesajToate/+Api) Eroare =(" + op + ") Content = {\"eroare\":\"S-au facut "
                                     "deja 10 descarcari la mesajul cu id_descarcare=3001293434 in cursul zilei\","
                                     "\"titlu\":\"Descarcare mesaj\"} (Id=3000000701)"))
            << memo1().join("\n").toStdString();
        EXPECT_EQ(db->column("select msg_id from anaf_e_fact_msg_toate"), QStringList{"3000000702"});
    }
}

TEST_F(PreluareTest, MessagesOfAPageStoredTogetherAreEachKeptOrRefusedByThemselves)
{
    // 501's answer can't be attached to its invoice, 503's row is refused
    db->exec("alter table anaf_e_fact_msg add constraint test_atasare check (id_mesaj <> '3000000501')");
    db->exec("alter table anaf_e_fact_msg_toate add constraint test_refuz check (msg_id <> '3000000503')");
    setInbox({message("3000000501", "5001000002", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<a/>"),
              message("3000000502", "5001000003", "MESAJ CUMPARATOR PRIMIT", "202511191000", "<b/>"),
              message("3000000503", "5001000003", "MESAJ CUMPARATOR PRIMIT", "202511181000", "<c/>"),
              message("3000000504", "5100000504", "MESAJ CUMPARATOR PRIMIT", "202511171000", "<d/>")},
             500);

    run();

    ASSERT_EQ(ui->errors, QStringList());
    const QStringList m1 = memo1();
    ASSERT_GE(m1.size(), 5);
    EXPECT_TRUE(m1[2].startsWith("(GetMesajToateApi) Eroare inserare mesaj Id=3000000503 = ")) << m1[2].toStdString();
    EXPECT_EQ(m1[m1.size() - 2], "Nr. mesaje preluate = 3, neinserate = 1");
    // a stored message stays when its answer can't be attached; a refused one is attached nowhere
    EXPECT_EQ(db->column("select msg_id from anaf_e_fact_msg_toate order by msg_id"),
              (QStringList{"3000000501", "3000000502", "3000000504"}));
    EXPECT_EQ(db->column("select nr_doc || ' ' || id_mesaj || ' ' || mesaj from anaf_e_fact_msg order by id_mesaj"),
              QStringList{"1003 3000000502 <b/>"});
}

// The messages of a page reach the database while the later ones download, on
// a session of their own, and become visible together at the page's end.
TEST_F(PreluareTest, MessagesAreStoredWhileTheLaterOnesOfThePageDownload)
{
    setInbox({message("3000000511", "5001000002", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<a/>"),
              message("3000000512", "5001000003", "MESAJ CUMPARATOR PRIMIT", "202511191000", "<b/>"),
              message("3000000513", "5100000513", "MESAJ CUMPARATOR PRIMIT", "202511181000", "<c/>")},
             500);
    // the third download is answered late
    sb->script(QJsonArray{QJsonObject{{"host", "token"}, {"path", kGetPath}, {"passthrough", true}},
                          QJsonObject{{"host", "token"}, {"path", kGetPath}, {"passthrough", true}},
                          QJsonObject{{"host", "token"}, {"path", kGetPath}, {"passthrough", true}, {"delay_ms", 1500}}});
    const int mine = PQbackendPID(dm->conNax->handle());
    // meanwhile another session holds the inserts of the first two, uncommitted
    std::atomic<bool> seen{false};
    std::atomic<int> visible{-1};
    std::thread watch([&] {
        for (int i = 0; i < 1000 && !seen; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // this database's: a copy of the template has the same table under the same oid
            seen = db->scalar("select count(*) from pg_locks l join pg_class c on c.oid = l.relation where "
                              "l.database = (select oid from pg_database where datname = current_database()) and "
                              "c.relname = 'anaf_e_fact_msg_toate' and l.mode = 'RowExclusiveLock' and l.pid <> $1",
                              {QString::number(mine)}) == "1";
            if (seen) visible = db->scalar("select count(*) from anaf_e_fact_msg_toate").toInt();
        }
    });
    run();
    watch.join();

    ASSERT_EQ(ui->errors, QStringList());
    EXPECT_TRUE(seen);
    EXPECT_EQ(visible, 0);
    EXPECT_EQ(memo1(), (QStringList{" - Incepe", " - pagina 1", "Nr. mesaje preluate = 3", " - Gata"}));
    EXPECT_EQ(db->column("select msg_id || ' ' || msg_factura_xml from anaf_e_fact_msg_toate order by msg_id"),
              (QStringList{"3000000511 <a/>", "3000000512 <b/>", "3000000513 <c/>"}));
    EXPECT_EQ(db->column("select nr_doc || ' ' || id_mesaj from anaf_e_fact_msg order by id_mesaj"),
              (QStringList{"1002 3000000511", "1003 3000000512"}));
}

// ---------------------------------------------------------------- two operators, one inbox

// The second operator's page waits on the first one's uncommitted rows of the
// same message: a wait like a request's (the window draws, shows the wait
// cursor, drops the input), and the message the other stored is told as
// theirs, in one line, neither an error nor refused.
TEST_F(PreluareTest, AMessageAnotherOperatorHoldsIsWaitedForLikeARequestAndToldAsTheirs)
{
    setInbox({message("3000000901", "5001000002", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<a/>"),
              message("3000000902", "5100000902", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<b/>"),
              message("3000000903", "5001000003", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<c/>")},
             500);
    HeldMessages other(*db, {"3000000902"}, "202511201000");
    const int main = PQbackendPID(dm->conNax->handle());

    const Seen seen = pressWhileHeld([&](int) { other.commit(); });

    EXPECT_FALSE(other.byDeadline());
    EXPECT_NE(seen.waiter, 0);
    EXPECT_NE(seen.waiter, main);  // the page's own session
    EXPECT_TRUE(seen.inWait);
    EXPECT_TRUE(seen.waitCursor);
    EXPECT_TRUE(seen.painted);
    EXPECT_GE(seen.ticks, 5);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    expectInputDropped();
    ASSERT_EQ(ui->errors, QStringList());
    const QString theirs = "(GetMesajToateApi) Mesajul Id=3000000902 a fost salvat intre timp de alta sesiune "
                           "(alt operator); nu a mai fost scris.";
    EXPECT_EQ(memo1(), (QStringList{" - Incepe", " - pagina 1", theirs,
                                    "Nr. mesaje preluate = 2, salvate intre timp de alta sesiune = 1", " - Gata"}));
    EXPECT_TRUE(memo2().filter("Eroare").isEmpty()) << memo2().join("\n").toStdString();
    EXPECT_EQ(db->column("select msg_id || ' ' || msg_factura_xml from anaf_e_fact_msg_toate order by msg_id"),
              (QStringList{"3000000901 <a/>", "3000000902 <al altuia/>", "3000000903 <c/>"}));
    EXPECT_EQ(db->column("select nr_doc || ' ' || id_mesaj from anaf_e_fact_msg order by id_mesaj"),
              (QStringList{"1002 3000000901", "1003 3000000903"}));
}

// The page refused on its own session for a message of its own is written
// again on the main one, message by message: that write waits on the other
// operator's rows like a request too, and finds the message theirs.
TEST_F(PreluareTest, ThePageWrittenAgainWaitsOnAnotherOperatorsRowsLikeARequest)
{
    db->exec("alter table anaf_e_fact_msg_toate add constraint test_refuz check (msg_id <> '3000000911')");
    // in this order on the page (the newest first): the refusal comes before the other's message
    setInbox({message("3000000911", "5100000911", "MESAJ CUMPARATOR PRIMIT", "202511201100", "<a/>"),
              message("3000000912", "5100000912", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<b/>"),
              message("3000000913", "5001000003", "MESAJ CUMPARATOR PRIMIT", "202511200900", "<c/>")},
             500);
    HeldMessages other(*db, {"3000000912"}, "202511201000");
    const int main = PQbackendPID(dm->conNax->handle());

    const Seen seen = pressWhileHeld([&](int) { other.commit(); });

    EXPECT_FALSE(other.byDeadline());
    EXPECT_EQ(seen.waiter, main);
    EXPECT_TRUE(seen.inWait);
    EXPECT_TRUE(seen.waitCursor);
    EXPECT_TRUE(seen.painted);
    expectInputDropped();
    ASSERT_EQ(ui->errors, QStringList());
    const QStringList m1 = memo1();
    ASSERT_EQ(m1.size(), 8) << m1.join("\n").toStdString();  // the refusal runs over three lines
    EXPECT_TRUE(m1[2].startsWith("(GetMesajToateApi) Eroare inserare mesaj Id=3000000911 = ")) << m1[2].toStdString();
    EXPECT_EQ(m1.mid(5), (QStringList{"(GetMesajToateApi) Mesajul Id=3000000912 a fost salvat intre timp de alta "
                                      "sesiune (alt operator); nu a mai fost scris.",
                                      "Nr. mesaje preluate = 1, neinserate = 1, salvate intre timp de alta sesiune = 1",
                                      " - Gata"}));
    EXPECT_EQ(db->column("select msg_id || ' ' || msg_factura_xml from anaf_e_fact_msg_toate order by msg_id"),
              (QStringList{"3000000912 <al altuia/>", "3000000913 <c/>"}));
    EXPECT_EQ(db->column("select nr_doc || ' ' || id_mesaj from anaf_e_fact_msg"), QStringList{"1003 3000000913"});
}

// The page's session ends while it waits on the other operator's rows, which
// are committed then: what the other stored is theirs, the rest is written.
TEST_F(PreluareTest, APageWhoseSessionEndsWhileItWaitsWritesOnlyWhatIsMissing)
{
    setInbox({message("3000000921", "5001000002", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<a/>"),
              message("3000000922", "5100000922", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<b/>"),
              message("3000000923", "5001000003", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<c/>")},
             500);
    HeldMessages other(*db, {"3000000922"}, "202511201000");

    const Seen seen = pressWhileHeld([&](int pid) {
        naxtest::adminExec(QString("select pg_terminate_backend(%1, 10000)").arg(pid));
        other.commit();
    });

    EXPECT_FALSE(other.byDeadline());
    EXPECT_TRUE(seen.inWait);
    ASSERT_EQ(ui->errors, QStringList());
    EXPECT_EQ(memo1(), (QStringList{" - Incepe", " - pagina 1",
                                    "(GetMesajToateApi) Mesajul Id=3000000922 a fost salvat intre timp de alta "
                                    "sesiune (alt operator); nu a mai fost scris.",
                                    "Nr. mesaje preluate = 2, salvate intre timp de alta sesiune = 1", " - Gata"}));
    EXPECT_EQ(db->column("select msg_id || ' ' || msg_factura_xml from anaf_e_fact_msg_toate order by msg_id"),
              (QStringList{"3000000921 <a/>", "3000000922 <al altuia/>", "3000000923 <c/>"}));
    EXPECT_EQ(db->column("select nr_doc || ' ' || id_mesaj from anaf_e_fact_msg order by id_mesaj"),
              (QStringList{"1002 3000000921", "1003 3000000923"}));
}

// The same, with every message of the page held by the other operator: the
// page's transaction never committed, so each message is the other's, told
// so, none counted as this run's, and what is stored is what the other wrote.
TEST_F(PreluareTest, APageWhoseSessionEndsWhileAnotherHoldsAllOfItIsToldAsTheirs)
{
    const QStringList ids{"3000000941", "3000000942", "3000000943"};
    setInbox({message(ids[0], "5001000002", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<a/>"),
              message(ids[1], "5100000942", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<b/>"),
              message(ids[2], "5001000003", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<c/>")},
             500);
    HeldMessages other(*db, ids, "202511201000");

    const Seen seen = pressWhileHeld([&](int pid) {
        naxtest::adminExec(QString("select pg_terminate_backend(%1, 10000)").arg(pid));
        other.commit();
    });

    EXPECT_FALSE(other.byDeadline());
    EXPECT_TRUE(seen.inWait);
    ASSERT_EQ(ui->errors, QStringList());
    QStringList expected{" - Incepe", " - pagina 1"};
    for (const QString& id : {ids[2], ids[1], ids[0]})  // as the list gives them: the latest first
        expected << "(GetMesajToateApi) Mesajul Id=" + id
                        + " a fost salvat intre timp de alta sesiune (alt operator); nu a mai fost scris.";
    expected << "Nr. mesaje preluate = 0, salvate intre timp de alta sesiune = 3" << " - Gata";
    EXPECT_EQ(memo1(), expected);
    EXPECT_TRUE(memo2().filter("Eroare").isEmpty()) << memo2().join("\n").toStdString();
    EXPECT_EQ(db->column("select msg_id || ' ' || msg_factura_xml from anaf_e_fact_msg_toate order by msg_id"),
              (QStringList{ids[0] + " <al altuia/>", ids[1] + " <al altuia/>", ids[2] + " <al altuia/>"}));
    // the page's calls went with its transaction
    EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact_msg"), "0");
}

// The page's session is lost after its commit, before its answer is read:
// the page is found stored and told as stored, not written again as refused.
TEST_F(PreluareTest, APageWhoseSessionIsLostAfterItsCommitIsToldStoredOnce)
{
    setInbox({message("3000000931", "5001000002", "FACTURA TRIMISA", "202511201000", docXml("1002")),
              message("3000000932", "5100000932", "MESAJ CUMPARATOR PRIMIT", "202511191000", "<b/>"),
              message("3000000933", "5001000003", "MESAJ CUMPARATOR PRIMIT", "202511181000", "<c/>")},
             500);
    CommitCut relay;
    // the page's session, and only it, goes through the relay
    nax::db::Connection* main = dm->conNax;
    main->beforeConnect = [&](nax::db::Connection& c) {
        if (&c == main) return;
        c.port = relay.port();
        c.sslMode = QStringLiteral("disable");
    };

    run();
    main->beforeConnect = nullptr;

    EXPECT_TRUE(relay.cut());
    ASSERT_EQ(ui->errors, QStringList());
    EXPECT_EQ(memo1(), (QStringList{" - Incepe", " - pagina 1", "Nr. mesaje preluate = 3", " - Gata"}));
    EXPECT_TRUE(memo2().filter("Eroare").isEmpty()) << memo2().join("\n").toStdString();
    // as the page's transaction wrote them: once, the invoice's columns read
    EXPECT_EQ(db->column("select msg_id || ' ' || coalesce(nr_doc_xml, '-') from anaf_e_fact_msg_toate order by msg_id"),
              (QStringList{"3000000931 1002", "3000000932 -", "3000000933 -"}));
    EXPECT_EQ(db->column("select nr_doc || ' ' || id_mesaj from anaf_e_fact_msg order by id_mesaj"),
              (QStringList{"1002 3000000931", "1003 3000000933"}));
}

// Two operators' retrievals end together: the other's follow-up statement
// has attached an answer and not committed yet when this run's runs. This
// run's waits for it like a request, then leaves it: the answer once.
TEST_F(PreluareTest, AnAnswerAnotherOperatorsRetrievalAttachesMeanwhileIsAttachedOnce)
{
    // an error report stored earlier, not attached yet
    db->exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_index_incarcare, msg_tip, "
             "msg_factura_xml) values ('202511010900', '3000000950', '5001000003', 'ERORI FACTURA', '<header/>')");
    setInbox({message("3000000951", "5100000951", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<a/>")}, 500);
    HeldMessages other(*db, HeldMessages::Statements{{screen->PgSQL_InsAnafEfactMsg->sql()}});
    const int main = PQbackendPID(dm->conNax->handle());

    const Seen seen = pressWhileHeld([&](int) { other.commit(); });
    other.commit();

    EXPECT_FALSE(other.byDeadline());
    EXPECT_EQ(seen.waiter, main);
    EXPECT_TRUE(seen.inWait);
    ASSERT_EQ(ui->errors, QStringList());
    EXPECT_EQ(memo1(), (QStringList{" - Incepe", " - pagina 1", "Nr. mesaje preluate = 1", " - Gata"}));
    EXPECT_TRUE(memo2().filter("Eroare").isEmpty()) << memo2().join("\n").toStdString();
    EXPECT_EQ(db->column("select nr_doc || ' ' || id_mesaj || ' ' || mesaj from anaf_e_fact_msg"),
              QStringList{"1003 3000000950 <header/>"});
}

// The page's session ends while it waits on another operator's row of one
// message, and the page is written again on the main session, whose commit is
// lost with it: the two messages that commit stored are this run's, not
// another's, and are written once.
TEST_F(PreluareTest, ThePageWrittenAgainWhoseCommitIsLostIsToldStoredOnce)
{
    setInbox({message("3000000961", "5001000002", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<a/>"),
              message("3000000962", "5100000962", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<b/>"),
              message("3000000963", "5001000003", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<c/>")},
             500);
    HeldMessages other(*db, {"3000000962"}, "202511201000");
    CommitCut relay;
    // the main session, and only it, goes through the relay: opened again now
    nax::db::Connection* main = dm->conNax;
    main->beforeConnect = [&](nax::db::Connection& c) {
        if (&c != main) return;
        c.port = relay.port();
        c.sslMode = QStringLiteral("disable");
    };
    main->disconnect();

    const Seen seen = pressWhileHeld([&](int pid) {
        naxtest::adminExec(QString("select pg_terminate_backend(%1, 10000)").arg(pid));
        other.commit();
    });
    main->beforeConnect = nullptr;

    EXPECT_TRUE(relay.cut());
    EXPECT_FALSE(other.byDeadline());
    EXPECT_TRUE(seen.inWait);
    ASSERT_EQ(ui->errors, QStringList());
    EXPECT_EQ(memo1(), (QStringList{" - Incepe", " - pagina 1",
                                    "(GetMesajToateApi) Mesajul Id=3000000962 a fost salvat intre timp de alta "
                                    "sesiune (alt operator); nu a mai fost scris.",
                                    "Nr. mesaje preluate = 2, salvate intre timp de alta sesiune = 1", " - Gata"}));
    EXPECT_TRUE(memo2().filter("Eroare").isEmpty()) << memo2().join("\n").toStdString();
    EXPECT_EQ(db->column("select msg_id || ' ' || msg_factura_xml from anaf_e_fact_msg_toate order by msg_id"),
              (QStringList{"3000000961 <a/>", "3000000962 <al altuia/>", "3000000963 <c/>"}));
    EXPECT_EQ(db->column("select nr_doc || ' ' || id_mesaj from anaf_e_fact_msg order by id_mesaj"),
              (QStringList{"1002 3000000961", "1003 3000000963"}));
}

TEST_F(PreluareTest, TokenIsReadOnceForTheRunAndAgainAfterARefusal)
{
    setInbox({message("3000000601", "5100000601", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<a/>"),
              message("3000000602", "5100000602", "MESAJ CUMPARATOR PRIMIT", "202511191000", "<b/>"),
              message("3000000603", "5100000603", "MESAJ CUMPARATOR PRIMIT", "202511181000", "<c/>")},
             1);
    // the operator's token is renewed elsewhere while the run waits before page 2,
    // and the authority refuses the first download's token
    ui->onYield = [&](int n) {
        if (n == 2) db->exec("update oauth2_client set at = 'tok-2' where at = 'demo-access-token'");
    };
    sb->script(naxtest::Sandbox::Token, kGetPath, 401, "{}", "application/json");

    run();

    ASSERT_EQ(ui->errors, QStringList());
    QStringList sent;
    const QStringList names = calls("token");
    const QJsonArray requests = sb->requests("token");
    ASSERT_EQ(names.size(), requests.size());
    for (int i = 0; i < names.size(); ++i)
        sent << names[i] + " " + naxtest::requestHeader(requests[i].toObject(), "Authorization");
    EXPECT_EQ(sent, (QStringList{"list 1 Bearer demo-access-token", "list 2 Bearer demo-access-token",
                                 "list 3 Bearer demo-access-token", "get 3000000601 Bearer demo-access-token",
                                 "get 3000000601 Bearer tok-2", "get 3000000602 Bearer tok-2",
                                 "get 3000000603 Bearer tok-2"}));
    EXPECT_FALSE(memo1().contains("(GetMesajToate/+Api) StatusCode=401"));
    EXPECT_EQ(db->column("select msg_id from anaf_e_fact_msg_toate order by msg_id"),
              (QStringList{"3000000601", "3000000602", "3000000603"}));
}

// A message of the list whose text the database can't hold (a character the
// list writes as the escape \u0000) is told and left out; the rest of its page,
// the pages after it and the follow-up statements go on.
TEST_F(PreluareTest, MessageTheDatabaseCannotTakeIsToldAndTheInboxGoesOn)
{
    QJsonObject bad = message("3000000802", "5100000802", "MESAJ CUMPARATOR PRIMIT", "202511191000", "<b/>");
    bad["detalii"] = QString("Detalii ") + QChar(0) + " 3000000802";
    setInbox({message("3000000801", "5100000801", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<a/>"), bad,
              message("3000000803", "5100000803", "MESAJ CUMPARATOR PRIMIT", "202511181000", "<c/>"),
              message("3000000804", "5100000804", "MESAJ CUMPARATOR PRIMIT", "202511171000", "<d/>"),
              message("3000000805", "5001000002", "FACTURA TRIMISA", "202511161000", docXml("1002"))},
             2);

    run();

    ASSERT_EQ(ui->errors, QStringList());
    const QString told = "(o_efact_umplu_msg) Mesaj nepreluat din lista Id=3000000802 = unsupported Unicode escape "
                         "sequence (\\u0000 cannot be converted to text.)";
    EXPECT_EQ(memo1(), (QStringList{" - Incepe", " - pagina 1", " - pagina 2", " - pagina 3", told,
                                    "Nr. mesaje preluate = 4, neinserate = 1", " - Gata"}));
    EXPECT_EQ(calls("token"), (QStringList{"list 1", "list 2", "list 3", "get 3000000801", "get 3000000803",
                                           "get 3000000804", "get 3000000805"}));
    EXPECT_EQ(db->column("select msg_id from anaf_e_fact_msg_toate order by msg_id"),
              (QStringList{"3000000801", "3000000803", "3000000804", "3000000805"}));
    const QStringList m2 = memo2();
    const int at = m2.indexOf(" - analiza pagina incep");
    ASSERT_GE(at, 0);
    EXPECT_EQ(m2.mid(at, 6), (QStringList{" - analiza pagina incep", " - nr. msj noi = 1", " - analiza pagina sfarsit.",
                                          " - get mesaj in toate incep", told, " - get mesaj in toate sfarsit"}));
    // the follow-up statements ran: the answer is under its invoice
    EXPECT_EQ(db->column("select nr_doc || ' ' || id_mesaj from anaf_e_fact_msg"), QStringList{"1002 3000000805"});
}

// ---------------------------------------------------------------- follow-up statements

TEST_F(PreluareTest, DerivedColumnsAreFilledOnlyWhereMissing)
{
    // the document's date, number and type already read for one invoice, its
    // partner and totals for another: each keeps what it has
    db->exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_index_incarcare, msg_tip, "
             "msg_factura_xml, data_doc_xml, nr_doc_xml, type_code_doc_xml) values ('202511011000', '3000000701', "
             "'5001000702', 'FACTURA TRIMISA', $1, '2020-01-01', 'VECHI', '381')",
             {docXml("1002")});
    db->exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_index_incarcare, msg_tip, "
             "msg_factura_xml, partener_xml, val_cu_tva_mon_xml) values ('202511011000', '3000000702', '5001000703', "
             "'FACTURA TRIMISA', $1, 'ALTUL', 1.00)",
             {docXml("1003")});
    setInbox({message("3000000703", "5100000703", "MESAJ CUMPARATOR PRIMIT", "202511201000", "<a/>")}, 500);

    run();

    ASSERT_EQ(ui->errors, QStringList());
    EXPECT_EQ(db->column("select concat_ws('|', msg_id, data_doc_xml, nr_doc_xml, type_code_doc_xml, partener_xml, "
                         "(val_cu_tva_mon_xml is not null and val_cu_tva_mon_xml <> 1.00)::text) from "
                         "anaf_e_fact_msg_toate where msg_tip = 'FACTURA TRIMISA' order by msg_id"),
              (QStringList{"3000000701|2020-01-01|VECHI|381|CLIENT RO SRL|true",
                           "3000000702|" + docDate("1003") + "|1003|380|ALTUL|false"}));
}

TEST_F(PreluareTest, FailedFirstFollowUpStatementIsLoggedAndTheOthersRun)
{
    // the derived columns can't be written
    refuseRows("update", "anaf_e_fact_msg_toate", "actualizare refuzata de test");
    // an error report stored earlier and not attached yet
    db->exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_index_incarcare, msg_tip, msg_factura_xml) "
             "values ('202511010900', '3000000500', '5001000003', 'ERORI FACTURA', '<header/>')");
    setInbox({message("3000000501", "5100000501", "FACTURA PRIMITA", "202511201000", docXml("1004"))}, 500);

    run();

    ASSERT_EQ(ui->errors, QStringList());
    const QString err = "(UpdDataNumarXML) Eroare = ";
    const QStringList m1 = memo1();
    ASSERT_EQ(m1.size(), 6) << m1.join("\n").toStdString();  // the error has a CONTEXT line
    EXPECT_TRUE(m1[2].startsWith(err) && m1[2].contains("actualizare refuzata de test")) << m1[2].toStdString();
    EXPECT_EQ(m1.mid(4), (QStringList{"Nr. mesaje preluate = 1", " - Gata"}));
    const QStringList m2 = memo2();
    const int at = m2.indexOf(" - UpdDataNumarXML");
    ASSERT_GE(at, 0);
    EXPECT_EQ(m2.mid(at, 7), (QStringList{" - UpdDataNumarXML", m1[2], m1[3], " - PgSQL_InsAnafEfactFurnMsg",
                                          " - PgSQL_InsAnafEfactMsg", "Nr. mesaje preluate = 1", " - Gata"}));

    EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact_msg_toate where type_code_doc_xml is not null "
                         "or partener_xml is not null"),
              "0");
    EXPECT_EQ(db->column("select msg_id from anaf_e_fact_furn_msg"), QStringList{"3000000501"});
    EXPECT_EQ(db->column("select nr_doc || ' ' || id_mesaj from anaf_e_fact_msg"), QStringList{"1003 3000000500"});
}

// The received invoices' insert runs beside the answers' one, on the session
// that stored the messages; refused there, it runs again as it always did and
// its failure is told once, where it always was.
TEST_F(PreluareTest, ARefusedReceivedInvoicesInsertIsToldOnceAndTheAnswersAreStillAttached)
{
    refuseRows("insert", "anaf_e_fact_furn_msg", "factura primita refuzata de test");
    setInbox({message("3000000521", "5100000521", "FACTURA PRIMITA", "202511201000", docXml("1004")),
              message("3000000522", "5001000003", "MESAJ CUMPARATOR PRIMIT", "202511191000", "<b/>")},
             500);

    run();

    ASSERT_EQ(ui->errors, QStringList());
    const QStringList m1 = memo1();
    const QString err = "(InsAnafEfactFurnMsg) Eroare = ";
    ASSERT_EQ(m1.filter(err).size(), 1) << m1.join("\n").toStdString();
    EXPECT_TRUE(m1.filter(err)[0].contains("factura primita refuzata de test"));
    const QStringList m2 = memo2();
    const int at = m2.indexOf(" - PgSQL_InsAnafEfactFurnMsg");
    ASSERT_GE(at, 0);
    EXPECT_TRUE(m2.value(at + 1).startsWith(err)) << m2.join("\n").toStdString();
    EXPECT_EQ(m2.mid(m2.indexOf(" - PgSQL_InsAnafEfactMsg")), (QStringList{" - PgSQL_InsAnafEfactMsg",
                                                                             "Nr. mesaje preluate = 2", " - Gata"}));
    EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact_furn_msg"), "0");
    EXPECT_EQ(db->column("select nr_doc || ' ' || id_mesaj from anaf_e_fact_msg"), QStringList{"1003 3000000522"});
}

// ---------------------------------------------------------------- page answers that stop the run

// A failing page stops the run, but only after the pages received before it
// are analysed and their messages stored; the failed page is logged.
TEST_F(PreluareTest, PageFailuresStopTheRunAfterStoringTheEarlierPages)
{
    struct Case {
        const char* name;
        QJsonArray scripts;       // on the token list path, in order
        QString error;            // the error box, exactly (empty: only its start)
        QString errorStart;
        QString failedPage;       // the summary line of the failed page
        int stored;               // messages of the pages before it
    };
    const QJsonObject pass{{"host", "token"}, {"path", kListPath}, {"passthrough", true}};
    const auto answer = [](int status, const QJsonObject& body) {
        return QJsonObject{{"host", "token"}, {"path", kListPath}, {"status", status}, {"body_json", body}};
    };
    const Case cases[] = {
        {"eroare on page 2", QJsonArray{pass, answer(200, {{"eroare", "x"}, {"titlu", "Lista Mesaje"}})},
         "(GetListaMesajeCuPag/+Api) Eroare=x", {}, " - pagina 2", 1},
        {"503 on page 2", QJsonArray{pass, answer(503, {{"status", 503}})}, {},
         "(GetListaMesajeCuPagApi) HTTP/1.1 503 Service Unavailable. Raspuns ANAF: ", " - pagina 2", 1},
        {"404 on page 1", QJsonArray{answer(404, {{"status", 404}})},
         "(GetListaMesajeCuPag/+Api) StatusCode= 404. Eroare = {\"status\":404}", {}, " - pagina 1", 0},
        {"refusal on page 1", QJsonArray{answer(400, {{"eroare", "Nu exista mesaje in intervalul selectat"},
                                                      {"titlu", "Lista Mesaje"}})},
         "(GetListaMesajeCuPag/+Api) StatusCode= 400. Eroare = {\"eroare\":\"Nu exista mesaje in intervalul "
         "selectat\",\"titlu\":\"Lista Mesaje\"}",
         {}, " - pagina 1", 0},
        {"errors only", QJsonArray{answer(200, {{"Errors", QJsonArray{QJsonObject{{"errorMessage", "Limita zilnica"}}}}})},
         "(GetListaMesajeCuPag/+Api) Limita zilnica", {}, " - pagina 1", 0},
        {"maintenance page", QJsonArray{QJsonObject{{"host", "token"}, {"path", kListPath}, {"maintenance", true}}}, {},
         "(GetListaMesajeCuPag/+Api) Raspunsul nu este un obiect JSON. Raspuns ANAF: <!DOCTYPE html>", " - pagina 1", 0},
        {"no page count", QJsonArray{answer(200, {{"mesaje", QJsonArray{}}})}, {},
         "(GetListaMesajeCuPag/+Api) ", " - pagina 1", 0},
        {"page count not an integer", QJsonArray{answer(200, {{"mesaje", QJsonArray{}}, {"numar_total_pagini", 1.5}})},
         {}, "(GetListaMesajeCuPag/+Api) ", " - pagina 1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sb->reset();
        sb->setState(QJsonObject{{"tokens", QJsonArray{"demo-access-token"}}, {"now", "2025-11-20T12:00:00"}});
        db->exec("delete from anaf_e_fact_msg_toate");
        db->exec("delete from anaf_e_fact_furn_msg");
        setInbox({message("3000000601", "5100000601", "FACTURA PRIMITA", "202511201000", docXml("1004")),
                  message("3000000602", "5100000602", "FACTURA PRIMITA", "202511191000", docXml("1001"))},
                 1);
        sb->script(QJsonValue(c.scripts));
        ui->clear();
        const int before = screen->Memo2->lines().size();  // the detailed log is never cleared

        run();

        const QStringList log2 = memo2().mid(before);
        ASSERT_EQ(ui->errors.size(), 1);
        if (!c.error.isEmpty())
            EXPECT_EQ(ui->errors[0], c.error);
        else
            EXPECT_TRUE(ui->errors[0].startsWith(c.errorStart)) << ui->errors[0].toStdString();
        // the pages before the failed one are downloaded and stored
        const QStringList gets = calls("token").filter(QRegularExpression("^get "));
        EXPECT_EQ(gets.size(), c.stored);
        EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact_msg_toate"), QString::number(c.stored));
        if (c.stored == 1) {
            EXPECT_EQ("get " + db->scalar("select msg_id from anaf_e_fact_msg_toate"), gets.value(0));
        }
        EXPECT_EQ(log2.filter("analiza pagina incep").size(), c.stored);
        // the failed page is logged; no follow-up, no summary, no end line
        const QString failed = c.failedPage + ", eroare: " + ui->errors[0];
        EXPECT_EQ(memo1().last(), failed);
        EXPECT_EQ(log2.filter(failed).size(), 1);
        EXPECT_EQ(log2.last(), c.stored ? QString(" - get mesaj in toate sfarsit") : failed);
        EXPECT_TRUE(log2.filter("UpdDataNumarXML").isEmpty());
        EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact_furn_msg"), "0");
        EXPECT_TRUE(screen->ButtonPreluareMesajeSPV->isEnabled());
    }
}

TEST_F(PreluareTest, PageLoopFollowsTheLatestPageCount)
{
    struct Case {
        const char* name;
        QList<QJsonValue> totals;  // "numar_total_pagini" of each answer
        int pages;
    };
    const Case cases[] = {
        {"zero pages", {0}, 1},
        {"one page", {1}, 1},
        {"total grows", {2, QJsonValue("3"), 3}, 3},
        {"total shrinks", {3, 2}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sb->reset();
        sb->setState(QJsonObject{{"tokens", QJsonArray{"demo-access-token"}}, {"now", "2025-11-20T12:00:00"}});
        QJsonArray scripts;
        for (const QJsonValue& t : c.totals)
            scripts.append(QJsonObject{{"host", "token"}, {"path", kListPath},
                                       {"body_json", QJsonObject{{"mesaje", QJsonArray{}}, {"numar_total_pagini", t}}}});
        sb->script(QJsonValue(scripts));
        ui->clear();

        run();

        ASSERT_EQ(ui->errors, QStringList());
        QStringList expected{" - Incepe"};
        QStringList lists;
        for (int p = 1; p <= c.pages; ++p) {
            expected << QString(" - pagina %1").arg(p);
            lists << QString("list %1").arg(p);
        }
        expected << "Nu sunt mesaje noi de preluat." << " - Gata";
        EXPECT_EQ(memo1(), expected);
        EXPECT_EQ(calls("token"), lists);
        EXPECT_EQ(ui->yields, c.pages);
    }
}

// ---------------------------------------------------------------- the controls

TEST_F(PreluareTest, ControlsOfTheScreen)
{
    EXPECT_EQ(screen->windowTitle(), "fPreluareMesajeSPV");
    EXPECT_EQ(screen->Label18->text(),
              "Preluare mesaje eFactura din SPV ( facturi trimise, facturi primite, erori, etc.)");
    EXPECT_EQ(screen->ButtonPreluareMesajeSPV->text(), "Preluare mesaje SPV");
    EXPECT_EQ(screen->CheckBoxUseAPI->text(), "foloseste API ANAF");
    EXPECT_EQ(screen->Button1->text(), "Vezi jurnal preluare mesaje detaliat");

    // the detailed log: hidden at every showing, toggled by its button
    screen->show();
    EXPECT_TRUE(screen->Memo2->isHidden());
    screen->Button1->click();
    EXPECT_FALSE(screen->Memo2->isHidden());
    screen->Button1->click();
    EXPECT_TRUE(screen->Memo2->isHidden());
    screen->Button1->click();
    screen->hide();
    screen->show();
    EXPECT_TRUE(screen->Memo2->isHidden());

    // every change of the box reaches the flag, by the operator or by the program
    screen->CheckBoxUseAPI->click();
    EXPECT_FALSE(dm->glUseAnafAPI);
    screen->CheckBoxUseAPI->setChecked(true);
    EXPECT_TRUE(dm->glUseAnafAPI);
}
