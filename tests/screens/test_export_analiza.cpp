// The sent-invoice export and the analysis screens, offscreen, against a fresh
// company database; the folder and file dialogs are answered by the fake UI.

#include "short_date.h"
#include "data_module.h"
#include "fake_ui.h"
#include "files.h"
#include "nax_grid.h"
#include "nax_kit.h"
#include "nax_settings.h"
#include "pg_dataset.h"
#include "testdb.h"
#include "u_dmCon.h"
#include "u_fEfactAnaliza.h"
#include "u_feFactClientExport.h"

#include <QApplication>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QMap>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zip.h>

#include <memory>
#include <ostream>

// readable failures for texts and lists of texts
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

using naxtest::filesUnder;
using naxtest::readFile;

// An archive in memory with the given entries.
QByteArray makeZip(const QList<QPair<QString, QByteArray>>& entries)
{
    // The temporary folder exists only during this call, so the archive is read back into memory
    // at the end and the returned bytes outlive the file.
    QTemporaryDir tmp;
    const QString path = tmp.filePath("a.zip");
    int err = 0;
    // If libzip cannot create the file, a null QByteArray comes back, and answer() stores a null
    // QByteArray as a null mesaj_zip.
    zip_t* z = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) return {};
    // With a free flag of 0, libzip never frees these buffers, so each entry's bytes are copied
    // into keep and stay alive until zip_close writes the archive.
    QList<QByteArray> keep;  // libzip reads the buffers at zip_close
    for (const auto& e : entries) {
        keep << e.second;
        zip_source_t* s = zip_source_buffer(z, keep.last().constData(), zip_uint64_t(keep.last().size()), 0);
        // Entry names go in as UTF-8 and are flagged as such, so names outside ASCII keep their
        // text.
        zip_file_add(z, e.first.toUtf8().constData(), s, ZIP_FL_ENC_UTF_8);
    }
    zip_close(z);
    // The file is read here, before tmp is destroyed on return.
    return readFile(path);
}

}  // namespace

// Each test gets a new database, a temporary folder, a data module and a fake UI, so no rows or
// dialog answers carry over from one test to the next.
class ScreenTest : public ::testing::Test {
protected:
    std::unique_ptr<naxtest::TestDb> db;
    std::unique_ptr<TdmCon> dm;
    std::unique_ptr<naxtest::FakeUi> ui;
    std::unique_ptr<QTemporaryDir> tmp;

    static void SetUpTestSuite()
    {
        // Runs once per suite, because every screen needs an application object before its first
        // widget is made.
        naxtest::ensureApplication("test_export_analiza");
    }

    void SetUp() override
    {
        db = std::make_unique<naxtest::TestDb>();
        tmp = std::make_unique<QTemporaryDir>();
        // The variables are set before reloadSettings so the settings read them. The docs folder
        // is only a path and is never created here, which the export test relies on when it
        // expects the home folder as the first proposal.
        qputenv("NAX_DOCUMENTS_DIR", tmp->filePath("docs").toUtf8());
        qputenv("NAX_DB_PASSWORD", naxtest::dbPassword().toUtf8());
        nax::reloadSettings();
        // The data module is built after the settings are reloaded, so it connects with the
        // password set above.
        dm = naxtest::makeDataModule(*db);
        ui = std::make_unique<naxtest::FakeUi>();
    }

    void TearDown() override
    {
        // Objects are released in the reverse order of SetUp. The global dmCon is cleared before
        // the module it points to is destroyed, and tmp goes last because the documents setting
        // points into it.
        ui.reset();
        dmCon = nullptr;
        dm.reset();
        db.reset();
        tmp.reset();
    }

    // Gives the memo lines' date format for an ISO date, for example "2021-03-01"; an unparsable
    // string yields an invalid QDate.
    static QString shortDate(const QString& iso)
    {
        return nax::shortDate(QDate::fromString(iso, Qt::ISODate));
    }
};

// ----------------------------------------------------------------------------- export

class ExportTest : public ScreenTest {
protected:
    // The screen under test; SetUp also publishes it through the global feFactClientExport.
    std::unique_ptr<TfeFactClientExport> scr;
    QString out;  // the folder the operator picks

