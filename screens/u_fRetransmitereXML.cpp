/*
 * Lists invoices whose last upload carried the foreign-partner flag and uploads the selected one
 * again. The grid reads one query, kSql. The send button checks the listed row, takes the upload
 * lock, and checks the row again against the database. It then claims the upload mark and calls
 * fProcAnaf to build and upload the XML. Each outcome is written to Memo1, and the list is
 * refreshed before any deferred error is raised.
 */
#include "u_fRetransmitereXML.h"

#include "u_dmCon.h"
#include "u_fProcAnaf.h"
#include "upload_lock.h"

#include "ui_u_fRetransmitereXML.h"

#include <QHBoxLayout>

#include <exception>

TfRetransmitereXML* fRetransmitereXML = nullptr;

using nax::db::DbError;
using nax::db::Query;

namespace {

// The where clause tests a column of the joined message, so documents with no matching message are
// dropped despite the outer join. Retransmisibil is true only for an RO partner that is listed and
// not cancelled; the case has no else branch, so every other row gets null rather than false.
const char* const kSql =
    "select view_efact_doc_de_trimis.data_doc, view_efact_doc_de_trimis.tip_doc, view_efact_doc_de_trimis.nr_doc, "
    "view_efact_doc_de_trimis.partener, view_efact_doc_de_trimis.cod_cci_num, "
    "view_efact_doc_de_trimis.adr_cod_iso_tara, view_efact_doc_de_trimis.data_incarcare, "
    "view_efact_doc_de_trimis.index_incarcare, view_efact_doc_de_trimis.err_incarcare, "
    "view_efact_doc_de_trimis.stare, view_efact_doc_de_trimis.data_stare, view_efact_doc_de_trimis.data_anulare, "
    "view_efact_doc_de_trimis.data_listare, view_efact_doc_de_trimis.da_nu_persoana_juridica, case when "
    "adr_cod_iso_tara = 'RO' and data_listare is not null and data_anulare is null then true end as "
    "retransmisibil, anaf_e_fact_msg.mesaj_detalii from view_efact_doc_de_trimis left outer join anaf_e_fact_msg "
    "on view_efact_doc_de_trimis.index_incarcare = anaf_e_fact_msg.index_incarcare and "
    "view_efact_doc_de_trimis.data_doc = anaf_e_fact_msg.data_doc and view_efact_doc_de_trimis.tip_doc = "
    "anaf_e_fact_msg.tip_doc and view_efact_doc_de_trimis.nr_doc = anaf_e_fact_msg.nr_doc where "
    "anaf_e_fact_msg.mesaj_detalii ilike '%EXTERN=DA%' order by view_efact_doc_de_trimis.data_doc desc, "
    "view_efact_doc_de_trimis.tip_doc desc, view_efact_doc_de_trimis.nr_doc desc ;";

// Reads the current state of one document by its key, independent of the possibly stale list.
const char* const kSqlUnu =
    "select adr_cod_iso_tara, data_anulare, data_listare, index_incarcare from view_efact_doc_de_trimis "
    "where data_doc = :data_doc and tip_doc = :tip_doc and nr_doc = :nr_doc ;";

const QString kNuTransmisibila = QStringLiteral(
    "Factura nu este transmisibila. Factura se retransmite doar daca a fost trimisa cu parametru EXTERN, "
    "tara partenerului este RO, este listata si nu este anulata");

// The listed row's conditions judged again on what the database holds now; a
// new upload index means it was sent again since the list was read.
void checkStillResendable(const QDate& dataDoc, const QString& tipDoc, const QString& nrDoc,
                          const QString& listedIndex)
{
    Query q(dmCon->conNax, QString::fromLatin1(kSqlUnu));
    q.setParam("data_doc", dataDoc);
    q.setParam("tip_doc", tipDoc);
    q.setParam("nr_doc", nrDoc);
    q.open();
    // The index test comes first so that a newer upload gets its own message. For example, listed
    // "A" and stored "B" reports sent meanwhile. A stored null index skips this and falls into the
    // generic refusal below.
    if (!q.isEmpty() && !q.isNull("index_incarcare") && q.asString("index_incarcare") != listedIndex)
        throw DbError(nax::screens::UploadLock::sentMeanwhileText(nrDoc, q.asString("index_incarcare")));
    // An empty result means the document left the view; an index that differs here can only be a
    // null one, because a non-null mismatch was already raised above.
    if (q.isEmpty() || q.asString("adr_cod_iso_tara") != QLatin1String("RO") ||
        q.asString("index_incarcare") != listedIndex)
        throw DbError(kNuTransmisibila);
    if (!q.isNull("data_anulare")) throw DbError(QStringLiteral("Factura este anulata"));
    if (q.isNull("data_listare")) throw DbError(QStringLiteral("Factura nu este listata"));
}

}  // namespace

