#include "u_fPreluareMesajeSPV.h"

#include "ui_u_fPreluareMesajeSPV.h"

#include "nax_kit.h"
#include "nax_ui.h"
#include "pg_dataset.h"
#include "short_date.h"
#include "u_dmCon.h"
#include "u_fProcAnaf.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QRegularExpression>
#include <QShowEvent>
#include <QStringList>

#include <cmath>
#include <limits>
#include <utility>

TfPreluareMesajeSPV* fPreluareMesajeSPV = nullptr;

namespace {

using nax::anaf::AnafError;

const QString kUrlMod = QStringLiteral("prod");
constexpr qint64 kWindowSecs = 60LL * 24 * 3600;  // 60 days of elapsed time, summer time or not

const char* kSqlUmpluMsg = "SELECT * FROM o_efact_umplu_msg(:plistamesaje)";
const char* kSqlTempListaMesaje = "select * from temp_lista_mesaje ;";

// The invoice XML is read once per row: written as "(o_e_fact_read_xml(x)).field"
// for each field, the reader would run once per field, and the two updates
// (the document's date, number and type where the type is missing; the partner
// and the totals where the partner is missing) would each read it again. One
// update fills both groups, each only where it is missing, as the two did.
const char* kSqlUpdDataNumarXML =
    "update anaf_e_fact_msg_toate m set (data_doc_xml, nr_doc_xml, type_code_doc_xml, partener_xml, "
    "val_cu_tva_mon_xml, val_rotunjire_plata_xml) = (select case when m.type_code_doc_xml is null then "
    "r.data_doc_xml else m.data_doc_xml end, case when m.type_code_doc_xml is null then r.nr_doc_xml else "
    "m.nr_doc_xml end, case when m.type_code_doc_xml is null then r.type_code_doc_xml else m.type_code_doc_xml "
    "end, case when m.partener_xml is not null then m.partener_xml when m.msg_tip = 'FACTURA PRIMITA' then "
    "r.partener_xml when m.msg_tip = 'FACTURA TRIMISA' then r.partener_cump_xml end, case when m.partener_xml is "
    "null then r.val_cu_tva_mon_xml else m.val_cu_tva_mon_xml end, case when m.partener_xml is null then "
    "r.val_rotunjire_plata_xml else m.val_rotunjire_plata_xml end from o_e_fact_read_xml(m.msg_factura_xml) r) "
    "where m.msg_tip in ('FACTURA TRIMISA', 'FACTURA PRIMITA') and (m.type_code_doc_xml is null or "
    "m.partener_xml is null) and m.msg_factura_xml is not null ;";

// Another operator's retrieval copying the same invoices meanwhile: the copy
// waits for its statement, then leaves them to it.
const char* kSqlInsAnafEfactFurnMsg =
    "insert into anaf_e_fact_furn_msg(msg_data_creare, msg_id, msg_cif, msg_index_incarcare, msg_detalii, msg_tip, "
    "msg_xml, msg_zip, data_ins_nax, err_ins_nax ) select anaf_e_fact_msg_toate.msg_data_creare, "
    "anaf_e_fact_msg_toate.msg_id, anaf_e_fact_msg_toate.msg_cif, anaf_e_fact_msg_toate.msg_index_incarcare, "
    "anaf_e_fact_msg_toate.msg_detalii, anaf_e_fact_msg_toate.msg_tip, anaf_e_fact_msg_toate.msg_factura_xml, "
    "anaf_e_fact_msg_toate.msg_zip, anaf_e_fact_msg_toate.data_ins_nax, anaf_e_fact_msg_toate.err_ins_nax from "
    "anaf_e_fact_msg_toate left outer join anaf_e_fact_furn_msg on anaf_e_fact_msg_toate.msg_data_creare = "
    "anaf_e_fact_furn_msg.msg_data_creare and anaf_e_fact_msg_toate.msg_id = anaf_e_fact_furn_msg.msg_id where "
    "anaf_e_fact_msg_toate.msg_tip = 'FACTURA PRIMITA' and anaf_e_fact_furn_msg.msg_data_creare is null "
    "on conflict (msg_data_creare, msg_id) do nothing ;";

// The upload record is tested with "exists" rather than joined: an answer whose
// date and number match two upload records (two document types, or one by the
// XML's data and one by the accounting data) is attached once, not once per record.
// The anti-join does not see another operator's retrieval attaching the same
// answers meanwhile (uncommitted, or committed after this statement began):
// the table's key does, and the statement waits for it, then leaves them.
const char* kSqlInsAnafEfactMsg =
    "insert into anaf_e_fact_msg(data_doc, tip_doc, nr_doc, id_mesaj, mesaj, mesaj_detalii, mesaj_tip, "
    "mesaj_semnatura, mesaj_data, index_incarcare, mesaj_zip ) select view_anaf_e_fact_msg_toate_extins.data_doc_nax, "
    "view_anaf_e_fact_msg_toate_extins.tip_doc_nax, view_anaf_e_fact_msg_toate_extins.nr_doc_nax, "
    "view_anaf_e_fact_msg_toate_extins.msg_id, view_anaf_e_fact_msg_toate_extins.msg_factura_xml, "
    "view_anaf_e_fact_msg_toate_extins.msg_detalii, view_anaf_e_fact_msg_toate_extins.msg_tip, "
    "view_anaf_e_fact_msg_toate_extins.msg_semnatura_xml, view_anaf_e_fact_msg_toate_extins.msg_data_creare, "
    "view_anaf_e_fact_msg_toate_extins.msg_index_incarcare, view_anaf_e_fact_msg_toate_extins.msg_zip from "
    "view_anaf_e_fact_msg_toate_extins left outer join anaf_e_fact_msg on "
    "view_anaf_e_fact_msg_toate_extins.msg_data_creare = anaf_e_fact_msg.mesaj_data and "
    "view_anaf_e_fact_msg_toate_extins.msg_id = anaf_e_fact_msg.id_mesaj where "
    "view_anaf_e_fact_msg_toate_extins.msg_tip in ('FACTURA TRIMISA', 'ERORI FACTURA') and "
    "anaf_e_fact_msg.id_mesaj is null and view_anaf_e_fact_msg_toate_extins.data_doc_nax is not null and "
    "view_anaf_e_fact_msg_toate_extins.tip_doc_nax is not null and view_anaf_e_fact_msg_toate_extins.nr_doc_nax "
    "is not null and exists (select 1 from anaf_e_fact where view_anaf_e_fact_msg_toate_extins.data_doc_xml = "
    "anaf_e_fact.data_doc and view_anaf_e_fact_msg_toate_extins.nr_doc_xml = anaf_e_fact.nr_doc or "
    "view_anaf_e_fact_msg_toate_extins.data_doc_nax = anaf_e_fact.data_doc and "
    "view_anaf_e_fact_msg_toate_extins.nr_doc_nax = anaf_e_fact.nr_doc) "
    "on conflict (mesaj_data, id_mesaj, data_doc, tip_doc, nr_doc) do nothing ;";

// The page count of a list answer; an "eroare" answer, or one without a usable
// "numar_total_pagini", stops the run.
int pageCount(const QString& content)
{
    const QString op = QStringLiteral("(GetListaMesajeCuPag/+Api)");
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(content.toUtf8(), &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject())
        throw AnafError(op + " Raspunsul nu este un obiect JSON. " + TfProcAnaf::AnswerQuote(content));
    const QJsonObject o = doc.object();
    if (o.contains(QLatin1String("eroare"))) {
        const QJsonValue v = o.value(QLatin1String("eroare"));
        QString text;
        if (v.isString())
            text = v.toString();
        else if (v.isDouble())
            text = QString::number(v.toDouble(), 'g', 17);
        else if (v.isBool())
            text = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        else if (v.isObject())
            text = QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
        else if (v.isArray())
            text = QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
        throw AnafError(op + " Eroare=" + text);
    }
    const QJsonValue v = o.value(QLatin1String("numar_total_pagini"));
    bool ok = false;
    qint64 n = 0;
    if (v.isDouble()) {
        const double d = v.toDouble();
        ok = std::isfinite(d) && d == std::floor(d) && std::fabs(d) <= std::numeric_limits<int>::max();
        n = ok ? qint64(d) : 0;
    } else if (v.isString()) {
        n = v.toString().trimmed().toLongLong(&ok);
        ok = ok && std::llabs(n) <= std::numeric_limits<int>::max();
    }
    if (!ok) {
        // an answer of errors alone says why it has no pages
        if (const QString why = TfProcAnaf::FirstErrorsText(o); !why.isEmpty()) throw AnafError(op + " " + why);
        throw AnafError(op + " Raspunsul nu contine un \"numar_total_pagini\" intreg.");
    }
    return int(n);
}

// The archives and texts of one page held in memory before they are stored
// together; a page of large messages is stored in a few parts.
constexpr qint64 kBatchBytes = 64LL * 1024 * 1024;

// Whole seconds since the epoch of a window boundary, by the client's own rule
// (a local date-time is a wall-clock time of this machine).
qint64 epochSecs(const QDateTime& t)
{
    QString ms = TfProcAnaf::AnafEpochMs(t, QStringLiteral("GetListaMesajeCuPag/+Api"));
    ms.chop(3);
    return ms.toLongLong();
}

}  // namespace

