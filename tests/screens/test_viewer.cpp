// The SPV message viewer and the reply form, offscreen, against a fresh
// company database and the sandbox: the buttons are pressed, then the files,
// the boxes, the shell and what the sandbox received are checked.

#include "anaf_fixture.h"
#include "fake_ui.h"
#include "files.h"
#include "nax_grid.h"
#include "nax_kit.h"
#include "pg_dataset.h"
#include "u_fVizualizareMesajeDinSPV.h"
#include "u_feFactTrimiteMesaj.h"
#include "zip_reader.h"

#include <QDateEdit>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

using naxtest::filesUnder;
using naxtest::pdfText;
using naxtest::readFile;

// The cbc namespace declaration is spliced into both sample documents so that their cbc:ID and
// cbc:Note elements are bound to a namespace.
const QString kNs = "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\"";
// M1 stores this credit note. Its ID NC-1 is later looked for in the converted PDF text as "Nota
// de credit NC-1", and it is the expected content of the M1.xml fallback copy.
const QString kCreditNote = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CreditNote "
                            "xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:CreditNote-2\" "
                            + kNs + "><cbc:ID>NC-1</cbc:ID></CreditNote>";
// The invoice's Note holds non-ASCII letters and an embedded CR LF. The viewing-copy check
// compares bytes against this text in UTF-8, so the letters and the inner line break must come
// through unchanged.
const QString kInvoice = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Invoice "
                         "xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\" "
                         + kNs + "><cbc:ID>F-2</cbc:ID><cbc:Note>\u0103\u0219\u021b\r\nrand</cbc:Note></Invoice>";
// kCif goes into dm->glEuCuiNum and into every inserted row's msg_cif. Every reply upload URL must
// end with cif=12345674.
const QString kCif = "12345674";

// allBytes returns a four-byte prefix followed by each byte value from 0 to 255 once, 260 bytes in
// all. A saved archive can match it only if no byte, including zero and high bytes, is dropped or
// altered.
QByteArray allBytes()
{
    QByteArray b("PK\x03\x04");
    for (int i = 0; i < 256; ++i) b.append(char(i));
    return b;
}

}  // namespace

// The fixture runs one offscreen viewer and one reply form against a fresh message table, with the
// documents, common-data and temp folders redirected into a per-test temporary tree.
class ViewerTest : public AnafTest {
protected:
    // The members are destroyed in reverse order, so the temporary tree outlives the forms.
    // TearDown also resets the other three explicitly.
    std::unique_ptr<QTemporaryDir> root;
    std::unique_ptr<naxtest::FakeUi> ui;
    std::unique_ptr<TfeFactTrimiteMesaj> reply;
    std::unique_ptr<TfVizualizareMesajeDinSPV> viewer;

