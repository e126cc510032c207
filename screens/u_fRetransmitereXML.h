#pragma once
// Re-send of invoices whose last upload went with the foreign-partner flag:
// uploaded again in token mode to "prod", without the flag.

#include "nax_grid.h"
#include "nax_kit.h"
#include "pg_dataset.h"

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace Ui {
class TfRetransmitereXML;
}

class TfRetransmitereXML : public QWidget {
    Q_OBJECT
public:
    explicit TfRetransmitereXML(QWidget* parent = nullptr);
    ~TfRetransmitereXML() override;

    nax::db::Query* dsDocFactParamExt;
    nax::kit::NaxGrid* cxGrid1;
    QPushButton* ButtonCauta;
    QPushButton* ButtonTransmite;
    QPushButton* ButtonClear;
    QLabel* Label1;
    nax::kit::LogMemo* Memo1;

    void ButtonCautaClick();
    void ButtonTransmiteClick();
    void ButtonClearClick();

private:
    Ui::TfRetransmitereXML* ui;
};

extern TfRetransmitereXML* fRetransmitereXML;
