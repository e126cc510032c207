// The two import screens (client invoices, self-invoices), offscreen, against a
// fresh company database with its real import function and the sandbox: the
// buttons are pressed, then the books, the stored messages, the log memo, the
// boxes, the yields and what the sandbox received are checked.

#include "short_date.h"
#include "anaf_fixture.h"
#include "fake_ui.h"
#include "nax_grid.h"
#include "nax_kit.h"
#include "pg_dataset.h"
#include "u_fImportAutofacturiDinSPV.h"
#include "u_fImportFacturiClientDinSPV.h"

#include <QDateEdit>
#include <QFile>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

const QString kNoRows = "Nu aveti inregistrari.";

QString readShared(const QString& rel)
{
    QFile f(naxtest::dataDir() + "/anaf-samples/" + rel);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << rel.toStdString();
    return QString::fromUtf8(f.readAll());
}

// The authority's example invoice, issued in the demo company's name, under another number if asked.
QString example(const QString& nr = "6422451356")
{
    QString x = readShared("ubl-samples/anaf_eInvoice_ex.xml");
    x.replace("RO1234567890", "RO12345674");
    x.replace("<cbc:ID>6422451356</cbc:ID>", "<cbc:ID>" + nr + "</cbc:ID>");
    return x;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString shortDate(const QDate& d) { return nax::shortDate(d); }

const QString kCounts = "select (select count(*) from doc) || '/' || (select count(*) from doc_poz)";

}  // namespace

class ImportTest : public AnafTest {
protected:
    std::unique_ptr<QTemporaryDir> root;
    std::unique_ptr<naxtest::FakeUi> ui;

    void SetUp() override
    {
        root = std::make_unique<QTemporaryDir>();
        QDir().mkpath(root->filePath("common"));
        qputenv("NAX_TEMP_DIR", QFile::encodeName(root->filePath("view")));
        qputenv("NAX_COMMON_DATA_DIR", QFile::encodeName(root->filePath("common")));
        AnafTest::SetUp();  // reloads the settings
        ui = std::make_unique<naxtest::FakeUi>();
    }
    void TearDown() override
    {
        ui.reset();
        AnafTest::TearDown();
        for (const char* v : {"NAX_TEMP_DIR", "NAX_COMMON_DATA_DIR"}) qunsetenv(v);
        nax::reloadSettings();
    }

    // A sent invoice as the retrieval stores it; derived = fill the columns the
    // retrieval's post-processing derives from the XML.
    void storeSent(const QString& created, const QString& id, const QString& xml, const QString& details = "detalii",
                   bool derived = false)
    {
        db->exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_cif, msg_index_incarcare, msg_detalii, "
                 "msg_tip, msg_factura_xml) values ($1, $2, '12345674', '50' || $2, $3, 'FACTURA TRIMISA', $4)",
                 {created, id, details, xml});
        if (derived)
            db->exec("update anaf_e_fact_msg_toate set data_doc_xml = (o_e_fact_read_xml(msg_factura_xml)).data_doc_xml, "
                     "nr_doc_xml = (o_e_fact_read_xml(msg_factura_xml)).nr_doc_xml, type_code_doc_xml = "
                     "(o_e_fact_read_xml(msg_factura_xml)).type_code_doc_xml, partener_xml = "
                     "(o_e_fact_read_xml(msg_factura_xml)).partener_cump_xml, val_cu_tva_mon_xml = "
                     "(o_e_fact_read_xml(msg_factura_xml)).val_cu_tva_mon_xml where msg_id = $1",
                     {id});
    }
    QString msgState(const QString& id)
    {
        return db->scalar("select coalesce(to_char(data_ins_nax, 'YYYY'), '-') || '|' || coalesce(err_ins_nax, '') "
                          "from anaf_e_fact_msg_toate where msg_id = $1",
                          {id});
    }
    static bool select(nax::kit::NaxGrid* g, const QString& id)
    {
        for (int i = 0; i < g->visibleRowCount(); ++i)
            if (g->valueAt(i, "msg_id").toString() == id) {
                g->setCurrentVisibleRow(i);
                return g->query()->asString("msg_id") == id;
            }
        return false;
    }
    static QStringList shownIds(nax::kit::NaxGrid* g)
    {
        QStringList ids;
        for (int i = 0; i < g->visibleRowCount(); ++i) ids << g->valueAt(i, "msg_id").toString();
        return ids;
    }
    // Hides the import function, so that calling it fails while the message stays.
    void breakImportFunction(bool broken)
    {
        db->exec(broken ? "alter function o_import_xml_efactura_client(text, text, text) rename to o_import_xml_efactura_client_x"
                        : "alter function o_import_xml_efactura_client_x(text, text, text) rename to o_import_xml_efactura_client");
    }
};

