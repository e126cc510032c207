#pragma once
// The program's one date format: the system's short date format. Log lines,
// headings, date editors and grids all take it from here, so a date reads the
// same everywhere under any locale ("12.12.2026" under ro_RO).

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>

class QDateTimeEdit;

namespace nax {

// The format pattern, as QDate and the date editors take it; the year always
// has four digits. A locale without a country (C, POSIX) takes the Romanian
// "dd.MM.yyyy".
QString shortDateFormat(const QLocale& locale = QLocale::system());

// A date in that format; empty for an invalid date.
QString shortDate(const QDate& date, const QLocale& locale = QLocale::system());

// A date and time as grids show it: the short date, a blank, then hh:mm:ss
// on the 24-hour clock; empty for an invalid value.
QString shortDateTime(const QDateTime& dateTime, const QLocale& locale = QLocale::system());

// Makes a date editor show and take dates in the short date format.
void useShortDateFormat(QDateTimeEdit* editor);

}  // namespace nax
