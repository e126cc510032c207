#pragma once
// Export of the answers to our sent invoices: for a date range, each answer's
// archive as a ZIP file or its invoice XML as an XML file, one file per row
// shown, into a folder the operator picks.

#include <QString>
#include <QWidget>

class QDateEdit;
class QLabel;
class QPushButton;

namespace nax::db {
class Query;
}
namespace nax::kit {
class LogMemo;
class NaxGrid;
}
namespace Ui {
class TfeFactClientExport;
}

class TfeFactClientExport : public QWidget {
    Q_OBJECT
public:
    using Query = nax::db::Query;

    explicit TfeFactClientExport(QWidget* parent = nullptr);
    ~TfeFactClientExport() override;

    // ------------------------------------------------------------ controls
    QLabel* LabelTitlu;
    QDateEdit* cxDateEditIncep;
    QDateEdit* cxDateEditSfarsit;
    QPushButton* ButtonCauta;
    QPushButton* ButtonZip;
    QPushButton* ButtonExportXml;
    nax::kit::NaxGrid* cxGrid1;
    nax::kit::LogMemo* Memo1;  // files written under their full name; cleared by each export
    nax::kit::LogMemo* Memo2;  // short names, rows without XML, failures; kept for the session

    // ------------------------------------------------------------ database (dmCon->conNax)
    Query* dsAnafEfactMsg;

    // A part of a file name taken from the data is usable when no character of
    // it is one a file name may not hold (control characters, " * / : < > ? \ |).
    static bool usableNamePart(const QString& part);

public Q_SLOTS:
    void FormShow();
    void ButtonCautaClick();
    void ButtonZipClick();
    void ButtonExportXmlClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    enum class Kind { Zip, Xml };
    void exportFiles(Kind kind);
    QString rowName() const;

    Ui::TfeFactClientExport* ui;
    QString m_lastFolder;
};

extern TfeFactClientExport* feFactClientExport;
