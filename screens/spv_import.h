#pragma once
// What the screens importing invoices stored from the SPV share: a stored
// message is found by its key (msg_data_creare, msg_id) in anaf_e_fact_msg_toate,
// imported through the database's import function, marked by hand as being in
// the books, and shown as XML or as the authority's PDF.

#include <QDate>
#include <QString>

namespace nax::db {
class Query;
}
namespace nax::kit {
class LogMemo;
}

namespace nax::screens::spvimport {

struct MsgKey {
    QString dataCreare;
    QString id;
};

extern const QString kNoRows;
extern const QString kAlreadyIn;
// an update by message key that found nothing is no success
extern const QString kMsgGone;

// The mark "in the books" set and taken off by hand (parameters :pMsgDataCreare, :pMsgId).
extern const char* const kSqlMarcheaza;
extern const char* const kSqlDemarcheaza;

QString shortDate(const QDate& d);

// Raises kNoRows unless the list is open with a current row.
void requireRows(const nax::db::Query* list);

// The list's current message (columns msg_data_creare, msg_id).
MsgKey currentKey(const nax::db::Query* list);

// Runs a mark statement for one message; throws kMsgGone when it changed nothing.
void updateMark(nax::db::Query* update, const MsgKey& key);

// Makes the message the list's current row; false when it is not listed.
bool selectRow(nax::db::Query* list, const MsgKey& key);

// The import function, in the operator's name.
void callImport(const MsgKey& key);

// How an import call that returned ended, as a row with data_ins_nax and
// err_ins_nax holds it: imported, or refused with the stored reason.
void logImportOutcome(nax::kit::LogMemo* memo, const nax::db::Query* row, const QString& nr, const QString& date);

// Opens the one-message query (parameters :msg_data_creare, :msg_id); false,
// and closed again, when the message is no longer stored.
bool openMsg(nax::db::Query* one, const MsgKey& key);

// Closes a query opened only for the length of a handler.
struct CloseOnExit {
    nax::db::Query* q;
    ~CloseOnExit();
};

// "Vezi XML" and "Print PDF ANAF" for the list's current message, read through
// the one-message query; kindField names its column with the document kind.
void showXml(const nax::db::Query* list, nax::db::Query* one);
void showPdf(const nax::db::Query* list, nax::db::Query* one, const char* kindField);

}  // namespace nax::screens::spvimport
