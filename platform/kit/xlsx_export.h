#pragma once
// XLSX export of a grid: one sheet, the captions of the visible columns in the
// order shown, then the rows the grid shows (filter and sort applied), values
// in their own types (numbers, dates, Booleans); texts longer than a cell
// holds are cut to the cell limit.

#include <QString>

class QWidget;

namespace nax::kit {

class NaxGrid;

// The longest text a cell holds (characters).
constexpr int kXlsxMaxText = 32767;

// Writes the file (replacing one of that name only once the workbook is
// complete); throws with a readable text when it cannot be written.
void exportGridToXlsx(const NaxGrid& grid, const QString& path);

enum class ExportConfirm {
    WithFileName,  // "Fisierul a fost exportat in " and the file name
    Plain,         // "Fisierul a fost exportat."
};

// The export as the screens offer it: the save dialog (filter "*.xlsx",
// proposed name in the documents folder, no overwrite prompt), the file, the
// confirmation. Returns the path written; empty when the operator cancelled
// (nothing written, nothing shown). A failure throws and no confirmation shows.
QString exportGridInteractive(QWidget* parent, const NaxGrid& grid, const QString& defaultName,
                              ExportConfirm confirm = ExportConfirm::WithFileName);

}  // namespace nax::kit
