// What a query's record set builds on: rows handed in their stored form,
// field names made unique, key fields from the column attributes.
#include "core/Exceptions.h"
#include "data/ClientDataSet.h"
#include "data/Provider.h"
#include "data/RowAppender.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace velkaro;
using enum TFieldType;

namespace {

// A dataset that fills itself through its appender, as a record set does.
class FetchingQuery : public TDataSet {
public:
    using TDataSet::TDataSet;
    // Copied into FieldDefs at every open, so a change made between opens takes effect at the next
    // Open.
    QList<TFieldDef> defs;
    // Called once per open with the appender. It adds values field by field in definition order
    // and closes each row with EndRow.
    std::function<void(RowAppender&)> fetch;
    // Asks for the appender outside an open. The last lifecycle test expects this to raise
    // EDatabaseError once the dataset is active.
    void AppendLater() { AppendRows(); }

protected:
    void InternalOpen() override
    {
        // The definitions are set before the appender is taken, so the values it takes are checked
        // against these fields.
        FieldDefs() = defs;
        fetch(AppendRows());
    }
};

// Turns a date and time into a day count from 30 December 1899 plus the fraction of the day. For
// example, 29 February 2024 at 13:00 is 45351 days plus 13/24, about 45351.5417, and 31 December
// 1899 at 01:02:03 is 1 plus 3723/86400, about 1.0431.
double OleDate(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0)
{
    return double(QDate(1899, 12, 30).daysTo(QDate(y, m, d))) + (hh * 3600 + mm * 60 + ss) / 86400.0;
}

} // namespace

