// The invoice list driven through its buttons, against the fake report and
// SMTP servers and the demo company database.

#include "delivery_fixture.h"

#include "nax_grid.h"
#include "nax_kit.h"
#include "wait_probe.h"

#include <QComboBox>
#include <QDateEdit>
#include <QDomDocument>
#include <QJsonArray>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>

// Drives the invoice list screen with one report fake and one SMTP fake per test; the SMTP fake
// requires the shared login and refuses recipients matching ^nobody@.
class FacturiTest : public DeliveryTest {
protected:
    naxtest::FakeReportServer report;
    naxtest::FakeSmtpServer smtp;
    // Published through the global fFacturi for as long as it exists.
    std::unique_ptr<TfFacturi> screen;
    // the screen's controls, found by their names
    struct Controls {
        QDateEdit* cxDateEditCautaDoc;
        QPushButton *ButtonCauta, *ButtonPrint, *ButtonTrimiteEmail, *Button1;
        QComboBox* cxComboBoxRapTipizat;
        QLineEdit* EditEmailAdr;
        nax::kit::LogMemo* Memo1;
    } controls{};
    // Short alias, so test bodies read c->ButtonCauta rather than controls.ButtonCauta.
    Controls* c = &controls;
    // Same format the screen puts in the mailed file name, e.g. 2025-03-31 gives
    // Factura_nr_1001_data_2025-03-31.
    QString date1001;  // yyyy-MM-dd of invoice FactCI 1001

    void SetUp() override
    {
        DeliveryTest::SetUp();
        report.start();
        useReport(report);
        naxtest::FakeSmtpServer::Options o;
        o.authUser = kSmtpUser;
        o.authPassword = kSmtpPassword;
        o.refuseRcpt = "^nobody@";
        smtp.start(o);
        // The client is told that logical port 587 goes to the fake's STARTTLS listener and 465 to
        // its implicit-TLS listener, so the port stored for the issuer selects the TLS mode.
        pu->ScSMTPClient1.connectTo = {smtp.connectTo(587, smtp.starttlsPort()),
                                       smtp.connectTo(465, smtp.implicitPort())};

        db->exec("update emitent set em_outgoing_email_server = '127.0.0.1', em_outgoing_email_port = 587, "
                 "em_outgoing_email_secure = true, em_outgoing_email_user = $1, em_outgoing_email_psw = $2 "
                 "where emitent = 'NAX'",
                 {kSmtpUser, kSmtpPassword});
        date1001 = db->scalar("select to_char(data_doc, 'YYYY-MM-DD') from doc where tip_doc = 'FactCI' and nr_doc = '1001'");
        // the login leaves the operator's row open
        dm->dsEmitent->setParam("pEmitent", "NAX");
        dm->dsEmitent->setParam("pParola", "qiv");
        dm->dsEmitent->open();
        // Built last, after the issuer row and the mail settings are in place.
        newScreen();
    }

    void TearDown() override
    {
        // Cleared before the screen is destroyed; the base class then releases the utilities, the
        // data module and the database.
        fFacturi = nullptr;
        screen.reset();
        DeliveryTest::TearDown();
    }

    void newScreen()
    {
        // Kept null while the old screen is replaced, because the assignment below destroys the
        // old screen only after the new one is built.
        fFacturi = nullptr;
        screen = std::make_unique<TfFacturi>();
        fFacturi = screen.get();
        // The first argument is a null pointer used only for its type, which picks the findChild
        // type; a name that is not found is recorded as a failure and returned as null.
        auto find = [this](auto* type, const char* name) {
            auto* w = screen->findChild<std::remove_pointer_t<decltype(type)>*>(name);
            EXPECT_NE(w, nullptr) << name;
            return w;
        };
        controls.cxDateEditCautaDoc = find((QDateEdit*)nullptr, "cxDateEditCautaDoc");
        controls.ButtonCauta = find((QPushButton*)nullptr, "ButtonCauta");
        controls.ButtonPrint = find((QPushButton*)nullptr, "ButtonPrint");
        controls.ButtonTrimiteEmail = find((QPushButton*)nullptr, "ButtonTrimiteEmail");
        controls.Button1 = find((QPushButton*)nullptr, "Button1");
        controls.cxComboBoxRapTipizat = find((QComboBox*)nullptr, "cxComboBoxRapTipizat");
        controls.EditEmailAdr = find((QLineEdit*)nullptr, "EditEmailAdr");
        controls.Memo1 = find((nax::kit::LogMemo*)nullptr, "Memo1");
        // The report-name test hides and re-shows the screen to make it fill the report names
        // again.
        screen->show();
    }

