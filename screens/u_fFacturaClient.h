#pragma once
// A client-invoice form that nothing shows: three bound editors over one
// "FactCI" document and a query of its positions; no behaviour of its own.

#include "pg_dataset.h"
#include "workbench_link.h"

#include <QLineEdit>
#include <QString>
#include <QWidget>

namespace Ui {
class TfFacturaClient;
}

class TfFacturaClient : public QWidget {
    Q_OBJECT
public:
    explicit TfFacturaClient(QWidget* parent = nullptr);
    ~TfFacturaClient() override;

    nax::db::Query* dsDoc;
    nax::db::Query* dsDocPoz;
    QLineEdit* cxDBTextEditDataDoc;
    QLineEdit* cxDBTextEditTipDoc;
    QLineEdit* cxDBTextEditNrDoc;

private:
    Ui::TfFacturaClient* ui;
};

extern TfFacturaClient* fFacturaClient;
