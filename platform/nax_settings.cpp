/*
 * Builds the deployment settings from NAX_ environment variables, each with a built-in default,
 * and keeps them in one function-local static filled on the first call of settings().
 * reloadSettings() reads the environment again and assigns the result over that same object. Host
 * URLs lose their trailing slashes, and the default temporary folder gets a per-user name.
 */
#include "nax_settings.h"

#include <QDir>
#include <QStandardPaths>
#include <QtGlobal>

#include <pwd.h>
#include <unistd.h>

namespace nax {
namespace {

QString env(const char* name, const QString& fallback)
{
    const QByteArray v = qgetenv(name);
    // An unset variable and one set to an empty value both give the fallback, so an empty NAX_
    // variable never clears a setting.
    return v.isEmpty() ? fallback : QString::fromUtf8(v);
}

QString stripSlash(QString s)
{
    while (s.endsWith('/')) s.chop(1);
    return s;
}

// The name in the default viewing folder: $USER, else the account of the
// process's user id (a daemon, sudo -i, a container), never a name shared by
// every user nor one that leaves the temporary folder.
QString userPart()
{
    // Rejects names that would add a path component or climb out of the temporary folder: any '/',
    // "." or "..".
    auto usable = [](const QString& u) {
        return !u.isEmpty() && !u.contains(u'/') && u != QLatin1String(".") && u != QLatin1String("..");
    };
    const QString fromEnv = qEnvironmentVariable("USER");
    if (usable(fromEnv)) return fromEnv;
    const uid_t uid = ::geteuid();
    if (const passwd* pw = ::getpwuid(uid); pw && pw->pw_name) {
        const QString name = QString::fromLocal8Bit(pw->pw_name);
        if (usable(name)) return name;
    }
    // With neither name usable, the numeric id still keeps users apart, giving a folder such as
    // nax-1000.
    return QString::number(uid);
}

Settings load()
{
    Settings s;
    s.centralHost = env("NAX_GEN_HOST", "localhost");
    // A port that is not a number gives toInt's 0.
    s.centralPort = env("NAX_GEN_PORT", "5432").toInt();
    s.dbPassword = env("NAX_DB_PASSWORD", "nax");
    s.defaultServer = env("NAX_DEFAULT_SERVER", "localhost");

    s.anafCertHost = stripSlash(env("NAX_ANAF_CERT_HOST", "https://webservicesp.anaf.ro"));
    s.anafTokenHost = stripSlash(env("NAX_ANAF_TOKEN_HOST", "https://api.anaf.ro"));
    s.anafPublicHost = stripSlash(env("NAX_ANAF_PUBLIC_HOST", "https://webservicesp.anaf.ro"));
    s.anafOAuthHost = stripSlash(env("NAX_ANAF_OAUTH_HOST", "https://logincert.anaf.ro"));
    s.timeHost = stripSlash(env("NAX_TIME_HOST", "https://timeapi.io"));
    s.timeHost2 = stripSlash(env("NAX_TIME2_HOST", "http://worldtimeapi.org"));

    // The empty fallback leaves caFile empty.
    s.caFile = env("NAX_CA_FILE", QString());
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    s.certDir = env("NAX_CERT_DIR", config + "/nax/certificates");
    s.certPassword = env("NAX_CERT_PASSWORD", QString());

    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    s.commonDataDir = env("NAX_COMMON_DATA_DIR", data + "/nax/common");
    s.userDataDir = env("NAX_USER_DATA_DIR", data + "/nax/user");
    s.tempDir = env("NAX_TEMP_DIR", QDir::tempPath() + "/nax-" + userPart());
    s.documentsDir = env("NAX_DOCUMENTS_DIR",
                         QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    s.reportNamespace = env("NAX_REPORT_NAMESPACE", "http://service.report.nax.ro/");
    s.helpHost = env("NAX_HELP_HOST", "https://www.nax.ro");
    return s;
}

Settings& instance()
{
    // Initialised on the first call only; later calls return the same object.
    static Settings s = load();
    return s;
}

}  // namespace

const Settings& settings() { return instance(); }
// Assigning in place means references handed out earlier by settings() see the new values.
void reloadSettings() { instance() = load(); }

}  // namespace nax