// ---------------------------------------------------------------- client invoices

class ClientImportTest : public ImportTest {
protected:
    std::unique_ptr<TfImportFacturiClientDinSPV> s;

    void SetUp() override
    {
        ImportTest::SetUp();
        db->exec("delete from anaf_e_fact_msg_toate where msg_tip = 'FACTURA TRIMISA'");
        s = std::make_unique<TfImportFacturiClientDinSPV>();
        fImportFacturiClientDinSPV = s.get();
    }
    void TearDown() override
    {
        fImportFacturiClientDinSPV = nullptr;
        s.reset();
        ImportTest::TearDown();
    }
    QStringList memo() const { return s->Memo1->lines(); }
};

// One import brings the invoice into the books with its totals; the row stays
// listed today, matched to its document; a second import is refused at once.
TEST_F(ClientImportTest, ImportsTheAuthorityExampleOnce)
{
    storeSent("202606011200", "3009000100", example());
    s->ButtonCautaClick();  // fills date and number from the XML
    ASSERT_TRUE(select(s->cxGrid1, "3009000100"));
    EXPECT_EQ(s->dsViewEfactClientDeImportat->asString("nr_doc_xml"), "6422451356");
    const QString before = db->scalar(kCounts);

    s->ButtonImportaFacturaInNAX->click();
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join('\n').toStdString();
    EXPECT_EQ(memo(), QStringList({"S-a importat factura nr. 6422451356, din data " + shortDate(QDate(2022, 5, 31))}));
    EXPECT_EQ(db->scalar("select concat_ws('|', partener, val_mon, val_mon_tva, emitent, msg_id) from doc "
                         "where data_doc = '2022-05-31' and tip_doc = 'FactCI' and nr_doc = '6422451356'"),
              "BUYER SRL|41340576.71|6598592.60|NAX|3009000100");
    EXPECT_EQ(db->scalar("select sum(round(cant * pret, 2)) from doc_poz where nr_doc = '6422451356'"), "34741984.11");
    EXPECT_EQ(msgState("3009000100").left(5), QString::number(QDate::currentDate().year()) + "|");
    // still listed today, now with its document; the current message kept
    EXPECT_EQ(s->dsViewEfactClientDeImportat->asString("msg_id"), "3009000100");
    EXPECT_EQ(s->dsViewEfactClientDeImportat->asString("nr_doc_nax"), "6422451356");
    EXPECT_FALSE(s->dsViewEfactClientDeImportat->isNull("data_ins_nax"));

    const QString after = db->scalar(kCounts);
    EXPECT_NE(after, before);
    s->ButtonImportaFacturaInNAX->click();
    EXPECT_EQ(ui->errors, QStringList({"Factura este deja importata/marcata in NAX."}));
    EXPECT_EQ(db->scalar(kCounts), after);
    EXPECT_EQ(msgState("3009000100").mid(4), "|");  // the function was not called: it would have left a reason
    EXPECT_EQ(memo().size(), 1);
}

// A refusal logs the reason the call stored now, not the one left by an
// earlier attempt; a call that fails logs only its failure.
TEST_F(ClientImportTest, RefusalAndFailureLines)
{
    storeSent("202606011200", "3009000200", example("FC-REF").replace("RO12345674", "RO1234567890"));  // another seller
    db->exec("update anaf_e_fact_msg_toate set err_ins_nax = 'motiv vechi' where msg_id = '3009000200'");
    s->ButtonCautaClick();
    ASSERT_TRUE(select(s->cxGrid1, "3009000200"));
    EXPECT_EQ(s->cxDBMemo1->toPlainText(), "motiv vechi");
    const QString counts = db->scalar(kCounts);

    s->ButtonImportaFacturaInNAX->click();
    const QString reason = db->scalar("select err_ins_nax from anaf_e_fact_msg_toate where msg_id = '3009000200'");
    EXPECT_TRUE(reason.contains("nu este firma")) << reason.toStdString();
    EXPECT_EQ(memo(), QStringList({"Eroare factura nr. FC-REF la inserare in NAX. ERR = " + reason}));
    EXPECT_EQ(s->cxDBMemo1->toPlainText(), reason);  // shown under the grid
    EXPECT_EQ(db->scalar(kCounts), counts);
    EXPECT_EQ(msgState("3009000200").left(2), "-|");

    // the call fails: the reason still stored is an old one and is not logged
    breakImportFunction(true);
    s->ButtonImportaFacturaInNAX->click();
    breakImportFunction(false);
    ASSERT_EQ(memo().size(), 2);
    EXPECT_TRUE(memo()[1].startsWith("EROARE import factura FC-REF = ")) << memo()[1].toStdString();
    EXPECT_TRUE(memo()[1].contains("o_import_xml_efactura_client")) << memo()[1].toStdString();
    EXPECT_TRUE(ui->errors.isEmpty());
    EXPECT_EQ(s->dsViewEfactClientDeImportat->asString("msg_id"), "3009000200");  // the list was re-read, same row
}