    void SetUp() override
    {
        ScreenTest::SetUp();
        scr = std::make_unique<TfeFactClientExport>();
        // Screen code that reaches the screen through the global then finds this instance.
        // TearDown clears the global before the screen is destroyed.
        feFactClientExport = scr.get();
        out = tmp->filePath("out");
        // The folder exists before the first dialog returns it.
        QDir().mkpath(out);
    }

    void TearDown() override
    {
        feFactClientExport = nullptr;
        scr.reset();
        ScreenTest::TearDown();
    }

    // One answer; the period searched is March 2021, far from the demo's own rows.
    void answer(const QString& dataDoc, const QString& nr, const QString& index, const QString& mesaj,
                const QByteArray& zip, const QString& mesajData = "202103101200", const QString& tip = "FACTURA TRIMISA")
    {
        // Stores one answer row with tip_doc fixed to FactCI, id_mesaj as "M" plus the index, and
        // the index as index_incarcare. The archive travels as a hex string through decode; a null
        // archive becomes a null QString, and so a null mesaj_zip.
        db->exec("insert into anaf_e_fact_msg (data_doc, tip_doc, nr_doc, id_mesaj, mesaj, mesaj_detalii, mesaj_tip, "
                 "mesaj_data, index_incarcare, mesaj_zip) values ($1, 'FactCI', $2, 'M' || $3, $4, 'detalii', $5, $6, "
                 "$3, decode($7, 'hex'))",
                 {dataDoc, nr, index, mesaj, tip, mesajData, zip.isNull() ? QString() : QString(zip.toHex())});
    }

    void search()
    {
        // Searches March 2021 and requires that no error was reported. A failed ASSERT here
        // returns only from this helper, not from the calling test.
        scr->show();
        scr->cxDateEditIncep->setDate(QDate(2021, 3, 1));
        scr->cxDateEditSfarsit->setDate(QDate(2021, 3, 31));
        scr->ButtonCauta->click();
        ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    }

    QString mesajOf(const QString& index)
    {
        // The coalesce tells a null mesaj ("<null>") apart from an empty one ("").
        return db->scalar("select coalesce(mesaj, '<null>') from anaf_e_fact_msg where index_incarcare = $1", {index});
    }

    QString r(const QString& iso, const QString& nr) const
    {
        // Every memo line starts with this prefix, for example r("2021-03-01", "F-001") gives
        // "DataDoc = " plus the short date, then ", TipDoc = FactCI, NrDoc = F-001".
        return "DataDoc = " + shortDate(iso) + ", TipDoc = FactCI, NrDoc = " + nr;
    }
    // The full path as the memo lines print it, with native separators.
    QString at(const QString& name) const { return QDir::toNativeSeparators(QDir(out).filePath(name)); }
};

