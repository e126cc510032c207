#include "u_fImportAutofacturiDinSPV.h"

#include "ui_u_fImportAutofacturiDinSPV.h"

#include "nax_grid.h"
#include "nax_kit.h"
#include "nax_ui.h"
#include "pg_dataset.h"
#include "u_dmCon.h"
#include "u_fProcAnaf.h"

#include <QLocale>
#include <QShowEvent>

#include <stdexcept>

TfImportAutofacturiDinSPV* fImportAutofacturiDinSPV = nullptr;

namespace {

using nax::db::Query;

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

const char* kSqlUnu =
    "select msg_factura_xml, msg_data_creare, msg_id, type_code_doc_xml, case when type_code_doc_xml = '381' then "
    "'CreditNote' else 'Invoice' end as type_name_doc_xml from anaf_e_fact_msg_toate where msg_data_creare = "
    ":msg_data_creare and msg_id = :msg_id ;";

const char* kSqlMarcheaza =
    "update anaf_e_fact_msg_toate set data_ins_nax = clock_timestamp(), err_ins_nax = null where msg_data_creare = "
    ":pMsgDataCreare and msg_id = :pMsgId ;";

const char* kSqlDemarcheaza =
    "update anaf_e_fact_msg_toate set data_ins_nax = null, err_ins_nax = null where msg_data_creare = "
    ":pMsgDataCreare and msg_id = :pMsgId ;";

const QString kNoRows = QStringLiteral("Nu aveti inregistrari.");
const QString kExists = QStringLiteral("Factura este importata/marcata sau exista deja in NAX.");
const QString kAlreadyIn = QStringLiteral("Factura este deja importata/marcata in NAX.");
const QString kNoMark = QStringLiteral("Factura nu are data inserare.");
// an update by message key that found nothing is no success
const QString kMsgGone = QStringLiteral("Mesajul SPV nu mai exista in baza de date.");

QString shortDate(const QDate& d)
{
    return d.isValid() ? QLocale::system().toString(d, QLocale::ShortFormat) : QString();
}

// The viewing copy's name: the upload index, or the message id when the index
// could not name a file inside the folder.
QString viewingName(const QString& index, const QString& msgId)
{
    auto usable = [](const QString& s) { return !s.isEmpty() && nax::kit::safeFileName(s) == s; };
    if (usable(index)) return index + ".xml";
    if (usable(msgId)) return msgId + ".xml";
    return QStringLiteral("mesaj.xml");
}

struct CloseOnExit {
    Query* q;
    ~CloseOnExit() { q->close(); }
};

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
        if (q->isOpen() && (q->currentRow() >= 0)) {
            obs = q->asString("obs_msg");
            err = q->asString("err_ins_nax");
        }
        if (cxDBMemo1->toPlainText() != err) cxDBMemo1->setPlainText(err);
        if (cxDBMemo2->toPlainText() != obs) {
            m_showingObs = true;
            cxDBMemo2->setPlainText(obs);
            m_showingObs = false;
        }
        cxDBMemo2->setReadOnly(!q->isOpen() || q->currentRow() < 0);
    };
    connect(dsAnafEfactMsgToate, &Query::afterScroll, this, showRow);
    connect(dsAnafEfactMsgToate, &Query::rowsReset, this, showRow);
    connect(dsAnafEfactMsgToate, &Query::rowChanged, this, showRow);
    cxDBMemo2->setReadOnly(true);
    connect(cxDBMemo2, &QPlainTextEdit::textChanged, this, [this] {
        if (m_showingObs) return;
        nax::kit::runAction(this, [this] {
            Query* q = dsAnafEfactMsgToate;
            if (!q->isOpen() || q->currentRow() < 0) return;
            const QString text = cxDBMemo2->toPlainText();
            if (text == q->asString("obs_msg")) return;
            q->setValue("obs_msg", text.isEmpty() ? QVariant() : QVariant(text));
        });
    });

    nax::kit::onClick(ButtonCauta, this, [this] { ButtonCautaClick(); });
    nax::kit::onClick(ButtonImportAutofactInNax, this, [this] { ButtonImportAutofactInNaxClick(); });
    nax::kit::onClick(ButtonMarcheazaIns, this, [this] { ButtonMarcheazaInsClick(); });
    nax::kit::onClick(ButtonDemarcheazaIns, this, [this] { ButtonDemarcheazaInsClick(); });
    nax::kit::onClick(Button3, this, [this] { Button3Click(); });
    nax::kit::onClick(Button4, this, [this] { Button4Click(); });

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
    if (s == Query::State::Edit || s == Query::State::Insert) dsAnafEfactMsgToate->post();
}

void TfImportAutofacturiDinSPV::requireRows() const
{
    const Query* q = dsAnafEfactMsgToate;
    if (!q->isOpen() || q->rowCount() == 0 || q->currentRow() < 0) fail(kNoRows);
}

