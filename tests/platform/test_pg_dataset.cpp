// The statement layer and the data module against a real PostgreSQL.

#include "fake_ui.h"
#include "gui_wait.h"
#include "nax_settings.h"
#include "pg_dataset.h"
#include "testdb.h"
#include "u_dmCon.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTemporaryFile>
#include <QTimer>

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <unistd.h>

#include <functional>

using nax::db::Connection;
using nax::db::DbError;
using nax::db::Query;

// Tests the database statement layer and the data module against a live PostgreSQL test database,
// one gtest case per behaviour. The DataModule fixture points the environment and the module's
// company connection at a naxtest::TestDb before each test. Each test then drives Query objects
// through open, edit, post, execute, executeEach, runTogether or Stream, and checks the result
// both through the layer and through the test database's own scalar, column and exec calls. Some
// tests capture libpq's protocol trace through protocolTrace to count round trips and sync points.
// The PrintTo overloads sit in Qt's namespace so gtest finds them by argument-dependent lookup and
// prints QString and QStringList values readably in failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// A list prints as one quoted string with its items separated by quote, comma, quote, so an empty
// item still shows up as a pair of quotes.
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '"' << l.join("\", \"").toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// The fixture used by every test here except the ConnectionFailure one. Each test gets its own
// data module whose company connection points at the test database.
class DataModule : public ::testing::Test {
protected:
    // The order matters. The environment is set first, then the settings are reloaded, and only
    // then is the data module built. This way the module is created after the reload. Its company
    // connection is then redirected field by field to the test database's host, port and name.
    void SetUp() override
    {
        qputenv("NAX_GEN_HOST", "127.0.0.1");
        qputenv("NAX_GEN_PORT", QByteArray::number(naxtest::pgPort()));
        qputenv("NAX_DB_PASSWORD", naxtest::dbPassword().toUtf8());
        nax::reloadSettings();
        dm = std::make_unique<TdmCon>();
        dm->conNax->server = db.host();
        dm->conNax->port = db.port();
        dm->conNax->database = db.name();
    }

    // Declared before dm, so it is destroyed after it, because members are destroyed in reverse
    // order. The data module and its connections therefore go away while the test database still
    // exists.
    naxtest::TestDb db;
    // Owned by the fixture and rebuilt for each test, so queries opened, parameters set and
    // connections switched in one test do not carry over to the next.
    std::unique_ptr<TdmCon> dm;
};

// The lines of the protocol trace of what `run` sends and receives on the connection.
QStringList protocolTrace(Connection* con, const std::function<void()>& run)
{
    // The temporary file receives libpq's trace and is read back once the run is over. If it
    // cannot be opened, the result is an empty list, and callers then find no Bind or Sync lines.
    QTemporaryFile trace;
    if (!trace.open()) return {};
    // fdopen gets a duplicate of the descriptor, so the fclose below closes only the copy and
    // leaves the QTemporaryFile's own handle usable for reading.
    FILE* out = fdopen(dup(trace.handle()), "w");
    if (!out) return {};
    PGconn* c = con->handle();
    PQtrace(c, out);
    // Without timestamps each trace line starts with the direction, then the length, then the
    // message name, all separated by tabs. Callers rely on this when they compare field 0 with "F"
    // and field 2 with "Bind" or "Sync".
    PQsetTraceFlags(c, PQTRACE_SUPPRESS_TIMESTAMPS);
    run();
    PQuntrace(c);
    // fclose flushes the FILE buffer. Without it, the last trace lines could still be in memory
    // when the file is read.
    fclose(out);
    // The writes through the duplicated descriptor moved the shared file offset to the end, so the
    // file is rewound before readAll.
    trace.seek(0);
    return QString::fromUtf8(trace.readAll()).split('\n', Qt::SkipEmptyParts);
}

}  // namespace

TEST_F(DataModule, SharedStatementsWithoutFunctionsRunAgainstTheSchema)
{
    struct Case {
        Query* q;
        QList<QPair<QString, QVariant>> params;
    };
    // Each case pairs a query of the data module with the parameters it needs. Queries without
    // parameters get an empty list. Opening each one proves that its SQL matches the test schema.
    const QList<Case> cases = {
        {dm->dsEmitent, {{"pEmitent", "NAX"}, {"pParola", "qiv"}}},
        {dm->dsEu, {}},
        {dm->dsServiciiWebAnaf, {}},
        {dm->dsConfigNax, {}},
        {dm->dsOauth2Emitent, {{"pEmitent", "NAX"}, {"pServiciu", "eFact"}}},
        {dm->dsOauth2Client, {{"pCid", "x"}}},
        {dm->dsOauth2ApiAnafNax, {}},
        {dm->dsAnaf_eFact, {{"pDataDoc", QDate(2026, 1, 5)}, {"pTipDoc", "FactCI"}, {"pNrDoc", "1"}}},
        {dm->dsAnafEfactMsgToate, {}},
        {dm->dsAnafEfactMsgToate_xml_null, {}},
        {dm->dsAnafInfCui, {{"pDataInterogare", QDate(2026, 1, 5)}, {"pCui", "123"}}},
    };
    for (const Case& c : cases) {
        // Parameters set here stay on the query after close. The reopen of dsEmitent below relies
        // on this and uses the values from the loop.
        for (const auto& p : c.params) c.q->setParam(p.first, p.second);
        // The streamed SQL text names the failing statement in the gtest output.
        EXPECT_NO_THROW(c.q->open()) << c.q->sql().toStdString();
        c.q->close();
    }
    // A closed query reports zero rows even though the last open returned one.
    EXPECT_EQ(dm->dsEmitent->rowCount(), 0);  // closed
    dm->dsEmitent->open();
    EXPECT_EQ(dm->dsEmitent->rowCount(), 1);

    dm->PgSQLInsertDocEmail->setParam("pDataDoc", QDate(2026, 1, 5));
    dm->PgSQLInsertDocEmail->setParam("pTipDoc", "FactCI");
    dm->PgSQLInsertDocEmail->setParam("pNrDoc", "1");
    dm->PgSQLInsertDocEmail->setParam("pEmitent", "NAX");
    dm->PgSQLInsertDocEmail->setParam("pEmailAdr", "client@example.ro");
    // rowsAffected is expected to be exactly 1, meaning one doc_email row per call.
    dm->PgSQLInsertDocEmail->execute();
    EXPECT_EQ(dm->PgSQLInsertDocEmail->rowsAffected(), 1);
    // the database stamps the sending time itself
    EXPECT_EQ(db.scalar("select count(*) from doc_email where nr_doc = '1' and data_timp_crt is not null"), "1");
}

TEST_F(DataModule, EuFiscalCodeKeepsDigitsOnly)
{
    // The stored code has a country prefix and spaces. The derived cod_cci_num column must keep
    // only the digits, so 'RO 123 45' becomes "12345".
    db.exec("update eu set cod_cci = 'RO 123 45'");
    dm->dsEu->open();
    EXPECT_EQ(dm->dsEu->asString("cod_cci_num"), "12345");
    // The digits-only column is derived, so the query must report it as not editable.
    EXPECT_FALSE(dm->dsEu->columnEditable(dm->dsEu->columnIndex("cod_cci_num")));
}

