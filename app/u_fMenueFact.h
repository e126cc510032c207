#pragma once
// The main window: the start-up (command line, login, run settings, stored
// message archives) on its first showing, and the menu of screens.

#include <QStringList>
#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;

namespace Ui {
class TfMenueFact;
}

class TfMenueFact : public QWidget {
    Q_OBJECT
public:
    explicit TfMenueFact(QWidget* parent = nullptr);
    ~TfMenueFact() override;

    // The program's arguments after its own name, set by the program entry
    // (nax::app::takeCommandLine) before the first showing.
    QStringList commandLine;

    QLabel* LabelBazaDate;
    QLabel* LabelCui;
    QLabel* LabelUser;
    QScrollArea* ScrollBoxMenu;

    QPushButton* ButtonPreluareMesajeDinSPV;
    QPushButton* beFactApi;
    QPushButton* beFact;
    QPushButton* ButtonVizualizareMesajDinSPV;
    QPushButton* ButtonImportautofactSPV;
    QPushButton* ButtonImportFactCDinSPV;
    QPushButton* ButtonExportZipXml;
    QPushButton* ButtonAnalizaEfactTrimise;
    QPushButton* ButtonFacturi;
    QPushButton* ButtonArticole;
    QPushButton* ButtonCertifDigitale;
    QPushButton* ButtonCredentialeAPI;
    QPushButton* ButtonReinnoireCredentialeApi;

    // Shows a screen without blocking the menu: shown, or brought to the front,
    // inside the screen's available area (nax::kit::showFitted).
    static void showScreen(QWidget* screen);

public Q_SLOTS:
    // The start-up; runs once, on the first showing. A failure is shown in the
    // error box and the remaining steps are skipped.
    void FormShow();

    void ButtonPreluareMesajeDinSPVClick();
    void beFactApiClick();
    void beFactClick();
    void ButtonVizualizareMesajDinSPVClick();
    void ButtonImportautofactSPVClick();
    void ButtonImportFactCDinSPVClick();
    void ButtonExportZipXmlClick();
    void ButtonAnalizaEfactTrimiseClick();
    void ButtonFacturiClick();
    void ButtonArticoleClick();
    void ButtonCertifDigitaleClick();
    void ButtonCredentialeAPIClick();
    void ButtonReinnoireCredentialeApiClick();
    // bound to no control; kept empty
    void cxDBTreeList1Click();

Q_SIGNALS:
    // The operator closed the main window: the run ends.
    void closed();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void startUp();
    void convertMessageArchives();

    Ui::TfMenueFact* ui;
    bool m_started = false;
};

extern TfMenueFact* fMenueFact;
