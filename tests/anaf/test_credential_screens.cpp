// The credential, renewal and certificate-list screens, offscreen, against
// PostgreSQL and the sandbox: buttons are pressed, then the memo lines, the
// boxes, the shell and the database are checked.

#include "oauth_fixture.h"

#include "fake_ui.h"
#include "nax_grid.h"
#include "u_fCertifDigitale.h"
#include "u_fCredentialeApi.h"
#include "u_fCredentialeApiRefresh.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QToolButton>
#include <QTest>
#include <QUrl>

#include <functional>

namespace {

// Messages the credential screens are expected to show, compared line by line with the memo.
const QString kGenerated = "Token generat. Testati token-ul apasand butonul \"Testeaza Token\"";
const QString kTested = "Token testat cu succes. Apasati butonul \"Salveaza Token\"";
const QString kSaved = "Credentialele au fost adaugate.";
const QString kActive = "Asigurati-va ca aveti token-ul activ.";
const QString kNewToken = "S-a obtinut un nou Token de la ANAF";
const QString kExists2 = "In cazul in care aveti un certificat digital nou si doriti sa stergeti token-ul API existent "
                         "(asociat cu certificatul digital vechi), trebuie sa luati legatura cu NAX.";
// Help address the screens must open: the host set through NAX_HELP_HOST in SetUp, followed by the
// page name, percent-encoded.
const QString kHelpUrl = "https://help.example.test/help_nax/"
                         "Instructiuni%20obtinere%20acces%20token%20Oauth%20%E2%80%93%20API%20ANAF.html";

// Returns an empty list for a missing memo or an empty one-block memo, where split would give
// {""}. Otherwise returns the memo's text split into lines on '\n'.
QStringList memoLines(QWidget* screen, const char* name = "Memo1")
{
    auto* m = screen->findChild<QPlainTextEdit*>(name);
    if (!m || (m->toPlainText().isEmpty() && m->document()->blockCount() <= 1)) return {};
    return m->toPlainText().split('\n');
}

}  // namespace

// Screen tests on top of the OAuth fixture. A FakeUi records the errors, messages and shell opens
// that the screens would otherwise show.
class ScreenTest : public OAuthTest {
protected:
    std::unique_ptr<naxtest::FakeUi> fake;

    void SetUp() override
    {
        OAuthTest::SetUp();
        // The variable must be set before the settings are reloaded, so the screens build their
        // help address on the test host.
        qputenv("NAX_HELP_HOST", "help.example.test");
        nax::reloadSettings();
        fake = std::make_unique<naxtest::FakeUi>();
    }
    void TearDown() override
    {
        // Torn down in the reverse order of SetUp: the fake UI goes before the databases and
        // connections.
        fake.reset();
        OAuthTest::TearDown();
    }

    template <typename W>
    static QPushButton* button(W& w, const char* name)
    {
        // The template keyword is needed because findChild is a member template called on a
        // dependent type. A missing button is reported by name.
        auto* b = w.template findChild<QPushButton*>(name);
        EXPECT_NE(b, nullptr) << name;
        return b;
    }
    // "GTS": which of Genereaza, Testeaza, Salveaza are enabled ("-" for a disabled one)
    static QString steps(TfCredentialeApi& w)
    {
        // For example, "-T-" means only Testeaza is enabled, and "---" means all three steps are
        // closed.
        return QString(button(w, "ButtonGenToken")->isEnabled() ? "G" : "-")
               + (button(w, "ButtonTestToken")->isEnabled() ? "T" : "-")
               + (button(w, "ButtonSalveaza")->isEnabled() ? "S" : "-");
    }
    // Clicks a label found by object name. The ASSERT inside this void helper ends only the
    // helper, not the test.
    static void clickLabel(QWidget& w, const char* name)
    {
        auto* l = w.findChild<QLabel*>(name);
        ASSERT_NE(l, nullptr);
        QTest::mouseClick(l, Qt::LeftButton);
    }
};

