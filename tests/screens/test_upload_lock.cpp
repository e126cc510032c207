// Several operators on one company database: every invoice reaches the
// authority once, whoever presses "Transmitere XML" and whenever their list was
// read; and an index the authority returned is never lost when the database
// session drops during the upload.

#include "test_workbench_fixture.h"

#include "gui_wait.h"
#include "index_journal.h"
#include "upload_lock.h"
#include "u_fRetransmitereXML.h"
#include "xml_stamp.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>

#include <libpq-fe.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <atomic>
#include <memory>
#include <thread>

using nax::screens::UploadLock;

namespace {

const QString kNuNok =
    "Factura nu are index de incarcare sau are index de incarcare si stare diferita de \"nok\", nu se transmite.";

QStringList linesOf(const QString& memo) { return memo.split('\n'); }

// The invoices a memo says were uploaded by its own workbench.
QSet<QString> sentIn(const QString& memo)
{
    QSet<QString> out;
    static const QRegularExpression re("^nrFact=([^,]*), a primit indexIncarcare=");
    for (const QString& l : linesOf(memo))
        if (const auto m = re.match(l); m.hasMatch()) out.insert(m.captured(1));
    return out;
}

// Whether a memo tells that the invoice was left to the other operator, and the line it does so with.
QString leftToOther(const QString& memo, const QString& nr)
{
    const QStringList lines = linesOf(memo);
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i] == UploadLock::busyText(nr) || lines[i].startsWith("nrFact=" + nr + ", nu se transmite: "))
            return lines.value(i + 1) == sep() ? lines[i] : QString();
    return QString();
}

// Another operator's transaction that holds a whole table (so that a
// statement reading it waits), has made an edit, and commits as soon as the
// session `waiter` waits for that table, or at a deadline (so that a window
// thread blocked on it cannot block the test for good).
class TableHeldWhileEditing {
public:
    TableHeldWhileEditing(const naxtest::TestDb& db, const QString& table, const QString& edit, int waiter,
                          int deadlineMs = 8000)
        : m_conn(db.newSession()), m_watch(db.newSession())
    {
        for (const QString& sql : {QString("begin"), "lock table " + table + " in access exclusive mode", edit})
            exec(m_conn, sql);
        const QString waiting = QString("select count(*) from pg_locks where pid = %1 and not granted and "
                                        "relation = '%2'::regclass")
                                    .arg(waiter)
                                    .arg(table);
        m_thread = std::thread([this, waiting, deadlineMs] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
            for (;;) {
                PGresult* r = PQexec(m_watch, waiting.toUtf8().constData());
                const bool waits = PQresultStatus(r) == PGRES_TUPLES_OK && QByteArray(PQgetvalue(r, 0, 0)) != "0";
                PQclear(r);
                if (waits) break;
                if (std::chrono::steady_clock::now() > until) {
                    m_byDeadline = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            exec(m_conn, "commit");
        });
    }
    ~TableHeldWhileEditing()
    {
        m_thread.join();
        PQfinish(m_conn);
        PQfinish(m_watch);
    }
    bool byDeadline() const { return m_byDeadline; }

private:
    static void exec(PGconn* c, const QString& sql)
    {
        PGresult* r = PQexec(c, sql.toUtf8().constData());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok) ADD_FAILURE() << sql.toStdString() << ": " << PQerrorMessage(c);
    }

    PGconn* m_conn;
    PGconn* m_watch;
    std::atomic<bool> m_byDeadline{false};
    std::thread m_thread;
};

}  // namespace

class UploadLockTest : public WorkbenchTest {
protected:
    EfactWorkbench* other() const { return api() ? static_cast<EfactWorkbench*>(cert.get()) : token.get(); }

    void selectIn(EfactWorkbench* w, const QString& nr)
    {
        auto* g = w->cxGrid1;
        for (int i = 0; i < g->visibleRowCount(); ++i)
            if (g->valueAt(i, "nr_doc").toString() == nr) {
                g->setCurrentVisibleRow(i);
                return;
            }
        FAIL() << "document not shown: " << nr.toStdString();
    }

    // Every upload reaches the sandbox only after this delay.
    void delayUploads(int ms)
    {
        for (const char* path : {"/prod/FCTEL/rest/upload", "/prod/FCTEL/rest/uploadb2c"})
            sb->script(QJsonObject{{"host", host()}, {"path", path}, {"delay_ms", ms}, {"passthrough", true},
                                   {"count", -1}});
    }

    // How many times the sandbox received each invoice.
    QHash<QString, int> receivedCounts()
    {
        QHash<QString, int> n;
        for (const QJsonValue& u : allUploads()) ++n[numberOf(u)];
        return n;
    }

    // The invoice each index the sandbox gave out was given for.
    QHash<QString, QString> issuedIndexes()
    {
        QHash<QString, QString> numberBySha;
        for (const QJsonValue& u : allUploads())
            numberBySha.insert(u.toObject().value("body_sha256").toString(), numberOf(u));
        QHash<QString, QString> out;
        const QJsonObject issued = sb->state().value("uploads").toObject();
        for (auto it = issued.begin(); it != issued.end(); ++it)
            out.insert(it.key(), numberBySha.value(it.value().toObject().value("body_sha256").toString()));
        return out;
    }

    // in this test's database (tests running beside it have their own)
    int advisoryLocks()
    {
        return db->scalar("select count(*) from pg_locks where locktype = 'advisory' and database = "
                          "(select oid from pg_database where datname = current_database())")
            .toInt();
    }

    // n printed invoices (prefix01...) on a day that nothing else falls on, shown alone in the list
    QStringList dayOfInvoices(const QDate& day, int n, const QString& prefix = "L")
    {
        for (const char* table : {"doc", "doc_poz"})
            db->exec(QString("insert into %1 select (jsonb_populate_record(null::%1, to_jsonb(t) || "
                             "jsonb_build_object('data_doc', $1::date, 'nr_doc', $2 || lpad(g::text, 2, '0')))).* "
                             "from %1 t cross join generate_series(1, %2) g where t.nr_doc = '1001'")
                         .arg(table)
                         .arg(n),
                     {day.toString(Qt::ISODate), prefix});
        QStringList out;
        for (int i = 1; i <= n; ++i) out << prefix + QString("%1").arg(i, 2, 10, QChar('0'));
        wb()->cxDateEditDataIncep->setDate(day);
        wb()->cxDateEditDataSfarsit->setDate(day);
        search();
        return out;
    }