    void search() { c->ButtonCauta->click(); }

    void select(const QString& nr)
    {
        auto* g = screen->grid();
        for (int i = 0; i < g->visibleRowCount(); ++i) {
            if (g->valueAt(i, "nr_doc").toString() == nr) {
                g->setCurrentVisibleRow(i);
                return;
            }
        }
        // FAIL returns only from this helper, so the calling test goes on with whatever row was
        // current.
        FAIL() << "invoice not listed: " << nr.toStdString();
    }

    QStringList memo() const { return c->Memo1->lines(); }
    // Counts every logged sending, whatever the document.
    int emailRows() { return db->scalar("select count(*) from doc_email").toInt(); }
};

// Mails invoice 1001 under the default report name and checks the render request, the stored PDF,
// the SMTP session, the log row and the refreshed list.
TEST_F(FacturiTest, MailingAnInvoiceRendersSendsAndLogsIt)
{
    // the report names of the invoice types, discontinued ones left out, first selected
    QStringList items;
    for (int i = 0; i < c->cxComboBoxRapTipizat->count(); ++i) items << c->cxComboBoxRapTipizat->itemText(i);
    EXPECT_EQ(items, QStringList({"factura_client", "factura_export"}));
    EXPECT_EQ(c->cxComboBoxRapTipizat->currentText(), "factura_client");
    // The search date starts 100 days before today.
    EXPECT_EQ(c->cxDateEditCautaDoc->date(), QDate::currentDate().addDays(-100));

    search();
    select("1001");
    // Selecting the row fills the address field, here with the partner's address.
    EXPECT_EQ(c->EditEmailAdr->text(), "facturi@clientro.ro");
    c->ButtonTrimiteEmail->click();
    // ASSERT ends the test here, so the later checks never run against a refused send.
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();

    const QString name = "Factura_nr_1001_data_" + date1001;
    EXPECT_EQ(memo(), QStringList({"Se transmite documentul: " + name, "OK"}));

    // rendered with the document's key and marked printed, written, not opened
    ASSERT_EQ(report.requests().size(), 1);
    QDomDocument req;
    ASSERT_TRUE(req.setContent(report.requests()[0].body, true));
    const QDomElement params = req.elementsByTagName("paramsCall").at(0).toElement();
    // The date goes out as noon UTC of the document day, e.g. 2025-03-31T12:00:00Z.
    EXPECT_EQ(params.firstChildElement("dataDoc").text(), date1001 + "T12:00:00Z");
    EXPECT_EQ(params.firstChildElement("marcheazaListare").text(), "true");
    EXPECT_EQ(params.firstChildElement("nrDoc").text(), "1001");
    EXPECT_EQ(params.firstChildElement("tipDoc").text(), "FactCI");
    EXPECT_EQ(req.elementsByTagName("reportName").at(0).toElement().text(), "factura_client");
    // Mailing stores the rendered bytes in the user data directory but, unlike Print, opens
    // nothing.
    EXPECT_EQ(readFile(appData() + "/" + name + ".pdf"), report.pdf());
    EXPECT_TRUE(ui->shellOpens.isEmpty());

    const auto msgs = smtp.messages();
    ASSERT_EQ(msgs.size(), 1);
    const QJsonObject m = msgs[0];
    // Port 587 from the issuer row was routed to the STARTTLS listener.
    EXPECT_EQ(m["tls"].toString(), "starttls");
    EXPECT_EQ(m["auth_user"].toString(), kSmtpUser);
    EXPECT_EQ(m["mail_from"].toString(), QString("FROM:<%1>").arg(kSmtpUser));
    EXPECT_EQ(m["rcpt_to"].toArray().at(0).toString(), "TO:<facturi@clientro.ro>");
    EXPECT_EQ(m["headers"].toObject()["Subject"].toString(), "Trimitere factura email");
    // CRLF from the wire is folded and the ends trimmed before the comparison with the configured
    // body.
    EXPECT_EQ(m["body"].toString().replace("\r\n", "\n").trimmed(),
              db->scalar("select text_body_mail_fact_ci from config_nax"));
    const QJsonArray att = m["attachments"].toArray();
    ASSERT_EQ(att.size(), 1);
    EXPECT_EQ(att[0]["filename"].toString(), name + ".pdf");
    EXPECT_EQ(QByteArray::fromBase64(att[0]["data_b64"].toString().toLatin1()), report.pdf());

    EXPECT_EQ(db->scalar("select count(*) from doc_email where tip_doc = 'FactCI' and nr_doc = '1001' "
                         "and data_doc = $1 and emitent = 'NAX' and email_adr = 'facturi@clientro.ro'",
                         {date1001}),
              "1");
    // the list shows the sending on the same invoice
    EXPECT_EQ(screen->dsDoc->asString("nr_doc"), "1001");
    EXPECT_EQ(screen->dsDoc->asString("ultim_email_adr"), "facturi@clientro.ro");
    EXPECT_FALSE(screen->dsDoc->isNull("data_ultim_email"));
    for (const QString& l : memo()) EXPECT_FALSE(l.contains(kSmtpPassword));

    // Button1 empties the memo; the failure test relies on this between cases.
    c->Button1->click();
    EXPECT_TRUE(memo().isEmpty());
}