TEST_F(ExportTest, ExportsEachShownAnswerUnderItsNameAndRoutesTheLines)
{
    const QString xmlA = QString::fromUtf8("<Invoice>Factura \xC8\x99i \xC3\xAE</Invoice>");
    // The archive also holds a second entry, and the ZIP export is expected to write it byte for
    // byte (checked below).
    const QByteArray zipA = makeZip({{"5000000001.xml", xmlA.toUtf8()}, {"semnatura_5000000001.xml", "<s/>"}});
    const QByteArray zipB = makeZip({{"5000000002.xml", "<Invoice>B</Invoice>"}});
    // only in the archive, entry name in upper case, text with a byte-order mark
    const QByteArray xmlC = QByteArray("\xEF\xBB\xBF") + "<Invoice>C \xC4\x83</Invoice>";
    const QByteArray zipC = makeZip({{"5000000003.XML", xmlC}});
    // The archive lacks an entry named after the index, so the XML export cannot find the invoice
    // text.
    const QByteArray zipE = makeZip({{"alt.xml", "<x/>"}});
    const QByteArray zipF = makeZip({{"5000000006.xml", QByteArray("<Invoice>\xC3\x28</Invoice>")}});

    answer("2021-03-01", "F-001", "5000000001", xmlA, zipA);
    answer("2021-03-02", "12/2025", "5000000002", "<Invoice>B</Invoice>", zipB);  // unusable number
    answer("2021-03-03", "FC 3", "5000000003", QString(), zipC);
    answer("2021-03-04", "N4", "5000000004", QString(), QByteArray());               // no archive
    answer("2021-03-05", "N5", "5000000005", "", zipE);                              // archive without the entry
    answer("2021-03-06", "N6", "5000000006", QString(), zipF);                       // not UTF-8
    answer("2021-03-07", "N7", "../5000000007", "<x/>", zipA);                       // index leading out
    answer("2021-03-08", "", "..", "<x/>", zipA);
    answer("2021-03-09", "N9", "5000000009", "<x/>", zipA, "202104010000");         // outside the period
    answer("2021-03-09", "N10", "5000000010", "<x/>", zipA, "202103100000", "ERORI FACTURA");
    search();
    // Eight of the ten rows show: the one with an April mesaj_data and the one typed "ERORI
    // FACTURA" are left out, so the search filters by both message date and type.
    ASSERT_EQ(scr->cxGrid1->visibleRowCount(), 8);

    // ZIP export
    scr->Memo2->appendLine("inainte");
    // The fake folder dialog returns this path on its next call.
    ui->files.enqueue(out);
    scr->ButtonZip->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    ASSERT_EQ(ui->fileDialogs.size(), 1);
    EXPECT_EQ(ui->fileDialogs[0].kind, "folder");
    EXPECT_EQ(ui->fileDialogs[0].title, "Alegeti directorul unde se vor scrie fisierele");

    // Files are named index plus "_nr_doc_" plus number. "12/2025" cannot be part of a name, so
    // that file uses the index alone. N4 has no archive, and N7 and the ".." row have unusable
    // indexes, so 5 files result.
    EXPECT_EQ(filesUnder(tmp->path()),
              (QStringList{"out/5000000001_nr_doc_F-001.zip", "out/5000000002.zip", "out/5000000003_nr_doc_FC 3.zip",
                           "out/5000000005_nr_doc_N5.zip", "out/5000000006_nr_doc_N6.zip"}));
    EXPECT_EQ(readFile(at("5000000001_nr_doc_F-001.zip")), zipA);
    EXPECT_EQ(readFile(at("5000000002.zip")), zipB);
    EXPECT_EQ(readFile(at("5000000003_nr_doc_FC 3.zip")), zipC);

    const QString badIndex = ". Eroare descarcare = Indexul de incarcare \"%1\" nu poate fi folosit ca nume de fisier.";
    // Memo1 lists only files named with their document number. Memo2 gets the rest (name without
    // number, missing archive, bad index) appended after its earlier line "inainte".
    EXPECT_EQ(scr->Memo1->lines(),
              (QStringList{r("2021-03-01", "F-001") + ". Fisier descarcat = " + at("5000000001_nr_doc_F-001.zip"),
                           r("2021-03-03", "FC 3") + ". Fisier descarcat = " + at("5000000003_nr_doc_FC 3.zip"),
                           r("2021-03-05", "N5") + ". Fisier descarcat = " + at("5000000005_nr_doc_N5.zip"),
                           r("2021-03-06", "N6") + ". Fisier descarcat = " + at("5000000006_nr_doc_N6.zip")}));
    const QStringList memo2Zip{r("2021-03-02", "12/2025") + ". Fisier descarcat = " + at("5000000002.zip"),
                               r("2021-03-04", "N4") + ". Nu aveti fisier zip descarcat.",
                               r("2021-03-07", "N7") + badIndex.arg("../5000000007"),
                               r("2021-03-08", "") + badIndex.arg("..")};
    EXPECT_EQ(scr->Memo2->lines(), QStringList{"inainte"} + memo2Zip);

    // XML export into a fresh folder: Memo1 holds only this export's lines, Memo2 keeps growing
    QDir(out).removeRecursively();
    QDir().mkpath(out);
    ui->files.enqueue(out);
    scr->ButtonExportXml->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();

    // Only three XML files result: N5's archive lacks the entry, N6's entry is refused as UTF-8,
    // and N4 has no archive.
    EXPECT_EQ(filesUnder(tmp->path()),
              (QStringList{"out/5000000001_nr_doc_F-001.xml", "out/5000000002.xml", "out/5000000003_nr_doc_FC 3.xml"}));
    // Each XML file is expected to end in an added CRLF.
    EXPECT_EQ(readFile(at("5000000001_nr_doc_F-001.xml")), xmlA.toUtf8() + "\r\n");
    EXPECT_EQ(readFile(at("5000000002.xml")), QByteArray("<Invoice>B</Invoice>\r\n"));
    // taken from the archive: stored, written without byte-order mark
    const QByteArray xmlCText = xmlC.mid(3);
    EXPECT_EQ(readFile(at("5000000003_nr_doc_FC 3.xml")), xmlCText + "\r\n");
    // The text read from the archive is stored in that row's mesaj column.
    EXPECT_EQ(mesajOf("5000000003"), QString::fromUtf8(xmlCText));
    // the grid shows the stored text
    for (int i = 0; i < scr->cxGrid1->visibleRowCount(); ++i) {
        if (scr->cxGrid1->valueAt(i, "nr_doc").toString() == "FC 3") {
            EXPECT_EQ(scr->cxGrid1->valueAt(i, "mesaj").toString(), QString::fromUtf8(xmlCText));
        }
    }
    // failures leave mesaj as it was
    EXPECT_EQ(mesajOf("5000000005"), "");
    EXPECT_EQ(mesajOf("5000000006"), "<null>");

    EXPECT_EQ(scr->Memo1->lines(),
              (QStringList{r("2021-03-01", "F-001") + ". Fisier descarcat = " + at("5000000001_nr_doc_F-001.xml"),
                           r("2021-03-03", "FC 3") + ". Fisier descarcat = " + at("5000000003_nr_doc_FC 3.xml")}));
    // The XML lines are those after "inainte" and the four ZIP lines, so 1 + 4 = 5 lines are
    // skipped.
    const QStringList memo2Xml = scr->Memo2->lines().mid(1 + memo2Zip.size());
    ASSERT_EQ(memo2Xml.size(), 6) << memo2Xml.join("\n").toStdString();
    EXPECT_EQ(memo2Xml[0], r("2021-03-02", "12/2025") + ". Fisier descarcat = " + at("5000000002.xml"));
    EXPECT_EQ(memo2Xml[1], r("2021-03-04", "N4") + ". Nu aveti fisier zip descarcat.");
    // The wording for a missing entry is not pinned; only the prefix and the file name are
    // checked.
    EXPECT_TRUE(memo2Xml[2].startsWith(r("2021-03-05", "N5") + ". Eroare descarcare = ")) << memo2Xml[2].toStdString();
    EXPECT_TRUE(memo2Xml[2].contains("5000000005.xml"));
    EXPECT_EQ(memo2Xml[3], r("2021-03-06", "N6")
                               + ". Eroare descarcare = Fisierul 5000000006.xml din arhiva nu este text UTF-8 valid.");
    EXPECT_EQ(memo2Xml[4], r("2021-03-07", "N7") + badIndex.arg("../5000000007"));
    EXPECT_EQ(memo2Xml[5], r("2021-03-08", "") + badIndex.arg(".."));

    // a second XML export writes the stored text directly, the archive no longer read
    db->exec("update anaf_e_fact_msg set mesaj_zip = null where index_incarcare = '5000000003'");
    // The same folder is answered again, and the existing file for FC 3 is overwritten with the
    // same content.
    ui->files.enqueue(out);
    scr->ButtonExportXml->click();
    EXPECT_EQ(readFile(at("5000000003_nr_doc_FC 3.xml")), xmlCText + "\r\n");

    // the folder is proposed again while it exists; one removed since is not,
    // nor the working folder: without a documents folder, home
    EXPECT_EQ(ui->fileDialogs.last().initialPath, out);
    EXPECT_EQ(ui->fileDialogs.first().initialPath, QDir::homePath());
    QDir(out).removeRecursively();
    // An empty answer acts as a cancelled dialog; only the proposed path matters here.
    ui->files.enqueue("");
    scr->ButtonZip->click();
    EXPECT_EQ(ui->fileDialogs.last().initialPath, QDir::homePath());
}

