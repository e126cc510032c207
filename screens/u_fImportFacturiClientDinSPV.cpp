/*
 * Lists sent invoices ("FACTURA TRIMISA") from view_anaf_e_fact_msg_toate that have no insert date
 * or document yet, or were inserted today or later. From that list it imports one message, imports
 * every row the grid shows, or marks and unmarks a message as inserted. A read-only grid shows the
 * list query, and a memo under it follows the current row's err_ins_nax. Each action first rebinds
 * every query to dmCon->conNax and takes its target's key, number and date. After an import the
 * list is reopened, the same message is made current again and its stored outcome is logged.
 * Marking re-reads only the current row.
 */
#include "u_fImportFacturiClientDinSPV.h"

#include "ui_u_fImportFacturiClientDinSPV.h"

#include "nax_grid.h"
#include "nax_kit.h"
#include "nax_ui.h"
#include "nax_walk.h"
#include "pg_dataset.h"
#include "spv_import.h"
#include "u_dmCon.h"

#include <QRegularExpression>

#include <stdexcept>

TfImportFacturiClientDinSPV* fImportFacturiClientDinSPV = nullptr;

namespace {

using nax::db::Query;
using namespace nax::screens::spvimport;

// distinct on keeps one row per invoice date and number, since the filter fixes msg_tip. A message
// imported or marked today still satisfies data_ins_nax >= current_date, so it stays listed until
// the date changes.
const char* kSqlList =
    "select distinct on (data_doc_xml, msg_tip, nr_doc_xml) * from view_anaf_e_fact_msg_toate where msg_tip = "
    "'FACTURA TRIMISA' and ( data_ins_nax is null and data_doc_nax is null or data_ins_nax >= current_date ) "
    "order by data_doc_xml, nr_doc_xml ;";

// One stored message by its key, with the document type parsed from the XML header; logOutcome and
// the XML and PDF viewers open it.
const char* kSqlUnu =
    "select msg_factura_xml, msg_data_creare, msg_id, (o_e_fact_antet_xml(msg_factura_xml)).tip_doc_xml, "
    "err_ins_nax, data_ins_nax from anaf_e_fact_msg_toate where msg_data_creare = :msg_data_creare and msg_id = "
    ":msg_id ;";

// Fills the columns the list filters and sorts on, only for sent invoices whose data_doc_xml is
// still null, so rows already filled are not read again.
const char* kSqlUpdDataNumarXML =
    "update anaf_e_fact_msg_toate set data_doc_xml = (o_e_fact_read_xml(msg_factura_xml)).data_doc_xml, "
    "nr_doc_xml = (o_e_fact_read_xml(msg_factura_xml)).nr_doc_xml, type_code_doc_xml = "
    "(o_e_fact_read_xml(msg_factura_xml)).type_code_doc_xml where msg_tip = 'FACTURA TRIMISA' and data_doc_xml is "
    "null ;";

// One listed message, read again after marking or unmarking it.
const char* kSqlRand =
    "select * from view_anaf_e_fact_msg_toate where msg_data_creare = :pMsgDataCreare and msg_id = :pMsgId ;";

// Raised when unmarking a message whose data_ins_nax is null.
const QString kNotMarked = QStringLiteral("Factura nu este marcata ca fiind inserata.");
// Raised by requireIdle while the walk of all rows is running.
const QString kBusy = QStringLiteral("Importul tuturor eFacturilor din grid este in curs.");

// A message as one log line: the driver's text can span several (context, hints).
QString oneLine(const QString& text)
{
    QStringList parts;
    // Splits on runs of CR and LF and drops blank pieces. For example, "ERROR: x\n  DETAIL: y\r\n"
    // becomes "ERROR: x DETAIL: y".
    for (const QString& l : text.split(QRegularExpression(QStringLiteral("[\\r\\n]+")), Qt::SkipEmptyParts))
        if (!l.trimmed().isEmpty()) parts << l.trimmed();
    return parts.join(u' ');
}

}  // namespace

