// The program's start-up against a real company database and the central
// database on the test server, driven through the real main window offscreen.

#include "fake_ui.h"
#include "index_journal.h"
#include "testdb.h"

#include "nax_application.h"
#include "nax_kit.h"
#include "nax_forms.h"
#include "nax_settings.h"
#include "u_dmCon.h"
#include "u_fMenueFact.h"
#include "nax_ui_desktop.h"

#include "u_fCertifDigitale.h"
#include "u_fCredentialeApi.h"
#include "u_fCredentialeApiRefresh.h"
#include "u_fProcAnaf.h"
#include "u_fArticole.h"
#include "u_fEfactAnaliza.h"
#include "u_fImportAutofacturiDinSPV.h"
#include "u_fImportFacturiClientDinSPV.h"
#include "u_fPreluareMesajeSPV.h"
#include "u_fVizualizareMesajeDinSPV.h"
#include "u_feFact.h"
#include "u_feFactApi.h"
#include "u_feFactClientExport.h"
#include "u_fFacturi.h"
#include "u_fProcUtile.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <zip.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDoubleSpinBox>
#include <QKeySequence>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QFile>
#include <QTemporaryDir>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include <fstream>
#include <iterator>
#include <memory>

using naxtest::FakeUi;

namespace {

// Returns the one application object shared by every test in the process. It is made on the first
// call and never deleted. Every test and fixture calls this first, so Qt widgets and events have
// an application to run under.
nax::app::NaxApplication* application()
{
    // QCoreApplication keeps references to argc and argv for its whole lifetime, so both are
    // static and outlive the object built from them.
    static int argc = 1;
    static char arg0[] = "test_app";
    static char* argv[] = {arg0, nullptr};
    static auto* app = new nax::app::NaxApplication(argc, argv);
    return app;
}

// One value read from the central database.
QString centralScalar(const QString& sql)
{
    // Opens its own connection to nax_gen with the test server's host, port and password.
    // Expectations are then checked against what the central database really holds, not against
    // what the program read from it.
    const QByteArray conninfo = QStringLiteral("host=%1 port=%2 dbname=nax_gen user=nax password=%3")
                                    .arg(naxtest::pgHost()).arg(naxtest::pgPort()).arg(naxtest::dbPassword())
                                    .toUtf8();
    // Each call opens a new connection and closes it before returning, so no state is carried
    // between calls.
    PGconn* c = PQconnectdb(conninfo.constData());
    PGresult* r = PQexec(c, sql.toUtf8().constData());
    // Only the first column of the first row is read. A query that returns no rows gives a null
    // QString.
    const QString out = PQntuples(r) > 0 ? QString::fromUtf8(PQgetvalue(r, 0, 0)) : QString();
    PQclear(r);
    PQfinish(c);
    return out;
}

// A message archive as the authority sends it: the entries given, in memory.
QByteArray makeZip(const QList<QPair<QString, QByteArray>>& entries)
{
    // Builds the archive in a growable memory buffer rather than a file. The finished bytes are
    // then read back out of that same buffer.
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    // zip_close would release the source it writes into. The extra reference keeps src alive so
    // its bytes can still be read after the archive is closed.
    zip_source_keep(src);
    // Holds each entry's bytes until zip_close. The buffer sources are created with a free flag of
    // 0, so they read from this memory when the archive is finally written.
    QList<QByteArray> keep;
    for (const auto& e : entries) {
        keep << e.second;
        zip_source_t* data = zip_source_buffer(za, keep.last().constData(), keep.last().size(), 0);
        // ZIP_FL_OVERWRITE replaces an earlier entry of the same name, so a repeated name leaves
        // the last entry's data.
        zip_file_add(za, e.first.toUtf8().constData(), data, ZIP_FL_OVERWRITE);
    }
    // The entries are compressed and written into src only here. The loop above merely registers
    // them.
    zip_close(za);
    QByteArray out;
    // The whole archive is copied out in 4096-byte chunks until zip_source_read returns 0 (end) or
    // a negative value.
    zip_source_open(src);
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, int(n));
    zip_source_close(src);
    zip_source_free(src);
    return out;
}

// Each test gets a fresh test database and a fresh fake UI that collects the error boxes and log
// lines. The program's forms are global objects that start() recreates and TearDown destroys.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        application();
        // Each test begins with the central database on the real test port, because some tests
        // move it to a dead port.
        setCentralPort(naxtest::pgPort());
        // The test database is made only after the settings are reloaded for this test.
        db = std::make_unique<naxtest::TestDb>();
        fake = std::make_unique<FakeUi>();
    }

    void TearDown() override
    {
        // The order matters: the forms go first, then the fake UI, then the test database they
        // were connected to.
        destroyForms();
        fake.reset();
        db.reset();
    }

    static void setCentralPort(int port)
    {
        // The program reads its central connection and default server from these variables.
        // nax::reloadSettings() is called afterwards so the change takes effect in the running
        // process.
        qputenv("NAX_GEN_HOST", "127.0.0.1");
        qputenv("NAX_GEN_PORT", QByteArray::number(port));
        qputenv("NAX_DB_PASSWORD", naxtest::dbPassword().toUtf8());
        qputenv("NAX_DEFAULT_SERVER", "127.0.0.1");
        nax::reloadSettings();
    }

    // The five-argument command line in the order the program reads it: server, database, port,
    // user, password. The defaults are the operator login that the test database accepts.
    QStringList args(const QString& user = "NAX", const QString& password = "qiv") const
    {
        return {db->host(), db->name(), QString::number(db->port()), user, password};
    }

    // A fresh run: the objects made, the main window shown with this command line.
    void start(const QStringList& commandLine)
    {
        // Every run starts from newly made objects, so state left by an earlier start() in the
        // same test, such as opened datasets, flags or visible screens, cannot leak into this one.
        destroyForms();
        // Clears the errors and log of the previous run, so each check counts only what this
        // start-up reported.
        fake->clear();
        createForms();
        // Start-up runs when the main window is shown. The command line must therefore be set
        // before show(), or the previous or empty one would be used.
        fMenueFact->commandLine = commandLine;
        fMenueFact->show();
        QCoreApplication::processEvents();  // lay the window out
    }

    // The menu's scroll box becomes visible only after a successful login, so the tests use it as
    // the sign that login passed.
    bool menuShown() const { return fMenueFact->ScrollBoxMenu->isVisible(); }

    void addMessage(const QString& created, const QString& id, const QString& index, const QByteArray& zip,
                    const QString& xml = QString())
    {
        // The archive travels as a hex text parameter and is turned back into bytes by decode(). A
        // default xml leaves msg_factura_xml NULL, as the conversion tests rely on (m1 starts NULL
        // and is filled).
        db->exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_index_incarcare, msg_tip, "
                 "msg_zip, msg_factura_xml) values ($1, $2, $3, 'FACTURA PRIMITA', decode($4, 'hex'), $5)",
                 {created, id, index, QString::fromLatin1(zip.toHex()), xml});
    }

    QString storedXml(const QString& id)
    {
        // coalesce makes a NULL column read back as "<null>", so it can be told apart from an
        // empty string.
        return db->scalar("select coalesce(msg_factura_xml, '<null>') from anaf_e_fact_msg_toate where msg_id = $1",
                          {id});
    }

    std::unique_ptr<naxtest::TestDb> db;
    std::unique_ptr<FakeUi> fake;
};

