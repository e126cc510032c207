/*
 * Lets the operator renew the stored "eFact" token pair either by a new authorization with the
 * client certificate or by the refresh token alone, and reports every outcome as lines in Memo1.
 * The two radio buttons only switch which explanation memo is enabled; ButtonObtineTokenClick
 * reads the checked one at click time and calls fProcAnaf for dmCon->glUser, so both globals must
 * exist before the button is pressed. Exceptions from the renewal calls are caught and written
 * into the memo instead of leaving the handler. Button1 empties the memo and a left click on
 * Label1 opens the help address of TfCredentialeApi.
 */
#include "u_fCredentialeApiRefresh.h"

#include "nax_kit.h"
#include "nax_ui.h"
#include "u_dmCon.h"
#include "u_fCredentialeApi.h"
#include "u_fProcAnaf.h"

#include "ui_u_fCredentialeApiRefresh.h"

#include <QMouseEvent>

// Starts null; nothing in this file assigns it.
TfCredentialeApiRefresh* fCredentialeApiRefresh = nullptr;

namespace {
// The service name of the grant row that both renewal calls read and update.
const QString kEFact = QStringLiteral("eFact");
// Shown after a successful renewal in either mode.
const QString kNewToken = QStringLiteral("S-a obtinut un nou Token de la ANAF");
}  // namespace

TfCredentialeApiRefresh::TfCredentialeApiRefresh(QWidget* parent)
    : QWidget(parent, Qt::Window), ui(new Ui::TfCredentialeApiRefresh)
{
    ui->setupUi(this);
    // the texts keep their blanks exactly as the operator has always read them
    ui->MemoCuCertificat->setPlainText(
        QStringLiteral("Obtine AccessToken si RefreshToken de la  ANAF cu prezentare certificat digital folosind "
                       "ClientId si ClientSecret. \nAccessToken valabil 90 zile, RefreshToken valabil 365 zile."));
    ui->MemoFaraCertificat->setPlainText(
        QStringLiteral("Obtine AccessToken de la ANAF fara prezentare certificat digital, folosind refresh token.  "
                       "\nAccessToken valabil 90 de zile."));

    // once per run; the choice then survives between showings
    ui->RadioButtonFaraCertificatDigital->setChecked(true);
    // setChecked does not emit clicked, so the memos are put in step with the checked button here
    // by hand.
    ui->MemoFaraCertificat->setEnabled(true);
    ui->MemoCuCertificat->setEnabled(false);

    // clicked, not toggled, so only the operator's clicks reach the handlers.
    connect(ui->RadioButtonCuCertificatDigital, &QRadioButton::clicked, this,
            nax::kit::guarded(this, [this] { RadioButtonCuCertificatDigitalClick(); }));
    connect(ui->RadioButtonFaraCertificatDigital, &QRadioButton::clicked, this,
            nax::kit::guarded(this, [this] { RadioButtonFaraCertificatDigitalClick(); }));
    nax::kit::onClick(ui->ButtonObtineToken, this, [this] { ButtonObtineTokenClick(); });
    nax::kit::onClick(ui->Button1, this, [this] { Button1Click(); });
    // A label has no click signal; eventFilter turns a left-button release on it into Label1Click.
    ui->Label1->installEventFilter(this);
}

TfCredentialeApiRefresh::~TfCredentialeApiRefresh() { delete ui; }

bool TfCredentialeApiRefresh::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ui->Label1 && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        nax::kit::runAction(this, [this] { Label1Click(); });
        // The release is consumed, so the label does no further handling of it.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TfCredentialeApiRefresh::addLine(const QString& line) { ui->Memo1->appendPlainText(line); }

void TfCredentialeApiRefresh::RadioButtonCuCertificatDigitalClick()
{
    ui->MemoCuCertificat->setEnabled(true);
    ui->MemoFaraCertificat->setEnabled(false);
}

void TfCredentialeApiRefresh::RadioButtonFaraCertificatDigitalClick()
{
    ui->MemoFaraCertificat->setEnabled(true);
    ui->MemoCuCertificat->setEnabled(false);
}

void TfCredentialeApiRefresh::ButtonObtineTokenClick()
{
    if (ui->RadioButtonCuCertificatDigital->isChecked()) {
        QString at, rt;
        try {
            fProcAnaf->ReinnoireTokenAnaf(dmCon->glUser, kEFact, at, rt);
        } catch (const std::exception& e) {
            addLine(nax::kit::errorText(e));
            addLine(QStringLiteral("Asigurati-va ca aveti token-ul activ."));
        }
        // On an exception at and rt are not reported; the success line needs both non-empty, the
        // same rule under which the pair is stored.
        if (!at.isEmpty() && !rt.isEmpty()) addLine(kNewToken);
    } else if (ui->RadioButtonFaraCertificatDigital->isChecked()) {
        int status = 0;
        QString statusText, content;
        bool failed = false;
        try {
            fProcAnaf->RefreshTokenAnaf(dmCon->glUser, kEFact, status, statusText, content);
        } catch (const std::exception& e) {
            addLine(nax::kit::errorText(e));
            // Status is forced back to 0 so a failed call always takes the error branch below.
            status = 0;
            failed = true;
        }
        if (status == 200) {
            addLine(kNewToken);
        } else {
            // A failed call keeps its exception text in the memo; otherwise the memo is emptied so
            // only this answer shows. Example: an exception leaves its text, then "StatusCode=0",
            // an empty StatusText line and an empty answer line.
            if (!failed) ui->Memo1->clear();
            addLine(QStringLiteral("StatusCode=") + QString::number(status));
            addLine(QStringLiteral("StatusText=") + statusText);
            // AnswerStart masks tokens and secrets and cuts to 300 characters, so the refresh
            // answer cannot put a token into the memo.
            addLine(TfProcAnaf::AnswerStart(content));
            nax::ui::dialogs().message(this, QStringLiteral("Eroare!!! Vezi detalii in \"Raspuns\""));
        }
    }
}

void TfCredentialeApiRefresh::Button1Click() { ui->Memo1->clear(); }

void TfCredentialeApiRefresh::Label1Click()
{
    nax::ui::shell().open(TfCredentialeApi::HelpUrl(), nax::ui::ShowMode::Normal);
}
