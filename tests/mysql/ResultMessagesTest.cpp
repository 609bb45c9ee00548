// A result's column definitions and text rows as values.

#include "mysql/messages/MySqlMessages.h"

#include "mysql/wire/MyError.h"
#include "support/Fixtures.h"
#include "support/Raised.h"
#include "support/ScriptedVio.h"

#include <gtest/gtest.h>

#include <vector>

using namespace velkaro;
using namespace velkaro::mysqlmsg;
using namespace velkaro::testing;

TEST(ResultMessages, ColumnDefinitions41)
{
    // "Version" VARCHAR(20) of a utf8 table: def, db, table, org table, name,
    // org name, then 12 fixed bytes (charset 33, length 60, type 253, flags
    // 0, decimals 0, 2 filler bytes).
    const QByteArray version = Hex("03") + "def" + Hex("09") + "VelkaroDB" + Hex("10") + "tbVersionControl" + Hex("10")
        + "tbVersionControl" + Hex("07") + "Version" + Hex("07") + "Version"
        + Hex("0c 21 00 3c 00 00 00 fd 00 00 00 00 00");
    // Six length-coded strings are read first, then a fixed block whose own length byte, 0x0c,
    // announces its 12 bytes.
    TMySqlFieldInfo f = ParseColumnDefinition41(version);
    EXPECT_EQ(f.Database, "VelkaroDB");
    EXPECT_EQ(f.Table, "tbVersionControl");
    EXPECT_EQ(f.OrgTable, "tbVersionControl");
    EXPECT_EQ(f.Name, "Version");
    EXPECT_EQ(f.OrgName, "Version");
    EXPECT_EQ(f.CharsetNr, 33u);
    EXPECT_EQ(f.Length, 60u);
    EXPECT_EQ(f.Type, mtVarString);
    EXPECT_EQ(f.Flags, 0u);
    EXPECT_EQ(f.Scale, 0u);

    // Numeric columns get NUM_FLAG; a TIMESTAMP only with length 14 or 8.
    struct Case {
        quint8 type;
        quint32 length;
        bool numeric;
    };
    // NUM_FLAG is added to the given flags for mtLong, mtYear and a TIMESTAMP of length 14. A
    // TIMESTAMP of length 19, a VARCHAR and mtNewDecimal keep only NOT_NULL_FLAG.
    for (const Case& c : {Case {mtLong, 11, true}, Case {mtYear, 4, true}, Case {mtTimestamp, 19, false},
             Case {mtTimestamp, 14, true}, Case {mtVarString, 60, false}, Case {mtNewDecimal, 10, false}}) {
        SCOPED_TRACE(int(c.type));
        f = ParseColumnDefinition41(ColumnDef41("c", c.type, c.length, NOT_NULL_FLAG));
        EXPECT_EQ(f.Type, c.type);
        EXPECT_EQ(f.Flags, NOT_NULL_FLAG | (c.numeric ? NUM_FLAG : 0u));
    }
    // All three are rejected: dropping the last 13 bytes removes the fixed block with its length
    // byte, ten bytes end inside a string, and the third has a fixed block that announces only 5
    // bytes.
    for (const QByteArray& bad : {version.first(version.size() - 13), version.first(10),
             version.first(version.size() - 13) + Hex("05 21 00 3c 00 00")}) {
        SCOPED_TRACE(ToHex(bad).toStdString());
        EXPECT_EQ(Raised([&] { ParseColumnDefinition41(bad); }).ErrorCode(), cr::MalformedPacket);
    }
}