TEST_F(DataModule, Oauth2GrantWithTheFirstClientIdWins)
{
    // Clearing the emitter's grants first keeps the three rows inserted below as the only ones
    // that match.
    db.exec("delete from oauth2_client_serviciu_em where emitent = 'TESTOP'");
    // Two grants match the eFact service, with client ids 'zzz' and 'aaa'. The eTransp grant must
    // be filtered out by the service parameter. The query must still return a single row, and the
    // asserts expect 'aaa', the lower of the two ids.
    db.exec("insert into oauth2_client_serviciu_em (emitent, serviciu, cid) values "
            "('TESTOP','eFact','zzz'), ('TESTOP','eFact','aaa'), ('TESTOP','eTransp','000')");
    db.exec("insert into oauth2_client (cid, cs, at, rt) values ('aaa','s1','at1','rt1')");
    dm->dsOauth2Emitent->setParam("pEmitent", "TESTOP");
    dm->dsOauth2Emitent->setParam("pServiciu", "eFact");
    dm->dsOauth2Emitent->open();
    ASSERT_EQ(dm->dsOauth2Emitent->rowCount(), 1);
    EXPECT_EQ(dm->dsOauth2Emitent->asString("cid"), "aaa");
    EXPECT_EQ(dm->dsOauth2Emitent->asString("at"), "at1");

    // a grant naming a missing client gives nulls, not an error
    db.exec("delete from oauth2_client where cid = 'aaa'");
    // refresh reruns the query with the same parameters. The grant row still comes back, with its
    // own cid, while the columns from the deleted oauth2_client row come back as null.
    dm->dsOauth2Emitent->refresh();
    EXPECT_EQ(dm->dsOauth2Emitent->asString("cid"), "aaa");
    EXPECT_TRUE(dm->dsOauth2Emitent->isNull("at"));
}

TEST_F(DataModule, AppendingToTheEmptyMessageQueryInsertsAndBytesSurvive)
{
    Query* q = dm->dsAnafEfactMsgToate;
    q->open();
    EXPECT_EQ(q->rowCount(), 0);
    QByteArray zip;
    // The byte array holds every byte value from 0 to 255 once, so any escaping or text conversion
    // of binary data would change at least one byte.
    for (int i = 0; i < 256; ++i) zip.append(char(i));
    // The query was opened with no rows, so append followed by post must turn into an INSERT.
    q->append();
    q->setValue("msg_data_creare", "202612121530");
    q->setValue("msg_id", "4001");
    q->setValue("msg_tip", "FACTURA PRIMITA");
    q->setValue("msg_zip", zip);
    q->post();
    // After a successful post the query is back in Browse state.
    EXPECT_EQ(q->state(), Query::State::Browse);
    // The comparison is made in hex, on the server side, so the stored bytes are checked
    // independently of how the layer reads them back.
    EXPECT_EQ(db.scalar("select encode(msg_zip,'hex') from anaf_e_fact_msg_toate where msg_id = '4001'"),
              QString::fromLatin1(zip.toHex()));

    // A separate Query reads the value back through a bound parameter, which checks the read path
    // for bytea as well as the write path.
    Query back(dm->conNax, "select msg_zip from anaf_e_fact_msg_toate where msg_id = :pId");
    back.setParam("pId", "4001");
    back.open();
    EXPECT_EQ(back.asBytes("msg_zip"), zip);
}

// The SPV retrieval keeps the message query open from one message to the next;
// it must be read again once its connection was opened anew, maybe elsewhere.
TEST_F(DataModule, AnAppendOnlyQueryDropsItsRowsAndGoesStaleWhenItsConnectionIsOpenedAgain)
{
    Query* q = dm->dsAnafEfactMsgToate;
    q->open();
    const int columns = q->columnCount();
    // Two messages are appended, posted and dropped in turn, which is how the retrieval loop uses
    // the query.
    for (const char* id : {"4101", "4102"}) {
        q->append();
        q->setValue("msg_data_creare", "202612121530");
        q->setValue("msg_id", id);
        q->post();
        EXPECT_EQ(q->rowCount(), 1);
        // discardRows empties the local rows but keeps the query open, with its columns, and not
        // stale. The next append can go ahead without reopening.
        q->discardRows();
        EXPECT_TRUE(q->isOpen());
        EXPECT_EQ(q->rowCount(), 0);
        EXPECT_EQ(q->columnCount(), columns);
        EXPECT_FALSE(q->isStale());
    }
    EXPECT_EQ(db.scalar("select count(*) from anaf_e_fact_msg_toate where msg_id in ('4101', '4102')"), "2");

    // another company: the statement read on the first one is stale until opened again
    naxtest::TestDb other;
    // The connection is switched to the other test database while the query stays open. The query
    // must be stale both before and after the new connect, because reconnecting alone does not
    // re-read it.
    dm->conNax->disconnect();
    dm->conNax->database = other.name();
    EXPECT_TRUE(q->isStale());
    dm->conNax->connect();
    EXPECT_TRUE(q->isStale());
    // Only a close and open clears the stale flag. The insert that follows must then land in the
    // other database and not in the first one.
    q->close();
    q->open();
    EXPECT_FALSE(q->isStale());
    q->append();
    q->setValue("msg_data_creare", "202612121531");
    q->setValue("msg_id", "4103");
    q->post();
    EXPECT_EQ(other.scalar("select count(*) from anaf_e_fact_msg_toate where msg_id = '4103'"), "1");
    EXPECT_EQ(db.scalar("select count(*) from anaf_e_fact_msg_toate where msg_id = '4103'"), "0");
}

TEST_F(DataModule, ParametersCarryAwkwardTextUnharmed)
{
    // The values cover quotes, backslashes, non-ASCII letters, text shaped like an injection, text
    // that looks like a parameter name, and mixed line endings. Each must come back byte for byte.
    const QStringList values = {"O'Brien \"SRL\"", "C:\\cale\\fisier", "Știință și țară ăîâ",
                                "'; drop table doc; --", ":pNotAParam", "a\nb\r\nc"};
    // The parameter appears three times and once with a cast right after it. The quoted literal
    // 'x::y' checks that text inside quotes and the :: cast are not taken for parameters.
    Query q(dm->conNax, "select :pValue::text as v, 'x::y' as lit, :pValue = :pValue as same");
    for (const QString& v : values) {
        q.setParam("pValue", v);
        q.open();
        EXPECT_EQ(q.asString("v"), v);
        EXPECT_EQ(q.asString("lit"), "x::y");
        // The same value bound for all three uses must compare equal to itself on the server.
        EXPECT_TRUE(q.asBool("same"));
    }
    // Repeated uses of one name count as one parameter. The ':pNotAParam' value never adds a name,
    // because it is bound data and not SQL.
    EXPECT_EQ(q.paramNames(), QStringList{"pValue"});
}

TEST_F(DataModule, AnInvalidDateTravelsAsNull)
{
    Query q(dm->conNax, "select :pD::date is null as d_null, :pT::timestamp is null as t_null");
    // A default-constructed QDate or QDateTime is invalid, and it must reach the server as SQL
    // null, not as some date.
    q.setParam("pD", QDate());
    q.setParam("pT", QDateTime());
    q.open();
    EXPECT_TRUE(q.asBool("d_null"));
    EXPECT_TRUE(q.asBool("t_null"));
}

TEST_F(DataModule, NumericAndTypedReadsKeepTheirValues)
{
    Query q(dm->conNax,
            "select 12345678901234567890.123456789::numeric as n, 42 as i, true as b, "
            "date '2026-02-28' as d, timestamp '2026-03-29 03:30:00' as t, null::text as z");
    q.open();
    // The numeric has 29 significant digits, more than a double holds exactly, so asString must
    // give back the server's text unchanged.
    EXPECT_EQ(q.asString("n"), "12345678901234567890.123456789");
    EXPECT_EQ(q.asInt("i"), 42);
    EXPECT_TRUE(q.asBool("b"));
    EXPECT_EQ(q.asDate("d"), QDate(2026, 2, 28));
    // The timestamp is read back as a QDateTime with the same date and wall-clock time.
    EXPECT_EQ(q.asDateTime("t"), QDateTime(QDate(2026, 3, 29), QTime(3, 30)));
    EXPECT_TRUE(q.isNull("z"));
    EXPECT_FALSE(q.isNull("n"));
}

