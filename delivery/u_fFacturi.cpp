/*
 * Lists FactCI and FactCE invoices dated from a chosen day onward in a read-only grid, with when
 * and to whom each was last mailed. It lets the operator print or e-mail the selected invoice
 * through fProcUtile, using the report picked in a combo box. The dsDoc query feeds the grid, and
 * its scroll, reset and close signals keep the partner address field in step. Printing and mailing
 * both save the selected invoice's key, refresh dsDoc and find that key again, so the cursor stays
 * on the same invoice. On show, the report combo is filled from raport_tipizate unless it already
 * has a listed item selected.
 */
#include "u_fFacturi.h"
#include "ui_u_fFacturi.h"

#include "nax_grid.h"
#include "nax_kit.h"
#include "short_date.h"
#include "u_dmCon.h"
#include "u_fProcUtile.h"

#include <QVBoxLayout>

#include <stdexcept>

TfFacturi* fFacturi = nullptr;

namespace {

// Handlers throw these to stop the action, with the text as the message.
std::runtime_error error(const QString& text) { return std::runtime_error(text.toStdString()); }

const QString kApasatiCauta = QStringLiteral("Apasati butonul cauta.");

// ISO day text for attachment names, e.g. 2025-03-31.
QString dateText(const QDate& d) { return d.toString(QStringLiteral("yyyy-MM-dd")); }

}  // namespace

TfFacturi::TfFacturi(QWidget* parent) : QWidget(parent, Qt::Window), ui(new Ui::TfFacturi)
{
    ui->setupUi(this);
    nax::useShortDateFormat(ui->cxDateEditCautaDoc);

    // The distinct-on subquery keeps one doc_email row per invoice, the newest by data_timp_crt,
    // so the last e-mail columns show the latest mailing. The left joins keep invoices that were
    // never mailed or have no partner row, with nulls there. :pDataIncep is bound in
    // ButtonCautaClick.
    dsDoc = new nax::db::Query(dmCon->conNax,
        "select doc.data_doc, doc.tip_doc, doc.nr_doc, doc.partener, doc.data_anulare, doc.data_listare, "
        "doc.data_stoc, doc.moneda, ultimul_email.data_timp_crt as data_ultim_email, "
        "ultimul_email.email_adr as ultim_email_adr, partener.email_adr from doc left outer join "
        "(select distinct on (data_doc,tip_doc,nr_doc) data_doc, tip_doc, nr_doc, data_timp_crt, email_adr "
        "from doc_email order by data_doc, tip_doc, nr_doc, data_timp_crt desc ) as ultimul_email "
        "on doc.data_doc = ultimul_email.data_doc and doc.tip_doc = ultimul_email.tip_doc "
        "and doc.nr_doc = ultimul_email.nr_doc left outer join partener on doc.partener = partener.partener "
        "where doc.tip_doc in ('FactCI', 'FactCE') and doc.data_doc >= :pDataIncep "
        "order by doc.data_doc desc, doc.tip_doc desc, doc.nr_doc desc ;",
        this);
    dsDoc->setObjectName("dsDoc");
    // Only reports that have a service name and are not discontinued. Their r_java_service names
    // fill the report combo.
    dsRaportTipizate = new nax::db::Query(dmCon->conNax,
        "select * from raport_tipizate where tipizat in ('FactCI', 'FactCE') and r_java_service is not null "
        "and not discontinued order by r_java_service ;",
        this);
    dsRaportTipizate->setObjectName("dsRaportTipizate");

    nax::kit::GridOptions opt;
    opt.readOnly = true;
    opt.allowInsert = false;
    opt.allowDelete = false;
    // email_adr is not a grid column; updateEmailAdr shows it in EditEmailAdr instead.
    m_grid = new nax::kit::NaxGrid(dsDoc,
                                   {"data_doc", "tip_doc", "nr_doc", "partener", "data_anulare", "data_listare",
                                    "data_stoc", "moneda", "data_ultim_email", "ultim_email_adr"},
                                   opt, ui->gridHost);
    m_grid->setObjectName("cxGrid1");
    auto* lay = new QVBoxLayout(ui->gridHost);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(m_grid);

    // All three signals call updateEmailAdr, so the address field never shows a row that is no
    // longer current.
    connect(dsDoc, &nax::db::Query::afterScroll, this, nax::kit::guarded(this, [this] { updateEmailAdr(); }));
    connect(dsDoc, &nax::db::Query::rowsReset, this, nax::kit::guarded(this, [this] { updateEmailAdr(); }));
    connect(dsDoc, &nax::db::Query::afterClose, this, nax::kit::guarded(this, [this] { updateEmailAdr(); }));

    nax::kit::onClick(ui->ButtonCauta, this, [this] { ButtonCautaClick(ui->ButtonCauta); });
    nax::kit::onClick(ui->ButtonPrint, this, [this] { ButtonPrintClick(ui->ButtonPrint); });
    nax::kit::onClick(ui->ButtonTrimiteEmail, this, [this] { ButtonTrimiteEmailClick(ui->ButtonTrimiteEmail); });
    nax::kit::onClick(ui->Button1, this, [this] { Button1Click(ui->Button1); });

    FormCreate(this);
}

