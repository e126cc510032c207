/*
 * Lists, for a chosen date range, the stored answers to our sent invoices (message type 'FACTURA
 * TRIMISA') together with the partner of the matching document. It then writes one file per shown
 * grid row into a folder the operator picks. Searching binds both dates and opens or refreshes the
 * query. Both export buttons go through exportFiles, which walks the shown rows and reads each
 * row's fields from the query. A ZIP export writes the stored archive. An XML export writes the
 * stored text, or first pulls the upload index's XML out of the archive and saves it back into
 * mesaj.
 */
#include "u_feFactClientExport.h"

#include "ui_u_feFactClientExport.h"

#include "nax_grid.h"
#include "nax_kit.h"
#include "nax_settings.h"
#include "nax_ui.h"
#include "nax_walk.h"
#include "pg_dataset.h"
#include "short_date.h"
#include "u_dmCon.h"
#include "zip_reader.h"

#include "atomic_file.h"

#include <QDate>
#include <QDateEdit>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QPushButton>
#include <QShowEvent>
#include <QStringDecoder>

#include <stdexcept>

TfeFactClientExport* feFactClientExport = nullptr;

namespace {

// The message date is stored as text in YYYYMMDDHH24MI form and is turned into a timestamp for
// display, ordering and filtering. Casting it to a date makes the end date cover its whole day, so
// a message at 23:59 on the end date is still listed. The left join keeps messages that match no
// document; their partner is left empty.
const char* kSqlAnafEfactMsg =
    "select anaf_e_fact_msg.*, cast(to_timestamp(anaf_e_fact_msg.mesaj_data, 'YYYYMMDDHH24MI') as timestamp without "
    "time zone) as mesaj_data_dt, doc.partener from anaf_e_fact_msg left outer join doc on anaf_e_fact_msg.data_doc "
    "= doc.data_doc and anaf_e_fact_msg.tip_doc = doc.tip_doc and anaf_e_fact_msg.nr_doc = doc.nr_doc where "
    "cast(cast(to_timestamp(anaf_e_fact_msg.mesaj_data, 'YYYYMMDDHH24MI') as timestamp without time zone) as date) "
    "between :pDataIncep and :pDataSfarsit and mesaj_tip = 'FACTURA TRIMISA' order by anaf_e_fact_msg.data_doc, "
    "anaf_e_fact_msg.tip_doc, anaf_e_fact_msg.nr_doc, cast(to_timestamp(anaf_e_fact_msg.mesaj_data, "
    "'YYYYMMDDHH24MI') as timestamp without time zone) ;";

const QString kNoRows = QStringLiteral("Nu sunt facturi de exportat");
const QString kFolderTitle = QStringLiteral("Alegeti directorul unde se vor scrie fisierele");

// The exception carries both the path and the reason, and the walk's row-error handler writes it
// to Memo2.
void writeFile(const QString& path, const QByteArray& bytes)
{
    // a failed write leaves no half file
    if (const QString why = nax::writeFileAtomically(path, bytes); !why.isEmpty())
        throw std::runtime_error(QStringLiteral("Fisierul %1 nu poate fi scris: %2").arg(path, why).toStdString());
}

// The invoice text of an archive entry. Strict: a byte sequence that is not
// UTF-8 would otherwise be stored for good with replacement characters.
QString decodeUtf8(const QByteArray& bytes, const QString& entry)
{
    // Stateless means each call decodes its bytes on its own, so an entry cut off in the middle of
    // a sequence is reported as an error rather than held back for more input.
    QStringDecoder dec(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = dec.decode(bytes);
    if (dec.hasError())
        throw std::runtime_error(
            QStringLiteral("Fisierul %1 din arhiva nu este text UTF-8 valid.").arg(entry).toStdString());
    // A NUL decodes without any error, so it is refused here before the text can be stored in
    // mesaj.
    if (text.contains(QChar(0)))
        throw std::runtime_error(
            QStringLiteral("Fisierul %1 din arhiva contine caracterul NUL.").arg(entry).toStdString());
    return text;
}

}  // namespace

TfeFactClientExport::TfeFactClientExport(QWidget* parent)
    : QWidget(parent, Qt::Window), ui(new Ui::TfeFactClientExport)
{
    ui->setupUi(this);
    LabelTitlu = ui->LabelTitlu;
    cxDateEditIncep = ui->cxDateEditIncep;
    cxDateEditSfarsit = ui->cxDateEditSfarsit;
    ButtonCauta = ui->ButtonCauta;
    ButtonZip = ui->ButtonZip;
    ButtonExportXml = ui->ButtonExportXml;
    Memo1 = ui->Memo1;
    Memo2 = ui->Memo2;

    nax::useShortDateFormat(cxDateEditIncep);
    nax::useShortDateFormat(cxDateEditSfarsit);

    // Without dmCon the query has no connection yet; ButtonCautaClick binds it once dmCon->conNax
    // exists.
    dsAnafEfactMsg =
        new Query(dmCon ? dmCon->conNax : nullptr, QString::fromLatin1(kSqlAnafEfactMsg), this);
    // only mesaj is ever written back, to the answer's own row
    dsAnafEfactMsg->setUpdateTable(QStringLiteral("anaf_e_fact_msg"), {QStringLiteral("id_anaf_e_fact_msg")});

    nax::kit::GridOptions opt;
    opt.readOnly = true;
    opt.allowInsert = false;
    opt.allowDelete = false;
    // The grid is read-only, so the XML extracted during an export is the only thing written
    // through the query's update table.
    cxGrid1 = new nax::kit::NaxGrid(dsAnafEfactMsg,
                                    {
                                        {"data_doc"},
                                        {"tip_doc"},
                                        {"nr_doc"},
                                        {"partener"},
                                        {"mesaj_data_dt", "mesaj_data"},
                                        {"index_incarcare"},
                                        {"id_mesaj"},
                                        {"mesaj_tip"},
                                        {"mesaj_detalii"},
                                        {"mesaj", "mesaj (Xml)"},
                                    },
                                    opt, ui->gridHost);
    cxGrid1->setObjectName(QStringLiteral("cxGrid1"));
    if (dmCon) cxGrid1->setStyleSheet(dmCon->GridTableViewStyleSheetDevExpress);
    ui->gridHost->layout()->addWidget(cxGrid1);

    nax::kit::onClick(ButtonCauta, this, [this] { ButtonCautaClick(); });
    nax::kit::onClick(ButtonZip, this, [this] { ButtonZipClick(); });
    nax::kit::onClick(ButtonExportXml, this, [this] { ButtonExportXmlClick(); });
}

TfeFactClientExport::~TfeFactClientExport() { delete ui; }

void TfeFactClientExport::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Only shows the program asks for reset the dates; restoring a minimised window is
    // spontaneous, so it keeps the operator's range.
    if (!event->spontaneous()) FormShow();
}

