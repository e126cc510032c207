/*
 * Browses the SPV messages stored in anaf_e_fact_msg_toate between two dates, limited to the kinds
 * that fit msgClFurn. The list query holds the light columns. The detail query fetches the XML and
 * ZIP of the current row only, and is closed again after each use. Every row action first requires
 * a non-empty list and rebinds both queries to dmCon's connection. The actions show the XML, make
 * a PDF by the mode read at click time, save the ZIP, open the message-send form, or export the
 * grid.
 */
#include "u_fVizualizareMesajeDinSPV.h"

#include "ui_u_fVizualizareMesajeDinSPV.h"

#include "nax_grid.h"
#include "nax_kit.h"
#include "nax_settings.h"
#include "nax_ui.h"
#include "pg_dataset.h"
#include "short_date.h"
#include "u_dmCon.h"
#include "u_fProcAnaf.h"
#include "u_feFactTrimiteMesaj.h"
#include "xlsx_export.h"

#include "atomic_file.h"

#include <QDateEdit>
#include <QDir>
#include <QFileInfo>

#include <stdexcept>

TfVizualizareMesajeDinSPV* fVizualizareMesajeDinSPV = nullptr;

namespace {

// msg_data_creare is text in the form year, month, day, hour, minute. It is turned into a day
// before the between test, so both edge days are included whole, whatever the hour.
const char* kSqlMsgToate =
    "select * from view_anaf_e_fact_msg_toate where cast(cast(to_timestamp(msg_data_creare, 'YYYYMMDDHH24MI') as "
    "timestamp without time zone) as date) between :pDataIncep and :pDataSfarsit and msg_tip in (:pMsgTip1, "
    ":pMsgTip2, :pMsgTip3) order by msg_data_creare desc, msg_id desc ;";

// The heavy columns are loaded one message at a time, keyed by creation text and id.
const char* kSqlMsgToateUnu =
    "select msg_data_creare, msg_id, msg_factura_xml, msg_zip from anaf_e_fact_msg_toate where msg_data_creare = "
    ":msg_data_creare and msg_id = :msg_id ;";

const QString kNoRows = QStringLiteral("Nu aveti inregistrari.");

// A value names a file by itself when it needs no change to stay inside its folder.
bool usableName(const QString& s)
{
    // A name is accepted only if safeFileName leaves it unchanged. "." and ".." pass that test but
    // name folders, so they are refused separately.
    return !s.isEmpty() && s != QLatin1String(".") && s != QLatin1String("..") && nax::kit::safeFileName(s) == s;
}

// The chosen file is either the whole archive or what it was before.
void writeBytes(const QString& path, const QByteArray& bytes)
{
    // The write reports failure as a non-empty reason, which becomes the error shown with the
    // path.
    if (const QString why = nax::writeFileAtomically(path, bytes); !why.isEmpty())
        throw std::runtime_error(QStringLiteral("Fisierul %1 nu poate fi scris: %2").arg(path, why).toStdString());
}

// Closes the detail query when the handler ends, also when it fails.
struct CloseOnExit {
    nax::db::Query* q;
    // Declared before openDetail in each handler, so the detail query is closed even when
    // openDetail or a later step throws.
    ~CloseOnExit() { q->close(); }
};

}  // namespace