TfFacturi::~TfFacturi()
{
    delete ui;
}

void TfFacturi::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    nax::kit::runAction(this, [this] { FormShow(this); });
}

void TfFacturi::FormCreate(QObject*)
{
    // The default search start is 100 days back, e.g. on 2025-03-31 it is 2024-12-21.
    ui->cxDateEditCautaDoc->setDate(QDate::currentDate().addDays(-100));
}

void TfFacturi::FormShow(QObject*)
{
    // A valid selection is kept, so showing the window again does not reset the operator's report
    // choice.
    QComboBox* cb = ui->cxComboBoxRapTipizat;
    // A typed text that matches no item leaves nothing selected.
    if (cb->currentIndex() >= 0 && cb->findText(cb->currentText(), Qt::MatchExactly) >= 0) return;
    // Close then open rereads the table. It is closed again afterwards because only the names
    // copied into the combo are needed.
    dsRaportTipizate->close();
    dsRaportTipizate->open();
    cb->clear();
    for (int r = 0; r < dsRaportTipizate->rowCount(); ++r) {
        dsRaportTipizate->setCurrentRow(r);
        cb->addItem(dsRaportTipizate->asString("r_java_service"));
    }
    if (cb->count() > 0) cb->setCurrentIndex(0);
    dsRaportTipizate->close();
}

void TfFacturi::ButtonCautaClick(QObject*)
{
    dsDoc->setParam("pDataIncep", ui->cxDateEditCautaDoc->date());
    nax::kit::openOrRefresh(dsDoc);
}

TfFacturi::DocKey TfFacturi::currentKey() const
{
    // Date, type and number together identify an invoice; locate searches by this key.
    return {dsDoc->asDate("data_doc"), dsDoc->asString("tip_doc"), dsDoc->asString("nr_doc")};
}

bool TfFacturi::locate(const DocKey& key)
{
    // A linear search comparing values. The cursor moves only when it is not already on the match.
    // On false, the cursor stays wherever the refresh left it.
    const int cd = dsDoc->columnIndex("data_doc"), ct = dsDoc->columnIndex("tip_doc"),
              cn = dsDoc->columnIndex("nr_doc");
    for (int r = 0; r < dsDoc->rowCount(); ++r) {
        if (dsDoc->value(r, cd).toDate() == key.dataDoc && dsDoc->value(r, ct).toString() == key.tipDoc
            && dsDoc->value(r, cn).toString() == key.nrDoc) {
            if (dsDoc->currentRow() != r) dsDoc->setCurrentRow(r);
            return true;
        }
    }
    return false;
}

void TfFacturi::ButtonPrintClick(QObject*)
{
    // Without a listed invoice there is nothing to print.
    if (!dsDoc->isOpen() || dsDoc->isEmpty() || dsDoc->currentRow() < 0) throw error(kApasatiCauta);
    const DocKey key = currentKey();
    const QString fileName =
        "Factura_" + dateText(key.dataDoc) + "_nr_" + nax::kit::safeFileName(key.nrDoc);
    fProcUtile->printDocNume(key.dataDoc, key.tipDoc, key.nrDoc, true, ui->cxComboBoxRapTipizat->currentText(),
                             fileName, "open", 1);
    // The refresh rereads the rows after printing, and locate puts the cursor back on the printed
    // invoice.
    dsDoc->refresh();
    locate(key);
}