    void SetUp() override
    {
        root = std::make_unique<QTemporaryDir>();
        // Only docs and common are created here. The view folder is left to the code under test,
        // which must create it before writing viewing copies.
        for (const char* d : {"docs", "common"}) QDir().mkpath(root->filePath(d));
        qputenv("NAX_TEMP_DIR", QFile::encodeName(root->filePath("view")));
        qputenv("NAX_DOCUMENTS_DIR", QFile::encodeName(root->filePath("docs")));
        qputenv("NAX_COMMON_DATA_DIR", QFile::encodeName(root->filePath("common")));
        // The environment variables must be set before this call, since the settings reload reads
        // them. Otherwise the forms would write into the previous folders.
        AnafTest::SetUp();  // reloads the settings
        ui = std::make_unique<naxtest::FakeUi>();
        dm->glEuCuiNum = kCif;
        // The certificate with serial 0C05 is added and listed so that certificate-mode requests
        // (PDF conversion, reply upload) can go through the sandbox.
        addValidCert("c", "0C05");
        listSerial("0C05");

        // The table is emptied so that exactly the seven rows below exist.
        db->exec("delete from anaf_e_fact_msg_toate");
        // key, type, index, type code, XML, archive (hex)
        const QString zipHex = QString::fromLatin1(allBytes().toHex());
        // M1 is created at 23:59 on 10 March, the last day of the default range, so an end date
        // that cut off at midnight would drop it. M6 (00:00 on the 11th) and M7 (23:59 on 28
        // February) sit just outside the range on either side.
        msg("202503102359", "M1", "FACTURA TRIMISA", "5001", "381", kCreditNote, zipHex);  // last minute of the last day
        // M2 has neither a type code nor an archive. The PDF test relies on the first to treat it
        // as an invoice, the ZIP test on the second.
        msg("202503051200", "M2", "ERORI FACTURA", "5002", QString(), kInvoice, QString());
        msg("202503010000", "M3", "MESAJ CUMPARATOR PRIMIT", "5003", QString(), "<a/>", "00");
        msg("202503061000", "M4", "FACTURA PRIMITA", "6001", "380", kInvoice, "01");
        msg("202503071000", "M5", "MESAJ CUMPARATOR TRANSMIS", "6002", QString(), "<b/>", "02");
        msg("202503110000", "M6", "FACTURA TRIMISA", "5006", "380", kInvoice, "03");  // day after
        msg("202502282359", "M7", "ERORI FACTURA", "5007", QString(), "<c/>", "04");   // day before

        // Both forms are published through their globals so that the viewer can reach the reply
        // form and each form can be found by code that uses the globals.
        reply = std::make_unique<TfeFactTrimiteMesaj>();
        feFactTrimiteMesaj = reply.get();
        viewer = std::make_unique<TfVizualizareMesajeDinSPV>();
        fVizualizareMesajeDinSPV = viewer.get();
        // By default any attempt to open the reply form fails the test. Only the reply test
        // replaces this callback.
        viewer->showModal = [](TfeFactTrimiteMesaj*) { ADD_FAILURE() << "reply form not expected"; };
        viewer->resize(1000, 600);
        viewer->show();
        // The default period is 1 to 10 March. The search itself is left to each test.
        setRange(QDate(2025, 3, 1), QDate(2025, 3, 10));
    }
    void TearDown() override
    {
        // The globals are cleared before the forms are destroyed so they never point at freed
        // objects. The viewer is destroyed before the reply form it may refer to.
        fVizualizareMesajeDinSPV = nullptr;
        feFactTrimiteMesaj = nullptr;
        viewer.reset();
        reply.reset();
        ui.reset();
        AnafTest::TearDown();
        for (const char* v : {"NAX_TEMP_DIR", "NAX_DOCUMENTS_DIR", "NAX_COMMON_DATA_DIR"}) qunsetenv(v);
        // Settings are reloaded after the variables are unset so that the next test does not
        // inherit this test's folders.
        nax::reloadSettings();
    }

    void msg(const QString& creare, const QString& id, const QString& tip, const QString& index,
             const QString& typeCode, const QString& xml, const QString& zipHex)
    {
        // The hex text is decoded to bytes by the database, so the archive column receives raw
        // bytes. msg_detalii is always 'detalii'. The parameter order differs from the column
        // order: the type ($5) lands in msg_tip and typeCode ($8) in type_code_doc_xml.
        db->exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_cif, msg_index_incarcare, "
                 "msg_detalii, msg_tip, msg_factura_xml, msg_zip, type_code_doc_xml) "
                 "values ($1, $2, $3, $4, 'detalii', $5, $6, decode($7, 'hex'), $8)",
                 {creare, id, kCif, index, tip, xml, zipHex, typeCode});
    }
    void setRange(const QDate& a, const QDate& b)
    {
        viewer->cxDateEditIncep->setDate(a);
        viewer->cxDateEditSfarsit->setDate(b);
    }
    // shownIds reads the grid's visible rows in display order, so it reflects sorting and column
    // filters rather than the dataset.
    QStringList shownIds()
    {
        QStringList ids;
        for (int i = 0; i < viewer->cxGrid1->visibleRowCount(); ++i)
            ids << viewer->cxGrid1->valueAt(i, "msg_id").toString();
        return ids;
    }
    // msgClFurn picks the side ("Cl" or "Furn") before the click. The ASSERT ends only this helper
    // on failure, not the calling test.
    void search(const QString& side = "Cl")
    {
        viewer->msgClFurn = side;
        viewer->ButtonCauta->click();
        ASSERT_TRUE(ui->errors.isEmpty()) << ui->lastError().toStdString();
    }
    // select moves the grid's current row and checks that the dataset followed. It fails if the id
    // is not among the visible rows.
    void select(const QString& id)
    {
        for (int i = 0; i < viewer->cxGrid1->visibleRowCount(); ++i)
            if (viewer->cxGrid1->valueAt(i, "msg_id").toString() == id) {
                viewer->cxGrid1->setCurrentVisibleRow(i);
                ASSERT_EQ(viewer->dsAnafEfactMsgToate->asString("msg_id"), id);
                return;
            }
        FAIL() << "row " << id.toStdString() << " not shown";
    }
    QString view(const QString& f) const { return root->filePath("view/" + f); }
};

