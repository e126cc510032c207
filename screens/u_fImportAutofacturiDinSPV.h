#pragma once
// Import of self-invoices stored from the SPV: sent invoices with type code
// "389" created in a date range, imported one at a time through the database's
// import function, marked or unmarked by hand, with an observation per message.

#include <QString>
#include <QWidget>

class QDateEdit;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace nax::db {
class Query;
}
namespace nax::kit {
class LogMemo;
class NaxGrid;
}
namespace Ui {
class TfImportAutofacturiDinSPV;
}

class TfImportAutofacturiDinSPV : public QWidget {
    Q_OBJECT
public:
    using Query = nax::db::Query;

    explicit TfImportAutofacturiDinSPV(QWidget* parent = nullptr);
    ~TfImportAutofacturiDinSPV() override;

    // ------------------------------------------------------------ controls
    QLabel* Label18;
    QPushButton* ButtonCauta;
    QLabel* Label7;
    QDateEdit* cxDateEditIncep;              // "Data inceput"
    QLabel* Label8;
    QDateEdit* cxDateEditSfarsit;            // "Data sfarsit"
    QPushButton* ButtonImportAutofactInNax;  // "Import autofactura in NAX"
    QPushButton* ButtonMarcheazaIns;         // "Marcheaza ca fiind inserata in NAX"
    QPushButton* ButtonDemarcheazaIns;       // "Demarcheaza ca fiind inserata"
    QPushButton* Button4;                    // "Print PDF ANAF"
    QPushButton* Button3;                    // "Vezi XML"
    nax::kit::NaxGrid* cxGrid1;              // over dsAnafEfactMsgToate
    QLabel* Label2;
    QPlainTextEdit* cxDBMemo2;               // obs_msg of the current row, editable
    QLabel* Label1;
    QPlainTextEdit* cxDBMemo1;               // err_ins_nax of the current row
    nax::kit::LogMemo* Memo1;                // log of the last action

    // ------------------------------------------------------------ database (dmCon->conNax)
    Query* dsAnafEfactMsgToate;              // the list; only obs_msg is written back
    Query* dsAnafeFactMsgToateUnu;           // one stored message, opened only inside a handler
    Query* PgSQL_UpdMarcheazaDataInsNax;
    Query* PgSQL_UpdDemarcheazaDataInsNax;

    // ------------------------------------------------------------ handlers
    // Each raises the error that stops it; the buttons show it in the error box.
    void FormShow();
    void ButtonCautaClick();
    void ButtonImportAutofactInNaxClick();
    void ButtonMarcheazaInsClick();
    void ButtonDemarcheazaInsClick();
    void Button3Click();  // "Vezi XML"
    void Button4Click();  // "Print PDF ANAF"

protected:
    void showEvent(QShowEvent* event) override;

private:
    void bindConnections();
    void postPending();

    Ui::TfImportAutofacturiDinSPV* ui;
    bool m_showingObs = false;
};

extern TfImportAutofacturiDinSPV* fImportAutofacturiDinSPV;