TfImportFacturiClientDinSPV::TfImportFacturiClientDinSPV(QWidget* parent)
    : QWidget(parent, Qt::Window), ui(new Ui::TfImportFacturiClientDinSPV)
{
    ui->setupUi(this);
    // The designer's widgets are copied into public members, so the handlers and outside code
    // reach them by the same names.
    Label18 = ui->Label18;
    ButtonCauta = ui->ButtonCauta;
    GroupBox1 = ui->GroupBox1;
    ButtonImportaFacturaInNAX = ui->ButtonImportaFacturaInNAX;
    ButtonMarcheazaIns = ui->ButtonMarcheazaIns;
    ButtonDemarcheazaIns = ui->ButtonDemarcheazaIns;
    Button4 = ui->Button4;
    Button3 = ui->Button3;
    Button5 = ui->Button5;
    ButtonImportToateEfact = ui->ButtonImportToateEfact;
    Label1 = ui->Label1;
    Label2 = ui->Label2;
    cxDBMemo1 = ui->cxDBMemo1;
    Memo1 = ui->Memo1;

    // With no data module the queries start with a null connection; bindConnections sets the real
    // one before any of them runs.
    nax::db::Connection* con = dmCon ? dmCon->conNax : nullptr;
    dsViewEfactClientDeImportat = new Query(con, QString::fromLatin1(kSqlList), this);
    dsViewEfactClientDeImportat->setObjectName("dsViewEfactClientDeImportat");
    dsAnafeFactMsgToateUnu = new Query(con, QString::fromLatin1(kSqlUnu), this);
    dsAnafeFactMsgToateUnu->setObjectName("dsAnafeFactMsgToateUnu");
    PgSQL_UpdDataNumarXML = new Query(con, QString::fromLatin1(kSqlUpdDataNumarXML), this);
    PgSQL_UpdMarcheazaDataInsNax = new Query(con, QString::fromLatin1(kSqlMarcheaza), this);
    PgSQL_UpdDemarcheazaDataInsNax = new Query(con, QString::fromLatin1(kSqlDemarcheaza), this);

    // the list reads a view and nothing here edits it
    nax::kit::GridOptions opt;
    opt.readOnly = true;
    opt.allowInsert = opt.allowDelete = false;
    opt.enterMovesToNextCell = false;
    cxGrid1 = new nax::kit::NaxGrid(dsViewEfactClientDeImportat,
                                    {
                                        {"data_doc_xml"},
                                        {"nr_doc_xml"},
                                        {"partener_xml"},
                                        {"msg_data_creare"},
                                        {"msg_id"},
                                        {"msg_detalii"},
                                        {"msg_index_incarcare", "index_incarcare"},
                                        {"data_ins_nax"},
                                        {"err_ins_nax"},
                                        {"data_doc_nax"},
                                        {"tip_doc_nax"},
                                        {"nr_doc_nax"},
                                    },
                                    opt, this);
    cxGrid1->setObjectName("cxGrid1");
    // The shared grid style is applied only when the data module exists.
    if (dmCon) cxGrid1->view()->setStyleSheet(dmCon->GridTableViewStyleSheetDevExpress);
    ui->layoutGrid->addWidget(cxGrid1);

    // the memo under the grid follows the current row's err_ins_nax
    auto showErr = [this] {
        Query* q = dsViewEfactClientDeImportat;
        QString text;
        // A closed list or no current row gives empty text.
        if (q->isOpen() && q->currentRow() >= 0) text = q->asString("err_ins_nax");
        // Writing only on change avoids resetting the memo's text, and with it its cursor, on
        // every scroll over rows with the same error.
        if (cxDBMemo1->toPlainText() != text) cxDBMemo1->setPlainText(text);
    };
    // Moving the cursor, reopening the list and changing the current row all refresh the memo.
    connect(dsViewEfactClientDeImportat, &Query::afterScroll, this, nax::kit::guarded(this, showErr));
    connect(dsViewEfactClientDeImportat, &Query::rowsReset, this, nax::kit::guarded(this, showErr));
    connect(dsViewEfactClientDeImportat, &Query::rowChanged, this, nax::kit::guarded(this, showErr));

    nax::kit::onClick(ButtonCauta, this, [this] { ButtonCautaClick(); });
    nax::kit::onClick(ButtonImportaFacturaInNAX, this, [this] { ButtonImportaFacturaInNAXClick(); });
    nax::kit::onClick(ButtonImportToateEfact, this, [this] { ButtonImportToateEfactClick(); });
    nax::kit::onClick(ButtonMarcheazaIns, this, [this] { ButtonMarcheazaInsClick(); });
    nax::kit::onClick(ButtonDemarcheazaIns, this, [this] { ButtonDemarcheazaInsClick(); });
    nax::kit::onClick(Button3, this, [this] { Button3Click(); });
    nax::kit::onClick(Button4, this, [this] { Button4Click(); });
    nax::kit::onClick(Button5, this, [this] { Button5Click(); });
}