// Import of all rows over a filtered grid: exactly the shown rows that are
// not imported yet, one yield after each, the buttons off meanwhile; a
// malformed invoice and a failing call get their lines and the walk goes on.
TEST_F(ClientImportTest, ImportAllWalksTheShownRowsOnce)
{
    storeSent("202606011200", "3009000301", example("6422451356"), "LOT-A 1");
    storeSent("202606011201", "3009000302", example().left(example().size() - 300), "LOT-A 2");  // truncated XML
    storeSent("202606011202", "3009000303", example("6422451358"), "LOT-A 3");
    storeSent("202606011203", "3009000304", example("6422451359"), "LOT-A 4");
    storeSent("202606011204", "3009000305", example("6422451360"), "LOT-B 5");
    db->exec("update anaf_e_fact_msg_toate set data_ins_nax = clock_timestamp() where msg_id = '3009000303'");
    db->exec("update anaf_e_fact_msg_toate set err_ins_nax = 'motiv vechi' where msg_id = '3009000304'");
    s->ButtonCautaClick();
    s->cxGrid1->setFilterText("msg_detalii", "lot-a");
    ASSERT_EQ(shownIds(s->cxGrid1), QStringList({"3009000301", "3009000303", "3009000304", "3009000302"}));
    s->Memo1->appendLine("linie veche");

    QList<bool> enabledDuringYield;
    ui->onYield = [&](int n) {
        for (QPushButton* b : {s->ButtonCauta, s->ButtonImportaFacturaInNAX, s->ButtonImportToateEfact, s->ButtonMarcheazaIns,
                               s->ButtonDemarcheazaIns, s->Button3, s->Button4, s->Button5})
            enabledDuringYield << b->isEnabled();
        // the operator presses again meanwhile: nothing happens twice
        s->ButtonImportToateEfact->click();
        s->ButtonImportaFacturaInNAX->click();
        // the message after the first one vanishes: its call fails
        if (n == 1) db->exec("delete from anaf_e_fact_msg_toate where msg_id = '3009000304'");
    };
    s->ButtonImportToateEfact->click();
    ui->onYield = nullptr;

    EXPECT_EQ(ui->yields, 3);  // 301, 304, 302 tried; 303 skipped without a yield
    EXPECT_FALSE(enabledDuringYield.isEmpty());
    EXPECT_FALSE(enabledDuringYield.contains(true));
    EXPECT_TRUE(s->ButtonImportToateEfact->isEnabled());
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join('\n').toStdString();

    const QStringList lines = memo();
    ASSERT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], "S-a importat factura nr. 6422451356, din data " + shortDate(QDate(2022, 5, 31)));
    EXPECT_TRUE(lines[1].startsWith("EROARE import factura 6422451359 = ")) << lines[1].toStdString();
    EXPECT_FALSE(lines[1].contains("motiv vechi"));
    const QString reason = db->scalar("select err_ins_nax from anaf_e_fact_msg_toate where msg_id = '3009000302'");
    EXPECT_TRUE(reason.startsWith("XML invalid")) << reason.toStdString();
    EXPECT_EQ(lines[2], "Eroare factura nr.  la inserare in NAX. ERR = " + reason);

    // the books: one document per imported row, nothing for the others
    EXPECT_EQ(db->column("select nr_doc from doc where data_doc = '2022-05-31' order by nr_doc"), QStringList({"6422451356"}));
    EXPECT_EQ(msgState("3009000305"), "-|");  // hidden by the filter: untouched
    EXPECT_EQ(db->scalar("select count(*) from doc where msg_id = '3009000303'"), "0");
    // the list was re-read: the vanished message is gone, the imported one stays today
    EXPECT_FALSE(shownIds(s->cxGrid1).contains("3009000304"));
    EXPECT_TRUE(shownIds(s->cxGrid1).contains("3009000301"));
}

