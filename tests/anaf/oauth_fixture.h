#pragma once
// OAuth2 tests: the client fixture plus a private central database holding
// the application record that names the sandbox's client and callback page,
// so no test touches the shared central database.

#include "anaf_fixture.h"

#include <libpq-fe.h>

using naxtest::requestHeader;

class OAuthTest : public AnafTest {
protected:
    static inline const QString kClientId = QStringLiteral("nax-sandbox-client");
    static inline const QString kClientSecret = QStringLiteral("nax-sandbox-secret");

    std::unique_ptr<naxtest::TestDb> central;

    void SetUp() override
    {
        AnafTest::SetUp();
        central = std::make_unique<naxtest::TestDb>(QStringLiteral("template0"));
        central->exec("create table oauth2_api_anaf_nax (cid text not null, cs text not null, cbu text not null)");
        central->exec("insert into oauth2_api_anaf_nax (cid, cs, cbu) values ($1, $2, $3)",
                      {kClientId, kClientSecret, sb->callbackUrl()});
        dm->conNaxGen->server = central->host();
        dm->conNaxGen->port = central->port();
        dm->conNaxGen->database = central->name();
        dm->conNaxGen->password = naxtest::dbPassword();
    }

    void TearDown() override
    {
        AnafTest::TearDown();  // closes the connections before the database goes
        central.reset();
    }

    // The authorize request needs a listed, valid client certificate.
    void certificateForAuthorize()
    {
        addValidCert("op", "0C0FFEE1");
        listSerial("0C0FFEE1");
    }

    // No credentials at all in the company database.
    void noCredentials()
    {
        db->exec("delete from oauth2_client_serviciu_em");
        db->exec("delete from oauth2_client_serviciu");
        db->exec("delete from oauth2_client");
    }

    // The demo operators' client record becomes the sandbox's registered client.
    void sandboxClientRecord()
    {
        db->exec("update oauth2_client set cid = $1, cs = $2 where cid = 'demo-client-id'", {kClientId, kClientSecret});
        db->exec("update oauth2_client_serviciu set cid = $1 where cid = 'demo-client-id'", {kClientId});
        db->exec("update oauth2_client_serviciu_em set cid = $1 where cid = 'demo-client-id'", {kClientId});
    }

    QString storedAt(const QString& cid = kClientId) { return db->scalar("select at from oauth2_client where cid = $1", {cid}); }
    QString storedRt(const QString& cid = kClientId) { return db->scalar("select rt from oauth2_client where cid = $1", {cid}); }
    int count(const QString& table) { return db->scalar("select count(*) from " + table).toInt(); }

    // SQL as superuser on the company database (triggers and the like).
    void adminSql(const QString& sql)
    {
        PGresult* r = PQexec(db->admin(), sql.toUtf8().constData());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        const std::string msg = PQresultErrorMessage(r);
        PQclear(r);
        if (!ok) throw std::runtime_error(msg);
    }

    // Names of a recorded form body, in order (values may be secrets: never printed).
    static QStringList formNames(const QJsonObject& request)
    {
        QStringList names;
        for (const auto& p : request.value("form_items").toArray()) names << p.toArray().at(0).toString();
        return names;
    }
    static QStringList queryNames(const QJsonObject& request)
    {
        QStringList names;
        for (const auto& p : request.value("query_items").toArray()) names << p.toArray().at(0).toString();
        return names;
    }
};