// Each case adds one value through the appender and the same value through SetValue on a client
// dataset. The two packets must then match byte for byte, so what the appender stores must be
// exactly what writing the field stores.
TEST(ResultRows, StoredValuesMakeTheRecordsThatWritingTheFieldsMakes)
{
    struct Case {
        TFieldDef def;
        std::function<void(RowAppender&)> add;
        Variant given; // the same value through SetValue
    };
    // The cases cover each field type at its edges, such as -128 and 255 for one byte and the
    // lowest and highest four-byte values. The four-byte minimum is written as -2147483647 - 1
    // because 2147483648 does not fit an int, so negating that literal would give a long long. A
    // Boolean takes 7 and reads as true. A BCD value goes in as the same scaled integer that
    // FromCurrency takes. Sizes smaller than the value given, as in S and W, are compared only
    // against what SetValue makes of the same value.
    const QList<Case> cases = {
        {{"S", ftString, 4}, [](RowAppender& r) { r.AddBytes("\xA1\xA2\xA3\xA4\xA5"); },
            Variant::FromBytes("\xA1\xA2\xA3\xA4\xA5")},
        {{"C", ftString, 10, false, true}, [](RowAppender& r) { r.AddBytes("ab  "); }, Variant(QStringLiteral("ab  "))},
        {{"W", ftWideString, 3}, [](RowAppender& r) { r.AddText(u"กขคง"); }, Variant(QStringLiteral("กขคง"))},
        {{"WM", ftWideMemo}, [](RowAppender& r) { r.AddText(QString(300, u'x')); }, Variant(QString(300, u'x'))},
        {{"WF", ftWideString, 3},
            [](RowAppender& r) {
                // Written in place, at an odd place of the record, and cut.
                r.AddTextWith(5, [](char* at) {
                    // Writes four UTF-16 units, 8 bytes, but returns 4 as the count written. The
                    // field holds 3 characters, so the result only has to agree with SetValue of
                    // the four-character string.
                    std::memcpy(at, u"กขคง", 8);
                    return qsizetype(4);
                });
            },
            Variant(QStringLiteral("กขคง"))},
        {{"WMF", ftWideMemo}, [](RowAppender& r) { r.AddTextWith(0, [](char*) { return qsizetype(0); }); },
            Variant(QString())},
        {{"I1", ftShortint}, [](RowAppender& r) { r.AddInteger(-128); }, Variant(-128)},
        {{"U1", ftByte}, [](RowAppender& r) { r.AddInteger(255); }, Variant(255)},
        {{"I2", ftSmallint}, [](RowAppender& r) { r.AddInteger(-32768); }, Variant(-32768)},
        {{"U2", ftWord}, [](RowAppender& r) { r.AddInteger(65535); }, Variant(65535)},
        {{"I4", ftInteger}, [](RowAppender& r) { r.AddInteger(-2147483648LL); }, Variant(-2147483647 - 1)},
        {{"U4", ftLongWord}, [](RowAppender& r) { r.AddInteger(4294967295LL); }, Variant::FromInt64(4294967295LL)},
        {{"I8", ftLargeint}, [](RowAppender& r) { r.AddInteger(-9223372036854775807LL); },
            Variant::FromInt64(-9223372036854775807LL)},
        {{"B", ftBoolean}, [](RowAppender& r) { r.AddInteger(7); }, Variant(true)},
        {{"D", ftBCD, 4}, [](RowAppender& r) { r.AddInteger(-123457); }, Variant::FromCurrency(-123457)},
        {{"E", ftFMTBcd, 2}, [](RowAppender& r) { r.AddBytes("-12.50"); }, Variant(QStringLiteral("-12.50"))},
        {{"F", ftFloat}, [](RowAppender& r) { r.AddFloat(-1.25e-7); }, Variant(-1.25e-7)},
        {{"DA", ftDate}, [](RowAppender& r) { r.AddFloat(OleDate(2024, 2, 29, 13)); },
            Variant::FromDate(OleDate(2024, 2, 29, 13))},
        {{"T", ftTime}, [](RowAppender& r) { r.AddFloat(-OleDate(1899, 12, 31, 1, 2, 3)); },
            Variant::FromDate(-OleDate(1899, 12, 31, 1, 2, 3))},
        {{"DT", ftDateTime}, [](RowAppender& r) { r.AddFloat(OleDate(2024, 1, 5, 7, 8, 9)); },
            Variant::FromDate(OleDate(2024, 1, 5, 7, 8, 9))},
        {{"BY", ftBytes, 2}, [](RowAppender& r) { r.AddBytes(QByteArray("\0\1\2", 3)); },
            Variant::FromBytes(QByteArray("\0\1\2", 3))},
        {{"VB", ftVarBytes, 8}, [](RowAppender& r) { r.AddBytes(""); }, Variant::FromBytes(QByteArray(""))},
        {{"BL", ftBlob}, [](RowAppender& r) { r.AddBytes(QByteArray(70000, '\x7F')); },
            Variant::FromBytes(QByteArray(70000, '\x7F'))},
        {{"M", ftMemo}, [](RowAppender& r) { r.AddNull(); }, Variant::Null()},
    };
    FetchingQuery query;
    TClientDataSet written;
    // Both datasets get the definitions in the same order, so field i matches case i on each side.
    for (const Case& c : cases) {
        query.defs.append(c.def);
        written.FieldDefs().append(c.def);
    }
    // Two rows: the values, then one where only the first field is given.
    query.fetch = [&](RowAppender& rows) {
        for (const Case& c : cases)
            c.add(rows);
        // The first row carries every value.
        rows.EndRow();
        // The second row gives only the first field; EndRow leaves the others null, as the checks
        // on the second row below show.
        cases[0].add(rows);
        rows.EndRow();
    };
    // Open runs InternalOpen, which calls fetch once and stores both rows.
    query.Open();
    // Builds the empty store from FieldDefs; Append needs it.
    written.CreateDataSet();
    written.Append();
    for (int i = 0; i < cases.size(); ++i)
        written.Fields(i)->SetValue(cases[i].given);
    written.Post();
    written.Append();
    written.Fields(0)->SetValue(cases[0].given);
    written.Post();

    ASSERT_EQ(query.RecordCount(), 2);
    // Equal packets mean the record count, the null flags and every stored value agree.
    EXPECT_EQ(query.PacketBytes(), written.PacketBytes());
    // After the second Post the written set sits on its second record; First brings it back to
    // compare with the query, which is still on its first.
    written.First();
    for (int i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].def.Name.toStdString());
        EXPECT_EQ(query.Fields(i)->AsString(), written.Fields(i)->AsString());
    }
    // The C field keeps "ab  " but reads without the trailing blanks.
    EXPECT_EQ(query.FieldByName(QStringLiteral("C"))->AsString(), QStringLiteral("ab"));
    // The 13:00 part of the date is not shown: the value reads as day/month/year only.
    EXPECT_EQ(query.FieldByName(QStringLiteral("DA"))->AsString(), QStringLiteral("29/02/2024"));
    query.Next();
    EXPECT_FALSE(query.Fields(0)->IsNull());
    EXPECT_TRUE(query.Fields(1)->IsNull());
}