// Marking and unmarking act on the current message only; an update that
// finds no row is reported, not taken as done.
TEST_F(ClientImportTest, MarkAndUnmark)
{
    storeSent("202606011200", "3009000401", example("F-401"));
    storeSent("202606011201", "3009000402", example("F-402"));
    db->exec("update anaf_e_fact_msg_toate set err_ins_nax = 'motiv' where msg_id like '300900040%'");
    s->ButtonCautaClick();
    ASSERT_TRUE(select(s->cxGrid1, "3009000401"));
    const QString d = shortDate(QDate(2022, 5, 31));

    s->ButtonMarcheazaIns->click();
    EXPECT_EQ(memo(), QStringList({"S-a marcat ca fiind inserata in NAX, factura nr. F-401, din data " + d}));
    EXPECT_EQ(db->scalar("select data_ins_nax between now() - interval '1 minute' and clock_timestamp() and err_ins_nax is null "
                         "from anaf_e_fact_msg_toate where msg_id = '3009000401'"),
              "t");
    EXPECT_EQ(msgState("3009000402"), "-|motiv");
    EXPECT_FALSE(s->dsViewEfactClientDeImportat->isNull("data_ins_nax"));  // the current row re-read
    EXPECT_EQ(s->cxDBMemo1->toPlainText(), "");

    s->ButtonMarcheazaIns->click();
    s->ButtonImportaFacturaInNAX->click();
    EXPECT_EQ(ui->errors, QStringList({"Factura este deja importata/marcata in NAX.", "Factura este deja importata/marcata in NAX."}));
    ui->clear();

    s->ButtonDemarcheazaIns->click();
    EXPECT_EQ(memo().last(), "S-a demarcat factura nr. F-401, din data " + d);
    EXPECT_EQ(msgState("3009000401"), "-|");
    EXPECT_EQ(msgState("3009000402"), "-|motiv");
    s->ButtonDemarcheazaIns->click();
    EXPECT_EQ(ui->errors, QStringList({"Factura nu este marcata ca fiind inserata."}));
    ui->clear();

    // unmarked, it can be imported again
    s->ButtonImportaFacturaInNAX->click();
    EXPECT_EQ(memo().last(), "S-a importat factura nr. F-401, din data " + d);

    // the message vanished from the database after the list was read
    ASSERT_TRUE(select(s->cxGrid1, "3009000402"));
    db->exec("delete from anaf_e_fact_msg_toate where msg_id = '3009000402'");
    s->ButtonMarcheazaIns->click();
    EXPECT_EQ(memo().last(), "EROARE marcare factura nr. F-402 = Mesajul SPV nu mai exista in baza de date.");
    EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact_msg_toate where msg_id = '3009000402'"), "0");

    storeSent("202606011202", "3009000403", example("F-403"));
    db->exec("update anaf_e_fact_msg_toate set data_ins_nax = clock_timestamp() where msg_id = '3009000403'");
    s->ButtonCautaClick();
    ASSERT_TRUE(select(s->cxGrid1, "3009000403"));
    db->exec("delete from anaf_e_fact_msg_toate where msg_id = '3009000403'");
    const int lines = memo().size();
    s->ButtonDemarcheazaIns->click();
    EXPECT_EQ(ui->errors, QStringList({"Mesajul SPV nu mai exista in baza de date."}));
    EXPECT_EQ(memo().size(), lines);
}

// Unmarking an invoice that is in the books re-reads its row only: the row
// stays current (the list's condition would drop it), so the next click acts
// on the same invoice and not on its neighbour.
TEST_F(ClientImportTest, UnmarkKeepsTheRowCurrentForTheNextClick)
{
    storeSent("202606011300", "3009000501", example("F-501"));
    storeSent("202606011301", "3009000502", example("F-502"));
    s->ButtonCautaClick();
    ASSERT_TRUE(select(s->cxGrid1, "3009000501"));
    s->ButtonImportaFacturaInNAX->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    ASSERT_FALSE(s->dsViewEfactClientDeImportat->isNull("data_doc_nax"));
    const int rows = s->cxGrid1->visibleRowCount();

    s->ButtonDemarcheazaIns->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(s->cxGrid1->visibleRowCount(), rows);
    EXPECT_EQ(s->dsViewEfactClientDeImportat->asString("msg_id"), "3009000501");
    EXPECT_TRUE(s->dsViewEfactClientDeImportat->isNull("data_ins_nax"));

    s->ButtonMarcheazaIns->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_EQ(memo().last(), "S-a marcat ca fiind inserata in NAX, factura nr. F-501, din data " + shortDate(QDate(2022, 5, 31)));
    EXPECT_EQ(msgState("3009000501").left(4), QString::number(QDate::currentDate().year()));
    EXPECT_EQ(msgState("3009000502"), "-|");
    EXPECT_EQ(s->dsViewEfactClientDeImportat->asString("msg_id"), "3009000501");
    EXPECT_FALSE(s->dsViewEfactClientDeImportat->isNull("data_ins_nax"));
}