// ---------------------------------------------------------------- credential screen

TEST_F(ScreenTest, FirstPairWalksTheStepsAndIsSavedForTheOperator)
{
    // The company database starts with no client record, and the authorize request gets its
    // certificate.
    noCredentials();
    certificateForAuthorize();
    TfCredentialeApi w;
    w.show();
    // With no record only Genereaza is enabled, and the client id box and the explanation label
    // stay hidden.
    EXPECT_EQ(steps(w), "G--");
    EXPECT_TRUE(memoLines(&w).isEmpty());
    EXPECT_FALSE(w.findChild<QLineEdit*>("LabeledEditClientID")->isVisible());
    EXPECT_FALSE(w.findChild<QLabel*>("LabelExplicatii")->isVisible());

    button(w, "ButtonGenToken")->click();
    EXPECT_EQ(steps(w), "-T-");
    EXPECT_EQ(memoLines(&w), QStringList({kGenerated}));
    // from the first generation on the general-purpose client waits 30 s, the token host's 60 s
    EXPECT_EQ(pa->RESTClient1->connectTimeout, 30000);
    EXPECT_EQ(pa->RESTClient1->readTimeout, 30000);
    EXPECT_EQ(pa->RESTClientAnaf->connectTimeout, 60000);
    EXPECT_EQ(pa->RESTClientAnaf->readTimeout, 60000);

    button(w, "ButtonTestToken")->click();
    EXPECT_EQ(steps(w), "--S");
    // A successful test enables only Salveaza and writes no row.
    EXPECT_EQ(count("oauth2_client"), 0);

    button(w, "ButtonSalveaza")->click();
    EXPECT_EQ(steps(w), "---");
    EXPECT_EQ(memoLines(&w), QStringList({kGenerated, kTested, kSaved}));
    EXPECT_TRUE(fake->errors.isEmpty()) << qPrintable(fake->errors.join("|"));

    // Saving writes the sandbox client with the current operator as issuer, one eFact service row
    // and one grant row.
    EXPECT_EQ(db->column("select cid || '/' || emitent from oauth2_client"), QStringList({kClientId + "/NAX"}));
    EXPECT_TRUE(db->scalar("select cs from oauth2_client") == kClientSecret);
    // Both tokens are stored, each longer than 20 characters, and they differ from each other.
    EXPECT_EQ(db->scalar("select count(*) from oauth2_client where length(at) > 20 and length(rt) > 20 and at <> rt"), "1");
    EXPECT_EQ(db->column("select cid || '/' || serviciu from oauth2_client_serviciu"), QStringList({kClientId + "/eFact"}));
    EXPECT_EQ(db->column("select emitent || '/' || serviciu || '/' || cid from oauth2_client_serviciu_em"),
              QStringList({"NAX/eFact/" + kClientId}));

    // the next start: the operator has an e-invoicing grant, and its token is accepted
    dm->dsOauth2Emitent->close();
    // The grant dataset is opened the way a new start opens it, with the operator and service as
    // parameters. It must find the new grant before the stored token is tested.
    dm->dsOauth2Emitent->setParam("pEmitent", dm->glUser);
    dm->dsOauth2Emitent->setParam("pServiciu", "eFact");
    dm->dsOauth2Emitent->open();
    EXPECT_FALSE(dm->dsOauth2Emitent->isEmpty());
    dm->dsOauth2Emitent->close();
    EXPECT_EQ(errorOf([&] { pa->TestOAuthAnaf("eFact"); }), "<no error>");

    // a second showing: the steps never run again
    w.close();
    // With a record present, a new showing keeps every step disabled and shows the notice that a
    // token exists.
    w.show();
    EXPECT_EQ(steps(w), "---");
    EXPECT_EQ(memoLines(&w), QStringList({"Exista token API.", kExists2}));
}

