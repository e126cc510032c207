// The trust store shared by every HTTPS request: built once, yet it must
// follow NAX_CA_FILE (another file, or the same file rewritten) and never
// let a server through whose CA is not trusted.

#include "fakes.h"
#include "http_client.h"
#include "nax_settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

class TlsTrust : public ::testing::Test {
protected:
    naxtest::FakeReportServer ours, other;  // certificates of testPki(), untrustedPki()

    void SetUp() override
    {
        qputenv("NO_PROXY", "127.0.0.1,localhost");
        qputenv("no_proxy", "127.0.0.1,localhost");
        naxtest::FakeReportServer::Options o;
        o.pki = &naxtest::testPki();
        ours.start(o);
        o.pki = &naxtest::untrustedPki();
        other.start(o);
    }
    void TearDown() override
    {
        qunsetenv("NAX_CA_FILE");
        nax::reloadSettings();
    }

    static void trust(const QString& caFile)
    {
        if (caFile.isEmpty()) qunsetenv("NAX_CA_FILE");
        else qputenv("NAX_CA_FILE", caFile.toUtf8());
        nax::reloadSettings();
    }
    // true when the exchange reached the server (any HTTP status)
    static bool reaches(const naxtest::FakeReportServer& s)
    {
        nax::http::HttpClient c;
        c.connectionTimeout = c.sendTimeout = c.responseTimeout = 10000;
        try {
            c.post(s.scheme() + "://" + s.hostPort() + "/x", "<x/>");
            return true;
        } catch (const nax::http::TransportError&) {
            return false;
        }
    }
};

TEST_F(TlsTrust, OnlyTheServersOfTheConfiguredCaAreReached)
{
    ASSERT_EQ(ours.scheme(), "https");
    trust(naxtest::testPki().caFile);
    EXPECT_TRUE(reaches(ours));
    EXPECT_FALSE(reaches(other));
    EXPECT_TRUE(reaches(ours));  // the second time from the kept store
    EXPECT_TRUE(other.requests().isEmpty());

    // another file: the kept store is not used any more
    trust(naxtest::untrustedPki().caFile);
    EXPECT_FALSE(reaches(ours));
    EXPECT_TRUE(reaches(other));

    // no CA file: the system's CAs alone, which know neither test CA
    trust(QString());
    EXPECT_FALSE(reaches(ours));
    EXPECT_FALSE(reaches(other));
    EXPECT_EQ(ours.requests().size(), 2);
    EXPECT_EQ(other.requests().size(), 1);
}

TEST_F(TlsTrust, TheSameFileRewrittenIsReadAgain)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("ca.pem");
    auto write = [&](const QString& from) {
        QFile in(from);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        const QByteArray pem = in.readAll();
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(pem);
    };
    write(naxtest::testPki().caFile);
    trust(path);
    EXPECT_TRUE(reaches(ours));
    EXPECT_FALSE(reaches(other));

    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later modification time
    write(naxtest::untrustedPki().caFile);
    EXPECT_FALSE(reaches(ours));
    EXPECT_TRUE(reaches(other));
}

TEST_F(TlsTrust, AnUnreadableCaFileIsNamedAndNothingIsSent)
{
    trust("/nonexistent/nax-ca.pem");
    try {
        nax::http::HttpClient().post(ours.scheme() + "://" + ours.hostPort() + "/x", "<x/>");
        FAIL() << "no error";
    } catch (const nax::http::TransportError& e) {
        EXPECT_TRUE(e.message().startsWith("Fisierul de autoritati de certificare /nonexistent/nax-ca.pem nu poate fi citit"))
            << e.message().toStdString();
    }
    EXPECT_TRUE(ours.requests().isEmpty());
}

}  // namespace
