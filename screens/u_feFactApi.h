#pragma once
// E-invoice workbench, token mode (the workbench itself is efact_workbench.h).

#include "efact_workbench.h"

#include <QString>
#include <QWidget>

namespace Ui {
class TfeFactApi;
}

class TfeFactApi : public EfactWorkbench {
    Q_OBJECT
public:
    explicit TfeFactApi(QWidget* parent = nullptr);
    ~TfeFactApi() override;

private:
    Ui::TfeFactApi* ui;
};

extern TfeFactApi* feFactApi;
