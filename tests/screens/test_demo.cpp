// The demo as ./run-demo sets it up: the demo company and central databases,
// the sandbox started with --demo on a state folder, the stored addresses
// pointed at it by db/demo/local-addresses, and the real screens in token
// mode. ctest runs this program with TZ=UTC, a machine set to UTC.

#include "data_module.h"
#include "fake_ui.h"
#include "fakes.h"
#include "nax_settings.h"
#include "sandbox.h"
#include "testdb.h"
#include "u_dmCon.h"
#include "u_fCredentialeApiRefresh.h"
#include "u_fPreluareMesajeSPV.h"
#include "u_fProcAnaf.h"
#include "u_fFacturi.h"
#include "u_fProcUtile.h"
#include "u_feFactApi.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

// readable failures
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '"' << l.join("\", \"").toStdString() << '"'; }

namespace {

// Runs a command line tool; its error output when it fails.
QString runTool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return program + " failed: " + QString::fromUtf8(p.readAll());
    return {};
}

QStringList sqlFiles(const QString& dir)
{
    QStringList out;
    for (const QString& f : QDir(dir).entryList({"*.sql"}, QDir::Files, QDir::Name)) out << dir + "/" + f;
    return out;
}

const QString kDemoInbox = "msg_id in ('3000000101', '3000000102', '3000000103', '3000000104', '3000000105')";

}  // namespace

class DemoTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<naxtest::TestDb> company, central;
    std::unique_ptr<naxtest::Sandbox> sb;
    std::unique_ptr<TdmCon> dm;
    std::unique_ptr<TfProcAnaf> pa;
    std::unique_ptr<naxtest::FakeUi> ui;
    std::unique_ptr<TfeFactApi> wb;
    std::unique_ptr<TfPreluareMesajeSPV> spv;

    static void SetUpTestSuite()
    {
        naxtest::ensureApplication("test_demo");
    }

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        company = std::make_unique<naxtest::TestDb>();
        // a central database of its own, filled by the files the demo's is made of
        central = std::make_unique<naxtest::TestDb>(QStringLiteral("template0"));
        QStringList args{"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", central->host(), "-p",
                         QString::number(central->port()), "-U", "postgres", "-d", central->name(),
                         "--single-transaction", "-c", "set role nax"};
        for (const QString& f : sqlFiles(naxtest::sourceDir() + "/db/central") +
                                    sqlFiles(naxtest::sourceDir() + "/db/demo/central"))
            args << "-f" << f;
        ASSERT_EQ(runTool("psql", args), "");

        startSandbox();
        ASSERT_FALSE(HasFatalFailure());
        dm = naxtest::makeDataModule(*company);
        dm->conNaxGen->server = central->host();
        dm->conNaxGen->port = central->port();
        dm->conNaxGen->database = central->name();
        dm->conNaxGen->password = naxtest::dbPassword();
        dm->glEuCuiNum = "12345674";
        pa = std::make_unique<TfProcAnaf>();
        fProcAnaf = pa.get();
        ui = std::make_unique<naxtest::FakeUi>();
        wb = std::make_unique<TfeFactApi>();
        feFactApi = wb.get();
        spv = std::make_unique<TfPreluareMesajeSPV>();
        fPreluareMesajeSPV = spv.get();
        spv->CheckBoxUseAPI->setChecked(true);
        ASSERT_TRUE(dm->glUseAnafAPI);
    }

    void TearDown() override
    {
        fPreluareMesajeSPV = nullptr;
        spv.reset();
        feFactApi = nullptr;
        wb.reset();
        ui.reset();
        fProcAnaf = nullptr;
        pa.reset();
        dmCon = nullptr;
        dm.reset();
        sb.reset();
        company.reset();
        central.reset();
    }

    // What ./run-demo does at each start: the sandbox on the demo's state
    // folder, the stored addresses pointed at it, the program's settings.
    void startSandbox()
    {
        sb.reset();
        const QString state = dir.path() + "/sandbox";
        sb = std::make_unique<naxtest::Sandbox>(state, QStringList{"--demo"});
        ASSERT_EQ(runTool(naxtest::sourceDir() + "/db/demo/local-addresses",
                          {central->host(), QString::number(central->port()), central->name(), company->name(),
                           "--callback", sb->callbackUrl(), "--lookup", sb->lookupUrl()}),
                  "");
        sb->pointProgramHere();
        qputenv("NAX_CERT_DIR", (state + "/clients").toUtf8());
        qputenv("NAX_CERT_PASSWORD", "");
        qputenv("NAX_COMMON_DATA_DIR", (dir.path() + "/common").toUtf8());
        qputenv("NAX_USER_DATA_DIR", (dir.path() + "/user").toUtf8());
        qputenv("NAX_DB_PASSWORD", naxtest::dbPassword().toUtf8());
        nax::reloadSettings();
    }

    void testToken()
    {
        ui->clear();
        wb->ButtonTesteazaToken->click();
        EXPECT_EQ(ui->errors, QStringList());
        EXPECT_EQ(ui->messages, QStringList{"Server ANAF functional, access token valid"});
    }

    void retrieveInbox()
    {
        ui->clear();
        spv->ButtonPreluareMesajeSPV->click();
        EXPECT_EQ(ui->errors, QStringList());
    }

    // "Transmitere XML" of one invoice of the last week; its new upload index.
    QString send(const QString& nr)
    {
        ui->clear();
        wb->ComboBoxMediu->setEditText("prod");
        wb->ButtonCauta->click();
        auto* g = wb->cxGrid1;
        for (int i = 0; i < g->visibleRowCount(); ++i)
            if (g->valueAt(i, "nr_doc").toString() == nr) g->setCurrentVisibleRow(i);
        if (wb->dsDoc->asString("nr_doc") != nr) return "<not shown: " + nr + ">";
        wb->ButtonTrimiteXmlFact->click();
        EXPECT_EQ(ui->errors, QStringList());
        const QString index = record(nr, "index_incarcare");
        EXPECT_FALSE(index.isEmpty()) << wb->Memo1->toPlainText().toStdString();
        return index;
    }

    QString record(const QString& nr, const char* column)
    {
        return company->scalar(
            QString("select coalesce(%1::text, '') from anaf_e_fact where tip_doc = 'FactCI' and nr_doc = $1")
                .arg(column),
            {nr});
    }

    QString inboxCount() { return company->scalar("select count(*) from anaf_e_fact_msg_toate where " + kDemoInbox); }

    QString obtainToken(bool withCertificate)
    {
        TfCredentialeApiRefresh r;
        r.show();
        r.findChild<QRadioButton*>(withCertificate ? "RadioButtonCuCertificatDigital"
                                                   : "RadioButtonFaraCertificatDigital")
            ->click();
        r.findChild<QPushButton*>("ButtonObtineToken")->click();
        return r.findChild<QPlainTextEdit*>("Memo1")->toPlainText();
    }
};

