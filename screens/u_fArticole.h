#pragma once
// Articles and their CPV and NC codes: the articles sold in the last 6 months
// and all articles, with the codes' names read from the central nomenclatures
// through dblink, codes picked from the CPV and NC lists, XLSX exports.

#include "nax_grid.h"
#include "nax_kit.h"
#include "pg_dataset.h"

#include <QPushButton>
#include <QString>
#include <QTabWidget>
#include <QWidget>

namespace Ui {
class TfArticole;
}

class TfArticole : public QWidget {
    Q_OBJECT
public:
    explicit TfArticole(QWidget* parent = nullptr);
    ~TfArticole() override;

    using Query = nax::db::Query;

    Query* dsArticoleUltimele6Luni;
    Query* dsArticole;

    QTabWidget* PageControl1;
    QWidget* TabSheetArt6;
    QWidget* TabSheetArtToate;
    QPushButton* ButtonCautaArt6Luni;
    QPushButton* ButtonCautaArtToate;
    QPushButton* ButtonExportExcelArt6;
    QPushButton* ButtonExportExcelArtToate;
    nax::kit::LastFileLabel* LabelPathSaveFileArt6;
    nax::kit::LastFileLabel* LabelPathSaveFileArtToate;
    nax::kit::NaxGrid* cxGrid1;
    nax::kit::NaxGrid* cxGrid2;

    void FormCreate();
    void ButtonCautaArt6LuniClick();
    void ButtonCautaArtToateClick();
    void cxGrid1DBTableView1cod_cpvPropertiesButtonClick();
    void cxGrid2DBTableView1cod_cpvPropertiesButtonClick();
    void ButtonEdit();  // NC cell of the 6-month grid
    void cxGrid2DBTableView1cod_ncPropertiesButtonClick();
    void ButtonExportExcelArt6Click();
    void ButtonExportExcelArtToateClick();

    // The dblink connection string of the central database, built from the
    // settings; it travels only as a statement parameter.
    static QString centralConnInfo();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    nax::kit::NaxGrid* makeGrid(Query* q, const QString& name, QWidget* tab);
    void search(Query* q);
    void pickCpv(Query* q);
    void pickNc(Query* q);
    void exportTab(nax::kit::NaxGrid* grid, nax::kit::LastFileLabel* label, const QString& defaultName);

    Ui::TfArticole* ui;
};

extern TfArticole* fArticole;