TfPreluareMesajeSPV::TfPreluareMesajeSPV(QWidget* parent)
    : QWidget(parent, Qt::Window), ui(new Ui::TfPreluareMesajeSPV)
{
    ui->setupUi(this);
    Label18 = ui->Label18;
    ButtonPreluareMesajeSPV = ui->ButtonPreluareMesajeSPV;
    CheckBoxUseAPI = ui->CheckBoxUseAPI;
    Button1 = ui->Button1;
    Memo1 = ui->Memo1;
    Memo2 = ui->Memo2;

    o_efact_umplu_msg = new Query(nullptr, QString::fromLatin1(kSqlUmpluMsg), this);
    dsTempListaMesaje = new Query(nullptr, QString::fromLatin1(kSqlTempListaMesaje), this);
    PgSQL_UpdDataNumarXML = new Query(nullptr, QString::fromLatin1(kSqlUpdDataNumarXML), this);
    PgSQL_InsAnafEfactFurnMsg = new Query(nullptr, QString::fromLatin1(kSqlInsAnafEfactFurnMsg), this);
    PgSQL_InsAnafEfactMsg = new Query(nullptr, QString::fromLatin1(kSqlInsAnafEfactMsg), this);

    clock = [] { return QDateTime::currentDateTime(); };

    // toggled, not clicked: a change made by the program must reach the flag too
    connect(ui->CheckBoxUseAPI, &QCheckBox::toggled, this, nax::kit::guarded(this, [this] { CheckBoxUseAPIClick(); }));
    nax::kit::onClick(ButtonPreluareMesajeSPV, this, [this] { ButtonPreluareMesajeSPVClick(); });
    nax::kit::onClick(Button1, this, [this] { Button1Click(); });
}

