// Invoice upload, upload state, validation and reply messages, in both
// transport modes, against the sandbox over TLS and a fresh company database.

#include "anaf_fixture.h"

namespace {

// Drives the invoice operations (upload, upload state, validation and reply message) once in
// certificate mode and once in token mode, then checks two things: the request the sandbox saw and
// the single anaf_e_fact row kept for the demo document. SetUp deletes that row so each test
// starts without one. The upload and stare helpers pick the Api or plain form from the test
// parameter and write into the shared code, text and content members. record() reads the row back
// column by column, so a test can tell an empty value from SQL null.
const QDate kDoc = demoDaysAgo(5);  // demo invoice of a Romanian company
const QString kTip = "FactCI";
const QString kNr = "1007";
const QString kCif = "12345674";
const QString kNs = "mfp:anaf:dgti:spv:respUploadFisier:v1";

// Snapshot of the document's anaf_e_fact row; when no row exists every flag stays at its default,
// so a missing row reads as all columns null with empty text.
struct Record {
    bool exists = false;
    QString data, index, err, stare;
    bool dataNull = true, indexNull = true, errNull = true, stareNull = true;
};

}  // namespace

// Parameter: token mode (…Api) or certificate mode.
class EFacturaTest : public AnafTest, public ::testing::WithParamInterface<bool> {
protected:
    // False runs the certificate forms, true the Api forms; the suite names below label them
    // Certificate and Token.
    bool api() const { return GetParam(); }
    // Each mode's requests land on their own sandbox host, so lastRequest(host()) only ever sees
    // the calls of the current mode.
    const char* host() const { return api() ? naxtest::Sandbox::Token : naxtest::Sandbox::Cert; }

    void SetUp() override
    {
        AnafTest::SetUp();
        addValidCert("c", "0C03");
        listSerial("0C03");
        // Removes any row an earlier test left for this document, because the upload helpers
        // update that row in place and the record checks assume none exists at the start.
        db->exec("delete from anaf_e_fact where data_doc = $1 and tip_doc = $2 and nr_doc = $3",
                 {kDoc.toString(Qt::ISODate), kTip, kNr});
    }

    // Starts at -7 so a test can see that a call which raised never wrote a status back.
    int code = -7;
    QString text, content;

    // ext and company pick the upload URL: company false switches the path to uploadb2c, ext true
    // adds extern=DA, as UploadPathAndQueryFollowThePartner traces.
    void upload(const QString& env, bool ext = false, bool company = true, const QString& nr = kNr)
    {
        if (api()) pa->Upload_eFactApi(env, kCif, kDoc, kTip, nr, ext, company, code, text, content);
        else pa->Upload_eFact(env, kCif, kDoc, kTip, nr, ext, company, code, text, content);
    }
    void stare(const QString& env)
    {
        if (api()) pa->GetStare_eFactApi(env, kDoc, kTip, kNr, code, text, content);
        else pa->GetStare_eFact(env, kDoc, kTip, kNr, code, text, content);
    }
    QString op(const char* name) const { return QString(name) + (api() ? "Api" : ""); }

    // Runs two scalar queries per column: "is null" compared with the text "t", then the value
    // coalesced to ''. Without the first query an empty string and a null would both come back as
    // "".
    Record record()
    {
        Record r;
        const QString n = db->scalar("select count(*) from anaf_e_fact where data_doc = $1 and tip_doc = $2 and nr_doc = $3",
                                     {kDoc.toString(Qt::ISODate), kTip, kNr});
        // Without a matching row the defaults stand: exists is false and every null flag is true.
        if (n == "0") return r;
        r.exists = true;
        const QStringList cols = {"data_incarcare", "index_incarcare", "err_incarcare", "stare"};
        QString* vals[] = {&r.data, &r.index, &r.err, &r.stare};
        bool* nulls[] = {&r.dataNull, &r.indexNull, &r.errNull, &r.stareNull};
        for (int i = 0; i < cols.size(); ++i) {
            *nulls[i] = db->scalar(QString("select %1 is null from anaf_e_fact where data_doc = $1 and tip_doc = $2 "
                                           "and nr_doc = $3").arg(cols[i]),
                                   {kDoc.toString(Qt::ISODate), kTip, kNr}) == "t";
            *vals[i] = db->scalar(QString("select coalesce(%1::text, '') from anaf_e_fact where data_doc = $1 "
                                          "and tip_doc = $2 and nr_doc = $3").arg(cols[i]),
                                  {kDoc.toString(Qt::ISODate), kTip, kNr});
        }
        return r;
    }
    // The generator's XML for the document; the tests compare the sent request body with it byte
    // for byte after UTF-8 encoding.
    QString invoiceXml(const QString& nr = kNr)
    {
        return db->scalar("select o_gen_xml_efactura($1, $2, $3)", {kDoc.toString(Qt::ISODate), kTip, nr});
    }
};

