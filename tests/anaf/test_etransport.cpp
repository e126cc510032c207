// e-Transport operations against the sandbox and the demo company database:
// the action rows each answer leaves, the state update, the list, the
// generators' XML and the values refused before anything is sent.

#include "anaf_fixture.h"

#include "u_dmProcAnaf.h"

#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryFile>

namespace {

// Runs the e-Transport operations against the sandbox in three modes and checks the action rows in
// anaf_e_transp_actiuni that each answer leaves. The fixture pins the sandbox clock so that
// recorded times can be compared exactly. Each helper switches the mode, calls the certificate or
// Api form, and gathers the status, text, content and any raised message into a Result. rows()
// reads every action row as JSON ordered by cand. Other tests cover the state update, the message
// list, the generators' XML and the values refused before anything is sent.
const QString kTip = "FactCI";
const QString kNr = "1001";
const QString kCif = "12345674";
// CIF 12345674 is a path segment of the upload URL, and uploads in "prod" go here unless a test
// passes another path.
const QString kUploadPath = "/prod/ETRANSPORT/ws/v1/upload/ETRANSP/12345674/2";
// the sandbox answers with this time; dateResponse "202603151405"
const QDateTime kAnswerTime(QDate(2026, 3, 15), QTime(14, 5));

// Cert calls the plain forms. ApiCert calls the Api forms with the API flag off, so they still go
// to the certificate host without a token. ApiToken calls the Api forms with the flag on.
enum class Mode { Cert, ApiCert, ApiToken };

// Sentinel values: a test can see which outputs a call wrote or cleared, and "<no error>" marks a
// call that raised nothing.
struct Result {
    int code = -7;
    QString text = "x", content = "y";
    QString error = "<no error>";
};

}  // namespace

class ETranspTest : public AnafTest {
protected:
    QDate doc;

    void SetUp() override
    {
        AnafTest::SetUp();
        addValidCert("c", "0C03");
        listSerial("0C03");
        // Fixes the sandbox clock, so data_incarcare and data_stare come out as
        // 2026-03-15T14:05:00.
        sb->setState(QJsonObject{{"now", "2026-03-15T14:05:00"}});
        // The demo transport's date; an invalid date stops the test, because every generator call
        // and request is keyed by it.
        doc = QDate::fromString(db->scalar("select data_doc from doc_etransp where nr_doc = '1001'"), Qt::ISODate);
        ASSERT_TRUE(doc.isValid());
    }

    // Only ApiToken turns the flag on, which is what keeps ApiCert on the certificate host.
    void setMode(Mode m) { dm->glUseAnafAPI = m == Mode::ApiToken; }

    // The action rows, oldest first, as JSON objects (null and '' stay apart).
    QJsonArray rows()
    {
        // json_agg over no rows gives null, so coalesce turns that into '[]' and an empty table
        // parses as an empty array.
        return QJsonDocument::fromJson(
                   db->scalar("select coalesce(json_agg(a order by cand), '[]')::text from anaf_e_transp_actiuni a")
                       .toUtf8())
            .array();
    }
    QJsonObject lastRow()
    {
        const QJsonArray r = rows();
        // An empty object when the table has no rows.
        return r.isEmpty() ? QJsonObject() : r.last().toObject();
    }
    // An accepted notification, as the upload would have recorded it.
    void acceptedNotification(const QString& uit)
    {
        // Index 4001 and scv 1 match what the upload helpers send. With a UIT on record, the
        // generators emit a correction, and a deletion becomes possible.
        db->exec("insert into anaf_e_transp_actiuni (data_doc, tip_doc, nr_doc, actiune, index_incarcare, uit, scv) "
                 "values ($1, 'FactCI', '1001', 'notificare', '4001', $2, 1)",
                 {doc.toString(Qt::ISODate), uit});
    }
    QString generated(const QString& fn)
    {
        // Calls the named generator with the demo document and scv 1, the same arguments the
        // operations use.
        return db->scalar(QStringLiteral("select %1($1, 'FactCI', '1001', 1)").arg(fn), {doc.toString(Qt::ISODate)});
    }
    void scriptUpload(const char* kind, const QJsonObject& answer, int status = 200, const QString& path = kUploadPath)
    {
        sb->script(QJsonObject{{"host", kind}, {"path", path}, {"status", status}, {"body_json", answer}});
    }
    void scriptRaw(const char* kind, const QString& path, int status, const QString& body,
                   const QString& contentType = "application/json")
    {
        sb->script(kind, path, status, body.toUtf8(), contentType);
    }