TfRetransmitereXML::TfRetransmitereXML(QWidget* parent)
    : QWidget(parent, Qt::Window), ui(new Ui::TfRetransmitereXML)
{
    ui->setupUi(this);

    // The query may start without a connection when dmCon is absent; ButtonCautaClick binds it
    // before the first open.
    dsDocFactParamExt = new Query(dmCon ? dmCon->conNax : nullptr, QString::fromLatin1(kSql), this);
    dsDocFactParamExt->setObjectName("dsDocFactParamExt");

    auto* buttons = new QHBoxLayout;
    ButtonCauta = new QPushButton(QStringLiteral("Cauta"), this);
    ButtonCauta->setObjectName("ButtonCauta");
    ButtonTransmite = new QPushButton(QStringLiteral("Retransmitere factura curenta"), this);
    ButtonTransmite->setObjectName("ButtonTransmite");
    buttons->addWidget(ButtonCauta);
    buttons->addWidget(ButtonTransmite);
    buttons->addStretch();
    ui->layoutBody->addLayout(buttons);

    nax::kit::GridOptions opt;
    opt.readOnly = true;
    opt.allowInsert = opt.allowDelete = false;
    // The grid is read-only and accepts no inserts or deletes, so the list only ever changes
    // through the search and the refresh after a send.
    cxGrid1 = new nax::kit::NaxGrid(dsDocFactParamExt,
                                    {{"data_doc"},
                                     {"tip_doc"},
                                     {"nr_doc"},
                                     {"partener"},
                                     {"adr_cod_iso_tara", "codIsoTara"},
                                     {"da_nu_persoana_juridica", "jurid(persoana)"},
                                     {"cod_cci_num"},
                                     {"mesaj_detalii"},
                                     {"retransmisibil"},
                                     {"data_incarcare"},
                                     {"index_incarcare"},
                                     {"data_anulare"},
                                     {"data_listare"},
                                     {"stare"},
                                     {"data_stare"},
                                     {"err_incarcare"}},
                                    opt, this);
    cxGrid1->setObjectName("cxGrid1");
    // The grid takes stretch 3 against the log's 1, so most of the window's height goes to the
    // list.
    ui->layoutBody->addWidget(cxGrid1, 3);

    auto* under = new QHBoxLayout;
    Label1 = new QLabel(QStringLiteral("Raspuns ANAF"), this);
    Label1->setObjectName("Label1");
    ButtonClear = new QPushButton(QStringLiteral("Clear"), this);
    ButtonClear->setObjectName("ButtonClear");
    under->addWidget(Label1);
    under->addWidget(ButtonClear);
    under->addStretch();
    ui->layoutBody->addLayout(under);
    Memo1 = new nax::kit::LogMemo(this);
    Memo1->setObjectName("Memo1");
    ui->layoutBody->addWidget(Memo1, 1);

    nax::kit::onClick(ButtonCauta, this, [this] { ButtonCautaClick(); });
    nax::kit::onClick(ButtonTransmite, this, [this] { ButtonTransmiteClick(); });
    nax::kit::onClick(ButtonClear, this, [this] { ButtonClearClick(); });
}

TfRetransmitereXML::~TfRetransmitereXML() { delete ui; }

void TfRetransmitereXML::ButtonCautaClick()
{
    // Binds the connection only when the query has none, so a connection set earlier is never
    // replaced here.
    if (!dsDocFactParamExt->connection() && dmCon) dsDocFactParamExt->setConnection(dmCon->conNax);
    nax::kit::openOrRefresh(dsDocFactParamExt);
}

void TfRetransmitereXML::ButtonClearClick() { Memo1->clear(); }

