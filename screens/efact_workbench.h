#pragma once
// The e-invoice workbench, written once for both transport modes. feFact
// (client certificate) and feFactApi (bearer token) are two instances of it,
// each with its own queries, grids, check box and memos; the mode is fixed per
// instance and decides which operations of fProcAnaf are called and the few
// controls and captions that differ.

#include "nax_grid.h"
#include "nax_kit.h"
#include "pg_dataset.h"
#include "u_fProcAnaf.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDateEdit>
#include <QDateTimeEdit>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTabWidget>
#include <QTableView>
#include <QVariantMap>
#include <QWidget>

namespace nax::screens {
class UploadLockChain;
class UploadMarkStatement;
}
namespace nax::anaf {
class MsgListTable;
}

// The message lists' grid filter: one text per column, all apply, case-insensitive.
class MsgListFilterProxy : public QSortFilterProxyModel {
    Q_OBJECT
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    void setColumnFilter(int column, const QString& text);
    // Column headers by field name; a field without one shows its name.
    void setCaptions(const QHash<QString, QString>& captions) { m_captions = captions; }
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    QHash<int, QString> m_filters;
    QHash<QString, QString> m_captions;
};

class EfactWorkbench : public QWidget {
    Q_OBJECT
public:
    enum class Mode { Certificate, Token };

    using Query = nax::db::Query;

    EfactWorkbench(Mode mode, QWidget* parent = nullptr);
    ~EfactWorkbench() override;

    Mode mode() const { return m_mode; }
    bool tokenMode() const { return m_mode == Mode::Token; }

    // The key of one accounting document.
    struct DocKey {
        QDate data_doc;
        QString tip_doc;
        QString nr_doc;
        bool operator==(const DocKey&) const = default;
    };

    // ---- queries
    Query* dsDoc;
    Query* dsDocPoz;
    Query* dsAnafEFactMsg;
    Query* dsDocFin;
    Query* dsDocUnu;  // one document of the list, re-read by its key
    Query* dsDocDeTrimis;  // the same, only what the sending of all judges it by
    Query* dsAnafEfactMsgToate;
    Query* dsAnafEfactMsgToateUnu;
    Query* dsAnafEfactMsgUnu;
    nax::anaf::MsgListTable* dsListaMesaje;
    nax::anaf::MsgListTable* dsListaMesajeToate;

    // ---- tab "Facturi"
    QTabWidget* PageControlMain;
    QWidget* TabSheetFacturi;
    QLabel* LabelFacturi;
    QPushButton* ButtonCauta;
    QDateEdit* cxDateEditDataIncep;
    QDateEdit* cxDateEditDataSfarsit;
    QComboBox* ComboBoxMediu;
    QPushButton* ButtonTesteazaToken = nullptr;  // token mode only
    QPushButton* ButtonGenXml;
    QLabel* Label6;
    nax::kit::LastFileLabel* LabelPathSaveFile;
    nax::kit::LinkLabel* Label3;
    nax::kit::LinkLabel* Label2;
    nax::kit::LinkLabel* Label9;
    QGroupBox* GroupBox1;
    QPushButton* ButtonVerifStatusTot;
    QPushButton* ButtonTrimiteXmlFactTot;
    QLabel* Image1;
    QPushButton* ButtonGetInfAnafTot;
    QGroupBox* GroupBox2;
    QPushButton* ButtonVerifStatusFact;
    QPushButton* ButtonTrimiteXmlFact;
    QCheckBox* cxCheckBoxPartExtern;
    QPushButton* ButtonValidareAPI;
    QPushButton* ButtonXmlToPDF;
    QPushButton* ButtonGetInfAnaf;
    QPushButton* ButtonAlteInf;
    QPushButton* ButtonAdrLivr;
    QPushButton* ButtonExportExcel;
    QPushButton* Button3 = nullptr;  // token mode only
    nax::kit::NaxGrid* cxGrid1;
    QPlainTextEdit* cxDBMemoErrIncarcare;
    QTabWidget* PageControl1;
    nax::kit::NaxGrid* cxGrid4;  // lines
    nax::kit::NaxGrid* cxGrid5;  // payments (tab not shown)
    nax::kit::NaxGrid* cxGrid3;  // answers
    QPushButton* ButtonVeziXml;
    QPushButton* ButtonVeziXmlSemnatura;
    QPushButton* ButtonDescarcaZip;
    nax::kit::LogMemo* Memo1;
    QPushButton* Button1;
    // shown while a walk waits out the authority's call limit: the time left and the way out
    QWidget* PanelAsteptare;
    QLabel* LabelAsteptare;
    QPushButton* ButtonAnuleazaAsteptarea;

    // ---- tab "Lista mesaje SPV e-Factura" (not shown)
    QWidget* TabSheetListaMesaje;
    QLabel* Label4;
    QDateTimeEdit* cxDateEditListaMesajeStartTime;
    QDateTimeEdit* cxDateEditListaMesajeEndTime;
    QPushButton* ButtonGetListaMesajePag;
    QGroupBox* GroupBox3;
    QComboBox* ComboBoxNrZile;
    QPushButton* ButtonGetListaMesaje;
    QTableView* cxGrid2;
    MsgListFilterProxy* cxGrid2Proxy;
    QPushButton* ButtonDescarcaMesaj;
    QPushButton* ButtonDescarcaToateMesajele;
    nax::kit::LogMemo* Memo2;
    QPushButton* ButtonClearMemo;

