/*
 * Main menu window: its constructor wires each button through nax::kit::guarded to a handler that
 * opens one screen, and its first show runs the start-up once. Start-up fills dmCon's connection
 * globals from the command line or from defaults, checks the operator against dsEmitent and
 * reveals the menu. It then reads dsServiciiWebAnaf's address, dsEu's row and the e-invoicing
 * grant, and converts stored message archives. Every step goes through dmCon, so createForms must
 * have run before the first show. Closing the window emits closed, which ends the event loop.
 */
#include "u_fMenueFact.h"

#include "ui_u_fMenueFact.h"

#include "nax_application.h"
#include "nax_kit.h"
#include "nax_settings.h"
#include "u_dmCon.h"
#include "zip_reader.h"

#include "u_fCertifDigitale.h"
#include "u_fCredentialeApi.h"
#include "u_fCredentialeApiRefresh.h"
#include "upload_lock.h"
#include "u_fArticole.h"
#include "u_fEfactAnaliza.h"
#include "u_fImportAutofacturiDinSPV.h"
#include "u_fImportFacturiClientDinSPV.h"
#include "u_fPreluareMesajeSPV.h"
#include "u_fVizualizareMesajeDinSPV.h"
#include "u_feFact.h"
#include "u_feFactApi.h"
#include "u_feFactClientExport.h"
#include "u_fFacturi.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QRegularExpression>
#include <QShowEvent>

#include <stdexcept>

TfMenueFact* fMenueFact = nullptr;

namespace {

// The runtime_error carries UTF-8 text from toStdString, which exceptionText decodes back. Inside
// startUp it reaches FormShow's guarded call and is shown in the error box.
[[noreturn]] void fail(const QString& message) { throw std::runtime_error(message.toStdString()); }

// A decimal integer, nothing around it.
int toInteger(const QString& text)
{
    static const QRegularExpression re(QStringLiteral("^[+-]?[0-9]+$"));
    bool ok = false;
    // The pattern rejects spaces, decimals and empty text before toInt runs, which leaves ok
    // false. toInt also leaves ok false when the digits overflow int. Example: "5432" gives 5432
    // and "+7" gives 7, while " 5432" and "99999999999" both throw.
    const int v = re.match(text).hasMatch() ? text.toInt(&ok, 10) : 0;
    if (!ok) fail(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return v;
}

}  // namespace

TfMenueFact::TfMenueFact(QWidget* parent) : QWidget(parent), ui(new Ui::TfMenueFact)
{
    ui->setupUi(this);

    LabelBazaDate = ui->LabelBazaDate;
    LabelCui = ui->LabelCui;
    LabelUser = ui->LabelUser;
    ScrollBoxMenu = ui->ScrollBoxMenu;
    ButtonPreluareMesajeDinSPV = ui->ButtonPreluareMesajeDinSPV;
    beFactApi = ui->beFactApi;
    beFact = ui->beFact;
    ButtonVizualizareMesajDinSPV = ui->ButtonVizualizareMesajDinSPV;
    ButtonImportautofactSPV = ui->ButtonImportautofactSPV;
    ButtonImportFactCDinSPV = ui->ButtonImportFactCDinSPV;
    ButtonExportZipXml = ui->ButtonExportZipXml;
    ButtonAnalizaEfactTrimise = ui->ButtonAnalizaEfactTrimise;
    ButtonFacturi = ui->ButtonFacturi;
    ButtonArticole = ui->ButtonArticole;
    ButtonCertifDigitale = ui->ButtonCertifDigitale;
    ButtonCredentialeAPI = ui->ButtonCredentialeAPI;
    ButtonReinnoireCredentialeApi = ui->ButtonReinnoireCredentialeApi;

    // the menu stays hidden until the operator is known
    ScrollBoxMenu->hide();

    // One lambda serves every button through a member pointer; nax::kit::guarded shows a handler's
    // exception in the error box before it reaches Qt.
    const auto bind = [this](QPushButton* button, void (TfMenueFact::*handler)()) {
        connect(button, &QPushButton::clicked, this, nax::kit::guarded(this, [this, handler] { (this->*handler)(); }));
    };
    bind(ButtonPreluareMesajeDinSPV, &TfMenueFact::ButtonPreluareMesajeDinSPVClick);
    bind(beFactApi, &TfMenueFact::beFactApiClick);
    bind(beFact, &TfMenueFact::beFactClick);
    bind(ButtonVizualizareMesajDinSPV, &TfMenueFact::ButtonVizualizareMesajDinSPVClick);
    bind(ButtonImportautofactSPV, &TfMenueFact::ButtonImportautofactSPVClick);
    bind(ButtonImportFactCDinSPV, &TfMenueFact::ButtonImportFactCDinSPVClick);
    bind(ButtonExportZipXml, &TfMenueFact::ButtonExportZipXmlClick);
    bind(ButtonAnalizaEfactTrimise, &TfMenueFact::ButtonAnalizaEfactTrimiseClick);
    bind(ButtonFacturi, &TfMenueFact::ButtonFacturiClick);
    bind(ButtonArticole, &TfMenueFact::ButtonArticoleClick);
    bind(ButtonCertifDigitale, &TfMenueFact::ButtonCertifDigitaleClick);
    bind(ButtonCredentialeAPI, &TfMenueFact::ButtonCredentialeAPIClick);
    bind(ButtonReinnoireCredentialeApi, &TfMenueFact::ButtonReinnoireCredentialeApiClick);
}

TfMenueFact::~TfMenueFact() { delete ui; }

void TfMenueFact::showScreen(QWidget* screen)
{
    // designed for larger screens than some have: kept inside the visible area
    nax::kit::showFitted(screen);
}

void TfMenueFact::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // showEvent fires on every show. The flag is set before FormShow, so the start-up runs only
    // once, even when it fails.
    if (m_started) return;
    m_started = true;
    FormShow();
}