// An empty list refuses every action on the current row, before the first
// search too; the search fills the number of a message stored without it.
TEST_F(ClientImportTest, EmptyListAndSearch)
{
    for (QPushButton* b : {s->ButtonImportaFacturaInNAX, s->ButtonImportToateEfact, s->ButtonMarcheazaIns, s->ButtonDemarcheazaIns,
                           s->Button4, s->Button3})
        b->click();
    s->ButtonCautaClick();
    for (QPushButton* b : {s->ButtonImportaFacturaInNAX, s->ButtonImportToateEfact, s->ButtonMarcheazaIns, s->ButtonDemarcheazaIns,
                           s->Button4, s->Button3})
        b->click();
    EXPECT_EQ(ui->errors, QStringList(12, kNoRows));
    EXPECT_EQ(ui->yields, 0);
    EXPECT_TRUE(ui->shellOpens.isEmpty());

    s->Button5->click();
    EXPECT_EQ(ui->messages, QStringList({"Functie in curs de dezvoltare."}));

    // sent invoices without a date get it from their XML; the ones in the books are not listed
    storeSent("202606011200", "3009000501", example("F-501"));
    db->exec("insert into doc (data_doc, tip_doc, nr_doc, partener) select '2022-05-31', 'FactCI', 'F-502', partener from partener limit 1");
    storeSent("202606011201", "3009000502", example("F-502"));
    s->ButtonCauta->click();
    EXPECT_EQ(shownIds(s->cxGrid1), QStringList({"3009000501"}));
    EXPECT_EQ(db->scalar("select string_agg(nr_doc_xml || ' ' || data_doc_xml || ' ' || type_code_doc_xml, ',' order by msg_id) "
                         "from anaf_e_fact_msg_toate where msg_id like '30090005%'"),
              "F-501 2022-05-31 380,F-502 2022-05-31 380");
}

// "Vezi XML" writes the stored XML as a viewing copy; "Print PDF ANAF" sends it
// unchanged with the kind the database reads from its header.
TEST_F(ClientImportTest, ViewXmlAndPdf)
{
    const QString creditNote = QString(example("NC-7")).replace("<Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\"",
                                                                "<CreditNote xmlns=\"urn:oasis:names:specification:ubl:schema:xsd:CreditNote-2\"")
                                   .replace("</Invoice>", "</CreditNote>");
    storeSent("202606011200", "3009000601", creditNote);
    s->ButtonCautaClick();
    ASSERT_TRUE(select(s->cxGrid1, "3009000601"));

    s->Button3->click();
    const QString view = root->filePath("view/503009000601.xml");
    EXPECT_EQ(readFile(view), "\xEF\xBB\xBF" + creditNote.toUtf8() + "\r\n");
    ASSERT_EQ(ui->shellOpens.size(), 1);
    EXPECT_EQ(ui->shellOpens[0].target, view);
    EXPECT_FALSE(s->dsAnafeFactMsgToateUnu->isOpen());

    dm->glUseAnafAPI = false;
    s->Button4->click();
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join('\n').toStdString();
    const QJsonObject rq = lastRequest(naxtest::Sandbox::Public);
    EXPECT_EQ(rq["target"].toString(), "/prod/FCTEL/rest/transformare/FCN/DA");
    EXPECT_EQ(naxtest::requestBody(rq), creditNote.toUtf8());
    ASSERT_EQ(ui->shellOpens.size(), 2);
    EXPECT_EQ(ui->shellOpens[1].target, root->filePath("common/503009000601.pdf"));
    EXPECT_TRUE(readFile(ui->shellOpens[1].target).startsWith("%PDF-"));
    EXPECT_FALSE(s->dsAnafeFactMsgToateUnu->isOpen());

    // a refused conversion stops with the client's message and opens nothing
    script(naxtest::Sandbox::Public, "/prod/FCTEL/rest/transformare/FCN/DA", 400, "refuzat", "text/plain");
    s->Button4->click();
    EXPECT_EQ(ui->errors, QStringList({"(Transformare_xml_eFact_pdf) EROARE - XML-ul nu s-a putut transforma in PDF. "
                                       "StatusCode =  400, content = refuzat"}));
    EXPECT_EQ(ui->shellOpens.size(), 2);
}

