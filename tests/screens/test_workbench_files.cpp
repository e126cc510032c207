// The e-invoice workbench: generated XML, PDF renderings, answer files, the
// grid export, the links and the parts of the window that are not shown.

#include "test_workbench_fixture.h"

#include "nax_settings.h"
#include "short_date.h"
#include "u_fPartenerArticolCpv.h"
#include "zip_reader.h"

#include <QCalendarWidget>
#include <QDateEdit>
#include <QFile>
#include <QMenu>
#include <QToolButton>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QXmlStreamReader>

using Button = nax::ui::Button;

// Fixture for the workbench's file and link tests. It is run once per mode, and `api()` selects
// token or certificate. Each test gets its own temporary folder, and the common data, temp and
// documents folders all point inside it, so every written file can be read back by path.
class WorkbenchFilesTest : public WorkbenchTest {
protected:
    // One temporary folder per test instance; QTemporaryDir removes it with its contents when the
    // fixture is destroyed.
    QTemporaryDir dir;

    // The environment variables must be set before `nax::reloadSettings()`, or the settings keep
    // the folders and help host they held before this test.
    void SetUp() override
    {
        // The base fixture is set up first, so these variables and the reload act on the workbench
        // it provides.
        WorkbenchTest::SetUp();
        qputenv("NAX_COMMON_DATA_DIR", (dir.path() + "/common").toUtf8());
        qputenv("NAX_TEMP_DIR", (dir.path() + "/tmp").toUtf8());
        qputenv("NAX_DOCUMENTS_DIR", (dir.path() + "/docs").toUtf8());
        QDir().mkpath(dir.path() + "/docs");  // the dialogs start there only when it exists
        qputenv("NAX_HELP_HOST", "help.example.test");
        // Re-reads the settings so the folders and help host set just above take effect for this
        // test.
        nax::reloadSettings();
    }