TEST_F(ScreenTest, AnyClientRecordDisablesTheSteps)
{
    // OPER2 does not own the demo record, yet all steps stay closed: any client record is enough.
    dm->glUser = "OPER2";  // the demo record belongs to NAX
    TfCredentialeApi w;
    w.show();
    EXPECT_EQ(steps(w), "---");
    EXPECT_EQ(memoLines(&w), QStringList({"Exista token API.", kExists2}));
    EXPECT_TRUE(fake->errors.isEmpty());
}

TEST_F(ScreenTest, FailedGenerationLogsShowsAndStoresNothing)
{
    noCredentials();
    certificateForAuthorize();
    // Only the path is taken from the callback address, because the 404 is scripted on the
    // callback host.
    const QString cbPath = QUrl(sb->callbackUrl()).path();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString message;
    };
    // Each case scripts one failure at a different stage of generation. The message that follows
    // must appear once in the memo, followed by kActive, and once as an error box.
    const Case cases[] = {
        {"callback page missing",
         [&] { script(naxtest::Sandbox::Callback, cbPath, 404, "pagina lipsa", "text/plain"); },
         "(GenerareTokenAnaf) - EROARE - Nu functioneaza CallBack URL. Status Code = 404, content = pagina lipsa"},
        {"code refused",
         [&] { script(naxtest::Sandbox::Auth, "/anaf-oauth2/v1/authorize", 403, "{\"error\":\"access_denied\"}",
                      "application/json"); },
         "(GenerareTokenAnaf) - EROARE obtinere cod autorizare. Status Code = 403, content = {\"error\":\"access_denied\"}"},
        {"token endpoint 400",
         [&] { script(naxtest::Sandbox::Auth, "/anaf-oauth2/v1/token", 400, "{\"error\":\"invalid_grant\"}",
                      "application/json"); },
         "(GenerareTokenAnaf) - EROARE obtinere AccessToken si RefreshToken. Status Code = 400, content = "
         "{\"error\":\"invalid_grant\"}"},
        {"answer not JSON",
         [&] { script(naxtest::Sandbox::Auth, "/anaf-oauth2/v1/token", 200, "<p>eroare</p>", "application/json"); },
         "(GenerareTokenAnaf) - EROARE - In raspunsul ANAF nu s-a gasit AccessToken."},
    };
    TfCredentialeApi w;
    w.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sandbox, the fake UI and the memo are reset for each case, so neither messages nor
        // scripts carry over from the previous one.
        sb->reset();
        fake->clear();
        button(w, "ButtonClearMemo")->click();
        c.arrange();
        button(w, "ButtonGenToken")->click();
        EXPECT_EQ(memoLines(&w), QStringList({c.message, kActive}));
        EXPECT_EQ(fake->errors, QStringList({c.message}));
        // After a failure Genereaza is enabled again, so the operator can retry.
        EXPECT_EQ(steps(w), "G--");
    }
    // an unreachable callback service
    sb->reset();
    fake->clear();
    central->exec("update oauth2_api_anaf_nax set cbu = 'https://127.0.0.1:9/callback'");
    w.close();
    w.show();
    button(w, "ButtonGenToken")->click();
    ASSERT_EQ(fake->errors.size(), 1);
    // Only the start of the message is compared; the rest carries the network failure.
    EXPECT_TRUE(fake->errors[0].startsWith("Cererea catre server a esuat: ")) << qPrintable(fake->errors[0]);
    EXPECT_EQ(memoLines(&w), QStringList({fake->errors[0], kActive}));
    EXPECT_EQ(steps(w), "G--");

    // an empty code: nothing at all happens
    central->exec("update oauth2_api_anaf_nax set cbu = $1", {sb->callbackUrl()});
    w.close();
    w.show();
    fake->clear();
    // The sandbox's next authorization code is empty. Pressing Genereaza then changes nothing:
    // there is no memo line, no box, and the steps stay as they were.
    sb->setState(QJsonObject{{"oauth_next_codes", QJsonArray{""}}});
    button(w, "ButtonGenToken")->click();
    EXPECT_TRUE(memoLines(&w).isEmpty());
    EXPECT_TRUE(fake->errors.isEmpty());
    EXPECT_EQ(steps(w), "G--");

    // No failed generation left a row in any of the three credential tables.
    EXPECT_EQ(count("oauth2_client") + count("oauth2_client_serviciu") + count("oauth2_client_serviciu_em"), 0);
}