TEST_F(StartupTest, FiveArgumentsLogInAndFillTheRunSettings)
{
    // The default args() are the five arguments, so this is the path where login and the central
    // reads all succeed.
    start(args());

    EXPECT_TRUE(fake->errors.isEmpty()) << fake->log.join('\n').toStdString();
    EXPECT_TRUE(menuShown());
    EXPECT_TRUE(fMenueFact->LabelBazaDate->isVisible());
    EXPECT_EQ(fMenueFact->LabelBazaDate->text(), db->name());
    EXPECT_TRUE(fMenueFact->LabelUser->isVisible());
    EXPECT_EQ(fMenueFact->LabelUser->text(), "NAX");
    // The company's tax code comes from the eu row of the company database and is shown in the
    // footer.
    EXPECT_EQ(fMenueFact->LabelCui->text(), "12345674");

    EXPECT_EQ(dmCon->glServer, db->host());
    EXPECT_EQ(dmCon->glDataBase, db->name());
    EXPECT_EQ(dmCon->glPort, db->port());
    EXPECT_EQ(dmCon->glUser, "NAX");
    EXPECT_EQ(dmCon->glUserP, "qiv");
    // The web-service address is looked up in the central database at start-up. The second check
    // guards against both sides being empty and matching trivially.
    EXPECT_EQ(dmCon->glUrlAnafContribuabili,
              centralScalar("select base_url_serviciu_web from servicii_web_anaf where serviciu_web = 'contribuabili'"));
    EXPECT_FALSE(dmCon->glUrlAnafContribuabili.isEmpty());
    EXPECT_EQ(dmCon->glEuCuiNum, "12345674");
    EXPECT_EQ(dmCon->glJasIP, "127.0.0.1:8080");
    EXPECT_EQ(dmCon->glJasProtocol, "http");
    // NAX has e-invoice grants in the test data, so token mode is on, and the retrieval screen's
    // box is checked to match.
    EXPECT_TRUE(dmCon->glUseAnafAPI);
    EXPECT_TRUE(fPreluareMesajeSPV->CheckBoxUseAPI->isChecked());

    // the operator's row stays open; the central connection was let go
    ASSERT_TRUE(dmCon->dsEmitent->isOpen());
    EXPECT_EQ(dmCon->dsEmitent->asString("emitent"), "NAX");
    // After start-up only the operator's dataset stays open. The central connection and the
    // datasets read from it are closed.
    EXPECT_FALSE(dmCon->conNaxGen->connected());
    EXPECT_FALSE(dmCon->dsEu->isOpen());
    EXPECT_FALSE(dmCon->dsOauth2Emitent->isOpen());
}

TEST_F(StartupTest, AnyOtherArgumentCountTakesAllFiveDefaults)
{
    // Three counts that are not five: none, four (the password dropped) and six (one extra). Each
    // must fall back to the same built-in defaults.
    for (const QStringList& cl : {QStringList{}, args().mid(0, 4), args() << "extra"}) {
        SCOPED_TRACE(cl.size());
        start(cl);
        EXPECT_EQ(dmCon->glServer, "127.0.0.1");
        EXPECT_EQ(dmCon->glDataBase, "nax1");
        EXPECT_EQ(dmCon->glPort, 5432);
        EXPECT_EQ(dmCon->glUser, "NAX");
        EXPECT_EQ(dmCon->glUserP, "qiv");
        // The connection object receives the same defaults, not only the global fields.
        EXPECT_EQ(dmCon->conNax->server, "127.0.0.1");
        EXPECT_EQ(dmCon->conNax->database, "nax1");
        EXPECT_EQ(dmCon->conNax->port, 5432);
    }
}