// ---------------------------------------------------------------- self-invoices

class SelfImportTest : public ImportTest {
protected:
    std::unique_ptr<TfImportAutofacturiDinSPV> s;
    QDate today = QDate::currentDate();

    void SetUp() override
    {
        ImportTest::SetUp();
        s = std::make_unique<TfImportAutofacturiDinSPV>();
        fImportAutofacturiDinSPV = s.get();
        s->show();
    }
    void TearDown() override
    {
        fImportAutofacturiDinSPV = nullptr;
        s.reset();
        ImportTest::TearDown();
    }
    QStringList memo() const { return s->Memo1->lines(); }
    static QString created(const QDate& d, const char* hhmm) { return d.toString("yyyyMMdd") + hhmm; }
    // a self-invoice as another program uploaded it in the company's name
    QString selfInvoice(const QString& nr, const QString& seller = "RO12345674")
    {
        return QString(example(nr)).replace("<cbc:InvoiceTypeCode>380</cbc:InvoiceTypeCode>", "<cbc:InvoiceTypeCode>389</cbc:InvoiceTypeCode>")
            .replace("RO12345674", seller);
    }
};

// The list: type code 389 sent invoices created in the range (both ends
// included, newest first); the demo's self-invoice imports with its totals.
TEST_F(SelfImportTest, ListAndImport)
{
    EXPECT_EQ(s->cxDateEditIncep->date(), today.addDays(-30));
    EXPECT_EQ(s->cxDateEditSfarsit->date(), today);
    storeSent(created(today, "2359"), "S-END", selfInvoice("AF-END"), "d", true);
    storeSent(created(today.addDays(-30), "0000"), "S-START", selfInvoice("AF-START"), "d", true);
    storeSent(created(today.addDays(-31), "2359"), "S-OLD", selfInvoice("AF-OLD"), "d", true);
    storeSent(created(today, "1000"), "S-380", example("F-380"), "d", true);

    s->ButtonCauta->click();
    EXPECT_EQ(shownIds(s->cxGrid1), QStringList({"S-END", "3001000077", "S-START"}));
    for (int i = 0; i < s->cxGrid1->visibleRowCount(); ++i) EXPECT_EQ(s->cxGrid1->valueAt(i, "type_code_doc_xml").toString(), "389");

    ASSERT_TRUE(select(s->cxGrid1, "3001000077"));
    s->Memo1->appendLine("linie veche");
    s->ButtonImportAutofactInNax->click();
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join('\n').toStdString();
    EXPECT_EQ(memo(), QStringList({"S-a importat factura nr. AF 77, din data " + shortDate(today.addDays(-4))}));
    EXPECT_EQ(db->scalar("select concat_ws('|', tip_doc, tip_doc_fel, val_mon, (select count(*) from doc_poz p where p.nr_doc = d.nr_doc), emitent) "
                         "from doc d where nr_doc = 'AF 77'"),
              "FactCI|AUTOFACTURA|865.80|1|NAX");
    EXPECT_EQ(s->dsAnafEfactMsgToate->asString("msg_id"), "3001000077");  // re-read, same row current
    EXPECT_EQ(s->dsAnafEfactMsgToate->asString("nr_doc_nax"), "AF 77");

    // a second time: refused with this screen's message
    const QString counts = db->scalar(kCounts);
    s->ButtonImportAutofactInNax->click();
    EXPECT_EQ(ui->errors, QStringList({"Factura este importata/marcata sau exista deja in NAX."}));
    EXPECT_TRUE(memo().isEmpty());
    EXPECT_EQ(db->scalar(kCounts), counts);
}