TfVizualizareMesajeDinSPV::TfVizualizareMesajeDinSPV(QWidget* parent)
    : QWidget(parent, Qt::Window), ui(new Ui::TfVizualizareMesajeDinSPV)
{
    ui->setupUi(this);
    LabelFacturi = ui->LabelFacturi;
    ButtonCauta = ui->ButtonCauta;
    Label7 = ui->Label7;
    cxDateEditIncep = ui->cxDateEditIncep;
    Label8 = ui->Label8;
    cxDateEditSfarsit = ui->cxDateEditSfarsit;
    nax::useShortDateFormat(cxDateEditIncep);
    nax::useShortDateFormat(cxDateEditSfarsit);
    ButtonVeziXML = ui->ButtonVeziXML;
    ButtonVeziPDF = ui->ButtonVeziPDF;
    ButtonDescarcaZIp = ui->ButtonDescarcaZIp;
    ButtonTrimiteMesaj = ui->ButtonTrimiteMesaj;
    ButtonExportExcel = ui->ButtonExportExcel;

    nax::db::Connection* con = dmCon ? dmCon->conNax : nullptr;
    // Both queries may start with a null connection when dmCon is absent; bindConnection attaches
    // them before each use.
    dsAnafEfactMsgToate = new Query(con, QString::fromLatin1(kSqlMsgToate), this);
    dsAnafEfactMsgToate->setObjectName(QStringLiteral("dsAnafEfactMsgToate"));
    dsAnafeFactMsgToateUnu = new Query(con, QString::fromLatin1(kSqlMsgToateUnu), this);
    dsAnafeFactMsgToateUnu->setObjectName(QStringLiteral("dsAnafeFactMsgToateUnu"));

    nax::kit::GridOptions opt;
    opt.readOnly = true;
    opt.allowInsert = false;
    opt.allowDelete = false;
    opt.enterMovesToNextCell = false;
    cxGrid1 = new nax::kit::NaxGrid(dsAnafEfactMsgToate,
                                    {
                                        {"msg_data_creare"},
                                        {"msg_id"},
                                        {"msg_tip"},
                                        {"type_code_doc_xml", "cod_fact_xml"},
                                        {"data_doc_xml"},
                                        {"nr_doc_xml"},
                                        {"partener_xml"},
                                        {"msg_detalii"},
                                        {"msg_index_incarcare", "index_incarcare"},
                                        {"data_doc_nax"},
                                        {"tip_doc_nax"},
                                        {"nr_doc_nax"},
                                        {"data_ins_nax"},
                                    },
                                    opt, this);
    cxGrid1->setObjectName(QStringLiteral("cxGrid1"));
    ui->gridLayout->addWidget(cxGrid1);
    ui->verticalLayout->setStretchFactor(ui->gridLayout, 1);

    // The send form is shown only through this function, so another way of showing it can be put
    // here.
    showModal = [](TfeFactTrimiteMesaj* form) { form->exec(); };

    nax::kit::onClick(ButtonCauta, this, [this] { ButtonCautaClick(); });
    nax::kit::onClick(ButtonVeziXML, this, [this] { ButtonVeziXMLClick(); });
    nax::kit::onClick(ButtonVeziPDF, this, [this] { ButtonVeziPDFClick(); });
    nax::kit::onClick(ButtonDescarcaZIp, this, [this] { ButtonDescarcaZIpClick(); });
    nax::kit::onClick(ButtonTrimiteMesaj, this, [this] { ButtonTrimiteMesajClick(); });
    nax::kit::onClick(ButtonExportExcel, this, [this] { ButtonExportExcelClick(); });

    FormCreate();
}

TfVizualizareMesajeDinSPV::~TfVizualizareMesajeDinSPV() { delete ui; }

void TfVizualizareMesajeDinSPV::FormCreate()
{
    const QDate today = QDate::currentDate();
    // The default window is seven days back through today, eight calendar days in all, since the
    // between test is inclusive.
    cxDateEditIncep->setDate(today.addDays(-7));
    cxDateEditSfarsit->setDate(today);
}

void TfVizualizareMesajeDinSPV::bindConnection()
{
    // dmCon must exist here, since it is dereferenced without a check.
    nax::db::Connection* con = dmCon->conNax;
    for (Query* q : {dsAnafEfactMsgToate, dsAnafeFactMsgToateUnu})
        if (q->connection() != con) {
            q->close();
            q->setConnection(con);
        }
}

void TfVizualizareMesajeDinSPV::requireRows() const
{
    if (!dsAnafEfactMsgToate->isOpen() || dsAnafEfactMsgToate->rowCount() == 0)
        throw std::runtime_error(kNoRows.toStdString());
}

void TfVizualizareMesajeDinSPV::openDetail()
{
    Query* d = dsAnafeFactMsgToateUnu;
    // Closing first makes the new parameters apply on open instead of keeping the previous
    // message's result.
    d->close();
    d->setParam(QStringLiteral("msg_data_creare"), dsAnafEfactMsgToate->asString(QStringLiteral("msg_data_creare")));
    d->setParam(QStringLiteral("msg_id"), dsAnafEfactMsgToate->asString(QStringLiteral("msg_id")));
    d->open();
    // The list can be older than the table, so a message deleted meanwhile is reported by id
    // rather than shown as empty.
    if (d->isEmpty())
        throw std::runtime_error(QStringLiteral("Mesajul %1 nu mai exista in baza de date.")
                                     .arg(dsAnafEfactMsgToate->asString(QStringLiteral("msg_id")))
                                     .toStdString());
}

QString TfVizualizareMesajeDinSPV::fileNamePart() const
{
    // The upload index is preferred, then the message id, then the fixed "mesaj". For example, an
    // empty index with id "123" gives "123"; an id that safeFileName would change gives "mesaj".
    const QString index = dsAnafEfactMsgToate->asString(QStringLiteral("msg_index_incarcare"));
    if (usableName(index)) return index;
    const QString id = dsAnafEfactMsgToate->asString(QStringLiteral("msg_id"));
    return usableName(id) ? id : QStringLiteral("mesaj");
}