TEST_F(DemoTest, TokenModeWorksAndTheSandboxRemembersAcrossARestart)
{
    // the demo operator's stored token, and the ones renewal gets from the authority
    testToken();
    EXPECT_EQ(obtainToken(false), "S-a obtinut un nou Token de la ANAF");
    const QString renewed = company->scalar("select at from oauth2_client where emitent = 'NAX'");
    EXPECT_NE(renewed, "demo-access-token");
    testToken();
    // with the certificate: authorization through the stored callback page
    EXPECT_EQ(obtainToken(true), "S-a obtinut un nou Token de la ANAF");
    testToken();

    retrieveInbox();
    EXPECT_EQ(inboxCount(), "5");

    const QString first = send("1001");
    EXPECT_FALSE(first.isEmpty());
    wb->ButtonVerifStatusFact->click();
    EXPECT_EQ(record("1001", "stare"), "in prelucrare");

    // ./run-demo again: a new sandbox process on the same folder
    startSandbox();
    testToken();
    const QString second = send("1008");
    EXPECT_FALSE(second.isEmpty());
    EXPECT_NE(second, first);

    ui->clear();
    wb->ButtonVerifStatusTot->click();
    EXPECT_EQ(ui->errors, QStringList());
    EXPECT_EQ(record("1001", "stare"), "ok");
    EXPECT_EQ(record("1008", "stare"), "in prelucrare");
    // the demo company's earlier uploads keep the states the sandbox knows them by
    EXPECT_EQ(record("1003", "stare"), "nok");
    EXPECT_EQ(record("1004", "stare"), "in prelucrare");

    // the inbox is not offered again; the answer to the first invoice is new and goes to it alone
    retrieveInbox();
    EXPECT_EQ(inboxCount(), "5");
    EXPECT_EQ(company->column("select nr_doc from anaf_e_fact_msg where index_incarcare = $1", {first}),
              QStringList{"1001"});
    EXPECT_EQ(company->scalar("select count(*) from anaf_e_fact_msg where index_incarcare = $1", {second}), "0");
}