// Runs every TEST_P twice, with parameter false then true, and names the two instances Certificate
// and Token.
INSTANTIATE_TEST_SUITE_P(Modes, EFacturaTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Token" : "Certificate"; });

// ---------------------------------------------------------------- upload

TEST_P(EFacturaTest, UploadInProdRecordsDateAndIndexAndSendsTheGeneratedXml)
{
    // In "prod" an accepted upload must leave a row whose upload time, index and error reflect the
    // answer.
    upload("prod");
    ASSERT_EQ(code, 200) << content.toStdString();
    const Record r = record();
    ASSERT_TRUE(r.exists);
    // The stored upload time has the 12-character shape of the answer's dateResponse, for example
    // 202612071030.
    EXPECT_EQ(r.data.size(), 12);
    EXPECT_FALSE(r.indexNull);
    // The stored index must be the one the XML answer carries as the index_incarcare attribute.
    EXPECT_TRUE(content.contains("index_incarcare=\"" + r.index + "\""));
    EXPECT_TRUE(r.errNull);

    const QJsonObject req = lastRequest(host());
    EXPECT_EQ(req.value("target").toString(), "/prod/FCTEL/rest/upload?standard=UBL&cif=" + kCif);
    EXPECT_EQ(naxtest::requestBody(req), invoiceXml().toUtf8());
    EXPECT_EQ(naxtest::requestHeader(req, "Content-Type"), "application/xml");
    EXPECT_EQ(naxtest::requestHeader(req, "Accept"), "application/xml");
    // Token mode authenticates with a bearer header, certificate mode with the client certificate
    // added in SetUp.
    if (api()) {
        EXPECT_EQ(naxtest::requestHeader(req, "Authorization"), "Bearer demo-access-token");
    } else {
        EXPECT_EQ(req.value("cert_serial").toString(), "0C03");
    }
}

TEST_P(EFacturaTest, UploadPathAndQueryFollowThePartner)
{
    // Three of the four partner combinations, each checked against the last request's path and
    // query.
    upload("test", true, true);
    EXPECT_EQ(lastRequest(host()).value("target").toString(),
              "/test/FCTEL/rest/upload?standard=UBL&cif=" + kCif + "&extern=DA");
    upload("test", true, false);
    EXPECT_EQ(lastRequest(host()).value("target").toString(),
              "/test/FCTEL/rest/uploadb2c?standard=UBL&cif=" + kCif + "&extern=DA");
    upload("test", false, false);
    EXPECT_EQ(lastRequest(host()).value("target").toString(),
              "/test/FCTEL/rest/uploadb2c?standard=UBL&cif=" + kCif);
}

// The sandbox checks the body against the schema the standard names, so an
// accepted upload and a valid answer mean the document went under its own.
TEST_P(EFacturaTest, CreditNoteIsValidatedAndUploadedUnderItsOwnStandard)
{
    struct Case {
        QString nr, root, validation, standard;
    };
    const QList<Case> cases = {
        {"1010", "CreditNote", "FCN", "CN"},
        {kNr, "Invoice", "FACT1", "UBL"},
    };
    // Validation goes to the token host in token mode and to the public host in certificate mode,
    // never to the certificate host.
    const char* validHost = api() ? naxtest::Sandbox::Token : naxtest::Sandbox::Public;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nr.toStdString());
        // Each document's date is read from the doc table, because the credit note 1010 need not
        // share kDoc's date.
        const QString date = db->scalar("select data_doc::text from doc where tip_doc = $1 and nr_doc = $2", {kTip, c.nr});
        const QDate day = QDate::fromString(date, Qt::ISODate);
        // Guards the premise: the generator must produce the expected root for each case, or the
        // standard checks below prove nothing.
        ASSERT_TRUE(db->scalar("select o_gen_xml_efactura($1, $2, $3)", {date, kTip, c.nr}).contains("<" + c.root));

        bool validat = false;
        QString err;
        if (api()) pa->Validare_xml_eFactApi("prod", day, kTip, c.nr, validat, err);
        else pa->Validare_xml_eFact("prod", day, kTip, c.nr, validat, err);
        EXPECT_TRUE(validat) << err.toStdString();
        // The validation path names FCN for a credit note and FACT1 for an invoice.
        EXPECT_EQ(lastRequest(validHost).value("target").toString(), "/prod/FCTEL/rest/validare/" + c.validation);

        // Uploads to "test" so that no anaf_e_fact row is written while the standard in the query
        // is checked.
        if (api()) pa->Upload_eFactApi("test", kCif, day, kTip, c.nr, false, true, code, text, content);
        else pa->Upload_eFact("test", kCif, day, kTip, c.nr, false, true, code, text, content);
        EXPECT_EQ(code, 200);
        EXPECT_TRUE(content.contains("index_incarcare=")) << content.toStdString();
        EXPECT_EQ(lastRequest(host()).value("target").toString(),
                  "/test/FCTEL/rest/upload?standard=" + c.standard + "&cif=" + kCif);
    }
}