// The differences from the client screen: an invoice already in the books is
// refused even unmarked; a failing call stops with an error box and logs
// nothing; a refusal is logged with its reason.
TEST_F(SelfImportTest, RefusalsAndFailures)
{
    storeSent(created(today, "1000"), "S-BOOKS", selfInvoice("AF-BOOKS"), "d", true);
    db->exec("insert into doc (data_doc, tip_doc, nr_doc, partener) select '2022-05-31', 'FactCI', 'AF-BOOKS', partener from partener limit 1");
    storeSent(created(today, "1001"), "S-SELLER", selfInvoice("AF-SELLER", "RO1234567890"), "d", true);
    s->ButtonCauta->click();
    const QString counts = db->scalar(kCounts);

    ASSERT_TRUE(select(s->cxGrid1, "S-BOOKS"));
    EXPECT_TRUE(s->dsAnafEfactMsgToate->isNull("data_ins_nax"));
    s->ButtonImportAutofactInNax->click();
    EXPECT_EQ(ui->errors, QStringList({"Factura este importata/marcata sau exista deja in NAX."}));
    EXPECT_EQ(msgState("S-BOOKS"), "-|");
    ui->clear();

    ASSERT_TRUE(select(s->cxGrid1, "S-SELLER"));
    s->ButtonImportAutofactInNax->click();
    const QString reason = db->scalar("select err_ins_nax from anaf_e_fact_msg_toate where msg_id = 'S-SELLER'");
    EXPECT_TRUE(reason.contains("nu este firma")) << reason.toStdString();
    EXPECT_EQ(memo(), QStringList({"Eroare factura nr. AF-SELLER la inserare in NAX. ERR = " + reason}));
    EXPECT_EQ(s->cxDBMemo1->toPlainText(), reason);
    EXPECT_EQ(db->scalar(kCounts), counts);

    // a failing call: error box, memo cleared and left empty, list not re-read
    storeSent(created(today, "1002"), "S-NEW", selfInvoice("AF-NEW"), "d", true);
    breakImportFunction(true);
    s->ButtonImportAutofactInNax->click();
    breakImportFunction(false);
    ASSERT_EQ(ui->errors.size(), 1);
    EXPECT_TRUE(ui->errors[0].startsWith("EROARE import factura AF-SELLER = ")) << ui->errors[0].toStdString();
    EXPECT_TRUE(memo().isEmpty());
    EXPECT_FALSE(shownIds(s->cxGrid1).contains("S-NEW"));
    EXPECT_EQ(db->scalar(kCounts), counts);
}

// Marking and unmarking clear the log, refuse with this screen's messages,
// re-read the whole list, and report an update that found nothing.
TEST_F(SelfImportTest, MarkAndUnmark)
{
    storeSent(created(today, "1000"), "S-1", selfInvoice("AF-1"), "d", true);
    db->exec("update anaf_e_fact_msg_toate set err_ins_nax = 'motiv' where msg_id in ('S-1', '3001000077')");
    s->ButtonCauta->click();
    ASSERT_TRUE(select(s->cxGrid1, "S-1"));
    s->Memo1->appendLine("linie veche");
    storeSent(created(today, "1100"), "S-2", selfInvoice("AF-2"), "d", true);  // appears with the re-read

    s->ButtonMarcheazaIns->click();
    EXPECT_EQ(memo(), QStringList({"S-a marcat ca fiind inserata in NAX, factura nr. AF-1, din data " + shortDate(QDate(2022, 5, 31))}));
    EXPECT_EQ(db->scalar("select data_ins_nax between now() - interval '1 minute' and clock_timestamp() and err_ins_nax is null "
                         "from anaf_e_fact_msg_toate where msg_id = 'S-1'"),
              "t");
    EXPECT_EQ(msgState("3001000077"), "-|motiv");
    EXPECT_TRUE(shownIds(s->cxGrid1).contains("S-2"));
    EXPECT_EQ(s->dsAnafEfactMsgToate->asString("msg_id"), "S-1");

    s->ButtonMarcheazaIns->click();
    EXPECT_EQ(ui->errors, QStringList({"Factura este deja importata/marcata in NAX."}));
    EXPECT_TRUE(memo().isEmpty());
    ui->clear();

    s->ButtonDemarcheazaIns->click();
    EXPECT_EQ(memo(), QStringList({"S-a demarcat factura nr. AF-1, din data " + shortDate(QDate(2022, 5, 31))}));
    EXPECT_EQ(msgState("S-1"), "-|");
    s->ButtonDemarcheazaIns->click();
    EXPECT_EQ(ui->errors, QStringList({"Factura nu are data inserare."}));
    ui->clear();

    // the message vanished after the list was read: the marking stops
    ASSERT_TRUE(select(s->cxGrid1, "S-2"));
    db->exec("delete from anaf_e_fact_msg_toate where msg_id = 'S-2'");
    s->ButtonMarcheazaIns->click();
    EXPECT_EQ(ui->errors, QStringList({"Mesajul SPV nu mai exista in baza de date."}));
    EXPECT_TRUE(memo().isEmpty());
}

