// SMTP sending against the fake server in its three modes, and the e-mail log.

#include "delivery_fixture.h"

#include <QJsonArray>

namespace {

// Joins server lines with " | " for failure messages.
QString joined(const QStringList& l) { return l.join(" | "); }

}  // namespace

// Calls SendMail_New directly against one SMTP fake that requires the shared login and refuses
// recipients matching ^nobody@.
class MailTest : public DeliveryTest {
protected:
    naxtest::FakeSmtpServer smtp;
    // Path of a PDF-like file in the user data directory, attached by default.
    QString attachment;
    QByteArray attachmentBytes;

    void SetUp() override
    {
        DeliveryTest::SetUp();
        naxtest::FakeSmtpServer::Options o;
        o.authUser = kSmtpUser;
        o.authPassword = kSmtpPassword;
        o.refuseRcpt = "^nobody@";
        smtp.start(o);

        // Created first, because the fresh temporary directory holds no appdata folder yet.
        QDir().mkpath(appData());
        attachment = appData() + "/Factura_nr_1001_data_2025-03-31.pdf";
        attachmentBytes = QByteArray("%PDF-1.4\n");
        // After the header come 3000 bytes cycling through 0..250, so the base64 round trip is
        // checked on binary data.
        for (int i = 0; i < 3000; ++i) attachmentBytes.append(char(i % 251));
        QFile f(attachment);
        // A fatal failure here stops the test before its body runs.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(attachmentBytes);
    }

    // Sends with the logical port `port`, connected to the fake's `realPort`.
    void send(int port, int realPort, const QString& password = kSmtpPassword,
              const QString& to = "client@example.ro", const QString& subject = "Trimitere factura email",
              const QString& body = "Bună ziua,\nfactura e atașată.\r\nCu stimă", bool ssl = true)
    {
        // Routing the logical port to the real listener lets the port decide the TLS mode while
        // the host stays 127.0.0.1.
        pu->ScSMTPClient1.connectTo = {smtp.connectTo(port, realPort)};
        // The default body mixes bare LF and CRLF, which lets the tests check that only CRLF goes
        // out.
        pu->SendMail_New("127.0.0.1", port, ssl, password, kSmtpUser, kSmtpUser, to, subject, body, attachment);
    }

    void expectNoPassword()
    {
        for (const QString& l : pu->emailServerMessage) EXPECT_FALSE(l.contains(kSmtpPassword)) << l.toStdString();
    }
};

// A successful send leaves da_nu_transmis true and the single line Conectat.
TEST_F(MailTest, StartTlsAndImplicitTlsDeliverTheMessageWithItsAttachment)
{
    send(587, smtp.starttlsPort());
    EXPECT_TRUE(pu->da_nu_transmis) << joined(pu->emailServerMessage).toStdString();
    EXPECT_EQ(pu->emailServerMessage, QStringList{"Conectat"});

    send(465, smtp.implicitPort());
    EXPECT_TRUE(pu->da_nu_transmis) << joined(pu->emailServerMessage).toStdString();
    EXPECT_EQ(pu->emailServerMessage, QStringList{"Conectat"});

    const auto msgs = smtp.messages();
    ASSERT_EQ(msgs.size(), 2);
    // The first message came through port 587, the second through 465.
    const char* modes[] = {"starttls", "implicit"};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject m = msgs[i];
        SCOPED_TRACE(modes[i]);
        EXPECT_EQ(m["tls"].toString(), modes[i]);
        EXPECT_EQ(m["auth_user"].toString(), kSmtpUser);
        EXPECT_EQ(m["mail_from"].toString(), QString("FROM:<%1>").arg(kSmtpUser));
        EXPECT_EQ(m["rcpt_to"].toArray().at(0).toString(), "TO:<client@example.ro>");
        const QJsonObject h = m["headers"].toObject();
        EXPECT_EQ(h["From"].toString(), kSmtpUser);
        EXPECT_EQ(h["To"].toString(), "client@example.ro");
        EXPECT_EQ(h["Subject"].toString(), "Trimitere factura email");
        EXPECT_FALSE(h["Date"].toString().isEmpty());
        EXPECT_FALSE(m["bare_lf"].toBool());
        // the parser keeps the wire's CRLF; what matters is that no bare LF went out
        EXPECT_EQ(m["body"].toString().replace("\r\n", "\n").trimmed(), "Bună ziua,\nfactura e atașată.\nCu stimă");
        const QJsonArray att = m["attachments"].toArray();
        ASSERT_EQ(att.size(), 1);
        EXPECT_EQ(att[0]["filename"].toString(), "Factura_nr_1001_data_2025-03-31.pdf");
        EXPECT_EQ(att[0]["content_type"].toString(), "application/pdf");
        EXPECT_EQ(QByteArray::fromBase64(att[0]["data_b64"].toString().toLatin1()), attachmentBytes);
    }
    // the password only ever travelled inside TLS, and was never recorded
    for (const QJsonObject& a : smtp.records("auth")) EXPECT_NE(a["tls"].toString(), "none");
    EXPECT_FALSE(readFile(smtp.recordFile()).contains(kSmtpPassword));
}