// Both fakes stall, and the probe checks that the screen keeps drawing while it waits and that
// presses made meanwhile start neither a second render nor a second mail.
TEST_F(FacturiTest, SlowReportAndMailServersLeaveTheWindowDrawingAndTakeNoPress)
{
    naxtest::FakeReportServer::Options ro;
    ro.mode = "stall";
    ro.delay = 1;
    naxtest::FakeReportServer slowReport;
    slowReport.start(ro);
    useReport(slowReport);
    naxtest::FakeSmtpServer::Options so;
    so.authUser = kSmtpUser;
    so.authPassword = kSmtpPassword;
    so.stall = 1;
    naxtest::FakeSmtpServer slowMail;
    slowMail.start(so);
    // Only the 587 route is given, so the send must reach the slow fake's STARTTLS listener.
    pu->ScSMTPClient1.connectTo = {slowMail.connectTo(587, slowMail.starttlsPort())};

    search();
    select("1001");
    // Stage one waits for the report while no mail connection exists yet; stage two waits for the
    // SMTP connection.
    naxtest::WaitProbe probe(screen.get(), c->ButtonTrimiteEmail,
                             {[&] { return slowReport.requests().size() == 1 && slowMail.connections().isEmpty(); },
                              [&] { return slowMail.connections().size() == 1; }});
    probe.click();
    for (const auto& s : probe.stages) EXPECT_TRUE(naxtest::waitedDrawing(s));
    EXPECT_EQ(probe.stages[0].wait, 1);
    EXPECT_EQ(probe.stages[1].wait, 2);
    // rendered and sent once, in that order, whatever was pressed meanwhile
    EXPECT_EQ(memo(), QStringList({"Se transmite documentul: Factura_nr_1001_data_" + date1001, "OK"}));
    EXPECT_EQ(slowReport.requests().size(), 1);
    EXPECT_EQ(slowMail.connections().size(), 1);
    EXPECT_EQ(slowMail.messages().size(), 1);
    EXPECT_EQ(emailRows(), 1);
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
}