void TfVizualizareMesajeDinSPV::ButtonCautaClick()
{
    bindConnection();
    Query* q = dsAnafEfactMsgToate;
    q->setParam(QStringLiteral("pDataIncep"), cxDateEditIncep->date());
    q->setParam(QStringLiteral("pDataSfarsit"), cxDateEditSfarsit->date());
    // With no kind chosen, the three nulls make the in test never true, so the list opens empty.
    QVariant t1, t2, t3;  // another side lists nothing
    if (msgClFurn == QLatin1String("Cl")) {
        t1 = QStringLiteral("FACTURA TRIMISA");
        t2 = QStringLiteral("ERORI FACTURA");
        t3 = QStringLiteral("MESAJ CUMPARATOR PRIMIT");
    } else if (msgClFurn == QLatin1String("Furn")) {
        t1 = QStringLiteral("FACTURA PRIMITA");
        t2 = QStringLiteral("MESAJ CUMPARATOR TRANSMIS");
        t3 = QStringLiteral("");  // empty text, not null
    }
    q->setParam(QStringLiteral("pMsgTip1"), t1);
    q->setParam(QStringLiteral("pMsgTip2"), t2);
    q->setParam(QStringLiteral("pMsgTip3"), t3);
    nax::kit::openOrRefresh(q);
}

void TfVizualizareMesajeDinSPV::ButtonVeziXMLClick()
{
    requireRows();
    bindConnection();
    CloseOnExit closer{dsAnafeFactMsgToateUnu};
    openDetail();
    const QString xml = dsAnafeFactMsgToateUnu->asString(QStringLiteral("msg_factura_xml"));
    nax::kit::showViewingCopy(fileNamePart() + QStringLiteral(".xml"), xml);
}

void TfVizualizareMesajeDinSPV::ButtonVeziPDFClick()
{
    requireRows();
    bindConnection();
    // Type code 381 selects the credit-note layout; any other value, including an empty one, is
    // treated as an invoice. The code is read from the list row before the detail is opened.
    const QString kind = dsAnafEfactMsgToate->asString(QStringLiteral("type_code_doc_xml")) == QLatin1String("381")
                             ? QStringLiteral("CreditNote")
                             : QStringLiteral("Invoice");
    CloseOnExit closer{dsAnafeFactMsgToateUnu};
    openDetail();
    const QString xml = dsAnafeFactMsgToateUnu->asString(QStringLiteral("msg_factura_xml"));
    QString fisier;
    // the mode is read at each click: the retrieval screen's box may have changed it
    if (dmCon->glUseAnafAPI)
        fProcAnaf->Transformare_xml_eFact_pdfApi(xml, fileNamePart(), kind, fisier);
    else
        fProcAnaf->Transformare_xml_eFact_pdf(xml, fileNamePart(), kind, fisier);
    // fisier is the path of the PDF the conversion wrote, which is then opened in the system
    // viewer.
    nax::ui::shell().open(fisier, nax::ui::ShowMode::Normal);
}

void TfVizualizareMesajeDinSPV::ButtonDescarcaZIpClick()
{
    requireRows();
    bindConnection();
    CloseOnExit closer{dsAnafeFactMsgToateUnu};
    openDetail();
    const QByteArray zip = dsAnafeFactMsgToateUnu->asBytes(QStringLiteral("msg_zip"));
    // an empty file announced as the archive would only mislead
    if (zip.isEmpty()) throw std::runtime_error("Mesajul nu are fisier ZIP.");
    const QString proposed =
        QDir(nax::kit::documentsFolder()).filePath(fileNamePart() + QStringLiteral(".zip"));
    const QString path = nax::ui::dialogs().saveFile(this, QStringLiteral("Salvare fisier"), proposed,
                                                     QStringLiteral("*.zip"), QStringLiteral("zip"));
    // An empty path means the dialog was cancelled, so nothing is written or shown.
    if (path.isEmpty()) return;
    // The absolute form is both written and reported, so the message names the exact file.
    const QString full = QFileInfo(path).absoluteFilePath();
    writeBytes(full, zip);
    nax::kit::info(this, QStringLiteral("S-a descarcat fisierul in ") + full);
}

void TfVizualizareMesajeDinSPV::ButtonTrimiteMesajClick()
{
    requireRows();
    // The form is given the upload index of the current row before it is shown. No connection
    // rebind happens on this path.
    feFactTrimiteMesaj->pIndexIncarcare = dsAnafEfactMsgToate->asString(QStringLiteral("msg_index_incarcare"));
    showModal(feFactTrimiteMesaj);
}

void TfVizualizareMesajeDinSPV::ButtonExportExcelClick()
{
    // No rows are required here; the export covers whatever the grid shows, and the user confirms
    // the file name.
    nax::kit::exportGridInteractive(this, *cxGrid1, QStringLiteral("ExportFacturiElectronice.xlsx"),
                                    nax::kit::ExportConfirm::WithFileName);
}
