#pragma once
// Viewer of the stored SPV messages of a period: their XML, the authority's
// PDF rendering, the archive, a reply to the authority, and the list as a
// spreadsheet.

#include <QString>
#include <QWidget>

#include <functional>

class QDateEdit;
class QLabel;
class QPushButton;
class TfeFactTrimiteMesaj;

namespace nax::db {
class Query;
}
namespace nax::kit {
class NaxGrid;
}
namespace Ui {
class TfVizualizareMesajeDinSPV;
}

class TfVizualizareMesajeDinSPV : public QWidget {
    Q_OBJECT
public:
    using Query = nax::db::Query;

    explicit TfVizualizareMesajeDinSPV(QWidget* parent = nullptr);
    ~TfVizualizareMesajeDinSPV() override;

    // set by the caller before showing: "Cl" (own invoices and what buyers
    // sent) or "Furn" (received invoices and what we sent as buyer)
    QString msgClFurn = QStringLiteral("Cl");

    // ------------------------------------------------------------ controls
    QLabel* LabelFacturi;
    QPushButton* ButtonCauta;
    QLabel* Label7;
    QDateEdit* cxDateEditIncep;
    QLabel* Label8;
    QDateEdit* cxDateEditSfarsit;
    QPushButton* ButtonVeziXML;
    QPushButton* ButtonVeziPDF;
    QPushButton* ButtonDescarcaZIp;
    QPushButton* ButtonTrimiteMesaj;
    QPushButton* ButtonExportExcel;
    nax::kit::NaxGrid* cxGrid1;  // read-only, over dsAnafEfactMsgToate

    // ------------------------------------------------------------ database (dmCon->conNax)
    Query* dsAnafEfactMsgToate;     // the messages of the period and side
    Query* dsAnafeFactMsgToateUnu;  // XML and archive of the message acted on, open only inside a handler

    // Shows the reply form modally and returns when it is closed; tests put
    // their own here so that nothing blocks.
    std::function<void(TfeFactTrimiteMesaj*)> showModal;

    // ------------------------------------------------------------ handlers
    void FormCreate();
    void ButtonCautaClick();
    void ButtonVeziXMLClick();
    void ButtonVeziPDFClick();
    void ButtonDescarcaZIpClick();
    void ButtonTrimiteMesajClick();
    void ButtonExportExcelClick();

    // The name files of the current message take: its upload index, or its
    // message id when the index cannot name a file by itself.
    QString fileNamePart() const;

private:
    void bindConnection();
    void requireRows() const;
    void openDetail();

    Ui::TfVizualizareMesajeDinSPV* ui;
};

extern TfVizualizareMesajeDinSPV* fVizualizareMesajeDinSPV;
