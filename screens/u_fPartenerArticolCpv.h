#pragma once
// Editor of the CPV code one client uses for one article
// (partener_articol_cod_cpv), shown modally from the workbench's positions.

#include "nax_kit.h"
#include "pg_dataset.h"
#include "workbench_link.h"

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

namespace Ui {
class TfPartenerArticolCpv;
}

class TfPartenerArticolCpv : public QDialog {
    Q_OBJECT
    // set by the caller before showing; kept until the next assignment
    Q_PROPERTY(QString pPartener MEMBER pPartener)
    Q_PROPERTY(QString pArticol MEMBER pArticol)
public:
    explicit TfPartenerArticolCpv(QWidget* parent = nullptr);
    ~TfPartenerArticolCpv() override;

    using Query = nax::db::Query;

    QString pPartener;
    QString pArticol;

    Query* dsPartenerArticolCodCpv;
    QLineEdit* cxDBTextEditPartener;
    QLineEdit* cxDBTextEditArticol;
    QLineEdit* cxDBTextEditCodCpvClient;
    QPushButton* Button1;
    QWidget* DBNavigator1;
    nax::screens::FieldBinder* binder;

    void FormShow();
    void dsPartenerArticolCodCpvNewRecord();
    void Button1Click();
    void dsPartenerArticolCodCpvAfterPost();

public Q_SLOTS:
    void reject() override;  // Escape obeys the close guard as well

protected:
    void showEvent(QShowEvent* event) override;

private:
    void showCallerTextsWhenEmpty();

    Ui::TfPartenerArticolCpv* ui;
};

extern TfPartenerArticolCpv* fPartenerArticolCpv;