TfPreluareMesajeSPV::~TfPreluareMesajeSPV() { delete ui; }

void TfPreluareMesajeSPV::CheckBoxUseAPIClick()
{
    if (dmCon) dmCon->glUseAnafAPI = CheckBoxUseAPI->isChecked();
}

void TfPreluareMesajeSPV::Button1Click() { Memo2->setHidden(!Memo2->isHidden()); }

void TfPreluareMesajeSPV::FormShow() { Memo2->hide(); }

void TfPreluareMesajeSPV::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous()) FormShow();
}

QString TfPreluareMesajeSPV::stamp() const
{
    // the system's short date and long time, without the time zone Qt adds to the latter
    const QLocale loc = QLocale::system();
    QString timeFormat = loc.timeFormat(QLocale::LongFormat);
    timeFormat.remove(QRegularExpression(QStringLiteral("\\s*\\bt+\\b")));
    const QDateTime now = clock().toLocalTime();
    return nax::shortDate(now.date(), loc) + " " + loc.toString(now.time(), timeFormat.trimmed());
}

void TfPreluareMesajeSPV::both(const QString& line)
{
    Memo1->appendLine(line);
    Memo2->appendLine(line);
}

void TfPreluareMesajeSPV::ButtonPreluareMesajeSPVClick()
{
    // the button is disabled while a run yields; this covers a direct call
    if (m_running) return;
    m_running = true;
    nax::kit::BusyGuard busy({ButtonPreluareMesajeSPV});
    try {
        run();
    } catch (...) {
        m_running = false;
        throw;
    }
    m_running = false;
}