TEST_F(ScreenTest, RefusedTestCanBeRepeated)
{
    noCredentials();
    certificateForAuthorize();
    TfCredentialeApi w;
    w.show();
    button(w, "ButtonGenToken")->click();
    // a refusal that echoes the token it was sent shows it masked
    script(naxtest::Sandbox::Token, "/TestOauth/jaxrs/hello", 401,
           "{\"error\":\"invalid_token\",\"error_description\":\"Bearer eyJhbGci.eyJzdWIi.c2ln refused\"}",
           "application/json");
    button(w, "ButtonTestToken")->click();
    EXPECT_EQ(memoLines(&w).last(), "EROARE testare token. Status Code = 401, content = "
                                    "{\"error\":\"invalid_token\",\"error_description\":\"Bearer *** refused\"}");
    // After a refused test Testeaza stays enabled, so the test can be repeated.
    EXPECT_EQ(steps(w), "-T-");

    // the test sends the pair just obtained, not the stored demo token
    button(w, "ButtonTestToken")->click();
    EXPECT_EQ(steps(w), "--S");
    // The last token-host request carried a bearer token longer than the prefix, so the new pair
    // was sent.
    const QString auth = requestHeader(lastRequest(naxtest::Sandbox::Token), "Authorization");
    EXPECT_TRUE(auth.startsWith("Bearer ") && auth.size() > 30);
    EXPECT_TRUE(fake->errors.isEmpty());
}

TEST_F(ScreenTest, FailureWhileSavingLeavesNoCredentialRows)
{
    noCredentials();
    certificateForAuthorize();
    // A trigger that raises an error on insert into the grant table, the last of the three rows
    // saved.
    adminSql("create function refuza_grant() returns trigger language plpgsql as "
             "$$ begin raise exception 'grant refuzat de test'; end $$");
    adminSql("create trigger refuza_grant before insert on oauth2_client_serviciu_em "
             "for each row execute function refuza_grant()");
    TfCredentialeApi w;
    w.show();
    button(w, "ButtonGenToken")->click();
    button(w, "ButtonTestToken")->click();
    button(w, "ButtonSalveaza")->click();
    ASSERT_EQ(fake->errors.size(), 1);
    EXPECT_TRUE(fake->errors[0].contains("grant refuzat de test")) << qPrintable(fake->errors[0]);
    // Even though the client and service rows come first, none of the three rows stays after the
    // failure, and Salveaza stays enabled.
    EXPECT_EQ(count("oauth2_client") + count("oauth2_client_serviciu") + count("oauth2_client_serviciu_em"), 0);
    EXPECT_EQ(steps(w), "--S");

    // the screen stays usable: once the cause is gone the same pair is saved
    adminSql("drop trigger refuza_grant on oauth2_client_serviciu_em");
    // Pressed again without a new generation, the same pair is saved: three rows, and all steps
    // closed.
    button(w, "ButtonSalveaza")->click();
    EXPECT_EQ(memoLines(&w).last(), kSaved);
    EXPECT_EQ(count("oauth2_client") + count("oauth2_client_serviciu") + count("oauth2_client_serviciu_em"), 3);
    EXPECT_EQ(steps(w), "---");
}