void TfeFactClientExport::FormShow()
{
    // The default range runs from 30 days ago through today, which is 31 calendar days counting
    // both ends.
    const QDate today = QDate::currentDate();
    cxDateEditIncep->setDate(today.addDays(-30));
    cxDateEditSfarsit->setDate(today);
}

void TfeFactClientExport::ButtonCautaClick()
{
    // The connection may have been replaced since construction, or may have been null then. The
    // query is closed first so that no result from the old connection remains open.
    if (dmCon && dsAnafEfactMsg->connection() != dmCon->conNax) {
        dsAnafEfactMsg->close();
        dsAnafEfactMsg->setConnection(dmCon->conNax);
    }
    dsAnafEfactMsg->setParam(QStringLiteral("pDataIncep"), cxDateEditIncep->date());
    dsAnafEfactMsg->setParam(QStringLiteral("pDataSfarsit"), cxDateEditSfarsit->date());
    nax::kit::openOrRefresh(dsAnafEfactMsg);
}

void TfeFactClientExport::ButtonZipClick() { exportFiles(Kind::Zip); }

void TfeFactClientExport::ButtonExportXmlClick() { exportFiles(Kind::Xml); }

// Control characters (codes below 32) and the characters Windows refuses in file names are
// rejected. For example, "12/A" fails because of the "/". An empty part passes this check, so
// callers must test for emptiness themselves.
bool TfeFactClientExport::usableNamePart(const QString& part)
{
    static const QString refused = QStringLiteral("\"*/:<>?\\|");
    for (QChar c : part)
        if (c.unicode() < 32 || refused.contains(c)) return false;
    return true;
}

// Reads the query's current row, so it only means something while the walk is positioned on that
// row.
QString TfeFactClientExport::rowName() const
{
    const Query* q = dsAnafEfactMsg;
    return QStringLiteral("DataDoc = ") + nax::shortDate(q->asDate(QStringLiteral("data_doc")))
           + QStringLiteral(", TipDoc = ") + q->asString(QStringLiteral("tip_doc")) + QStringLiteral(", NrDoc = ")
           + q->asString(QStringLiteral("nr_doc"));
}