// The lines and the count of one message's download, as its outcome was known.
void TfPreluareMesajeSPV::report(const Download& d, Counts& counts)
{
    const QString op = d.api ? QStringLiteral("GetMesajToateApi") : QStringLiteral("GetMesajToate");
    if (!d.unlisted.isEmpty()) {
        // the database could not take it from the page: told, then the page goes on
        ++counts.refused;
        both("(o_efact_umplu_msg) Mesaj nepreluat din lista Id=" + d.id + " = " + d.unlisted);
    } else if (d.raised) {
        both("(GetMesajToate/+Api) Eroare =" + d.error + " (Id=" + d.id + ")");
    } else if (d.code == 200) {
        if (d.elsewhere) {
            // another operator retrieving the same inbox got there first: it is stored, once
            ++counts.elsewhere;
            both(QStringLiteral("(%1) Mesajul Id=%2 a fost salvat intre timp de alta sesiune (alt operator); "
                                "nu a mai fost scris.")
                     .arg(op, d.id));
        } else if (d.errLaINS.isEmpty()) {
            ++counts.stored;
        } else {
            // the database refused the row: say so, or the message is lost without a trace
            ++counts.refused;
            both(QStringLiteral("(%1) Eroare inserare mesaj Id=").arg(op) + d.id + " = " + d.errLaINS);
        }
    } else {
        const QString l1 = "(GetMesajToate/+Api) StatusCode=" + QString::number(d.code);
        const QString l2 = "(GetMesajToate/+Api) StatusText=" + d.statusText;
        Memo1->appendLine(l1);
        Memo1->appendLine(l2);
        Memo2->appendLine(l1);
        Memo2->appendLine(l2);
    }
}