    // A file that cannot be opened yields the marker text rather than an empty array, so a missing
    // file fails a comparison even against empty expected content.
    static QByteArray readFile(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // Reads a binary column by having the database base64-encode it and decoding here. `sql` must
    // be a single-value select, since it is wrapped in parentheses as a subquery, and `params` are
    // passed through to it.
    QByteArray bytesOf(const QString& sql, const QStringList& params = {})
    {
        return QByteArray::fromBase64(db->scalar("select encode((" + sql + "), 'base64')", params).toLatin1());
    }
    // Expected content of a viewing copy: the UTF-8 byte order mark, the text as UTF-8, then CR
    // LF. For example, "semnat" becomes 3 + 6 + 2 = 11 bytes.
    QByteArray viewingCopy(const QString& text) { return "\xEF\xBB\xBF" + text.toUtf8() + "\r\n"; }
    // Extracts the PDF's text with the pdftotext tool, writing to standard output ("-") and
    // waiting at most 20 seconds. If the tool is absent or slow, the result is empty and the
    // `contains` checks fail.
    QString pdfText(const QString& path)
    {
        QProcess p;
        p.start("pdftotext", {path, "-"});
        p.waitForFinished(20000);
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    // The XML the database itself generates for the document with this number; the tests compare
    // written files and request bodies with it.
    QString invoiceXml(const QString& nr)
    {
        return db->scalar("select o_gen_xml_efactura(data_doc, tip_doc, nr_doc) from doc where nr_doc = $1", {nr});
    }
    // In token mode the conversion request goes to the sandbox's Token host; in certificate mode
    // it goes to the Public host.
    const char* pdfHost() const { return api() ? naxtest::Sandbox::Token : naxtest::Sandbox::Public; }
    // Builds the conversion path for a standard. In certificate mode it ends in "/DA": "FACT1"
    // gives ".../transformare/FACT1/DA", while token mode gives ".../transformare/FACT1".
    QString pdfPath(const QString& std) const
    {
        return "/prod/FCTEL/rest/transformare/" + std + (api() ? "" : "/DA");
    }
};

// Every test runs twice, with false named "Certificate" and true named "Token", and the name is
// appended to the test's name.
INSTANTIATE_TEST_SUITE_P(Modes, WorkbenchFilesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Token" : "Certificate"; });

// Checks the XML export from the open dialog through to the label. File dialogs take their answers
// in order from `ui->files`, and an empty answer cancels the dialog.
TEST_P(WorkbenchFilesTest, GeneratedXmlIsTheDatabasesTextAndTheLabelShowsIt)
{
    search();
    select("FC 12 3");
    const QString target = dir.path() + "/ales.xml";  // a new name
    ui->files << "";                                   // first: cancelled
    wb()->ButtonGenXml->click();
    EXPECT_TRUE(wb()->LabelPathSaveFile->text().isEmpty());
    // A cancelled dialog still counts as one dialog shown, yet writes nothing and leaves the label
    // empty.
    ASSERT_EQ(ui->fileDialogs.size(), 1);
    EXPECT_EQ(ui->fileDialogs[0].kind, "open");
    EXPECT_EQ(ui->fileDialogs[0].title, "Generare si vizualizare XML");
    // in the documents folder until the operator chooses another
    EXPECT_EQ(ui->fileDialogs[0].initialPath,
              dir.path() + "/docs/EFactura_" + dateOf("FC 12 3").toString("yyyy.MM.dd") + "_FC123.xml");

    // The second click gets the new name as its answer.
    ui->files << target;
    wb()->ButtonGenXml->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(readFile(target), invoiceXml("FC 12 3").toUtf8());  // no mark, no added line break
    EXPECT_EQ(wb()->LabelPathSaveFile->text(), target);
    ASSERT_EQ(ui->shellOpens.size(), 1);
    EXPECT_EQ(ui->shellOpens[0].target, target);
    // The generated XML is opened hidden, while the PDF and link opens further on are Normal.
    EXPECT_EQ(ui->shellOpens[0].mode, nax::ui::ShowMode::Hidden);

    // a number holding a path separator stays a file name, proposed in the folder chosen last
    select("FC/12");
    // The proposed name keeps the number as one file name. "FC 12 3" became "FC123" and "FC/12"
    // becomes "FC_12", and the folder is the one of `target`, chosen last.
    ui->files << "";
    wb()->ButtonGenXml->click();
    EXPECT_EQ(ui->fileDialogs.last().initialPath,
              dir.path() + "/EFactura_" + dateOf("FC/12").toString("yyyy.MM.dd") + "_FC_12.xml");

    // a failed write keeps the old path in the label
    ui->files << dir.path() + "/nu-exista/x.xml";
    // The write fails because the chosen folder does not exist.
    wb()->ButtonGenXml->click();
    // Exactly one error is reported for the failed write, and the label is left as it was.
    EXPECT_EQ(ui->errors.size(), 1);
    EXPECT_EQ(wb()->LabelPathSaveFile->text(), target);

    // a click on the label opens the last file once, hidden
    ui->clear();
    QTest::mouseClick(wb()->LabelPathSaveFile, Qt::LeftButton);
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    ASSERT_EQ(ui->shellOpens.size(), 1);
    EXPECT_EQ(ui->shellOpens[0].target, target);
    EXPECT_EQ(ui->shellOpens[0].mode, nax::ui::ShowMode::Hidden);
}

// Checks that the PDF is converted by the mode's host and endpoint, sent the database's XML,
// written to the common folder under the document number, and opened Normal.
TEST_P(WorkbenchFilesTest, PdfOfTheInvoiceIsRenderedByTheModesEndpoint)
{
    search();
    select("1001");
    wb()->ButtonXmlToPDF->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // Lists the requests the sandbox recorded for the conversion host of the current mode.
    const QJsonArray seen = requests(pdfHost());
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0].toObject().value("path").toString(), pdfPath("FACT1"));
    EXPECT_EQ(naxtest::requestBody(seen[0].toObject()), invoiceXml("1001").toUtf8());
    ASSERT_EQ(ui->shellOpens.size(), 1);
    const QString pdf = ui->shellOpens[0].target;
    EXPECT_EQ(pdf, dir.path() + "/common/1001.pdf");
    EXPECT_EQ(ui->shellOpens[0].mode, nax::ui::ShowMode::Normal);
    // The PDF's own text must hold the invoice number; the extracted text is printed when the
    // check fails.
    EXPECT_TRUE(pdfText(pdf).contains("Factura 1001")) << pdfText(pdf).toStdString();

    // a credit note (root CreditNote) is converted as one
    ui->clear();
    select("1010");
    wb()->ButtonXmlToPDF->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // A credit note goes to the "FCN" standard, while the invoice above went to "FACT1".
    EXPECT_EQ(requests(pdfHost()).last().toObject().value("path").toString(), pdfPath("FCN"));
}

// The viewing copies of an answer come from the stored archive when there is one, and otherwise
// from the stored text columns. The zip download works only from the archive.
TEST_P(WorkbenchFilesTest, AnswerCopiesComeFromTheArchiveOrTheText)
{
    search();
    select("1002");
    // The stored archive of answer 5001000002; its two entries below are the expected content of
    // the two viewing copies.
    const QByteArray zip =
        bytesOf("select mesaj_zip from anaf_e_fact_msg where index_incarcare = '5001000002'");
    nax::ZipReader reader(zip);
    const QString xml = QString::fromUtf8(reader.read("5001000002.xml"));
    const QString sig = QString::fromUtf8(reader.read("semnatura_5001000002.xml"));
    const QString tmp = dir.path() + "/tmp/";

    // the archive wins even when the text is stored
    db->exec("update anaf_e_fact_msg set mesaj = 'text vechi' where index_incarcare = '5001000002'");
    // Reloads the answers' dataset so the workbench sees the text just written to the database.
    wb()->dsAnafEFactMsg->refresh();
    wb()->ButtonVeziXml->click();
    wb()->ButtonVeziXmlSemnatura->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // The copy holds the archive's entry, not 'text vechi', even though the text column is now
    // filled.
    EXPECT_EQ(readFile(tmp + "5001000002.xml"), viewingCopy(xml));
    EXPECT_EQ(readFile(tmp + "semnatura_5001000002.xml"), viewingCopy(sig));
    // Two opens, one per button, in click order.
    ASSERT_EQ(ui->shellOpens.size(), 2);
    EXPECT_EQ(ui->shellOpens[0].target, tmp + "5001000002.xml");
    EXPECT_EQ(ui->shellOpens[1].mode, nax::ui::ShowMode::Normal);

    // the archive saved byte for byte
    const QString zipFile = dir.path() + "/raspuns.zip";
    // The save dialog's answer is queued before the click.
    ui->files << zipFile;
    wb()->ButtonDescarcaZip->click();
    // The proposed name is the upload index with ".zip", in the documents folder.
    EXPECT_EQ(ui->fileDialogs.last().initialPath, dir.path() + "/docs/5001000002.zip");
    EXPECT_EQ(ui->fileDialogs.last().kind, "save");
    EXPECT_EQ(ui->fileDialogs.last().title, "Descarca fisier zip");
    // The saved file equals the stored archive, byte for byte.
    EXPECT_EQ(readFile(zipFile), zip);

    // the text alone
    db->exec("update anaf_e_fact_msg set mesaj_zip = null, mesaj_semnatura = 'semnat' where "
             "index_incarcare = '5001000002'");
    // With the archive set to null, the copies can only come from `mesaj` and `mesaj_semnatura`.
    wb()->dsAnafEFactMsg->refresh();
    wb()->ButtonVeziXml->click();
    wb()->ButtonVeziXmlSemnatura->click();
    EXPECT_EQ(readFile(tmp + "5001000002.xml"), viewingCopy("text vechi"));
    EXPECT_EQ(readFile(tmp + "semnatura_5001000002.xml"), viewingCopy("semnat"));
    wb()->ButtonDescarcaZip->click();
    // Without an archive there is nothing to save, and this is the only error of the three clicks.
    EXPECT_EQ(ui->errors, QStringList{"Fisierul zip nu este descarcat."});

    // neither, and a document without answers
    ui->clear();
    // Both text columns are now null as well, so both viewing buttons have nothing to show.
    db->exec("update anaf_e_fact_msg set mesaj = null, mesaj_semnatura = null where index_incarcare = '5001000002'");
    wb()->dsAnafEFactMsg->refresh();
    wb()->ButtonVeziXml->click();
    wb()->ButtonVeziXmlSemnatura->click();
    select("1001");
    wb()->ButtonVeziXml->click();
    // The order is the XML, then the signature, then document 1001, which has no answers and gives
    // the same text as a missing message.
    EXPECT_EQ(ui->errors, (QStringList{"Nu aveti mesaj descarcat.", "Nu aveti mesaj semnatura descarcat.",
                                       "Nu aveti mesaj descarcat."}));
}

// Replaces the system opener with a fake one that ends with the given script. Opening happens
// outside the test thread, so each check waits for the opens first.
TEST_P(WorkbenchFilesTest, AnAnswerNoProgramOpensIsSaidWithItsFileAndFolder)
{
    search();
    select("1002");
    naxtest::FakeXdgOpen xdg("exit 3");
    wb()->ButtonVeziXml->click();
    // Waits until the fake opener has been run before the errors are read.
    ASSERT_TRUE(naxtest::FakeXdgOpen::waitForOpens());
    const QString tmp = dir.path() + "/tmp";
    EXPECT_EQ(xdg.opened(), QStringList{tmp + "/5001000002.xml"});
    EXPECT_EQ(ui->errors, QStringList{"Fisierul 5001000002.xml a fost scris in folderul\n" + tmp +
                                      "\ndar nu a putut fi deschis: niciun program nu este setat sa deschida "
                                      "fisierele de acest tip (.xml).\nInstalati un editor de texte, de exemplu "
                                      "pachetul mousepad."})
        << ui->errors.join("\n").toStdString();
    // The viewing copy is still written in full, byte order mark included, even though opening it
    // failed.
    EXPECT_EQ(readFile(tmp + "/5001000002.xml").left(3), "\xEF\xBB\xBF");

    // the invoice's PDF, whose program fails
    ui->clear();
    // The same fake now exits with code 4; the message below names the program as failing and
    // quotes that code.
    xdg.setEnding("exit 4");
    wb()->ButtonXmlToPDF->click();
    ASSERT_TRUE(naxtest::FakeXdgOpen::waitForOpens());
    EXPECT_EQ(ui->errors, QStringList{"Fisierul 1002.pdf a fost scris in folderul\n" + dir.path() +
                                      "/common\ndar nu a putut fi deschis: programul setat sa deschida fisierele de "
                                      "acest tip nu a pornit sau s-a oprit cu eroare (xdg-open, cod 4)."})
        << ui->errors.join("\n").toStdString();
}

// Checks that the Excel export follows the grid as it is filtered and sorted: cancelling writes
// nothing, a chosen file gets the shown rows in the shown order.
TEST_P(WorkbenchFilesTest, GridExportReadsBackAsShown)
{
    search();
    // A filter and a sort make "as shown" differ from the dataset's own order.
    wb()->cxGrid1->setFilterText("partener", "client ro");
    wb()->cxGrid1->sortBy("nr_doc", Qt::AscendingOrder);
    const QStringList shown = shownNumbers();
    const QString file = dir.path() + "/export.xlsx";
    // Two answers are queued: the first click cancels and the second gets the file.
    ui->files << "" << file;
    wb()->ButtonExportExcel->click();  // cancelled: nothing
    EXPECT_TRUE(ui->messages.isEmpty());
    EXPECT_FALSE(QFile::exists(file));
    wb()->ButtonExportExcel->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // `fileDialogs[1]` is the second, accepted dialog.
    EXPECT_EQ(ui->fileDialogs[1].filter, "*.xlsx");
    EXPECT_EQ(ui->fileDialogs[1].initialPath, dir.path() + "/docs/FacturiElectronice.xlsx");
    EXPECT_EQ(ui->messages, QStringList{"Fisierul a fost exportat in " + file});

    // the shared strings hold the captions and the shown numbers, in the order written
    nax::ZipReader xlsx(readFile(file));
    // In the xlsx archive, the text cells are stored in sharedStrings.xml.
    QXmlStreamReader x(xlsx.read("xl/sharedStrings.xml"));
    QStringList strings;
    // Collects the text of every `t` element in document order.
    while (!x.atEnd())
        if (x.readNext() == QXmlStreamReader::StartElement && x.name() == u"t") strings << x.readElementText();
    EXPECT_TRUE(strings.contains("nrDoc"));
    EXPECT_TRUE(strings.contains("motivNetransmitere"));
    QStringList numbers;
    // Keeps each shown number once, at its first place, so the comparison below checks order and
    // not only presence.
    for (const QString& s : strings)
        if (shown.contains(s) && !numbers.contains(s)) numbers << s;
    EXPECT_EQ(numbers, shown);
    EXPECT_FALSE(strings.contains("2001"));  // filtered out

    // each dialog its own filter: the archive's after the export, the XML's after both
    select("1002");
    ui->files << "";
    wb()->ButtonDescarcaZip->click();
    // The zip dialog does not take over the "*.xlsx" filter of the export just done.
    EXPECT_EQ(ui->fileDialogs.last().filter, "*.zip");
    EXPECT_EQ(ui->fileDialogs.last().defaultSuffix, "zip");
    ui->files << "";
    wb()->ButtonGenXml->click();
    EXPECT_EQ(ui->fileDialogs.last().filter, "*.xml");
}

// Checks that each help or authority link opens its page Normal: three through the labels' click
// signal and one through its handler called directly.
TEST_P(WorkbenchFilesTest, LinksOpenTheirPages)
{
    Q_EMIT wb()->Label3->clicked();
    Q_EMIT wb()->Label9->clicked();
    Q_EMIT wb()->Label2->clicked();
    wb()->Label7Click();  // no control runs it
    ASSERT_EQ(ui->shellOpens.size(), 4);
    // Help links are built from `NAX_HELP_HOST`, set in SetUp, followed by "/help_nax/".
    EXPECT_EQ(ui->shellOpens[0].target, "help.example.test/help_nax/Documentatie_RO_e_Factura.html");
    EXPECT_EQ(ui->shellOpens[1].target, "help.example.test/help_nax/Mod_completare_BT_eFactura.html");
    // Only the scheme and the path of the authority's page are checked here.
    EXPECT_TRUE(ui->shellOpens[2].target.startsWith("https://"));
    EXPECT_TRUE(ui->shellOpens[2].target.endsWith("/anaf/extranet/EXECUTIEBUGETARA/alte_rapoarte/alte_rapoarte2"));
    EXPECT_EQ(ui->shellOpens[3].target, "help.example.test/help_nax/OPANAF_12_2022.pdf");
    for (const auto& o : ui->shellOpens) EXPECT_EQ(o.mode, nax::ui::ShowMode::Normal);
}

// ---------------------------------------------------------------- the hidden tabs

TEST_P(WorkbenchFilesTest, HiddenPagedListReadsTwoPagesIntoBothTables)
{
    // Yesterday in the "yyyyMMddHHmm" form of the messages' creation date.
    const QString when = QDateTime::currentDateTime().addDays(-1).toString("yyyyMMddHHmm");
    QJsonArray msgs;
    const char* tips[] = {"FACTURA TRIMISA", "FACTURA PRIMITA", "ERORI FACTURA"};
    // Ids are built by appending the index, so i = 0 gives "5009000" and "3009000"; each message
    // gets one of the three types.
    for (int i = 0; i < 3; ++i)
        msgs.append(QJsonObject{{"data_creare", when}, {"cif", "12345674"}, {"id_solicitare", QString("500900%1").arg(i)},
                                {"detalii", QString("mesaj %1").arg(i)}, {"tip", tips[i]},
                                {"id", QString("300900%1").arg(i)}, {"xml", "<a/>"}});
    // With a page size of 2, three messages need two pages: 2 + 1.
    sb->setState(QJsonObject{{"messages", msgs}, {"page_size", 2}});
    // the authority refuses a window older than 60 days
    wb()->cxDateEditListaMesajeStartTime->setDateTime(QDateTime::currentDateTime().addDays(-59));
    // A line written before the click, to show the action clears `Memo2`.
    wb()->Memo2->appendLine("vechi");
    wb()->ButtonGetListaMesajePag->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // Every message lands in `dsListaMesajeToate`, but "FACTURA PRIMITA" is left out of
    // `dsListaMesaje`: 3 − 1 = 2.
    EXPECT_EQ(wb()->dsListaMesajeToate->count(), 3);
    EXPECT_EQ(wb()->dsListaMesaje->count(), 2);  // no received invoice
    EXPECT_EQ(ui->yields, 2);
    EXPECT_TRUE(wb()->Memo2->lines().isEmpty());
    EXPECT_EQ(wb()->cxGrid2->model()->rowCount(), 2);
    QStringList pages;
    // Collects the "pagina" query value of every paginated request made to the mode's host.
    for (const QJsonValue& r : requests(host()))
        if (r.toObject().value("path").toString().endsWith("listaMesajePaginatieFactura"))
            pages << r.toObject().value("query_map").toObject().value("pagina").toString();
    // Page 1, then page 2, and nothing more.
    EXPECT_EQ(pages, (QStringList{"1", "2"}));

    // a refusal ends the action with the authority's text, with its status
    // (400, as the API description gives it) or as "eroare" of a 200 answer;
    // the tables hold nothing
    ui->clear();
    // An empty message list makes the sandbox answer with the authority's refusal.
    sb->setState(QJsonObject{{"messages", QJsonArray()}});
    wb()->ButtonGetListaMesajePag->click();
    EXPECT_EQ(ui->errors, QStringList{"(" + op("GetListaMesajeCuPag")
                                      + ") StatusCode= 400. Eroare = {\"eroare\":\"Nu exista mesaje in intervalul "
                                        "selectat\",\"titlu\":\"Lista Mesaje\"}"});
    EXPECT_EQ(wb()->dsListaMesaje->count(), 0);
    ui->clear();
    // The same refusal inside a 200 answer is reported as "eroare=" followed by its text.
    sb->setState(QJsonObject{{"lista_paginata_eroare_status", 200}});
    wb()->ButtonGetListaMesajePag->click();
    EXPECT_EQ(ui->errors, QStringList{"eroare=Nu exista mesaje in intervalul selectat"});
    // an answer of errors alone: their text
    ui->clear();
    // A scripted answer on this path replaces the sandbox's own answer.
    sb->script(host(), "/prod/FCTEL/rest/listaMesajePaginatieFactura", 200,
               R"({"Errors":[{"errorMessage":"Limita zilnica"}]})", "application/json");
    wb()->ButtonGetListaMesajePag->click();
    EXPECT_EQ(ui->errors, QStringList{"Limita zilnica"});

    // the list of the last days logs a refusal's text in either mode
    const QString badRequest = R"({"timestamp":"19-08-2021 11:59:29","status":400,"error":"Bad Request",)"
                               R"("message":"Parametrii zile si cif sunt obligatorii"})";
    sb->script(host(), "/prod/FCTEL/rest/listaMesajeFactura", 400, badRequest.toUtf8(), "application/json");
    wb()->Memo2->clear();
    wb()->ButtonGetListaMesaje->click();
    // Memo2 starts with the status and ends with the body, and neither table gets rows.
    EXPECT_EQ(wb()->Memo2->lines().first(), "StatusCode=400");
    EXPECT_EQ(wb()->Memo2->lines().last(), "ListaMesaje=" + badRequest);
    EXPECT_EQ(wb()->dsListaMesaje->count(), 0);
    EXPECT_EQ(wb()->cxGrid2->model()->rowCount(), 0);
}

// Refusals of both lists and 5xx answers are quoted like every other answer:
// secrets masked, a long text cut with its length named, the operation named.
TEST_P(WorkbenchFilesTest, ListRefusalsAreQuotedMaskedAndCut)
{
    // A token-shaped value that must not appear in any message, memo line or error.
    const QString secret = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJOQVgifQ.c2VjcmV0";
    // The body carries the token field and 400 'x' characters, so it is longer than the length
    // kept when quoting.
    const QString body = R"({"eroare":"Refuzat","access_token":")" + secret + R"(","detalii":")" + QString(400, 'x')
                         + "\"}";
    // The token becomes "***", the masked text is cut to 300 characters, and the length named is
    // that of the original, unmasked body.
    const QString quoted = QString(R"({"eroare":"Refuzat","access_token":"***","detalii":")" + QString(400, 'x') + "\"}")
                               .left(300)
                           + "... (" + QString::number(body.size()) + " caractere in total)";
    // Both a 4xx and a 5xx status go through the same quoting.
    for (const int status : {400, 500}) {
        SCOPED_TRACE(status);
        ui->clear();
        sb->script(host(), "/prod/FCTEL/rest/listaMesajePaginatieFactura", status, body.toUtf8(), "application/json");
        wb()->ButtonGetListaMesajePag->click();
        ASSERT_EQ(ui->errors.size(), 1);
        // Only token mode with 500 reports the HTTP status line and "Raspuns ANAF"; the other
        // three combinations use the StatusCode form.
        if (api() && status == 500)
            EXPECT_EQ(ui->errors[0], "(GetListaMesajeCuPagApi) HTTP/1.1 500 Internal Server Error. Raspuns ANAF: "
                                         + quoted);
        else
            EXPECT_EQ(ui->errors[0], "(" + op("GetListaMesajeCuPag") + ") StatusCode= " + QString::number(status)
                                         + ". Eroare = " + quoted);
        EXPECT_FALSE(ui->errors[0].contains(secret));

        // The same body now on the non-paginated list.
        sb->script(host(), "/prod/FCTEL/rest/listaMesajeFactura", status, body.toUtf8(), "application/json");
        wb()->Memo2->clear();
        ui->clear();
        wb()->ButtonGetListaMesaje->click();
        // Memo and errors are joined, so the token is looked for wherever the text went.
        const QString all = wb()->Memo2->lines().join("\n") + ui->errors.join("\n");
        EXPECT_FALSE(all.contains(secret)) << all.toStdString();
        // In token mode 500 is an error, while the other combinations log the quoted body as the
        // memo's last line.
        if (api() && status == 500)
            EXPECT_EQ(ui->errors, QStringList{"(GetListaMesajeApi) HTTP/1.1 500 Internal Server Error. Raspuns ANAF: "
                                              + quoted});
        else
            EXPECT_EQ(wb()->Memo2->lines().last(), "ListaMesaje=" + quoted);
    }
}