    Result upload(Mode m, const QString& uit, const QString& urlMod = "prod", const QString& nr = kNr)
    {
        setMode(m);
        Result r;
        r.error = errorOf([&] {
            // The argument 1 is the scv that the recorded rows carry.
            if (m == Mode::Cert) pa->Upload_eTransp(urlMod, kCif, doc, kTip, nr, 1, uit, r.code, r.text, r.content);
            else pa->Upload_eTranspApi(urlMod, kCif, doc, kTip, nr, 1, uit, r.code, r.text, r.content);
        });
        return r;
    }
    Result sterge(Mode m, const QString& uit)
    {
        setMode(m);
        Result r;
        const QDateTime unused(QDate(2000, 1, 1), QTime(0, 0));
        r.error = errorOf([&] {
            if (m == Mode::Cert)
                pa->StergeNotif_eTransp("prod", kCif, doc, kTip, kNr, 1, unused, uit, r.code, r.text, r.content);
            else pa->StergeNotif_eTranspApi("prod", kCif, doc, kTip, kNr, 1, unused, uit, r.code, r.text, r.content);
        });
        return r;
    }
    Result confirmare(Mode m, const QString& uit)
    {
        setMode(m);
        Result r;
        r.error = errorOf([&] {
            if (m == Mode::Cert) pa->Confirmare_eTransp("prod", kCif, doc, kTip, kNr, 1, uit, r.code, r.text, r.content);
            else pa->Confirmare_eTranspApi("prod", kCif, doc, kTip, kNr, 1, uit, r.code, r.text, r.content);
        });
        return r;
    }
    Result modifVehicul(Mode m, const QString& uit, const QString& obs = "Defect motor")
    {
        setMode(m);
        Result r;
        // This time is expected back as data_modif_vehicul, and as dataModificare in the XML.
        const QDateTime when(QDate(2026, 3, 14), QTime(9, 30));
        r.error = errorOf([&] {
            if (m == Mode::Cert)
                pa->ModifVehicul_eTransp("prod", kCif, doc, kTip, kNr, 1, uit, when, "B 100 NAX", "B 101 NAX", "", obs,
                                         "D", r.code, r.text, r.content);
            else
                pa->ModifVehicul_eTranspApi("prod", kCif, doc, kTip, kNr, 1, uit, when, "B 100 NAX", "B 101 NAX", "",
                                            obs, "D", r.code, r.text, r.content);
        });
        return r;
    }
    Result stare(Mode m, const QString& index, const QDateTime& cand)
    {
        setMode(m);
        Result r;
        r.error = errorOf([&] {
            if (m == Mode::Cert) pa->GetStare_eTransp("prod", index, doc, kTip, kNr, 1, cand, r.code, r.text, r.content);
            else pa->GetStare_eTranspApi("prod", index, doc, kTip, kNr, 1, cand, r.code, r.text, r.content);
        });
        return r;
    }
    // cand of the latest action row, read back through the statement layer
    QDateTime lastCand()
    {
        nax::db::Query q(dm->conNax, "select cand from anaf_e_transp_actiuni order by cand desc limit 1");
        q.open();
        return q.asDateTime("cand");
    }
};

// ---------------------------------------------------------------- uploads

TEST_F(ETranspTest, AcceptedUploadRecordsNotificationThenCorrection)
{
    // first upload, certificate mode: the answer carries the new UIT
    const QString xml1 = generated("o_gen_xml_etransp");
    // An empty UIT makes this a first notification.
    const Result r1 = upload(Mode::Cert, "");
    ASSERT_EQ(r1.error, "<no error>");
    EXPECT_EQ(r1.code, 200);
    EXPECT_EQ(r1.text, "OK");
    const QJsonObject answer = QJsonDocument::fromJson(r1.content.toUtf8()).object();
    const QJsonObject row1 = lastRow();
    EXPECT_EQ(row1["actiune"].toString(), "notificare");
    EXPECT_EQ(row1["uit"].toString(), answer["UIT"].toString());
    // The index comes back in the answer as a JSON number and is stored as text.
    EXPECT_EQ(row1["index_incarcare"].toString(), QString::number(answer["index_incarcare"].toInteger()));
    EXPECT_EQ(row1["xml_e_transp"].toString(), xml1);
    EXPECT_EQ(row1["data_incarcare"].toString(), "2026-03-15T14:05:00");
    EXPECT_EQ(row1["scv"].toInt(), 1);
    EXPECT_EQ(row1["nr_doc"].toString(), kNr);
    // A notification writes none of the error, state or vehicle columns.
    for (const char* unwritten : {"err_incarcare", "err_stare", "stare", "nr_auto", "obs_modif_vehicul"})
        EXPECT_TRUE(row1[unwritten].isNull()) << unwritten;
    EXPECT_FALSE(row1["cand"].isNull());

    const QJsonObject req = lastRequest(naxtest::Sandbox::Cert);
    EXPECT_EQ(req["method"].toString(), "POST");
    EXPECT_EQ(req["path"].toString(), kUploadPath);
    EXPECT_EQ(QString::fromUtf8(naxtest::requestBody(req)), xml1);
    EXPECT_EQ(naxtest::requestHeader(req, "Content-Type"), "application/xml");
    EXPECT_EQ(req["cert_serial"].toString(), "0C03");

    // second upload, token mode and "test": the generator now sends a correction,
    // whose answer has no UIT
    const QString uit = row1["uit"].toString();
    const QString xml2 = generated("o_gen_xml_etransp");
    // With the notification's UIT now on record, the generator emits a corectie element for the
    // second upload.
    EXPECT_TRUE(xml2.contains(QStringLiteral("<corectie uit=\"%1\"/>").arg(uit)));
    const Result r2 = upload(Mode::ApiToken, uit, "test");
    ASSERT_EQ(r2.error, "<no error>");
    EXPECT_EQ(r2.code, 200);
    const QJsonObject row2 = lastRow();
    EXPECT_EQ(rows().size(), 2);
    EXPECT_EQ(row2["actiune"].toString(), "corectie");
    EXPECT_EQ(row2["uit"].toString(), uit);
    EXPECT_EQ(row2["xml_e_transp"].toString(), xml2);
    const QJsonObject treq = lastRequest(naxtest::Sandbox::Token);
    EXPECT_EQ(treq["path"].toString(), "/test/ETRANSPORT/ws/v1/upload/ETRANSP/12345674/2");
    EXPECT_EQ(naxtest::requestHeader(treq, "Authorization"), "Bearer demo-access-token");
}