void TfMenueFact::closeEvent(QCloseEvent* event)
{
    // main connects closed to quit with a queued connection, so the loop ends after this event
    // returns, even with other screens still open.
    event->accept();
    Q_EMIT closed();
}

void TfMenueFact::FormShow()
{
    // The false return is ignored. An exception anywhere in startUp is shown and the remaining
    // steps are skipped; a failure before step 6 leaves the menu hidden, because step 1 hid it.
    nax::app::guarded(this, [this] { startUp(); });
}

void TfMenueFact::startUp()
{
    TdmCon* dm = dmCon;

    // 1
    LabelBazaDate->hide();
    LabelUser->hide();
    ScrollBoxMenu->hide();

    // 2: exactly five arguments, or all five defaults
    if (commandLine.size() == 5) {
        // Any count other than five, four or six included, falls back to the defaults. The port
        // text goes through toInteger, so "54x2" ends the start-up with its message.
        dm->glServer = commandLine.at(0);
        dm->glDataBase = commandLine.at(1);
        dm->glPort = toInteger(commandLine.at(2));
        dm->glUser = commandLine.at(3);
        dm->glUserP = commandLine.at(4);
    } else {
        dm->glServer = nax::settings().defaultServer;
        dm->glDataBase = QStringLiteral("nax1");
        dm->glPort = 5432;
        dm->glUser = QStringLiteral("NAX");
        dm->glUserP = QStringLiteral("qiv");
    }

    // 3
    dm->conNax->server = dm->glServer;
    dm->conNax->database = dm->glDataBase;
    dm->conNax->port = dm->glPort;

    // 4, 5: the database compares the password exactly as stored
    dm->dsEmitent->close();
    dm->dsEmitent->setParam(QStringLiteral("pEmitent"), dm->glUser);
    dm->dsEmitent->setParam(QStringLiteral("pParola"), dm->glUserP);
    dm->dsEmitent->open();
    // An empty result means no operator matched both name and password, which stops the start-up
    // before the labels and menu are shown.
    if (dm->dsEmitent->isEmpty()) fail(QStringLiteral("User, password eronate."));

    // 6: dsEmitent stays open on the operator's row until exit
    LabelBazaDate->setTextFormat(Qt::PlainText);  // data, not markup
    LabelBazaDate->setText(dm->glDataBase);
    LabelBazaDate->show();
    LabelUser->setTextFormat(Qt::PlainText);  // data, not markup
    LabelUser->setText(dm->glUser);
    LabelUser->show();
    ScrollBoxMenu->show();

    // 7: the central database is only needed for this address here
    try {
        // Both paths close the query and disconnect conNaxGen. The catch does so and then
        // rethrows, so the failure still reaches the error box. When there is no row, the address
        // is left empty.
        dm->dsServiciiWebAnaf->open();
        dm->glUrlAnafContribuabili = dm->dsServiciiWebAnaf->isEmpty()
            ? QString()
            : dm->dsServiciiWebAnaf->asString(QStringLiteral("base_url_serviciu_web"));
    } catch (...) {
        dm->dsServiciiWebAnaf->close();
        dm->conNaxGen->disconnect();
        throw;
    }
    dm->dsServiciiWebAnaf->close();
    dm->conNaxGen->disconnect();

    // 8
    dm->dsEu->open();
    // Without a row both values are cleared, so LabelCui shows empty text and step 9 works from an
    // empty address.
    if (dm->dsEu->isEmpty()) {
        dm->glEuCuiNum.clear();
        dm->glJasIP.clear();
    } else {
        dm->glEuCuiNum = dm->dsEu->asString(QStringLiteral("cod_cci_num"));
        dm->glJasIP = dm->dsEu->asString(QStringLiteral("jas_ip"));
    }
    dm->dsEu->close();
    LabelCui->setTextFormat(Qt::PlainText);  // data, not markup
    LabelCui->setText(dm->glEuCuiNum);

    // 9
    dm->glJasProtocol = TdmCon::jasProtocolOf(dm->glJasIP);

    // 10: token mode when the operator holds a grant for e-invoicing
    dm->dsOauth2Emitent->close();
    dm->dsOauth2Emitent->setParam(QStringLiteral("pEmitent"), dm->glUser);
    dm->dsOauth2Emitent->setParam(QStringLiteral("pServiciu"), QStringLiteral("eFact"));
    dm->dsOauth2Emitent->open();
    // Any row for this operator and the service "eFact" turns API mode on.
    dm->glUseAnafAPI = !dm->dsOauth2Emitent->isEmpty();
    // The check covers a null pointer, since destroyForms clears the instance pointers.
    if (fPreluareMesajeSPV) fPreluareMesajeSPV->CheckBoxUseAPI->setChecked(dm->glUseAnafAPI);
    dm->dsOauth2Emitent->close();

    // indexes the authority gave that the database did not take, kept on disk
    nax::screens::recordKeptIndexes(this);

    // 11
    convertMessageArchives();
}