TEST_F(ExportTest, GuardsFiltersAndCancelWriteNothing)
{
    answer("2021-03-01", "F1", "5000000001", "<a/>", makeZip({{"5000000001.xml", "<a/>"}}));
    answer("2021-03-02", "F2", "5000000002", "<b/>", makeZip({{"5000000002.xml", "<b/>"}}));
    answer("2021-03-03", "G3", "5000000003", "<c/>", makeZip({{"5000000003.xml", "<c/>"}}));

    // before any search the grid shows nothing
    scr->show();
    scr->Memo1->appendLine("vechi");
    // With no search yet, the export reports the error, opens no dialog and leaves Memo1 as it
    // was.
    scr->ButtonZip->click();
    EXPECT_EQ(ui->errors, QStringList{"Nu sunt facturi de exportat"});
    EXPECT_TRUE(ui->fileDialogs.isEmpty());
    EXPECT_EQ(scr->Memo1->lines(), QStringList{"vechi"});

    // Clears the recorded errors and dialogs so the next checks see only their own.
    ui->clear();
    search();
    // a filter that hides every row
    ui->clear();
    // Hiding every row through the grid filter counts the same as an empty grid.
    scr->cxGrid1->setFilterText("nr_doc", "zzz");
    scr->ButtonExportXml->click();
    EXPECT_EQ(ui->errors, QStringList{"Nu sunt facturi de exportat"});
    EXPECT_TRUE(ui->fileDialogs.isEmpty());
    EXPECT_EQ(scr->Memo1->lines(), QStringList{"vechi"});

    // a cancelled folder dialog
    ui->clear();
    scr->cxGrid1->clearFilter();
    // No folder is queued, so the dialog comes back cancelled. One dialog is recorded, and nothing
    // is written or logged.
    scr->ButtonZip->click();
    EXPECT_TRUE(ui->errors.isEmpty());
    EXPECT_EQ(ui->fileDialogs.size(), 1);
    EXPECT_TRUE(filesUnder(tmp->path()).isEmpty());
    EXPECT_TRUE(scr->Memo2->lines().isEmpty());

    // the filter restricts the export to the rows shown
    scr->cxGrid1->setFilterText("nr_doc", "F");
    ui->files.enqueue(out);
    scr->ButtonExportXml->click();
    EXPECT_TRUE(ui->errors.isEmpty());
    EXPECT_EQ(filesUnder(out), (QStringList{"5000000001_nr_doc_F1.xml", "5000000002_nr_doc_F2.xml"}));
    EXPECT_EQ(scr->Memo1->lines().size(), 2);
}

