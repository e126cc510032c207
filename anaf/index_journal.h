#pragma once
// Upload indexes the authority gave that the company database did not take.
// An accepted upload whose index is lost is an invoice the program would send
// again, so the index is appended here, flushed to disk, before the operator
// is told; the next action that reaches the database writes it there and
// forgets it. One file per operator account, in its data folder
// (NAX_USER_DATA_DIR/indexuri/acceptate.jsonl, the folder 0700, the file 0600),
// one JSON object a line; entries name their database.

#include <QDate>
#include <QList>
#include <QString>

#include <functional>

namespace nax::anaf {

struct KeptIndex {
    QString server;
    int port = 0;
    QString database;
    QDate dataDoc;
    QString tipDoc;
    QString nrDoc;
    QString dataIncarcare;  // dateResponse as received
    QString index;
    QString markStart;      // the upload's mark, deleted with the write ("" when none)
};

// The journal file.
QString indexJournalPath();

// Appends the entry, on a line of its own, and flushes it to disk; an empty
// text on success, else why not.
QString keepIndex(const KeptIndex& entry);

// Where lines of the journal that a crash cut short are put aside.
QString tornEntriesPath();

// Offers every entry of this database to `write`, which returns true once the
// entry is in the database; those are forgotten, the others kept. A line cut
// short is moved to tornEntriesPath(), and `setAside` gets the message that
// names it (else empty); an entry after it is read all the same. Returns how
// many were written. A journal that cannot be read or rewritten raises.
int writeKeptIndexes(const QString& server, int port, const QString& database,
                     const std::function<bool(const KeptIndex&)>& write, QString* setAside = nullptr);

}  // namespace nax::anaf