void TfRetransmitereXML::ButtonTransmiteClick()
{
    Query* q = dsDocFactParamExt;
    const bool hasRow = q->isOpen() && q->currentRow() >= 0;
    // The listed row is checked first and cheaply; a closed list or no current row counts as not
    // transmissible. A null retransmisibil also fails here.
    if (!hasRow || !q->asBool("retransmisibil")) throw DbError(kNuTransmisibila);
    if (!q->isNull("data_anulare")) throw DbError(QStringLiteral("Factura este anulata"));
    if (q->isNull("data_listare")) throw DbError(QStringLiteral("Factura nu este listata"));

    const QDate dataDoc = q->asDate("data_doc");
    const QString tipDoc = q->asString("tip_doc");
    const QString nrDoc = q->asString("nr_doc");
    nax::screens::recordKeptIndexes(this);

    // one operator at a time, until the upload record is written
    nax::screens::UploadLock lock(dmCon->conNax, dataDoc, tipDoc, nrDoc);
    // The lock object lives until the method returns, covering the recheck, the upload and the
    // failure record.
    if (!lock.held()) throw DbError(nax::screens::UploadLock::busyText(nrDoc));
    // Repeats the row's conditions under the lock, so another operator's upload since the list was
    // read is caught before anything is sent.
    checkStillResendable(dataDoc, tipDoc, nrDoc, q->asString("index_incarcare"));
    const QString prod = QStringLiteral("prod");
    QString start;
    // When the mark cannot be claimed, the method returns quietly without uploading.
    if (!nax::screens::claimUploadMark(this, dmCon->conNax, dataDoc, tipDoc, nrDoc, prod, start)) return;

    std::exception_ptr upsertFailure;
    // Starts at 0, so the 429 branch below is taken only if the upload call set the code before
    // throwing.
    int statusCode = 0;
    try {
        if (!fProcAnaf) throw DbError(QStringLiteral("Clientul ANAF nu este pornit."));
        QString statusText, content;
        // always token mode and the production environment, never the foreign-partner flag
        fProcAnaf->SetUploadMark(dataDoc, tipDoc, nrDoc, prod, start);
        // the XML as the database makes it now, on the path of the partner's
        // kind read with it (the list may be older)
        const TfProcAnaf::MadeXml made = fProcAnaf->Gen_xml_eFacturaWithKind(dataDoc, tipDoc, nrDoc);
        // The partner kind comes from the freshly generated XML, not from the grid row.
        fProcAnaf->Upload_eFactApi(prod, dmCon->glEuCuiNum, dataDoc, tipDoc, nrDoc, false, made.persJuridica,
                                   statusCode, statusText, content, &made);
        if (statusCode == 200) {
            Memo1->appendLine("nrFact=" + nrDoc + ", a primit indexIncarcare.");
            Memo1->appendLine("nrFact=" + nrDoc + ", content=" + content);
        } else {
            Memo1->appendLine("nrFact=" + nrDoc + ", err. http, StatusCode=" + QString::number(statusCode));
            Memo1->appendLine("nrFact=" + nrDoc + ", content=" + content);
        }
    } catch (const nax::anaf::UploadNotRecorded& e) {
        // accepted: a failure record would clear the index the authority returned
        Memo1->appendLine("nrFact=" + nrDoc + ", err=" + e.message());
        // The error is kept and raised only after the list refresh, and no failure upsert is made
        // for this case.
        upsertFailure = std::current_exception();
    } catch (const std::exception& e) {
        const QString msg = nax::kit::errorText(e);
        // the authority's call limit: nothing was taken, nothing is recorded
        if (statusCode == 429) {
            Memo1->appendLine(TfProcAnaf::CallLimitLine(nrDoc, fProcAnaf->RetryAfterSecs(), false));
            nax::kit::openOrRefresh(q);
            return;
        }
        // Other failures are only logged and recorded as a failure row with an empty index, not
        // raised. Only an error from that upsert itself is deferred and raised.
        Memo1->appendLine("nrFact=" + nrDoc + ", err=" + msg);
        try {
            if (fProcAnaf) fProcAnaf->Anaf_eFact_upsert(dataDoc, tipDoc, nrDoc, QString(), QString(), msg);
        } catch (...) {
            upsertFailure = std::current_exception();
        }
    }
    // the list shows what the database now says, whatever happened above
    nax::kit::openOrRefresh(q);
    // The refresh has already run, so the grid is current even when this raises.
    if (upsertFailure) std::rethrow_exception(upsertFailure);
}
