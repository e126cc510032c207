/*
 * A dialog that sends a free-text reply about the upload index set by the caller and logs the
 * outcome in Memo3. When shown it puts the index into Label1. The send goes through the token API
 * or the other upload path, depending on dmCon->glUseAnafAPI. Closing the dialog by any route
 * clears both texts.
 */
#include "u_feFactTrimiteMesaj.h"

#include "ui_u_feFactTrimiteMesaj.h"

#include "nax_kit.h"
#include "u_dmCon.h"
#include "u_fProcAnaf.h"

#include <QShowEvent>

TfeFactTrimiteMesaj* feFactTrimiteMesaj = nullptr;

TfeFactTrimiteMesaj::TfeFactTrimiteMesaj(QWidget* parent) : QDialog(parent), ui(new Ui::TfeFactTrimiteMesaj)
{
    ui->setupUi(this);
    LabelFacturi = ui->LabelFacturi;
    Label1 = ui->Label1;
    Label2 = ui->Label2;
    Memo1 = ui->Memo1;
    Button1 = ui->Button1;
    Label3 = ui->Label3;
    Memo3 = ui->Memo3;
    Button1->setAutoDefault(false);  // Enter belongs to the message text
    // the handler logs every failure itself; the wrapper only guards the event loop
    nax::kit::onClick(Button1, this, [this] { Button1Click(); });
}

TfeFactTrimiteMesaj::~TfeFactTrimiteMesaj() { delete ui; }

void TfeFactTrimiteMesaj::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Only shows the program asks for relabel the dialog; runAction wraps FormShow so that a
    // failure there does not escape showEvent.
    if (!event->spontaneous()) nax::kit::runAction(this, [this] { FormShow(); });
}

void TfeFactTrimiteMesaj::FormShow()
{
    Label1->setTextFormat(Qt::PlainText);  // data, not markup
    Label1->setText(QStringLiteral("Mesaj pentru index incarcare = ") + pIndexIncarcare);
}

void TfeFactTrimiteMesaj::Button1Click()
{
    // Both upload calls return their result through out parameters. Any status other than 200,
    // including the 0 left when nothing sets it, is logged as an HTTP error together with the
    // response body.
    int statusCode = 0;
    QString statusText, content;
    try {
        const QString mesaj = Memo1->toPlainText();
        // Both paths target the "prod" environment and take the same own-company CUI, index and
        // text.
        if (dmCon->glUseAnafAPI)
            fProcAnaf->Upload_eFactTrimiteMesajApi(QStringLiteral("prod"), dmCon->glEuCuiNum, pIndexIncarcare, mesaj,
                                                   statusCode, statusText, content);
        else
            fProcAnaf->Upload_eFactTrimiteMesaj(QStringLiteral("prod"), dmCon->glEuCuiNum, pIndexIncarcare, mesaj,
                                                statusCode, statusText, content);
        if (statusCode == 200) {
            Memo3->appendLine(QStringLiteral("Raspuns ANAF = ") + content);
        } else {
            Memo3->appendLine(QStringLiteral("Eroare http ANAF, StatusCode=") + QString::number(statusCode));
            Memo3->appendLine(QStringLiteral("Raspuns ANAF =") + content);
        }
    } catch (const std::exception& e) {
        Memo3->appendLine(QStringLiteral("Eroare = ") + nax::kit::errorText(e));
    } catch (...) {
        Memo3->appendLine(QStringLiteral("Eroare = Eroare necunoscuta"));
    }
}

void TfeFactTrimiteMesaj::FormClose()
{
    Memo1->clear();
    Memo3->clear();
}

// Accepting, rejecting and closing the window all end here, so FormClose always runs before the
// dialog hides.
void TfeFactTrimiteMesaj::done(int result)
{
    FormClose();
    QDialog::done(result);
}