TEST_F(StartupTest, ThePasswordLeavesTheProgramsCommandLineOnceRead)
{
    // read whole, then its bytes in argv overwritten; with another count nothing is touched
    char a0[] = "nax", a1[] = "srv", a2[] = "nax1", a3[] = "5432", a4[] = "NAX", a5[] = "s3cret", a6[] = "x";
    char* five[] = {a0, a1, a2, a3, a4, a5, nullptr};
    // argc counts argv[0], so an argc of 6 means exactly five arguments. They are returned without
    // the program name.
    EXPECT_EQ(nax::app::takeCommandLine(6, five), QStringList({"srv", "nax1", "5432", "NAX", "s3cret"}));
    // sizeof a5 is 7 ("s3cret" plus its terminator), so every byte of the password, the terminator
    // included, must be zero after the call.
    EXPECT_EQ(QByteArray(a5, sizeof a5), QByteArray(sizeof a5, '\0'));
    // Only the password is wiped; the user name just before it stays readable.
    EXPECT_EQ(QByteArray(a4), "NAX");
    char b5[] = "s3cret";
    char* six[] = {a0, a1, a2, a3, a4, b5, a6, nullptr};
    // With an argc of 7 the six arguments are returned, but the password slot is left as it was.
    EXPECT_EQ(nax::app::takeCommandLine(7, six).size(), 6);
    EXPECT_EQ(QByteArray(b5), "s3cret");

    // the running program, as ps sees it
    const QString secret = QStringLiteral("Parola-Operator-35");
    // The real program must log in with this password, so the operator row is given it first.
    db->exec("update emitent set operator_parola = $1 where emitent = 'NAX'", {secret});
    QProcess nax;
    // NAX_PROGRAM is the path to the built program, passed as a string literal. The password goes
    // in as the fifth argument like any other.
    nax.start(QStringLiteral(NAX_PROGRAM), args("NAX", secret));
    ASSERT_TRUE(nax.waitForStarted());
    // it connects to the company database named on its command line only after reading it
    while (db->scalar("select count(*) from pg_stat_activity where datname = $1 and application_name = 'Torvel'",
                      {db->name()}) == "0")
        ASSERT_FALSE(nax.waitForFinished(50)) << nax.readAllStandardError().toStdString();
    // On Linux /proc/<pid>/cmdline holds the process's current argv, NUL-separated. That is what
    // ps shows.
    std::ifstream in("/proc/" + std::to_string(nax.processId()) + "/cmdline", std::ios::binary);
    const QByteArray cmdline = QByteArray::fromStdString(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    // Database, port and user stay in place and in order, so only the password's bytes were
    // touched.
    EXPECT_TRUE(cmdline.contains(db->name().toUtf8() + '\0' + QByteArray::number(db->port()) + '\0' + "NAX"))
        << cmdline.toStdString();
    EXPECT_FALSE(cmdline.contains(secret.toUtf8()));
    nax.kill();
    nax.waitForFinished();
}

TEST_F(StartupTest, PortWithATrailingLetterStopsBeforeAnyConnection)
{
    QStringList cl = args();
    // For example, a port of 5432 becomes "5432x". The trailing letter must make the whole value
    // invalid rather than being ignored.
    cl[2] = QString::number(db->port()) + "x";
    start(cl);

    ASSERT_EQ(fake->errors.size(), 1);
    // The error quotes the exact bad text, so the operator sees which argument was wrong.
    EXPECT_TRUE(fake->errors[0].contains(cl[2])) << fake->errors[0].toStdString();
    EXPECT_FALSE(menuShown());
    EXPECT_FALSE(fMenueFact->LabelBazaDate->isVisible());
    EXPECT_FALSE(fMenueFact->LabelUser->isVisible());
    EXPECT_FALSE(dmCon->conNax->connected());
    EXPECT_FALSE(dmCon->dsEmitent->isOpen());
    // Server and database were already taken when the port failed. Port stays 0, and user and
    // password are never read, so parsing stops at the first bad argument.
    EXPECT_EQ(dmCon->glServer, db->host());
    EXPECT_EQ(dmCon->glDataBase, db->name());
    EXPECT_EQ(dmCon->glPort, 0);
    EXPECT_TRUE(dmCon->glUser.isEmpty());
    EXPECT_TRUE(dmCon->glUserP.isEmpty());
}

TEST_F(StartupTest, RefusedLoginsKeepTheMenuHidden)
{
    struct Case {
        QString user, password;
    };
    // Refused cases: password in the wrong case, a trailing space, user in lower case, and an
    // unknown user. Login compares exactly, so none of these near matches pass.
    for (const Case& c : {Case{"NAX", "QIV"}, Case{"NAX", "qiv "}, Case{"nax", "qiv"}, Case{"NIMENI", "x"}}) {
        SCOPED_TRACE((c.user + "/" + c.password).toStdString());
        start(args(c.user, c.password));
        EXPECT_EQ(fake->errors, QStringList{"User, password eronate."});
        EXPECT_FALSE(menuShown());
        EXPECT_FALSE(fMenueFact->LabelUser->isVisible());
        // The values given are still kept in the run settings, although login failed.
        EXPECT_EQ(dmCon->glUser, c.user);
        EXPECT_EQ(dmCon->glUserP, c.password);
        // Token mode is decided only after a successful login, so it stays off.
        EXPECT_FALSE(dmCon->glUseAnafAPI);
    }
}

TEST_F(StartupTest, AFailedCompanyConnectionIsToldInRomanianWithTheDriversTextAfter)
{
    const QString rightPassword = naxtest::dbPassword(), wrongPassword = QStringLiteral("Parola-Gresita-47");
    struct Case {
        const char* what;
        // -1 changes no argument. That case breaks the role password through the environment
        // instead.
        int arg;  // the command-line argument changed
        QString value;
        QString rolePassword;  // empty: the right one
        QString sentence, original;
    };
    const Case cases[] = {
        {"refused port", 2, "1", {}, "Serverul de baze de date 127.0.0.1 nu accepta conexiuni pe portul 1:",
         "Connection refused"},
        {"wrong password", -1, {}, wrongPassword,
         "Serverul de baze de date 127.0.0.1 nu a acceptat parola rolului \"nax\"",
         "password authentication failed for user \"nax\""},
        {"missing database", 1, "nu_exista_baza", {},
         QStringLiteral("Baza de date \"nu_exista_baza\" nu exista pe serverul 127.0.0.1, portul %1.").arg(db->port()),
         "database \"nu_exista_baza\" does not exist"},
        {"missing host name", 0, "nu-exista.invalid", {},
         "Numele serverului de baze de date nu-exista.invalid nu a fost gasit:",
         "could not translate host name \"nu-exista.invalid\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set on every turn, so a case using the right password does not inherit the wrong one
        // from an earlier case.
        qputenv("NAX_DB_PASSWORD", (c.rolePassword.isEmpty() ? rightPassword : c.rolePassword).toUtf8());
        nax::reloadSettings();
        QStringList cl = args();
        // For example, arg 2 with "1" gives the port 1, where nothing listens, and the driver
        // reports "Connection refused".
        if (c.arg >= 0) cl[c.arg] = c.value;
        start(cl);

        ASSERT_EQ(fake->errors.size(), 1);
        const QString shown = fake->errors[0];
        EXPECT_TRUE(shown.startsWith(c.sentence)) << shown.toStdString();
        // A result above 0 means the details marker exists and does not open the message, so the
        // Romanian sentence comes first.
        const qsizetype details = shown.indexOf("\nDetalii: ");
        EXPECT_GT(details, 0) << shown.toStdString();
        // The driver's own text must appear after the marker, never before it or instead of the
        // sentence.
        EXPECT_GT(shown.indexOf(c.original), details) << shown.toStdString();
        EXPECT_FALSE(shown.contains(wrongPassword));  // the password tried is never told
        // the main window stays, with its header and footer only
        EXPECT_TRUE(fMenueFact->isVisible());
        EXPECT_FALSE(menuShown());
        EXPECT_FALSE(fMenueFact->LabelBazaDate->isVisible());
        EXPECT_FALSE(fMenueFact->LabelUser->isVisible());
        EXPECT_FALSE(dmCon->conNax->connected());
    }
}

TEST_F(StartupTest, CentralDatabaseUnreachableLeavesTheMenuAndSkipsTheRest)
{
    // A message waiting for conversion is added first, to show that the conversion, which needs
    // the central data, is skipped when that database is down.
    addMessage("202501010800", "c1", "5001", makeZip({{"5001.xml", "<Invoice/>"}}));
    // Port 1 makes the central connection fail while the company database still works.
    setCentralPort(1);  // nothing listens there
    start(args());

    ASSERT_EQ(fake->errors.size(), 1);
    EXPECT_FALSE(fake->errors[0].isEmpty());
    // Login to the company database has already succeeded, so the menu is shown despite the one
    // error.
    EXPECT_TRUE(menuShown());
    EXPECT_TRUE(fMenueFact->LabelBazaDate->isVisible());
    EXPECT_EQ(dmCon->glUser, "NAX");
    // Everything read from the central database stays empty: the address, the tax code, the report
    // server, its protocol and token mode.
    EXPECT_FALSE(dmCon->glUseAnafAPI);
    EXPECT_FALSE(fPreluareMesajeSPV->CheckBoxUseAPI->isChecked());
    EXPECT_TRUE(dmCon->glUrlAnafContribuabili.isEmpty());
    EXPECT_TRUE(dmCon->glEuCuiNum.isEmpty());
    EXPECT_TRUE(dmCon->glJasIP.isEmpty());
    EXPECT_TRUE(dmCon->glJasProtocol.isEmpty());
    EXPECT_TRUE(fMenueFact->LabelCui->text().isEmpty());
    EXPECT_EQ(storedXml("c1"), "<null>");  // no conversion
    EXPECT_TRUE(dmCon->dsEmitent->isOpen());

    // the menu works all the same
    fMenueFact->ButtonArticole->click();
    EXPECT_TRUE(fArticole->isVisible());
}

TEST_F(StartupTest, ReportProtocolFollowsTheReportServerAddress)
{
    struct Case {
        const char* jasIp;  // nullptr: NULL
        const char* protocol;
    };
    // The protocol is "http" only in the two cases whose port is 8080, with or without a path
    // after it. Another port, no port, an empty value and NULL all give "https".
    const Case cases[] = {{"127.0.0.1:8080", "http"}, {"rapoarte.local:8080/jasper", "http"},
                          {"rapoarte.local:8443", "https"}, {"rapoarte.local", "https"},
                          {"", "https"}, {nullptr, "https"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jasIp ? c.jasIp : "NULL");
        db->exec("update eu set jas_ip = $1", {c.jasIp ? QString::fromUtf8(c.jasIp) : QString()});
        start(args());
        EXPECT_TRUE(fake->errors.isEmpty());
        EXPECT_EQ(dmCon->glJasIP, c.jasIp ? QString::fromUtf8(c.jasIp) : QString());
        EXPECT_EQ(dmCon->glJasProtocol, c.protocol);
    }

    // a company row with blanks and the RO prefix gives the digits alone; no row gives empty values
    db->exec("update eu set cod_cci = ' ro 1234 5674 ', jas_ip = 'x:8080'");
    start(args());
    EXPECT_EQ(dmCon->glEuCuiNum, "12345674");
    // With no company row, start-up still succeeds without an error. Its values are empty and the
    // protocol falls back to "https".
    db->exec("delete from eu");
    start(args());
    EXPECT_TRUE(fake->errors.isEmpty());
    EXPECT_TRUE(dmCon->glEuCuiNum.isEmpty());
    EXPECT_TRUE(dmCon->glJasIP.isEmpty());
    EXPECT_EQ(dmCon->glJasProtocol, "https");
}

TEST_F(StartupTest, TokenModeFollowsTheOperatorsEInvoiceGrant)
{
    // Gives NAX a second e-invoice grant, so the first case checks that two grants still mean
    // token mode rather than an error.
    db->exec("insert into oauth2_client_serviciu_em (emitent, serviciu, cid) values ('NAX', 'eFact', 'alt-client')");
    struct Case {
        QString user, password;
        bool tokenMode;
    };
    const Case cases[] = {{"NAX", "qiv", true},        // two e-invoice grants
                          {"OPER3", "oper3", false},   // only e-Transport
                          {"OPER2", "oper2", false},   // none
                          {"OPER4", "oper4", true}};   // a grant naming a missing client
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user.toStdString());
        start(args(c.user, c.password));
        EXPECT_TRUE(fake->errors.isEmpty()) << fake->log.join('\n').toStdString();
        EXPECT_EQ(dmCon->glUseAnafAPI, c.tokenMode);
        EXPECT_EQ(fPreluareMesajeSPV->CheckBoxUseAPI->isChecked(), c.tokenMode);
    }

    // the operator's box switches the whole run
    fPreluareMesajeSPV->CheckBoxUseAPI->click();
    EXPECT_FALSE(dmCon->glUseAnafAPI);
    fPreluareMesajeSPV->CheckBoxUseAPI->click();
    EXPECT_TRUE(dmCon->glUseAnafAPI);
    // setChecked without a click also changes the flag, so the flag follows the box's state, not
    // only the operator's clicks.
    fPreluareMesajeSPV->CheckBoxUseAPI->setChecked(false);
    EXPECT_FALSE(dmCon->glUseAnafAPI);
}