void TfeFactClientExport::exportFiles(Kind kind)
{
    // Counting the grid's visible rows means only the rows actually shown are exported. Memo1 is
    // cleared only once there is something to export.
    if (cxGrid1->visibleRowCount() == 0) throw std::runtime_error(kNoRows.toStdString());
    Memo1->clear();

    // a folder removed since it was chosen is not proposed
    const QString initial = nax::kit::startFolder(m_lastFolder);
    const QString folder = nax::ui::dialogs().pickFolder(this, kFolderTitle, initial);
    // An empty result means the operator cancelled; nothing is written and the remembered folder
    // stays as it was.
    if (folder.isEmpty()) return;
    // A typed path may name a folder that does not exist.
    if (!QFileInfo(folder).isDir())
        throw std::runtime_error(QStringLiteral("Directorul %1 nu exista.").arg(folder).toStdString());
    m_lastFolder = folder;
    const QDir dir(folder);
    const QString ext = kind == Kind::Zip ? QStringLiteral(".zip") : QStringLiteral(".xml");

    nax::kit::WalkOptions opt;
    opt.yield = nax::kit::WalkYield::Never;
    opt.busy = {ButtonCauta, ButtonZip, ButtonExportXml};
    // Any exception thrown for a row is logged here, tagged with that row's document identity.
    opt.onRowError = [this](const nax::kit::WalkRow&, const QString& err) {
        Memo2->appendLine(rowName() + QStringLiteral(". Eroare descarcare = ") + err);
    };

    nax::kit::walkShownRows(*cxGrid1, opt, [&](const nax::kit::WalkRow&) {
        Query* q = dsAnafEfactMsg;
        const QString r = rowName();
        const QString index = q->asString(QStringLiteral("index_incarcare"));
        const QString nr = q->asString(QStringLiteral("nr_doc"));

        // the upload index names the file: it must not lead out of the folder
        if (index.isEmpty() || index == QLatin1String(".") || index == QLatin1String("..")
            || !usableNamePart(index))
            throw std::runtime_error(QStringLiteral("Indexul de incarcare \"%1\" nu poate fi folosit ca nume de fisier.")
                                         .arg(index)
                                         .toStdString());
        // The document number is appended only when it is usable. For example, index 5012345 with
        // number 17 gives 5012345_nr_doc_17.zip, while number "A/17" gives just 5012345.zip and
        // the row is logged in Memo2.
        const bool nrUsable = usableNamePart(nr);
        const QString path = QDir::toNativeSeparators(
            dir.filePath(nrUsable ? index + QStringLiteral("_nr_doc_") + nr + ext : index + ext));
        const QByteArray archive = q->asBytes(QStringLiteral("mesaj_zip"));

        if (kind == Kind::Zip) {
            // A row with no archive is noted and skipped; it is not treated as an error.
            if (archive.isEmpty()) {
                Memo2->appendLine(r + QStringLiteral(". Nu aveti fisier zip descarcat."));
                return;
            }
            writeFile(path, archive);
        } else {
            // The stored text is preferred, so the archive is parsed only when mesaj is empty.
            QString text = q->asString(QStringLiteral("mesaj"));
            if (text.isEmpty()) {
                if (archive.isEmpty()) {
                    Memo2->appendLine(r + QStringLiteral(". Nu aveti fisier zip descarcat."));
                    return;
                }
                const nax::ZipReader zip(archive);
                const QString entry = index + QStringLiteral(".xml");
                const int at = zip.find(entry, true);
                // The archive must contain an entry named after the upload index; if it does not,
                // the row fails.
                if (at < 0)
                    throw nax::ZipError(QStringLiteral("Fisierul %1 nu exista in arhiva.").arg(entry));
                text = decodeUtf8(zip.read(at), entry);
                try {
                    // The extracted text is saved into mesaj so that later exports of this row can
                    // skip extraction.
                    q->edit();
                    q->setValue(QStringLiteral("mesaj"), text);
                    q->post();
                } catch (...) {
                    // nothing left pending for the next row to post
                    if (q->state() == Query::State::Edit) q->cancel();
                    // The row error still reaches onRowError after the cancel.
                    throw;
                }
            }
            // the file carries no byte-order mark, even when the stored text begins with one
            if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
            // The file is written as UTF-8 and ends with a CRLF line break.
            writeFile(path, text.toUtf8() + "\r\n");
        }
        (nrUsable ? Memo1 : Memo2)->appendLine(r + QStringLiteral(". Fisier descarcat = ") + path);
    });
}