TEST_F(ScreenTest, HelpOpensTheEncodedAddressInTheBrowser)
{
    TfCredentialeApi w;
    w.show();
    clickLabel(w, "LabelHelp");
    TfCredentialeApiRefresh r;
    r.show();
    clickLabel(r, "Label1");
    // Each screen's help label opens the same encoded address once, in normal show mode.
    ASSERT_EQ(fake->shellOpens.size(), 2);
    for (const auto& o : fake->shellOpens) {
        EXPECT_EQ(o.target, kHelpUrl);
        EXPECT_EQ(o.mode, nax::ui::ShowMode::Normal);
    }
}

// ---------------------------------------------------------------- renewal screen

TEST_F(ScreenTest, RenewalChoicesAndTheirTexts)
{
    TfCredentialeApiRefresh r;
    r.show();
    auto* cu = r.findChild<QRadioButton*>("RadioButtonCuCertificatDigital");
    auto* fara = r.findChild<QRadioButton*>("RadioButtonFaraCertificatDigital");
    auto* memoCu = r.findChild<QPlainTextEdit*>("MemoCuCertificat");
    auto* memoFara = r.findChild<QPlainTextEdit*>("MemoFaraCertificat");
    // The choice without a certificate is checked by default, and each memo is enabled only while
    // its own radio button is checked.
    EXPECT_TRUE(fara->isChecked());
    EXPECT_TRUE(memoFara->isEnabled());
    EXPECT_FALSE(memoCu->isEnabled());
    EXPECT_EQ(memoLines(&r, "MemoCuCertificat"),
              QStringList({"Obtine AccessToken si RefreshToken de la  ANAF cu prezentare certificat digital folosind "
                           "ClientId si ClientSecret. ",
                           "AccessToken valabil 90 zile, RefreshToken valabil 365 zile."}));
    EXPECT_EQ(memoLines(&r, "MemoFaraCertificat"),
              QStringList({"Obtine AccessToken de la ANAF fara prezentare certificat digital, folosind refresh token.  ",
                           "AccessToken valabil 90 de zile."}));
    QTest::mouseClick(cu, Qt::LeftButton);
    EXPECT_TRUE(cu->isChecked());
    EXPECT_TRUE(memoCu->isEnabled());
    EXPECT_FALSE(memoFara->isEnabled());
    r.close();
    r.show();
    // Closing and showing the screen again keeps the last choice.
    EXPECT_TRUE(cu->isChecked());  // the choice survives a showing
    QTest::mouseClick(fara, Qt::LeftButton);
    EXPECT_TRUE(memoFara->isEnabled());
    EXPECT_FALSE(memoCu->isEnabled());
}

TEST_F(ScreenTest, RenewalWithAndWithoutCertificateReplacesBothTokens)
{
    certificateForAuthorize();
    // The demo record is renamed to the sandbox client, so the sandbox accepts its secret and
    // stored tokens.
    sandboxClientRecord();
    const QString demoAt = storedAt(), demoRt = storedRt();
    TfCredentialeApiRefresh r;
    r.show();
    QTest::mouseClick(r.findChild<QRadioButton*>("RadioButtonCuCertificatDigital"), Qt::LeftButton);
    button(r, "ButtonObtineToken")->click();
    EXPECT_EQ(memoLines(&r), QStringList({kNewToken}));
    // Renewal with a certificate replaces both stored tokens with new non-empty values.
    const QString at1 = storedAt(), rt1 = storedRt();
    EXPECT_TRUE(at1 != demoAt && rt1 != demoRt && !at1.isEmpty() && !rt1.isEmpty());

    QTest::mouseClick(r.findChild<QRadioButton*>("RadioButtonFaraCertificatDigital"), Qt::LeftButton);
    button(r, "ButtonObtineToken")->click();
    EXPECT_EQ(memoLines(&r), QStringList({kNewToken, kNewToken}));
    // Renewal without a certificate, using the refresh token, also replaces both tokens again. No
    // box appears, and the new token passes TestOAuthAnaf.
    const QString at2 = storedAt(), rt2 = storedRt();
    EXPECT_TRUE(at2 != at1 && rt2 != rt1 && !at2.isEmpty() && !rt2.isEmpty());
    EXPECT_TRUE(fake->messages.isEmpty() && fake->errors.isEmpty());
    EXPECT_EQ(errorOf([&] { pa->TestOAuthAnaf("eFact"); }), "<no error>");
}