TEST_F(StartupTest, MessageArchivesGiveTheirInvoiceXml)
{
    // Romanian letters check that the invoice is stored as UTF-8 text, byte for byte.
    const QByteArray invoice = QStringLiteral("<Invoice>Factură ăîșț</Invoice>").toUtf8();
    // The invoice is the entry named after the upload index plus ".xml", e.g. "5001.xml" for index
    // 5001. The signature entry beside it is ignored.
    const QByteArray archive = makeZip({{"5001.xml", invoice}, {"semnatura_5001.xml", "<Signature/>"}});
    addMessage("202501010800", "m1", "5001", archive);
    addMessage("202501010900", "m2", "5002", makeZip({{"semnatura_5002.xml", "<Signature/>"}}));  // no invoice
    // Bytes that are not an archive at all must leave the row NULL without an error box.
    addMessage("202501011000", "m3", "5003", "nu este arhiva");
    // Only an entry at the archive's top level counts; the same name inside a folder does not.
    addMessage("202501011100", "m4", "5004", makeZip({{"dosar/5004.xml", "<Invoice/>"}}));  // inside a folder
    // A row that already has XML is not touched, even when its archive holds different content.
    addMessage("202501011200", "m5", "5005", makeZip({{"5005.xml", "<Nou/>"}}), "<Vechi/>");  // already has it
    // m6 comes after three unreadable rows, so they do not stop the pass.
    addMessage("202501011300", "m6", "5006", makeZip({{"5006.xml", "<Invoice>6</Invoice>"}}));

    start(args());
    EXPECT_TRUE(fake->errors.isEmpty()) << fake->log.join('\n').toStdString();
    EXPECT_EQ(storedXml("m1"), QString::fromUtf8(invoice));
    EXPECT_EQ(storedXml("m2"), "<null>");
    EXPECT_EQ(storedXml("m3"), "<null>");
    EXPECT_EQ(storedXml("m4"), "<null>");
    EXPECT_EQ(storedXml("m5"), "<Vechi/>");
    EXPECT_EQ(storedXml("m6"), "<Invoice>6</Invoice>");
    // The dataset used to find rows without XML is closed once the conversion is done.
    EXPECT_FALSE(dmCon->dsAnafEfactMsgToate_xml_null->isOpen());
    // the archive itself is left as it was
    EXPECT_EQ(db->scalar("select encode(msg_zip, 'hex') from anaf_e_fact_msg_toate where msg_id = 'm1'"),
              QString::fromLatin1(archive.toHex()));

    // the unreadable rows are tried again at the next start, once their archive holds the invoice
    db->exec("update anaf_e_fact_msg_toate set msg_zip = decode($1, 'hex') where msg_id = 'm2'",
             {QString::fromLatin1(makeZip({{"5002.XML", "<Invoice>2</Invoice>"}}).toHex())});
    start(args());
    EXPECT_TRUE(fake->errors.isEmpty());
    EXPECT_EQ(storedXml("m2"), "<Invoice>2</Invoice>");
    EXPECT_EQ(storedXml("m3"), "<null>");
}