// What decides the standard an upload names: the root's local name, behind
// whatever prolog the database's XML carries.
TEST(CreditNoteRoot, IsReadBehindAnyProlog)
{
    // Each pair holds an XML text and whether its root element is a credit note. A BOM, an XML
    // declaration, comments, processing instructions and a DOCTYPE are skipped, and a namespace
    // prefix such as ubl: is ignored. The name must match exactly, so CreditNoteX fails, and text
    // or a comment that mentions CreditNote does not count. A prolog with no element, or an empty
    // string, gives false.
    const QList<QPair<QString, bool>> cases = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CreditNote xmlns=\"urn:x\"><cbc:ID>1</cbc:ID></CreditNote>", true},
        {QString(QChar(0xFEFF)) + "<?xml version=\"1.0\"?><!-- <Invoice> --><?pi x?>\r\n <ubl:CreditNote xmlns:ubl=\"urn:x\"/>", true},
        {"<CreditNote>", true},
        {"<!DOCTYPE CreditNote>\n<CreditNote/>", true},
        {"<Invoice xmlns=\"urn:x\"><cbc:Note>CreditNote</cbc:Note></Invoice>", false},
        {"<!-- <CreditNote/> -->\n<Invoice/>", false},
        {"<CreditNoteX/>", false},
        {"<?xml version=\"1.0\"?>", false},
        {"CreditNote", false},
        {"", false},
    };
    for (const auto& [xml, credit] : cases) EXPECT_EQ(nax::anaf::isCreditNote(xml), credit) << xml.toStdString();
}

TEST_P(EFacturaTest, UploadRecordsRefusalsAndHttpFailuresInProdOnly)
{
    // refused with Errors: date and message, no index
    script(host(), "/prod/FCTEL/rest/upload", 200,
           "<?xml version=\"1.0\"?><header xmlns=\"" + kNs + "\" dateResponse=\"202612071030\" ExecutionStatus=\"1\">"
           "<Errors errorMessage=\"Fisierul transmis nu este valid.\"/></header>");
    // A 200 answer that carries Errors records the answer time and the message, and leaves the
    // index null.
    upload("prod");
    Record r = record();
    EXPECT_EQ(r.data, "202612071030");
    EXPECT_TRUE(r.indexNull);
    EXPECT_EQ(r.err, "Fisierul transmis nu este valid.");

    // an earlier state stays; the same row is overwritten
    db->exec("update anaf_e_fact set stare = 'nok'");
    script(host(), "/prod/FCTEL/rest/upload", 400, "{\"message\":\"x\"}", "application/json");
    upload("prod");
    EXPECT_EQ(code, 400);
    r = record();
    EXPECT_TRUE(r.dataNull);
    EXPECT_TRUE(r.indexNull);
    // An HTTP refusal clears the time and index and stores the status line and the body in
    // err_incarcare.
    EXPECT_EQ(r.err, "errHttpAnaf: StatusCode=400, StatusText=Bad Request, content={\"message\":\"x\"}");
    EXPECT_EQ(r.stare, "nok");
    // Still one row: the document key identifies it, so a second upload updates it rather than
    // inserting.
    EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact where nr_doc = $1", {kNr}), "1");

    // any other segment than exactly "prod" writes nothing
    db->exec("delete from anaf_e_fact where nr_doc = $1", {kNr});
    for (const QString env : {"test", "Prod"}) {
        // The sandbox accepts the "Prod" segment only after it is listed among its environments;
        // the call then succeeds with 200 yet records nothing, because only the exact segment
        // "prod" is recorded.
        if (env == "Prod") sb->setState(QJsonObject{{"environments", QJsonArray{"prod", "test", "Prod"}}});
        upload(env);
        EXPECT_EQ(code, 200) << env.toStdString();
        EXPECT_FALSE(record().exists) << env.toStdString();
    }
}