TEST_F(ScreenTest, RenewalFailuresShowTheirLines)
{
    TfCredentialeApiRefresh r;
    r.show();
    const QString box = "Eroare!!! Vezi detalii in \"Raspuns\"";

    // refused refresh: the memo is cleared, then status, reason and body
    sandboxClientRecord();  // the demo refresh token is unknown to the sandbox
    button(r, "Button1")->click();
    // A stray line, to prove that the renewal clears the memo before writing status, reason and
    // body.
    r.findChild<QPlainTextEdit*>("Memo1")->appendPlainText("de sters");
    button(r, "ButtonObtineToken")->click();
    QStringList lines = memoLines(&r);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "StatusCode=400");
    EXPECT_EQ(lines[1], "StatusText=Bad Request");
    EXPECT_TRUE(lines[2].contains("invalid_grant"));
    // Any failed renewal shows one box pointing to the "Raspuns" memo.
    EXPECT_EQ(fake->messages, QStringList({box}));

    // a refusal that echoes the refresh token it was sent shows it masked
    fake->clear();
    script(naxtest::Sandbox::Auth, "/anaf-oauth2/v1/token", 400,
           "{\"error\":\"invalid_grant\",\"refresh_token\":\"rt-secret-123\"}", "application/json");
    button(r, "ButtonObtineToken")->click();
    lines = memoLines(&r);
    ASSERT_EQ(lines.size(), 3);
    // The echoed refresh token appears masked in the body line.
    EXPECT_EQ(lines[2], "{\"error\":\"invalid_grant\",\"refresh_token\":\"***\"}");

    // an operator without a grant: the message stays, status 0 and empty lines follow
    fake->clear();
    dm->glUser = "OPER2";
    button(r, "ButtonObtineToken")->click();
    lines = memoLines(&r);
    // Earlier lines may still be in the memo, so only the last four are compared: the rights
    // message, then status 0 and two empty lines.
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines.mid(lines.size() - 4),
              QStringList({"Userul \"OPER2\", nu are drepturi de acces la serviciul = \"eFact\" "
                           "(tabela oauth2_client_serviciu_em)",
                           "StatusCode=0", "StatusText=", ""}));
    EXPECT_EQ(fake->messages, QStringList({box}));

    // with certificate for a grant without client secret: two lines, no box
    fake->clear();
    dm->glUser = "OPER4";
    button(r, "Button1")->click();
    QTest::mouseClick(r.findChild<QRadioButton*>("RadioButtonCuCertificatDigital"), Qt::LeftButton);
    button(r, "ButtonObtineToken")->click();
    // OPER4's grant has no client secret, so renewal with a certificate stops at once with two
    // memo lines and no box.
    EXPECT_EQ(memoLines(&r),
              QStringList({"(ReinnoireTokenAnaf) - Nu aveti completat Client Secret in tabela \"oauth2_client\". ",
                           kActive}));
    EXPECT_TRUE(fake->messages.isEmpty() && fake->errors.isEmpty());
}

// ---------------------------------------------------------------- certificate list