TEST_F(StartupTest, AWriteRefusedTwiceEndsTheConversionWithTheDatabasesMessage)
{
    db->admin();
    // The trigger refuses every update of r2 with a message naming the row, so the error box can
    // be checked for the database's own words.
    db->exec("create function t_refuz() returns trigger language plpgsql as $$ begin "
             "raise exception 'scriere refuzata pentru %', new.msg_id; end $$");
    db->exec("create trigger refuz before update on anaf_e_fact_msg_toate for each row "
             "when (new.msg_id = 'r2') execute function t_refuz()");
    addMessage("202502010800", "r1", "7001", makeZip({{"7001.xml", "<A/>"}}));
    addMessage("202502010900", "r2", "7002", makeZip({{"7002.xml", "<B/>"}}));
    addMessage("202502011000", "r3", "7003", makeZip({{"7003.xml", "<C/>"}}));

    // r1, r2 and r3 are converted in turn. r2 is refused on both attempts, so the conversion ends
    // there and its one error box carries the database's text.
    start(args());
    ASSERT_EQ(fake->errors.size(), 1);
    EXPECT_TRUE(fake->errors[0].contains("scriere refuzata pentru r2")) << fake->errors[0].toStdString();
    EXPECT_EQ(storedXml("r1"), "<A/>");
    EXPECT_EQ(storedXml("r2"), "<null>");
    // r3 left NULL shows that the pass stops at the twice-refused row rather than skipping it.
    EXPECT_EQ(storedXml("r3"), "<null>");  // the conversion ended at r2
    // The failed conversion does not undo the login; the menu is still shown.
    EXPECT_TRUE(menuShown());
    EXPECT_FALSE(dmCon->dsAnafEfactMsgToate_xml_null->isOpen());

    // a single refusal is overcome by the second attempt, also on the last row
    db->exec("drop trigger refuz on anaf_e_fact_msg_toate");
    // The sequence counts the trigger's calls: only the first update of r3 is refused, and the
    // retry succeeds. This checks that the retry also happens on the last row.
    db->exec("create sequence refuz_o_data");
    db->exec("create function t_refuz_o_data() returns trigger language plpgsql as $$ begin "
             "if nextval('refuz_o_data') = 1 then raise exception 'refuzat o data'; end if; return new; end $$");
    db->exec("create trigger refuz before update on anaf_e_fact_msg_toate for each row "
             "when (new.msg_id = 'r3') execute function t_refuz_o_data()");
    start(args());
    EXPECT_TRUE(fake->errors.isEmpty()) << fake->log.join('\n').toStdString();
    // r2 is converted on this start now that its refusal is gone, and r3 passes on its second
    // attempt.
    EXPECT_EQ(storedXml("r2"), "<B/>");
    EXPECT_EQ(storedXml("r3"), "<C/>");
}

TEST_F(StartupTest, AllObjectsExistOnceInOrderHidden)
{
    // Called without start(), so the objects are made but never shown. The list gives them in
    // creation order.
    const QList<QObject*> objects = createForms();
    const QStringList expected = {
        "TfMenueFact", "TdmCon", "TfeFact", "TfProcAnaf", "TfCertifDigitale", "TfFacturi", "TfProcUtile",
        "TfArticole", "TfGenCPV", "TfGenNC", "TfeFactApi", "TfCredentialeApi", "TfCredentialeApiRefresh",
        "TfDocEfact", "TfAdresaLivrare", "TfeFactClientExport", "TfEfactAnaliza", "TfImportFacturiClientDinSPV",
        "TfPreluareMesajeSPV", "TfFacturaClient", "TfVizualizareMesajeDinSPV", "TfeFactTrimiteMesaj",
        "TfRetransmitereXML", "TfImportAutofacturiDinSPV", "TfPartenerArticolCpv"};
    QStringList classes;
    for (QObject* o : objects) {
        classes << o->metaObject()->className();
        // each object is named after its instance, and its window title says the same
        const QString instance = QString::fromLatin1(o->metaObject()->className()).mid(1);
        EXPECT_EQ(o->objectName(), instance);
        if (auto* w = qobject_cast<QWidget*>(o)) {
            EXPECT_FALSE(w->isVisible()) << instance.toStdString();
            EXPECT_TRUE(w->isWindow()) << instance.toStdString();
            // fProcAnaf and fProcUtile are the two objects whose window title is not their
            // instance name.
            if (instance != "fProcAnaf" && instance != "fProcUtile")
                EXPECT_EQ(w->windowTitle(), instance);
        }
    }
    EXPECT_EQ(classes, expected);
    EXPECT_EQ(objects[0], fMenueFact);
    EXPECT_EQ(objects[1], dmCon);
    // Index 3 is the fourth name in the expected list and index 18 the nineteenth, so the globals
    // point at exactly the objects in the list.
    EXPECT_EQ(objects[3], fProcAnaf);
    EXPECT_EQ(objects[18], fPreluareMesajeSPV);
    // A second call returns the same objects, so calling it while they exist makes nothing new.
    EXPECT_EQ(createForms(), objects);  // nothing is made twice

    // the pick lists and the reply form are modal dialogs
    for (const char* name : {"fGenCPV", "fGenNC", "feFactTrimiteMesaj", "fPartenerArticolCpv"})
        EXPECT_NE(qobject_cast<QDialog*>(objects[expected.indexOf(QString("T") + name)]), nullptr) << name;

    // the box of the SPV retrieval screen is off in its definition
    auto* box = fPreluareMesajeSPV->findChild<QCheckBox*>("CheckBoxUseAPI");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "foloseste API ANAF");
    // Unchecked here, while the login test finds it checked after start-up, so the check comes
    // from start-up's token mode, not from the form.
    EXPECT_FALSE(box->isChecked());
}