TEST_F(MailTest, TheTlsModeFollowsThePortOfEachSend)
{
    // 465 first, then 25: the second must not try implicit TLS
    send(465, smtp.implicitPort());
    ASSERT_TRUE(pu->da_nu_transmis) << joined(pu->emailServerMessage).toStdString();
    // The secure flag is off here, yet the send to the STARTTLS listener still upgrades, as the
    // recorded mode shows.
    send(25, smtp.starttlsPort(), kSmtpPassword, "client@example.ro", "s", "b", false);
    EXPECT_TRUE(pu->da_nu_transmis) << joined(pu->emailServerMessage).toStdString();

    const auto msgs = smtp.messages();
    ASSERT_EQ(msgs.size(), 2);
    EXPECT_EQ(msgs[0]["tls"].toString(), "implicit");
    EXPECT_EQ(msgs[1]["tls"].toString(), "starttls");
}

// Walks each mix of login, secure flag and offered STARTTLS. A login or the secure flag without
// STARTTLS is refused before anything is sent; otherwise STARTTLS is used whenever it is offered.
TEST_F(MailTest, ALoginNeverGoesOutInClearAndTheSecureFlagRulesTheRest)
{
    // a relay that asks for no login, beside the server that requires one
    naxtest::FakeSmtpServer open;
    naxtest::FakeSmtpServer::Options o;
    // With no implicit listener, the open relay answers only on its plain and STARTTLS listeners.
    o.implicit = false;
    open.start(o);

    struct Case {
        const char* name;
        naxtest::FakeSmtpServer* server;
        int port;
        bool starttls;  // the listener offers STARTTLS
        bool login, secure;
        const char* tls;  // what the server saw; null: refused before anything was sent
    } cases[] = {
        {"login, no STARTTLS", &smtp, 25, false, true, false, nullptr},
        {"login, no STARTTLS, secure", &smtp, 2525, false, true, true, nullptr},
        {"login with STARTTLS", &smtp, 2525, true, true, false, "starttls"},
        {"no login, not secure, no STARTTLS", &open, 25, false, false, false, "none"},
        {"no login, not secure, STARTTLS offered", &open, 25, true, false, false, "starttls"},
        {"no login, secure, no STARTTLS", &open, 25, false, false, true, nullptr},
        {"no login, secure, STARTTLS", &open, 2525, true, false, true, "starttls"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = c.server->messages().size();
        pu->ScSMTPClient1.connectTo = {
            c.server->connectTo(c.port, c.starttls ? c.server->starttlsPort() : c.server->plainPort())};
        pu->SendMail_New("127.0.0.1", c.port, c.secure, c.login ? kSmtpPassword : "", c.login ? kSmtpUser : "",
                         kSmtpUser, "client@example.ro", "s", "b", attachment);
        const QString lines = joined(pu->emailServerMessage);
        if (c.tls) {
            EXPECT_TRUE(pu->da_nu_transmis) << lines.toStdString();
            ASSERT_EQ(c.server->messages().size(), before + 1);
            EXPECT_EQ(c.server->messages().last()["tls"].toString(), c.tls);
        } else {
            EXPECT_FALSE(pu->da_nu_transmis);
            EXPECT_EQ(c.server->messages().size(), before);
            // Seven lines: the refusal and the six settings lines.
            ASSERT_EQ(pu->emailServerMessage.size(), 7) << lines.toStdString();
            // The refusal names the port and the reason: the password for a login, the account
            // setting for the secure flag.
            EXPECT_EQ(pu->emailServerMessage[0],
                      QString("ERROR: Serverul SMTP 127.0.0.1:%1 nu ofera STARTTLS; %2")
                          .arg(c.port)
                          .arg(c.login ? "parola nu se trimite pe o conexiune necriptata."
                                       : "setarea contului cere o conexiune securizata."));
        }
    }
    // the password never reached the server outside TLS
    for (const QJsonObject& a : smtp.records("auth")) EXPECT_NE(a["tls"].toString(), "none");
    // Only the login-with-STARTTLS case reaches authentication, hence a single record.
    EXPECT_EQ(smtp.records("auth").size(), 1);
}

// da_nu_transmis starts true, so the test shows that a failed check sets it false.
TEST_F(MailTest, ChecksComeInOrderAndNothingIsSent)
{
    pu->da_nu_transmis = true;
    pu->SendMail_New("", 0, true, kSmtpPassword, kSmtpUser, kSmtpUser, "", "", "", attachment);
    EXPECT_FALSE(pu->da_nu_transmis);
    // Every missing field is reported, in this order, before anything connects.
    EXPECT_EQ(pu->emailServerMessage,
              QStringList({"Lipseste denumire serviciu SMTP", "Lipseste portul de iesire pentru serviciul SMTP",
                           "Lipseste destinatarul e-mail-ului", "Lipseste subiectul e-mail-ului",
                           "Lipseste textul e-mail-ului"}));
    pu->ScSMTPClient1.connectTo = {smtp.connectTo(587, smtp.starttlsPort())};
    pu->SendMail_New("127.0.0.1", 587, true, kSmtpPassword, kSmtpUser, kSmtpUser, "c@x.ro", "s", "", attachment);
    // The second call reports only its own gap, so the list is reset on each send.
    EXPECT_EQ(pu->emailServerMessage, QStringList{"Lipseste textul e-mail-ului"});
    EXPECT_TRUE(smtp.connections().isEmpty());
}

TEST_F(MailTest, FailuresGiveTheErrorLines)
{
    // Builds the six lines that follow the server's error: host, port, SSL, user, sender and
    // recipient.
    const auto settingsLines = [](int port, const QString& ssl, const QString& to) {
        return QStringList{"ERROR: HOST 127.0.0.1",
                           "ERROR: PORT " + QString::number(port),
                           "ERROR: SSL  " + ssl,
                           QString("ERROR: USER ") + kSmtpUser,
                           QString("ERROR: FROM ") + kSmtpUser,
                           "ERROR: DESTINATION " + to};
    };

    // wrong password: the login fails, so the session never counted as connected
    send(587, smtp.starttlsPort(), "wrong-password");
    EXPECT_FALSE(pu->da_nu_transmis);
    // Seven lines: the server error and the six settings lines, with no Conectat first.
    ASSERT_EQ(pu->emailServerMessage.size(), 7) << joined(pu->emailServerMessage).toStdString();
    EXPECT_TRUE(pu->emailServerMessage[0].startsWith("ERROR: ")) << pu->emailServerMessage[0].toStdString();
    // SSL reads -1 for a send with the secure flag and 0 without it, as the next case shows.
    EXPECT_EQ(pu->emailServerMessage.mid(1), settingsLines(587, "-1", "client@example.ro"));
    // The rejected password is not echoed either.
    EXPECT_FALSE(joined(pu->emailServerMessage).contains("wrong-password"));

    // refused recipient: connected first, then the seven lines
    send(465, smtp.implicitPort(), kSmtpPassword, "nobody@example.ro", "s", "b", false);
    EXPECT_FALSE(pu->da_nu_transmis);
    // Eight lines this time, because Conectat precedes the error.
    ASSERT_EQ(pu->emailServerMessage.size(), 8) << joined(pu->emailServerMessage).toStdString();
    EXPECT_EQ(pu->emailServerMessage[0], "Conectat");
    EXPECT_TRUE(pu->emailServerMessage[1].startsWith("ERROR: "));
    EXPECT_EQ(pu->emailServerMessage.mid(2), settingsLines(465, "0", "nobody@example.ro"));
    expectNoPassword();

    // nobody listening
    smtp.stop();
    // With the fake stopped, the connection fails outright and only the error and settings lines
    // remain.
    send(587, 1);
    EXPECT_FALSE(pu->da_nu_transmis);
    ASSERT_EQ(pu->emailServerMessage.size(), 7) << joined(pu->emailServerMessage).toStdString();
    EXPECT_EQ(pu->emailServerMessage.mid(1), settingsLines(587, "-1", "client@example.ro"));
}

TEST_F(MailTest, TlsThatCannotBeHadStopsBeforeTheLogin)
{
    // 587 requires STARTTLS: a server without it gets no password
    send(587, smtp.plainPort());
    EXPECT_FALSE(pu->da_nu_transmis);
    EXPECT_FALSE(pu->emailServerMessage.contains("Conectat"));

    // an untrusted certificate is refused on both TLS ports
    naxtest::FakeSmtpServer other;
    naxtest::FakeSmtpServer::Options o;
    // This fake presents a certificate from the untrusted test PKI, not the one whose CA file the
    // settings name.
    o.pki = &naxtest::untrustedPki();
    o.authUser = kSmtpUser;
    o.authPassword = kSmtpPassword;
    other.start(o);
    for (auto [port, real] : {std::pair{465, other.implicitPort()}, std::pair{587, other.starttlsPort()}}) {
        pu->ScSMTPClient1.connectTo = {other.connectTo(port, real)};
        pu->SendMail_New("127.0.0.1", port, true, kSmtpPassword, kSmtpUser, kSmtpUser, "c@x.ro", "s", "b", attachment);
        EXPECT_FALSE(pu->da_nu_transmis);
        EXPECT_EQ(pu->emailServerMessage.size(), 7) << joined(pu->emailServerMessage).toStdString();
    }
    // Neither fake saw an authentication attempt or a message.
    EXPECT_TRUE(smtp.records("auth").isEmpty());
    EXPECT_TRUE(other.records("auth").isEmpty());
    EXPECT_TRUE(other.messages().isEmpty());
}

// A CR or LF in the sender, recipient or subject, even a bare LF, is refused before connecting, so
// nothing reaches the server.
TEST_F(MailTest, LineBreaksInAddressesOrSubjectAreRefused)
{
    struct Case {
        QString from, to, subject;
    } cases[] = {
        {QString(kSmtpUser) + "\r\nRCPT TO:<evil@x.ro>", "c@x.ro", "s"},
        {kSmtpUser, "c@x.ro>\r\nRCPT TO:<evil@x.ro", "s"},
        {kSmtpUser, "c@x.ro", "Factura\r\nBcc: evil@x.ro"},
        {kSmtpUser, "c@x.ro", "Factura\nX-Extra: 1"},
    };
    for (const Case& c : cases) {
        pu->ScSMTPClient1.connectTo = {smtp.connectTo(587, smtp.starttlsPort())};
        pu->SendMail_New("127.0.0.1", 587, true, kSmtpPassword, kSmtpUser, c.from, c.to, c.subject, "b", attachment);
        EXPECT_FALSE(pu->da_nu_transmis);
        EXPECT_FALSE(pu->emailServerMessage.contains("Conectat"));
        EXPECT_TRUE(pu->emailServerMessage.value(0).startsWith("ERROR: "));
    }
    EXPECT_TRUE(smtp.connections().isEmpty());
}

// The recipient list is split at the semicolon and display names are stripped for the envelope,
// while the UTF-8 subject and the named recipient stay in the headers.
TEST_F(MailTest, SeveralRecipientsAndNoAttachment)
{
    pu->ScSMTPClient1.connectTo = {smtp.connectTo(587, smtp.starttlsPort())};
    // The empty attachment path sends the mail without any attachment.
    pu->SendMail_New("127.0.0.1", 587, true, kSmtpPassword, kSmtpUser, "Facturare Alpin <facturare@alpinsoft.ro>",
                     "a@x.ro; Ștefan <b@y.ro>", "Factură nr. 1001", "text", "");
    ASSERT_TRUE(pu->da_nu_transmis) << joined(pu->emailServerMessage).toStdString();
    const auto m = smtp.messages().value(0);
    EXPECT_EQ(m["rcpt_to"].toArray().size(), 2);
    EXPECT_EQ(m["rcpt_to"].toArray().at(1).toString(), "TO:<b@y.ro>");
    EXPECT_EQ(m["mail_from"].toString(), "FROM:<facturare@alpinsoft.ro>");
    EXPECT_EQ(m["headers"].toObject()["Subject"].toString(), "Factură nr. 1001");
    EXPECT_TRUE(m["headers"].toObject()["To"].toString().contains("Ștefan <b@y.ro>"));
    EXPECT_TRUE(m["attachments"].toArray().isEmpty());
    EXPECT_EQ(m["body"].toString().trimmed(), "text");
}

TEST_F(MailTest, InsertDocEmailLogsOneRow)
{
    // Logs one row for the given document and address; the check also requires data_timp_crt to be
    // filled.
    pu->InsertDocEmail(QDate(2025, 3, 31), "FactCI", "1001", "NAX", "client@example.ro");
    EXPECT_EQ(db->scalar("select count(*) from doc_email where data_doc = '2025-03-31' and tip_doc = 'FactCI' "
                         "and nr_doc = '1001' and emitent = 'NAX' and email_adr = 'client@example.ro' "
                         "and data_timp_crt is not null"),
              "1");
}