// With no configured body and no SMTP user the mail still goes out: the body falls back to a text
// naming the file, the sender to the issuer's own address, and no login is attempted.
TEST_F(FacturiTest, DefaultBodyAndSenderWithoutSmtpUser)
{
    naxtest::FakeSmtpServer open;  // a relay that asks for no login
    naxtest::FakeSmtpServer::Options o;
    // With the plain and STARTTLS options off, the send is routed to the implicit listener through
    // port 465.
    o.plain = o.starttls = false;
    open.start(o);
    pu->ScSMTPClient1.connectTo = {open.connectTo(465, open.implicitPort())};
    db->exec("update config_nax set text_body_mail_fact_ci = null");
    db->exec("update emitent set em_outgoing_email_port = 465, em_outgoing_email_user = null where emitent = 'NAX'");

    search();
    select("1001");
    c->ButtonTrimiteEmail->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // value(1) yields an empty string when the memo is short, so the assertion fails with the memo
    // printed instead of indexing past the end.
    ASSERT_EQ(memo().value(1), "OK") << memo().join("\n").toStdString();
    const QJsonObject m = open.messages().value(0);
    EXPECT_EQ(m["tls"].toString(), "implicit");
    // A null auth_user means the client never logged in.
    EXPECT_TRUE(m["auth_user"].isNull());
    EXPECT_EQ(m["mail_from"].toString(), "FROM:<facturare@alpinsoft.ro>");  // em_email_adr
    EXPECT_EQ(m["body"].toString().trimmed(),
              "Factura se gaseste in fisierul atasat - Factura_nr_1001_data_" + date1001);
}

// Each refusal must come as a UI error before any render, connection, log row or memo line; the
// checks after the last section cover all four.
TEST_F(FacturiTest, GuardsRefuseBeforeAnythingHappens)
{
    // before any search
    c->ButtonTrimiteEmail->click();
    c->ButtonPrint->click();
    // One message per button, in click order.
    EXPECT_EQ(ui->errors, QStringList({"Apasati butonul cauta.", "Apasati butonul cauta."}));

    // partner without an address
    ui->clear();
    // The errors were cleared just before, so this section compares only its own.
    db->exec("update partener set email_adr = null where partener = 'CLIENT RO SRL'");
    search();
    select("1001");
    c->ButtonTrimiteEmail->click();
    EXPECT_EQ(ui->errors, QStringList{"Nu aveti completata adresa de e-mail la partener."});

    // the invoice disappeared after it was chosen: nothing else may be mailed in its place
    ui->clear();
    db->exec("update partener set email_adr = 'facturi@clientro.ro' where partener = 'CLIENT RO SRL'");
    // No new search follows, so the grid still lists 1001 while its database row is deleted.
    select("1001");
    db->exec("delete from doc where tip_doc = 'FactCI' and nr_doc = '1001'");
    c->ButtonTrimiteEmail->click();
    EXPECT_EQ(ui->errors, QStringList{"Apasati butonul cauta."});

    // no report names: the combo stays empty and the mail is refused
    ui->clear();
    db->exec("delete from raport_tipizate");
    // A new screen is built so that its combo is filled from the emptied table.
    newScreen();
    EXPECT_EQ(c->cxComboBoxRapTipizat->count(), 0);
    search();
    // Invoice 1002 is used because 1001 was deleted above.
    select("1002");
    c->ButtonTrimiteEmail->click();
    EXPECT_EQ(ui->errors, QStringList{"Nu aveti niciun tipizat pentru raport!"});

    EXPECT_TRUE(memo().isEmpty());
    EXPECT_TRUE(report.requests().isEmpty());
    EXPECT_TRUE(smtp.connections().isEmpty());
    EXPECT_EQ(emailRows(), 0);

    // "Print" checks nothing more and sends the empty report name
    c->ButtonPrint->click();
    // Still only the one error from the mail attempt: Print adds none.
    ASSERT_TRUE(ui->errors.size() == 1) << ui->errors.join("\n").toStdString();
    ASSERT_EQ(report.requests().size(), 1);
    QDomDocument req;
    ASSERT_TRUE(req.setContent(report.requests()[0].body, true));
    const QDomNodeList rn = req.elementsByTagName("reportName");
    ASSERT_EQ(rn.size(), 1);
    EXPECT_EQ(rn.at(0).toElement().text(), "");
}

