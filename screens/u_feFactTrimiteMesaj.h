#pragma once
// Reply message to the authority for one upload index (shown modally by the
// SPV message viewer). Every outcome is written to the answer memo; the form
// never stops with an error box.

#include <QDialog>
#include <QString>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace nax::kit {
class LogMemo;
}
namespace Ui {
class TfeFactTrimiteMesaj;
}

class TfeFactTrimiteMesaj : public QDialog {
    Q_OBJECT
public:
    explicit TfeFactTrimiteMesaj(QWidget* parent = nullptr);
    ~TfeFactTrimiteMesaj() override;

    // set by the caller before showing: the upload index the reply refers to
    QString pIndexIncarcare;

    // ------------------------------------------------------------ controls
    QLabel* LabelFacturi;
    QLabel* Label1;             // "Mesaj pentru index incarcare = <index>"
    QLabel* Label2;
    QPlainTextEdit* Memo1;      // the message text
    QPushButton* Button1;       // "Trimite mesaj"
    QLabel* Label3;
    nax::kit::LogMemo* Memo3;   // answer lines

    // ------------------------------------------------------------ handlers
    void FormShow();
    void Button1Click();
    void FormClose();

    // Ends the dialog however it is closed (button, Escape, window close);
    // the texts are cleared first so that every opening starts empty.
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    Ui::TfeFactTrimiteMesaj* ui;
};

extern TfeFactTrimiteMesaj* feFactTrimiteMesaj;