TEST_F(DemoTest, AnInvoiceIsPrintedAndMailedThroughTheDemosReportServiceAndMailServer)
{
    // the report service as ./run-demo starts it: TLS with the sandbox's own
    // server certificate, on a port that is not 8080; the mail server with
    // STARTTLS and AUTH, on the same certificate
    const QString ca = QFileInfo(sb->caFile()).absolutePath();
    const naxtest::Pki sandboxPki{ca, ca + "/ca.pem", ca + "/server.pem", ca + "/server.key"};
    naxtest::FakeReportServer report;
    naxtest::FakeReportServer::Options ro;
    ro.pki = &sandboxPki;
    ro.ownPdf = true;
    report.start(ro);
    naxtest::FakeSmtpServer smtp;
    naxtest::FakeSmtpServer::Options so;
    so.plain = so.implicit = false;
    so.pki = &sandboxPki;
    so.authUser = "facturare@alpinsoft.ro";
    so.authPassword = "demo-smtp";
    smtp.start(so);
    ASSERT_EQ(runTool(naxtest::sourceDir() + "/db/demo/local-addresses",
                      {central->host(), QString::number(central->port()), central->name(), company->name(), "--report",
                       report.hostPort(), "--smtp-port", QString::number(smtp.starttlsPort())}),
              "");
    // what the start-up reads: the address from table eu, the protocol by its rule
    dm->glJasIP = company->scalar("select jas_ip from eu");
    dm->glJasProtocol = TdmCon::jasProtocolOf(dm->glJasIP);
    ASSERT_EQ(dm->glJasProtocol, "https");
    dm->glUser = "NAX";
    dm->glUserP = "qiv";
    dm->dsEmitent->setParam("pEmitent", "NAX");
    dm->dsEmitent->setParam("pParola", "qiv");
    dm->dsEmitent->open();

    TfProcUtile pu;
    fProcUtile = &pu;
    TfFacturi list;
    fFacturi = &list;
    list.show();
    ui->clear();
    list.findChild<QPushButton*>("ButtonCauta")->click();
    auto* g = list.grid();
    for (int i = 0; i < g->visibleRowCount(); ++i)
        if (g->valueAt(i, "nr_doc").toString() == "1001") g->setCurrentVisibleRow(i);
    ASSERT_EQ(list.dsDoc->asString("nr_doc"), "1001");

    list.findChild<QPushButton*>("ButtonPrint")->click();
    EXPECT_EQ(ui->errors, QStringList());
    ASSERT_EQ(ui->shellOpens.size(), 1);
    QFile printed(ui->shellOpens[0].target);
    ASSERT_TRUE(printed.open(QIODevice::ReadOnly));
    EXPECT_TRUE(printed.readAll().startsWith("%PDF"));

    list.findChild<QPushButton*>("ButtonTrimiteEmail")->click();
    EXPECT_EQ(ui->errors, QStringList());
    const auto mails = smtp.messages();
    ASSERT_EQ(mails.size(), 1);
    const QJsonArray att = mails[0]["attachments"].toArray();
    ASSERT_EQ(att.size(), 1);
    EXPECT_TRUE(att[0]["filename"].toString().startsWith("Factura_nr_1001_data_"));
    EXPECT_TRUE(QByteArray::fromBase64(att[0]["data_b64"].toString().toLatin1()).startsWith("%PDF"));
    EXPECT_EQ(report.requests().size(), 2);  // one rendering each

    fFacturi = nullptr;
    fProcUtile = nullptr;
}