TEST_F(ExportTest, ShowingResetsTheDates)
{
    scr->show();
    scr->cxDateEditIncep->setDate(QDate(2020, 1, 1));
    scr->hide();
    scr->show();
    // Every show resets the start date to 30 days before today and the end date to today,
    // discarding the earlier edit.
    EXPECT_EQ(scr->cxDateEditIncep->date(), QDate::currentDate().addDays(-30));
    EXPECT_EQ(scr->cxDateEditSfarsit->date(), QDate::currentDate());
}

TEST(ExportNames, ForbiddenCharacters)
{
    // ".." passes as a name part, yet an index of ".." is refused in the export above, so indexes
    // face a check of their own.
    for (const char* ok : {"", "FC 12", "F-001", "..", "a.b", "\xC8\x99"})
        EXPECT_TRUE(TfeFactClientExport::usableNamePart(QString::fromUtf8(ok))) << ok;
    // Rejected are the two path separators, the characters `: * ? " < > |`, a tab and another
    // control character.
    for (const char* bad : {"12/2025", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "a\tb", "a\x1f"})
        EXPECT_FALSE(TfeFactClientExport::usableNamePart(QString::fromUtf8(bad))) << bad;
}

// ----------------------------------------------------------------------------- analysis

class AnalizaTest : public ScreenTest {
protected:
    // The screen under test; SetUp also publishes it through the global fEfactAnaliza.
    std::unique_ptr<TfEfactAnaliza> scr;

    void SetUp() override
    {
        ScreenTest::SetUp();
        // only the messages this test stores
        db->exec("delete from anaf_e_fact_msg_toate");
        scr = std::make_unique<TfEfactAnaliza>();
        fEfactAnaliza = scr.get();
        // Sets the message type analysed; rows of other types, such as M4 below, are expected to
        // be left out.
        scr->vMsgTip = "FACTURA TRIMISA";
    }