TEST_F(FacturiTest, SendingFailuresEndInTheMemoAndLogNothing)
{
    // Each case breaks one setting; connected tells whether the client reached the SMTP fake
    // before failing.
    struct Case {
        const char* setup;
        QStringList tail;  // memo lines after "Eroare"
        bool connected;
    } cases[] = {
        {"update partener set email_adr = 'nobody@clientro.ro' where partener = 'CLIENT RO SRL'", {}, true},
        {"update partener set email_adr = '' where partener = 'CLIENT RO SRL'",
         {"Lipseste destinatarul e-mail-ului"}, false},
        {"update config_nax set text_body_mail_fact_ci = ''", {"Lipseste textul e-mail-ului"}, false},
        {"update emitent set em_outgoing_email_server = null, em_outgoing_email_port = null where emitent = 'NAX'",
         {"Lipseste denumire serviciu SMTP", "Lipseste portul de iesire pentru serviciul SMTP"}, false},
    };
    // One search serves every case; each case reselects the row after the memo is cleared.
    search();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.setup);
        db->exec(k.setup);
        // Clearing first keeps each case's lines apart from the previous case's.
        c->Button1->click();
        select("1001");
        c->ButtonTrimiteEmail->click();
        ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
        const QStringList lines = memo();
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines[0], "Se transmite documentul: Factura_nr_1001_data_" + date1001);
        EXPECT_EQ(lines[1], "Eroare");
        if (k.connected) {
            // Ten lines: the two header lines, Conectat, the server error, then HOST, PORT, SSL,
            // USER, FROM and DESTINATION, so PORT sits at index 5 and DESTINATION at 9.
            ASSERT_EQ(lines.size(), 10) << lines.join("\n").toStdString();
            EXPECT_EQ(lines[2], "Conectat");
            EXPECT_TRUE(lines[3].startsWith("ERROR: "));
            EXPECT_EQ(lines[5], "ERROR: PORT 587");
            // SSL shows -1 for a send with the secure flag set; the mail tests show 0 without it.
            EXPECT_EQ(lines[6], "ERROR: SSL  -1");
            EXPECT_EQ(lines[9], "ERROR: DESTINATION nobody@clientro.ro");
        } else {
            // Without a connection, the tail holds only the validation messages.
            EXPECT_EQ(lines.mid(2), k.tail);
        }
        for (const QString& l : lines) EXPECT_FALSE(l.contains(kSmtpPassword));
        // restore what the case changed
        db->exec("update partener set email_adr = 'facturi@clientro.ro' where partener = 'CLIENT RO SRL'");
        // The body is set to a fixed non-empty text so the later cases pass the body check.
        db->exec("update emitent set em_outgoing_email_server = '127.0.0.1', em_outgoing_email_port = 587 "
                 "where emitent = 'NAX'");
        db->exec("update config_nax set text_body_mail_fact_ci = 'Factura atasata.'");
    }
    // the PDF was rendered every time, but nothing was sent or logged
    EXPECT_EQ(report.requests().size(), 4);
    EXPECT_TRUE(smtp.messages().isEmpty());
    EXPECT_EQ(emailRows(), 0);
}

TEST_F(FacturiTest, AReportFaultStopsTheMailBeforeAnythingIsSent)
{
    // The fake answers with a fault carrying this message, and the screen shows it as its error.
    report.setMode("fault", "Raport inexistent: factura_client");
    search();
    select("1001");
    c->ButtonTrimiteEmail->click();
    EXPECT_EQ(ui->errors, QStringList{"Raport inexistent: factura_client"});
    EXPECT_TRUE(memo().isEmpty());
    EXPECT_TRUE(smtp.connections().isEmpty());
    EXPECT_EQ(emailRows(), 0);
    // A failed render leaves no PDF behind.
    EXPECT_FALSE(QFile::exists(appData() + "/Factura_nr_1001_data_" + date1001 + ".pdf"));
}

