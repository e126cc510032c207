#pragma once
// E-invoice workbench, certificate mode (the workbench itself is efact_workbench.h).

#include "efact_workbench.h"

#include <QString>
#include <QWidget>

namespace Ui {
class TfeFact;
}

class TfeFact : public EfactWorkbench {
    Q_OBJECT
public:
    explicit TfeFact(QWidget* parent = nullptr);
    ~TfeFact() override;

private:
    Ui::TfeFact* ui;
};

extern TfeFact* feFact;
