/*
 * Lists stored sent messages with type code 389 whose creation stamp falls in a date range, and
 * acts on the current row. Each action handler rebinds the four queries to conNax and checks that
 * a row exists. Import, mark, unmark and search also post any pending observation edit first. The
 * row's invoice is then imported through callImport, marked or unmarked with the two update
 * statements, or shown as XML or PDF through the single-message query. Two memos follow the
 * current row: err_ins_nax as read-only text, and obs_msg as editable text written back into the
 * row; m_showingObs keeps the memo's own reload from counting as an edit.
 */
#include "u_fImportAutofacturiDinSPV.h"

#include "ui_u_fImportAutofacturiDinSPV.h"

#include "nax_grid.h"
#include "nax_kit.h"
#include "nax_ui.h"
#include "pg_dataset.h"
#include "short_date.h"
#include "spv_import.h"
#include "u_dmCon.h"

#include <QShowEvent>

#include <stdexcept>

TfImportAutofacturiDinSPV* fImportAutofacturiDinSPV = nullptr;

namespace {

using nax::db::Query;
using namespace nax::screens::spvimport;

// msg_data_creare is text in YYYYMMDDHH24MI form, cut to its date for the range test, so both
// bounds are whole days, inclusive. The inner join drops messages that have no row in the view.
// The newest messages come first.
const char* kSqlList =
    "select anaf_e_fact_msg_toate.msg_data_creare, anaf_e_fact_msg_toate.msg_id, anaf_e_fact_msg_toate.msg_cif, "
    "anaf_e_fact_msg_toate.msg_index_incarcare, anaf_e_fact_msg_toate.msg_detalii, anaf_e_fact_msg_toate.msg_tip, "
    "anaf_e_fact_msg_toate.data_ins_nax, anaf_e_fact_msg_toate.obs_msg, anaf_e_fact_msg_toate.err_ins_nax, "
    "anaf_e_fact_msg_toate.data_doc_xml, anaf_e_fact_msg_toate.nr_doc_xml, anaf_e_fact_msg_toate.type_code_doc_xml, "
    "anaf_e_fact_msg_toate.partener_xml, anaf_e_fact_msg_toate.val_cu_tva_mon_xml, "
    "view_anaf_e_fact_msg_toate.data_doc_nax, view_anaf_e_fact_msg_toate.tip_doc_nax, "
    "view_anaf_e_fact_msg_toate.nr_doc_nax from anaf_e_fact_msg_toate inner join view_anaf_e_fact_msg_toate on "
    "anaf_e_fact_msg_toate.msg_data_creare = view_anaf_e_fact_msg_toate.msg_data_creare and "
    "anaf_e_fact_msg_toate.msg_id = view_anaf_e_fact_msg_toate.msg_id where "
    "cast(cast(to_timestamp(anaf_e_fact_msg_toate.msg_data_creare, 'YYYYMMDDHH24MI') as timestamp without time "
    "zone) as date) between :pDataIncep and :pDataSfarsit and anaf_e_fact_msg_toate.type_code_doc_xml = '389' and "
    "anaf_e_fact_msg_toate.msg_tip = 'FACTURA TRIMISA' order by anaf_e_fact_msg_toate.msg_data_creare desc, "
    "anaf_e_fact_msg_toate.msg_id desc ;";

// Reads one message by its key. Type code 381 is named CreditNote and every other code Invoice;
// showPdf reads that name through type_name_doc_xml.
const char* kSqlUnu =
    "select msg_factura_xml, msg_data_creare, msg_id, type_code_doc_xml, case when type_code_doc_xml = '381' then "
    "'CreditNote' else 'Invoice' end as type_name_doc_xml from anaf_e_fact_msg_toate where msg_data_creare = "
    ":msg_data_creare and msg_id = :msg_id ;";

const QString kExists = QStringLiteral("Factura este importata/marcata sau exista deja in NAX.");
const QString kNoMark = QStringLiteral("Factura nu are data inserare.");

// The text is converted with toStdString and thrown as std::runtime_error, which ends the handler
// at that point.
[[noreturn]] void fail(const QString& text) { throw std::runtime_error(text.toStdString()); }

}  // namespace