// Checks that a self-issued invoice's XML, with its stored copy set to null, is extracted from the
// archive, written back and shown, and then converted to a PDF.
TEST_P(WorkbenchFilesTest, HiddenSelfInvoiceTabExtractsAndShowsXmlAndPdf)
{
    // Setting the stored XML to null forces the viewing step to read it from the archive.
    db->exec("update anaf_e_fact_msg_toate set msg_factura_xml = null where msg_id = '3001000077'");
    const QByteArray zip = bytesOf("select msg_zip from anaf_e_fact_msg_toate where msg_id = '3001000077'");
    const QString xml = QString::fromUtf8(nax::ZipReader(zip).read("5001000077.xml"));
    // Loads the self-invoice list; one row is expected, that of upload 5001000077.
    wb()->Button2->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    ASSERT_EQ(wb()->dsAnafEfactMsgToate->rowCount(), 1);
    EXPECT_EQ(wb()->dsAnafEfactMsgToate->asString("msg_index_incarcare"), "5001000077");

    wb()->ButtonVeziXmlAutofactura->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // The extracted XML is written back to the database unchanged.
    EXPECT_EQ(db->scalar("select msg_factura_xml from anaf_e_fact_msg_toate where msg_id = '3001000077'"), xml);
    EXPECT_EQ(readFile(dir.path() + "/tmp/5001000077.xml"), viewingCopy(xml));
    // The document type is read from the XML: here "Invoice", which is converted with "FACT1".
    EXPECT_EQ(wb()->dsAnafEfactMsgToate->asString("tip_doc_xml"), "Invoice");

    wb()->ButtonVeziPdfAutofactura->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    const QJsonObject conv = requests(pdfHost()).last().toObject();
    EXPECT_EQ(conv.value("path").toString(), pdfPath("FACT1"));
    EXPECT_EQ(naxtest::requestBody(conv), xml.toUtf8());
    // The XML was opened first and the PDF second.
    ASSERT_EQ(ui->shellOpens.size(), 2);
    EXPECT_EQ(ui->shellOpens[1].target, dir.path() + "/common/5001000077.pdf");
    EXPECT_TRUE(pdfText(ui->shellOpens[1].target).contains("AF 77"));
}