// Each side lists exactly its three (two) message types of the period, both
// ends included, newest first; an empty list answers every row button.
TEST_F(ViewerTest, SearchListsThePeriodsMessagesOfEachSide)
{
    EXPECT_EQ(viewer->windowTitle(), "fVizualizareMesajeDinSPV");
    // before the first search nothing is listed
    viewer->ButtonVeziXML->click();
    EXPECT_EQ(ui->errors, QStringList{"Nu aveti inregistrari."});

    ui->clear();
    search("Cl");
    // The order is newest first: M1 (10th, 23:59), M2 (5th), M3 (1st, 00:00). Both ends of the
    // period are included.
    EXPECT_EQ(shownIds(), (QStringList{"M1", "M2", "M3"}));
    search("Furn");
    // On the supplier side M5 (7th) comes before M4 (6th).
    EXPECT_EQ(shownIds(), (QStringList{"M5", "M4"}));

    QStringList headers;
    for (int c : viewer->cxGrid1->visibleColumns()) headers << viewer->cxGrid1->caption(c);
    EXPECT_EQ(headers, (QStringList{"msg_data_creare", "msg_id", "msg_tip", "cod_fact_xml", "data_doc_xml",
                                    "nr_doc_xml", "partener_xml", "msg_detalii", "index_incarcare", "data_doc_nax",
                                    "tip_doc_nax", "nr_doc_nax", "data_ins_nax"}));

    // first day after the last: nothing listed, the row buttons refuse
    setRange(QDate(2025, 3, 10), QDate(2025, 3, 9));
    // A start date after the end date yields an empty result, and the search reports no error.
    search("Cl");
    EXPECT_EQ(viewer->dsAnafEfactMsgToate->rowCount(), 0);
    ui->clear();
    // All four row buttons are pressed on the empty list. Each must give the same error and open
    // no dialog, no shell target and no request.
    for (QPushButton* b : {viewer->ButtonVeziXML, viewer->ButtonVeziPDF, viewer->ButtonDescarcaZIp,
                           viewer->ButtonTrimiteMesaj})
        b->click();
    EXPECT_EQ(ui->errors, QStringList(4, "Nu aveti inregistrari."));
    EXPECT_TRUE(ui->fileDialogs.isEmpty() && ui->shellOpens.isEmpty());
    EXPECT_TRUE(sb->requests().isEmpty());
}

// "Vezi XML": BOM + stored text + CR LF under the upload index, opened
// normally; an index that is no plain file name never leads outside the
// viewing folder.
TEST_F(ViewerTest, VeziXmlWritesTheViewingCopyInsideItsFolder)
{
    search();
    select("M2");
    viewer->ButtonVeziXML->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->lastError().toStdString();
    // The file name is the upload index 5002. The copy is a UTF-8 byte-order mark, then the stored
    // XML, then a trailing CR LF.
    EXPECT_EQ(readFile(view("5002.xml")), "\xEF\xBB\xBF" + kInvoice.toUtf8() + "\r\n");
    ASSERT_EQ(ui->shellOpens.size(), 1);
    EXPECT_EQ(ui->shellOpens[0].target, view("5002.xml"));
    EXPECT_EQ(ui->shellOpens[0].mode, nax::ui::ShowMode::Normal);
    // The single-row dataset used to fetch the XML is closed again after the click.
    EXPECT_FALSE(viewer->dsAnafeFactMsgToateUnu->isOpen());

    // indexes that would climb out of the folder or hide the file
    db->exec("update anaf_e_fact_msg_toate set msg_index_incarcare = '../../escape' where msg_id = 'M1'");
    db->exec("update anaf_e_fact_msg_toate set msg_index_incarcare = '..' where msg_id = 'M2'");
    db->exec("update anaf_e_fact_msg_toate set msg_index_incarcare = 'a/b', msg_id = '../M3' where msg_id = 'M3'");
    search();
    for (const QString& id : {"M1", "M2", "../M3"}) {
        select(id);
        viewer->ButtonVeziXML->click();
    }
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->lastError().toStdString();
    // The expected names show the fallbacks. An unusable index gives a copy named by message id
    // (M1.xml, M2.xml). When the id is unusable too, the copy is mesaj.xml, so no file appears in
    // another folder under the tree.
    EXPECT_EQ(filesUnder(root->path()), (QStringList{"view/5002.xml", "view/M1.xml", "view/M2.xml", "view/mesaj.xml"}));
    // The fallback name still carries the selected row's own XML, here M1's credit note.
    EXPECT_EQ(readFile(view("M1.xml")), "\xEF\xBB\xBF" + kCreditNote.toUtf8() + "\r\n");
}

