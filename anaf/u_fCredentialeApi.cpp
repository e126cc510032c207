/*
 * A window that walks the operator through generating, testing and saving the first OAuth2 token
 * pair. FormShow loads the application's client id and secret and disables every step when
 * oauth2_client already has a row; otherwise only generation is enabled. Each successful step
 * enables just the next one. Generation keeps the tokens in members, the test sends the access
 * token through fProcAnaf, and saving inserts the client, service and grant rows in one
 * transaction. Memo1 collects the progress and error lines.
 */
#include "u_fCredentialeApi.h"

#include "nax_grid.h"
#include "nax_kit.h"
#include "nax_settings.h"
#include "nax_ui.h"
#include "u_dmCon.h"
#include "u_fProcAnaf.h"

#include "ui_u_fCredentialeApi.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QShowEvent>
#include <QUrl>

TfCredentialeApi* fCredentialeApi = nullptr;

namespace {

// The service name written into both link tables.
const QString kEFact = QStringLiteral("eFact");
const QString kHelpPath = QStringLiteral("help_nax/Instructiuni obtinere acces token Oauth \u2013 API ANAF.html");

}  // namespace

TfCredentialeApi::TfCredentialeApi(QWidget* parent) : QWidget(parent, Qt::Window), ui(new Ui::TfCredentialeApi)
{
    ui->setupUi(this);

    // conNax may be missing here; bindConnection attaches it later to any query still without one.
    nax::db::Connection* con = dmCon ? dmCon->conNax : nullptr;
    dsOauth2Client = new Query(con, "select * from oauth2_client ;", this);
    PgSQL_insert_oauth2_client = new Query(con,
        "insert into oauth2_client(cid, cs, at, rt, emitent ) values(:pCid, :pCs, :pAt, :pRt, :pEmitent ) ;", this);
    PgSQL_insert_oauth2_client_serviciu = new Query(con,
        "insert into oauth2_client_serviciu(cid, serviciu ) values(:pCid, :pServiciu ) ;", this);
    PgSQL_insert_oauth2_client_serviciu_em = new Query(con,
        "insert into oauth2_client_serviciu_em(cid, serviciu, emitent ) values(:pCid, :pServiciu, :pEmitent ) ;",
        this);

    using nax::kit::onClick;
    onClick(ui->ButtonGenToken, this, [this] { ButtonGenTokenClick(); });
    onClick(ui->ButtonTestToken, this, [this] { ButtonTestTokenClick(); });
    onClick(ui->ButtonSalveaza, this, [this] { ButtonSalveazaClick(); });
    onClick(ui->ButtonClearMemo, this, [this] { ButtonClearMemoClick(); });
    // The label has no click signal, so eventFilter turns a left-button release into
    // LabelHelpClick.
    ui->LabelHelp->installEventFilter(this);
}

TfCredentialeApi::~TfCredentialeApi() { delete ui; }

QString TfCredentialeApi::HelpUrl()
{
    QString site = nax::settings().helpHost.trimmed();
    if (!site.contains(QLatin1String("://"))) site.prepend(QLatin1String("https://"));
    QUrl url(site, QUrl::TolerantMode);
    QString path = url.path();
    if (!path.endsWith('/')) path += '/';
    url.setPath(path + kHelpPath, QUrl::DecodedMode);  // blanks and the dash get percent-encoded
    return url.toString(QUrl::FullyEncoded);
}

void TfCredentialeApi::bindConnection()
{
    if (!dmCon) return;
    for (Query* q : {dsOauth2Client, PgSQL_insert_oauth2_client, PgSQL_insert_oauth2_client_serviciu,
                     PgSQL_insert_oauth2_client_serviciu_em})
        if (!q->connection()) q->setConnection(dmCon->conNax);
}

void TfCredentialeApi::addLine(const QString& line) { ui->Memo1->appendPlainText(line); }

void TfCredentialeApi::setSteps(bool gen, bool test, bool save)
{
    ui->ButtonGenToken->setEnabled(gen);
    ui->ButtonTestToken->setEnabled(test);
    ui->ButtonSalveaza->setEnabled(save);
}

// ---------------------------------------------------------------- events

void TfCredentialeApi::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Shows caused by the window system are spontaneous and skipped.
    if (!event->spontaneous()) nax::kit::runAction(this, [this] { FormShow(); });
}

void TfCredentialeApi::closeEvent(QCloseEvent* event)
{
    nax::kit::runAction(this, [this] { FormClose(); });
    // Accepted unconditionally, so closing cannot be refused from here.
    event->accept();
}

bool TfCredentialeApi::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->LabelHelp && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        nax::kit::runAction(this, [this] { LabelHelpClick(); });
        // Returning true consumes the release.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- handlers