// Each value that cannot go into its field raises, and the caller can still end the row. The
// result is one record with that field null.
TEST(ResultRows, ValuesThatDoNotFitAreRefusedAndTheRowStaysAtTheirField)
{
    struct Case {
        const char* name;
        TFieldDef def;
        std::function<void(RowAppender&)> add;
        // An empty message means the case checks only that something was raised, not the wording.
        QString message; // empty: only that it raises
    };
    // The messages name the field, its type and, for a range error, the limits. The 1e300 case
    // shows the value printed with 17 significant digits.
    const Case cases[] = {
        {"integer into a text", {"N", ftWideString, 10}, [](RowAppender& r) { r.AddInteger(1); },
            QStringLiteral("Field 'N' (ftWideString) does not take AddInteger")},
        {"text into 8-bit text", {"N", ftString, 10}, [](RowAppender& r) { r.AddText(u"x"); },
            QStringLiteral("Field 'N' (ftString) does not take AddText")},
        {"float into an integer", {"N", ftInteger}, [](RowAppender& r) { r.AddFloat(1); }, {}},
        {"bytes into a date", {"N", ftDate}, [](RowAppender& r) { r.AddBytes("2024-01-01"); }, {}},
        {"byte out of range", {"N", ftByte}, [](RowAppender& r) { r.AddInteger(256); },
            QStringLiteral("Value 256 is out of range for field 'N' (0 to 255)")},
        {"longword negative", {"N", ftLongWord}, [](RowAppender& r) { r.AddInteger(-1); }, {}},
        {"float not finite", {"N", ftFloat},
            [](RowAppender& r) { r.AddFloat(std::numeric_limits<double>::infinity()); }, {}},
        {"date 1e300", {"N", ftDate}, [](RowAppender& r) { r.AddFloat(1e300); },
            QStringLiteral("Value 1.0000000000000001e+300 is out of range for field 'N'")},
        {"date-time NaN", {"N", ftDateTime}, [](RowAppender& r) { r.AddFloat(std::nan("")); }, {}},
        {"fmtbcd not decimal", {"N", ftFMTBcd}, [](RowAppender& r) { r.AddBytes("1e5"); }, {}},
        {"fmtbcd empty", {"N", ftFMTBcd}, [](RowAppender& r) { r.AddBytes(""); }, {}},
        {"text whose writer raises", {"N", ftWideString, 10},
            [](RowAppender& r) {
                // The writer puts two units in place and then throws. Its message comes through
                // unchanged, and the null check below shows the partial text is not kept.
                r.AddTextWith(4, [](char* at) -> qsizetype {
                    std::memcpy(at, u"ab", 4);
                    throw EConvertError(QStringLiteral("malformed trail byte"));
                });
            },
            QStringLiteral("malformed trail byte")},
        {"text in place into bytes", {"N", ftBytes, 10},
            [](RowAppender& r) { r.AddTextWith(1, [](char*) { return qsizetype(0); }); },
            QStringLiteral("Field 'N' (ftBytes) does not take AddText")},
        {"one value too many", {"N", ftInteger},
            [](RowAppender& r) {
                r.AddInteger(1);
                // The row has only one field, so this second value has nowhere to go.
                r.AddInteger(2);
            },
            QStringLiteral("A row has 1 fields; no field is left for another value")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh query for each case, so nothing carries over from one case to the next.
        FetchingQuery query;
        query.defs = {c.def};
        bool raised = false;
        // The catch is on the base Exception, so a refusal of any kind is counted.
        query.fetch = [&](RowAppender& rows) {
            try {
                c.add(rows);
            } catch (const Exception& e) {
                raised = true;
                if (!c.message.isEmpty()) {
                    EXPECT_EQ(e.Message(), c.message);
                }
            }
            // The caller may go on: the row ends with the field left null.
            rows.EndRow();
        };
        query.Open();
        EXPECT_TRUE(raised);
        ASSERT_EQ(query.RecordCount(), 1);
        // In this case the first value fitted, so the field holds 1 and is not null.
        if (std::string(c.name) != "one value too many") {
            EXPECT_TRUE(query.Fields(0)->IsNull());
        }
    }
}

// An open whose fetch leaves a row unfinished raises and leaves the dataset closed. A later open
// starts with no rows from the failed one.
TEST(ResultRows, AnOpeningThatFailsLeavesNoRows)
{
    FetchingQuery query;
    // The object name becomes the prefix of the error message, as the expected "qryTest: ..."
    // shows.
    query.setObjectName(QStringLiteral("qryTest"));
    query.defs = {{QStringLiteral("N"), ftInteger}, {QStringLiteral("S"), ftWideString, 5}};
    query.fetch = [](RowAppender& rows) {
        rows.AddInteger(1);
        rows.EndRow();
        // A value is added with no EndRow after it, which is what makes Open raise.
        rows.AddInteger(2); // the fetch stops here
    };
    try {
        query.Open();
        ADD_FAILURE() << "opened";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("qryTest: A row was left unfinished"));
    }
    EXPECT_FALSE(query.Active());
    query.fetch = [](RowAppender& rows) {
        rows.AddInteger(3);
        rows.EndRow();
    };
    // The second open uses the new fetch on the same object.
    query.Open();
    // Only the row from this open is present; the finished row holding 1 from the failed open is
    // gone.
    ASSERT_EQ(query.RecordCount(), 1);
    EXPECT_EQ(query.Fields(0)->AsInteger(), 3);
    // An open dataset takes no more rows this way.
    EXPECT_THROW(query.AppendLater(), EDatabaseError);
}