// Checks the taxpayer buttons. A natural person is refused before any request, and for a company
// the memo line records status code 0.
TEST_P(WorkbenchFilesTest, HiddenTaxpayerButtonsEndWithStatusZero)
{
    search();
    select("1008");  // a natural person
    wb()->ButtonGetInfAnaf->click();
    EXPECT_EQ(ui->errors, QStringList{"Partenerul este persoana fizica, nu se preiau informatii de la ANAF."});
    select("1001");
    wb()->ButtonGetInfAnaf->click();
    // The date in the memo is the document date in the program's short form.
    const QString date = nax::shortDate(dateOf("1001"));
    // the status line, then the (empty) content as a line of its own
    EXPECT_EQ(wb()->Memo1->toPlainText(), "Partener=CLIENT RO SRL, la data=" + date + ", StatusCode=0, StatusText=\n");

    ui->clear();
    wb()->ButtonGetInfAnafTot->click();
    EXPECT_TRUE(ui->errors.isEmpty());
    EXPECT_EQ(ui->messages, QStringList{"S-au adaugat 0 articole."});
    // The first memo entry is a separator of 28 dashes.
    EXPECT_EQ(memo().value(0), QString(28, '-'));
    // Neither button reached the sandbox.
    EXPECT_EQ(sb->requests().size(), 0);
}