TEST_F(StartupTest, EachMenuButtonShowsItsScreen)
{
    start(args());
    ASSERT_TRUE(fake->errors.isEmpty()) << fake->log.join('\n').toStdString();
    // Every screen already exists as a hidden top-level window, so a count unchanged after the
    // clicks shows that no button makes a new window.
    const int windowsBefore = QApplication::topLevelWidgets().size();

    struct Case {
        const char* button;
        const char* caption;
        QWidget* screen;
    };
    const Case cases[] = {
        {"ButtonPreluareMesajeDinSPV", "Preluare mesaje din SPV", fPreluareMesajeSPV},
        {"beFactApi", "Factura electronica API", feFactApi},
        {"beFact", "Factura electronica", feFact},
        {"ButtonVizualizareMesajDinSPV", "Vizualizare mesaje din SPV", fVizualizareMesajeDinSPV},
        {"ButtonImportautofactSPV", "Import autofacturi din SPV", fImportAutofacturiDinSPV},
        {"ButtonImportFactCDinSPV", "Import facturi client din SPV", fImportFacturiClientDinSPV},
        {"ButtonExportZipXml", "Export ZIP/XML", feFactClientExport},
        {"ButtonAnalizaEfactTrimise", "Analiza eFact trimise", fEfactAnaliza},
        {"ButtonFacturi", "Facturi (trimite e-mail)", fFacturi},
        {"ButtonArticole", "Articole", fArticole},
        {"ButtonCertifDigitale", "Certificate Digitale", fCertifDigitale},
        {"ButtonCredentialeAPI", "Generare credentiale API", fCredentialeApi},
        {"ButtonReinnoireCredentialeApi", "Reinnoire credentiale API", fCredentialeApiRefresh},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        auto* button = fMenueFact->findChild<QPushButton*>(c.button);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), c.caption);
        EXPECT_TRUE(button->isVisible());
        EXPECT_FALSE(c.screen->isVisible());
        button->click();
        EXPECT_TRUE(c.screen->isVisible());
        // The screens open modeless, so several stay open beside the menu.
        EXPECT_FALSE(c.screen->isModal());
        // a second click brings the open screen forward; nothing new is made
        button->click();
        EXPECT_TRUE(c.screen->isVisible());
    }
    // After the clicks, the messages screen is set to the client side and the analysis screen to
    // sent invoices.
    EXPECT_EQ(fVizualizareMesajeDinSPV->msgClFurn, "Cl");
    EXPECT_EQ(fEfactAnaliza->vMsgTip, "FACTURA TRIMISA");
    // No menu button shows these two objects; they stay hidden.
    EXPECT_FALSE(fProcAnaf->isVisible());
    EXPECT_FALSE(fProcUtile->isVisible());
    EXPECT_TRUE(fMenueFact->isVisible());
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore);
    EXPECT_TRUE(fake->errors.isEmpty());

    // closing a screen hides it; the menu shows the same object again
    QWidget* before = fArticole;
    fArticole->close();
    EXPECT_FALSE(fArticole->isVisible());
    fMenueFact->ButtonArticole->click();
    // Closing only hides the window: the global still points at the same object, and the menu
    // shows it again.
    EXPECT_EQ(fArticole, before);
    EXPECT_TRUE(fArticole->isVisible());
}

TEST_F(StartupTest, MainWindowLayoutAfterLogin)
{
    start(args());
    ASSERT_TRUE(fake->errors.isEmpty());
    EXPECT_EQ(fMenueFact->windowTitle(), "fMenueFact");
    auto* title = fMenueFact->findChild<QLabel*>("LabelTitlu");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "r-Izeroru Zerevir");
    EXPECT_TRUE(title->font().bold());
    auto* version = fMenueFact->findChild<QLabel*>("LabelVersiune");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->text(), "v. 2025.04.03");
    for (QLabel* l : {fMenueFact->LabelBazaDate, fMenueFact->LabelCui, fMenueFact->LabelUser})
        EXPECT_TRUE(l->font().bold());

    // left column top to bottom; the right column beside its lower part
    const auto pos = [](QWidget* w) { return w->mapTo(fMenueFact, QPoint(0, 0)); };
    QList<QPushButton*> left = {fMenueFact->ButtonPreluareMesajeDinSPV, fMenueFact->beFactApi, fMenueFact->beFact,
                                fMenueFact->ButtonVizualizareMesajDinSPV, fMenueFact->ButtonImportautofactSPV,
                                fMenueFact->ButtonImportFactCDinSPV, fMenueFact->ButtonExportZipXml,
                                fMenueFact->ButtonAnalizaEfactTrimise, fMenueFact->ButtonFacturi,
                                fMenueFact->ButtonArticole};
    QList<QPushButton*> right = {fMenueFact->ButtonCertifDigitale, fMenueFact->ButtonCredentialeAPI,
                                 fMenueFact->ButtonReinnoireCredentialeApi};
    for (int i = 1; i < left.size(); ++i) {
        EXPECT_EQ(pos(left[i]).x(), pos(left[0]).x());
        EXPECT_GT(pos(left[i]).y(), pos(left[i - 1]).y());
    }
    for (int i = 0; i < right.size(); ++i) {
        // Greater than x + width - 1 means it starts at or beyond the left button's right edge, so
        // the columns do not overlap.
        EXPECT_GT(pos(right[i]).x(), pos(left[0]).x() + left[0]->width() - 1);
        // The right column is aligned with the last three left buttons. With ten left and three
        // right, right[0] sits at left[7] (ButtonAnalizaEfactTrimise) and right[2] at left[9]
        // (ButtonArticole).
        EXPECT_EQ(pos(right[i]).y(), pos(left[left.size() - right.size() + i]).y());
    }
    EXPECT_LT(pos(title).y(), pos(left[0]).y());
    EXPECT_GT(pos(version).y(), pos(left.last()).y());

    // a picture of the window for the record (offscreen)
    const QString path = QDir(QCoreApplication::applicationDirPath()).filePath("fMenueFact.png");
    // grab() renders the window without a screen. The picture is saved next to the test binary.
    EXPECT_TRUE(fMenueFact->grab().save(path));
}

// --- the last net: no exception crosses the event loop

class Thrower : public QObject {
public:
    bool standard = true;
    bool event(QEvent* e) override
    {
        // Only QEvent::User throws. Every other event goes on to QObject, so the object behaves
        // normally otherwise.
        if (e->type() == QEvent::User) {
            // standard picks between a std::exception carrying a message and a plain int, which
            // has no message to show.
            if (standard) throw std::runtime_error(QStringLiteral("eroare în handler").toStdString());
            throw 42;
        }
        return QObject::event(e);
    }
};