// The queries, grid and widgets have this window as Qt parent; only ui is deleted by hand.
TfImportFacturiClientDinSPV::~TfImportFacturiClientDinSPV() { delete ui; }

QList<QWidget*> TfImportFacturiClientDinSPV::actionButtons() const
{
    // All eight buttons; the walk of all rows passes them as busy while it runs.
    return {ButtonCauta,    ButtonImportaFacturaInNAX, ButtonMarcheazaIns, ButtonDemarcheazaIns,
            Button4,        Button3,                   Button5,            ButtonImportToateEfact};
}

void TfImportFacturiClientDinSPV::bindConnections()
{
    // Every handler that rebinds stops here before any query runs when there is no data module.
    if (!dmCon) throw std::runtime_error("Modulul de date nu este creat.");
    for (Query* q : {dsViewEfactClientDeImportat, dsAnafeFactMsgToateUnu, PgSQL_UpdDataNumarXML,
                     PgSQL_UpdMarcheazaDataInsNax, PgSQL_UpdDemarcheazaDataInsNax})
        if (q->connection() != dmCon->conNax) {
            q->close();
            q->setConnection(dmCon->conNax);
        }
}

// The buttons are disabled while the import of all rows yields; this covers
// direct calls as well, so no message is imported twice from stale values.
void TfImportFacturiClientDinSPV::requireIdle() const
{
    if (m_importing) throw std::runtime_error(kBusy.toStdString());
}

// The checks an action on the current message starts with: no import of all
// rows running, a current row, and the mark "in the books" as the action needs it.
TfImportFacturiClientDinSPV::Target TfImportFacturiClientDinSPV::actionTarget(bool marked)
{
    // The idle check comes first, so a click during the walk raises kBusy before anything is read
    // from the list.
    requireIdle();
    bindConnections();
    requireRows(dsViewEfactClientDeImportat);
    Query* q = dsViewEfactClientDeImportat;
    // With marked false the row must have a null data_ins_nax, or kAlreadyIn is raised. With
    // marked true a null data_ins_nax gives true == true and raises kNotMarked.
    if (q->isNull("data_ins_nax") == marked)
        throw std::runtime_error((marked ? kNotMarked : kAlreadyIn).toStdString());
    // Key, number and date are taken before the action, so the log lines still name the message
    // after the list is re-read.
    return {currentKey(q), q->asString("nr_doc_xml"), shortDate(q->asDate("data_doc_xml"))};
}

// Re-reads the list and makes the same message current again, when it is still listed.
void TfImportFacturiClientDinSPV::reReadKeeping(const MsgKey& key)
{
    nax::kit::openOrRefresh(dsViewEfactClientDeImportat);
    selectRow(dsViewEfactClientDeImportat, key);
}

// The outcome of an import call that returned, as the stored message holds it
// now: imported, or refused with the reason this call stored.
void TfImportFacturiClientDinSPV::logOutcome(const MsgKey& key, const QString& nr, const QString& date)
{
    // Nothing is logged when the message cannot be opened.
    if (!openMsg(dsAnafeFactMsgToateUnu, key)) return;
    CloseOnExit closer{dsAnafeFactMsgToateUnu};
    logImportOutcome(Memo1, dsAnafeFactMsgToateUnu, nr, date);
}

void TfImportFacturiClientDinSPV::ButtonCautaClick()
{
    requireIdle();
    bindConnections();
    // The update runs first, so newly stored messages already have the date and number the list
    // query dedups and sorts on.
    PgSQL_UpdDataNumarXML->execute();
    nax::kit::openOrRefresh(dsViewEfactClientDeImportat);
}

void TfImportFacturiClientDinSPV::ButtonImportaFacturaInNAXClick()
{
    const auto [key, nr, date] = actionTarget(false);
    // Set to false only when callImport raised; only a returned call has an outcome worth reading
    // back.
    bool returned = true;
    try {
        callImport(key);
    } catch (const std::exception& e) {
        // the call's own writes were undone: whatever err_ins_nax still holds
        // is an older reason, so only the failure is reported
        returned = false;
        Memo1->appendLine("EROARE import factura " + nr + " = " + oneLine(nax::kit::errorText(e)));
    }
    // The list is re-read in both cases, so the grid shows the row's new state, or no longer lists
    // it.
    reReadKeeping(key);
    if (returned) logOutcome(key, nr, date);
}