// The observation typed under the grid is saved before a search re-reads the
// list, and only that column; showing the screen again resets the dates
// without re-reading; an empty list refuses every action.
TEST_F(SelfImportTest, ObservationDatesAndEmptyList)
{
    for (QPushButton* b : {s->ButtonImportAutofactInNax, s->ButtonMarcheazaIns, s->ButtonDemarcheazaIns, s->Button4, s->Button3}) b->click();
    EXPECT_EQ(ui->errors, QStringList(5, kNoRows));
    ui->clear();

    s->ButtonCauta->click();
    ASSERT_TRUE(select(s->cxGrid1, "3001000077"));
    const QString before = db->scalar("select concat_ws('|', data_ins_nax, err_ins_nax, nr_doc_xml, partener_xml) from anaf_e_fact_msg_toate "
                                      "where msg_id = '3001000077'");
    s->cxDBMemo2->setPlainText("de verificat cu clientul");
    EXPECT_EQ(s->dsAnafEfactMsgToate->state(), nax::db::Query::State::Edit);
    s->ButtonCauta->click();
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join('\n').toStdString();
    EXPECT_EQ(db->scalar("select obs_msg from anaf_e_fact_msg_toate where msg_id = '3001000077'"), "de verificat cu clientul");
    EXPECT_EQ(db->scalar("select concat_ws('|', data_ins_nax, err_ins_nax, nr_doc_xml, partener_xml) from anaf_e_fact_msg_toate "
                         "where msg_id = '3001000077'"),
              before);
    EXPECT_EQ(s->dsAnafEfactMsgToate->asString("obs_msg"), "de verificat cu clientul");
    EXPECT_EQ(s->cxDBMemo2->toPlainText(), "de verificat cu clientul");

    // other dates, then the screen is shown again
    storeSent(created(today, "1000"), "S-NEW", selfInvoice("AF-NEW"), "d", true);
    s->cxDateEditIncep->setDate(QDate(2020, 1, 1));
    s->cxDateEditSfarsit->setDate(QDate(2020, 1, 2));
    s->hide();
    s->show();
    EXPECT_EQ(s->cxDateEditIncep->date(), today.addDays(-30));
    EXPECT_EQ(s->cxDateEditSfarsit->date(), today);
    EXPECT_EQ(shownIds(s->cxGrid1), QStringList({"3001000077"}));

    // a range without self-invoices
    s->cxDateEditIncep->setDate(QDate(2020, 1, 1));
    s->cxDateEditSfarsit->setDate(QDate(2020, 1, 2));
    s->ButtonCauta->click();
    EXPECT_EQ(s->cxGrid1->visibleRowCount(), 0);
    s->ButtonImportAutofactInNax->click();
    EXPECT_EQ(ui->errors, QStringList({kNoRows}));
}

// Self-invoices are rendered as "Invoice" in token mode; the viewing copy is the stored XML.
TEST_F(SelfImportTest, PdfAndXml)
{
    s->ButtonCauta->click();
    ASSERT_TRUE(select(s->cxGrid1, "3001000077"));
    const QString xml = db->scalar("select msg_factura_xml from anaf_e_fact_msg_toate where msg_id = '3001000077'");

    dm->glUseAnafAPI = true;
    s->Button4->click();
    EXPECT_TRUE(ui->errors.isEmpty()) << ui->errors.join('\n').toStdString();
    const QJsonObject rq = lastRequest(naxtest::Sandbox::Token);
    EXPECT_EQ(rq["target"].toString(), "/prod/FCTEL/rest/transformare/FACT1");
    EXPECT_EQ(naxtest::requestHeader(rq, "Authorization"), "Bearer demo-access-token");
    EXPECT_EQ(naxtest::requestBody(rq), xml.toUtf8());
    ASSERT_EQ(ui->shellOpens.size(), 1);
    EXPECT_EQ(ui->shellOpens[0].target, root->filePath("common/5001000077.pdf"));

    s->Button3->click();
    ASSERT_EQ(ui->shellOpens.size(), 2);
    EXPECT_EQ(ui->shellOpens[1].target, root->filePath("view/5001000077.xml"));
    EXPECT_EQ(readFile(ui->shellOpens[1].target), "\xEF\xBB\xBF" + xml.toUtf8() + "\r\n");
    EXPECT_FALSE(s->dsAnafeFactMsgToateUnu->isOpen());
}