// "Vezi PDF": the kind by the type code, the mode by the flag at each click;
// a refused conversion opens nothing.
TEST_F(ViewerTest, VeziPdfConvertsByKindInTheCurrentMode)
{
    search();
    select("M1");  // type code 381
    // The flag is read at each click. True selects token mode, with a bearer token sent to the
    // token sandbox.
    dm->glUseAnafAPI = true;
    viewer->ButtonVeziPDF->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->lastError().toStdString();
    QJsonObject rq = lastRequest(naxtest::Sandbox::Token);
    // Type code 381 selects the credit-note conversion path FCN.
    EXPECT_EQ(rq["target"].toString(), "/prod/FCTEL/rest/transformare/FCN");
    EXPECT_EQ(naxtest::requestBody(rq), kCreditNote.toUtf8());
    EXPECT_EQ(naxtest::requestHeader(rq, "Authorization"), "Bearer demo-access-token");
    // The PDF is written to the common-data folder under the upload index and opened normally.
    const QString pdf1 = root->filePath("common/5001.pdf");
    ASSERT_EQ(ui->shellOpens.size(), 1);
    EXPECT_EQ(ui->shellOpens[0].target, pdf1);
    EXPECT_EQ(ui->shellOpens[0].mode, nax::ui::ShowMode::Normal);
    EXPECT_TRUE(pdfText(pdf1).contains("Nota de credit NC-1"));

    select("M2");  // no type code: an invoice; certificate mode now
    dm->glUseAnafAPI = false;
    viewer->ButtonVeziPDF->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->lastError().toStdString();
    rq = lastRequest(naxtest::Sandbox::Public);
    // Without a type code the invoice path FACT1/DA is used. Certificate mode goes to the public
    // sandbox with no Authorization header at all.
    EXPECT_EQ(rq["target"].toString(), "/prod/FCTEL/rest/transformare/FACT1/DA");
    EXPECT_EQ(naxtest::requestBody(rq), kInvoice.toUtf8());
    EXPECT_TRUE(naxtest::requestHeader(rq, "Authorization").isNull());
    ASSERT_EQ(ui->shellOpens.size(), 2);
    EXPECT_TRUE(pdfText(ui->shellOpens[1].target).contains("Factura F-2"));

    // The scripted 400 applies to the next call on this path. Its status and body appear in the
    // error text, and no further shell open follows.
    script(naxtest::Sandbox::Public, "/prod/FCTEL/rest/transformare/FACT1/DA", 400, "refuzat", "text/plain");
    viewer->ButtonVeziPDF->click();
    EXPECT_EQ(ui->errors, QStringList{"(Transformare_xml_eFact_pdf) EROARE - XML-ul nu s-a putut transforma in PDF. "
                                      "StatusCode =  400, content = refuzat"});
    EXPECT_EQ(ui->shellOpens.size(), 2);
    EXPECT_FALSE(viewer->dsAnafeFactMsgToateUnu->isOpen());
}

