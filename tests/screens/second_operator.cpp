// A second operator for the tests: its own process, its own connection to the
// test's company database, one workbench. It searches, prints "ready", waits
// for a line on stdin, presses "Transmitere XML" on all invoices and prints one
// JSON line {"memo": ..., "errors": [...]}. The tax-authority settings come
// from the environment the test set.
//
//   second_operator cert|token DATABASE FROM TO [GO_FILE]   (dates as YYYY-MM-DD)
//
// With GO_FILE it waits for that file to appear instead of a line on stdin.

#include "fake_ui.h"
#include "testdb.h"

#include "nax_settings.h"
#include "u_dmCon.h"
#include "u_fProcAnaf.h"
#include "u_feFact.h"
#include "u_feFactApi.h"

#include <QApplication>
#include <QFileInfo>
#include <QThread>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: second_operator cert|token DATABASE FROM TO [GO_FILE]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const bool token = QString::fromLocal8Bit(argv[1]) == QLatin1String("token");

    TdmCon dm;
    dm.conNax->server = naxtest::pgHost();
    dm.conNax->port = naxtest::pgPort();
    dm.conNax->database = QString::fromLocal8Bit(argv[2]);
    dm.conNax->password = naxtest::dbPassword();
    dm.glUser = QStringLiteral("NAX");
    dm.glEuCuiNum = QStringLiteral("12345674");
    dmCon = &dm;
    TfProcAnaf pa;
    fProcAnaf = &pa;
    naxtest::FakeUi ui;

    std::unique_ptr<EfactWorkbench> wb;
    if (token)
        wb = std::make_unique<TfeFactApi>();
    else
        wb = std::make_unique<TfeFact>();
    wb->cxDateEditDataIncep->setDate(QDate::fromString(QString::fromLocal8Bit(argv[3]), Qt::ISODate));
    wb->cxDateEditDataSfarsit->setDate(QDate::fromString(QString::fromLocal8Bit(argv[4]), Qt::ISODate));
    wb->ButtonCauta->click();
    std::cout << "ready" << std::endl;

    if (argc == 6) {
        while (!QFileInfo::exists(QString::fromLocal8Bit(argv[5]))) QThread::msleep(20);
    } else {
        std::string go;
        std::getline(std::cin, go);
    }
    wb->ButtonTrimiteXmlFactTot->click();

    const QJsonObject out{{"memo", wb->Memo1->toPlainText()}, {"errors", QJsonArray::fromStringList(ui.errors)}};
    std::cout << QJsonDocument(out).toJson(QJsonDocument::Compact).toStdString() << std::endl;
    wb.reset();
    fProcAnaf = nullptr;
    dmCon = nullptr;
    return 0;
}
