#include "romanian_time.h"

#include <QFileInfo>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace nax {

void useRomanianTime()
{
    // glibc falls back to UTC without a word when the zone file is missing
    const char* dir = std::getenv("TZDIR");
    const QString zoneFile = QString::fromLocal8Bit(dir && *dir ? dir : "/usr/share/zoneinfo") + "/Europe/Bucharest";
    if (!QFileInfo(zoneFile).isFile())
        throw std::runtime_error("Fusul orar Europe/Bucharest lipseste (pachetul tzdata)");
    setenv("TZ", "Europe/Bucharest", 1);
    tzset();
}

}  // namespace nax