// Stored messages that have their archive but not yet their invoice XML get
// it from the archive. An archive that can't be read is left for the next
// start; a write refused twice ends the conversion with the database's message.
void TfMenueFact::convertMessageArchives()
{
    using nax::db::Query;
    Query* q = dmCon->dsAnafEfactMsgToate_xml_null;
    // Closing before opening makes the query read its rows afresh on each call.
    q->close();
    q->open();
    // however the loop ends, no row is left half-edited
    struct CloseAfter {
        Query* q;
        ~CloseAfter()
        {
            // cancel drops a row that a refused post left in edit before close runs. The
            // destructor runs both on normal exit and when an exception leaves the loop.
            q->cancel();
            q->close();
        }
    } closeAfter{q};

    while (!q->eof()) {
        try {
            const nax::ZipReader zip(q->asBytes(QStringLiteral("msg_zip")));
            // Example: an index of 123 looks for the entry 123.xml. When find gives a negative
            // index, a ZipError is thrown and the row is skipped.
            const QString entry = q->asString(QStringLiteral("msg_index_incarcare")) + QStringLiteral(".xml");
            const int index = zip.find(entry, true);
            if (index < 0) throw nax::ZipError(QStringLiteral("Fisierul %1 nu exista in arhiva.").arg(entry));
            // The entry's bytes are taken as UTF-8 text.
            const QString xml = QString::fromUtf8(zip.read(index));
            q->edit();
            q->setValue(QStringLiteral("msg_factura_xml"), xml);
            q->post();
        } catch (const nax::ZipError&) {
            // not an archive, or no invoice in it: tried again at the next start
        } catch (const nax::db::DbError&) {
            // the row stays in edit; moving on posts it once more
        }
        // next sits outside the try, so an error it raises leaves the loop and
        // convertMessageArchives; startUp's guarded call then shows it.
        q->next();
    }
}

void TfMenueFact::ButtonPreluareMesajeDinSPVClick() { showScreen(fPreluareMesajeSPV); }

void TfMenueFact::beFactApiClick() { showScreen(feFactApi); }

void TfMenueFact::beFactClick() { showScreen(feFact); }

void TfMenueFact::ButtonVizualizareMesajDinSPVClick()
{
    // The field is set before showing, so the screen already has it when it appears.
    fVizualizareMesajeDinSPV->msgClFurn = QStringLiteral("Cl");
    showScreen(fVizualizareMesajeDinSPV);
}

void TfMenueFact::ButtonImportautofactSPVClick() { showScreen(fImportAutofacturiDinSPV); }

void TfMenueFact::ButtonImportFactCDinSPVClick() { showScreen(fImportFacturiClientDinSPV); }

void TfMenueFact::ButtonExportZipXmlClick() { showScreen(feFactClientExport); }

void TfMenueFact::ButtonAnalizaEfactTrimiseClick()
{
    // Set before showing, so the screen reads this message type when it appears.
    fEfactAnaliza->vMsgTip = QStringLiteral("FACTURA TRIMISA");
    showScreen(fEfactAnaliza);
}

void TfMenueFact::ButtonFacturiClick() { showScreen(fFacturi); }

void TfMenueFact::ButtonArticoleClick() { showScreen(fArticole); }

void TfMenueFact::ButtonCertifDigitaleClick() { showScreen(fCertifDigitale); }

void TfMenueFact::ButtonCredentialeAPIClick() { showScreen(fCredentialeApi); }

void TfMenueFact::ButtonReinnoireCredentialeApiClick() { showScreen(fCredentialeApiRefresh); }

void TfMenueFact::cxDBTreeList1Click() {}