    void TearDown() override
    {
        fEfactAnaliza = nullptr;
        scr.reset();
        ScreenTest::TearDown();
    }

    // A sent invoice as the retrieval stores it: the XML the database generates
    // for the document, and the columns read from that XML.
    void sent(const QString& id, const QString& nr, const QString& tip = "FACTURA TRIMISA")
    {
        // The creation stamp is the document date at 10:00 in YYYYMMDDHH24MI form, and the index
        // is "I" plus the id. If no FactCI document has that number, the select yields nothing and
        // no row is inserted.
        db->exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_index_incarcare, msg_tip, "
                 "msg_factura_xml) select to_char(d.data_doc + time '10:00', 'YYYYMMDDHH24MI'), $1, 'I' || $1, $3, "
                 "o_gen_xml_efactura(d.data_doc, d.tip_doc, d.nr_doc) from doc d where d.tip_doc = 'FactCI' and "
                 "d.nr_doc = $2",
                 {id, nr, tip});
        // Parses the stored XML and fills the read columns of that row. Note that partener_xml
        // takes the reader's partener_cump_xml column.
        db->exec("update anaf_e_fact_msg_toate m set data_doc_xml = r.data_doc_xml, nr_doc_xml = r.nr_doc_xml, "
                 "type_code_doc_xml = r.type_code_doc_xml, partener_xml = r.partener_cump_xml, val_cu_tva_mon_xml = "
                 "r.val_cu_tva_mon_xml, val_rotunjire_plata_xml = r.val_rotunjire_plata_xml from "
                 "o_e_fact_read_xml((select msg_factura_xml from anaf_e_fact_msg_toate where msg_id = $1)) r "
                 "where m.msg_id = $1",
                 {id});
    }

    // Gives the first visible row whose nr_doc_xml equals the given number, or -1 when none
    // matches.
    int rowOf(const QString& nrXml) const
    {
        for (int i = 0; i < scr->cxGrid2->visibleRowCount(); ++i)
            if (scr->cxGrid2->valueAt(i, "nr_doc_xml").toString() == nrXml) return i;
        return -1;
    }
};

