/*
 * Supplies Romanian texts for Qt's own widgets through a QTranslator filled from the static table
 * kTexts, plus a helper that gives a date editor's calendar pop-up a Romanian locale. The
 * translator's constructor copies every row into a hash keyed by context and source text. Qt then
 * asks translate for each text a widget shows, and a miss returns an empty string, so Qt keeps its
 * own text. installRomanianQtTexts makes one translator a child of the application, so the
 * application owns it. It finds that translator again by object name, so a second call installs
 * nothing.
 */
#include "qt_romanian.h"

#include <QCalendarWidget>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QHash>
#include <QLocale>
#include <QTranslator>

namespace nax {
namespace {

// One row of the table: the Qt class context and English source text Qt looks up, and the
// replacement. All three point at string literals, so a row stays valid for the whole program.
struct Text {
    const char* context;
    const char* source;
    const char* romanian;
};

// The contexts covered:
//   QPlatformTheme      buttons of questions, boxes and dialogs (Da/Nu/Anulare/OK ...)
//   QMessageBox         the details button
//   QFileDialog         labels, buttons, tool tips, menus and warnings of Qt's file dialog
//   QFileSystemModel,
//   QAbstractFileIconProvider  the file dialog's columns and file kinds
//   QLineEdit,
//   QWidgetTextControl  the editors' context menu (memos included)
//   QAbstractSpinBox    the date editors' context menu
// The calendar's navigation has no texts of its own: its month and day names
// come from its locale (useRomanianCalendar).
constexpr Text kTexts[] = {
    {"QPlatformTheme", "OK", "OK"},
    {"QPlatformTheme", "Save", "Salvare"},
    {"QPlatformTheme", "Save All", "Salvare tot"},
    {"QPlatformTheme", "Open", "Deschidere"},
    {"QPlatformTheme", "&Yes", "&Da"},
    {"QPlatformTheme", "Yes to &All", "Da la &toate"},
    {"QPlatformTheme", "&No", "&Nu"},
    {"QPlatformTheme", "N&o to All", "N&u la toate"},
    {"QPlatformTheme", "Abort", "Abandonare"},
    {"QPlatformTheme", "Retry", "Reincercare"},
    {"QPlatformTheme", "Ignore", "Ignorare"},
    {"QPlatformTheme", "Close", "Inchidere"},
    {"QPlatformTheme", "Cancel", "Anulare"},
    {"QPlatformTheme", "Discard", "Renuntare"},
    {"QPlatformTheme", "Help", "Ajutor"},
    {"QPlatformTheme", "Apply", "Aplicare"},
    {"QPlatformTheme", "Reset", "Resetare"},
    {"QPlatformTheme", "Restore Defaults", "Valori implicite"},

    {"QMessageBox", "Show Details...", "Arata detaliile..."},
    {"QMessageBox", "Hide Details...", "Ascunde detaliile..."},

    {"QFileDialog", "Look in:", "Cauta in:"},
    {"QFileDialog", "Back", "Inapoi"},
    {"QFileDialog", "Go back", "Inapoi"},
    {"QFileDialog", "Forward", "Inainte"},
    {"QFileDialog", "Go forward", "Inainte"},
    {"QFileDialog", "Parent Directory", "Folderul parinte"},
    {"QFileDialog", "Go to the parent directory", "Mergi in folderul parinte"},
    {"QFileDialog", "Create New Folder", "Folder nou"},
    {"QFileDialog", "Create a New Folder", "Creeaza un folder nou"},
    {"QFileDialog", "List View", "Lista"},
    {"QFileDialog", "Change to list view mode", "Afisare ca lista"},
    {"QFileDialog", "Detail View", "Detalii"},
    {"QFileDialog", "Change to detail view mode", "Afisare cu detalii"},
    {"QFileDialog", "Sidebar", "Bara laterala"},
    {"QFileDialog", "List of places and bookmarks", "Locuri si semne de carte"},
    {"QFileDialog", "Files", "Fisiere"},
    {"QFileDialog", "Files of type:", "Fisiere de tipul:"},
    {"QFileDialog", "File &name:", "&Nume fisier:"},
    {"QFileDialog", "Directory:", "Folder:"},
    {"QFileDialog", "Directories", "Foldere"},
    {"QFileDialog", "&Open", "&Deschide"},
    {"QFileDialog", "&Save", "&Salveaza"},
    {"QFileDialog", "&Choose", "&Alege"},
    {"QFileDialog", "Open", "Deschidere"},
    {"QFileDialog", "Save As", "Salvare ca"},
    {"QFileDialog", "Find Directory", "Alegere folder"},
    {"QFileDialog", "All Files (*)", "Toate fisierele (*)"},
    {"QFileDialog", "Show ", "Arata "},
    {"QFileDialog", "&Rename", "&Redenumire"},
    {"QFileDialog", "&Delete", "&Stergere"},
    {"QFileDialog", "Show &hidden files", "Arata fisierele &ascunse"},
    {"QFileDialog", "&New Folder", "Folder &nou"},
    {"QFileDialog", "New Folder", "Folder nou"},
    {"QFileDialog", "Recent Places", "Locuri recente"},
    {"QFileDialog", "My Computer", "Calculatorul meu"},
    {"QFileDialog", "Drive", "Unitate"},
    {"QFileDialog", "File", "Fisier"},
    {"QFileDialog", "File Folder", "Folder"},
    {"QFileDialog", "Folder", "Folder"},
    {"QFileDialog", "Alias", "Alias"},
    {"QFileDialog", "Shortcut", "Scurtatura"},
    {"QFileDialog", "Unknown", "Necunoscut"},
    {"QFileDialog", "%1 already exists.\nDo you want to replace it?", "%1 exista deja.\nDoriti sa il inlocuiti?"},
    {"QFileDialog", "%1\nFile not found.\nPlease verify the correct file name was given.",
     "%1\nFisierul nu a fost gasit.\nVerificati numele fisierului."},
    {"QFileDialog", "%1\nDirectory not found.\nPlease verify the correct directory name was given.",
     "%1\nFolderul nu a fost gasit.\nVerificati numele folderului."},
    {"QFileDialog", "'%1' is write protected.\nDo you want to delete it anyway?",
     "'%1' este protejat la scriere.\nDoriti sa il stergeti oricum?"},
    {"QFileDialog", "Are you sure you want to delete '%1'?", "Sigur doriti sa stergeti '%1'?"},
    {"QFileDialog", "Could not delete directory.", "Folderul nu a putut fi sters."},

    {"QFileSystemModel", "Name", "Nume"},
    {"QFileSystemModel", "Size", "Marime"},
    {"QFileSystemModel", "Type", "Tip"},
    {"QFileSystemModel", "Date Modified", "Data modificarii"},
    {"QFileSystemModel", "Computer", "Calculator"},
    {"QFileSystemModel", "My Computer", "Calculatorul meu"},
    {"QFileSystemModel", "Invalid filename", "Nume de fisier nepermis"},
    {"QAbstractFileIconProvider", "Drive", "Unitate"},
    {"QAbstractFileIconProvider", "Folder", "Folder"},
    {"QAbstractFileIconProvider", "File", "Fisier"},
    {"QAbstractFileIconProvider", "Unknown", "Necunoscut"},

    // One word and one letter per action within each menu (a spin box's menu
    // is the line's plus its two steps); "Anulare" is Cancel only.
    {"QLineEdit", "&Undo", "Des&facere"},
    {"QLineEdit", "&Redo", "&Refacere"},
    {"QLineEdit", "Cu&t", "&Decupare"},
    {"QLineEdit", "&Copy", "&Copiere"},
    {"QLineEdit", "&Paste", "&Lipire"},
    {"QLineEdit", "Delete", "&Stergere"},
    {"QLineEdit", "Select All", "Selec&tare tot"},
    {"QWidgetTextControl", "&Undo", "Des&facere"},
    {"QWidgetTextControl", "&Redo", "&Refacere"},
    {"QWidgetTextControl", "Cu&t", "&Decupare"},
    {"QWidgetTextControl", "&Copy", "&Copiere"},
    {"QWidgetTextControl", "Copy &Link Location", "Copiere &adresa legaturii"},
    {"QWidgetTextControl", "&Paste", "&Lipire"},
    {"QWidgetTextControl", "Delete", "&Stergere"},
    {"QWidgetTextControl", "Select All", "Selec&tare tot"},
    {"QAbstractSpinBox", "&Select All", "Selec&tare tot"},
    {"QAbstractSpinBox", "&Step up", "Cr&este"},
    {"QAbstractSpinBox", "Step &down", "Sc&ade"},
};

class RomanianQtTexts : public QTranslator {
public:
    // Fills the hash once from kTexts. QHash::insert replaces, so a later row with the same
    // context and source would win over an earlier one. The Romanian text is read as UTF-8, so
    // rows may carry diacritics.
    explicit RomanianQtTexts(QObject* parent) : QTranslator(parent)
    {
        for (const Text& t : kTexts)
            m_texts.insert(key(t.context, t.source), QString::fromUtf8(t.romanian));
    }