// Checks that the CPV editor receives the line's partner and article, and that the line re-reads
// the code stored while the editor was open.
TEST_P(WorkbenchFilesTest, ClientCpvEditorGetsPartnerAndArticleAndTheLinesShowTheStoredCode)
{
    // The editor lives on the stack and is reached through the global `fPartenerArticolCpv`; the
    // global is reset below, before the editor goes out of scope.
    TfPartenerArticolCpv editor;
    fPartenerArticolCpv = &editor;
    search();
    select("1002");
    ASSERT_EQ(wb()->dsDocPoz->asString("articol"), "Servicii consultanta IT");
    ASSERT_TRUE(wb()->dsDocPoz->isNull("cod_cpv_client"));
    QString seenPartner, seenArticle;
    bool modal = false;
    // the operator stores a code in the editor and closes it
    QTimer::singleShot(0, [&] {
        seenPartner = editor.pPartener;
        seenArticle = editor.pArticol;
        modal = editor.isModal() && editor.isVisible();
        db->exec("insert into partener_articol_cod_cpv (partener, articol, cod_cpv_client) values ($1, $2, "
                 "'72000000-5')",
                 {editor.pPartener, editor.pArticol});
        // Closing the editor ends its loop and lets the button handler go on.
        editor.reject();
    });
    // Returns only after the editor is closed by the timer's body.
    wb()->cxGrid4DBTableView1cod_cpv_clientPropertiesButtonClick();
    // Reset before the editor is destroyed, so the global does not point to a dead object.
    fPartenerArticolCpv = nullptr;
    EXPECT_TRUE(modal);
    EXPECT_EQ(seenPartner, "CLIENT RO SRL");
    EXPECT_EQ(seenArticle, "Servicii consultanta IT");
    // After the editor closes, the line shows the code inserted meanwhile.
    EXPECT_EQ(wb()->dsDocPoz->asString("cod_cpv_client"), "72000000-5");
}