TEST_F(DataModule, RefreshKeepsTheCurrentRowWhereItIsStillThere)
{
    // These rows are sorted by serial_no, so the open gives AA, BB, CC at rows 0, 1 and 2.
    db.exec("insert into digital_certif (serial_no) values ('AA'), ('BB'), ('CC')");
    Query q(dm->conNax, "select * from digital_certif where serial_no in ('AA','BB','CC','00') order by serial_no");
    q.open();
    // next moves the current row from AA to BB, which is row 1.
    q.next();
    ASSERT_EQ(q.asString("serial_no"), "BB");
    // After '00' is inserted, the order is 00, AA, BB, CC. refresh must find BB again by its
    // content, now at row 2, rather than stay at row 1, which now holds AA.
    db.exec("insert into digital_certif (serial_no) values ('00')");  // sorts first: BB moves down
    q.refresh();
    EXPECT_EQ(q.asString("serial_no"), "BB");
    EXPECT_EQ(q.currentRow(), 2);
    db.exec("delete from digital_certif where serial_no = 'BB'");
    // Once BB is gone, three rows remain. The test only requires the current row to be a valid
    // index, not any particular one.
    q.refresh();
    EXPECT_EQ(q.rowCount(), 3);
    EXPECT_GE(q.currentRow(), 0);
}

TEST_F(DataModule, EditWritesOnlyChangedColumnsByTheOriginalKey)
{
    db.exec("insert into anaf_e_fact (data_doc, tip_doc, nr_doc, stare, err_incarcare) "
            "values ('2026-01-05','FactCI','E1','ok','old')");
    Query* q = dm->dsAnaf_eFact;
    q->setParam("pDataDoc", QDate(2026, 1, 5));
    q->setParam("pTipDoc", "FactCI");
    q->setParam("pNrDoc", "E1");
    q->open();
    q->edit();
    // Only err_incarcare is changed in the edit buffer. The stare value the query read is still
    // 'ok'.
    q->setValue("err_incarcare", "nou");
    // someone else changes another column meanwhile: our post must not undo it
    db.exec("update anaf_e_fact set stare = 'nok' where nr_doc = 'E1'");
    q->post();
    // The result "nok/nou" shows that the UPDATE set only the changed column, and that it found
    // the row by its key although another column had changed on the server.
    EXPECT_EQ(db.scalar("select stare || '/' || err_incarcare from anaf_e_fact where nr_doc = 'E1'"), "nok/nou");
}

TEST_F(DataModule, ARefusedPostStaysInEditAndReportsTheDriversMessage)
{
    Query* q = dm->dsAnaf_eFact;
    q->setParam("pDataDoc", QDate(2026, 1, 5));
    q->setParam("pTipDoc", "FactCI");
    q->setParam("pNrDoc", "X");
    q->open();
    q->append();
    q->setValue("data_doc", QDate(2026, 1, 5));
    // tip_doc is a varchar(7), so the server refuses the 15-character value.
    q->setValue("tip_doc", "FactCI-too-long");  // more than 7 characters
    q->setValue("nr_doc", "X");
    try {
        q->post();
        FAIL() << "post should have been refused";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.message().contains("character varying(7)")) << e.message().toStdString();
    }
    // A refused post leaves the query in Insert state with the pending values. The bad column can
    // be corrected and the same row posted again.
    EXPECT_EQ(q->state(), Query::State::Insert);
    q->setValue("tip_doc", "FactCI");
    q->post();
    EXPECT_EQ(q->rowCount(), 1);

    // a missing required column
    q->append();
    q->setValue("nr_doc", "Y");
    EXPECT_THROW(q->post(), DbError);
    EXPECT_EQ(q->state(), Query::State::Insert);
    q->cancel();
    EXPECT_EQ(db.scalar("select count(*) from anaf_e_fact where nr_doc in ('X','Y')"), "1");
}