// "Descarca fisier ZIP": the stored archive byte for byte where the operator
// says; a cancelled dialog writes nothing; a message without archive says so.
TEST_F(ViewerTest, DescarcaZipSavesTheArchiveByteForByte)
{
    search();
    select("M1");
    // An empty queued path stands for a cancelled dialog. The dialog still offers docs/<index>.zip
    // with a *.zip filter.
    ui->files.enqueue(QString());  // cancelled
    viewer->ButtonDescarcaZIp->click();
    ASSERT_EQ(ui->fileDialogs.size(), 1);
    EXPECT_EQ(ui->fileDialogs[0].initialPath, root->filePath("docs/5001.zip"));
    EXPECT_EQ(ui->fileDialogs[0].filter, "*.zip");
    EXPECT_TRUE(ui->messages.isEmpty() && ui->errors.isEmpty());
    // After the cancel no file exists anywhere under the tree and no box was shown.
    EXPECT_TRUE(filesUnder(root->path()).isEmpty());

    const QString path = root->filePath("docs/ales.zip");
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // The older file is longer than the archive. An exact 260-byte match proves the file was
    // truncated, not overwritten in place.
    old.write("an older, longer file that the archive replaces entirely ..............................");
    old.close();
    ui->files.enqueue(path);
    viewer->ButtonDescarcaZIp->click();
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->lastError().toStdString();
    EXPECT_EQ(readFile(path), allBytes());
    EXPECT_EQ(ui->messages, QStringList{"S-a descarcat fisierul in " + path});
    EXPECT_FALSE(viewer->dsAnafeFactMsgToateUnu->isOpen());

    // For M2 the refusal comes before any dialog, and the earlier download is the only file left.
    select("M2");  // no archive stored
    ui->clear();
    viewer->ButtonDescarcaZIp->click();
    EXPECT_EQ(ui->errors, QStringList{"Mesajul nu are fisier ZIP."});
    EXPECT_TRUE(ui->fileDialogs.isEmpty());
    EXPECT_EQ(filesUnder(root->path()), QStringList{"docs/ales.zip"});
}

// "Export grid (Excel)": the rows the grid shows, under the grid's captions.
TEST_F(ViewerTest, ExportWritesTheShownRowsAndReadsBack)
{
    search();
    // The lowercase filter text still matches M2's upper-case type. M7 shares the type but is
    // outside the period.
    viewer->cxGrid1->setFilterText("msg_tip", "erori");
    ASSERT_EQ(shownIds(), QStringList{"M2"});
    const QString path = root->filePath("docs/lista.xlsx");
    ui->files.enqueue(path);
    viewer->ButtonExportExcel->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->lastError().toStdString();
    ASSERT_EQ(ui->fileDialogs.size(), 1);
    // The dialog's default name is fixed, in the documents folder, whatever the selected row.
    EXPECT_EQ(ui->fileDialogs[0].initialPath, root->filePath("docs/ExportFacturiElectronice.xlsx"));
    EXPECT_EQ(ui->messages, QStringList{"Fisierul a fost exportat in " + path});

    // The xlsx file is read as a zip. Exactly two sheet rows means the header plus the single
    // filtered row.
    nax::ZipReader zip(readFile(path));
    const QString sheet = QString::fromUtf8(zip.read(QString("xl/worksheets/sheet1.xml")));
    const QString strings = QString::fromUtf8(zip.read(QString("xl/sharedStrings.xml")));
    EXPECT_EQ(sheet.count("<row "), 2);  // the captions and the one shown row
    // The captions and M2's values are looked up as shared strings, so even the digit-only index
    // and date must be exported as text.
    for (const QString& s : {"cod_fact_xml", "index_incarcare", "msg_data_creare", "data_ins_nax", "M2",
                             "ERORI FACTURA", "5002", "202503051200"})
        EXPECT_TRUE(strings.contains(">" + s + "<")) << s.toStdString();
    // M1 was hidden by the filter, so its id must not reach the workbook.
    EXPECT_FALSE(strings.contains(">M1<"));
}