// Checks downloading one message and all messages after a paginated list has been fetched.
TEST_P(WorkbenchFilesTest, HiddenDownloadsOfOneAndOfAllMessages)
{
    const QString when = QDateTime::currentDateTime().addDays(-1).toString("yyyyMMddHHmm");
    QJsonArray msgs;
    msgs.append(QJsonObject{{"data_creare", when}, {"cif", "12345674"}, {"id_solicitare", "5009000001"},
                            {"detalii", "raspuns"}, {"tip", "FACTURA TRIMISA"}, {"id", "3009000001"},
                            {"xml", invoiceXml("1002")}});
    msgs.append(QJsonObject{{"data_creare", when}, {"cif", "12345674"}, {"id_solicitare", "5009000002"},
                            {"detalii", "primita"}, {"tip", "FACTURA PRIMITA"}, {"id", "3009000002"},
                            {"xml", "<Invoice/>"}});
    // No page size is given here; both messages are in the list, and the received one is left out
    // of the grid below.
    sb->setState(QJsonObject{{"messages", msgs}});
    wb()->cxDateEditListaMesajeStartTime->setDateTime(QDateTime::currentDateTime().addDays(-59));
    wb()->ButtonGetListaMesajePag->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // Only the sent message is in `dsListaMesaje`.
    ASSERT_EQ(wb()->dsListaMesaje->count(), 1);
    QStringList headers;
    // Captions of the visible columns only, in column order.
    for (int c = 0; c < wb()->cxGrid2->model()->columnCount(); ++c)
        if (!wb()->cxGrid2->isColumnHidden(c))
            headers << wb()->cxGrid2->model()->headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(headers, QStringList({"data_creare", "cif", "indexIncarcare(EF)", "detalii", "tip", "idMesaj"}));

    // one message into a file of the operator's choice
    const QString file = dir.path() + "/mesaj.zip";
    ui->files << file;
    wb()->ButtonDescarcaMesaj->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // The proposed name uses the message's request id.
    EXPECT_EQ(ui->fileDialogs.last().initialPath, dir.path() + "/docs/mesaj_eFact_5009000001.zip");
    EXPECT_EQ(ui->fileDialogs.last().title, "Descarca mesaj in fisier zip");
    EXPECT_EQ(wb()->Memo2->toPlainText(), "S-a preluat fisierul \"" + file + "\"");
    // A zip archive starts with "PK".
    EXPECT_TRUE(readFile(file).startsWith("PK"));

    // a truncated answer is an error and leaves that file as it was
    const QByteArray good = readFile(file);
    // A truncated archive, half the good bytes, is served on the download path of the mode's host.
    sb->script(QJsonValue(QJsonObject{{"host", api() ? naxtest::Sandbox::Token : naxtest::Sandbox::Cert},
                                      {"path", "/*/FCTEL/rest/descarcare"}, {"status", 200},
                                      {"content_type", "application/zip"},
                                      {"body_b64", QString::fromLatin1(good.left(good.size() / 2).toBase64())}}));
    ui->files << file;
    wb()->Memo2->clear();
    wb()->ButtonDescarcaMesaj->click();
    ASSERT_EQ(ui->errors.size(), 1);
    EXPECT_TRUE(ui->errors[0].contains("Arhiva ZIP invalida")) << ui->errors[0].toStdString();
    ui->clear();
    // The failed download writes nothing to the memo and leaves the earlier file intact.
    EXPECT_EQ(wb()->Memo2->toPlainText(), "");
    EXPECT_EQ(readFile(file), good);

    // all: the stored messages first (silently), then the answers not stored yet
    const QString before = db->scalar("select count(*) from anaf_e_fact_msg_toate");
    wb()->ButtonDescarcaToateMesajele->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    // Both listed messages are stored: before + 2.
    EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact_msg_toate").toInt(), before.toInt() + 2);
    const QStringList m = entries(wb()->Memo2);
    ASSERT_EQ(m.size(), 3) << m.join("|").toStdString();
    EXPECT_EQ(m[0], "Incepe preluarea mesajelor...");
    // The middle line is either the stored message or an "err=" line.
    EXPECT_TRUE(m[1] == "S-a preluat mesajul. Id=3009000001" || m[1].startsWith("err=")) << m[1].toStdString();
    EXPECT_EQ(m[2], "Gata.");

    // without a list: the first pass has nothing to do, then the error
    ui->clear();
    // With both lists closed there is no message id to download.
    wb()->dsListaMesaje->close();
    wb()->dsListaMesajeToate->close();
    wb()->ButtonDescarcaToateMesajele->click();
    EXPECT_EQ(ui->errors, QStringList{"Id mesaj este null (trebuie sa aveti mesaje in tabela \"Lista Mesaje\")."});
    wb()->ButtonDescarcaMesaj->click();
    // The single download also fails, adding a second error.
    EXPECT_EQ(ui->errors.size(), 2);
}