    // As superuser on this test's database; a refused statement fails the test.
    void asAdmin(const QString& sql)
    {
        PGresult* r = PQexec(db->admin(), sql.toUtf8().constData());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok) ADD_FAILURE() << sql.toStdString() << ": " << PQresultErrorMessage(r);
        PQclear(r);
    }

    // The database refuses to delete the marks of these invoices (none: every mark deletable).
    void keepMarksOf(const QStringList& numbers)
    {
        asAdmin("create or replace function pastreaza_marcaj() returns trigger language plpgsql as $$ begin "
                "if old.nr_doc = any(string_to_array(tg_argv[0], ',')) then raise exception 'marcaj blocat'; end if; "
                "return old; end $$; drop trigger if exists pastreaza_marcaj on anaf_e_fact_in_curs; "
                "create trigger pastreaza_marcaj before delete on anaf_e_fact_in_curs for each row "
                "execute function pastreaza_marcaj('" + numbers.join(',') + "')");
    }

    // Marks of uploads under way (or of unknown outcome) of an invoice.
    int marks(const QString& nr)
    {
        return db->scalar("select count(*) from anaf_e_fact_in_curs where nr_doc = $1", {nr}).toInt();
    }

    // The scripted answers of the next invoice uploads on this mode's host, in order.
    void nextUploads(QJsonArray answers)
    {
        for (QJsonValueRef a : answers) {
            QJsonObject o = a.toObject();
            o.insert("host", host());
            o.insert("path", "/prod/FCTEL/rest/upload*");
            a = o;
        }
        sb->script(answers);
    }

    QString lineOf(const QString& prefix)
    {
        for (const QString& l : wb()->Memo1->toPlainText().split('\n'))
            if (l.startsWith(prefix)) return l;
        return QString();
    }

    // Until no other session of this database is making an XML (the one made ahead).
    void awaitXmlAhead()
    {
        for (int i = 0; i < 300 && db->scalar("select count(*) from pg_stat_activity where datname = "
                                              "current_database() and state = 'active' and pid <> "
                                              "pg_backend_pid() and query like '%o_gen_xml_efactura%'") != "0";
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // o_gen_xml_efactura made a wrapper of itself (o_gen_xml_efactura_real):
    // `body` sets pxmlef, as plpgsql.
    void wrapGenerator(const QString& body)
    {
        db->exec("alter function o_gen_xml_efactura(date, text, text) rename to o_gen_xml_efactura_real");
        db->exec("create function o_gen_xml_efactura(pdatadoc date, ptipdoc text, pnrdoc text, out pxmlef text) "
                 "language plpgsql stable as $$ begin " + body + " end $$");
    }

    // Invoice uploads on every host (the re-send screen always uses the token host).
    QJsonArray allUploads()
    {
        QJsonArray out;
        for (const QJsonValue& v : sb->requests()) {
            const QString p = v.toObject().value("path").toString();
            if (p.endsWith("/FCTEL/rest/upload") || p.endsWith("/FCTEL/rest/uploadb2c")) out.append(v);
        }
        return out;
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, UploadLockTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Token" : "Certificate"; });

// ---------------------------------------------------------------- two operators

TEST_P(UploadLockTest, TwoOperatorsSendingAllAtOnceUploadEachInvoiceOnce)
{
    // ten printed invoices of one day that nothing else falls on
    const QDate day = QDate::currentDate().addDays(-20);
    const QString dayText = day.toString(Qt::ISODate);
    for (const char* table : {"doc", "doc_poz"})
        db->exec(QString("insert into %1 select (jsonb_populate_record(null::%1, to_jsonb(t) || "
                         "jsonb_build_object('data_doc', $1::date, 'nr_doc', 'L' || lpad(g::text, 2, '0')))).* "
                         "from %1 t cross join generate_series(1, 10) g where t.nr_doc = '1001'")
                     .arg(table),
                 {dayText});
    QStringList invoices;
    for (int i = 1; i <= 10; ++i) invoices << QString("L%1").arg(i, 2, 10, QChar('0'));
    delayUploads(300);

    QProcess second;
    second.start(QString::fromUtf8(NAX_SECOND_OPERATOR), {api() ? "token" : "cert", db->name(), dayText, dayText});
    ASSERT_TRUE(second.waitForStarted(10000));
    ASSERT_TRUE(second.waitForReadyRead(30000)) << second.readAllStandardError().toStdString();
    ASSERT_EQ(second.readLine().trimmed(), "ready") << second.readAllStandardError().toStdString();

    wb()->cxDateEditDataIncep->setDate(day);
    wb()->cxDateEditDataSfarsit->setDate(day);
    search();
    ASSERT_EQ(shownNumbers().size(), 10);
    second.write("go\n");
    ASSERT_TRUE(second.waitForBytesWritten(5000));
    wb()->ButtonTrimiteXmlFactTot->click();
    // the walk's yields may already have seen it end, and then waitForFinished says false
    if (second.state() != QProcess::NotRunning) {
        ASSERT_TRUE(second.waitForFinished(60000));
    }
    ASSERT_EQ(second.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    const QJsonObject theirs = QJsonDocument::fromJson(second.readAllStandardOutput().trimmed()).object();
    ASSERT_FALSE(theirs.isEmpty()) << second.readAllStandardError().toStdString();
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_TRUE(theirs.value("errors").toArray().isEmpty());

    // the authority received each invoice once, and each record holds the index it gave for it
    const QHash<QString, int> received = receivedCounts();
    const QHash<QString, QString> issued = issuedIndexes();
    for (const QString& nr : invoices) {
        EXPECT_EQ(received.value(nr), 1) << nr.toStdString();
        const QString index = recordOf(nr, "index_incarcare");
        EXPECT_EQ(issued.value(index), nr) << nr.toStdString() << " holds " << index.toStdString();
    }
    EXPECT_EQ(uploads().size(), 10);

    // each sent a part, and each memo names what the other sent
    const QString mine = wb()->Memo1->toPlainText(), their = theirs.value("memo").toString();
    const QSet<QString> sentMine = sentIn(mine), sentTheirs = sentIn(their);
    EXPECT_FALSE(sentMine.isEmpty());
    EXPECT_FALSE(sentTheirs.isEmpty());
    EXPECT_EQ(sentMine + sentTheirs, QSet<QString>(invoices.begin(), invoices.end()));
    EXPECT_TRUE((sentMine & sentTheirs).isEmpty());
    for (const QString& nr : sentTheirs) EXPECT_FALSE(leftToOther(mine, nr).isEmpty()) << nr.toStdString();
    for (const QString& nr : sentMine) EXPECT_FALSE(leftToOther(their, nr).isEmpty()) << nr.toStdString();
    EXPECT_EQ(linesOf(mine).mid(linesOf(mine).size() - 2), (QStringList{"Sfarsit transmitere XML facturi", sep()}));
    // nothing stays locked
    EXPECT_EQ(advisoryLocks(), 0);
}

TEST_P(UploadLockTest, SendAllSkipsInvoicesSentAfterItsListWasRead)
{
    // 1003 stays refused ("nok"): anyone may send it again, once
    stateWillBe("5001000003", "nok");
    search();
    other()->ComboBoxMediu->setEditText("prod");
    other()->ButtonCauta->click();
    const int stateYields = shownNumbers().size();

    // once this walk has read its list, the other operator sends 1001 and sends 1003 again
    ui->onYield = [&](int n) {
        if (n != stateYields + 1) return;
        for (const QString nr : {"1001", "1003"}) {
            selectIn(other(), nr);
            other()->ButtonTrimiteXmlFact->click();
        }
    };
    wb()->ButtonTrimiteXmlFactTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    ASSERT_GT(ui->yields, stateYields);

    const QHash<QString, int> received = receivedCounts();
    for (auto it = received.begin(); it != received.end(); ++it) EXPECT_EQ(it.value(), 1) << it.key().toStdString();
    EXPECT_EQ(received.value("1001"), 1);
    EXPECT_EQ(received.value("1003"), 1);
    EXPECT_EQ(received.value("1010"), 1);  // what nobody else sent goes as before
    // named as sent meanwhile, with the index the other operator got
    const QString mine = wb()->Memo1->toPlainText();
    for (const QString nr : {"1001", "1003"})
        EXPECT_EQ(leftToOther(mine, nr).toStdString(),
                  ("nrFact=" + nr + ", nu se transmite: Factura " + nr + " a fost transmisa intre timp, cu "
                   "indexIncarcare=" + recordOf(nr, "index_incarcare") + ".").toStdString());
    // the records hold the other operator's uploads
    const QHash<QString, QString> issued = issuedIndexes();
    EXPECT_EQ(issued.value(recordOf("1001", "index_incarcare")), "1001");
    EXPECT_EQ(issued.value(recordOf("1003", "index_incarcare")), "1003");
}

TEST_P(UploadLockTest, InvoiceAnotherOperatorIsUploadingIsNotWaitedFor)
{
    // the other operator's program, on its own session, is uploading 1001 and 1007
    nax::db::Connection theirs;
    theirs.server = db->host();
    theirs.port = db->port();
    theirs.database = db->name();
    theirs.password = naxtest::dbPassword();
    auto locks = std::make_unique<std::pair<UploadLock, UploadLock>>(
        std::piecewise_construct, std::forward_as_tuple(&theirs, dateOf("1001"), "FactCI", "1001"),
        std::forward_as_tuple(&theirs, dateOf("1007"), "FactCI", "1007"));
    ASSERT_TRUE(locks->first.held());
    ASSERT_TRUE(locks->second.held());
    const QString busy = "Factura 1001 este in curs de transmitere de alt operator";

    // the single action refuses it
    search();
    select("1001");
    wb()->ButtonTrimiteXmlFact->click();
    EXPECT_EQ(ui->errors, QStringList{busy});
    EXPECT_EQ(uploads().size(), 0);

    // the walk logs it and goes on with the others
    ui->clear();
    wb()->ButtonTrimiteXmlFactTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(leftToOther(wb()->Memo1->toPlainText(), "1001"), busy);
    EXPECT_EQ(receivedCounts().value("1001"), 0);
    EXPECT_EQ(receivedCounts().value("1010"), 1);

    // the re-send screen refuses it
    ui->clear();
    TfRetransmitereXML rx;
    rx.ButtonCauta->click();
    ASSERT_EQ(rx.dsDocFactParamExt->asString("nr_doc"), "1007");
    rx.ButtonTransmite->click();
    EXPECT_EQ(ui->errors, QStringList{"Factura 1007 este in curs de transmitere de alt operator"});
    EXPECT_EQ(receivedCounts().value("1007"), 0);
    EXPECT_TRUE(rx.Memo1->lines().isEmpty());

    // once the other operator is done, it goes
    locks.reset();
    ui->clear();
    select("1001");
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(receivedCounts().value("1001"), 1);
    EXPECT_EQ(advisoryLocks(), 0);
}

TEST_P(UploadLockTest, SendAllUploadsTheXmlMadeUnderItsLockAndLogsOneThatCannotBeMade)
{
    wrapGenerator("if pnrdoc = '1008' then raise exception 'XML refuzat pentru 1008'; end if; "
                  "pxmlef := o_gen_xml_efactura_real(pdatadoc, ptipdoc, pnrdoc);");
    search();
    wb()->ButtonTrimiteXmlFactTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(receivedCounts().value("1008"), 0);
    EXPECT_EQ(receivedCounts().value("1010"), 1);
    // what went is the database's XML of the invoice, byte for byte
    for (const QJsonValue& u : allUploads()) {
        if (numberOf(u) == "1010") {
            EXPECT_EQ(naxtest::requestBody(u.toObject()),
                      db->scalar("select o_gen_xml_efactura(data_doc, tip_doc, nr_doc) from doc where nr_doc = '1010'")
                          .toUtf8());
        }
    }
    // the refusal is logged and recorded as when the upload makes the XML itself
    const QStringList lines = entries(wb()->Memo1);  // the driver's message runs over several lines
    const auto failed = std::find_if(lines.begin(), lines.end(),
                                     [](const QString& l) { return l.startsWith("nrFact=1008, err="); });
    ASSERT_NE(failed, lines.end());
    EXPECT_TRUE(failed->contains("XML refuzat pentru 1008")) << failed->toStdString();
    EXPECT_EQ(*(failed + 1), sep());
    EXPECT_TRUE(recordOf("1008", "err_incarcare").contains("XML refuzat pentru 1008"));
    EXPECT_EQ(advisoryLocks(), 0);
}

// A statement of the lock's round trip that the database will not even
// prepare is named as it is, not as the transaction it aborted.
TEST_P(UploadLockTest, AStatementTheDatabaseCannotPrepareIsNamedInEachInvoicesLine)
{
    const QStringList invoices = dayOfInvoices(QDate::currentDate().addDays(-21), 2);
    db->exec("alter function o_gen_xml_efactura(date, text, text) rename to o_gen_xml_efactura_mutata");
    wb()->ButtonTrimiteXmlFactTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString() << memo().join("\n").toStdString();
    EXPECT_TRUE(allUploads().isEmpty());
    for (const QString& nr : invoices) {
        const QString line = lineOf("nrFact=" + nr + ", err=");
        EXPECT_TRUE(line.contains("o_gen_xml_efactura")) << memo().join("\n").toStdString();
        EXPECT_FALSE(line.contains("current transaction is aborted")) << line.toStdString();
        EXPECT_EQ(marks(nr), 0);
    }
    EXPECT_EQ(advisoryLocks(), 0);
}

TEST_P(UploadLockTest, ARunLetsEachLockGoWhenItTakesTheNextAndTheLastWhenItEnds)
{
    auto session = [&](nax::db::Connection& c) {
        c.server = db->host();
        c.port = db->port();
        c.database = db->name();
        c.password = naxtest::dbPassword();
    };
    nax::db::Connection mine, theirs;
    session(mine);
    session(theirs);
    auto isFree = [&](const QString& nr) { return UploadLock(&theirs, dateOf(nr), "FactCI", nr).held(); };
    {
        nax::screens::UploadLockChain run(&mine);
        // statements sent with the lock run once it is taken, each whatever became of the others
        nax::db::Query read(&mine, "select count(*) as locks from pg_locks where locktype = 'advisory' "
                                   "and pid = pg_backend_pid()");
        nax::db::Query refused(&mine, "select 1 / 0");
        QStringList refusals;
        ASSERT_TRUE(run.take(dateOf("1001"), "FactCI", "1001", {{&refused, false}, {&read, true}}, &refusals));
        ASSERT_EQ(refusals.size(), 2);
        EXPECT_TRUE(refusals[0].contains("division by zero")) << refusals[0].toStdString();
        EXPECT_EQ(refusals[1], "");
        EXPECT_EQ(read.asInt("locks"), 1);
        EXPECT_FALSE(isFree("1001"));
        ASSERT_TRUE(run.take(dateOf("1007"), "FactCI", "1007"));
        EXPECT_TRUE(isFree("1001"));
        EXPECT_FALSE(isFree("1007"));
        // one another session holds is not taken; the one held is let go all the same
        UploadLock theirsHeld(&theirs, dateOf("1010"), "FactCI", "1010");
        ASSERT_TRUE(theirsHeld.held());
        EXPECT_FALSE(run.take(dateOf("1010"), "FactCI", "1010"));
        EXPECT_TRUE(isFree("1007"));
        ASSERT_TRUE(run.take(dateOf("1001"), "FactCI", "1001"));
    }
    EXPECT_TRUE(isFree("1001"));
    EXPECT_EQ(advisoryLocks(), 0);
}

// ---------------------------------------------------------------- the database drops during an upload

TEST_P(UploadLockTest, AcceptedIndexIsRecordedWhenTheSessionDropsDuringTheUpload)
{
    // the first write of an upload record finds its session ending under it,
    // so only the write made again on a fresh session keeps the index
    PQclear(PQexec(db->admin(),
                   "create sequence sesiune_taiata; grant all on sequence sesiune_taiata to nax; "
                   "create function taie_sesiunea() returns trigger language plpgsql as $$ begin "
                   "if nextval('sesiune_taiata') = 1 then perform pg_terminate_backend(pg_backend_pid()); "
                   "perform pg_sleep(5); end if; return new; end $$; "
                   "create trigger taie_sesiunea before insert or update on anaf_e_fact for each row "
                   "execute function taie_sesiunea();"));
    search();
    select("1001");
    delayUploads(1500);
    const int pid = PQbackendPID(dm->conNax->handle());
    const quint64 session = dm->conNax->session();
    // the session is killed while the authority is answering
    std::thread killer([&] {
        for (int i = 0; i < 500 && uploads().isEmpty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        naxtest::adminExec(QString("select pg_terminate_backend(%1)").arg(pid));
    });
    wb()->ButtonTrimiteXmlFact->click();
    killer.join();
    EXPECT_NE(dm->conNax->session(), session);

    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    ASSERT_EQ(uploads().size(), 1);
    const QString index = issuedIndexes().key("1001");
    ASSERT_FALSE(index.isEmpty());
    EXPECT_EQ(recordOf("1001", "index_incarcare"), index);
    EXPECT_EQ(recordOf("1001", "err_incarcare"), "<null>");
    EXPECT_EQ(memo().value(0), "nrFact=1001, a primit indexIncarcare=" + index);
    EXPECT_EQ(marks("1001"), 0);
    EXPECT_FALSE(QFileInfo::exists(nax::anaf::indexJournalPath()));
}

TEST_P(UploadLockTest, AcceptedIndexThatCannotBeRecordedIsShownAndNotOverwritten)
{
    // the database refuses every new upload index, on any connection
    PQclear(PQexec(db->admin(),
                   "create function refuza_index() returns trigger language plpgsql as $$ begin "
                   "if new.index_incarcare is not null and (tg_op = 'INSERT' or new.index_incarcare is distinct "
                   "from old.index_incarcare) then raise exception 'index refuzat'; end if; return new; end $$; "
                   "create trigger refuza_index before insert or update on anaf_e_fact for each row "
                   "execute function refuza_index();"));
    stateWillBe("5001000003", "nok");
    search();
    select("1003");
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_EQ(uploads().size(), 1);
    const QString index = issuedIndexes().key("1003");
    ASSERT_EQ(ui->errors.size(), 1);
    EXPECT_TRUE(ui->errors[0].startsWith("Factura 1003 a fost acceptata de ANAF cu indexIncarcare=" + index + ","))
        << ui->errors[0].toStdString();
    EXPECT_TRUE(ui->errors[0].contains("index refuzat"));
    EXPECT_EQ(memo().last(), "nrFact=1003, err=" + ui->errors[0]);
    // no failure record over the index the invoice had
    EXPECT_EQ(recordOf("1003", "index_incarcare"), "5001000003");
    EXPECT_EQ(recordOf("1003", "err_incarcare"), "<null>");

    // the re-send screen alike
    ui->clear();
    TfRetransmitereXML rx;
    rx.ButtonCauta->click();
    ASSERT_EQ(rx.dsDocFactParamExt->asString("nr_doc"), "1007");
    rx.ButtonTransmite->click();
    const QString resent = issuedIndexes().key("1007");
    ASSERT_FALSE(resent.isEmpty());
    ASSERT_EQ(ui->errors.size(), 1);
    EXPECT_TRUE(ui->errors[0].startsWith("Factura 1007 a fost acceptata de ANAF cu indexIncarcare=" + resent + ","))
        << ui->errors[0].toStdString();
    EXPECT_EQ(recordOf("1007", "index_incarcare"), "5001000007");
    EXPECT_EQ(recordOf("1007", "err_incarcare"), "<null>");
}

// ---------------------------------------------------------------- faults of the network and the database

TEST_P(UploadLockTest, AnUploadWhoseConnectionDiedIsNeverSentAgainUnasked)
{
    const QStringList invoices = dayOfInvoices(QDate::currentDate().addDays(-20), 5);
    // the second upload of the walk is read over the kept connection, which then closes without an answer
    nextUploads({QJsonObject{{"passthrough", true}}, QJsonObject{{"close", true}}});
    wb()->ButtonTrimiteXmlFactTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    ASSERT_EQ(allUploads().size(), 5);
    const QString lost = numberOf(allUploads()[1]);
    EXPECT_EQ(allUploads()[1].toObject().value("conn"), allUploads()[0].toObject().value("conn"));
    for (const QString& nr : invoices) {
        EXPECT_EQ(receivedCounts().value(nr), 1) << nr.toStdString();
        if (nr == lost) continue;
        EXPECT_NE(recordOf(nr, "index_incarcare"), "<null>") << nr.toStdString();
        EXPECT_EQ(marks(nr), 0) << nr.toStdString();
    }
    // its outcome is unknown: said so, and its mark stays
    const QString line = lineOf("nrFact=" + lost + ", err=");
    EXPECT_TRUE(line.contains("a inchis conexiunea fara raspuns")) << line.toStdString();
    EXPECT_TRUE(line.contains("Nu se stie daca ANAF a preluat factura")) << line.toStdString();
    EXPECT_EQ(recordOf(lost, "index_incarcare"), "<null>");
    EXPECT_EQ(marks(lost), 1);

    // the next sendings leave it as this operator's own upload of unknown outcome, young or old
    wb()->ButtonTrimiteXmlFactTot->click();
    const QString young = leftToOther(wb()->Memo1->toPlainText(), lost);
    db->exec("update anaf_e_fact_in_curs set data_start = now() - interval '1 hour'");
    wb()->ButtonTrimiteXmlFactTot->click();
    const QString unknown = leftToOther(wb()->Memo1->toPlainText(), lost);
    for (const QString& line : {young, unknown}) {
        EXPECT_TRUE(line.startsWith("nrFact=" + lost + ", nu se transmite: Transmiterea facturii " + lost + " inceputa la "))
            << line.toStdString();
        EXPECT_TRUE(line.contains(" chiar de dumneavoastra (operatorul NAX) nu s-a incheiat")) << line.toStdString();
    }
    EXPECT_EQ(receivedCounts().value(lost), 1);
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();

    // the single action asks, Cancel the default: Cancel sends nothing, Yes sends it
    select(lost);
    ui->answers << naxtest::FakeUi::Button::Cancel << naxtest::FakeUi::Button::Yes;
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_EQ(ui->questions.size(), 1);
    EXPECT_TRUE(ui->questions[0].text.startsWith("Transmiterea facturii " + lost)) << ui->questions[0].text.toStdString();
    EXPECT_TRUE(ui->questions[0].text.contains("Verificati in SPV"));
    EXPECT_EQ(ui->questions[0].defaultButton, naxtest::FakeUi::Button::Cancel);
    EXPECT_EQ(receivedCounts().value(lost), 1);
    EXPECT_EQ(marks(lost), 1);
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(receivedCounts().value(lost), 2);
    EXPECT_EQ(issuedIndexes().value(recordOf(lost, "index_incarcare")), lost);
    EXPECT_EQ(marks(lost), 0);
}

TEST_P(UploadLockTest, AnIndexTheDatabaseCannotTakeIsKeptOnDiskAndRecordedByTheNextAction)
{
    search();
    select("1001");
    delayUploads(1500);
    const int pid = PQbackendPID(dm->conNax->handle());
    // while the authority answers, the company database goes away for a while
    std::thread outage([&] {
        for (int i = 0; i < 500 && uploads().isEmpty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        naxtest::adminExec(QString("alter database %1 allow_connections false").arg(db->name()));
        naxtest::adminExec(QString("select pg_terminate_backend(%1)").arg(pid));
    });
    wb()->ButtonTrimiteXmlFact->click();
    outage.join();
    naxtest::adminExec(QString("alter database %1 allow_connections true").arg(db->name()));

    ASSERT_EQ(uploads().size(), 1);
    const QString index = issuedIndexes().key("1001");
    ASSERT_FALSE(index.isEmpty());
    ASSERT_EQ(ui->errors.size(), 1);
    EXPECT_TRUE(ui->errors[0].startsWith("Factura 1001 a fost acceptata de ANAF cu indexIncarcare=" + index + ","))
        << ui->errors[0].toStdString();
    EXPECT_TRUE(ui->errors[0].endsWith("Indexul este pastrat si va fi inregistrat la urmatoarea actiune."))
        << ui->errors[0].toStdString();
    // on disk, owner-only
    const QString journal = nax::anaf::indexJournalPath();
    struct stat file {}, folder {};
    ASSERT_EQ(::stat(QFile::encodeName(journal).constData(), &file), 0);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(journal).path()).constData(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    QFile f(journal);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray kept = f.readAll();
    f.close();
    EXPECT_TRUE(kept.contains("\"index_incarcare\":\"" + index.toUtf8() + "\"")) << kept.toStdString();
    EXPECT_TRUE(kept.contains("\"nr_doc\":\"1001\""));
    EXPECT_EQ(recordOf("1001", "index_incarcare"), "<null>");
    EXPECT_EQ(marks("1001"), 1);

    // once the database is back, the next action records it and does not send it again
    ui->clear();
    wb()->ButtonTrimiteXmlFactTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(recordOf("1001", "index_incarcare"), index);
    EXPECT_EQ(marks("1001"), 0);
    EXPECT_EQ(receivedCounts().value("1001"), 1);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray());
}

TEST_P(UploadLockTest, ASessionKilledDuringItsUploadStillKeepsTheInvoiceFromASecondOperator)
{
    search();
    select("1001");
    const QString go = userDir->path() + "/go";
    QProcess second;
    second.start(QString::fromUtf8(NAX_SECOND_OPERATOR),
                 {api() ? "token" : "cert", db->name(), wb()->cxDateEditDataIncep->date().toString(Qt::ISODate),
                  wb()->cxDateEditDataSfarsit->date().toString(Qt::ISODate), go});
    ASSERT_TRUE(second.waitForStarted(10000));
    ASSERT_TRUE(second.waitForReadyRead(30000)) << second.readAllStandardError().toStdString();
    ASSERT_EQ(second.readLine().trimmed(), "ready") << second.readAllStandardError().toStdString();

    // this operator's upload of 1001 is answered late; meanwhile its session (and
    // the lock with it) is killed and the second operator sends all
    nextUploads({QJsonObject{{"delay_ms", 6000}, {"passthrough", true}}});
    const int pid = PQbackendPID(dm->conNax->handle());
    std::thread killer([&] {
        for (int i = 0; i < 500 && uploads().isEmpty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        naxtest::adminExec(QString("select pg_terminate_backend(%1)").arg(pid));
        std::ofstream(go.toStdString()) << "go\n";
    });
    wb()->ButtonTrimiteXmlFact->click();
    killer.join();
    if (second.state() != QProcess::NotRunning) {
        ASSERT_TRUE(second.waitForFinished(60000));
    }
    ASSERT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    const QJsonObject theirs = QJsonDocument::fromJson(second.readAllStandardOutput().trimmed()).object();

    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // (the same operator's account: its upload may be under way in another program)
    const QString left = leftToOther(theirs.value("memo").toString(), "1001");
    EXPECT_TRUE(left.startsWith("nrFact=1001, nu se transmite: Transmiterea facturii 1001 inceputa la "))
        << left.toStdString();
    EXPECT_TRUE(left.contains("este inca in curs in alt program")) << left.toStdString();
    EXPECT_EQ(receivedCounts().value("1001"), 1);
    const QString index = issuedIndexes().key("1001");
    ASSERT_FALSE(index.isEmpty());
    EXPECT_EQ(recordOf("1001", "index_incarcare"), index);
    EXPECT_EQ(marks("1001"), 0);
}

TEST_P(UploadLockTest, AnswersThatSayNothingOfTheInvoiceChangeNothing)
{
    search();
    // a maintenance page answered 200 to an upload
    nextUploads({QJsonObject{{"status", 200}, {"content_type", "application/xhtml+xml"},
                             {"body", "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
                                      "<p>Sistem in mentenanta</p></body></html>"}}});
    select("1001");
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_TRUE(lineOf("nrFact=1001, a primit").isEmpty()) << memo().join("\n").toStdString();
    const QString line = lineOf("nrFact=1001, err=");
    EXPECT_TRUE(line.startsWith("nrFact=1001, err=(" + op("Upload_eFact")
                                + ") Raspunsul ANAF nu este un raspuns la incarcare"))
        << line.toStdString();
    EXPECT_TRUE(line.contains("Sistem in mentenanta")) << line.toStdString();
    EXPECT_EQ(recordOf("1001", "index_incarcare"), "<null>");
    EXPECT_EQ(marks("1001"), 1);  // the authority may have taken it

    // a state answer without "stare" keeps the stored state
    db->exec("update anaf_e_fact set stare = 'in prelucrare' where nr_doc = '1004'");
    script(host(), "/prod/FCTEL/rest/stareMesaj", 200, "<header xmlns=\"mfp:anaf:dgti:efactura:stareMesajFactura:v1\"/>");
    search();
    select("1004");
    wb()->ButtonVerifStatusFact->click();
    EXPECT_EQ(recordOf("1004", "stare"), "in prelucrare");
    EXPECT_TRUE(lineOf("nrFact=1004, err=(" + op("GetStare_eFact") + ") Raspunsul ANAF nu contine starea facturii")
                    .contains("starea memorata ramane neschimbata"))
        << memo().join("\n").toStdString();
}

// The XML of the invoice a walk comes to next is made while the one before it
// uploads; what goes is still what the database makes when the invoice's turn
// comes. Each row of the table is an edit of one table the XML is made from,
// committed while the invoice before it uploads (100 to 800 ms), once the XML
// made ahead is done; the last one makes the invoice impossible to generate.
TEST_P(UploadLockTest, EachInvoiceGoesAsTheDatabaseHoldsItWhenItsTurnComes)
{
    struct Edit {
        const char* table;
        const char* sql;  // $1: the invoice's number
        const char* shows;  // in its XML afterwards
    };
    const Edit edits[] = {
        {"doc", "update doc set observatii = 'nota schimbata' where nr_doc = $1", "<cbc:Note>nota schimbata</cbc:Note>"},
        {"doc_poz", "update doc_poz set detaliu_articol = 'linie schimbata' where nr_doc = $1 and scv = 1",
         "linie schimbata"},
        {"partener", "update partener set denumire = 'PARTENER SCHIMBAT SRL' where partener = "
                     "(select partener from doc where nr_doc = $1)",
         "PARTENER SCHIMBAT SRL"},
        {"eu", "update eu set denumire = 'FIRMA SCHIMBATA SRL' where $1 <> ''", "FIRMA SCHIMBATA SRL"},
        {"doc_efact", "insert into doc_efact (data_doc, tip_doc, nr_doc, ref_comanda_bt13) "
                      "select data_doc, tip_doc, nr_doc, 'COMANDA-77' from doc where nr_doc = $1",
         "COMANDA-77"},
        {"articol", "update articol set cod_nc = '48025690' where articol = "
                    "(select articol from doc_poz where nr_doc = $1 and scv = 1)",
         "48025690"},
        {"unitate_masura", "update unitate_masura set cod_unece = 'PK' where um = (select a.um from doc_poz p "
                           "join articol a on a.articol = p.articol where p.nr_doc = $1 and p.scv = 1)",
         "unitCode=\"PK\""},
        {"partener_articol_cod_cpv", "insert into partener_articol_cod_cpv (partener, articol, cod_cpv_client) "
                                     "select d.partener, p.articol, '30199000-0' from doc d join doc_poz p on "
                                     "p.nr_doc = d.nr_doc where d.nr_doc = $1 and p.scv = 1",
         "30199000-0"},
        // the partner's county is named, not coded: the name now means another county
        {"judet", "update judet set denumire = case cod_iso_judet when 'RO-IF' then 'Ilfov vechi' else 'Ilfov' end "
                  "where cod_iso_judet in ('RO-IF', 'RO-CJ') and $1 <> ''",
         "RO-CJ"},
    };
    const int n = int(std::size(edits)) + 2;
    db->exec("update partener set adr_cod_iso_judet = 'Ilfov' where partener = "
             "(select partener from doc where nr_doc = '1001')");
    dayOfInvoices(QDate::currentDate().addDays(-22), n, "E");
    const QStringList order = shownNumbers();  // the walk's order
    ASSERT_EQ(order.size(), n);
    const QString failing = order.last();
    QJsonArray answers;
    for (int i = 0; i < n; ++i) answers.append(QJsonObject{{"delay_ms", 100 + i * 700 / n}, {"passthrough", true}});
    nextUploads(answers);

    const auto xmlOf = [&](const QString& nr) {
        return db->scalar("select o_gen_xml_efactura(data_doc, tip_doc, nr_doc) from doc where nr_doc = $1", {nr});
    };
    QHash<QString, QString> expected{{order[0], xmlOf(order[0])}};
    QStringList edited, problems;
    const int id = nax::gui::addWaitListener([&](bool waiting) {
        if (!waiting) return;
        // the invoice uploading now is the one whose mark stands
        const QString now = db->scalar("select coalesce(min(nr_doc), '') from anaf_e_fact_in_curs");
        const int at = int(order.indexOf(now));
        if (at < 0 || at + 1 >= n || edited.contains(order[at + 1])) return;
        const QString next = order[at + 1];
        edited << next;
        // the next invoice's XML made ahead is done before the edit
        awaitXmlAhead();
        try {
            if (next == failing) {
                db->exec("update doc_poz set cant = cant + 1 where nr_doc = $1 and scv = 1", {next});
                return;
            }
            const Edit& e = edits[at];
            const QString before = xmlOf(next);
            db->exec(e.sql, {next});
            const QString after = xmlOf(next);
            if (after == before || !after.contains(QString::fromUtf8(e.shows)))
                problems << QString("%1: the edit does not show in the XML").arg(e.table);
            expected.insert(next, after);
        } catch (const std::exception& ex) {
            problems << QString::fromUtf8(ex.what());
        }
    });
    wb()->ButtonTrimiteXmlFactTot->click();
    nax::gui::removeWaitListener(id);
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_TRUE(problems.isEmpty()) << problems.join("\n").toStdString();
    EXPECT_EQ(edited.size(), n - 1);

    const QJsonArray sent = allUploads();
    ASSERT_EQ(sent.size(), n - 1);
    for (int i = 0; i + 1 < n; ++i) {
        const QString nr = numberOf(sent[i]);
        EXPECT_EQ(nr, order[i]);
        const int e = i - 1;
        EXPECT_TRUE(QString::fromUtf8(naxtest::requestBody(sent[i].toObject())) == expected.value(nr))
            << nr.toStdString() << (e >= 0 ? " after an edit of " : "") << (e >= 0 ? edits[e].table : "");
    }
    // the invoice that can no longer be made stops with the database's reason
    EXPECT_EQ(receivedCounts().value(failing), 0);
    EXPECT_TRUE(lineOf("nrFact=" + failing + ", err=").contains("difera de totalul calculat din linii"))
        << memo().join("\n").toStdString();
    EXPECT_TRUE(recordOf(failing, "err_incarcare").contains("difera de totalul calculat din linii"));
    EXPECT_EQ(marks(failing), 0);
    const QHash<QString, QString> issued = issuedIndexes();
    for (int i = 0; i + 1 < n; ++i)
        EXPECT_EQ(issued.value(recordOf(order[i], "index_incarcare")), order[i]) << order[i].toStdString();
}

// The overlap stands: an invoice nothing changed in is made once, ahead; the
// one whose partner became a person meanwhile is made again and goes, with
// those after it, on the path for persons.
TEST_P(UploadLockTest, AnXmlMadeAheadGoesWhenNothingItWasMadeFromChanged)
{
    db->exec("create sequence facturi_generate");
    wrapGenerator("perform nextval('facturi_generate'); "
                  "pxmlef := o_gen_xml_efactura_real(pdatadoc, ptipdoc, pnrdoc);");
    dayOfInvoices(QDate::currentDate().addDays(-24), 4, "G");
    const QStringList order = shownNumbers();
    nextUploads({QJsonObject{{"delay_ms", 300}, {"passthrough", true}}});
    int waits = 0;
    const int id = nax::gui::addWaitListener([&](bool waiting) {
        if (!waiting || waits++ != 0) return;
        awaitXmlAhead();
        db->exec("update partener set da_nu_persoana_juridica = false where partener = "
                 "(select partener from doc where nr_doc = $1)",
                 {order[1]});
    });
    wb()->ButtonTrimiteXmlFactTot->click();
    nax::gui::removeWaitListener(id);
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    const QJsonArray sent = allUploads();
    ASSERT_EQ(sent.size(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(numberOf(sent[i]), order[i]);
        EXPECT_EQ(sent[i].toObject().value("path").toString().endsWith("/uploadb2c"), i > 0) << i;
    }
    // four made ahead or under the lock, and the second one again
    EXPECT_EQ(db->scalar("select last_value from facturi_generate"), "5");
}

// The path (companies or persons) is chosen by the partner's kind read in the
// statement that makes the XML that goes. Here the partner's kind changes
// between the statements of the invoice's round trip under its lock: another
// operator holds the company table, so the statement making the XML waits
// while the document has been read, and commits its edit of the partner then.
// The second invoice goes as the XML for a person, the third as that for a
// company again, each on its own path.
TEST_P(UploadLockTest, AnInvoiceGoesOnThePathOfThePartnerKindItsXmlWasMadeWith)
{
    dayOfInvoices(QDate::currentDate().addDays(-25), 3, "K");
    const QStringList order = shownNumbers();  // the walk's order
    ASSERT_EQ(order, (QStringList{"K03", "K02", "K01"}));
    const QString partner = "(select partener from doc where nr_doc = 'K01')";
    const auto setKind = [&](bool company) {
        db->exec("update partener set da_nu_persoana_juridica = $1 where partener = " + partner,
                 {company ? "true" : "false"});
    };
    const auto xmlOf = [&](const QString& nr) {
        return db->scalar("select o_gen_xml_efactura(data_doc, tip_doc, nr_doc) from doc where nr_doc = $1", {nr});
    };
    QHash<QString, QString> asCompany, asPerson;
    for (const QString& nr : order) asCompany[nr] = xmlOf(nr);
    setKind(false);
    for (const QString& nr : order) asPerson[nr] = xmlOf(nr);
    setKind(true);
    ASSERT_NE(asCompany["K02"], asPerson["K02"]);
    nextUploads({QJsonObject{{"delay_ms", 300}, {"passthrough", true}},
                 QJsonObject{{"delay_ms", 300}, {"passthrough", true}}});

    const int mine = PQbackendPID(dm->conNax->handle());
    std::unique_ptr<TableHeldWhileEditing> other;
    bool late = false;  // an edit committed by the deadline, not while the XML's statement waited
    int waits = 0;
    const int id = nax::gui::addWaitListener([&](bool waiting) {
        if (!waiting || ++waits > 2) return;
        // the next invoice's XML made ahead is done before the other operator comes
        awaitXmlAhead();
        late = late || (other && other->byDeadline());
        // during the first upload the partner becomes a person, during the second a company again
        try {
            other = std::make_unique<TableHeldWhileEditing>(
                *db, "eu",
                QString("update partener set da_nu_persoana_juridica = %1 where partener = %2")
                    .arg(waits == 1 ? "false" : "true", partner),
                mine);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    });
    wb()->ButtonTrimiteXmlFactTot->click();
    nax::gui::removeWaitListener(id);
    late = late || (other && other->byDeadline());
    other.reset();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_FALSE(late) << "the edit was not committed while the XML's statement waited";
    const QJsonArray sent = allUploads();
    ASSERT_EQ(sent.size(), 3);
    const QHash<QString, bool> company{{"K03", true}, {"K02", false}, {"K01", true}};
    for (int i = 0; i < 3; ++i) {
        const QString nr = numberOf(sent[i]);
        ASSERT_EQ(nr, order[i]);
        const QString body = QString::fromUtf8(naxtest::requestBody(sent[i].toObject()));
        const bool onB2c = sent[i].toObject().value("path").toString().endsWith("/uploadb2c");
        EXPECT_EQ(body, company[nr] ? asCompany[nr] : asPerson[nr]) << nr.toStdString();
        EXPECT_EQ(onB2c, !company[nr]) << nr.toStdString();
    }
}

// The single sending and the re-send screen take the partner's kind with the
// XML too, under the invoice's lock, not from the row they read before their
// questions: a partner that became a person while the operator answered goes
// as a person.
TEST_P(UploadLockTest, ASingleSendingTakesThePartnerKindWithTheXmlAfterItsQuestions)
{
    const QString partner = "(select partener from doc where nr_doc = '1001')";
    db->exec("update partener set da_nu_persoana_juridica = false where partener = " + partner);
    const QString asPerson =
        db->scalar("select o_gen_xml_efactura(data_doc, tip_doc, nr_doc) from doc where nr_doc = '1001'");
    db->exec("update partener set da_nu_persoana_juridica = true where partener = " + partner);
    search();
    select("1001");
    // the foreign-partner box changed by the operator: asked, and answered Yes
    // after the partner became a person
    wb()->cxCheckBoxPartExtern->setChecked(true);
    ui->onQuestion = [&](const naxtest::FakeUi::Question&) {
        db->exec("update partener set da_nu_persoana_juridica = false where partener = " + partner);
        return naxtest::FakeUi::Button::Yes;
    };
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    ASSERT_EQ(ui->questions.size(), 1);
    const QJsonArray sent = allUploads();
    ASSERT_EQ(sent.size(), 1);
    EXPECT_TRUE(sent[0].toObject().value("path").toString().endsWith("/uploadb2c"));
    EXPECT_EQ(QString::fromUtf8(naxtest::requestBody(sent[0].toObject())), asPerson);

    // the re-send screen's list was read while the partner (the same) was a company
    db->exec("update partener set da_nu_persoana_juridica = true where partener = " + partner);
    TfRetransmitereXML rx;
    rx.ButtonCauta->click();
    ASSERT_EQ(rx.dsDocFactParamExt->asString("nr_doc"), "1007");
    ASSERT_TRUE(rx.dsDocFactParamExt->asBool("da_nu_persoana_juridica"));
    db->exec("update partener set da_nu_persoana_juridica = false where partener = "
             "(select partener from doc where nr_doc = '1007')");
    rx.ButtonTransmite->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    const QJsonArray again = allUploads();
    ASSERT_EQ(again.size(), 2);
    EXPECT_EQ(numberOf(again[1]), "1007");
    EXPECT_TRUE(again[1].toObject().value("path").toString().endsWith("/uploadb2c"));
    EXPECT_EQ(QString::fromUtf8(naxtest::requestBody(again[1].toObject())),
              db->scalar("select o_gen_xml_efactura(data_doc, tip_doc, nr_doc) from doc where nr_doc = '1007'"));
}

// Whatever function the generator calls, under whatever name, is part of what
// the XML is made from: a company's own helper replaced, or dropped and made
// again, while the invoice before uploads leaves the XML made ahead unused.
TEST_P(UploadLockTest, AHelperOfTheGeneratorChangedDuringTheUploadBeforeChangesTheXml)
{
    const auto helper = [](const QString& text) {
        return "create function firma_mentiune(pnrdoc text) returns text language sql stable as $$ select '" + text +
               " ' || pnrdoc $$";
    };
    db->exec(helper("mentiune veche"));
    wrapGenerator("pxmlef := o_gen_xml_efactura_real(pdatadoc, ptipdoc, pnrdoc) || '<!-- ' || "
                  "firma_mentiune(pnrdoc) || ' -->';");
    dayOfInvoices(QDate::currentDate().addDays(-26), 3, "H");
    const QStringList order = shownNumbers();
    nextUploads({QJsonObject{{"delay_ms", 300}, {"passthrough", true}},
                 QJsonObject{{"delay_ms", 300}, {"passthrough", true}}});
    const QList<QStringList> changes{{QString(helper("mentiune inlocuita")).replace("create ", "create or replace ")},
                                     {"drop function firma_mentiune(text)", helper("mentiune refacuta")}};
    int waits = 0;
    const int id = nax::gui::addWaitListener([&](bool waiting) {
        if (!waiting || waits >= changes.size()) return;
        awaitXmlAhead();
        try {
            for (const QString& sql : changes[waits++]) db->exec(sql);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    });
    wb()->ButtonTrimiteXmlFactTot->click();
    nax::gui::removeWaitListener(id);
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    const QJsonArray sent = allUploads();
    ASSERT_EQ(sent.size(), 3);
    const QStringList mentions{"mentiune veche", "mentiune inlocuita", "mentiune refacuta"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(numberOf(sent[i]), order[i]);
        EXPECT_TRUE(QString::fromUtf8(naxtest::requestBody(sent[i].toObject()))
                        .endsWith("<!-- " + mentions[i] + " " + order[i] + " -->"))
            << order[i].toStdString();
    }
}

// Whatever table the XML generator reads, the stamp that tells whether an XML
// made ahead is still good reads it too. The transaction's own table
// statistics say which tables a statement read.
TEST_P(UploadLockTest, TheStampOfAnXmlMadeAheadReadsEveryTableTheXmlIsMadeFrom)
{
    // a county given by name is looked up in the counties
    db->exec("update partener set adr_cod_iso_judet = 'Ilfov' where partener = "
             "(select partener from doc where nr_doc = '1001')");
    // (the server may keep counting into them what earlier transactions read:
    // what grew during the statement is what it read)
    const auto scans = [&] {
        QHash<QString, qint64> n;
        for (const QString& row : db->column("select relname || '=' || (seq_scan + coalesce(idx_scan, 0)) "
                                             "from pg_stat_xact_user_tables"))
            n.insert(row.section('=', 0, 0), row.section('=', 1).toLongLong());
        return n;
    };
    const auto tablesRead = [&](const QString& select, const QStringList& key) {
        QSet<QString> out;
        db->exec("begin");
        try {
            const QHash<QString, qint64> before = scans();
            db->scalar(select, key);
            const QHash<QString, qint64> after = scans();
            for (auto it = after.begin(); it != after.end(); ++it)
                if (it.value() > before.value(it.key())) out.insert(it.key());
        } catch (const std::exception&) {
            // an invoice that cannot be made read only part of what it needs
        }
        db->exec("rollback");
        return out;
    };
    const QString stamp = "select " + nax::screens::invoiceXmlStampSql()
                                          .replace(":pdatadoc", "$1::date")
                                          .replace(":ptipdoc", "$2")
                                          .replace(":pnrdoc", "$3");
    const auto uncovered = [&] {
        QSet<QString> xml, stamped;
        for (const QString& row : db->column("select data_doc || '|' || tip_doc || '|' || nr_doc from doc")) {
            const QStringList key = row.split('|');
            xml += tablesRead("select o_gen_xml_efactura($1::date, $2, $3)", key);
            stamped += tablesRead(stamp, key);
        }
        EXPECT_TRUE(xml.contains("doc_poz") && xml.contains("judet")) << QStringList(xml.values()).join(",").toStdString();
        return QStringList((xml - stamped).values());
    };
    EXPECT_EQ(uncovered().join(","), "");
    // a generator that starts reading another table is caught
    wrapGenerator("perform 1 from config_nax limit 1; "
                  "pxmlef := o_gen_xml_efactura_real(pdatadoc, ptipdoc, pnrdoc);");
    EXPECT_EQ(uncovered().join(","), "config_nax");
}

// That session may end at any time: the walk then makes the XML under the lock.
TEST_P(UploadLockTest, ASendingOfAllGoesOnWhenTheSessionMakingTheNextXmlEnds)
{
    const QStringList invoices = dayOfInvoices(QDate::currentDate().addDays(-23), 4, "P");
    const int mine = PQbackendPID(dm->conNax->handle());
    int waits = 0;
    QString ended;
    const int id = nax::gui::addWaitListener([&](bool waiting) {
        if (!waiting || ++waits != 2) return;
        PGresult* r = PQexec(db->admin(), QString("select count(*) from (select pg_terminate_backend(pid) from "
                                                  "pg_stat_activity where datname = current_database() and pid not "
                                                  "in (%1, pg_backend_pid()) and query like '%%o_gen_xml_efactura%%') t")
                                              .arg(mine)
                                              .toUtf8()
                                              .constData());
        ended = QString::fromUtf8(PQgetvalue(r, 0, 0));
        PQclear(r);
    });
    wb()->ButtonTrimiteXmlFactTot->click();
    nax::gui::removeWaitListener(id);
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(ended, "1");
    const QHash<QString, int> received = receivedCounts();
    const QHash<QString, QString> issued = issuedIndexes();
    for (const QString& nr : invoices) {
        EXPECT_EQ(received.value(nr), 1) << nr.toStdString();
        EXPECT_EQ(issued.value(recordOf(nr, "index_incarcare")), nr) << nr.toStdString();
    }
}

TEST_P(UploadLockTest, TheCallLimitIsWaitedForOnceAndStopsTheWalkTheSecondTime)
{
    const QDate from = wb()->cxDateEditDataIncep->date(), to = wb()->cxDateEditDataSfarsit->date();
    const QStringList invoices = dayOfInvoices(QDate::currentDate().addDays(-20), 4);
    const QJsonObject limit{{"status", 429}, {"headers", QJsonObject{{"Retry-After", "1"}}},
                            {"content_type", "application/json"}, {"body", "{\"message\":\"Too Many Requests\"}"}};
    // the second upload meets the limit once: the walk waits as asked and sends it again
    nextUploads({QJsonObject{{"passthrough", true}}, limit});
    wb()->ButtonTrimiteXmlFactTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    const QString refused = numberOf(allUploads()[1]);
    EXPECT_EQ(lineOf("nrFact=" + refused + ", ANAF a refuzat"),
              "nrFact=" + refused + ", ANAF a refuzat apelul: limita de apeluri pe minut a fost atinsa (429). Se "
                                    "asteapta 1 secunde, apoi se reia factura.");
    const QHash<QString, QString> issued = issuedIndexes();
    for (const QString& nr : invoices) {
        EXPECT_EQ(issued.value(recordOf(nr, "index_incarcare")), nr) << nr.toStdString();
        EXPECT_EQ(issued.keys(nr).size(), 1) << nr.toStdString();
    }

    // a second refusal of the same invoice stops the walk; what it did not reach is left as it was
    const QStringList more = dayOfInvoices(QDate::currentDate().addDays(-21), 4, "M");
    const int before = allUploads().size();
    nextUploads({QJsonObject{{"passthrough", true}}, limit, limit});
    wb()->ButtonTrimiteXmlFactTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    const QString stopped = numberOf(allUploads()[before + 1]);
    EXPECT_EQ(allUploads().size(), before + 3);
    EXPECT_EQ(lineOf("Transmiterea s-a oprit"), "Transmiterea s-a oprit: limita de apeluri pe minut a ANAF (429) a "
                                                "fost atinsa din nou la nrFact=" + stopped
                                                    + "; 3 facturi nu au fost transmise.");
    int notReached = 0;
    for (const QString& nr : more) {
        if (receivedCounts().value(nr) > 0) continue;
        ++notReached;
        EXPECT_FALSE(hasRecord(nr)) << nr.toStdString();
        EXPECT_EQ(marks(nr), 0) << nr.toStdString();
    }
    EXPECT_EQ(notReached, 2);
    EXPECT_EQ(marks(stopped), 0);

    // the state checks alike
    wb()->cxDateEditDataIncep->setDate(from);
    wb()->cxDateEditDataSfarsit->setDate(to);
    search();
    script(host(), "/prod/FCTEL/rest/stareMesaj", 429, "{}", "application/json",
           QJsonObject{{"headers", QJsonObject{{"Retry-After", "1"}}}, {"count", 2}});
    const int asked = count("/stareMesaj");
    wb()->ButtonVerifStatusTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(count("/stareMesaj"), asked + 2);
    EXPECT_TRUE(lineOf("Verificarea s-a oprit: limita de apeluri pe minut a ANAF (429) a fost atinsa din nou la nrFact=")
                    .endsWith(" facturi nu au fost verificate."))
        << wb()->Memo1->toPlainText().toStdString();
}

// A single upload refused by the call limit: nothing was done, so nothing is
// recorded in either mode (nor by the re-send screen); the line says so.
TEST_P(UploadLockTest, TheCallLimitOnASingleUploadRecordsNothing)
{
    const QJsonObject limit{{"status", 429}, {"headers", QJsonObject{{"Retry-After", "7"}}},
                            {"content_type", "application/json"}, {"body", "{\"message\":\"Too Many Requests\"}"}};
    const QString line = "nrFact=%1, ANAF a refuzat apelul: limita de apeluri pe minut a fost atinsa (429). Nu s-a "
                         "facut nimic; reluati peste 7 secunde.";
    const auto recordNow = [&](const char* nr) {
        return db->scalar("select coalesce(row_to_json(a)::text, '-') from doc d left join anaf_e_fact a using "
                          "(data_doc, tip_doc, nr_doc) where d.nr_doc = $1",
                          {nr});
    };
    search();
    select("1001");
    const QString before1001 = recordNow("1001");
    nextUploads({limit});
    wb()->ButtonTrimiteXmlFact->click();
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(uploads().size(), 1);
    EXPECT_EQ(recordNow("1001"), before1001);
    EXPECT_EQ(marks("1001"), 0);
    EXPECT_EQ(memo(), QStringList{line.arg("1001")});

    TfRetransmitereXML rx;
    rx.ButtonCauta->click();
    ASSERT_EQ(rx.dsDocFactParamExt->asString("nr_doc"), "1007");
    const QString before = recordNow("1007");
    sb->script(QJsonObject{{"host", "token"}, {"path", "/prod/FCTEL/rest/upload*"}, {"status", 429},
                           {"headers", QJsonObject{{"Retry-After", "7"}}}, {"body", "{}"}});
    rx.ButtonTransmite->click();
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(recordNow("1007"), before);
    EXPECT_EQ(marks("1007"), 0);
    EXPECT_EQ(rx.Memo1->toPlainText(), line.arg("1007"));
}

TEST_P(UploadLockTest, TheResendScreenWaitsForAnUploadUnderWayAndAsksAboutOneOfUnknownOutcome)
{
    // (the screen uploads in token mode whichever workbench is in front)
    TfRetransmitereXML rx;
    rx.ButtonCauta->click();
    ASSERT_EQ(rx.dsDocFactParamExt->asString("nr_doc"), "1007");
    db->exec("insert into anaf_e_fact_in_curs (data_doc, tip_doc, nr_doc, mediu, emitent) "
             "select data_doc, tip_doc, nr_doc, 'prod', 'ALT' from doc where nr_doc = '1007'");
    rx.ButtonTransmite->click();
    EXPECT_EQ(ui->errors, QStringList{UploadLock::busyText("1007")});
    db->exec("update anaf_e_fact_in_curs set data_start = now() - interval '1 hour'");
    ui->clear();
    ui->answers << naxtest::FakeUi::Button::Cancel;
    rx.ButtonTransmite->click();
    ASSERT_EQ(ui->questions.size(), 1);
    EXPECT_TRUE(ui->questions[0].text.contains(" de operatorul ALT nu s-a incheiat")) << ui->questions[0].text.toStdString();
    EXPECT_EQ(ui->questions[0].defaultButton, naxtest::FakeUi::Button::Cancel);
    EXPECT_TRUE(ui->errors.isEmpty());
    EXPECT_EQ(receivedCounts().value("1007"), 0);
    EXPECT_EQ(marks("1007"), 1);
}

// ---------------------------------------------------------------- the journal of accepted indexes

TEST_P(UploadLockTest, AJournalEndingInTheMiddleOfALineLosesNoIndexWrittenAfterIt)
{
    // another company's entries, and one cut short by a crash in the middle of its write
    const QByteArray other =
        R"({"server":"127.0.0.1","port":5432,"database":"alta_firma","data_doc":"2026-01-05","tip_doc":"FactCI",)"
        R"("nr_doc":"77","data_incarcare":"202601050101","index_incarcare":"5007777777","mark_start":""})";
    const QByteArray torn = R"({"server":"127.0.0.1","port":5432,"database":"alta_firma","data_doc":"2026-01-0)";
    const struct {
        const char* name;
        QByteArray journal;
        QByteArray setAside;  // the fragment put aside ("" when none)
        int othersLeft;
    } cases[] = {
        {"torn last line", other + "\n" + torn, torn, 1},
        {"complete last entry without its line break", other, "", 1},
        {"entry an earlier program glued to a torn line", other + "\n" + torn + other + "\n", torn, 2},
    };
    // the database refuses new upload indexes while the trigger is enabled
    asAdmin("create function refuza_index() returns trigger language plpgsql as $$ begin "
            "if new.index_incarcare is not null then raise exception 'index refuzat'; end if; return new; end $$; "
            "create trigger refuza_index before insert or update on anaf_e_fact for each row "
            "execute function refuza_index(); alter table anaf_e_fact disable trigger refuza_index");
    const QString journal = nax::anaf::indexJournalPath();
    const QString aside = QFileInfo(journal).path() + "/acceptate.rupte";
    int day = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui->clear();
        QFile::remove(journal);
        QFile::remove(aside);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(journal).path()));
        QFile j(journal);

        // an accepted upload whose index the database does not take: kept in the journal
        ++day;
        const QString nr = dayOfInvoices(QDate::currentDate().addDays(-day), 1, "J" + QString::number(day)).value(0);
        select(nr);
        asAdmin("alter table anaf_e_fact enable trigger refuza_index");
        // the journal as another program of the operator left it, while the authority answers
        nextUploads({QJsonObject{{"delay_ms", 800}, {"passthrough", true}}});
        std::thread crashed([&] {
            for (int i = 0; i < 500 && uploads().isEmpty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            QFile w(journal);
            if (w.open(QIODevice::WriteOnly)) w.write(c.journal);
        });
        wb()->ButtonTrimiteXmlFact->click();
        crashed.join();
        asAdmin("alter table anaf_e_fact disable trigger refuza_index");
        const QString index = issuedIndexes().key(nr);
        ASSERT_FALSE(index.isEmpty());
        ASSERT_EQ(ui->errors.size(), 1);
        ASSERT_TRUE(ui->errors[0].endsWith("Indexul este pastrat si va fi inregistrat la urmatoarea actiune."))
            << ui->errors[0].toStdString();
        EXPECT_EQ(marks(nr), 1);

        // the next action records it, and the invoice is neither left nor sent again
        ui->clear();
        wb()->ButtonTrimiteXmlFactTot->click();
        ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
        EXPECT_EQ(recordOf(nr, "index_incarcare"), index);
        EXPECT_EQ(marks(nr), 0);
        EXPECT_EQ(receivedCounts().value(nr), 1);
        EXPECT_TRUE(leftToOther(wb()->Memo1->toPlainText(), nr).isEmpty()) << wb()->Memo1->toPlainText().toStdString();

        // what the other company's program needs stays, whole and one a line
        ASSERT_TRUE(j.open(QIODevice::ReadOnly));
        const QByteArray left = j.readAll();
        j.close();
        EXPECT_EQ(left, other + "\n" + (c.othersLeft == 2 ? other + "\n" : QByteArray()));

        // the fragment is put aside, and said so once
        if (c.setAside.isEmpty()) {
            EXPECT_TRUE(ui->messages.isEmpty()) << ui->messages.join("\n").toStdString();
            EXPECT_FALSE(QFileInfo::exists(aside));
        } else {
            ASSERT_EQ(ui->messages.size(), 1);
            EXPECT_TRUE(ui->messages[0].contains(QString::fromUtf8(c.setAside))) << ui->messages[0].toStdString();
            EXPECT_TRUE(ui->messages[0].contains(aside)) << ui->messages[0].toStdString();
            QFile a(aside);
            ASSERT_TRUE(a.open(QIODevice::ReadOnly));
            EXPECT_EQ(a.readAll(), c.setAside + "\n");
            ui->clear();
            wb()->ButtonTrimiteXmlFactTot->click();
            EXPECT_TRUE(ui->messages.isEmpty()) << ui->messages.join("\n").toStdString();
        }
    }
}

// ---------------------------------------------------------------- what a mark left behind says

TEST_P(UploadLockTest, TheOperatorsOwnUploadOfUnknownOutcomeIsNamedAsSuch)
{
    search();
    // an earlier upload of 1001 by this operator, cut off minutes ago; one of 1010 by another operator
    db->exec("insert into anaf_e_fact_in_curs (data_doc, tip_doc, nr_doc, mediu, emitent, data_start) "
             "select data_doc, tip_doc, nr_doc, 'prod', case nr_doc when '1001' then 'NAX' else 'ALT' end, "
             "now() - interval '2 minutes' from doc where nr_doc in ('1001', '1010')");
    const QString own = "chiar de dumneavoastra (operatorul NAX)";
    wb()->ButtonTrimiteXmlFactTot->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    const QString mine = leftToOther(wb()->Memo1->toPlainText(), "1001");
    EXPECT_TRUE(mine.startsWith("nrFact=1001, nu se transmite: Transmiterea facturii 1001 inceputa la "))
        << mine.toStdString();
    EXPECT_TRUE(mine.contains(own)) << mine.toStdString();
    EXPECT_TRUE(mine.contains("rezultatul ei nu se cunoaste")) << mine.toStdString();
    EXPECT_FALSE(wb()->Memo1->toPlainText().contains(UploadLock::busyText("1001")));
    // another operator's young mark is still an upload under way elsewhere
    EXPECT_EQ(leftToOther(wb()->Memo1->toPlainText(), "1010"), UploadLock::busyText("1010"));
    EXPECT_EQ(receivedCounts().value("1001"), 0);

    // the single action refuses it while it is young, then asks, saying whose it is
    select("1001");
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_EQ(ui->errors.size(), 1);
    EXPECT_TRUE(ui->errors[0].contains(own)) << ui->errors[0].toStdString();
    EXPECT_FALSE(ui->errors[0].contains("de alt operator"));
    db->exec("update anaf_e_fact_in_curs set data_start = now() - interval '1 hour'");
    ui->clear();
    ui->answers << naxtest::FakeUi::Button::Cancel;
    wb()->ButtonTrimiteXmlFact->click();
    ASSERT_EQ(ui->questions.size(), 1);
    EXPECT_TRUE(ui->questions[0].text.contains(own)) << ui->questions[0].text.toStdString();
    EXPECT_TRUE(ui->questions[0].text.contains("rezultatul ei nu se cunoaste"));
    EXPECT_TRUE(ui->questions[0].text.endsWith("Transmiteti factura?"));
    EXPECT_EQ(receivedCounts().value("1001"), 0);
    EXPECT_EQ(marks("1001"), 1);
}

TEST_P(UploadLockTest, AMarkIsNotLeftBehindWhenTheLockStatementFails)
{
    // the session-wide lock is refused to the operator's role; the mark, written
    // in the same round trip and commit, goes with it, even where a mark once
    // written could not be deleted
    asAdmin("revoke execute on function pg_try_advisory_lock(integer, integer) from public");
    const QStringList invoices = dayOfInvoices(QDate::currentDate().addDays(-20), 2);
    for (const bool deletable : {true, false}) {
        SCOPED_TRACE(deletable ? "mark deletable" : "mark not deletable");
        ui->clear();
        if (!deletable) keepMarksOf(invoices);
        wb()->ButtonTrimiteXmlFactTot->click();
        ASSERT_EQ(ui->errors.size(), 1);
        EXPECT_TRUE(ui->errors[0].contains("pg_try_advisory_lock")) << ui->errors[0].toStdString();
        EXPECT_TRUE(allUploads().isEmpty());
        int left = 0;
        for (const QString& nr : invoices) left += marks(nr);
        EXPECT_EQ(left, 0);
        EXPECT_FALSE(ui->errors[0].contains("Marcajul")) << ui->errors[0].toStdString();
    }
}

TEST_P(UploadLockTest, AMarkIsNotLeftBehindWhenTheTokenCannotBeReadAgainAfterA401)
{
    if (!api()) GTEST_SKIP() << "token mode only";
    for (const bool deletable : {true, false}) {
        SCOPED_TRACE(deletable ? "mark deletable" : "mark not deletable");
        const QStringList invoices = dayOfInvoices(QDate::currentDate().addDays(deletable ? -20 : -21), 3,
                                                   deletable ? "R" : "S");
        ui->clear();
        const int shown = wb()->cxGrid1->visibleRowCount();
        // the second upload is refused for its token, and the database cannot give the token again
        QString refused;
        ui->onYield = [&](int n) {
            if (n != shown + 2) return;
            refused = wb()->dsDoc->asString("nr_doc");
            if (!deletable) keepMarksOf({refused});
            asAdmin("alter table oauth2_client rename to oauth2_client_ascuns");
            const bool b2b = wb()->dsDoc->asBool("da_nu_persoana_juridica");
            sb->script(naxtest::Sandbox::Token, b2b ? "/prod/FCTEL/rest/upload" : "/prod/FCTEL/rest/uploadb2c", 401,
                       "{}", "application/json");
        };
        wb()->ButtonTrimiteXmlFactTot->click();
        ui->onYield = nullptr;
        asAdmin("alter table oauth2_client_ascuns rename to oauth2_client");
        ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
        ASSERT_FALSE(refused.isEmpty());
        const QString line = lineOf("nrFact=" + refused + ", err=");
        EXPECT_TRUE(line.contains("oauth2_client")) << line.toStdString();
        EXPECT_EQ(receivedCounts().value(refused), 1);  // answered 401: the authority took nothing
        EXPECT_EQ(recordOf(refused, "index_incarcare"), "<null>");
        if (deletable) {
            EXPECT_EQ(marks(refused), 0);
            EXPECT_FALSE(line.contains("Marcajul")) << line.toStdString();
        } else {
            EXPECT_EQ(marks(refused), 1);
            EXPECT_TRUE(line.contains("ramane")) << line.toStdString();
            EXPECT_TRUE(line.contains("marcaj blocat")) << line.toStdString();
        }
        asAdmin("drop trigger if exists pastreaza_marcaj on anaf_e_fact_in_curs");
    }
}
