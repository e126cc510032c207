// The one date format of the program under different locales.

#include "short_date.h"

#include <gtest/gtest.h>

TEST(ShortDate, OneFormatterForEveryLocale)
{
    struct Case {
        const char* locale;
        const char* format;
        const char* date;
    };
    const QDateTime at(QDate(2026, 12, 12), QTime(9, 5, 7));
    for (const Case& c : {Case{"ro_RO", "dd.MM.yyyy", "12.12.2026"}, Case{"C", "dd.MM.yyyy", "12.12.2026"},
                          // no country: the Romanian form, not "12 Dec 2026"
                          Case{"POSIX", "dd.MM.yyyy", "12.12.2026"},
                          Case{"en_GB", "dd/MM/yyyy", "12/12/2026"},
                          // a two-digit year widens to four
                          Case{"en_US", "M/d/yyyy", "12/12/2026"}, Case{"de_DE", "dd.MM.yyyy", "12.12.2026"}}) {
        const QLocale loc(QString::fromLatin1(c.locale));
        EXPECT_EQ(nax::shortDateFormat(loc), c.format) << c.locale;
        EXPECT_EQ(nax::shortDate(at.date(), loc), c.date) << c.locale;
        // the time keeps the 24-hour clock whatever the locale's own time format
        EXPECT_EQ(nax::shortDateTime(at, loc), QString::fromLatin1(c.date) + " 09:05:07") << c.locale;
        EXPECT_EQ(nax::shortDateTime(at.addSecs(12 * 3600), loc), QString::fromLatin1(c.date) + " 21:05:07")
            << c.locale;
    }
    // a missing date is blank, not a text Qt invents
    EXPECT_EQ(nax::shortDate(QDate()), "");
    EXPECT_EQ(nax::shortDateTime(QDateTime()), "");
    // without a locale named: the system's
    EXPECT_EQ(nax::shortDate(at.date()), nax::shortDate(at.date(), QLocale::system()));
}