TEST_F(ETranspTest, RefusedUploadRecordsItsErrorsWithThePrefix)
{
    struct Case {
        Mode mode;
        QString urlMod, pUIT, actiune, prefix;
        QJsonValue status;
    };
    const QString errors = R"([{"errorMessage":"Valoarea acceptata pentru parametrul standard este ETRANSP"}])";
    // ExecutionStatus arrives as 1, "1" or "00", and all three count as a refusal. A non-empty UIT
    // turns the action into a correction and is stored on the row.
    const Case cases[] = {
        {Mode::Cert, "prod", "", "eroare notificare", "eroare transmitere XML - notificare: ", 1},
        {Mode::ApiCert, "test", "UIT-7", "eroare corectie", "eroare transmitere XML - corectie: ", "1"},
        {Mode::ApiToken, "prod", "", "eroare notificare", "eroare transmitere XML - notificare: ", "00"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const char* host = c.mode == Mode::ApiToken ? naxtest::Sandbox::Token : naxtest::Sandbox::Cert;
        scriptUpload(host,
                     QJsonObject{{"Errors", QJsonDocument::fromJson(errors.toUtf8()).array()},
                                 {"dateResponse", "202203071412"},
                                 {"ExecutionStatus", c.status},
                                 {"trace_id", "5cbd59e2"}},
                     200, "/" + c.urlMod + "/ETRANSPORT/ws/v1/upload/ETRANSP/12345674/2");
        const Result r = upload(c.mode, c.pUIT, c.urlMod);
        ASSERT_EQ(r.error, "<no error>") << n;
        // Each case adds exactly one row, so n tracks the expected count.
        ASSERT_EQ(rows().size(), ++n);
        const QJsonObject row = lastRow();
        EXPECT_EQ(row["actiune"].toString(), c.actiune);
        // err_incarcare holds the prefix followed by the Errors array as JSON text.
        EXPECT_EQ(row["err_incarcare"].toString(), c.prefix + errors);
        // dateResponse 202203071412 is read as 2022-03-07 14:12.
        EXPECT_EQ(row["data_incarcare"].toString(), "2022-03-07T14:12:00");
        EXPECT_TRUE(row["index_incarcare"].isNull());
        EXPECT_TRUE(row["xml_e_transp"].isNull());
        if (c.pUIT.isEmpty()) EXPECT_TRUE(row["uit"].isNull());
        else EXPECT_EQ(row["uit"].toString(), c.pUIT);
    }
    // the flag clear: the Api form went to the certificate host without a token
    const QJsonArray certSeen = requests(naxtest::Sandbox::Cert);
    // Two of the three cases ran against the certificate host, Cert and then ApiCert; the second
    // request carries no token.
    ASSERT_EQ(certSeen.size(), 2);
    EXPECT_TRUE(naxtest::requestHeader(certSeen[1].toObject(), "Authorization").isNull());
    EXPECT_EQ(certSeen[1].toObject()["cert_serial"].toString(), "0C03");
}

// ---------------------------------------------------------------- deletion, confirmation, vehicle change

TEST_F(ETranspTest, DeletionConfirmationAndVehicleChangeSendTheGeneratedXml)
{
    acceptedNotification("UIT-NAX-1");
    const QString confirmXml = generated("o_gen_xml_etransp_confirm");
    const QString stergeXml = generated("o_gen_xml_etransp_sterge");
    ASSERT_TRUE(stergeXml.contains("<stergere uit=\"UIT-NAX-1\"/>"));

    // The three actions use three different modes, so the requests split over the hosts:
    // confirmation then deletion on the certificate host, the vehicle change on the token host.
    ASSERT_EQ(confirmare(Mode::ApiCert, "UIT-NAX-1").error, "<no error>");
    ASSERT_EQ(modifVehicul(Mode::ApiToken, "UIT-NAX-1").error, "<no error>");
    ASSERT_EQ(sterge(Mode::Cert, "UIT-NAX-1").error, "<no error>");

    const QJsonArray r = rows();
    // The seeded notification plus one row per action.
    ASSERT_EQ(r.size(), 4);
    const QJsonObject conf = r[1].toObject(), veh = r[2].toObject(), del = r[3].toObject();
    EXPECT_EQ(conf["actiune"].toString(), "confirmare");
    EXPECT_EQ(conf["uit"].toString(), "UIT-NAX-1");
    EXPECT_EQ(conf["xml_e_transp"].toString(), confirmXml);
    EXPECT_TRUE(conf["nr_auto"].isNull());

    EXPECT_EQ(veh["actiune"].toString(), "modifVehicul");
    EXPECT_EQ(veh["uit"].toString(), "UIT-NAX-1");
    EXPECT_EQ(veh["nr_auto"].toString(), "B 100 NAX");
    EXPECT_EQ(veh["nr_remorca_1"].toString(), "B 101 NAX");
    EXPECT_EQ(veh["nr_remorca_2"].toString(), "");
    EXPECT_EQ(veh["obs_modif_vehicul"].toString(), "Defect motor");
    EXPECT_EQ(veh["data_modif_vehicul"].toString(), "2026-03-14T09:30:00");

    EXPECT_EQ(del["actiune"].toString(), "stergere");
    // A deletion row stores no UIT, even though one was given.
    EXPECT_TRUE(del["uit"].isNull());
    EXPECT_EQ(del["xml_e_transp"].toString(), stergeXml);

    // every one went to the upload endpoint with the generator's XML
    const QJsonArray cert = requests(naxtest::Sandbox::Cert), token = requests(naxtest::Sandbox::Token);
    ASSERT_EQ(cert.size(), 2);
    ASSERT_EQ(token.size(), 1);
    for (const QJsonObject& q : {cert[0].toObject(), cert[1].toObject(), token[0].toObject()})
        EXPECT_EQ(q["path"].toString(), kUploadPath);
    EXPECT_EQ(QString::fromUtf8(naxtest::requestBody(cert[0].toObject())), confirmXml);
    EXPECT_EQ(QString::fromUtf8(naxtest::requestBody(cert[1].toObject())), stergeXml);
    const QString vehXml = QString::fromUtf8(naxtest::requestBody(token[0].toObject()));
    EXPECT_EQ(vehXml, veh["xml_e_transp"].toString());
    EXPECT_TRUE(vehXml.contains("declPostAvarie=\"D\""));
    // Plate numbers go into the XML without their spaces, and the empty second trailer is left
    // out.
    EXPECT_TRUE(vehXml.contains("<modifVehicul uit=\"UIT-NAX-1\" nrVehicul=\"B100NAX\" nrRemorca1=\"B101NAX\" "
                                "dataModificare=\"2026-03-14T09:30:00\" observatii=\"Defect motor\"/>"));
    EXPECT_TRUE(naxtest::requestHeader(cert[0].toObject(), "Authorization").isNull());
}

TEST_F(ETranspTest, RefusedDeletionConfirmationAndVehicleChangeKeepTheGivenUit)
{
    acceptedNotification("UIT-NAX-2");
    // Every refusal comes from the certificate host, because none of these cases uses ApiToken.
    const QJsonObject refused{{"Errors", QJsonArray{QJsonObject{{"errorMessage", "UIT-ul nu poate fi identificat."}}}},
                              {"dateResponse", "202603151405"},
                              {"ExecutionStatus", 1}};
    const QString errors = R"([{"errorMessage":"UIT-ul nu poate fi identificat."}])";
    struct Case {
        std::function<Result()> run;
        QString name;
    };
    const Case cases[] = {
        {[&] { return sterge(Mode::ApiCert, "UIT-NAX-2"); }, "stergere"},
        {[&] { return confirmare(Mode::Cert, "UIT-NAX-2"); }, "confirmare"},
        {[&] { return modifVehicul(Mode::Cert, "UIT-NAX-2"); }, "modifVehicul"},
    };
    for (const Case& c : cases) {
        scriptUpload(naxtest::Sandbox::Cert, refused);
        ASSERT_EQ(c.run().error, "<no error>") << c.name.toStdString();
        const QJsonObject row = lastRow();
        EXPECT_EQ(row["actiune"].toString(), "eroare " + c.name);
        EXPECT_EQ(row["err_incarcare"].toString(), "eroare transmitere XML - " + c.name + ": " + errors);
        // A refused action still records the UIT it was given.
        EXPECT_EQ(row["uit"].toString(), "UIT-NAX-2");
        for (const char* unwritten : {"index_incarcare", "xml_e_transp", "nr_auto", "nr_remorca_1", "nr_remorca_2",
                                      "data_modif_vehicul", "obs_modif_vehicul"})
            EXPECT_TRUE(row[unwritten].isNull()) << c.name.toStdString() << " " << unwritten;
    }
    // The seeded notification plus one refusal row per case.
    EXPECT_EQ(rows().size(), 4);
}

// ---------------------------------------------------------------- answers that record nothing

TEST_F(ETranspTest, StatusOtherThan200RecordsNothingAndRaisesNothing)
{
    struct Case {
        Mode mode;
        int status;
    };
    // In each of these modes a status other than 200 is returned as code with the body, raises
    // nothing and writes no row.
    for (const Case& c : {Case{Mode::Cert, 403}, Case{Mode::Cert, 429}, Case{Mode::Cert, 500},
                          Case{Mode::ApiCert, 404}, Case{Mode::ApiToken, 429}}) {
        const char* host = c.mode == Mode::ApiToken ? naxtest::Sandbox::Token : naxtest::Sandbox::Cert;
        scriptRaw(host, kUploadPath, c.status, R"({"message":"refuzat"})");
        const Result r = upload(c.mode, "");
        EXPECT_EQ(r.error, "<no error>") << c.status;
        EXPECT_EQ(r.code, c.status);
        EXPECT_FALSE(r.text.isEmpty());
        EXPECT_EQ(r.content, R"({"message":"refuzat"})");
    }
    scriptRaw(naxtest::Sandbox::Cert, "/prod/ETRANSPORT/ws/v1/stareMesaj/*", 404, "nu");
    EXPECT_EQ(stare(Mode::Cert, "77", QDateTime::currentDateTime()).code, 404);

    // 500 on the REST client is raised as its status line, with the operation and
    // the answer's start; the results stay empty
    scriptRaw(naxtest::Sandbox::Cert, kUploadPath, 500, "eroare");
    // ApiCert with 500 raises its status line instead, and the outputs stay empty.
    const Result r = upload(Mode::ApiCert, "");
    EXPECT_EQ(r.error, "(Upload_eTranspApi) HTTP/1.1 500 Internal Server Error. Raspuns ANAF: eroare");
    EXPECT_EQ(r.code, -7);
    EXPECT_TRUE(r.text.isEmpty() && r.content.isEmpty());
    EXPECT_TRUE(rows().isEmpty());
}

// The list answered 500: in token mode the error names the operation and quotes
// the answer, masked; the certificate form returns the status and the answer.
TEST_F(ETranspTest, AListAnswered500NamesItsOperationAndQuotesTheAnswer)
{
    const QString path = "/prod/ETRANSPORT/ws/v1/lista/5/12345674";
    // The body holds an access_token member; the raised message must show it masked.
    const QString body = R"({"eroare":"Eroare interna","access_token":"eyJhbGciOi.eyJzdWIi.c2ln"})";
    for (const Mode m : {Mode::ApiToken, Mode::ApiCert, Mode::Cert}) {
        SCOPED_TRACE(int(m));
        scriptRaw(m == Mode::ApiToken ? naxtest::Sandbox::Token : naxtest::Sandbox::Cert, path, 500, body);
        setMode(m);
        int code = -7;
        QString text = "x", content = "y";
        const QString e = errorOf([&] {
            if (m == Mode::Cert) pa->GetListaMesaje_eTransp("prod", "5", kCif, code, text, content);
            else pa->GetListaMesaje_eTranspApi("prod", "5", kCif, code, text, content);
        });
        // Certificate mode returns the 500 and the full body; both Api forms raise, and code stays
        // -7.
        if (m == Mode::Cert) {
            EXPECT_EQ(e, "<no error>");
            EXPECT_EQ(code, 500);
            EXPECT_EQ(content, body);
        } else {
            EXPECT_EQ(e, "(GetListaMesaje_eTranspApi) HTTP/1.1 500 Internal Server Error. Raspuns ANAF: "
                         R"({"eroare":"Eroare interna","access_token":"***"})");
            EXPECT_EQ(code, -7);
        }
    }
    EXPECT_TRUE(rows().isEmpty());
}

TEST_F(ETranspTest, AnswerThatIsNotAJsonObjectGivesTheParseMessage)
{
    acceptedNotification("UIT-P");
    struct Case {
        std::function<Result()> run;
        QString message;
    };
    const QDateTime cand = QDateTime::currentDateTime();
    // Each form names itself in the message, followed by the quoted answer.
    const Case cases[] = {
        {[&] { return upload(Mode::Cert, ""); }, "(Upload_eTransp) Eroare la parsare Json"},
        {[&] { return upload(Mode::ApiCert, ""); }, "(Upload_eTransp) Eroare la parsare Json"},
        {[&] { return sterge(Mode::Cert, "UIT-P"); }, "(StergeNotif_eTransp) Eroare la parsare Json"},
        {[&] { return sterge(Mode::ApiCert, "UIT-P"); }, "(StergeNotif_eTranspApi) Eroare la parsare Json"},
        {[&] { return confirmare(Mode::Cert, "UIT-P"); }, "(Confirmare_eTransp) Eroare la parsare Json"},
        {[&] { return confirmare(Mode::ApiCert, "UIT-P"); }, "(Confirmare_eTranspApi) Eroare la parsare Json"},
        {[&] { return modifVehicul(Mode::Cert, "UIT-P"); }, "(ModifVehicul_eTransp) Eroare la parsare Json"},
        {[&] { return modifVehicul(Mode::ApiCert, "UIT-P"); }, "(ModifVehicul_eTranspApi) Eroare la parsare Json"},
        {[&] { return stare(Mode::Cert, "9", cand); }, "(PreluareStare_eTrans) Eroare la parsare Json"},
        {[&] { return stare(Mode::ApiCert, "9", cand); }, "(PreluareStare_eTransApi) Eroare la parsare Json"},
    };
    int i = 0;
    for (const Case& c : cases) {
        // alternately text that is no JSON and JSON that is not an object
        const QString body = i++ % 2 ? QStringLiteral("[{\"stare\":\"ok\"}]") : QStringLiteral("<html>busy</html>");
        scriptRaw(naxtest::Sandbox::Cert, "/prod/ETRANSPORT/*", 200, body, "text/html");
        const Result r = c.run();
        EXPECT_EQ(r.error.toStdString(), (c.message + ". Raspuns ANAF: " + body).toStdString());
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(r.content, body);
    }
    // Only the seeded notification remains; no answer that failed to parse wrote a row.
    EXPECT_EQ(rows().size(), 1);
}

TEST_F(ETranspTest, AnswerMissingAMemberOrWithABadTimeRecordsNothing)
{
    // Each answer lacks a member the upload needs, or carries a time it cannot read (month 13).
    // Each one raises after a 200 and writes nothing.
    const QJsonObject cases[] = {
        {{"ExecutionStatus", 0}, {"index_incarcare", 5}, {"UIT", "U"}},                             // no dateResponse
        {{"dateResponse", "202613151405"}, {"ExecutionStatus", 0}, {"index_incarcare", 5}},          // month 13
        {{"dateResponse", "202603151405"}, {"index_incarcare", 5}},                                  // no status
        {{"dateResponse", "202603151405"}, {"ExecutionStatus", 0}, {"UIT", "U"}},                    // no index
        {{"dateResponse", "202603151405"}, {"ExecutionStatus", 1}},                                  // no Errors
    };
    for (const QJsonObject& a : cases) {
        scriptUpload(naxtest::Sandbox::Cert, a);
        const Result r = upload(Mode::Cert, "");
        EXPECT_NE(r.error, "<no error>");
        EXPECT_EQ(r.code, 200);
    }
    EXPECT_TRUE(rows().isEmpty());
}

// ---------------------------------------------------------------- refused before sending

TEST_F(ETranspTest, OverlongValuesAreRefusedBeforeSending)
{
    // A 16-character nr_doc exceeds the 15-character limit and is refused before any request, with
    // the outputs cleared.
    const Result nr = upload(Mode::Cert, "", "prod", "1234567890123456");
    EXPECT_TRUE(nr.error.startsWith("(Upload_eTransp) Eroare : nr_doc \"1234567890123456\" are mai mult de 15"))
        << nr.error.toStdString();
    EXPECT_EQ(nr.code, -7);
    EXPECT_TRUE(nr.text.isEmpty() && nr.content.isEmpty());

    acceptedNotification("UIT-L");
    // 201 characters exceed the obs_modif_vehicul limit and are refused before sending.
    const Result obs = modifVehicul(Mode::ApiToken, "UIT-L", QString(201, QChar(u'ă')));
    EXPECT_TRUE(obs.error.startsWith("(ModifVehicul_eTranspApi) Eroare : obs_modif_vehicul")) << obs.error.toStdString();
    // 200 characters fit, whatever their bytes
    scriptUpload(naxtest::Sandbox::Cert, QJsonObject{{"dateResponse", "202603151405"}, {"ExecutionStatus", 0},
                                                     {"index_incarcare", 8}});
    // 200 copies of 'ă' fill 400 bytes in UTF-8 and still pass, because the limit counts
    // characters.
    EXPECT_EQ(modifVehicul(Mode::Cert, "UIT-L", QString(200, QChar(u'ă'))).error, "<no error>");

    // Only the accepted 200-character change reached a host. The rows are the seeded notification
    // and that change.
    EXPECT_EQ(requests(naxtest::Sandbox::Cert).size(), 1);
    EXPECT_TRUE(requests(naxtest::Sandbox::Token).isEmpty());
    EXPECT_EQ(rows().size(), 2);
}

TEST_F(ETranspTest, ApiFormWithoutGrantRunsTheGeneratorThenSendsNothing)
{
    dm->glUser = "OPER2";
    // the generator fails first when it cannot produce the XML
    EXPECT_TRUE(sterge(Mode::ApiToken, "").error.contains("nu are o notificare e-Transport acceptata"));
    const Result r = upload(Mode::ApiToken, "");
    EXPECT_EQ(r.error, "Userul \"OPER2\", nu are drepturi de acces la serviciul = \"eTransp\" "
                       "(tabela oauth2_client_serviciu_em)");
    EXPECT_TRUE(sb->requests().isEmpty());
    EXPECT_TRUE(rows().isEmpty());
}

TEST_F(ETranspTest, FailedRecordingNamesTheUploadIndexAndUit)
{
    // the table refuses the row after the authority has accepted the action
    db->exec("alter table anaf_e_transp_actiuni add constraint t_refuza check (actiune <> 'notificare')");
    scriptUpload(naxtest::Sandbox::Cert, QJsonObject{{"dateResponse", "202603151405"}, {"ExecutionStatus", 0},
                                                     {"index_incarcare", 5009}, {"UIT", "UIT-PIERDUT"}});
    const Result r = upload(Mode::Cert, "");
    EXPECT_TRUE(r.error.contains("t_refuza")) << r.error.toStdString();
    // The message ends with the accepted index and UIT, so the accepted action can still be
    // traced.
    EXPECT_TRUE(r.error.endsWith("(index_incarcare=5009, UIT=UIT-PIERDUT)")) << r.error.toStdString();
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(r.content.contains("UIT-PIERDUT"));
    EXPECT_TRUE(rows().isEmpty());
    // the data module is usable again afterwards
    db->exec("alter table anaf_e_transp_actiuni drop constraint t_refuza");
    // After the constraint is dropped, the next upload records normally.
    EXPECT_EQ(upload(Mode::Cert, "").error, "<no error>");
    EXPECT_EQ(rows().size(), 1);
}

// ---------------------------------------------------------------- state

TEST_F(ETranspTest, StateUpdatesTheRowFoundByKeyScvAndCand)
{
    ASSERT_EQ(upload(Mode::Cert, "").error, "<no error>");
    const QString index = lastRow()["index_incarcare"].toString();
    const QDateTime cand = lastCand();
    ASSERT_TRUE(cand.isValid());

    // another row of the same transport, which the query must leave alone
    ASSERT_EQ(confirmare(Mode::Cert, lastRow()["uit"].toString()).error, "<no error>");

    // Successive state queries for this index answer "in prelucrare", then "ok", then "nok".
    sb->setState(QJsonObject{{"stare", QJsonObject{{index, QJsonArray{"in prelucrare", "ok", "nok"}}}}});
    // Reads state and err_stare of the first row and maps null to "<null>", so an empty err_stare
    // shows as "".
    auto stateOfFirst = [&] {
        return QStringList{rows()[0].toObject()["stare"].toString(),
                           rows()[0].toObject()["err_stare"].isNull() ? "<null>"
                                                                      : rows()[0].toObject()["err_stare"].toString()};
    };
    Result r = stare(Mode::Cert, index, cand);
    ASSERT_EQ(r.error, "<no error>");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(stateOfFirst(), (QStringList{"in prelucrare", ""}));
    EXPECT_EQ(lastRequest(naxtest::Sandbox::Cert)["path"].toString(), "/prod/ETRANSPORT/ws/v1/stareMesaj/" + index);

    r = stare(Mode::ApiToken, index, cand);
    ASSERT_EQ(r.error, "<no error>");
    EXPECT_EQ(stateOfFirst(), (QStringList{"ok", ""}));
    EXPECT_EQ(rows()[0].toObject()["data_stare"].toString(), "2026-03-15T14:05:00");
    EXPECT_EQ(naxtest::requestHeader(lastRequest(naxtest::Sandbox::Token), "Authorization"),
              "Bearer demo-access-token");

    r = stare(Mode::ApiCert, index, cand);
    ASSERT_EQ(r.error, "<no error>");
    // A nok answer stores its Errors as JSON text in err_stare.
    EXPECT_EQ(stateOfFirst(), (QStringList{"nok", R"([{"errorMessage":"UIT-ul nu poate fi identificat."}])"}));
    EXPECT_TRUE(rows()[1].toObject()["stare"].isNull());

    // no row with that cand: nothing changes, nothing is raised
    r = stare(Mode::Cert, index, cand.addMSecs(1));
    EXPECT_EQ(r.error, "<no error>");
    EXPECT_EQ(stateOfFirst()[0], "nok");
}

// ---------------------------------------------------------------- list

TEST_F(ETranspTest, ListRecordsNothingAndFillsTheMessageTable)
{
    sb->script(QJsonObject{{"host", "token"},
                           {"path", "/prod/ETRANSPORT/ws/v1/lista/5/12345674"},
                           {"body_sample", "etransport/lista_ok.json"}});
    setMode(Mode::ApiToken);
    int code = -7;
    QString text = "x", content = "y";
    ASSERT_EQ(errorOf([&] { pa->GetListaMesaje_eTranspApi("prod", "5", kCif, code, text, content); }), "<no error>");
    EXPECT_EQ(code, 200);
    EXPECT_TRUE(rows().isEmpty());
    // The list call recorded nothing, so dmProcAnaf was never created and stays null.
    EXPECT_EQ(dmProcAnaf, nullptr);  // nothing was recorded, so the data module was never needed

    TfProcAnaf::EtMemTable ds;
    // A stale row that the fill below must replace.
    ds.append();
    ds.setValue("mesaje", "vechi");
    ds.post();
    ASSERT_EQ(errorOf([&] { pa->ListaMesajeToDs_eTransp(content, ds); }), "<no error>");
    // Filling replaced the stale row with the answer's four messages.
    ASSERT_EQ(ds.rowCount(), 4);
    // each message as its JSON text, members in the authority's order
    EXPECT_TRUE(ds.value(0, "mesaje").startsWith(R"({"uit":"XAXAXAXAXAXAXAXA1","cod_decl":"8000000000","sursa":"A",)"));
    EXPECT_EQ(ds.value(3, "mesaje"),
              R"({"cod_decl":"8000000000","sursa":"A","id_incarcare":"0000000004","data_creare":"20221010084154",)"
              R"("mesaje":[{"tip":"ERR","mesaj":"Nu a fost identificat UIT-ul printre notificarile valide anterioare."}]})");

    // an empty list leaves the rows; errors and malformed lists raise and leave them too
    EXPECT_EQ(errorOf([&] { pa->ListaMesajeToDs_eTransp(R"({"mesaje": [], "Errors": []})", ds); }), "<no error>");
    EXPECT_EQ(ds.rowCount(), 4);
    QFile noMessages(naxtest::dataDir() + "/anaf-samples/etransport/lista_eroare_no_messages.json");
    ASSERT_TRUE(noMessages.open(QIODevice::ReadOnly));
    EXPECT_EQ(errorOf([&] { pa->ListaMesajeToDs_eTransp(QString::fromUtf8(noMessages.readAll()), ds); }),
              "Nu exista mesaje in ultimele 60 zile");
    EXPECT_NE(errorOf([&] { pa->ListaMesajeToDs_eTransp(R"({"titlu":"x"})", ds); }), "<no error>");
    EXPECT_NE(errorOf([&] { pa->ListaMesajeToDs_eTransp(R"({"Errors":[{"x":1}]})", ds); }), "<no error>");
    EXPECT_NE(errorOf([&] { pa->ListaMesajeToDs_eTransp("[]", ds); }), "<no error>");
    EXPECT_EQ(ds.rowCount(), 4);
    // A table without a mesaje column is refused.
    TfProcAnaf::EtMemTable other(QStringList{"alt"});
    EXPECT_NE(errorOf([&] { pa->ListaMesajeToDs_eTransp(content, other); }), "<no error>");

    // certificate form: the same answer shape from the sandbox's own list
    code = -7;
    // The upload gives the sandbox's own list a message, so the certificate form answers with
    // exactly one.
    ASSERT_EQ(upload(Mode::Cert, "").error, "<no error>");
    ASSERT_EQ(errorOf([&] { pa->GetListaMesaje_eTransp("prod", "1", kCif, code, text, content); }), "<no error>");
    EXPECT_EQ(code, 200);
    EXPECT_EQ(lastRequest(naxtest::Sandbox::Cert)["path"].toString(), "/prod/ETRANSPORT/ws/v1/lista/1/12345674");
    EXPECT_EQ(rows().size(), 1);
    ASSERT_EQ(errorOf([&] { pa->ListaMesajeToDs_eTransp(content, ds); }), "<no error>");
    EXPECT_EQ(ds.rowCount(), 1);
}

// ---------------------------------------------------------------- answer time

TEST(DateResposeToDate, ReadsTwelveDigitsAndRefusesTheRest)
{
    const QDateTime t(QDate(2024, 3, 15), QTime(14, 5));
    // Reads yyyyMMddhhmm; extra digits for seconds are ignored.
    EXPECT_EQ(TfProcAnaf::DateResposeToDate("202403151405"), t);
    EXPECT_EQ(TfProcAnaf::DateResposeToDate("20240315140530"), t);  // seconds ignored
    EXPECT_EQ(TfProcAnaf::DateResposeToDate("202402292359"), QDateTime(QDate(2024, 2, 29), QTime(23, 59)));
    // Each of these fails and throws: month 13, too few digits, a letter, 30 February, hour 24,
    // minute 60, a sign or space in place of a digit, and an empty string.
    for (const char* bad : {"202413151405", "2024031514", "2024a3151405", "202402302359", "202403152405",
                            "202403151460", "+02403151405", " 02403151405", ""})
        EXPECT_THROW(TfProcAnaf::DateResposeToDate(bad), std::exception) << bad;
}

// ---------------------------------------------------------------- generated XML

TEST_F(ETranspTest, GeneratedXmlOfTheDemoTransportIsWellFormedV2)
{
    // The & in the UIT tests escaping in the generated attribute.
    acceptedNotification("UIT-X&1");  // escaping
    const QStringList xmls{
        generated("o_gen_xml_etransp"),
        generated("o_gen_xml_etransp_sterge"),
        generated("o_gen_xml_etransp_confirm"),
        db->scalar("select o_gen_xml_etransp_modif_vehicul('U1', '2026-03-14 10:00', 'B 1 X', null, '', "
                   "'<5 \"t\">', 'D')"),
    };
    for (const QString& xml : xmls) {
        ASSERT_FALSE(xml.isEmpty());
        EXPECT_TRUE(xml.contains("<eTransport xmlns=\"mfp:anaf:dgti:eTransport:declaratie:v2\" codDeclarant=\"12345674\""));
        QTemporaryFile f;
        ASSERT_TRUE(f.open());
        f.write(xml.toUtf8());
        f.flush();
        QProcess lint;
        // xmllint with --noout and no schema checks only that the XML is well-formed.
        lint.start("xmllint", {"--noout", f.fileName()});
        ASSERT_TRUE(lint.waitForFinished(30000));
        EXPECT_EQ(lint.exitCode(), 0) << lint.readAllStandardError().toStdString() << xml.toStdString();
    }
    // the notification: only the high-risk lines, in the order of the schema
    const QString n = xmls[0];
    EXPECT_EQ(n.count("<bunuriTransportate "), 2);
    EXPECT_TRUE(n.contains("codTarifar=\"08055010\""));
    EXPECT_TRUE(n.contains("<corectie uit=\"UIT-X&amp;1\"/>"));
    // Each element must appear after the one before it. An element that is missing gives indexOf
    // -1, which also fails the check.
    int at = -1;
    for (const char* e : {"<corectie", "<bunuriTransportate", "<partenerComercial", "<dateTransport",
                          "<locStartTraseuRutier", "<locFinalTraseuRutier", "<documenteTransport"}) {
        const int i = int(n.indexOf(QLatin1String(e)));
        EXPECT_GT(i, at) << e;
        at = i;
    }

    // a document without transport data raises instead of producing XML
    EXPECT_THROW(db->scalar("select o_gen_xml_etransp($1, 'FactCI', '1002', 1)", {doc.toString(Qt::ISODate)}),
                 std::runtime_error);
}

// ---------------------------------------------------------------- the authority's answers as they come

// A state answer that carries only Errors (an unknown index, the daily limit)
// fails with the authority's text, in every form; nothing is written.
TEST_F(ETranspTest, StateAnswerOfErrorsOnlyFailsWithTheirText)
{
    ASSERT_EQ(upload(Mode::Cert, "").error, "<no error>");
    const QDateTime cand = lastCand();
    const QJsonObject before = lastRow();
    for (const Mode m : {Mode::Cert, Mode::ApiCert, Mode::ApiToken}) {
        // the sandbox knows no such index
        Result r = stare(m, "4999", cand);
        EXPECT_EQ(r.error, "Nu exista nicio incarcare cu id_incarcare=4999");
        EXPECT_EQ(r.code, 200);
        // the published daily-limit answer
        sb->script(QJsonObject{{"host", m == Mode::ApiToken ? "token" : "cert"},
                               {"path", "/prod/ETRANSPORT/ws/v1/stareMesaj/4001"},
                               {"body_sample", "etransport/stare_err_daily_limit.json"}});
        r = stare(m, "4001", cand);
        EXPECT_EQ(r.error, "S-au facut deja 100 de verificari, pentru id-incarcare solicitat, in cursul zilei");
        EXPECT_TRUE(r.content.contains("\"Errors\""));
    }
    // Neither error answer changed the recorded notification.
    EXPECT_EQ(lastRow(), before);
    EXPECT_EQ(rows().size(), 1);
}

// "XML cu erori nepreluat de sistem" is a refusal: err_stare keeps the Errors.
TEST_F(ETranspTest, StateNotTakenBySystemKeepsItsErrors)
{
    ASSERT_EQ(upload(Mode::Cert, "").error, "<no error>");
    const QString index = lastRow()["index_incarcare"].toString();
    // This state comes with Errors in the answer; the row stores both, as it does for nok.
    sb->setState(QJsonObject{{"stare", QJsonObject{{index, QJsonArray{"XML cu erori nepreluat de sistem"}}}}});
    const Result r = stare(Mode::ApiToken, index, lastCand());
    ASSERT_EQ(r.error, "<no error>");
    EXPECT_EQ(lastRow()["stare"].toString(), "XML cu erori nepreluat de sistem");
    EXPECT_EQ(lastRow()["err_stare"].toString(), R"([{"errorMessage":"Fisierul transmis nu este valid."}])");
}

// The CIF and the upload index are path segments: a "/" in them must not split the path.
TEST_F(ETranspTest, PathSegmentsArePercentEncoded)
{
    for (const Mode m : {Mode::Cert, Mode::ApiToken}) {
        setMode(m);
        Result r;
        r.error = errorOf([&] {
            if (m == Mode::Cert) pa->Upload_eTransp("prod", "123/45", doc, kTip, kNr, 1, "", r.code, r.text, r.content);
            else pa->Upload_eTranspApi("prod", "123/45", doc, kTip, kNr, 1, "", r.code, r.text, r.content);
        });
        const char* host = m == Mode::Cert ? naxtest::Sandbox::Cert : naxtest::Sandbox::Token;
        // The "/" in the CIF is sent as %2F, so the segment stays whole.
        EXPECT_EQ(lastRequest(host)["path"].toString(), "/prod/ETRANSPORT/ws/v1/upload/ETRANSP/123%2F45/2");
        // the authority reads the whole CIF and refuses it; the refusal is recorded
        EXPECT_EQ(r.code, 200);
        EXPECT_EQ(r.error, "<no error>");
        // The refusal is recorded as usual.
        EXPECT_EQ(lastRow()["actiune"].toString(), "eroare notificare");
        EXPECT_TRUE(lastRow()["err_incarcare"].toString().contains("CIF introdus= 123/45 nu este un numar"));

        r = stare(m, "40/01?x", lastCand());
        // "/" and "?" in the index are encoded as %2F and %3F.
        EXPECT_EQ(lastRequest(host)["path"].toString(), "/prod/ETRANSPORT/ws/v1/stareMesaj/40%2F01%3Fx");
        EXPECT_EQ(r.error, "Nu exista nicio incarcare cu id_incarcare=40/01?x");
    }
}