TEST_F(DataModule, RefusalsTheOperatorCanCauseReadInRomanianNamingTableAndColumn)
{
    db.exec("create table ref_parinte (id int primary key)");
    db.exec("create table ref_copil (id int primary key, parinte int references ref_parinte (id), "
            "cod varchar(5) not null unique, cant int constraint cant_pozitiva check (cant >= 0))");
    db.exec("insert into ref_parinte values (1)");
    db.exec("insert into ref_copil values (1, 1, 'A', 1)");
    // sentence is the expected first line of the error. server is a fragment of PostgreSQL's
    // English message that must still appear further on.
    const struct {
        const char* sql;
        QString sentence;
        const char* server;  // the server's own words, kept after the sentence
    } cases[] = {
        {"insert into ref_copil values (2, 1, 'A', 1)",
         "Valoarea exista deja in tabela \"ref_copil\", coloana \"cod\": nu pot fi doua inregistrari cu aceeasi "
         "valoare.",
         "duplicate key"},
        {"insert into ref_copil values (2, 9, 'B', 1)",
         "Valoarea scrisa in tabela \"ref_copil\" nu exista in tabela la care trimite legatura "
         "\"ref_copil_parinte_fkey\".",
         "foreign key"},
        {"delete from ref_parinte where id = 1",
         "Inregistrarea este folosita in tabela \"ref_copil\" si nu poate fi stearsa.", "foreign key"},
        {"insert into ref_copil values (2, 1, null, 1)", "Lipseste o valoare obligatorie in tabela \"ref_copil\", "
         "coloana \"cod\".", "null value"},
        {"insert into ref_copil values (2, 1, 'ABCDEFG', 1)",
         "O valoare este mai lunga decat permite coloana ei (cel mult 5 caractere).", "too long"},
        {"insert into ref_copil values (2, 1, 'C', -1)",
         "Valoarea nu respecta regula \"cant_pozitiva\" din tabela \"ref_copil\".", "check constraint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        Query q(dm->conNax, c.sql);
        QString err;
        try {
            q.execute();
        } catch (const DbError& e) {
            err = QString::fromUtf8(e.what());
        }
        // The error text has the sentence on its first line. The second line starts with a fixed
        // prefix followed by the server's message.
        EXPECT_EQ(err.section('\n', 0, 0), c.sentence);
        EXPECT_TRUE(err.section('\n', 1).startsWith("Raspunsul bazei de date: ")) << err.toStdString();
        EXPECT_TRUE(err.contains(c.server)) << err.toStdString();
        // the runs sent together say the same
        EXPECT_EQ(q.executeEach({QVariantHash()}).value(0), err);
    }
    // an error the operator does not cause keeps the server's text alone
    Query bad(dm->conNax, "select * from ref_nu_exista");
    // The rethrow inside EXPECT_THROW lets the catch inspect the message and still lets the macro
    // check the exception type. An undefined table is not a refusal the operator causes, so it
    // gets no prefix.
    EXPECT_THROW(
        try { bad.open(); } catch (const DbError& e) {
            EXPECT_FALSE(QString::fromUtf8(e.what()).contains("Raspunsul bazei de date")) << e.what();
            throw;
        },
        DbError);
}

// Which side of a foreign key was refused is told by what the program did and
// by the error's table field (the referencing table, in any language), never
// by the words of the server: the same sentences from a server that speaks
// English, one that speaks German and one whose detail names no key.
TEST_F(DataModule, AForeignKeyRefusalIsToldByWhatWasDoneInTheServersAnyLanguage)
{
    // The foreign key is named explicitly so the sentences can quote it.
    db.exec("create table fk_parinte (id int primary key, nume text)");
    db.exec("create table fk_copil (id int primary key, "
            "parinte int constraint fk_copil_parinte references fk_parinte (id), nota text)");
    db.exec("insert into fk_parinte values (1, 'a'), (2, 'b')");
    db.exec("insert into fk_copil values (1, 1, null)");
    // what a German server's referential checks send, raised first by triggers
    db.exec(R"(create function fk_de() returns trigger language plpgsql as $$
        begin
          if tg_table_name = 'fk_parinte' and (tg_op = 'DELETE' or new.id is distinct from old.id)
             and exists (select 1 from fk_copil where parinte = old.id) then
            raise foreign_key_violation using
              message = 'Aktualisieren oder Löschen in Tabelle »fk_parinte« verletzt Fremdschlüssel-Constraint '
                        '»fk_copil_parinte« von Tabelle »fk_copil«',
              detail = format('Auf Schlüssel (id)=(%s) wird noch aus Tabelle »fk_copil« verwiesen.', old.id),
              schema = 'public', table = 'fk_copil', constraint = 'fk_copil_parinte';
          end if;
          if tg_table_name = 'fk_copil' and not exists (select 1 from fk_parinte where id = new.parinte) then
            raise foreign_key_violation using
              message = 'Einfügen oder Aktualisieren in Tabelle »fk_copil« verletzt Fremdschlüssel-Constraint '
                        '»fk_copil_parinte«',
              detail = format('Schlüssel (parinte)=(%s) ist nicht in Tabelle »fk_parinte« vorhanden.', new.parinte),
              schema = 'public', table = 'fk_copil', constraint = 'fk_copil_parinte';
          end if;
          return case when tg_op = 'DELETE' then old else new end;
        end $$)");
    // Both triggers run before the change. When they are enabled, they raise the German error
    // first, before PostgreSQL's own foreign key check. Both branches name fk_copil as the error's
    // table, as the server does.
    db.exec("create trigger fk_de before update or delete on fk_parinte for each row execute function fk_de()");
    db.exec("create trigger fk_de before insert or update on fk_copil for each row execute function fk_de()");

    // The sentence expected for an UPDATE statement that breaks the key. The side cannot be told
    // from the statement, so both possibilities are named.
    const QString neutral = "Legatura \"fk_copil_parinte\" din tabela \"fk_copil\" nu este respectata: fie o valoare "
                            "scrisa in tabela \"fk_copil\" nu exista in tabela la care trimite, fie o inregistrare "
                            "folosita in tabela \"fk_copil\" a fost stearsa sau schimbata.";
    const struct {
        const char* server;
        const char* setUp;
        const char* words;  // in the server's text kept after the sentence
    } servers[] = {
        {"English", "alter table fk_parinte disable trigger fk_de; alter table fk_copil disable trigger fk_de",
         "violates foreign key constraint"},
        {"German", "alter table fk_parinte enable trigger fk_de; alter table fk_copil enable trigger fk_de",
         "Fremdschlüssel"},
        // under row security the server's detail names no key
        {"without the key",
         "alter table fk_parinte disable trigger fk_de; alter table fk_copil disable trigger fk_de; "
         "alter table fk_parinte enable row level security, force row level security; "
         "alter table fk_copil enable row level security, force row level security; "
         "create policy toate on fk_parinte using (true) with check (true); "
         "create policy toate on fk_copil using (true) with check (true)",
         "foreign key"},
    };
    // The setups run in this order and build on each other. English disables the triggers, German
    // enables them, and the third disables them again and forces row level security with policies
    // that allow everything.
    for (const auto& server : servers) {
        SCOPED_TRACE(server.server);
        // Each setup string is split on "; " and the pieces are run one statement at a time.
        for (const QString& sql : QString(server.setUp).split("; ")) db.exec(sql);
        // The lambda returns only the first line of the error, after checking the prefix line and
        // the server's words. The "<not refused>" marker turns a missing error into a visible
        // mismatch instead of an empty string.
        auto refusal = [&](const std::function<void()>& act) {
            try {
                act();
            } catch (const DbError& e) {
                const QString text = e.message();
                EXPECT_TRUE(text.section('\n', 1).startsWith("Raspunsul bazei de date: ")) << text.toStdString();
                EXPECT_TRUE(text.contains(server.words)) << text.toStdString();
                return text.section('\n', 0, 0);
            }
            return QString("<not refused>");
        };

        // the grids: a delete, a key changed, a value written
        Query parents(dm->conNax, "select * from fk_parinte order by id");
        parents.open();
        // The first row after open is id 1, which fk_copil row 1 references, so the delete is
        // refused from the referenced side.
        EXPECT_EQ(refusal([&] { parents.deleteRow(); }),
                  "Stergerea nu s-a facut: inregistrarea este folosita in tabela \"fk_copil\".");
        parents.edit();
        // Changing a referenced key from the grid gets its own sentence, not the delete one.
        parents.setValue("id", 5);
        EXPECT_EQ(refusal([&] { parents.post(); }),
                  "Inregistrarea nu a fost salvata: cheia ei este folosita in tabela \"fk_copil\" si nu poate fi "
                  "schimbata.");
        parents.cancel();
        Query children(dm->conNax, "select * from fk_copil order by id");
        children.open();
        children.append();
        children.setValue("id", 2);
        // A new child that points at a parent which does not exist is reported against its column.
        // The edit of an existing child below must give the same sentence.
        children.setValue("parinte", 9);
        EXPECT_EQ(refusal([&] { children.post(); }),
                  "Campul \"parinte\": valoarea nu exista in tabela \"fk_parinte\".");
        children.cancel();
        children.edit();
        children.setValue("parinte", 8);
        EXPECT_EQ(refusal([&] { children.post(); }),
                  "Campul \"parinte\": valoarea nu exista in tabela \"fk_parinte\".");
        children.cancel();

        // statements: a delete and an insert say their side; an update may be either
        const struct {
            const char* sql;
            QString sentence;
        } statements[] = {
            {"delete from fk_parinte where id = 1",
             "Inregistrarea este folosita in tabela \"fk_copil\" si nu poate fi stearsa."},
            {" /* o nota */ INSERT into fk_copil values (3, 9)",
             "Valoarea scrisa in tabela \"fk_copil\" nu exista in tabela la care trimite legatura "
             "\"fk_copil_parinte\"."},
            {"update fk_parinte set id = 7 where id = 1", neutral},
            {"update fk_copil set parinte = 7", neutral},
        };
        for (const auto& st : statements) {
            Query q(dm->conNax, st.sql);
            EXPECT_EQ(refusal([&] { q.execute(); }), st.sentence) << st.sql;
            EXPECT_EQ(q.executeEach({QVariantHash()}).value(0).section('\n', 0, 0), st.sentence) << st.sql;
        }
        // After all the refusals under this server, fk_copil still holds only its original row, so
        // nothing leaked through.
        EXPECT_EQ(db.scalar("select string_agg(id || ':' || coalesce(parinte::text, '-'), ',' order by id) "
                            "from fk_copil"),
                  "1:1");
    }

    // a table that refers to itself: the row's own reference, or its key in use by another row
    db.exec("create table fk_nod (id int primary key, sus int constraint fk_nod_sus references fk_nod (id))");
    // In a table that refers to itself, both sides of the key are the same table. The table name
    // cannot tell them apart, and only the grid action can.
    db.exec("insert into fk_nod values (1, null), (2, 1)");
    Query nodes(dm->conNax, "select * from fk_nod order by id");
    nodes.open();
    // Same as refusal above, but without the server-language checks.
    auto first = [&](const std::function<void()>& act) {
        try {
            act();
        } catch (const DbError& e) {
            return e.message().section('\n', 0, 0);
        }
        return QString("<not refused>");
    };
    // Row 1 is referenced by row 2 through sus, so deleting it is refused as a key in use.
    EXPECT_EQ(first([&] { nodes.deleteRow(); }),
              "Stergerea nu s-a facut: inregistrarea este folosita in tabela \"fk_nod\".");
    nodes.edit();
    nodes.setValue("id", 5);
    EXPECT_EQ(first([&] { nodes.post(); }),
              "Inregistrarea nu a fost salvata: cheia ei este folosita in tabela \"fk_nod\" si nu poate fi schimbata.");
    nodes.cancel();
    // Moves to row 2, whose own reference is then set to a missing id.
    nodes.next();
    nodes.edit();
    nodes.setValue("sus", 9);
    EXPECT_EQ(first([&] { nodes.post(); }), "Campul \"sus\": valoarea nu exista in tabela \"fk_nod\".");
    nodes.cancel();
}

TEST_F(DataModule, RunsSentTogetherAreEachCommittedOrRefusedByThemselves)
{
    Query ins(dm->conNax, "insert into anaf_e_fact (data_doc, tip_doc, nr_doc, index_incarcare) "
                          "values (:d, :t, :n, :i)");
    // Run 1 is stored. Run 2 has a tip_doc that is too long. Run 3 has no "i", so index_incarcare
    // is bound as null. Run 4 repeats run 1's key. Run 5 must still be stored after two refusals.
    const QList<QVariantHash> runs = {
        {{"d", QDate(2026, 2, 1)}, {"t", "FactCI"}, {"n", "P1"}, {"i", "1"}},
        {{"d", QDate(2026, 2, 1)}, {"t", "FactCI-too-long"}, {"n", "P2"}, {"i", "2"}},  // refused
        {{"d", QDate(2026, 2, 1)}, {"t", "FactCI"}, {"n", "P3"}},                       // index null
        {{"d", QDate(2026, 2, 1)}, {"t", "FactCI"}, {"n", "P1"}, {"i", "4"}},           // the key again
        {{"d", QDate(2026, 2, 1)}, {"t", "FactCE"}, {"n", "P5"}, {"i", "5"}},
    };
    // executeEach returns one entry per run, in order. An empty string means the run was
    // committed, and any other string is the refusal text.
    const QStringList errors = ins.executeEach(runs);
    ASSERT_EQ(errors.size(), 5);
    EXPECT_TRUE(errors[0].isEmpty());
    EXPECT_TRUE(errors[1].contains("character varying(7)")) << errors[1].toStdString();
    EXPECT_TRUE(errors[2].isEmpty());
    EXPECT_TRUE(errors[3].contains("duplicate key")) << errors[3].toStdString();
    EXPECT_TRUE(errors[4].isEmpty());  // after two refusals
    // Only P1, P3 and P5 are stored. coalesce shows P3's null index as "-".
    EXPECT_EQ(db.column("select nr_doc || '=' || coalesce(index_incarcare, '-') from anaf_e_fact "
                        "where nr_doc like 'P_' order by nr_doc"),
              (QStringList{"P1=1", "P3=-", "P5=5"}));
    // the connection goes on as usual, and nothing to run sends nothing
    EXPECT_EQ(ins.executeEach({}), QStringList());
    Query count(dm->conNax, "select count(*) from anaf_e_fact where nr_doc like 'P_'");
    count.execute();
    // execute on a SELECT gives its single value through outValue.
    EXPECT_EQ(count.outValue().toInt(), 3);
}

// Inside a transaction (a page of messages stored as one) the runs still go
// in one round trip: every message of theirs is written before any answer is
// read, as the protocol trace shows. A refused run fails those after it.
TEST_F(DataModule, RunsSentTogetherInATransactionGoInOneRoundTrip)
{
    Query ins(dm->conNax, "insert into anaf_e_fact (data_doc, tip_doc, nr_doc) values (:d, :t, :n)");
    QList<QVariantHash> runs;
    for (const char* n : {"T1", "T2", "T3"}) runs.append({{"d", QDate(2026, 2, 2)}, {"t", "FactCI"}, {"n", n}});
    // Running the statement once first gets it prepared, so the traced section holds no Parse
    // messages, only the Bind, Execute and Sync traffic of the three runs. The row it inserts is
    // deleted right after.
    ins.executeEach(runs.mid(0, 1));  // prepared beforehand: the trace shows only the runs
    dm->conNax->execSimple("delete from anaf_e_fact where nr_doc like 'T_'");

    QStringList errors;
    const QStringList lines = protocolTrace(dm->conNax, [&] {
        dm->conNax->execSimple("begin");
        errors = ins.executeEach(runs);
        dm->conNax->execSimple("commit");
    });
    EXPECT_EQ(errors, (QStringList{QString(), QString(), QString()}));
    EXPECT_EQ(db.scalar("select count(*) from anaf_e_fact where nr_doc like 'T_'"), "3");

    // from the runs' first Bind to the last Sync, nothing comes from the server
    qsizetype firstBind = -1, lastSync = -1;
    int binds = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QStringList f = lines[i].split('\t');
        if (f.value(0) == "F" && f.value(2) == "Bind") {
            if (firstBind < 0) firstBind = i;
            ++binds;
        }
        if (f.value(0) == "F" && f.value(2) == "Sync" && binds == 3 && lastSync < 0) lastSync = i;
    }
    // If this fails, the whole trace is printed.
    ASSERT_EQ(binds, 3) << lines.join('\n').toStdString();
    ASSERT_GT(lastSync, firstBind);
    for (qsizetype i = firstBind; i <= lastSync; ++i)
        EXPECT_TRUE(lines[i].startsWith("F")) << lines.mid(firstBind, lastSync - firstBind + 1).join('\n').toStdString();

    // a refusal in a transaction fails the runs after it, and the transaction
    dm->conNax->execSimple("begin");
    // Run 2 is made too long, and every nr_doc gets an "x" suffix, so these runs do not clash with
    // the T1 to T3 rows already committed.
    runs[1]["t"] = "FactCI-too-long";
    for (QVariantHash& r : runs) r["n"] = r["n"].toString() + "x";
    const QStringList refused = ins.executeEach(runs);
    dm->conNax->execSimple("rollback");
    ASSERT_EQ(refused.size(), 3);
    EXPECT_TRUE(refused[0].isEmpty());
    EXPECT_TRUE(refused[1].contains("character varying(7)")) << refused[1].toStdString();
    // In the open transaction, run 3 fails only because the server aborted the transaction after
    // run 2. The rollback then leaves no T_x rows at all.
    EXPECT_TRUE(refused[2].contains("aborted")) << refused[2].toStdString();
    EXPECT_EQ(db.scalar("select count(*) from anaf_e_fact where nr_doc like 'T_x'"), "0");
}