TEST(ResultMessages, ColumnDefinitionsPre41)
{
    // Table, name, then length (3 bytes), type (1) and flags with decimals,
    // each length-coded: 2 flag bytes with CLIENT_LONG_FLAG, else 1.
    const QByteArray longFlags = Hex("01 74 07") + "Version" + Hex("03 3c 00 00 01 fd 03 03 00 02");
    // Traced: "01 74" is table "t", "03 3c 00 00" is a 3-byte length of 60, "01 fd" is the type,
    // and "03 03 00 02" holds 2 flag bytes, 0x0003, then decimals 2.
    TMySqlFieldInfo f = ParseColumnDefinitionPre41(longFlags, true);
    EXPECT_EQ(f.Table, "t");
    EXPECT_EQ(f.Name, "Version");
    EXPECT_EQ(f.Length, 60u);
    EXPECT_EQ(f.Type, mtVarString);
    EXPECT_EQ(f.Flags, 3u);
    EXPECT_EQ(f.Scale, 2u);
    // Here "02 21 00" holds one flag byte, 0x21, and decimals 0. Type 3 is mtLong, so NUM_FLAG is
    // added.
    const QByteArray shortFlags = Hex("01 74 01 6e 03 0b 00 00 01 03 02 21 00");
    f = ParseColumnDefinitionPre41(shortFlags, false);
    EXPECT_EQ(f.Type, mtLong);
    EXPECT_EQ(f.Flags, 0x21u | NUM_FLAG);
    EXPECT_EQ(f.Scale, 0u);
    // Read with long flags, the same 2 bytes are both taken as flags, which leaves no byte for the
    // decimals.
    EXPECT_EQ(Raised([&] { ParseColumnDefinitionPre41(shortFlags, true); }).ErrorCode(), cr::MalformedPacket);
}

// ParseTextRow records each column's offset into the payload, its length and whether it is NULL.
// In the first case, "01" gives offset 1 and length 1, 0xfb is a NULL whose offset 3 lies just
// past the marker, and "15" announces 21 bytes at offset 4: seven Thai letters of 3 UTF-8 bytes
// each.
TEST(ResultMessages, TextRows)
{
    struct Case {
        const char* name;
        QByteArray payload;
        std::vector<RowCell> cells;
    };
    const QByteArray thai = QString::fromUtf8("ภาษาไทย").toUtf8();
    const QList<Case> cases {
        {"values and a NULL", Hex("01 37") + Hex("fb") + Hex("15") + thai,
            {RowCell {1, 1, false}, RowCell {3, 0, true}, RowCell {4, 21, false}}},
        {"empty value", Hex("00 01 61"), {RowCell {1, 0, false}, RowCell {2, 1, false}}},
        {"2-byte length", Hex("fc 2c 01") + QByteArray(300, 'v'), {RowCell {3, 300, false}}},
        {"3-byte length", Hex("fd 00 00 01") + QByteArray(65536, 'v'), {RowCell {4, 65536, false}}},
        {"8-byte length", Hex("fe 03 00 00 00 00 00 00 00 61 62 63"), {RowCell {9, 3, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The vector is sized to the column count; the parser needs exactly this many values, with
        // no bytes left over.
        std::vector<RowCell> cells(c.cells.size());
        ParseTextRow(c.payload, cells);
        EXPECT_EQ(cells, c.cells);
    }
    struct Bad {
        const char* name;
        QByteArray payload;
        int columns;
    };
    // "fe ff ff ff ff ff ff ff 7f" announces a length near 2^63 with only one byte present, and
    // "fc 01" ends inside a 2-byte length.
    for (const Bad& b : {Bad {"marker 255", Hex("ff 61"), 1}, Bad {"length beyond the payload", Hex("05 61 62"), 1},
             Bad {"8-byte length beyond the payload", Hex("fe ff ff ff ff ff ff ff 7f 61"), 1},
             Bad {"cut inside a length", Hex("fc 01"), 1}, Bad {"fewer values than columns", Hex("01 61"), 2},
             Bad {"bytes left after the last value", Hex("01 61 01 62"), 1}}) {
        SCOPED_TRACE(b.name);
        std::vector<RowCell> cells(b.columns);
        EXPECT_EQ(Raised([&] { ParseTextRow(b.payload, cells); }).ErrorCode(), cr::MalformedPacket);
    }
}