void TfImportAutofacturiDinSPV::openDetail()
{
    Query* d = dsAnafeFactMsgToateUnu;
    d->close();
    d->setParam("msg_data_creare", dsAnafEfactMsgToate->asString("msg_data_creare"));
    d->setParam("msg_id", dsAnafEfactMsgToate->asString("msg_id"));
    d->open();
    if (d->rowCount() == 0) {
        d->close();
        fail(kMsgGone);
    }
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
    requireRows();
    postPending();
    Query* q = dsAnafEfactMsgToate;
    if (!q->isNull("data_ins_nax") || !q->isNull("nr_doc_nax")) fail(kExists);

    const QString dataCreare = q->asString("msg_data_creare");
    const QString id = q->asString("msg_id");
    const QString nr = q->asString("nr_doc_xml");
    const QString date = shortDate(q->asDate("data_doc_xml"));
    try {
        Query* f = dmCon->o_import_xml_efactura_client;
        f->setParam("pemitent", dmCon->glUser);
        f->setParam("pmsgdatacreare", dataCreare);
        f->setParam("pmsgid", id);
        f->execute();
    } catch (const std::exception& e) {
        fail("EROARE import factura " + nr + " = " + nax::kit::errorText(e));
    }

    q->refresh();
    const int cData = q->columnIndex("msg_data_creare");
    const int cId = q->columnIndex("msg_id");
    int row = -1;
    for (int r = 0; r < q->rowCount() && row < 0; ++r)
        if (q->value(r, cData).toString() == dataCreare && q->value(r, cId).toString() == id) row = r;
    if (row < 0) return;
    q->setCurrentRow(row);
    if (!q->isNull("data_ins_nax"))
        Memo1->appendLine("S-a importat factura nr. " + nr + ", din data " + date);
    else if (!q->isNull("err_ins_nax"))
        Memo1->appendLine("Eroare factura nr. " + nr + " la inserare in NAX. ERR = " + q->asString("err_ins_nax"));
}

void TfImportAutofacturiDinSPV::ButtonMarcheazaInsClick()
{
    Memo1->clear();
    bindConnections();
    requireRows();
    postPending();
    Query* q = dsAnafEfactMsgToate;
    if (!q->isNull("data_ins_nax")) fail(kAlreadyIn);

    Query* u = PgSQL_UpdMarcheazaDataInsNax;
    u->setParam("pMsgDataCreare", q->asString("msg_data_creare"));
    u->setParam("pMsgId", q->asString("msg_id"));
    u->execute();
    if (u->rowsAffected() == 0) fail(kMsgGone);
    Memo1->appendLine("S-a marcat ca fiind inserata in NAX, factura nr. " + q->asString("nr_doc_xml") + ", din data " +
                      shortDate(q->asDate("data_doc_xml")));
    q->refresh();
}

void TfImportAutofacturiDinSPV::ButtonDemarcheazaInsClick()
{
    Memo1->clear();
    bindConnections();
    requireRows();
    postPending();
    Query* q = dsAnafEfactMsgToate;
    if (q->isNull("data_ins_nax")) fail(kNoMark);

    Query* u = PgSQL_UpdDemarcheazaDataInsNax;
    u->setParam("pMsgDataCreare", q->asString("msg_data_creare"));
    u->setParam("pMsgId", q->asString("msg_id"));
    u->execute();
    if (u->rowsAffected() == 0) fail(kMsgGone);
    Memo1->appendLine("S-a demarcat factura nr. " + q->asString("nr_doc_xml") + ", din data " +
                      shortDate(q->asDate("data_doc_xml")));
    q->refresh();
}

void TfImportAutofacturiDinSPV::Button3Click()
{
    bindConnections();
    requireRows();
    const QString index = dsAnafEfactMsgToate->asString("msg_index_incarcare");
    const QString id = dsAnafEfactMsgToate->asString("msg_id");
    openDetail();
    CloseOnExit closer{dsAnafeFactMsgToateUnu};
    nax::kit::showViewingCopy(viewingName(index, id), dsAnafeFactMsgToateUnu->asString("msg_factura_xml"));
}

void TfImportAutofacturiDinSPV::Button4Click()
{
    bindConnections();
    requireRows();
    const QString index = dsAnafEfactMsgToate->asString("msg_index_incarcare");
    openDetail();
    CloseOnExit closer{dsAnafeFactMsgToateUnu};
    const QString xml = dsAnafeFactMsgToateUnu->asString("msg_factura_xml");
    const QString kind = dsAnafeFactMsgToateUnu->asString("type_name_doc_xml");
    QString pdf;
    if (dmCon->glUseAnafAPI)
        fProcAnaf->Transformare_xml_eFact_pdfApi(xml, index, kind, pdf);
    else
        fProcAnaf->Transformare_xml_eFact_pdf(xml, index, kind, pdf);
    nax::ui::shell().open(pdf, nax::ui::ShowMode::Normal);
}