TEST_P(EFacturaTest, UploadStatus500RaisesTheStatusLineAndRecordsNothing)
{
    script(host(), "/prod/FCTEL/rest/upload", 503, "busy");
    // Reset so the check below shows that the raised error left code untouched.
    code = -7;
    // the status line behind the operation's name, with what the authority said;
    // whether it took the invoice is not known
    const QString unknown =
        " Nu se stie daca ANAF a preluat factura: verificati in SPV inainte de a o transmite din nou.";
    // A 5xx status raises instead of returning, and every message ends with the same warning.
    EXPECT_EQ(errorOf([&] { upload("prod"); }), QString(api() ? "(Upload_eFactApi)" : "(Upload_eFact)")
                                                    + " HTTP/1.1 503 Service Unavailable. Raspuns ANAF: busy" + unknown);
    // The outputs stay as they were: code keeps -7 and text and content stay empty.
    EXPECT_EQ(code, -7);
    EXPECT_TRUE(text.isEmpty() && content.isEmpty());
    EXPECT_FALSE(record().exists);

    // a long answer is quoted by its start only
    const QString page = "<html>" + QString(1000, 'x') + "</html>";
    script(host(), "/prod/FCTEL/rest/upload", 500, page, "text/html");
    EXPECT_EQ(errorOf([&] { upload("prod"); }), QString(api() ? "(Upload_eFactApi)" : "(Upload_eFact)")
                                                    + " HTTP/1.1 500 Internal Server Error. Raspuns ANAF: "
                                                    + page.left(300) + "... (1013 caractere in total)" + unknown);
}

TEST_P(EFacturaTest, Upload403And429)
{
    for (const int status : {403, 429}) {
        for (const QString env : {"prod", "test"}) {
            SCOPED_TRACE(QString("%1 %2").arg(status).arg(env).toStdString());
            script(host(), "/" + env + "/FCTEL/rest/upload", status, "{\"error\":\"e\"}", "application/json");
            code = -7;
            const QString err = errorOf([&] { upload(env); });
            // The two modes split here: certificate mode returns 403 and 429 as status codes,
            // token mode raises a message of its own for each.
            if (!api()) {
                // certificate mode: an ordinary status, returned; the call limit took nothing and
                // is recorded nowhere, any other refusal in "prod" on the invoice
                EXPECT_EQ(err, "<no error>");
                EXPECT_EQ(code, status);
                // Only a 403 in "prod" leaves a row; a 429 or any status in "test" leaves none.
                // The delete resets for the next pass.
                EXPECT_EQ(record().exists, status == 403 && env == "prod");
                db->exec("delete from anaf_e_fact where nr_doc = $1", {kNr});
                continue;
            }
            EXPECT_EQ(err, status == 403
                               ? QString("(Upload_eFactApi) Eroare : Apelul nu a fost autorizat de catre ANAF")
                               : QString("(Upload_eFactApi) Eroare : S-a depasit limita maxima de 100 de apeluri pe "
                                         "minut, stabilita de catre ANAF. Reluati transmiterea."));
            // Token mode raises, but it still writes code, text and content before it does.
            EXPECT_EQ(code, status);
            EXPECT_FALSE(text.isEmpty());
            EXPECT_EQ(content, "{\"error\":\"e\"}");
            EXPECT_FALSE(record().exists);
        }
    }
}

TEST_F(AnafTest, UploadTokenModeWithoutGrantSendsNothing)
{
    // This user has no grant for the eFact service, so the token-mode call must fail before
    // anything is sent.
    dm->glUser = "OPER2";
    int code = -7;
    QString text = "x", content = "y";
    EXPECT_EQ(errorOf([&] {
                  pa->Upload_eFactApi("prod", kCif, kDoc, kTip, kNr, false, true, code, text, content);
              }),
              "Userul \"OPER2\", nu are drepturi de acces la serviciul = \"eFact\" (tabela oauth2_client_serviciu_em)");
    EXPECT_EQ(code, -7);
    EXPECT_TRUE(text.isEmpty() && content.isEmpty());
    // Not one request reached any sandbox host.
    EXPECT_TRUE(sb->requests().isEmpty());
}