TEST_F(DataModule, AnUnreachableServerReportsTheDriversMessage)
{
    Connection c;
    c.server = "127.0.0.1";
    // The connection uses its own settings and is separate from the data module's.
    c.port = 1;  // nothing listens there
    c.database = "nax_gen";
    c.password = naxtest::dbPassword();
    Query q(&c, "select 1");
    try {
        q.open();
        FAIL() << "connection should have failed";
    } catch (const DbError& e) {
        // The test only requires a non-empty message. Its wording comes from the driver.
        EXPECT_FALSE(e.message().isEmpty());
    }
    // the company connection is unaffected
    dm->dsEu->open();
    EXPECT_EQ(dm->dsEu->rowCount(), 1);
}

// The driver's texts that a test server cannot produce (the real ones are
// met at start-up, tests/app): each gets its sentence, the text after it.
TEST(ConnectionFailure, EachDriverTextGetsItsSentence)
{
    struct Case {
        const char* driver;
        const char* sentence;
    };
    // Each driver text is paired with the sentence expected for it. The database name keeps %1 as
    // written in both the input and the expected output.
    const Case cases[] = {
        {"connection to server at \"db.firma.ro\" (192.0.2.7), port 5432 failed: timeout expired",
         "Time-out: serverul de baze de date db.firma.ro, portul 5432, nu a raspuns la timp."},
        {"connection to server at \"db.firma.ro\" (192.0.2.7), port 5432 failed: Network is unreachable\n"
         "\tIs the server running on that host and accepting TCP/IP connections?",
         "Serverul de baze de date db.firma.ro nu poate fi atins: reteaua pana la el nu este accesibila."},
        {"connection to server at \"db.firma.ro\" (192.0.2.7), port 5432 failed: No route to host",
         "Serverul de baze de date db.firma.ro nu poate fi atins: reteaua pana la el nu este accesibila."},
        {"connection to server at \"db.firma.ro\" (192.0.2.7), port 5432 failed: FATAL:  no pg_hba.conf entry for "
         "host \"192.0.2.9\", user \"nax\", database \"firma%1\", no encryption",
         "Serverul de baze de date db.firma.ro nu permite conexiunea de pe acest calculator pentru rolul \"nax\" si "
         "baza de date \"firma%1\": nu are o regula de acces potrivita in pg_hba.conf."},
        {"connection to server at \"db.firma.ro\" (192.0.2.7), port 5432 failed: FATAL:  role \"nax\" does not exist",
         "Rolul \"nax\" nu exista pe serverul de baze de date db.firma.ro."},
        {"connection to server at \"db.firma.ro\" (192.0.2.7), port 5432 failed: fe_sendauth: no password supplied",
         "Serverul de baze de date db.firma.ro cere parola rolului \"nax\", dar nu a fost data nicio parola."},
        // localhost tried as ::1, then as 127.0.0.1: the server's answer tells more
        {"connection to server at \"db.firma.ro\" (::1), port 5432 failed: Connection refused\n"
         "\tIs the server running on that host and accepting TCP/IP connections?\n"
         "connection to server at \"db.firma.ro\" (192.0.2.7), port 5432 failed: FATAL:  password authentication "
         "failed for user \"nax\"",
         "Serverul de baze de date db.firma.ro nu a acceptat parola rolului \"nax\" (sau rolul nu exista pe server)."},
        // a server speaking another language, and no text at all
        {"connection to server at \"db.firma.ro\" (192.0.2.7), port 5432 failed: FATAL:  autentificarea a esuat",
         "Conexiunea cu baza de date \"firma%1\" de pe serverul db.firma.ro, portul 5432, nu a putut fi stabilita."},
        {"", "Conexiunea cu baza de date \"firma%1\" de pe serverul db.firma.ro, portul 5432, nu a putut fi stabilita."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        const QString driver = QString::fromUtf8(c.driver);
        // A trailing newline is added to the driver text. The expected text does not contain it,
        // so it must be trimmed.
        const QString shown = nax::db::connectionFailureText("db.firma.ro", 5432, "firma%1", "nax", driver + "\n");
        // the driver's hint lines without the tab before them
        EXPECT_EQ(shown, driver.isEmpty() ? QString::fromUtf8(c.sentence)
                                          : QString::fromUtf8(c.sentence) + "\nDetalii: "
                                                + QString(driver).replace("\n\t", "\n"));
    }
}

TEST_F(DataModule, CentralConnectionReportsTheProgramName)
{
    dm->dsServiciiWebAnaf->open();
    // pg_backend_pid picks out the row of the session running the query, so each query reads its
    // own connection's application name.
    Query q(dm->conNaxGen, "select application_name from pg_stat_activity where pid = pg_backend_pid()");
    q.open();
    EXPECT_FALSE(q.asString("application_name").isEmpty());
    Query q2(dm->conNax, "select application_name from pg_stat_activity where pid = pg_backend_pid()");
    q2.open();
    // The company connection must report a fixed name. The central one only has to report some
    // name.
    EXPECT_EQ(q2.asString("application_name"), "Torvel");
}

// A session ended by the server while the program sat idle (a restart, an
// administrator, a network device) must not cost the operator's next action.
TEST_F(DataModule, ASessionEndedWhileIdleIsOpenedAgainBeforeTheNextStatement)
{
    db.exec("insert into anaf_e_fact (data_doc, tip_doc, nr_doc, stare) values ('2026-01-05','FactCI','K1','nok')");
    Query* q = dm->dsAnaf_eFact;
    q->setParam("pDataDoc", QDate(2026, 1, 5));
    q->setParam("pTipDoc", "FactCI");
    q->setParam("pNrDoc", "K1");
    Query pid(dm->conNax, "select pg_backend_pid() as pid");
    // Opens a query on the company connection to learn its backend pid. It then terminates that
    // backend from the test database and waits up to 10000 milliseconds for it to end. The
    // returned pid is compared with the one after reconnecting.
    auto killSession = [&] {
        pid.open();
        const QString backend = pid.asString("pid");
        pid.close();
        // waits until the session is gone
        EXPECT_EQ(db.scalar("select pg_terminate_backend($1::int, 10000)", {backend}), "t");
        return backend;
    };

    struct Case {
        const char* name;
        // Each case exercises a different kind of call (open, refresh, post, execute), and each
        // must reconnect before it runs.
        std::function<void()> statement;
    } cases[] = {
        {"open", [&] { q->open(); }},
        {"refresh", [&] { q->refresh(); }},
        {"post", [&] { q->setValue("stare", "ok"); q->post(); }},
        {"execute", [&] { dm->PgSQLInsertDocEmail->setParam("pDataDoc", QDate(2026, 1, 5));
                          dm->PgSQLInsertDocEmail->setParam("pTipDoc", "FactCI");
                          dm->PgSQLInsertDocEmail->setParam("pNrDoc", "K1");
                          dm->PgSQLInsertDocEmail->setParam("pEmitent", "NAX");
                          dm->PgSQLInsertDocEmail->setParam("pEmailAdr", "a@b.ro");
                          dm->PgSQLInsertDocEmail->execute(); }},
    };
    // Opened before the loop, so the refresh and post cases act on an open query that holds row
    // K1.
    q->open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString before = killSession();
        EXPECT_NO_THROW(c.statement());
        pid.open();
        // A different backend pid shows that the statement ran on a new session.
        EXPECT_NE(pid.asString("pid"), before);
        pid.close();
    }
    // The post case stored stare 'ok' and the execute case added exactly one doc_email row. Each
    // statement took effect once after its reconnect.
    EXPECT_EQ(db.scalar("select stare from anaf_e_fact where nr_doc = 'K1'"), "ok");
    EXPECT_EQ(db.scalar("select count(*) from doc_email where nr_doc = 'K1'"), "1");
}