void TfPreluareMesajeSPV::run()
{
    TfProcAnaf::TokenRun token(*fProcAnaf);  // read once for the run (again after a 401)
    nax::db::Connection* con = dmCon->conNax;
    for (Query* q : {o_efact_umplu_msg, dsTempListaMesaje, PgSQL_UpdDataNumarXML, PgSQL_InsAnafEfactFurnMsg,
                     PgSQL_InsAnafEfactMsg})
        if (q->connection() != con) {
            q->close();
            q->setConnection(con);
        }

    Memo1->clear();
    both(stamp() + " - Incepe");

    // The window: the last 60 days of elapsed time up to the time service's "now",
    // or up to the machine's clock when the service gives none.
    QDateTime startTime, endTime;
    bool fromService = false;
    QDateTime serviceTime;
    try {
        fProcAnaf->GetDateTime_Timeapi(serviceTime);
        fromService = true;
    } catch (const std::exception& e) {
        Memo2->appendLine("Eroare preluare DateTime API. Err = " + nax::kit::errorText(e));
    }
    if (fromService) {
        endTime = serviceTime;
        startTime = QDateTime::fromSecsSinceEpoch(epochSecs(endTime) - kWindowSecs + 10, Qt::UTC);
    } else {
        const QDateTime now = clock().toUTC();
        startTime = now.addSecs(-kWindowSecs + 60);
        endTime = now.addSecs(-60);
    }

    Memo2->appendLine(stamp() + " - Incepe preluarea listei cu mesaje si scrierea mesajelor...");

    // The authority measures the 60 days from the moment of each list request, and
    // the window starts only 10 s inside them: every page is asked for before the
    // downloads of the first one, which take far longer than that. The window stays
    // the same for every page, so the pages agree and nothing is skipped.
    QStringList pages;
    QString pageError;  // a failed page ends the list; the pages before it are still stored
    int pageTotal = 1;
    int page = 1;
    while (page <= pageTotal) {
        const QString nr = QString::number(page);
        Memo2->appendLine(stamp() + " - pagina " + nr + " inceput");
        Memo1->appendLine(stamp() + " - pagina " + nr);

        nax::ui::eventLoop().yield();

        int statusCode = 0;
        QString statusText, content;
        try {
            // the mode is read at every call: the operator may switch it while the run yields
            if (dmCon->glUseAnafAPI)
                fProcAnaf->GetListaMesajeCuPagApi(kUrlMod, startTime, endTime, dmCon->glEuCuiNum, nr, statusCode,
                                                  statusText, content);
            else
                fProcAnaf->GetListaMesajeCuPag(kUrlMod, startTime, endTime, dmCon->glEuCuiNum, nr, statusCode,
                                               statusText, content);
            Memo2->appendLine(stamp() + " - pagina " + nr + ", sfarsit");
            ++page;

            if (statusCode != 200)
                throw AnafError("(GetListaMesajeCuPag/+Api) StatusCode= " + QString::number(statusCode) + ". Eroare = "
                                + (content.isEmpty() ? QStringLiteral("Raspunsul ANAF este gol.") : content));
            pageTotal = pageCount(content);
        } catch (const std::exception& e) {
            pageError = nax::kit::errorText(e);
            both(stamp() + " - pagina " + nr + ", eroare: " + pageError);
            break;
        }
        pages.append(content);
    }

    // A session of its own takes each page's messages as they download, so
    // the database stores while the network works; it ends with the run.
    nax::db::Connection storing;
    storing.copySettings(*con);
    nax::db::Stream stream(&storing);
    // ... and reads each invoice's XML for the columns derived from it in the
    // same transaction, while the next message downloads: the follow-up
    // statement below then finds only what that session could not store
    QString readOne = QString::fromLatin1(kSqlUpdDataNumarXML).trimmed();
    if (readOne.endsWith(u';')) readOne.chop(1);
    const Query xmlReadEach(nullptr, readOne + QStringLiteral(" and m.msg_data_creare = :msg_data_creare "
                                                              "and m.msg_id = :msg_id"));
    // its waits on another session's rows (the same messages, held by another
    // operator's retrieval) are those of a request: the window draws meanwhile
    storing.setPatient(true);
    Counts counts;
    for (qsizetype p = 0; p < pages.size(); ++p) {
        const QString& content = pages[p];
        Memo2->appendLine(stamp() + " - analiza pagina incep");
        dsTempListaMesaje->close();
        o_efact_umplu_msg->setParam(QStringLiteral("plistamesaje"), content);
        o_efact_umplu_msg->execute();
        dsTempListaMesaje->open();
        int unlisted = 0;
        for (int r = 0; r < dsTempListaMesaje->rowCount(); ++r) {
            dsTempListaMesaje->setCurrentRow(r);
            if (!dsTempListaMesaje->asString(QStringLiteral("eroare")).isEmpty()) ++unlisted;
        }
        Memo2->appendLine(stamp() + " - nr. msj noi = " + QString::number(dsTempListaMesaje->rowCount() - unlisted));
        Memo2->appendLine(stamp() + " - analiza pagina sfarsit.");
        Memo2->appendLine(stamp() + " - get mesaj in toate incep");

        // The page's messages are downloaded one by one and stored together; the
        // outcome of each is told, in its order, once the rows are written.
        TfProcAnaf::MsgToateBatch batch(*fProcAnaf, &stream);
        batch.alsoForEach(&xmlReadEach);
        QList<Download> downloads;
        auto storeAndReport = [&] {
            const QList<TfProcAnaf::MsgToateBatch::Outcome> outcomes = batch.store();
            int next = 0;
            for (Download& d : downloads) {
                if (!d.queued) continue;
                const TfProcAnaf::MsgToateBatch::Outcome o = outcomes.value(next++);
                d.errLaINS = o.error;
                d.elsewhere = o.kind == TfProcAnaf::MsgToateBatch::Outcome::StoredElsewhere;
            }
            for (const Download& d : std::as_const(downloads)) report(d, counts);
            downloads.clear();
        };
        for (int r = 0; r < dsTempListaMesaje->rowCount(); ++r) {
            dsTempListaMesaje->setCurrentRow(r);
            const QString id = dsTempListaMesaje->asString(QStringLiteral("id"));
            const QString idSolicitare = dsTempListaMesaje->asString(QStringLiteral("id_solicitare"));
            const QString cif = dsTempListaMesaje->asString(QStringLiteral("cif"));
            const QString detalii = dsTempListaMesaje->asString(QStringLiteral("detalii"));
            const QString tip = dsTempListaMesaje->asString(QStringLiteral("tip"));
            const QString dataCreare = dsTempListaMesaje->asString(QStringLiteral("data_creare"));

            Download d;
            d.id = id;
            d.unlisted = dsTempListaMesaje->asString(QStringLiteral("eroare"));
            if (!d.unlisted.isEmpty()) {
                downloads.append(d);
                continue;
            }
            d.api = dmCon->glUseAnafAPI;
            const int queuedBefore = batch.size();
            try {
                if (d.api)
                    fProcAnaf->GetMesajToateApi(kUrlMod, id, idSolicitare, cif, detalii, tip, dataCreare, QString(),
                                                d.code, d.statusText, d.errLaINS);
                else
                    fProcAnaf->GetMesajToate(kUrlMod, id, idSolicitare, cif, detalii, tip, dataCreare, QString(),
                                             d.code, d.statusText, d.errLaINS);
                d.queued = batch.size() > queuedBefore;
            } catch (const std::exception& e) {
                d.raised = true;
                d.error = nax::kit::errorText(e);
            } catch (...) {
                d.raised = true;
                d.error = QStringLiteral("Eroare necunoscuta");
            }
            downloads.append(d);
            if (batch.bytes() > kBatchBytes) storeAndReport();
        }
        storeAndReport();
        Memo2->appendLine(stamp() + " - get mesaj in toate sfarsit");
    }
    // the failed page still stops the run: no follow-up statements, no summary
    if (!pageError.isEmpty()) throw AnafError(pageError);

    // Each statement on its own: a failure is logged and the next one still runs.
    // The received invoices' insert reads none of the columns the two others
    // write, nor do they read its table: it runs beside them, on the storing
    // session while that is still open. Had it not run there, it runs here as
    // it always did (it inserts only what is missing), and tells its own failure.
    nax::db::Ahead furn(&storing);
    if (storing.connected()) furn.start(*PgSQL_InsAnafEfactFurnMsg, {});
    // another operator's follow-up statements may hold the same rows
    const nax::db::Patience patience(con);
    Memo2->appendLine(stamp() + " - UpdDataNumarXML");
    try {
        con->execSimple(PgSQL_UpdDataNumarXML->sql());  // no parameters: simple protocol
    } catch (const std::exception& e) {
        both("(UpdDataNumarXML) Eroare = " + nax::kit::errorText(e));
    }
    Memo2->appendLine(stamp() + " - PgSQL_InsAnafEfactFurnMsg");
    QString insMsgError;
    try {
        PgSQL_InsAnafEfactMsg->execute();
    } catch (const std::exception& e) {
        insMsgError = nax::kit::errorText(e);
    }
    if (!furn.take()) {
        try {
            PgSQL_InsAnafEfactFurnMsg->execute();
        } catch (const std::exception& e) {
            both("(InsAnafEfactFurnMsg) Eroare = " + nax::kit::errorText(e));
        }
    }
    Memo2->appendLine(stamp() + " - PgSQL_InsAnafEfactMsg");
    if (!insMsgError.isEmpty()) both("(InsAnafEfactMsg) Eroare = " + insMsgError);

    if (counts.refused > 0 || counts.elsewhere > 0)
        both("Nr. mesaje preluate = " + QString::number(counts.stored)
             + (counts.refused > 0 ? ", neinserate = " + QString::number(counts.refused) : QString())
             + (counts.elsewhere > 0 ? ", salvate intre timp de alta sesiune = " + QString::number(counts.elsewhere)
                                     : QString()));
    else if (counts.stored == 0)
        both(QStringLiteral("Nu sunt mesaje noi de preluat."));
    else
        both("Nr. mesaje preluate = " + QString::number(counts.stored));
    both(stamp() + " - Gata");
}