// ---------------------------------------------------------------- state

TEST_P(EFacturaTest, StateIsStoredInProd)
{
    // Seeds a row with upload index 5001. The state query sends this index, and the last checks in
    // this test expect the row's other columns to stay unchanged.
    uploadRecord(kDoc.toString(Qt::ISODate), kTip, kNr, "5001");
    const QString path = "/prod/FCTEL/rest/stareMesaj";
    // Successive answers overwrite the stored state, so each pass checks the value its own answer
    // carried.
    for (const QString st : {"in prelucrare", "nok", "ok"}) {
        script(host(), path, 200, "<?xml version=\"1.0\"?><header xmlns=\"x\" stare=\"" + st + "\"/>");
        stare("prod");
        EXPECT_EQ(code, 200);
        EXPECT_EQ(record().stare, st);
    }
    const QJsonObject req = lastRequest(host());
    EXPECT_EQ(req.value("target").toString(), path + "?id_incarcare=5001");
    EXPECT_TRUE(naxtest::requestBody(req).isEmpty());
    // A state query is a GET with no body, so it sends no Content-Type header.
    EXPECT_TRUE(naxtest::requestHeader(req, "Content-Type").isNull());
    if (api()) {
        EXPECT_EQ(naxtest::requestHeader(req, "Accept"), "application/xml");
    } else {
        EXPECT_TRUE(naxtest::requestHeader(req, "User-Agent").isNull());
    }

    // an answer without stare: a final state stays in both modes; otherwise the
    // token mode keeps the authority's message, the certificate mode the state it had
    const QString refusal = "<header xmlns=\"x\"><Errors errorMessage=\"Limita zilnica atinsa\"/></header>";
    // First pass: the stored state is the final "ok", so it stays. The refusal text is reported
    // through LastStareNotStored instead.
    script(host(), path, 200, refusal);
    stare("prod");
    EXPECT_EQ(record().stare, "ok");
    EXPECT_EQ(pa->LastStareNotStored(), "ANAF a refuzat cererea: Limita zilnica atinsa");
    // Second pass, from a non-final state: token mode stores the refusal message as the state,
    // certificate mode keeps "in prelucrare" and reports the text instead.
    db->exec("update anaf_e_fact set stare = 'in prelucrare'");
    script(host(), path, 200, refusal);
    stare("prod");
    const Record r = record();
    EXPECT_EQ(r.stare, api() ? "Limita zilnica atinsa" : "in prelucrare");
    EXPECT_EQ(pa->LastStareNotStored().isEmpty(), api());
    EXPECT_EQ(r.index, "5001");  // nothing else of the record changes
    EXPECT_EQ(r.data, "202501011200");

    // not in prod: returned, not stored
    db->exec("update anaf_e_fact set stare = 'x'");
    // Answers outside "prod" are returned in content but never written to the row.
    script(host(), "/test/FCTEL/rest/stareMesaj", 200, "<header stare=\"ok\"/>");
    stare("test");
    EXPECT_EQ(content, "<header stare=\"ok\"/>");
    EXPECT_EQ(record().stare, "x");
}

TEST_P(EFacturaTest, StateRefusesMissingRecordOrIndexAndBadXml)
{
    const QString p = api() ? "(GetStare_eFactApi)" : "(GetStare_eFact)";
    // With no row at all the call fails at once.
    EXPECT_EQ(errorOf([&] { stare("prod"); }), p + " Factura netransmisa la ANAF. ");
    // The row exists but has no upload index, so there is nothing to query; the next check shows
    // no request is sent in either case.
    db->exec("insert into anaf_e_fact (data_doc, tip_doc, nr_doc, err_incarcare) values ($1, $2, $3, 'refuzat')",
             {kDoc.toString(Qt::ISODate), kTip, kNr});
    EXPECT_EQ(errorOf([&] { stare("prod"); }), p + " IndexIncarcare este necompletat.");
    EXPECT_TRUE(sb->requests().isEmpty());

    db->exec("update anaf_e_fact set index_incarcare = '5001', stare = 'in prelucrare'");
    // The trailing text makes the answer malformed XML. The error quotes it, code still shows 200,
    // and the stored state does not move.
    script(host(), "/prod/FCTEL/rest/stareMesaj", 200, "<header stare=\"ok\"/><trailing");
    const QString err = errorOf([&] { stare("prod"); });
    EXPECT_TRUE(err.startsWith(p + " Eroare XML: ")) << err.toStdString();
    EXPECT_TRUE(err.endsWith(". Raspuns ANAF: <header stare=\"ok\"/><trailing")) << err.toStdString();
    EXPECT_EQ(code, 200);
    EXPECT_EQ(record().stare, "in prelucrare");
}