TEST_F(DataModule, AStatementWhoseSessionEndsWhileItRunsIsNeverSentAgain)
{
    db.exec("create sequence probe_runs");
    // counts its runs outside any transaction, then ends its own session
    Query q(dm->conNax, "select nextval('probe_runs'), pg_terminate_backend(pg_backend_pid()), pg_sleep(5)");
    EXPECT_THROW(q.open(), DbError);
    // A last_value of 1 means the statement ran once. It was not sent again after its session was
    // lost mid-run.
    EXPECT_EQ(db.scalar("select last_value from probe_runs"), "1");
    // and the next statement finds a fresh session
    dm->dsEu->open();
    EXPECT_EQ(dm->dsEu->rowCount(), 1);

    // inside a transaction the loss is reported: the rest must not run outside it
    dm->conNax->execSimple("begin");
    Query ins(dm->conNax, "insert into digital_certif (serial_no) values (:pSerial)");
    ins.setParam("pSerial", "T1");
    ins.execute();
    Query pid(dm->conNax, "select pg_backend_pid() as pid");
    pid.open();
    EXPECT_EQ(db.scalar("select pg_terminate_backend($1::int, 10000)", {pid.asString("pid")}), "t");
    ins.setParam("pSerial", "T2");
    // T2 must fail rather than run on a new session. T1 was lost with the terminated session's
    // transaction, so neither row exists.
    EXPECT_THROW(ins.execute(), DbError);
    EXPECT_EQ(db.scalar("select count(*) from digital_certif where serial_no in ('T1', 'T2')"), "0");
}

