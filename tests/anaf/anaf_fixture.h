#pragma once
// The tax-authority client against the local sandbox over real TLS: one
// sandbox per test program, a fresh company database, data module and
// client per test, and a private client-certificate folder.

#include "data_module.h"
#include "fake_ui.h"
#include "nax_settings.h"
#include "sandbox.h"
#include "testdb.h"
#include "u_dmCon.h"
#include "u_fProcAnaf.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <memory>

// The demo company's documents are dated from the day its template was made,
// by Bucharest's calendar (the server's current_date): invoice FactCI 1007 five
// days before it.
inline QDate demoDaysAgo(int days)
{
    return QDateTime::currentDateTimeUtc().toTimeZone(QTimeZone(QByteArrayLiteral("Europe/Bucharest"))).date().addDays(-days);
}

class AnafTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<naxtest::Sandbox> sb;

    std::unique_ptr<naxtest::TestDb> db;
    std::unique_ptr<QTemporaryDir> certDir;
    std::unique_ptr<QTemporaryDir> userDir;  // the operator's data folder
    std::unique_ptr<TdmCon> dm;
    std::unique_ptr<TfProcAnaf> pa;

    static void SetUpTestSuite()
    {
        naxtest::ensureApplication("test_anaf");
        if (!sb) sb = std::make_unique<naxtest::Sandbox>();
    }

    void SetUp() override
    {
        sb->reset();
        // accept the demo operators' stored token and the ones the tests write
        sb->setState(QJsonObject{{"tokens", QJsonArray{"demo-access-token", "tok-2"}}});
        db = std::make_unique<naxtest::TestDb>();
        certDir = std::make_unique<QTemporaryDir>();
        userDir = std::make_unique<QTemporaryDir>();

        qputenv("NO_PROXY", "127.0.0.1,localhost");
        qputenv("no_proxy", "127.0.0.1,localhost");
        qputenv("NAX_ANAF_CERT_HOST", sb->baseUrl(naxtest::Sandbox::Cert).toUtf8());
        qputenv("NAX_ANAF_TOKEN_HOST", sb->baseUrl(naxtest::Sandbox::Token).toUtf8());
        qputenv("NAX_ANAF_PUBLIC_HOST", sb->baseUrl(naxtest::Sandbox::Public).toUtf8());
        qputenv("NAX_ANAF_OAUTH_HOST", sb->baseUrl(naxtest::Sandbox::Auth).toUtf8());
        qputenv("NAX_CA_FILE", sb->caFile().toUtf8());
        qputenv("NAX_CERT_DIR", certDir->path().toUtf8());
        qputenv("NAX_CERT_PASSWORD", "");
        qputenv("NAX_USER_DATA_DIR", (userDir->path() + "/user").toUtf8());
        qputenv("NAX_DB_PASSWORD", naxtest::dbPassword().toUtf8());
        nax::reloadSettings();

        dm = naxtest::makeDataModule(*db);
        pa = std::make_unique<TfProcAnaf>();
        fProcAnaf = pa.get();
    }

    void TearDown() override
    {
        fProcAnaf = nullptr;
        pa.reset();
        dmCon = nullptr;
        dm.reset();
        db.reset();
    }

    // A client certificate in the folder, valid from `from` to `to` (local time).
    void addCert(const QString& file, const QString& serial, const QDateTime& from, const QDateTime& to)
    {
        sb->makeClientCert(file, serial, from, to, certDir->path());
    }
    void addValidCert(const QString& file, const QString& serial)
    {
        const QDateTime now = QDateTime::currentDateTime();
        addCert(file, serial, now.addDays(-30), now.addDays(365));
    }
    void listSerial(const QString& serial)
    {
        db->exec("insert into digital_certif (serial_no) values ($1)", {serial});
    }

    QJsonArray requests(const char* kind) { return sb->requests(kind); }
    QJsonObject lastRequest(const char* kind)
    {
        const QJsonArray a = sb->requests(kind);
        return a.isEmpty() ? QJsonObject() : a.last().toObject();
    }

    // Scripted answer on a host kind and path (glob allowed).
    void script(const char* kind, const QString& path, int status, const QString& body,
                const QString& contentType = "application/xml", QJsonObject extra = {})
    {
        extra.insert("host", kind);
        extra.insert("path", path);
        extra.insert("status", status);
        extra.insert("body", body);
        extra.insert("content_type", contentType);
        sb->script(QJsonValue(extra));
    }

    // An upload record for the state queries.
    void uploadRecord(const QString& date, const QString& tip, const QString& nr, const QString& index,
                      const QString& stare = QString())
    {
        db->exec("insert into anaf_e_fact (data_doc, tip_doc, nr_doc, data_incarcare, index_incarcare, stare) "
                 "values ($1, $2, $3, '202501011200', $4, $5) "
                 "on conflict (data_doc, tip_doc, nr_doc) do update set data_incarcare = excluded.data_incarcare, "
                 "index_incarcare = excluded.index_incarcare, err_incarcare = null, stare = excluded.stare",
                 {date, tip, nr, index, stare});
    }
};

// What an operation raised, as the screens would show it.
template <typename F>
QString errorOf(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no error>");
}
