#pragma once
// Qt's own texts in Romanian: Qt ships no Romanian translation of its
// widgets, so the program brings the texts an operator meets, whatever LANG.

class QCoreApplication;
class QDateTimeEdit;

namespace nax {

// Installs the translator on the application (once; it lives as long as the
// application).
void installRomanianQtTexts(QCoreApplication* app);

// Gives the calendar pop-up of a date editor Romanian month and day names;
// the editor's own text, format and locale stay as they are.
void useRomanianCalendar(QDateTimeEdit* editor);

}  // namespace nax