void TfFacturi::ButtonTrimiteEmailClick(QObject*)
{
    if (!dsDoc->isOpen() || dsDoc->isEmpty() || dsDoc->currentRow() < 0) throw error(kApasatiCauta);
    // The refresh may move the cursor: mail the invoice the operator chose, or none.
    const DocKey key = currentKey();
    dsDoc->refresh();
    if (!locate(key)) throw error(kApasatiCauta);

    const QString rapTipizat = ui->cxComboBoxRapTipizat->currentText();
    if (rapTipizat.isEmpty()) throw error(QStringLiteral("Nu aveti niciun tipizat pentru raport!"));
    // Checked after locate, so the address belongs to the partner of the invoice the operator
    // chose.
    if (dsDoc->isNull("email_adr"))
        throw error(QStringLiteral("Nu aveti completata adresa de e-mail la partener."));
    const QString emailAdr = dsDoc->asString("email_adr");

    const QString name = "Factura_nr_" + nax::kit::safeFileName(key.nrDoc) + "_data_" + dateText(key.dataDoc);
    const QString subject = QStringLiteral("Trimitere factura email");

    nax::kit::openOrRefresh(dmCon->dsConfigNax);
    QString body;
    // The configured mail text is used when present; otherwise a default line that names the
    // attachment.
    if (!dmCon->dsConfigNax->isEmpty() && !dmCon->dsConfigNax->isNull("text_body_mail_fact_ci"))
        body = dmCon->dsConfigNax->asString("text_body_mail_fact_ci");
    else
        body = "Factura se gaseste in fisierul atasat - " + name;

    nax::kit::openOrRefresh(dmCon->dsEmitent);
    auto* em = dmCon->dsEmitent;
    // Without an emitent row every text is empty and every column counts as null, giving port 0
    // and no secure connection.
    const bool hasOperator = !em->isEmpty();
    auto text = [&](const char* col) { return hasOperator ? em->asString(col) : QString(); };
    auto isNull = [&](const char* col) { return !hasOperator || em->isNull(col); };
    // The sender is the outgoing login user when set, else the emitent's own address.
    const QString from = !isNull("em_outgoing_email_user") ? text("em_outgoing_email_user") : text("em_email_adr");
    const int port = isNull("em_outgoing_email_port") ? 0 : int(em->asInt("em_outgoing_email_port"));
    const bool secure = !isNull("em_outgoing_email_secure") && em->asBool("em_outgoing_email_secure");

    // The printed file's path is sent as the attachment.
    const QString path =
        fProcUtile->printDocNume(key.dataDoc, key.tipDoc, key.nrDoc, true, rapTipizat, name, "open", 0);

    ui->Memo1->appendLine("Se transmite documentul: " + name);
    fProcUtile->SendMail_New(text("em_outgoing_email_server"), port, secure, text("em_outgoing_email_psw"),
                             text("em_outgoing_email_user"), from, emailAdr, subject, body, path);
    // On success the mailing is recorded and dsDoc reread, so the last e-mail columns are current.
    // The cursor is then put back on the invoice.
    if (fProcUtile->da_nu_transmis) {
        ui->Memo1->appendLine("OK");
        fProcUtile->InsertDocEmail(key.dataDoc, key.tipDoc, key.nrDoc, dmCon->glUser, emailAdr);
        dsDoc->refresh();
        locate(key);
    } else {
        ui->Memo1->appendLine("Eroare");
        // On failure the server's reply lines are shown to help find the cause.
        for (const QString& line : fProcUtile->emailServerMessage) ui->Memo1->appendLine(line);
    }
}

void TfFacturi::Button1Click(QObject*)
{
    ui->Memo1->clear();
}

void TfFacturi::updateEmailAdr()
{
    // No open query or no current row shows an empty address.
    const bool has = dsDoc->isOpen() && !dsDoc->isEmpty() && dsDoc->currentRow() >= 0;
    ui->EditEmailAdr->setText(has ? dsDoc->asString("email_adr") : QString());
}
