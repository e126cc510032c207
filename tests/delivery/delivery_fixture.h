/*
 * Gives each delivery test a fresh test database and a temporary user data directory, and points
 * the settings at them through environment variables. It then builds the data module and the
 * utilities object and publishes them through the global pointers dmCon and fProcUtile. Subclasses
 * run this SetUp first, then start their fakes and redirect the report address with useReport.
 * TearDown clears the globals before destroying the objects they point to.
 */
#pragma once
// Printing and mail against the fake report and SMTP servers and a fresh
// company database: data module, service object and invoice list per test.

#include "fake_ui.h"
#include "fakes.h"
#include "nax_settings.h"
#include "testdb.h"
#include "u_dmCon.h"
#include "u_fFacturi.h"
#include "u_fProcUtile.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

class DeliveryTest : public ::testing::Test {
protected:
    std::unique_ptr<naxtest::TestDb> db;
    std::unique_ptr<QTemporaryDir> dataDir;
    std::unique_ptr<naxtest::FakeUi> ui;
    std::unique_ptr<TdmCon> dm;
    std::unique_ptr<TfProcUtile> pu;

    static constexpr const char* kSmtpUser = "facturare@alpinsoft.ro";
    static constexpr const char* kSmtpPassword = "S3cret-smtp!";

    static void SetUpTestSuite()
    {
        naxtest::ensureApplication("test_delivery");
    }

    void SetUp() override
    {
        db = std::make_unique<naxtest::TestDb>();
        dataDir = std::make_unique<QTemporaryDir>();
        // Both spellings are set so the local fakes are reached directly, whichever variable a
        // proxy-aware library reads.
        qputenv("NO_PROXY", "127.0.0.1,localhost");
        qputenv("no_proxy", "127.0.0.1,localhost");
        qputenv("NAX_CA_FILE", naxtest::testPki().caFile.toUtf8());
        qputenv("NAX_USER_DATA_DIR", (dataDir->path() + "/appdata").toUtf8());
        qputenv("NAX_DB_PASSWORD", naxtest::dbPassword().toUtf8());
        // The variables above take effect only through this reload, so it must come after them.
        nax::reloadSettings();

        ui = std::make_unique<naxtest::FakeUi>();
        dm = std::make_unique<TdmCon>();
        dm->conNax->server = db->host();
        dm->conNax->port = db->port();
        dm->conNax->database = db->name();
        dm->conNax->password = naxtest::dbPassword();
        dm->glServer = db->host();
        dm->glPort = db->port();
        dm->glDataBase = db->name();
        dm->glUser = "NAX";
        dm->glUserP = "qiv";
        dm->glJasProtocol = "http";
        // Replaced by useReport in tests that start a report fake.
        dm->glJasIP = "127.0.0.1:9";
        dmCon = dm.get();
        pu = std::make_unique<TfProcUtile>();
        pu->ScSMTPClient1.timeoutSec = 15;
        pu->HTTPRIOPrintDoc.connectTimeoutSec = 15;
        pu->HTTPRIOPrintDoc.transferTimeoutSec = 15;
        fProcUtile = pu.get();
    }

    void TearDown() override
    {
        // Globals are cleared before their objects are destroyed, and the objects go in reverse
        // order of creation.
        fProcUtile = nullptr;
        pu.reset();
        dmCon = nullptr;
        dm.reset();
        ui.reset();
        db.reset();
    }

    // Points the report service address at a running fake.
    void useReport(const naxtest::FakeReportServer& fake)
    {
        dm->glJasProtocol = fake.scheme();
        dm->glJasIP = fake.hostPort();
    }

    QString appData() const { return nax::settings().userDataDir; }

    static QByteArray readFile(const QString& path)
    {
        QFile f(path);
        // An unreadable file gives an empty array, so a comparison with expected bytes fails
        // instead of aborting.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};
