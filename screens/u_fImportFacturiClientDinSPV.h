#pragma once
// Import of client invoices stored from the SPV: invoices issued in the
// company's name ("FACTURA TRIMISA") that have no document in the books yet
// are brought in one by one, or all the grid shows, through the database's
// import function; an invoice already in the books can be marked by hand.

#include "spv_import.h"

#include <QString>
#include <QWidget>

class QGroupBox;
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
class TfImportFacturiClientDinSPV;
}

class TfImportFacturiClientDinSPV : public QWidget {
    Q_OBJECT
public:
    using Query = nax::db::Query;

    explicit TfImportFacturiClientDinSPV(QWidget* parent = nullptr);
    ~TfImportFacturiClientDinSPV() override;

    // ------------------------------------------------------------ controls
    QLabel* Label18;
    QPushButton* ButtonCauta;                 // "Cauta eFacturi din SPV"
    QGroupBox* GroupBox1;                     // "Actiuni pe eFactura curenta"
    QPushButton* ButtonImportaFacturaInNAX;   // "Importa eFactura in NAX"
    QPushButton* ButtonMarcheazaIns;          // "Marcheaza eFactura ca fiind inserata in NAX"
    QPushButton* ButtonDemarcheazaIns;        // "Demarcheaza eFactura ca fiind inserata"
    QPushButton* Button4;                     // "Print PDF ANAF"
    QPushButton* Button3;                     // "Vezi XML"
    QPushButton* Button5;                     // "Vezi eFactura din NAX"
    QPushButton* ButtonImportToateEfact;      // "Importa toate eFacturile din grid in NAX"
    QLabel* Label1;
    nax::kit::NaxGrid* cxGrid1;               // over dsViewEfactClientDeImportat
    QLabel* Label2;
    QPlainTextEdit* cxDBMemo1;                // err_ins_nax of the current row
    nax::kit::LogMemo* Memo1;                 // log of the import actions

    // ------------------------------------------------------------ database (dmCon->conNax)
    Query* dsViewEfactClientDeImportat;       // the list, keyed by msg_data_creare, msg_id
    Query* dsAnafeFactMsgToateUnu;            // one stored message, opened only inside a handler
    Query* PgSQL_UpdDataNumarXML;             // fills date, number and type code of sent invoices
    Query* PgSQL_UpdMarcheazaDataInsNax;
    Query* PgSQL_UpdDemarcheazaDataInsNax;

    // ------------------------------------------------------------ handlers
    // Each raises the error that stops it; the buttons show it in the error box.
    void ButtonCautaClick();
    void ButtonImportaFacturaInNAXClick();
    void ButtonImportToateEfactClick();
    void ButtonMarcheazaInsClick();
    void ButtonDemarcheazaInsClick();
    void Button3Click();  // "Vezi XML"
    void Button4Click();  // "Print PDF ANAF"
    void Button5Click();  // "Vezi eFactura din NAX"

    // true while "Importa toate..." walks the grid
    bool importing() const { return m_importing; }

private:
    using MsgKey = nax::screens::spvimport::MsgKey;
    void bindConnections();
    void requireIdle() const;
    struct Target {
        MsgKey key;
        QString nr, date;
    };
    Target actionTarget(bool marked);
    void reReadKeeping(const MsgKey& key);
    void logOutcome(const MsgKey& key, const QString& nr, const QString& date);
    QList<QWidget*> actionButtons() const;

    Ui::TfImportFacturiClientDinSPV* ui;
    bool m_importing = false;
};

extern TfImportFacturiClientDinSPV* fImportFacturiClientDinSPV;
