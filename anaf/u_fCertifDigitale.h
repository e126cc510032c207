#pragma once
// The serial numbers of the client certificates that may be presented to the
// authority (table digital_certif), edited in a data-bound grid. Letters are
// turned into capitals as they are typed or pasted, since the certificate
// choice compares the serials exactly with the upper-case ones of the store.

#include "pg_dataset.h"

#include <QString>
#include <QWidget>

namespace Ui {
class TfCertifDigitale;
}

namespace nax::kit {
class NaxGrid;
}

class TfCertifDigitale : public QWidget {
    Q_OBJECT
public:
    explicit TfCertifDigitale(QWidget* parent = nullptr);
    ~TfCertifDigitale() override;

    using Query = nax::db::Query;

    Query* dsDigitalCertif;       // company database, the grid's query
    nax::kit::NaxGrid* cxGrid1;   // single column serial_no

    void FormShow();

protected:
    void showEvent(QShowEvent* event) override;

private:
    Ui::TfCertifDigitale* ui;
};

extern TfCertifDigitale* fCertifDigitale;