TfImportAutofacturiDinSPV::TfImportAutofacturiDinSPV(QWidget* parent)
    : QWidget(parent, Qt::Window), ui(new Ui::TfImportAutofacturiDinSPV)
{
    ui->setupUi(this);
    Label18 = ui->Label18;
    ButtonCauta = ui->ButtonCauta;
    Label7 = ui->Label7;
    cxDateEditIncep = ui->cxDateEditIncep;
    Label8 = ui->Label8;
    cxDateEditSfarsit = ui->cxDateEditSfarsit;
    nax::useShortDateFormat(cxDateEditIncep);
    nax::useShortDateFormat(cxDateEditSfarsit);
    ButtonImportAutofactInNax = ui->ButtonImportAutofactInNax;
    ButtonMarcheazaIns = ui->ButtonMarcheazaIns;
    ButtonDemarcheazaIns = ui->ButtonDemarcheazaIns;
    Button4 = ui->Button4;
    Button3 = ui->Button3;
    Label2 = ui->Label2;
    cxDBMemo2 = ui->cxDBMemo2;
    Label1 = ui->Label1;
    cxDBMemo1 = ui->cxDBMemo1;
    Memo1 = ui->Memo1;

    nax::db::Connection* con = dmCon ? dmCon->conNax : nullptr;
    dsAnafEfactMsgToate = new Query(con, QString::fromLatin1(kSqlList), this);
    dsAnafEfactMsgToate->setObjectName("dsAnafEfactMsgToate");
    // only obs_msg of the stored message is ever written, found by its message key
    dsAnafEfactMsgToate->setUpdateTable("anaf_e_fact_msg_toate", {"msg_data_creare", "msg_id"});
    dsAnafeFactMsgToateUnu = new Query(con, QString::fromLatin1(kSqlUnu), this);
    dsAnafeFactMsgToateUnu->setObjectName("dsAnafeFactMsgToateUnu");
    PgSQL_UpdMarcheazaDataInsNax = new Query(con, QString::fromLatin1(kSqlMarcheaza), this);
    PgSQL_UpdDemarcheazaDataInsNax = new Query(con, QString::fromLatin1(kSqlDemarcheaza), this);

    nax::kit::GridOptions opt;
    opt.allowInsert = opt.allowDelete = false;
    // Builds a read-only column with an optional caption; obs_msg is the only grid column left
    // editable.
    auto ro = [](const char* field, const QString& caption = QString()) {
        return nax::kit::GridColumn(QString::fromLatin1(field), caption, 0, true);
    };
    cxGrid1 = new nax::kit::NaxGrid(dsAnafEfactMsgToate,
                                    {
                                        ro("msg_data_creare"),
                                        ro("msg_id"),
                                        ro("msg_index_incarcare", "index_incarcare"),
                                        ro("partener_xml"),
                                        ro("data_doc_xml"),
                                        ro("nr_doc_xml"),
                                        ro("data_doc_nax"),
                                        ro("nr_doc_nax"),
                                        ro("data_ins_nax"),
                                        {"obs_msg"},
                                        ro("err_ins_nax"),
                                        ro("val_cu_tva_mon_xml"),
                                        ro("msg_detalii"),
                                        ro("type_code_doc_xml", "cod_fact_xml"),
                                    },
                                    opt, this);
    cxGrid1->setObjectName("cxGrid1");
    if (dmCon) cxGrid1->view()->setStyleSheet(dmCon->GridTableViewStyleSheetDevExpress);
    ui->layoutGrid->addWidget(cxGrid1);

    // the two memos follow the current row; obs_msg typed there edits the row,
    // posted like an edit in the grid
    auto showRow = [this] {
        Query* q = dsAnafEfactMsgToate;
        QString obs, err;
        // With the list closed or no current row, both memos are emptied and the observation memo
        // becomes read-only.
        if (q->isOpen() && (q->currentRow() >= 0)) {
            obs = q->asString("obs_msg");
            err = q->asString("err_ins_nax");
        }
        // The text is set only when it differs, so scrolling across rows with equal text keeps the
        // cursor and undo history.
        if (cxDBMemo1->toPlainText() != err) cxDBMemo1->setPlainText(err);
        if (cxDBMemo2->toPlainText() != obs) {
            // setPlainText emits textChanged. Without this flag, every reload would be written
            // back to obs_msg as an edit.
            m_showingObs = true;
            cxDBMemo2->setPlainText(obs);
            m_showingObs = false;
        }
        cxDBMemo2->setReadOnly(!q->isOpen() || q->currentRow() < 0);
    };
    // Any scroll, reset or change of the list's rows refreshes both memos.
    connect(dsAnafEfactMsgToate, &Query::afterScroll, this, nax::kit::guarded(this, showRow));
    connect(dsAnafEfactMsgToate, &Query::rowsReset, this, nax::kit::guarded(this, showRow));
    connect(dsAnafEfactMsgToate, &Query::rowChanged, this, nax::kit::guarded(this, showRow));
    cxDBMemo2->setReadOnly(true);
    connect(cxDBMemo2, &QPlainTextEdit::textChanged, this, nax::kit::guarded(this, [this] {
        if (m_showingObs) return;
        nax::kit::runAction(this, [this] {
            Query* q = dsAnafEfactMsgToate;
            if (!q->isOpen() || q->currentRow() < 0) return;
            const QString text = cxDBMemo2->toPlainText();
            // Unchanged text returns early, so the row is never put into edit without a real
            // change.
            if (text == q->asString("obs_msg")) return;
            // Empty text is stored as NULL rather than as an empty string.
            q->setValue("obs_msg", text.isEmpty() ? QVariant() : QVariant(text));
        });
    }));

    nax::kit::onClick(ButtonCauta, this, [this] { ButtonCautaClick(); });
    nax::kit::onClick(ButtonImportAutofactInNax, this, [this] { ButtonImportAutofactInNaxClick(); });
    nax::kit::onClick(ButtonMarcheazaIns, this, [this] { ButtonMarcheazaInsClick(); });
    nax::kit::onClick(ButtonDemarcheazaIns, this, [this] { ButtonDemarcheazaInsClick(); });
    nax::kit::onClick(Button3, this, [this] { Button3Click(); });
    nax::kit::onClick(Button4, this, [this] { Button4Click(); });

    // FormShow sets the dates here and again on every non-spontaneous show, so each showing resets
    // the range to the last 30 days.
    FormShow();
}

