#pragma once
// Analysis of sent invoices: the value read from each invoice's XML beside
// the value of the matching accounting document, and their difference.

#include <QString>
#include <QWidget>

class QDateEdit;
class QLabel;
class QPushButton;

namespace nax::db {
class Query;
}
namespace nax::kit {
class NaxGrid;
}
namespace Ui {
class TfEfactAnaliza;
}

class TfEfactAnaliza : public QWidget {
    Q_OBJECT
public:
    using Query = nax::db::Query;

    explicit TfEfactAnaliza(QWidget* parent = nullptr);
    ~TfEfactAnaliza() override;

    // set by the caller before showing: the message type analysed
    QString vMsgTip;

    // ------------------------------------------------------------ controls
    QDateEdit* cxDateEditDataIncep;
    QDateEdit* cxDateEditDataSfarsit;
    QPushButton* Button1;  // "Cauta"
    QPushButton* Button2;  // "Export grid (Excel)"
    QLabel* LabelWait;
    nax::kit::NaxGrid* cxGrid2;

    // ------------------------------------------------------------ database (dmCon->conNax)
    Query* dsAnafEfactMsgToate;

public Q_SLOTS:
    void FormCreate();
    void Button1Click();
    void Button2Click();

private:
    Ui::TfEfactAnaliza* ui;
};

extern TfEfactAnaliza* fEfactAnaliza;