    // ---- tab "Autofacturi emise de beneficiar" (not shown)
    QWidget* TabSheetAutofacturiEmiseDeBenef;
    QLabel* Label18;
    QDateEdit* cxDateEditDtIncep;
    QDateEdit* cxDateEditDtSfarsit;
    QPushButton* Button2;
    nax::kit::NaxGrid* cxGrid6;
    QPushButton* ButtonVeziXmlAutofactura;
    QPushButton* ButtonVeziPdfAutofactura;

    // ---- handlers (each one is what its control runs; errors propagate to the caller)
    void FormCreate();
    void FormActivate();
    void dsDocAfterScroll();
    void cxDateEditDataIncepPropertiesValidate(QDateEdit* edit);
    void ButtonCautaClick();
    void ButtonTrimiteXmlFactClick();
    void ButtonTrimiteXmlFactTotClick();
    void ButtonVerifStatusFactClick();
    void ButtonVerifStatusTotClick();
    void ButtonValidareAPIClick();
    void Button1Click();
    void ButtonAlteInfClick();
    void ButtonAdrLivrClick();
    void ButtonTesteazaTokenClick();
    void Button3Click();

    void ButtonGenXmlClick();
    void LabelPathSaveFileClick();
    void ButtonXmlToPDFClick();
    void ButtonVeziXmlClick();
    void ButtonVeziXmlSemnaturaClick();
    void ButtonDescarcaZipClick();
    void ButtonExportExcelClick();
    void cxGrid4DBTableView1cod_cpv_clientPropertiesButtonClick();
    void Label3Click();
    void Label2Click();
    void Label9Click();
    void Label7Click();  // bound to no control
    void ButtonGetListaMesajeClick();
    void ButtonGetListaMesajePagClick();
    void ButtonDescarcaMesajClick();
    void ButtonDescarcaToateMesajeleClick();
    void ButtonClearMemoClick();
    void Button2Click();
    void ButtonVeziXmlAutofacturaClick();
    void ButtonVeziPdfAutofacturaClick();
    void ButtonGetInfAnafClick();
    void ButtonGetInfAnafTotClick();
    void updateMsgFacturaXml();

    // The separator line of the log.
    static QString separator() { return QString(56, u'-'); }
    // The first day a start date may name.
    static QDate firstAllowedDate() { return QDate(2022, 1, 1); }

protected:
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void buildFacturi();
    void buildListaMesaje();
    void buildAutofacturi();
    void connectHandlers();
    QList<QWidget*> actionButtons() const;

    QString mediu() const;
    DocKey currentKey() const;  // null values when the list has no current row
    // The document's row of the list as the database holds it now; throws when it is gone.
    QVariantMap readDoc(const DocKey& key);
    // the same in two steps, for a read run together with other statements
    static void setDocReadKey(Query* read, const DocKey& key);
    static QVariantMap takeDocRead(Query* read, const DocKey& key);  // of the read just opened
    void requireRows() const;

    // one document: the upload of what `made` holds (the XML and the path of
    // its partner's kind, or why it cannot be made) and its outcome lines (an
    // error of the operation is logged, and recorded in "prod"; an error of
    // that record's write reaches the caller)
    // `limited`, when given, is set instead of logging or recording an answer 429
    // (the walk waits and repeats the row)
    void uploadWithOutcome(const DocKey& key, bool pExtern, const TfProcAnaf::MadeXml& made, bool separatorAfter,
                           bool* limited = nullptr);
    void verifStare(const DocKey& key);
    // why a document read again under its upload lock is not sent now (empty: it is)
    static QString freshRefusal(const QVariantMap& doc, const QVariant& indexBefore, const QString& nr);
    // the same when it has another upload index than the action started from
    // the line of a state query answered 200: stored, or why not
    static QString stareLine(const QString& nr);
    static QString sentMeanwhile(const QVariantMap& doc, const QVariant& indexBefore, const QString& nr);
    // one row of the sending of all, under its upload lock and its mark
    // (with the next invoice's XML made meanwhile on a session of its own)
    struct XmlAhead;
    void uploadListed(nax::screens::UploadLockChain& locks, nax::screens::UploadMarkStatement& marks,
                      const DocKey& key, const QVariant& listedIndex, bool* limited,
                      XmlAhead* ahead = nullptr, const DocKey* next = nullptr);
    // the state check of all; true when the authority's call limit, or the
    // operator during its wait, stopped it
    bool verifStareTot();
    // After an answer 429 on a row of a walk: the first time, a line and a wait
    // as long as Retry-After asks (a minute when it says nothing), then false
    // (the row goes again); the second time on the same row true (the walk stops).
    // The wait shows the time left; Escape or "Anuleaza" ends it and the walk
    // (WaitCancelled is thrown).
    bool limitReached(const QString& nr, int attempt);

    // the operations of this instance's mode
    void opUpload(const DocKey& k, bool pExtern, const TfProcAnaf::MadeXml& made, int& code, QString& text,
                  QString& content);
    void opStare(const DocKey& k, int& code, QString& text, QString& content);
    void opValidare(const DocKey& k, bool& validat, QString& err);
    QString opPdf(const QString& xml, const QString& name, const QString& kind);

    QString genXml(const DocKey& k);
    QVariant currentMsg(const QString& field) const;
    void viewAnswer(const QString& textField, const QString& entryPrefix, const QString& missing);
    void setListGridSource(bool on);

    Mode m_mode;
};