TfImportAutofacturiDinSPV::~TfImportAutofacturiDinSPV() { delete ui; }

void TfImportAutofacturiDinSPV::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous()) nax::kit::runAction(this, [this] { FormShow(); });
}

void TfImportAutofacturiDinSPV::FormShow()
{
    const QDate today = QDate::currentDate();
    cxDateEditIncep->setDate(today.addDays(-30));
    cxDateEditSfarsit->setDate(today);
}

void TfImportAutofacturiDinSPV::bindConnections()
{
    // Without the data module no action can run.
    if (!dmCon) fail(QStringLiteral("Modulul de date nu este creat."));
    for (Query* q : {dsAnafEfactMsgToate, dsAnafeFactMsgToateUnu, PgSQL_UpdMarcheazaDataInsNax,
                     PgSQL_UpdDemarcheazaDataInsNax})
        if (q->connection() != dmCon->conNax) {
            q->close();
            q->setConnection(dmCon->conNax);
        }
}

// A pending observation is written before anything re-reads the list.
void TfImportAutofacturiDinSPV::postPending()
{
    const Query::State s = dsAnafEfactMsgToate->state();
    // Only an Edit or Insert state is posted; browsing leaves nothing to write.
    if (s == Query::State::Edit || s == Query::State::Insert) dsAnafEfactMsgToate->post();
}