TEST_P(EFacturaTest, StateStatusesByMode)
{
    uploadRecord(kDoc.toString(Qt::ISODate), kTip, kNr, "5001", "in prelucrare");
    const QString path = "/prod/FCTEL/rest/stareMesaj";
    // 503 raises in token mode, leaving code at -7; certificate mode returns the status without
    // raising.
    script(host(), path, 503, "busy");
    const QString err = errorOf([&] { stare("prod"); });
    if (api()) {
        EXPECT_EQ(err, "(GetStare_eFactApi) HTTP/1.1 503 Service Unavailable. Raspuns ANAF: busy");
        EXPECT_EQ(code, -7);
    } else {
        EXPECT_EQ(err, "<no error>");
        EXPECT_EQ(code, 503);
    }
    script(host(), path, 403, "no");
    const QString e403 = errorOf([&] { stare("prod"); });
    script(host(), path, 429, "no");
    const QString e429 = errorOf([&] { stare("prod"); });
    if (api()) {
        EXPECT_EQ(e403, "(GetStare_eFactApi) Eroare : Apelul nu a fost autorizat de catre ANAF.");
        EXPECT_EQ(e429, "(GetStare_eFactApi) Eroare : S-a depasit limita maxima de 100 de apeluri pe minut, "
                        "stabilita de catre ANAF. Reluati preluarea starii.");
    } else {
        EXPECT_EQ(e403, "<no error>");
        EXPECT_EQ(e429, "<no error>");
    }
    // The last call answered 429: token mode sets code before raising, certificate mode returns
    // it, so both read 429.
    EXPECT_EQ(code, 429);
    // No failed status changes the stored state.
    EXPECT_EQ(record().stare, "in prelucrare");
}

// ---------------------------------------------------------------- validation

