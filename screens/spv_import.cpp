/*
 * Shared helpers for the SPV import screens, meant to be chained. requireRows checks the list and
 * currentKey takes the message key. updateMark then sets or clears the mark, callImport runs the
 * import, or showXml and showPdf display the message, while selectRow finds a message again by its
 * key. The show functions reopen the one-message query for the key and use CloseOnExit to close it
 * however the handler ends. Every failure is raised as std::runtime_error carrying the operator's
 * message.
 */
#include "spv_import.h"

#include "nax_kit.h"
#include "nax_ui.h"
#include "pg_dataset.h"
#include "short_date.h"
#include "u_dmCon.h"
#include "u_fProcAnaf.h"

#include <QLocale>

#include <stdexcept>

namespace nax::screens::spvimport {

using nax::db::Query;

const QString kNoRows = QStringLiteral("Nu aveti inregistrari.");
const QString kAlreadyIn = QStringLiteral("Factura este deja importata/marcata in NAX.");
const QString kMsgGone = QStringLiteral("Mesajul SPV nu mai exista in baza de date.");

const char* const kSqlMarcheaza =
    "update anaf_e_fact_msg_toate set data_ins_nax = clock_timestamp(), err_ins_nax = null where msg_data_creare = "
    ":pMsgDataCreare and msg_id = :pMsgId ;";

const char* const kSqlDemarcheaza =
    "update anaf_e_fact_msg_toate set data_ins_nax = null, err_ins_nax = null where msg_data_creare = "
    ":pMsgDataCreare and msg_id = :pMsgId ;";

namespace {

// The text given here becomes what() of the exception, so callers can show it unchanged.
[[noreturn]] void fail(const QString& text) { throw std::runtime_error(text.toStdString()); }

// The viewing copy's name: the upload index, or the message id when the index
// could not name a file inside the folder.
QString viewingName(const QString& index, const QString& msgId)
{
    // A name is usable only if it is non-empty and safeFileName leaves it unchanged. For example,
    // an empty index with msgId "m1" gives "m1.xml"; if neither name passes, the fixed name is
    // used.
    auto usable = [](const QString& s) { return !s.isEmpty() && nax::kit::safeFileName(s) == s; };
    if (usable(index)) return index + ".xml";
    if (usable(msgId)) return msgId + ".xml";
    return QStringLiteral("mesaj.xml");
}

}  // namespace

QString shortDate(const QDate& d)
{
    return nax::shortDate(d);
}

void requireRows(const Query* list)
{
    // A closed list, an empty one, and an open one with no current row all count as having no
    // rows.
    if (!list->isOpen() || list->rowCount() == 0 || list->currentRow() < 0) fail(kNoRows);
}

MsgKey currentKey(const Query* list) { return {list->asString("msg_data_creare"), list->asString("msg_id")}; }

void updateMark(Query* update, const MsgKey& key)
{
    update->setParam("pMsgDataCreare", key.dataCreare);
    update->setParam("pMsgId", key.id);
    update->execute();
    // Zero affected rows means no stored message matched the key, so the mark is reported as gone
    // instead of being taken as done.
    if (update->rowsAffected() == 0) fail(kMsgGone);
}

bool selectRow(Query* list, const MsgKey& key)
{
    const int cData = list->columnIndex("msg_data_creare");
    const int cId = list->columnIndex("msg_id");
    // A linear scan comparing both key parts as strings; the first row matching both becomes
    // current.
    for (int r = 0; r < list->rowCount(); ++r)
        if (list->value(r, cData).toString() == key.dataCreare && list->value(r, cId).toString() == key.id) {
            list->setCurrentRow(r);
            return true;
        }
    return false;
}

void callImport(const MsgKey& key)
{
    // The import query is shared on dmCon, so these parameters replace those of any earlier call.
    Query* f = dmCon->o_import_xml_efactura_client;
    f->setParam("pemitent", dmCon->glUser);
    f->setParam("pmsgdatacreare", key.dataCreare);
    f->setParam("pmsgid", key.id);
    f->execute();
}

void logImportOutcome(nax::kit::LogMemo* memo, const Query* row, const QString& nr, const QString& date)
{
    // data_ins_nax is checked first, so a row with both columns set is logged as imported, and a
    // row with neither logs nothing.
    if (!row->isNull("data_ins_nax"))
        memo->appendLine("S-a importat factura nr. " + nr + ", din data " + date);
    else if (!row->isNull("err_ins_nax"))
        memo->appendLine("Eroare factura nr. " + nr + " la inserare in NAX. ERR = " + row->asString("err_ins_nax"));
}

bool openMsg(Query* one, const MsgKey& key)
{
    // Closing first makes the new parameters take effect on a fresh read.
    one->close();
    one->setParam("msg_data_creare", key.dataCreare);
    one->setParam("msg_id", key.id);
    one->open();
    if (one->rowCount() > 0) return true;
    // Closed again, so a missing message leaves no open, empty result behind.
    one->close();
    return false;
}

CloseOnExit::~CloseOnExit() { q->close(); }

void showXml(const Query* list, Query* one)
{
    const MsgKey key = currentKey(list);
    const QString index = list->asString("msg_index_incarcare");
    if (!openMsg(one, key)) fail(kMsgGone);
    // Declared only after openMsg succeeded, so the query is closed both on return and if the
    // viewer throws; on the failure path openMsg has already closed it.
    CloseOnExit closer{one};
    nax::kit::showViewingCopy(viewingName(index, key.id), one->asString("msg_factura_xml"));
}

void showPdf(const Query* list, Query* one, const char* kindField)
{
    const QString index = list->asString("msg_index_incarcare");
    if (!openMsg(one, currentKey(list))) fail(kMsgGone);
    CloseOnExit closer{one};
    const QString xml = one->asString("msg_factura_xml");
    const QString kind = one->asString(kindField);
    QString pdf;
    // glUseAnafAPI chooses between the two conversion routines; either one is given pdf by
    // reference, and pdf is then opened through the shell.
    if (dmCon->glUseAnafAPI)
        fProcAnaf->Transformare_xml_eFact_pdfApi(xml, index, kind, pdf);
    else
        fProcAnaf->Transformare_xml_eFact_pdf(xml, index, kind, pdf);
    nax::ui::shell().open(pdf, nax::ui::ShowMode::Normal);
}

}  // namespace nax::screens::spvimport