TEST(Application, AnExceptionLeavingAHandlerIsShownAndTheProgramGoesOn)
{
    application();
    FakeUi fake;
    Thrower t;
    QEvent sent(QEvent::User);
    // The exception is caught before it leaves Qt's event delivery: its text is shown and the
    // event counts as not handled.
    EXPECT_FALSE(QCoreApplication::sendEvent(&t, &sent));
    // The same for an event posted and delivered by the event loop, not sent directly.
    QCoreApplication::postEvent(&t, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    t.standard = false;
    QCoreApplication::postEvent(&t, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    // Three throws give three boxes. The int has no text, so the generic Romanian message is shown
    // for it.
    EXPECT_EQ(fake.errors, (QStringList{"eroare în handler", "eroare în handler", "Eroare necunoscuta."}));

    // and a widget's handler reached through a mouse click, connected as every screen connects
    // its handlers: the box shows before the exception could reach Qt's own frames
    QPushButton b("x");
    b.resize(80, 30);
    b.show();
    // guarded wraps the handler so its exception becomes an error box at the connection itself,
    // before unwinding through QPushButton's click code.
    QObject::connect(&b, &QPushButton::clicked, &b,
                     nax::kit::guarded(&b, [] { throw std::runtime_error("din buton"); }));
    const QPointF at(10, 10);
    // Press and release are sent directly, so the click and its throw happen synchronously within
    // these two calls, without the window system.
    QMouseEvent press(QEvent::MouseButtonPress, at, b.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, b.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(&b, &press);
    QCoreApplication::sendEvent(&b, &release);
    EXPECT_EQ(fake.lastError(), "din buton");
    // The three boxes from the events plus the one from the button.
    EXPECT_EQ(fake.errors.size(), 4);
}

TEST(Application, DesktopBoxes)
{
    application();
    using nax::ui::Button;
    using nax::ui::DesktopDialogs;
    struct Case {
        const char *in, *out;
    };
    // A final period is added unless the text already ends in '.', '!', ')' or '"'. For example,
    // "cod 12" becomes "cod 12." while "Gata." is kept. Empty text stays empty.
    for (const Case& c : {Case{"Nu sunt facturi de exportat", "Nu sunt facturi de exportat."},
                          Case{"Gata.", "Gata."}, Case{"Atentie!", "Atentie!"}, Case{"Eroare (x)", "Eroare (x)"},
                          Case{"citat \"x\"", "citat \"x\""}, Case{"cod 12", "cod 12."}, Case{"", ""}})
        EXPECT_EQ(nax::ui::errorBoxText(c.in), c.out) << c.in;

    std::unique_ptr<QMessageBox> err(DesktopDialogs::makeErrorBox(nullptr, "Nu merge"));
    EXPECT_EQ(err->icon(), QMessageBox::Critical);
    // The error box applies the same period rule: "Nu merge" is shown as "Nu merge.".
    EXPECT_EQ(err->text(), "Nu merge.");
    EXPECT_EQ(err->standardButtons(), QMessageBox::Ok);
    EXPECT_EQ(err->windowTitle(), QCoreApplication::applicationName());

    std::unique_ptr<QMessageBox> q(
        DesktopDialogs::makeQuestionBox(nullptr, "Continuati?", {Button::Yes, Button::Cancel}, Button::Cancel));
    EXPECT_EQ(q->icon(), QMessageBox::NoIcon);
    EXPECT_EQ(q->standardButtons(), QMessageBox::Yes | QMessageBox::Cancel);
    // With Cancel among the buttons and given as default, both Enter and Escape lead to Cancel.
    EXPECT_EQ(q->defaultButton(), q->button(QMessageBox::Cancel));
    EXPECT_EQ(q->escapeButton(), q->button(QMessageBox::Cancel));

    std::unique_ptr<QMessageBox> yn(
        DesktopDialogs::makeQuestionBox(nullptr, "Da sau nu?", {Button::Yes, Button::No}, Button::Yes));
    EXPECT_EQ(yn->defaultButton(), yn->button(QMessageBox::Yes));
    // Here Yes is the default, but Escape goes to No, so pressing Escape never answers yes.
    EXPECT_EQ(yn->escapeButton(), yn->button(QMessageBox::No));
}

TEST(Application, BoxesShowWhatTheyQuoteAsCharacters)
{
    application();
    using nax::ui::Button;
    using nax::ui::DesktopDialogs;
    // a maintenance page quoted in a list answer, a database error, a mail server's answer
    const QString page = "Eroare 503: <html><h1>Service Unavailable</h1><a href=\"https://x.test/\">aici</a></html>";
    // The three kinds of box all receive text containing HTML markup.
    std::unique_ptr<QMessageBox> boxes[] = {
        std::unique_ptr<QMessageBox>(DesktopDialogs::makeErrorBox(nullptr, page)),
        std::unique_ptr<QMessageBox>(DesktopDialogs::makeMessageBox(nullptr, page)),
        std::unique_ptr<QMessageBox>(
            DesktopDialogs::makeQuestionBox(nullptr, page, {Button::Yes, Button::Cancel}, Button::Yes)),
    };
    for (const auto& box : boxes) {
        box->show();
        // qt_msgbox_label is the object name of QMessageBox's own text label.
        auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        // startsWith rather than equality, because the box may append punctuation; for example,
        // the error box's text ends in '>', not in one of the kept endings.
        EXPECT_TRUE(label->text().startsWith(page)) << label->text().toStdString();
        box->hide();
    }
    nax::kit::LastFileLabel last;
    last.setPath("/tmp/<b>raspuns</b>.xml");
    // A file path containing markup is also shown as plain characters in the last-file label.
    EXPECT_EQ(last.textFormat(), Qt::PlainText);
}

TEST(Application, QtsOwnTextsAreRomanianWhateverTheLanguage)
{
    // Qt has no Romanian texts of its own: without LANG, or under any, these are ours
    application();
    using nax::ui::Button;
    std::unique_ptr<QMessageBox> q(nax::ui::DesktopDialogs::makeQuestionBox(
        nullptr, "Continuati?", {Button::Yes, Button::No, Button::Cancel, Button::Ok}, Button::Yes));
    q->show();
    EXPECT_EQ(q->button(QMessageBox::Yes)->text(), "&Da");
    EXPECT_EQ(q->button(QMessageBox::No)->text(), "&Nu");
    EXPECT_EQ(q->button(QMessageBox::Cancel)->text(), "Anulare");
    EXPECT_EQ(q->button(QMessageBox::Ok)->text(), "OK");

    // the editors' context menu, in a line and in a memo
    QLineEdit line("text");
    QPlainTextEdit memo("text");
    // Both editors build their menu from Qt's standard actions, so the same seven Romanian entries
    // must appear in the same order.
    for (QMenu* menu : {line.createStandardContextMenu(), memo.createStandardContextMenu()}) {
        QStringList texts;
        for (QAction* a : menu->actions())
            if (!a->isSeparator()) texts << a->text().section('\t', 0, 0);
        EXPECT_EQ(texts.join('|').toStdString(),
                  "Des&facere|&Refacere|&Decupare|&Copiere|&Lipire|&Stergere|Selec&tare tot");
        delete menu;
    }

    // Qt's own file dialog: labels and buttons
    QFileDialog dlg(nullptr, "Salvare fisier", QDir::tempPath());
    dlg.setOption(QFileDialog::DontUseNativeDialog);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    QStringList labels;
    for (QLabel* l : dlg.findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains("&Nume fisier:")) << labels.join('|').toStdString();
    EXPECT_TRUE(labels.contains("Fisiere de tipul:")) << labels.join('|').toStdString();
    auto* buttons = dlg.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QStringList texts;
    for (QAbstractButton* b : buttons->buttons()) texts << b->text();
    EXPECT_TRUE(texts.contains("&Salveaza")) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains("Anulare")) << texts.join('|').toStdString();
}

// The texts of the context menu that a right click at `at` on `editor` opens,
// as the menu shows them (without their shortcut keys).
QStringList contextMenuTexts(QWidget* editor, QPoint at)
{
    QStringList texts;
    bool seen = false;
    // A spin box's context menu runs its own event loop, so the click below would not return while
    // the menu is open. The timer fires inside that loop, reads the menu and closes it.
    QTimer look;  // the spin boxes' menu runs its own loop until it closes
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // seen makes sure that only the first menu is read and closed, even if the timer fires
        // again.
        if (!menu || seen) return;
        seen = true;
        for (QAction* a : menu->actions())
            if (!a->isSeparator()) texts << a->text().section('\t', 0, 0);
        menu->close();
    });
    look.start();
    QWidget* top = editor->window();
    // The click goes through the window handle at the editor's point mapped into the window, as a
    // real right click would.
    QTest::mouseClick(top->windowHandle(), Qt::RightButton, {}, editor->mapTo(top, at));
    // Waits at most 1000 × 5 ms, about five seconds. If no menu appears, the list comes back
    // empty.
    for (int i = 0; i < 1000 && !seen; ++i) QTest::qWait(5);
    return texts;
}