// 20000 rows and one 300000-byte blob go out through PacketBytes and are loaded into another
// client dataset with SetData. They must all come back intact.
TEST(ResultRows, ManyRowsSurviveThePacket)
{
    // More rows than one storage chunk holds, with a large value among them.
    FetchingQuery query;
    query.defs = {{QStringLiteral("ID"), ftInteger}, {QStringLiteral("Name"), ftWideString, 20},
        {QStringLiteral("Blob"), ftBlob}};
    constexpr int Rows = 20000;
    query.fetch = [](RowAppender& rows) {
        QString name;
        for (int i = 0; i < Rows; ++i) {
            name = QStringLiteral("name %1").arg(i);
            rows.AddInteger(i);
            rows.AddText(name);
            // Only row 777 gets a blob; every other row leaves the Blob field null, which reads
            // back as zero bytes.
            if (i == 777)
                rows.AddBytes(QByteArray(300000, 'b'));
            rows.EndRow();
        }
    };
    query.Open();
    TClientDataSet copy;
    copy.SetData(Variant::FromBytes(query.PacketBytes()));
    ASSERT_EQ(copy.RecordCount(), Rows);
    // Checks the rows on each side of the large value and both ends of the set.
    for (int i : {0, 776, 777, 778, Rows - 1}) {
        SCOPED_TRACE(i);
        // SetRecNo counts from 1, so row i is record i + 1.
        copy.SetRecNo(i + 1);
        EXPECT_EQ(copy.Fields(0)->AsInteger(), i);
        EXPECT_EQ(copy.Fields(1)->AsString(), QStringLiteral("name %1").arg(i));
        EXPECT_EQ(copy.Fields(2)->AsBytes().size(), i == 777 ? 300000 : 0);
    }
}

TEST(ResultRows, ARowThatOutgrowsItsChunkMovesWhole)
{
    // Rows are written in place; one that no longer fits moves to fresh
    // room with what it already holds, as often as it grows.
    FetchingQuery query;
    query.defs = {{QStringLiteral("ID"), ftInteger}, {QStringLiteral("A"), ftBlob}, {QStringLiteral("B"), ftBlob},
        {QStringLiteral("Name"), ftWideString, 20}};
    // Fills a value with a letter chosen by row and field, puts the row in the first byte and the
    // field in the last. A value that lands in the wrong row or field, or is cut short, then
    // compares unequal.
    auto bytes = [](int row, int field, qsizetype size) {
        QByteArray b(size, char('a' + (row + field) % 26));
        b[0] = char(row);
        b[size - 1] = char(field);
        return b;
    };
    // Each pair gives the sizes of A and B in one row, mixing small and large values so that rows
    // grow by different amounts.
    const qsizetype sizes[][2] = {{10, 20}, {200000, 10}, {100000, 300000}, {5, 700000}, {3, 4}, {262000, 262000}};
    query.fetch = [&](RowAppender& rows) {
        for (int i = 0; i < int(std::size(sizes)); ++i) {
            rows.AddInteger(i);
            rows.AddBytes(bytes(i, 1, sizes[i][0]));
            rows.AddBytes(bytes(i, 2, sizes[i][1]));
            rows.AddText(QStringLiteral("row %1").arg(i));
            rows.EndRow();
        }
    };
    query.Open();
    ASSERT_EQ(query.RecordCount(), int(std::size(sizes)));
    for (int i = 0; i < int(std::size(sizes)); ++i) {
        SCOPED_TRACE(i);
        query.SetRecNo(i + 1);
        EXPECT_EQ(query.Fields(0)->AsInteger(), i);
        EXPECT_EQ(query.Fields(1)->AsBytes(), bytes(i, 1, sizes[i][0]));
        EXPECT_EQ(query.Fields(2)->AsBytes(), bytes(i, 2, sizes[i][1]));
        EXPECT_EQ(query.Fields(3)->AsString(), QStringLiteral("row %1").arg(i));
    }
}