// A statement with parameters is planned once per session, and a table that
// changes its columns under it does not make it fail.
TEST_F(DataModule, StatementsArePreparedOncePerSessionAndFollowTheirTable)
{
    db.exec("create table prep_t (id int primary key, a text)");
    db.exec("insert into prep_t values (1, 'x')");
    Query q(dm->conNax, "select * from prep_t where id = :id");
    // The SQL is looked up in the session's prepared statements with :id rewritten as $1, the form
    // the server stores.
    Query prepared(dm->conNax, "select count(*) as n from pg_prepared_statements where statement = :sql");
    prepared.setParam("sql", q.sql().replace(":id", "$1"));
    for (int i = 0; i < 3; ++i) {
        q.setParam("id", 1);
        q.open();
        EXPECT_EQ(q.asString("a"), "x");
        q.close();
    }
    prepared.open();
    // Three opens with parameters leave exactly one prepared statement for this text.
    EXPECT_EQ(prepared.asInt("n"), 1);
    prepared.close();

    // The server refuses to reuse a prepared plan whose result columns changed. The query must
    // still open, and must show the new column.
    db.exec("alter table prep_t add column b text default 'y'");
    q.open();
    EXPECT_EQ(q.asString("b"), "y");
    q.close();
    db.exec("alter table prep_t drop column a");
    q.open();
    // After the drop, the result has no column a, and columnIndex reports a missing column as -1.
    EXPECT_EQ(q.columnIndex("a"), -1);
    EXPECT_EQ(q.asString("b"), "y");
}

TEST_F(DataModule, StatementsRunTogetherSeeEachOthersCommitsAndEachRunsWhateverBecameOfTheOthers)
{
    db.exec("create table chain_t (id int primary key)");
    Query ins(dm->conNax, "insert into chain_t values (:id) returning id");
    Query read(dm->conNax, "insert into chain_t values (:id + 100) returning (select count(*) from chain_t) as seen");
    Query count(dm->conNax, "select count(*) from chain_t");
    // The steps flagged true are read back as rows through asInt or asString. The others give
    // their single value through outValue.
    auto run = [&] { return Query::runTogether({{&ins, false}, {&read, true}, {&count, false}}); };
    ins.setParam("id", 1);
    read.setParam("id", 1);
    EXPECT_EQ(run(), (QStringList{"", "", ""}));
    EXPECT_EQ(ins.outValue().toInt(), 1);
    // The subquery in RETURNING sees the table as it was before read's own insert. With only row 1
    // committed, seen is 1, while count, run afterwards, sees rows 1 and 101.
    EXPECT_EQ(read.asInt("seen"), 1);  // the first's row, committed before it began
    EXPECT_EQ(count.outValue().toInt(), 2);

    // a refused statement is reported, and the others ran all the same
    ins.setParam("id", 1);
    read.setParam("id", 2);
    const QStringList errors = run();
    ASSERT_EQ(errors.size(), 3);
    EXPECT_TRUE(errors[0].contains("duplicate key")) << errors[0].toStdString();
    EXPECT_EQ(errors[1], "");
    EXPECT_EQ(read.asInt("seen"), 2);
    EXPECT_EQ(count.outValue().toInt(), 3);
    EXPECT_EQ(db.scalar("select string_agg(id::text, ',' order by id) from chain_t"), "1,101,102");

    // the last statement, prepared before its table changed its columns, runs again by itself
    Query byId(dm->conNax, "select * from chain_t where id = :id");
    byId.setParam("id", 101);
    ins.setParam("id", 3);
    // The first run prepares byId. Adding a column afterwards changes its result, and the second
    // run must still succeed and return the new column.
    EXPECT_EQ(Query::runTogether({{&ins, false}, {&byId, true}}), (QStringList{"", ""}));
    db.exec("alter table chain_t add column b text default 'y'");
    ins.setParam("id", 4);
    EXPECT_EQ(Query::runTogether({{&ins, false}, {&byId, true}}), (QStringList{"", ""}));
    EXPECT_EQ(byId.asString("b"), "y");
    // Five rows: 1, 101, 102, 3 and 4.
    EXPECT_EQ(db.scalar("select count(*) from chain_t"), "5");
}

// The statements of one round trip ended together: one sync point, one
// commit; a refusal undoes those before it and skips those after it, while a
// session's advisory lock taken among them stays, as locks of the session do.
TEST_F(DataModule, StatementsRunAsOneTransactionAreCommittedOnceOrUndoneTogether)
{
    db.exec("create table tog_t (id int primary key)");
    // With two int keys, pg_try_advisory_lock takes a session-level lock that pg_locks lists with
    // classid set to the first key and objid set to the second.
    Query lock(dm->conNax, "select pg_try_advisory_lock(7040, :id)");
    Query first(dm->conNax, "insert into tog_t values (:id)");
    Query second(dm->conNax, "insert into tog_t values (:id)");
    Query seen(dm->conNax, "select count(*) from tog_t");
    const QList<Query::Step> steps{{&lock, false}, {&first, false}, {&second, false}, {&seen, false}};
    auto set = [&](int l, int a, int b) {
        lock.setParam("id", l);
        first.setParam("id", a);
        second.setParam("id", b);
    };
    set(1, 1, 2);
    // The second argument true runs the steps as one transaction. This first run prepares every
    // statement, and its rows are deleted before the traced run.
    Query::runTogether(steps, true);  // prepared beforehand: the trace shows only the runs
    db.exec("delete from tog_t");

    QStringList errors;
    const QStringList lines = protocolTrace(dm->conNax, [&] { errors = Query::runTogether(steps, true); });
    EXPECT_EQ(errors, (QStringList{"", "", "", ""}));
    EXPECT_EQ(seen.outValue().toInt(), 2);
    EXPECT_EQ(db.scalar("select string_agg(id::text, ',' order by id) from tog_t"), "1,2");  // committed
    int syncs = 0;
    for (const QString& l : lines)
        syncs += l.startsWith("F") && l.split('\t').value(2) == "Sync";
    // All four statements must end at a single Sync in the traced run.
    EXPECT_EQ(syncs, 1);

    auto advisoryHeld = [&](int id) {
        return db.scalar("select count(*) from pg_locks where locktype = 'advisory' and classid = 7040 and objid = $1",
                         {QString::number(id)});
    };
    set(3, 5, 1);  // the second is refused
    const QStringList refused = Query::runTogether(steps, true);
    ASSERT_EQ(refused.size(), 4);
    EXPECT_EQ(refused.mid(0, 2), (QStringList{"", ""}));
    EXPECT_TRUE(refused[2].contains("duplicate key")) << refused[2].toStdString();
    EXPECT_TRUE(refused[3].contains("aborted")) << refused[3].toStdString();
    EXPECT_EQ(db.scalar("select string_agg(id::text, ',' order by id) from tog_t"), "1,2");  // 5 undone
    EXPECT_EQ(advisoryHeld(3), "1");

    // one that cannot even be prepared is refused in its turn, with its own
    // message, as any other: those before it ran and are undone with it
    Query broken(dm->conNax, "select * from no_such_table");
    set(4, 6, 7);
    // broken cannot even be prepared. It is still reported in its own position, and the lock and
    // insert before it are handled as with any refused step.
    const QStringList none = Query::runTogether({{&lock, false}, {&first, false}, {&broken, true}}, true);
    ASSERT_EQ(none.size(), 3);
    EXPECT_TRUE(none[2].contains("no_such_table")) << none[2].toStdString();
    EXPECT_EQ(none.mid(0, 2), (QStringList{"", ""}));
    EXPECT_EQ(db.scalar("select count(*) from tog_t where id = 6"), "0");
    EXPECT_EQ(advisoryHeld(4), "1");
}

