#include "short_date.h"

#include "qt_romanian.h"

#include <QDateTimeEdit>

namespace nax {

QString shortDateFormat(const QLocale& locale)
{
    // C and POSIX (servers, containers, a desktop without LANG) name no country:
    // their "d MMM yyyy" would be English beside Romanian captions
    if (locale.language() == QLocale::C || locale.territory() == QLocale::AnyTerritory)
        return QStringLiteral("dd.MM.yyyy");
    QString f = locale.dateFormat(QLocale::ShortFormat);
    // a two-digit year is ambiguous in a log and reads back as 19xx in an editor
    if (!f.contains(QLatin1String("yyyy"))) f.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    return f;
}

QString shortDate(const QDate& date, const QLocale& locale)
{
    return date.isValid() ? locale.toString(date, shortDateFormat(locale)) : QString();
}

QString shortDateTime(const QDateTime& dateTime, const QLocale& locale)
{
    if (!dateTime.isValid()) return QString();
    return shortDate(dateTime.date(), locale) + u' ' + locale.toString(dateTime.time(), QStringLiteral("HH:mm:ss"));
}

void useShortDateFormat(QDateTimeEdit* editor)
{
    // the editor names its months in its own locale: the system's, as the text above
    editor->setLocale(QLocale::system());
    editor->setDisplayFormat(shortDateFormat());
    useRomanianCalendar(editor);
}

}  // namespace nax