TEST_F(AnalizaTest, DifferenceOfXmlAndBooksAndItsExport)
{
    sent("M1", "1002");  // invoice
    sent("M2", "1010");  // credit note
    sent("M3", "1007");
    // Books are lowered by 3 after the XML was generated, so this invoice is expected to show a
    // difference of 3.0.
    db->exec("update doc set val_mon = val_mon - 3 where tip_doc = 'FactCI' and nr_doc = '1007'");
    sent("M4", "1004", "FACTURA PRIMITA");  // another type: not analysed
    // M5 has no XML and a number absent from the books, so its book columns stay empty.
    db->exec("insert into anaf_e_fact_msg_toate (msg_data_creare, msg_id, msg_index_incarcare, msg_tip, data_doc_xml, "
             "nr_doc_xml, partener_xml, val_cu_tva_mon_xml, val_rotunjire_plata_xml) values "
             "(to_char(current_date - 2, 'YYYYMMDD') || '0900', 'M5', 'IM5', 'FACTURA TRIMISA', current_date - 2, "
             "'X 999', 'ALTUL SRL', 100.50, 0.01)");

    bool waitShown = false;
    // On each yield to the event loop, records whether the wait label is visible, to prove it
    // shows while the query runs.
    ui->onYield = [&](int) { waitShown = !scr->LabelWait->isHidden(); };
    scr->show();
    EXPECT_TRUE(scr->LabelWait->isHidden());
    scr->Button1->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    EXPECT_TRUE(waitShown);
    EXPECT_TRUE(scr->LabelWait->isHidden());

    auto* g = scr->cxGrid2;
    // Four rows show: M1, M2, M3 and M5; M4 has the other type.
    ASSERT_EQ(g->visibleRowCount(), 4);
    const int inv = rowOf("1002"), cn = rowOf("1010"), off = rowOf("1007"), none = rowOf("X 999");
    ASSERT_GE(inv, 0);
    ASSERT_GE(cn, 0);
    ASSERT_GE(off, 0);
    ASSERT_GE(none, 0);
    EXPECT_EQ(g->valueAt(inv, "dif").toDouble(), 0.0);
    EXPECT_EQ(g->valueAt(inv, "val_mon").toDouble(), 1452.0);
    EXPECT_EQ(g->valueAt(cn, "dif").toDouble(), 0.0);
    // The credit note carries a negative XML value and still shows no difference, so the two sides
    // are compared with the same sign.
    EXPECT_EQ(g->valueAt(cn, "val_cu_tva_mon_xml").toDouble(), -363.0);
    EXPECT_EQ(g->valueAt(off, "dif").toDouble(), 3.0);
    EXPECT_EQ(g->valueAt(off, "nr_doc_nax").toString(), "1007");
    // An unmatched row shows nulls in the difference and book columns.
    EXPECT_TRUE(g->valueAt(none, "dif").isNull());
    EXPECT_TRUE(g->valueAt(none, "val_mon").isNull());
    EXPECT_TRUE(g->valueAt(none, "nr_doc_nax").isNull());

    // the export: the shown columns with their headers, numbers as numbers
    const QString path = tmp->filePath("docs/analiza.xlsx");
    // Creating docs makes the dialog propose a default file name inside it, as checked below.
    QDir().mkpath(tmp->filePath("docs"));
    ui->files.enqueue(path);
    scr->Button2->click();
    ASSERT_TRUE(ui->errors.isEmpty()) << ui->errors.join("\n").toStdString();
    ASSERT_EQ(ui->fileDialogs.size(), 1);
    EXPECT_EQ(ui->fileDialogs[0].initialPath, tmp->filePath("docs/ExportAnalizaFacturiElectronice.xlsx"));
    EXPECT_EQ(ui->messages, QStringList{"Fisierul a fost exportat in " + path});

    // Gives the sheet's cells keyed by reference such as "B2".
    const auto cells = naxtest::readXlsxSheet(path);
    QStringList headers;
    // Column N is read too; its expected empty header shows the sheet has exactly 13 columns.
    for (const char* c : {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N"})
        headers << cells.value(QString(c) + "1").value;
    EXPECT_EQ(headers, (QStringList{"data_doc_xml", "nr_doc_xml", "partener_xml", "index_incarcare", "msg_data_creare",
                                    "val_cu_tva_mon_xml", "val_rotunjire_plata_xml", "val_mon", "moneda", "dif",
                                    "data_doc_nax", "tip_doc_nax", "nr_doc_nax", ""}));
    // Data rows 2 to 5 may come in any order, so each is identified by the number in column B.
    for (int i = 0; i < 4; ++i) {
        const QString row = QString::number(i + 2);
        const QString nr = cells.value("B" + row).value;
        const naxtest::XlsxCell dif = cells.value("J" + row);
        if (nr == "1007") {
            // An empty type marks a numeric cell, so the difference is written as a number, not as
            // text.
            EXPECT_EQ(dif.type, "");
            EXPECT_EQ(dif.value.toDouble(), 3.0);
        } else if (nr == "1002" || nr == "1010") {
            EXPECT_EQ(dif.type, "");
            EXPECT_EQ(dif.value.toDouble(), 0.0);
        } else {
            EXPECT_EQ(nr, "X 999");
            EXPECT_TRUE(dif.value.isEmpty());
        }
    }
}

TEST_F(AnalizaTest, FailedQueryHidesTheWaitLabel)
{
    // Renaming the column makes the analysis query fail. One error naming moneda is expected, with
    // the wait label hidden again afterwards.
    db->exec("alter table doc rename column moneda to moneda_x");
    scr->show();
    scr->Button1->click();
    ASSERT_EQ(ui->errors.size(), 1);
    EXPECT_TRUE(ui->errors[0].contains("moneda")) << ui->errors[0].toStdString();
    EXPECT_TRUE(scr->LabelWait->isHidden());
}

TEST_F(AnalizaTest, DatesSetOnceAtCreation)
{
    scr->cxDateEditDataIncep->setDate(QDate(2020, 1, 1));
    scr->show();
    scr->hide();
    scr->show();
    // The dates are set once, when the screen is created: an edit made before showing survives
    // hiding and showing again.
    EXPECT_EQ(scr->cxDateEditDataIncep->date(), QDate(2020, 1, 1));
    EXPECT_EQ(scr->cxDateEditDataSfarsit->date(), QDate::currentDate());
}