void TfCredentialeApi::FormShow()
{
    bindConnection();
    ui->LabelExplicatii->hide();
    ui->LabelClientID->hide();
    ui->LabeledEditClientID->hide();
    ui->LabelClientSecret->hide();
    ui->LabeledEditClientSecret->hide();

    Query* app = dmCon->dsOauth2ApiAnafNax;
    // Reread on every show to pick up the current cid and cs, giving empty strings when there is
    // no row. On error the query is closed before rethrowing, so it is not left open.
    try {
        app->close();
        app->open();
        vCid = app->isEmpty() ? QString() : app->asString("cid");
        vCs = app->isEmpty() ? QString() : app->asString("cs");
    } catch (...) {
        app->close();
        throw;
    }
    app->close();

    ui->Memo1->clear();

    nax::kit::openOrRefresh(dsOauth2Client);
    // Any client row disables all three steps.
    if (!dsOauth2Client->isEmpty()) {
        setSteps(false, false, false);
        addLine(QStringLiteral("Exista token API."));
        addLine(QStringLiteral("In cazul in care aveti un certificat digital nou si doriti sa stergeti token-ul API "
                               "existent (asociat cu certificatul digital vechi), trebuie sa luati legatura cu NAX."));
    } else {
        setSteps(true, false, false);
    }
}

void TfCredentialeApi::FormClose() { dsOauth2Client->close(); }

void TfCredentialeApi::ButtonGenTokenClick()
{
    // Cleared first, so a failed or partial generation leaves no earlier token that Save would
    // accept.
    vAccessToken.clear();
    vRefreshToken.clear();
    try {
        fProcAnaf->GenerareTokenAnaf(vCid, vCs, vAccessToken, vRefreshToken);
    } catch (const std::exception& e) {
        addLine(nax::kit::errorText(e));
        addLine(QStringLiteral("Asigurati-va ca aveti token-ul activ."));
        throw;  // the error box shows it too
    }
    // When either token is empty, generation stays enabled and test stays in its earlier state.
    if (vAccessToken.isEmpty() || vRefreshToken.isEmpty()) return;

    setSteps(false, true, false);
    addLine(QStringLiteral("Token generat. Testati token-ul apasand butonul \"Testeaza Token\""));
}

void TfCredentialeApi::ButtonTestTokenClick()
{
    // the pair just obtained, not a stored one; HTTP-layer errors reach the error box
    const nax::http::Response r = fProcAnaf->TestOAuthRequest(vAccessToken);
    // Only 200 counts as success. Any other status leaves Test enabled for another try and logs
    // the status and the start of the answer.
    if (r.statusCode == 200) {
        setSteps(false, false, true);
        addLine(QStringLiteral("Token testat cu succes. Apasati butonul \"Salveaza Token\""));
    } else {
        addLine(QStringLiteral("EROARE testare token. Status Code = ") + QString::number(r.statusCode)
                + QStringLiteral(", content = ") + TfProcAnaf::AnswerStart(r.text()));
    }
}

void TfCredentialeApi::ButtonSalveazaClick()
{
    if (vAccessToken.isEmpty() || vRefreshToken.isEmpty()) {
        addLine(QStringLiteral("Nu s-a putut obtine AccessToken si RefreshToken."));
        return;
    }
    bindConnection();

    // client, service link and grant go in together or not at all: a client
    // record without its grant would lock this screen for good
    nax::db::Connection* con = dmCon->conNax;
    // An explicit begin and commit on the connection make the three inserts one transaction.
    con->execSimple(QStringLiteral("begin"));
    try {
        PgSQL_insert_oauth2_client->setParam("pCid", vCid);
        PgSQL_insert_oauth2_client->setParam("pCs", vCs);
        PgSQL_insert_oauth2_client->setParam("pAt", vAccessToken);
        PgSQL_insert_oauth2_client->setParam("pRt", vRefreshToken);
        // glUser is recorded as emitent on both the client and the grant.
        PgSQL_insert_oauth2_client->setParam("pEmitent", dmCon->glUser);
        PgSQL_insert_oauth2_client->execute();

        PgSQL_insert_oauth2_client_serviciu->setParam("pCid", vCid);
        PgSQL_insert_oauth2_client_serviciu->setParam("pServiciu", kEFact);
        PgSQL_insert_oauth2_client_serviciu->execute();

        PgSQL_insert_oauth2_client_serviciu_em->setParam("pCid", vCid);
        PgSQL_insert_oauth2_client_serviciu_em->setParam("pServiciu", kEFact);
        PgSQL_insert_oauth2_client_serviciu_em->setParam("pEmitent", dmCon->glUser);
        PgSQL_insert_oauth2_client_serviciu_em->execute();

        con->execSimple(QStringLiteral("commit"));
    } catch (...) {
        try {
            // A failed rollback is swallowed so the original exception propagates.
            con->execSimple(QStringLiteral("rollback"));
        } catch (...) {
            // a lost connection has rolled back by itself
        }
        throw;
    }

    addLine(QStringLiteral("Credentialele au fost adaugate."));
    // Generate and Test were already disabled by the earlier steps, so only Save needs disabling.
    ui->ButtonSalveaza->setEnabled(false);
}

void TfCredentialeApi::ButtonClearMemoClick() { ui->Memo1->clear(); }

void TfCredentialeApi::LabelHelpClick() { nax::ui::shell().open(HelpUrl(), nax::ui::ShowMode::Normal); }