TEST_F(ScreenTest, CertificateListUpperCasesTypedAndPastedSerials)
{
    // The certificate table is reset to one lowercase-free serial, which is typed again below in
    // lowercase.
    db->exec("delete from digital_certif");
    db->exec("insert into digital_certif (serial_no) values ('0B02')");
    TfCertifDigitale w;
    w.show();
    nax::kit::NaxGrid* grid = w.cxGrid1;
    ASSERT_TRUE(w.dsDigitalCertif->isOpen());
    EXPECT_EQ(grid->visibleRowCount(), 1);
    EXPECT_FALSE(grid->groupPanel()->isVisible());
    const int col = grid->columnOf("serial_no");

    // Returns the editor of a new row's serial.
    auto newRowEditor = [&]() -> QLineEdit* {
        // append() puts the dataset in insert mode with a new last row. edit() opens the cell's
        // editor, which is found by its object name.
        w.dsDigitalCertif->append();
        QTableView* v = grid->view();
        const QModelIndex idx = v->model()->index(v->model()->rowCount() - 1, col);
        v->setCurrentIndex(idx);
        v->edit(idx);
        return v->findChild<QLineEdit*>("serialNoEditor");
    };
    auto commit = [&](QLineEdit* e) {
        QTest::keyClick(e, Qt::Key_Tab);  // leaves the cell: the value goes to the row
        w.dsDigitalCertif->post();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the closed editor goes
    };

    QLineEdit* e = newRowEditor();
    ASSERT_NE(e, nullptr);
    QTest::keyClicks(e, "ab12");
    // The editor upper-cases typed text as it arrives.
    EXPECT_EQ(e->text(), "AB12");
    commit(e);

    e = newRowEditor();
    ASSERT_NE(e, nullptr);
    QGuiApplication::clipboard()->setText("cd34ef");
    // Pasted text is upper-cased the same way.
    e->paste();
    EXPECT_EQ(e->text(), "CD34EF");
    commit(e);

    // a serial stored twice is allowed (the certificate choice then accepts neither)
    e = newRowEditor();
    ASSERT_NE(e, nullptr);
    QTest::keyClicks(e, "0b02");
    commit(e);

    // The duplicate is stored as typed, upper-cased, next to the existing "0B02".
    EXPECT_EQ(db->column("select serial_no from digital_certif order by serial_no"),
              QStringList({"0B02", "0B02", "AB12", "CD34EF"}));
    EXPECT_TRUE(fake->errors.isEmpty()) << qPrintable(fake->errors.join("|"));

    // a new showing re-reads the table
    db->exec("insert into digital_certif (serial_no) values ('FF01')");
    w.close();
    w.show();
    EXPECT_EQ(grid->visibleRowCount(), 5);
}

TEST_F(ScreenTest, CertificateListSavesATypedSerialWithOnePressOfPost)
{
    db->exec("delete from digital_certif");
    TfCertifDigitale w;
    w.show();
    nax::kit::NaxGrid* grid = w.cxGrid1;
    QTableView* v = grid->view();
    auto* nav = grid->navigator();

    // "+", the serial typed into the new line's cell, then the navigator's post
    nav->findChild<QToolButton*>("navInsert")->click();
    ASSERT_EQ(w.dsDigitalCertif->state(), nax::db::Query::State::Insert);
    const QModelIndex idx = v->model()->index(v->model()->rowCount() - 1, grid->columnOf("serial_no"));
    v->setCurrentIndex(idx);
    v->edit(idx);
    auto* e = v->findChild<QLineEdit*>("serialNoEditor");
    ASSERT_NE(e, nullptr);
    QTest::keyClicks(e, "4e4158");
    // Typing into the cell alone enables the navigator's post button.
    EXPECT_TRUE(nav->findChild<QToolButton*>("navPost")->isEnabled());
    nav->findChild<QToolButton*>("navPost")->click();

    EXPECT_TRUE(fake->errors.isEmpty()) << qPrintable(fake->errors.join("|"));
    // A single post press saves the upper-cased serial, returns the dataset to browse mode and
    // shows the row in the grid.
    EXPECT_EQ(w.dsDigitalCertif->state(), nax::db::Query::State::Browse);
    EXPECT_EQ(db->column("select serial_no from digital_certif"), QStringList({"4E4158"}));
    EXPECT_EQ(grid->valueAt(0, "serial_no").toString(), "4E4158");
}