    // No message file is ever loaded, so the base class would report itself empty. This override
    // states that the hash holds texts.
    bool isEmpty() const override { return false; }

    // The disambiguation is not needed by any text above; an unknown text
    // stays Qt's own.
    QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                      int /*n*/) const override
    {
        // A null context or source cannot be keyed. The empty result tells Qt to keep its
        // untranslated text.
        if (!context || !sourceText) return QString();
        // value() yields an empty QString on a miss. For example, context QFileDialog with a
        // source absent from the table finds no row, and Qt shows its English text. The
        // disambiguation and the count n are ignored, so each row has one form.
        return m_texts.value(key(context, sourceText));
    }

private:
    // Joins context and source with the byte 0x1F, which no text in the table contains. So
    // ("QLineEdit", "Delete") and ("QWidgetTextControl", "Delete") get distinct keys, and two
    // different pairs cannot concatenate to the same key.
    static QByteArray key(const char* context, const char* source)
    {
        return QByteArray(context) + '\x1f' + QByteArray(source);
    }

    // Keys come from key() and values are the Romanian texts. The hash is written only in the
    // constructor and read only by translate.
    QHash<QByteArray, QString> m_texts;
};

}  // namespace

// Does nothing for a null application. It also does nothing when a direct child translator with
// the fixed name already exists, so repeated calls install once. Parenting to app makes Qt delete
// the translator together with the application.
void installRomanianQtTexts(QCoreApplication* app)
{
    // The object name is the marker that the duplicate check below looks for.
    static const QString name = QStringLiteral("naxRomanianQtTexts");
    if (!app || app->findChild<QTranslator*>(name, Qt::FindDirectChildrenOnly)) return;
    auto* texts = new RomanianQtTexts(app);
    texts->setObjectName(name);
    QCoreApplication::installTranslator(texts);
}

// Only the pop-up calendar's locale changes, so its month and day names become Romanian while the
// editor keeps its own locale and format. When calendarWidget returns null, nothing changes.
void useRomanianCalendar(QDateTimeEdit* editor)
{
    if (!editor) return;
    // the pop-up would inherit the editor's locale (the system's, C without LANG)
    if (QCalendarWidget* calendar = editor->calendarWidget())
        calendar->setLocale(QLocale(QLocale::Romanian, QLocale::Romania));
}

}  // namespace nax