TEST_F(FacturiTest, PrintRendersOpensAndRereadsTheList)
{
    search();
    select("1002");
    const QString date1002 =
        db->scalar("select to_char(data_doc, 'YYYY-MM-DD') from doc where tip_doc = 'FactCI' and nr_doc = '1002'");
    // a change made meanwhile shows after the click
    db->exec("insert into doc_email (data_doc, tip_doc, nr_doc, emitent, email_adr) "
             "values ($1, 'FactCI', '1002', 'OPER2', 'alt@clientro.ro')",
             {date1002});
    c->ButtonPrint->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // Print puts the date first, Factura_<date>_nr_1002, while the mailed name puts the number
    // first.
    const QString path = appData() + "/Factura_" + date1002 + "_nr_1002.pdf";
    EXPECT_EQ(readFile(path), report.pdf());
    // Print hands the file to the shell once, with the open verb.
    ASSERT_EQ(ui->shellOpens.size(), 1);
    EXPECT_EQ(ui->shellOpens[0].target, path);
    EXPECT_EQ(ui->shellOpens[0].verb, "open");
    EXPECT_EQ(screen->dsDoc->asString("nr_doc"), "1002");
    // The row inserted before the click shows up, so Print reread the list and kept 1002 current.
    EXPECT_EQ(screen->dsDoc->asString("ultim_email_adr"), "alt@clientro.ro");
}

// The report service fake, as the demo starts it, renders a document of its own:
// what "Print" stores opens as a one-page PDF naming the invoice.
TEST_F(FacturiTest, PrintWithTheFakesOwnRenderingStoresAPdfThatOpens)
{
    naxtest::FakeReportServer::Options o;
    o.ownPdf = true;
    // The fake is restarted with its own rendering, and useReport is called again in case its
    // address changed.
    report.start(o);
    useReport(report);
    search();
    select("1002");
    c->ButtonPrint->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    const QString date1002 =
        db->scalar("select to_char(data_doc, 'YYYY-MM-DD') from doc where tip_doc = 'FactCI' and nr_doc = '1002'");
    const QString path = appData() + "/Factura_" + date1002 + "_nr_1002.pdf";
    ASSERT_EQ(ui->shellOpens.size(), 1);
    EXPECT_EQ(ui->shellOpens[0].target, path);

    // Runs a tool and returns its standard output. On a 30 s timeout, a crash or a non-zero exit
    // it returns a text naming the tool with its error output, so the comparisons below print why
    // they failed.
    const auto tool = [](const QString& program, const QStringList& args) {
        QProcess p;
        p.start(program, args);
        if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return QString("<%1 failed: %2>").arg(program, QString::fromUtf8(p.readAllStandardError()));
        return QString::fromUtf8(p.readAllStandardOutput());
    };
    QTemporaryDir out;
    // At 30 dpi as PNG, a one-page PDF yields page-1.png and nothing on standard output.
    EXPECT_EQ(tool("pdftoppm", {"-r", "30", "-png", path, out.path() + "/page"}).toStdString(), "");
    EXPECT_EQ(QDir(out.path()).entryList({"page*.png"}, QDir::Files).join(",").toStdString(), "page-1.png");
    // The dash sends the extracted text to standard output.
    const QString text = tool("pdftotext", {path, "-"});
    EXPECT_TRUE(text.contains("FactCI nr. 1002")) << text.toStdString();
    EXPECT_TRUE(text.contains(date1002)) << text.toStdString();
}

TEST_F(FacturiTest, ReportNamesAreFilledOnceAndAgainAfterAnUnknownText)
{
    // Picks the second name, so a refill that reset the choice would show.
    c->cxComboBoxRapTipizat->setCurrentIndex(1);
    db->exec("insert into raport_tipizate (tipizat, r_java_service) values ('FactCI', 'a_first')");
    screen->hide();
    screen->show();
    // The inserted row is not listed: a known current text keeps the list as first filled.
    EXPECT_EQ(c->cxComboBoxRapTipizat->currentText(), "factura_export");  // kept
    EXPECT_EQ(c->cxComboBoxRapTipizat->count(), 2);

    c->cxComboBoxRapTipizat->setEditText("typed by hand");
    screen->hide();
    screen->show();
    // Text outside the list makes the next show fill the list again, now with the inserted row,
    // which becomes current.
    EXPECT_EQ(c->cxComboBoxRapTipizat->count(), 3);
    EXPECT_EQ(c->cxComboBoxRapTipizat->currentText(), "a_first");
}
