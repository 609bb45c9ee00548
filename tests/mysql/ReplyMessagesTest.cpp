// The answers to a command as values: OK, error, end, the first packet of a
// result, the request for a local file.

#include "mysql/messages/MySqlMessages.h"

#include "mysql/wire/MyError.h"
#include "support/Fixtures.h"
#include "support/Raised.h"

#include <gtest/gtest.h>

using namespace velkaro;
using namespace velkaro::mysqlmsg;
using namespace velkaro::testing;

// ParseOk reads affected rows and insert id as length-coded integers, then whatever status,
// warnings and info the flags allow. In the second case, "fc 10 27" is a 2-byte length 0x2710 =
// 10000, "05" is insert id 5, "0a 00" is status 10, "01 00" is one warning, and 0x0d = 13 bytes of
// info follow. An "fe" prefix takes 8 bytes, which gives 0x100000000.
TEST(ReplyMessages, OkPackets)
{
    struct Case {
        const char* name;
        QByteArray payload;
        bool protocol41;
        bool transactions;
        OkPacket expected;
    };
    const QList<Case> cases {
        {"4.1, no info", Hex("00 00 00 02 00 00 00"), true, true, OkPacket {0, 0, true, 2, true, 0, {}}},
        {"4.1 with counts and info", Hex("00 fc 10 27 05 0a 00 01 00 0d") + "Rows matched:", true, true,
            OkPacket {10000, 5, true, 10, true, 1, "Rows matched:"}},
        {"8-byte affected rows", Hex("00 fe 00 00 00 00 01 00 00 00 00 22 00 00 00"), true, true,
            OkPacket {0x100000000, 0, true, 0x22, true, 0, {}}},
        {"old server with transactions: status, no warnings", Hex("00 01 00 02 00"), false, true,
            OkPacket {1, 0, true, 2, false, 0, {}}},
        {"old server: counts only", Hex("00 03 04"), false, false, OkPacket {3, 4, false, 0, false, 0, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClassifyResponse(c.payload), ResponseKind::Ok);
        EXPECT_EQ(ParseOk(c.payload, c.protocol41, c.transactions), c.expected);
    }
    // These are rejected: a status cut to one byte, 0xff where a length should start, and info
    // that announces 5 bytes with only one left.
    for (const QByteArray& bad : {Hex("00 00 00 02"), Hex("00 ff"), Hex("00 00 00 02 00 00 00 05 61")}) {
        SCOPED_TRACE(ToHex(bad).toStdString());
        EXPECT_EQ(Raised([&] { ParseOk(bad, true, true); }).ErrorCode(), cr::MalformedPacket);
    }
}

// The error code is the 2 little-endian bytes after 0xff: "15 04" is 1045, "7a 04" is 1146 and "d2
// 04" is 1234. Text stops at a zero byte. ErrorText keeps any SQL state at the front and falls
// back to "MySQL server error" and the code when no text follows.
TEST(ReplyMessages, ErrorPackets)
{
    struct Case {
        const char* name;
        QByteArray payload;
        ErrorPacket expected;
        QByteArray text;
    };
    const QList<Case> cases {
        {"4.1 with SQL state", Hex("ff 15 04") + "#28000Access denied", ErrorPacket {1045, "#28000Access denied"},
            "#28000Access denied"},
        {"old server, 0-ended", Hex("ff 7a 04") + "No database" + Hex("00 78"), ErrorPacket {1146, "No database"},
            "No database"},
        {"no text", Hex("ff d2 04"), ErrorPacket {1234, {}}, "MySQL server error 1234"},
        {"4.1, the SQL state and no text", Hex("ff d2 04") + "#HY000", ErrorPacket {1234, "#HY000"},
            "#HY000MySQL server error 1234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ErrorPacket e = ParseError(c.payload);
        EXPECT_EQ(e, c.expected);
        EXPECT_EQ(ErrorText(e, TextCoding::Utf8), QString::fromUtf8(c.text));
    }
    // Only one byte of the error code is present.
    EXPECT_EQ(Raised([] { ParseError(Hex("ff 15")); }).ErrorCode(), cr::MalformedPacket);
}

// IsEof accepts 0xfe with fewer than 9 bytes as an end; the 9-byte payload is a row whose first
// value has an 8-byte length. In "01 00 0a 00", warnings are 1 and status is 10, and the marker
// alone gives a default EofPacket. ParseEof raises for every payload IsEof rejects.
TEST(ReplyMessages, EndPackets)
{
    struct Case {
        const char* name;
        QByteArray payload;
        bool eof;
        EofPacket expected;
    };
    const QList<Case> cases {
        {"4.1", Hex("fe 01 00 0a 00"), true, EofPacket {true, 1, 10}},
        {"old server: the marker alone", Hex("fe"), true, EofPacket {}},
        {"8 bytes still an end", Hex("fe 00 00 02 00 00 00 00"), true, EofPacket {true, 0, 2}},
        {"9 bytes: a row with an 8-byte length", Hex("fe 00 00 00 00 00 00 00 00"), false, {}},
        {"other first byte", Hex("00 00 00 02 00"), false, {}},
        {"empty", QByteArray(), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsEof(c.payload), c.eof);
        if (c.eof)
            EXPECT_EQ(ParseEof(c.payload), c.expected);
        else
            EXPECT_EQ(Raised([&] { ParseEof(c.payload); }).ErrorCode(), cr::MalformedPacket);
    }
}

// "fc 2c 01" is a 2-byte count, 0x012c = 300. ParseResultHeader also reads an optional second
// length-coded value: 5 in the second call, 0 when it is absent.
TEST(ReplyMessages, ResultHeadersAndLocalFileRequests)
{
    struct Case {
        const char* name;
        QByteArray payload;
        ResponseKind kind;
    };
    const QList<Case> cases {
        {"one column", Hex("01"), ResponseKind::ResultSet},
        {"300 columns", Hex("fc 2c 01"), ResponseKind::ResultSet},
        {"local file", Hex("fb") + "/tmp/rows.txt", ResponseKind::LocalInfile},
        {"OK", Hex("00 00 00 02 00 00 00"), ResponseKind::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClassifyResponse(c.payload), c.kind);
    }
    EXPECT_EQ(ParseResultHeader(Hex("01")), (ResultHeader {1, 0}));
    EXPECT_EQ(ParseResultHeader(Hex("fc 2c 01 05")), (ResultHeader {300, 5}));
    EXPECT_EQ(ParseLocalInfileRequest(Hex("fb") + "/tmp/rows.txt"), LocalInfileRequest {"/tmp/rows.txt"});
    // The file name stops at a zero byte, so "fb 61 00 62" names "a".
    EXPECT_EQ(ParseLocalInfileRequest(Hex("fb 61 00 62")), LocalInfileRequest {"a"});
    // An empty payload, a lone 0xff and a length cut short cannot be classified.
    for (const QByteArray& bad : {QByteArray(), Hex("ff"), Hex("fc 01")}) {
        SCOPED_TRACE(ToHex(bad).toStdString());
        EXPECT_EQ(Raised([&] { ClassifyResponse(bad); }).ErrorCode(), cr::MalformedPacket);
    }
    // A file request has to begin with 0xfb.
    EXPECT_EQ(Raised([] { ParseLocalInfileRequest(Hex("01 61")); }).ErrorCode(), cr::MalformedPacket);
}