// Checks that the grid's date cells and the date editors show dates in the same short format.
TEST_P(WorkbenchFilesTest, DatesReadTheSameInTheGridAndTheDateEditors)
{
    search();
    select("1001");
    auto* g = wb()->cxGrid1;
    // The `data_doc` cell of the grid's current visible row.
    const QModelIndex cell = g->view()->model()->index(g->currentVisibleRow(), g->columnOf("data_doc"));
    EXPECT_EQ(cell.data().toString(), nax::shortDate(dateOf("1001")));
    // Each editor's text equals its own date in short form.
    for (QDateEdit* e : {wb()->cxDateEditDataIncep, wb()->cxDateEditDataSfarsit, wb()->cxDateEditDtIncep})
        EXPECT_EQ(e->text(), nax::shortDate(e->date())) << e->objectName().toStdString();
}

// Checks that the calendars use Romanian month names and start weeks on Monday, while their
// editors keep the system locale and the short format.
TEST_P(WorkbenchFilesTest, CalendarsNameMonthsInRomanianWhileTheEditorsKeepTheirFormat)
{
    // without LANG the system's locale is C: English names, unless the calendars take Romanian
    const QLocale system = QLocale::system();
    for (QDateEdit* e : {wb()->cxDateEditDataIncep, wb()->cxDateEditDataSfarsit}) {
        SCOPED_TRACE(e->objectName().toStdString());
        QCalendarWidget* cal = e->calendarWidget();
        ASSERT_NE(cal, nullptr);
        // March 2026 is shown, so the month button reads "martie".
        cal->setCurrentPage(2026, 3);
        // "qt_calendar_monthbutton" is the name Qt gives the calendar's month button.
        auto* month = cal->findChild<QToolButton*>("qt_calendar_monthbutton");
        ASSERT_NE(month, nullptr);
        EXPECT_EQ(month->text(), "martie");
        QStringList months;
        for (QAction* a : month->menu()->actions()) months << a->text();
        EXPECT_EQ(months.value(0), "ianuarie");
        EXPECT_EQ(months.value(11), "decembrie");
        EXPECT_EQ(cal->firstDayOfWeek(), Qt::Monday);
        // the editor itself reads and shows dates as before
        EXPECT_EQ(e->locale(), system);
        EXPECT_EQ(e->displayFormat(), nax::shortDateFormat());
        EXPECT_EQ(e->text(), nax::shortDate(e->date()));
    }
}