void TfImportFacturiClientDinSPV::ButtonImportToateEfactClick()
{
    requireIdle();
    bindConnections();
    requireRows(dsViewEfactClientDeImportat);
    // Each bulk run starts a fresh log, and the list is re-read so the walk sees the rows as
    // stored now.
    Memo1->clear();
    nax::kit::openOrRefresh(dsViewEfactClientDeImportat);

    // The local struct's destructor clears the flag on every exit from this handler, including an
    // exception out of the walk.
    m_importing = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{m_importing};

    nax::kit::WalkOptions opt;
    // The walk yields to the event loop between rows, which is why the buttons are made busy and
    // every other action checks requireIdle.
    opt.yield = nax::kit::WalkYield::AfterWork;
    opt.keyFields = {"msg_data_creare", "msg_id"};
    opt.busy = actionButtons();
    // Only rows without an insert date are imported; a missing field (invalid value) counts as
    // unmarked too.
    opt.process = [](const nax::kit::WalkRow& r) {
        const QVariant v = r.value("data_ins_nax");
        return !v.isValid() || v.isNull();
    };
    opt.onRowError = [this](const nax::kit::WalkRow& r, const QString& err) {
        Memo1->appendLine("EROARE import factura " + r.text("nr_doc_xml") + " = " + oneLine(err));
    };
    nax::kit::walkShownRows(*cxGrid1, opt, [this](const nax::kit::WalkRow& r) {
        // The key is built from the walked row's values, not from the list's current row.
        const MsgKey key{r.value("msg_data_creare").toString(), r.value("msg_id").toString()};
        const QString nr = r.text("nr_doc_xml");
        const QString date = shortDate(r.value("data_doc_xml").toDate());
        callImport(key);  // a failure reaches onRowError and the walk goes on
        logOutcome(key, nr, date);
    });

    // After the walk, the re-read list drops rows that no longer match its condition.
    nax::kit::openOrRefresh(dsViewEfactClientDeImportat);
}

// Re-reads the current row only: the row stays where it is, even when the
// list's condition would no longer hold it, so the next click acts on the same
// message.
static void reReadCurrentRow(Query* list, const MsgKey& key)
{
    // Returns without reading when the list is closed, has no current row, or the current row is
    // another message.
    if (!list->isOpen() || list->currentRow() < 0) return;
    const MsgKey at = currentKey(list);
    if (at.dataCreare != key.dataCreare || at.id != key.id) return;
    Query one(list->connection(), QString::fromLatin1(kSqlRand));
    one.setParam("pMsgDataCreare", key.dataCreare);
    one.setParam("pMsgId", key.id);
    one.open();
    list->replaceCurrentRow(one);
}

void TfImportFacturiClientDinSPV::ButtonMarcheazaInsClick()
{
    const auto [key, nr, date] = actionTarget(false);
    // A failed mark is logged, not raised, and the row is still re-read.
    try {
        updateMark(PgSQL_UpdMarcheazaDataInsNax, key);
        Memo1->appendLine("S-a marcat ca fiind inserata in NAX, factura nr. " + nr + ", din data " + date);
    } catch (const std::exception& e) {
        Memo1->appendLine("EROARE marcare factura nr. " + nr + " = " + oneLine(nax::kit::errorText(e)));
    }
    reReadCurrentRow(dsViewEfactClientDeImportat, key);
}

void TfImportFacturiClientDinSPV::ButtonDemarcheazaInsClick()
{
    const auto [key, nr, date] = actionTarget(true);
    // Unlike marking, a failure here raises, so neither the log line nor the re-read happens.
    updateMark(PgSQL_UpdDemarcheazaDataInsNax, key);
    Memo1->appendLine("S-a demarcat factura nr. " + nr + ", din data " + date);
    reReadCurrentRow(dsViewEfactClientDeImportat, key);
}

void TfImportFacturiClientDinSPV::Button3Click()
{
    // This and the two buttons below do not call requireIdle, so they also work while the walk
    // runs.
    bindConnections();
    requireRows(dsViewEfactClientDeImportat);
    showXml(dsViewEfactClientDeImportat, dsAnafeFactMsgToateUnu);
}

void TfImportFacturiClientDinSPV::Button4Click()
{
    bindConnections();
    requireRows(dsViewEfactClientDeImportat);
    // The type field name is the one kSqlUnu selects from the XML header.
    showPdf(dsViewEfactClientDeImportat, dsAnafeFactMsgToateUnu, "tip_doc_xml");
}

void TfImportFacturiClientDinSPV::Button5Click() { nax::kit::info(this, QStringLiteral("Functie in curs de dezvoltare.")); }