TEST(Application, EveryContextMenuActionHasItsOwnWordAndLetter)
{
    application();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* line = new QLineEdit("12,50");
    auto* combo = new QComboBox;
    combo->setEditable(true);
    combo->addItem("prod");
    auto* memo = new QPlainTextEdit("text");
    auto* date = new QDateEdit(QDate(2025, 3, 14));
    auto* stamp = new QDateTimeEdit(QDateTime(QDate(2025, 3, 14), QTime(10, 0)));
    auto* number = new QDoubleSpinBox;
    number->setValue(12.5);
    for (QWidget* w : std::initializer_list<QWidget*>{line, combo, memo, date, stamp, number}) layout->addWidget(w);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    const QStringList editing = {"Undo", "Redo", "Cut", "Copy", "Paste", "Delete", "Select All"};
    const QStringList stepping = editing + QStringList{"Step up", "Step down"};
    const struct {
        const char* what;
        QWidget* editor;
        QStringList actions;  // what each entry does, in the menu's order
    } menus[] = {
        {"line", line, editing},
        {"editable list", combo->lineEdit(), editing},
        {"memo", memo->viewport(), editing},
        {"date", date, stepping},
        {"date and time", stamp, stepping},
        {"number", number, stepping},
    };
    // each word on screen and the one thing it does, the dialogs' buttons among them
    QHash<QString, QString> meaning;
    const auto says = [&](const QString& text, const QString& action) {
        const QString word = QString(text).remove('&');
        // value(word, action) returns the action itself for a word not yet seen, so the first use
        // always passes. A later use of the same word for a different action fails.
        EXPECT_EQ(meaning.value(word, action).toStdString(), action.toStdString()) << word.toStdString();
        meaning.insert(word, action);
    };
    const auto oneLetterEach = [&](const QStringList& texts, const QStringList& actions) {
        ASSERT_EQ(texts.size(), actions.size()) << texts.join('|').toStdString();
        QSet<QKeySequence> letters;
        for (int i = 0; i < texts.size(); ++i) {
            // The mnemonic is the key after '&'. For example, "&Copiere" gives Alt+C, and no other
            // entry in the same menu may take C.
            const QKeySequence letter = QKeySequence::mnemonic(texts[i]);
            EXPECT_FALSE(letter.isEmpty()) << texts[i].toStdString() << " has no letter";
            // Only a non-empty letter is checked for repeats, so an entry without a letter is
            // reported once, not twice.
            EXPECT_FALSE(!letter.isEmpty() && letters.contains(letter)) << texts[i].toStdString() << " repeats a letter";
            letters.insert(letter);
            says(texts[i], actions[i]);
        }
    };
    for (const auto& m : menus) {
        SCOPED_TRACE(m.what);
        oneLetterEach(contextMenuTexts(m.editor, m.editor->rect().center()), m.actions);
    }
    // the file dialog's menu on a file (shown by Qt's own dialog, as under a desktop without its own)
    QFileDialog files;
    files.setOption(QFileDialog::DontUseNativeDialog);
    QStringList fileMenu;
    // Qt names these actions in its own file dialog. They make up the menu shown on a file.
    for (const char* name : {"qt_rename_action", "qt_delete_action", "qt_show_hidden_action", "qt_new_folder_action"}) {
        auto* a = files.findChild<QAction*>(name);
        ASSERT_NE(a, nullptr) << name;
        fileMenu << a->text();
    }
    {
        SCOPED_TRACE("file dialog");
        oneLetterEach(fileMenu, {"Rename", "Delete", "Show hidden files", "New folder"});
    }
    using B = QDialogButtonBox;
    const std::pair<B::StandardButton, const char*> buttons[] = {
        {B::Ok, "Ok"},         {B::Cancel, "Cancel"}, {B::Close, "Close"}, {B::Discard, "Discard"},
        {B::Abort, "Abort"},   {B::Retry, "Retry"},   {B::Ignore, "Ignore"}, {B::Reset, "Reset"},
        {B::Yes, "Yes"},       {B::No, "No"},         {B::Apply, "Apply"}, {B::Help, "Help"},
    };
    B box;
    // The dialog buttons only join the word map, without the letter check, so a button's word
    // cannot mean another action in any menu.
    for (const auto& [button, action] : buttons) says(box.addButton(button)->text(), action);
}

}  // namespace

TEST_F(StartupTest, IndexesKeptOnDiskAreRecordedAtStartUp)
{
    QTemporaryDir userDir;
    // The journal is kept under the user data directory, so it is pointed at an empty temporary
    // directory.
    qputenv("NAX_USER_DATA_DIR", userDir.path().toUtf8());
    nax::reloadSettings();
    // The destructor runs on every way out, a failed ASSERT included. It restores the variable and
    // settings before the temporary directory is removed, since objects are destroyed in reverse
    // order.
    struct Restore {
        ~Restore()
        {
            qunsetenv("NAX_USER_DATA_DIR");
            nax::reloadSettings();
        }
    } restore;
    // an upload of 1001 accepted while the database could not take its index, its mark still there
    const QString markStart = db->scalar(
        "insert into anaf_e_fact_in_curs (data_doc, tip_doc, nr_doc, mediu, emitent) "
        "select data_doc, tip_doc, nr_doc, 'prod', 'NAX' from doc where nr_doc = '1001' returning data_start::text");
    nax::anaf::KeptIndex kept;
    kept.server = db->host();
    kept.port = db->port();
    kept.database = db->name();
    kept.dataDoc = QDate::fromString(db->scalar("select data_doc::text from doc where nr_doc = '1001'"), Qt::ISODate);
    kept.tipDoc = "FactCI";
    kept.nrDoc = "1001";
    kept.dataIncarcare = "202612130101";
    kept.index = "5009999999";
    kept.markStart = markStart;
    // keepIndex writes the entry into the journal on disk and returns an empty string on success.
    ASSERT_EQ(nax::anaf::keepIndex(kept), "");
    // one of another company database stays for it
    nax::anaf::KeptIndex other = kept;
    other.database = "alta_firma";
    ASSERT_EQ(nax::anaf::keepIndex(other), "");

    start(args());
    EXPECT_TRUE(fake->errors.isEmpty()) << fake->log.join('\n').toStdString();
    // The kept index and upload time reach the invoice's row, and the in-progress mark is removed.
    EXPECT_EQ(db->scalar("select index_incarcare || ' ' || data_incarcare from anaf_e_fact where nr_doc = '1001'"),
              "5009999999 202612130101");
    EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact_in_curs"), "0");
    QFile journal(nax::anaf::indexJournalPath());
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    const QByteArray left = journal.readAll();
    // One line remains, the other company's entry, so the journal holds each entry on one line.
    EXPECT_EQ(left.count('\n'), 1);
    EXPECT_TRUE(left.contains("\"database\":\"alta_firma\""));
}