void TfImportAutofacturiDinSPV::ButtonCautaClick()
{
    bindConnections();
    postPending();
    dsAnafEfactMsgToate->setParam("pDataIncep", cxDateEditIncep->date());
    dsAnafEfactMsgToate->setParam("pDataSfarsit", cxDateEditSfarsit->date());
    nax::kit::openOrRefresh(dsAnafEfactMsgToate);
}

void TfImportAutofacturiDinSPV::ButtonImportAutofactInNaxClick()
{
    Memo1->clear();
    bindConnections();
    requireRows(dsAnafEfactMsgToate);
    postPending();
    Query* q = dsAnafEfactMsgToate;
    // An invoice already marked (data_ins_nax) or already linked to a document (nr_doc_nax) is
    // refused.
    if (!q->isNull("data_ins_nax") || !q->isNull("nr_doc_nax")) fail(kExists);

    // The key, number and date are read before the import because the refresh below re-reads the
    // whole list.
    const MsgKey key = currentKey(q);
    const QString nr = q->asString("nr_doc_xml");
    const QString date = shortDate(q->asDate("data_doc_xml"));
    try {
        callImport(key);
    } catch (const std::exception& e) {
        // Any import error is raised again with the invoice number prefixed.
        fail("EROARE import factura " + nr + " = " + nax::kit::errorText(e));
    }

    q->refresh();
    // The row is sought again by its key; if it is no longer listed after the refresh, no outcome
    // is logged.
    if (selectRow(q, key)) logImportOutcome(Memo1, q, nr, date);
}

void TfImportAutofacturiDinSPV::ButtonMarcheazaInsClick()
{
    Memo1->clear();
    bindConnections();
    requireRows(dsAnafEfactMsgToate);
    postPending();
    Query* q = dsAnafEfactMsgToate;
    // Marking requires data_ins_nax to be null; unmarking below requires the opposite.
    if (!q->isNull("data_ins_nax")) fail(kAlreadyIn);

    updateMark(PgSQL_UpdMarcheazaDataInsNax, currentKey(q));
    // The log line is taken from the current row before the refresh re-reads the list.
    Memo1->appendLine("S-a marcat ca fiind inserata in NAX, factura nr. " + q->asString("nr_doc_xml") + ", din data " +
                      shortDate(q->asDate("data_doc_xml")));
    q->refresh();
}

void TfImportAutofacturiDinSPV::ButtonDemarcheazaInsClick()
{
    Memo1->clear();
    bindConnections();
    requireRows(dsAnafEfactMsgToate);
    postPending();
    Query* q = dsAnafEfactMsgToate;
    if (q->isNull("data_ins_nax")) fail(kNoMark);

    updateMark(PgSQL_UpdDemarcheazaDataInsNax, currentKey(q));
    Memo1->appendLine("S-a demarcat factura nr. " + q->asString("nr_doc_xml") + ", din data " +
                      shortDate(q->asDate("data_doc_xml")));
    q->refresh();
}

void TfImportAutofacturiDinSPV::Button3Click()
{
    bindConnections();
    requireRows(dsAnafEfactMsgToate);
    showXml(dsAnafEfactMsgToate, dsAnafeFactMsgToateUnu);
}

void TfImportAutofacturiDinSPV::Button4Click()
{
    bindConnections();
    requireRows(dsAnafEfactMsgToate);
    // "type_name_doc_xml" names the single-message query's column that holds CreditNote or
    // Invoice.
    showPdf(dsAnafEfactMsgToate, dsAnafeFactMsgToateUnu, "type_name_doc_xml");
}