TEST_P(EFacturaTest, ValidationReadsTheMemberStareOfTheJsonAnswer)
{
    const char* h = api() ? naxtest::Sandbox::Token : naxtest::Sandbox::Public;
    const QString path = "/prod/FCTEL/rest/validare/FACT1";
    const QString p = api() ? "(Validare_xml_eFactApi)" : "(Validare_xml_eFact)";
    // The nok case must carry its full JSON answer into err.
    const QString nok = "{\"stare\":\"nok\",\"Messages\":[{\"message\":\"E: x\"}]}";
    const QString html = "<!DOCTYPE html><html><body>Sistem in mentenanta</body></html>";
    struct Case {
        QString answer;
        bool valid;
        QString err;  // when not valid
    };
    // Only a complete JSON object whose stare member is exactly "ok" passes, whatever the member
    // order or whitespace. "okay", an empty body, HTML and a truncated object fail, and each gives
    // its own error text.
    const QList<Case> cases = {
        {"{\"stare\":\"ok\",\"trace_id\":\"1\"}", true, {}},
        {"{\n  \"stare\" : \"ok\",\n  \"trace_id\" : \"1\"\n}", true, {}},
        {"{\"trace_id\":\"1\",\"stare\":\"ok\"}", true, {}},
        {nok, false, p + " EROARE la validare: " + nok},
        {"{\"stare\":\"okay\"}", false, p + " EROARE la validare: {\"stare\":\"okay\"}"},
        {"", false, p + " EROARE la validare: Raspunsul ANAF este gol."},
        {html, false, p + " EROARE la validare: Raspuns ANAF: " + html},
        // cut short: no JSON, whatever its first characters say
        {"{\"stare\":\"ok\"", false, p + " EROARE la validare: Raspuns ANAF: {\"stare\":\"ok\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        script(h, path, 200, c.answer, "application/json");
        // Starts at the opposite of the expected result and err at a stale text, so each call must
        // write both; a valid answer clears err.
        bool validat = !c.valid;
        QString err = "stale";
        if (api()) pa->Validare_xml_eFactApi("prod", kDoc, kTip, kNr, validat, err);
        else pa->Validare_xml_eFact("prod", kDoc, kTip, kNr, validat, err);
        EXPECT_EQ(validat, c.valid);
        EXPECT_EQ(err, c.valid ? QString() : c.err);
    }
    const QJsonObject req = lastRequest(h);
    EXPECT_EQ(req.value("target").toString(), path);
    EXPECT_EQ(naxtest::requestBody(req), invoiceXml().toUtf8());
    EXPECT_EQ(naxtest::requestHeader(req, "Content-Type"), "text/plain");
    if (api()) {
        EXPECT_EQ(naxtest::requestHeader(req, "Accept"), "application/json");
        EXPECT_EQ(naxtest::requestHeader(req, "Authorization"), "Bearer demo-access-token");
    } else {
        // Certificate-mode validation goes to the public host without a client certificate; the
        // certificate host sees nothing.
        EXPECT_TRUE(requests(naxtest::Sandbox::Cert).isEmpty());
        EXPECT_FALSE(req.value("client_cert").isObject());
    }

    script(h, path, 503, "busy", "text/plain");
    bool validat = true;
    QString err;
    const QString e = api() ? errorOf([&] { pa->Validare_xml_eFactApi("prod", kDoc, kTip, kNr, validat, err); })
                            : errorOf([&] { pa->Validare_xml_eFact("prod", kDoc, kTip, kNr, validat, err); });
    // Even when the call raises, validat ends up false.
    EXPECT_FALSE(validat);
    if (api()) {
        EXPECT_EQ(e, "(Validare_xml_eFactApi) HTTP/1.1 503 Service Unavailable. Raspuns ANAF: busy");
    } else {
        EXPECT_EQ(e, "<no error>");
        EXPECT_EQ(err, p + " EROARE HttpAnaf la validare: StatusCode=503, statusText=Service Unavailable, content=busy");
    }
}

// ---------------------------------------------------------------- reply messages

TEST_P(EFacturaTest, ReplyMessageSendsTheDatabasesXmlAndRecordsNothing)
{
    // Counts the rows first so the end of the test can show that neither answer added a row.
    const QString before = db->scalar("select count(*) from anaf_e_fact");
    const QString msg = QString::fromUtf8("Factura a fost primită, mulțumim");
    // Both a 200 and a 400 come back as a plain status with the body, and neither raises.
    for (const int status : {200, 400}) {
        script(host(), "/prod/FCTEL/rest/upload", status, "<header/>");
        if (api()) pa->Upload_eFactTrimiteMesajApi("prod", kCif, "5001", msg, code, text, content);
        else pa->Upload_eFactTrimiteMesaj("prod", kCif, "5001", msg, code, text, content);
        EXPECT_EQ(code, status);
        EXPECT_EQ(content, "<header/>");
    }
    const QJsonObject req = lastRequest(host());
    // A reply goes through the same upload endpoint with standard RASP, and its body comes from
    // the database's message generator.
    EXPECT_EQ(req.value("target").toString(), "/prod/FCTEL/rest/upload?standard=RASP&cif=" + kCif);
    EXPECT_EQ(naxtest::requestBody(req),
              db->scalar("select o_gen_xml_efact_trimite_mesaj($1, $2)", {"5001", msg}).toUtf8());
    EXPECT_EQ(naxtest::requestHeader(req, "Content-Type"), "application/xml");
    EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact"), before);
}

// ---------------------------------------------------------------- upload record

TEST_F(AnafTest, UpsertWritesTheThreeColumnsAndEmptyAsNull)
{
    const QDate d(2026, 1, 5);
    // First call: empty err becomes null while the date and index are stored.
    pa->Anaf_eFact_upsert(d, "FactCI", "U1", "202601051200", "777", "");
    // Sets a state and state time, so the second call can show that it leaves both alone.
    db->exec("update anaf_e_fact set stare = 'ok', data_stare = now() where nr_doc = 'U1'");
    // Second call: empty date and index become null and the error is stored, all on the same row.
    pa->Anaf_eFact_upsert(d, "FactCI", "U1", "", "", "eroare");
    EXPECT_EQ(db->scalar("select count(*) from anaf_e_fact where nr_doc = 'U1'"), "1");
    EXPECT_EQ(db->scalar("select concat_ws('|', data_incarcare is null, index_incarcare is null, err_incarcare, stare, "
                         "data_stare is not null) from anaf_e_fact where nr_doc = 'U1'"),
              "t|t|eroare|ok|t");
}
