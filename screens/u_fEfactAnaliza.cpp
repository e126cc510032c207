/*
 * Lists sent-invoice messages for a date range and one message type, setting the invoice value
 * read from each message's XML beside the value of the accounting document it was matched to. The
 * query joins the message view to the stored messages and to doc, and computes dif from those
 * values. Button1Click binds the connection and parameters, then opens or refreshes the query
 * while a wait label is shown. Button2Click exports the read-only grid to an XLSX file. vMsgTip
 * becomes the message-type filter, so the caller must set it before a search.
 */
#include "u_fEfactAnaliza.h"

#include "ui_u_fEfactAnaliza.h"

#include "nax_grid.h"
#include "nax_kit.h"
#include "nax_ui.h"
#include "pg_dataset.h"
#include "short_date.h"
#include "u_dmCon.h"
#include "xlsx_export.h"

#include <QDate>
#include <QDateEdit>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

TfEfactAnaliza* fEfactAnaliza = nullptr;

namespace {

// dif is XML value plus payment rounding minus document value; for example, 1190.00 + 0.01 −
// 1190.00 gives 0.01. When no doc row matches, the left join leaves val_mon null and dif is then
// null too. Ordering by XML date and number, then message creation descending, keeps the messages
// of one invoice together with the newest first.
const char* kSqlAnafEfactMsgToate =
    "select *, val_cu_tva_mon_xml + val_rotunjire_plata_xml - val_mon as dif from ( select "
    "view_anaf_e_fact_msg_toate.data_doc_nax, view_anaf_e_fact_msg_toate.tip_doc_nax, "
    "view_anaf_e_fact_msg_toate.nr_doc_nax, view_anaf_e_fact_msg_toate.data_doc_xml, "
    "view_anaf_e_fact_msg_toate.nr_doc_xml, view_anaf_e_fact_msg_toate.partener_xml, "
    "view_anaf_e_fact_msg_toate.val_cu_tva_mon_xml, view_anaf_e_fact_msg_toate.val_rotunjire_plata_xml, "
    "view_anaf_e_fact_msg_toate.msg_index_incarcare, view_anaf_e_fact_msg_toate.msg_data_creare, "
    "doc.val_mon::numeric, doc.moneda, doc.partener from view_anaf_e_fact_msg_toate left outer join "
    "anaf_e_fact_msg_toate on view_anaf_e_fact_msg_toate.msg_data_creare = anaf_e_fact_msg_toate. msg_data_creare "
    "and view_anaf_e_fact_msg_toate.msg_id = anaf_e_fact_msg_toate.msg_id left outer join doc on "
    "view_anaf_e_fact_msg_toate.data_doc_nax = doc.data_doc and view_anaf_e_fact_msg_toate.tip_doc_nax = "
    "doc.tip_doc and view_anaf_e_fact_msg_toate.nr_doc_nax = doc.nr_doc where "
    "view_anaf_e_fact_msg_toate.data_doc_xml between :pDataIncep and :pDataSfarsit and "
    "view_anaf_e_fact_msg_toate.msg_tip = :pMsgTip order by view_anaf_e_fact_msg_toate.data_doc_xml, "
    "view_anaf_e_fact_msg_toate.nr_doc_xml, view_anaf_e_fact_msg_toate.msg_data_creare desc ) as a ;";

}  // namespace

TfEfactAnaliza::TfEfactAnaliza(QWidget* parent) : QWidget(parent, Qt::Window), ui(new Ui::TfEfactAnaliza)
{
    ui->setupUi(this);
    cxDateEditDataIncep = ui->cxDateEditDataIncep;
    cxDateEditDataSfarsit = ui->cxDateEditDataSfarsit;
    Button1 = ui->Button1;
    Button2 = ui->Button2;
    LabelWait = ui->LabelWait;
    LabelWait->hide();

    nax::useShortDateFormat(cxDateEditDataIncep);
    nax::useShortDateFormat(cxDateEditDataSfarsit);

    dsAnafEfactMsgToate =
        new Query(dmCon ? dmCon->conNax : nullptr, QString::fromLatin1(kSqlAnafEfactMsgToate), this);

    nax::kit::GridOptions opt;
    opt.readOnly = true;
    opt.allowInsert = false;
    opt.allowDelete = false;
    opt.enterMovesToNextCell = false;
    // The columns show in the listed order, with msg_index_incarcare captioned index_incarcare.
    // With readOnly and both insert and delete off, the grid can only browse.
    cxGrid2 = new nax::kit::NaxGrid(dsAnafEfactMsgToate,
                                    {
                                        {"data_doc_xml"},
                                        {"nr_doc_xml"},
                                        {"partener_xml"},
                                        {"msg_index_incarcare", "index_incarcare"},
                                        {"msg_data_creare"},
                                        {"val_cu_tva_mon_xml"},
                                        {"val_rotunjire_plata_xml"},
                                        {"val_mon"},
                                        {"moneda"},
                                        {"dif"},
                                        {"data_doc_nax"},
                                        {"tip_doc_nax"},
                                        {"nr_doc_nax"},
                                        // read, not shown
                                        {"partener", "partener_nax", 0, true, false},
                                    },
                                    opt, ui->gridHost);
    cxGrid2->setObjectName(QStringLiteral("cxGrid2"));
    // The shared grid style applies only when the data module exists.
    if (dmCon) cxGrid2->setStyleSheet(dmCon->GridTableViewStyleSheetDevExpress);
    ui->gridHost->layout()->addWidget(cxGrid2);

    nax::kit::onClick(Button1, this, [this] { Button1Click(); });
    nax::kit::onClick(Button2, this, [this] { Button2Click(); });

    FormCreate();
}

TfEfactAnaliza::~TfEfactAnaliza() { delete ui; }

void TfEfactAnaliza::FormCreate()
{
    // The default range is the 30 days before today through today, 31 days inclusive.
    const QDate today = QDate::currentDate();
    cxDateEditDataIncep->setDate(today.addDays(-30));
    cxDateEditDataSfarsit->setDate(today);
}

void TfEfactAnaliza::Button1Click()
{
    // If the data module's connection differs from the query's, the query is closed before
    // switching so no rows read over the old connection stay open.
    if (dmCon && dsAnafEfactMsgToate->connection() != dmCon->conNax) {
        dsAnafEfactMsgToate->close();
        dsAnafEfactMsgToate->setConnection(dmCon->conNax);
    }
    dsAnafEfactMsgToate->setParam(QStringLiteral("pDataIncep"), cxDateEditDataIncep->date());
    dsAnafEfactMsgToate->setParam(QStringLiteral("pDataSfarsit"), cxDateEditDataSfarsit->date());
    // Besides the two dates, vMsgTip is the only filter, taken as the caller left it.
    dsAnafEfactMsgToate->setParam(QStringLiteral("pMsgTip"), vMsgTip);

    LabelWait->show();
    // hidden again however the query ends, a failed one included
    struct HideAfter {
        QLabel* label;
        ~HideAfter() { label->hide(); }
    } hideAfter{LabelWait};
    // Yielding lets the event loop paint the wait label before the query blocks the thread.
    nax::ui::eventLoop().yield();
    nax::kit::openOrRefresh(dsAnafEfactMsgToate);
}

void TfEfactAnaliza::Button2Click()
{
    // The export proposes ExportAnalizaFacturiElectronice.xlsx and asks for confirmation showing
    // the file name.
    nax::kit::exportGridInteractive(this, *cxGrid2, QStringLiteral("ExportAnalizaFacturiElectronice.xlsx"),
                                    nax::kit::ExportConfirm::WithFileName);
}
