#pragma once
// The all-rows walk: an action performed for every row the grid shows, in the
// order it shows them, and for no other row.
//
//   WalkOptions opt;
//   opt.yield = WalkYield::BeforeWork;             // the loops that let the window breathe
//   opt.keyFields = {"data_doc", "tip_doc", "nr_doc"};
//   opt.busy = {ButtonCauta, ButtonTrimiteXmlFactTot, ...};  // no second action inside the walk
//   opt.process = [](const WalkRow& r) { return r.value("motiv_netransmitere").isNull(); };
//   opt.onRowError = [this](const WalkRow& r, const QString& err) {
//       Memo1->appendLine("nrFact=" + r.text("nr_doc") + ", err=" + err); };
//   walkShownRows(*grid, opt, [&](const WalkRow& r) { ... work on the current row ... });
//
// The rows are taken once, at the start (count and order as shown then); each
// row processed is made the query's current row before its work, so the work
// may read it through the query. With keyFields the row is found again by its key after the
// yield, so the work acts on the row that was tested even when the operator
// clicked, sorted or filtered meanwhile, or the query was re-read. The last
// visited row stays current.
//
// The query's detail statements (Query::setMaster) do not follow each row of
// the walk: they are re-read once at its end, for the row then current. A walk
// whose work reads a detail sets detailsFollowRows. A yielding walk draws its
// window at the first yield and then a few times a second, not at every yield.

#include "nax_grid.h"

#include <QList>
#include <QStringList>
#include <QVariant>

#include <functional>

namespace nax::kit {

enum class WalkYield {
    Never,       // the exports
    BeforeWork,  // once per processed row, before its work
    AfterWork,   // once per processed row, after its work
};

struct WalkRow {
    int position = 0;   // among the rows shown at the start, from 0
    int count = 0;      // how many rows were shown at the start
    int sourceRow = -1; // the query's row
    nax::db::Query* query = nullptr;

    QVariant value(const QString& field) const;
    QString text(const QString& field) const;  // as the grid shows it
};

struct WalkOptions {
    WalkYield yield = WalkYield::Never;
    QStringList keyFields;
    QList<QWidget*> busy;
    // which rows the work runs for (all when absent); only these are made
    // current, and only these yield unless yieldForSkipped
    std::function<bool(const WalkRow&)> process;
    bool yieldForSkipped = false;  // BeforeWork: the other rows yield too
    // a failed row: logged by the screen, and the walk goes on; without a
    // handler the first failure stops the walk and reaches the caller
    std::function<void(const WalkRow&, const QString& error)> onRowError;
    // the details are re-read for every row made current (see above)
    bool detailsFollowRows = false;
};

struct WalkResult {
    int shown = 0;      // rows shown at the start
    int processed = 0;  // rows whose work ran without error
    int failed = 0;
    int skipped = 0;    // rows gone from the query before their turn
};

WalkResult walkShownRows(NaxGrid& grid, const WalkOptions& options,
                         const std::function<void(const WalkRow&)>& work);

}  // namespace nax::kit