// ResultFieldNames keeps the first use of a name and gives each later use, matched without regard
// to case, a suffix _N. It skips any suffixed name that another column, earlier or later, already
// holds.
TEST(ResultRows, ResultFieldNamesAreMadeUnique)
{
    struct Case {
        const char* name;
        QStringList columns;
        QStringList fields;
    };
    // Traced from the cases: with "ID", "ID", "ID_1", the second ID cannot take ID_1 because the
    // third column holds it, so it becomes ID_2. An empty column is named Column plus its position
    // counted from 1, so the third column becomes Column3. That name is then made unique like any
    // other, which is why the second column, already Column1, becomes Column1_1. Blanks and ';'
    // stay as they are.
    const Case cases[] = {
        {"all distinct", {"ID", "Name"}, {"ID", "Name"}},
        {"a.ID, b.ID", {"ID", "ID"}, {"ID", "ID_1"}},
        {"three alike, case apart", {"id", "ID", "Id"}, {"id", "ID_1", "Id_2"}},
        {"a later column holds the next name", {"ID", "ID", "ID_1"}, {"ID", "ID_2", "ID_1"}},
        {"an earlier column holds it", {"ID_1", "ID", "ID"}, {"ID_1", "ID", "ID_2"}},
        {"renamed name taken again", {"A", "A", "A_1", "A_1"}, {"A", "A_2", "A_1", "A_1_1"}},
        {"empty names", {"", "Column1", ""}, {"Column1", "Column1_1", "Column3"}},
        {"blanks and ; kept", {" a", "a;b", " a"}, {" a", "a;b", " a_1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ResultFieldNames(c.columns), c.fields);
    }
}

TEST(ResultRows, AResultWithTwoColumnsOfOneNameOpensAndTravels)
{
    // SELECT a.ID, b.ID, a.Name ... as a record set builds its fields.
    QObject window;
    auto* query = new FetchingQuery(&window);
    // Gives ID, ID_1, Name.
    const QStringList names = ResultFieldNames({"ID", "ID", "Name"});
    query->defs = {{names[0], ftInteger}, {names[1], ftInteger}, {names[2], ftWideString, 20}};
    // ID is both key and primary key, Name is key only, and the second ID column is neither.
    query->defs[0].Key = query->defs[0].PrimaryKey = true;
    query->defs[2].Key = true;
    query->fetch = [](RowAppender& rows) {
        rows.AddInteger(1);
        rows.AddInteger(2);
        rows.AddText(u"one");
        rows.EndRow();
    };
    auto* provider = new TDataSetProvider(&window);
    provider->SetName(QStringLiteral("dspAnyPropose"));
    provider->SetDataSet(query);
    auto* client = new TClientDataSet(&window);
    // The client reaches the provider only through this name, which must match the one set on the
    // provider.
    client->SetProviderName(QStringLiteral("dspAnyPropose"));
    // The data request goes through the provider, which opens the query and returns its packet;
    // SetData loads that packet.
    client->SetData(client->DataRequest(Variant()));
    EXPECT_EQ(client->FieldByName(QStringLiteral("ID"))->AsInteger(), 1);
    EXPECT_EQ(client->FieldByName(QStringLiteral("ID_1"))->AsInteger(), 2);
    // The key fields are listed in field order, joined by ';', and taken from the Key flag. The
    // client reports the same list after the round trip.
    EXPECT_EQ(query->PSGetKeyFields(), QStringLiteral("ID;Name"));
    EXPECT_EQ(client->PSGetKeyFields(), QStringLiteral("ID;Name"));

    // The definitions themselves still refuse a duplicate.
    FetchingQuery strict;
    // The two names differ only in case, and Open still raises, so the duplicate check on
    // definitions ignores case.
    strict.defs = {{QStringLiteral("ID"), ftInteger}, {QStringLiteral("id"), ftInteger}};
    // The fetch adds nothing, so any failure comes from the definitions alone.
    strict.fetch = [](RowAppender&) {};
    EXPECT_THROW(strict.Open(), EDatabaseError);
}