// "Trimite mesaj in SPV" opens the reply form for the current upload index;
// the answers, the HTTP errors and a missing grant end in Memo3, never in a box.
TEST_F(ViewerTest, ReplySendsRaspAndLogsEveryOutcome)
{
    search();
    select("M1");
    QStringList memo;
    int opened = 0;
    // The whole form session runs inside the modal callback, because the click waits for it to
    // return. opened proves the form is shown once.
    viewer->showModal = [&](TfeFactTrimiteMesaj* f) {
        ++opened;
        EXPECT_EQ(f, reply.get());
        f->show();
        EXPECT_EQ(f->Label1->text(), "Mesaj pentru index incarcare = 5001");
        f->Memo1->setPlainText("Factura acceptata.\nMultumim");
        // Certificate mode is still on, so the first upload goes to the certificate sandbox and
        // gets 200.
        f->Button1->click();  // certificate mode: 200
        script(naxtest::Sandbox::Cert, "/prod/FCTEL/rest/upload", 400, "{\"message\":\"x\"}", "application/json");
        f->Button1->click();  // 400
        // Token mode for a user with no grant must stop before any request. This is why only two
        // certificate uploads and no token requests are expected.
        dm->glUseAnafAPI = true;
        dm->glUser = "NIMENI";
        f->Button1->click();  // no grant
        // The memo lines are copied before close, since closing clears both memos, as the two
        // checks below expect.
        memo = f->Memo3->lines();
        f->close();
        EXPECT_TRUE(f->Memo1->toPlainText().isEmpty());
        EXPECT_TRUE(f->Memo3->toPlainText().isEmpty());
    };
    viewer->ButtonTrimiteMesaj->click();
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->lastError().toStdString();

    const QJsonArray sent = requests(naxtest::Sandbox::Cert);
    ASSERT_EQ(sent.size(), 2);
    // The expected body comes from the database function for index 5001 and the typed text, inner
    // line break included. Both uploads must send it unchanged.
    const QString expectedXml =
        db->scalar("select o_gen_xml_efact_trimite_mesaj($1, $2)", {"5001", "Factura acceptata.\nMultumim"});
    for (const QJsonValue& v : sent) {
        const QJsonObject rq = v.toObject();
        EXPECT_EQ(rq["target"].toString(), "/prod/FCTEL/rest/upload?standard=RASP&cif=" + kCif);
        EXPECT_EQ(naxtest::requestBody(rq), expectedXml.toUtf8());
    }
    EXPECT_TRUE(requests(naxtest::Sandbox::Token).isEmpty());

    // the first answer is the authority's XML, lines and all
    const QString text = memo.join("\n");
    EXPECT_TRUE(text.startsWith("Raspuns ANAF = <?xml")) << text.toStdString();
    // The second memo line must carry the success status, so the answer's own line breaks are
    // kept.
    EXPECT_TRUE(memo.value(1).contains("ExecutionStatus=\"0\""));
    EXPECT_TRUE(text.endsWith("\nEroare http ANAF, StatusCode=400\n"
                              "Raspuns ANAF ={\"message\":\"x\"}\n"
                              "Eroare = Userul \"NIMENI\", nu are drepturi de acces la serviciul = \"eFact\" "
                              "(tabela oauth2_client_serviciu_em)"))
        << text.toStdString();

    // the next opening starts empty and names the new index
    dm->glUser = "NAX";
    // glUseAnafAPI stays true from the callback above, so this opening uses token mode with NAX's
    // grant.
    select("M2");
    viewer->showModal = [&](TfeFactTrimiteMesaj* f) {
        f->show();
        EXPECT_EQ(f->Label1->text(), "Mesaj pentru index incarcare = 5002");
        EXPECT_TRUE(f->Memo1->toPlainText().isEmpty() && f->Memo3->toPlainText().isEmpty());
        f->Memo1->setPlainText("Da");
        f->Button1->click();  // token mode with the operator's grant
        EXPECT_TRUE(f->Memo3->toPlainText().startsWith("Raspuns ANAF = <?xml")) << f->Memo3->toPlainText().toStdString();
        f->close();
    };
    viewer->ButtonTrimiteMesaj->click();
    // The last token-sandbox request is the reply upload, carrying the bearer token.
    const QJsonObject rq = lastRequest(naxtest::Sandbox::Token);
    EXPECT_EQ(rq["target"].toString(), "/prod/FCTEL/rest/upload?standard=RASP&cif=" + kCif);
    EXPECT_EQ(naxtest::requestHeader(rq, "Authorization"), "Bearer demo-access-token");
}