// Checks that, at 1600×1000, the answers grid shows every caption whole and every column before
// the details wide enough for its cells.
TEST_P(WorkbenchFilesTest, AnswersGridShowsItsCaptionsAndTheContentBeforeTheDetailsAt1600x1000)
{
    // The checks depend on this window size.
    wb()->resize(1600, 1000);
    wb()->show();
    search();
    db->exec("update anaf_e_fact_msg set mesaj_tip = 'FACTURA TRIMISA' where index_incarcare = '5001000002'");
    select("1002");
    wb()->dsAnafEFactMsg->refresh();
    // Lets the layout and the refreshed rows settle before anything is measured.
    QCoreApplication::processEvents();
    auto* g = wb()->cxGrid3;
    QTableView* v = g->view();
    ASSERT_GT(g->visibleRowCount(), 0);
    // Captions are measured in bold, as the style sheet draws them.
    QFont bold = g->header()->font();
    bold.setBold(true);  // the style sheet's captions
    const QFontMetrics captions(bold), cells(v->font());
    const QList<int> cols = g->visibleColumns();
    // The details column must be the last visible one; the checks below rely on that.
    ASSERT_EQ(g->model()->columns()[cols.last()].field, "mesaj_detalii");
    for (int c : cols) {
        const QString field = g->model()->columns()[c].field;
        SCOPED_TRACE(field.toStdString());
        const int left = v->columnViewportPosition(c);
        // every caption whole on screen, the long details' included
        EXPECT_LE(left + captions.horizontalAdvance(g->caption(c)), v->viewport()->width());
        // Only the details column may be cut; its caption alone must fit.
        if (c == cols.last()) continue;
        // the columns before the details whole, with their content
        EXPECT_LE(left + v->columnWidth(c), v->viewport()->width());
        for (int r = 0; r < g->visibleRowCount(); ++r)
            EXPECT_GT(v->columnWidth(c), cells.horizontalAdvance(g->textAt(r, field)));
    }
}