// Statements streamed to a session are worked on as they arrive, and stay
// uncommitted until the stream's end commits them all, or undoes them all.
TEST_F(DataModule, AStreamIsWorkedOnAsItIsSentAndEndsCommittedOrUndone)
{
    db.exec("create table str_t (id int primary key, b bytea)");
    Connection own;
    // A connection of its own, with the company connection's settings, so the stream's session and
    // pid are separate from the module's.
    own.copySettings(*dm->conNax);
    const int pid = PQbackendPID(own.handle());
    // No connection is given, because the stream supplies one when the query is sent through it.
    Query ins(nullptr, "insert into str_t values (:id, :b)");
    auto count = [&] { return db.scalar("select count(*) from str_t").toInt(); };
    nax::db::Stream stream(&own);

    stream.send(ins, {{"id", 1}, {"b", QByteArray(200000, 'x')}});
    // The key "ID" must bind to :id, as the success of both inserts shows. The two-byte array
    // keeps its embedded zero byte.
    stream.send(ins, {{"ID", 2}, {"b", QByteArray("\0y", 2)}});
    // the server holds the table's lock of the inserts before the end is asked for
    bool working = false;
    // Polls for up to 500 rounds of 20 milliseconds, about 10 seconds, until the stream's backend
    // holds the insert's table lock. That lock shows the server is already running a statement
    // that has not been finished.
    for (int i = 0; i < 500 && !working; ++i) {
        working = db.scalar("select count(*) from pg_locks l join pg_class c on c.oid = l.relation "
                            "where c.relname = 'str_t' and l.mode = 'RowExclusiveLock' and l.pid = $1",
                            {QString::number(pid)}) == "1";
        if (!working) usleep(20000);
    }
    EXPECT_TRUE(working);
    // Nothing is visible to other sessions before finish commits.
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(stream.size(), 2);
    EXPECT_EQ(stream.finish(), (QStringList{"", ""}));
    EXPECT_EQ(count(), 2);
    // the id of its transaction, read before the first statement went: that
    // of the rows it wrote, which the database tells committed
    const QString committed = stream.transactionId();
    ASSERT_FALSE(committed.isEmpty());
    // transactionId is a 64-bit xid8, while xmin holds its lower 32 bits, so the id is reduced
    // modulo 2 to the 32nd before comparing.
    EXPECT_EQ(db.scalar("select string_agg(distinct xmin::text, ',') from str_t"),
              QString::number(committed.toULongLong() % (Q_UINT64_C(1) << 32)));
    EXPECT_EQ(db.scalar("select pg_xact_status($1::xid8)", {committed}), "committed");
    EXPECT_EQ(db.scalar("select length(b) from str_t where id = 1"), "200000");
    EXPECT_EQ(db.scalar("select encode(b, 'hex') from str_t where id = 2"), "0079");
    // A second finish with nothing sent returns an empty list.
    EXPECT_EQ(stream.finish(), QStringList());  // nothing sent, nothing to end

    // a refused one undoes those before it and skips those after it
    stream.send(ins, {{"id", 3}});
    // Id 1 is already stored, so this second insert is refused. Id 3 before it is rolled back and
    // id 4 after it fails as aborted.
    stream.send(ins, {{"id", 1}});
    stream.send(ins, {{"id", 4}});
    const QStringList refused = stream.finish();
    ASSERT_EQ(refused.size(), 3);
    EXPECT_EQ(refused[0], "");
    EXPECT_TRUE(refused[1].contains("duplicate key")) << refused[1].toStdString();
    EXPECT_TRUE(refused[2].contains("aborted")) << refused[2].toStdString();
    EXPECT_EQ(count(), 2);

    // a session that ends on the way: the end says so, and nothing of it stays
    stream.send(ins, {{"id", 5}});
    const QString lost = stream.transactionId();
    EXPECT_NE(lost, committed);
    // The stream's session is terminated from outside while its transaction is open. finish must
    // throw, and the server must record that transaction as aborted.
    naxtest::adminExec(QString("select pg_terminate_backend(%1, 10000)").arg(pid));
    stream.send(ins, {{"id", 6}});
    EXPECT_THROW(stream.finish(), DbError);
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(db.scalar("select pg_xact_status($1::xid8)", {lost}), "aborted");
    // the next stream opens a session of its own
    stream.send(ins, {{"id", 7}});
    EXPECT_EQ(stream.finish(), QStringList{""});
    EXPECT_EQ(count(), 3);

    // one not ended is undone
    {
        // Destroyed without finish: the connection ends up disconnected and row 8 is never
        // committed.
        nax::db::Stream left(&own);
        left.send(ins, {{"id", 8}});
    }
    EXPECT_FALSE(own.connected());
    EXPECT_EQ(count(), 3);
}

// A statement of a patient connection that waits on a row another session
// holds is waited for as a request is: the window thread runs its timers,
// shows the wait cursor, and the connection takes no other statement
// meanwhile. One whose answer comes within the short look waits for nothing.
TEST_F(DataModule, APatientStatementWaitingOnAnotherSessionsRowIsWaitedForLikeARequest)
{
    naxtest::ensureApplication("test_platform");
    db.exec("create table wait_t (id int primary key)");
    const QByteArray host = db.host().toUtf8(), port = QByteArray::number(db.port()), name = db.name().toUtf8(),
                     password = naxtest::dbPassword().toUtf8();
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* vals[] = {host.constData(), port.constData(), name.constData(), "nax", password.constData(), nullptr};
    // A second session, opened directly through libpq, inserts id 1 and keeps its transaction
    // open. That holds the unique key, so another insert of id 1 must wait for this session to
    // commit or roll back.
    PGconn* other = PQconnectdbParams(keys, vals, 0);
    ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
    PQclear(PQexec(other, "begin"));
    PQclear(PQexec(other, "insert into wait_t values (1)"));

    Connection* con = dm->conNax;
    Query ins(con, "insert into wait_t values (:id)");
    int waits = 0;
    const int listener = nax::gui::addWaitListener([&](bool waiting) { waits += waiting ? 1 : 0; });

    {
        // Id 2 does not conflict, so the answer comes at once and the wait listener is never told
        // of a wait.
        const nax::db::Patience patience(con);
        ins.setParam("id", 2);
        ins.execute();
    }
    EXPECT_EQ(waits, 0);

    int ticks = 0;
    bool waitCursor = false;
    QString refused;
    bool committed = false;
    QElapsedTimer clock;
    QTimer timer;
    timer.setInterval(10);
    // Each tick counts itself until the commit. The first tick also records the wait cursor and
    // tries a second statement on the busy connection. After 400 milliseconds the other session
    // commits, which releases the waiting insert.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (committed) return;
        ++ticks;
        if (ticks == 1) {
            const QCursor* c = QGuiApplication::overrideCursor();
            waitCursor = nax::gui::isWaiting() && c && c->shape() == Qt::WaitCursor;
            try {
                Query(con, "select 1").open();
            } catch (const DbError& e) {
                refused = e.message();
            }
        }
        // The 400 millisecond wait at 10 millisecond ticks is why at least 10 ticks are expected.
        if (clock.elapsed() < 400) return;
        committed = true;
        PQclear(PQexec(other, "commit"));
    });
    timer.start();
    clock.start();
    {
        const nax::db::Patience patience(con);
        ins.setParam("id", 1);
        // the other session's row, once committed: a duplicate
        try {
            // Once the other session commits its id 1, this insert is refused as a duplicate key.
            // It does not hang or succeed.
            ins.execute();
            ADD_FAILURE() << "not refused";
        } catch (const DbError& e) {
            EXPECT_TRUE(e.message().contains("duplicate key")) << e.message().toStdString();
        }
    }
    timer.stop();
    nax::gui::removeWaitListener(listener);
    PQfinish(other);

    EXPECT_TRUE(committed);
    EXPECT_GE(ticks, 10);
    EXPECT_TRUE(waitCursor);
    // One notified wait, for the blocked insert only.
    EXPECT_EQ(waits, 1);
    // The statement tried while the connection was waiting was refused with the layer's own
    // message.
    EXPECT_TRUE(refused.startsWith("Conexiunea cu baza de date asteapta")) << refused.toStdString();
    // The Patience scope has ended, so the connection is no longer patient and takes statements
    // again, as the id 3 insert shows.
    EXPECT_FALSE(con->patient());
    // and the connection goes on serving
    ins.setParam("id", 3);
    ins.execute();
    EXPECT_EQ(db.scalar("select string_agg(id::text, ',' order by id) from wait_t"), "1,2,3");
}
