// The messages of the login as values: the greeting, the login request in
// both layouts, the replies of older and newer servers, the auth switch.

#include "mysql/messages/MySqlMessages.h"

#include "mysql/wire/MyError.h"
#include "support/Fixtures.h"
#include "support/Raised.h"

#include <gtest/gtest.h>

using namespace velkaro;
using namespace velkaro::mysqlmsg;
using namespace velkaro::testing;

namespace {

const QByteArray Scramble = "ABCDEFGHIJKLMNOPQRST";

// A 5.x greeting: version, thread 7, scramble 8 + filler, capabilities
// 0xF7FF, language 8, status 2, upper flags, length 21, 10 reserved, the
// last 12 scramble bytes and a 0, the plugin name.
QByteArray greeting41()
{
    return Hex("0a") + "5.5.62-log" + Hex("00 07 00 00 00") + Scramble.first(8) + Hex("00 ff f7 08 02 00 bf 81 15")
        + QByteArray(10, '\0') + Scramble.sliced(8) + Hex("00") + "mysql_native_password" + Hex("00");
}

} // namespace

TEST(HandshakeMessages, Greetings)
{
    // old is a greeting that stops right after the first 8 scramble bytes and the 0 filler. Its
    // expected Greeting has capabilities, language and status all 0, and only 8 scramble bytes.
    const QByteArray old = Hex("0a") + "3.23.58" + Hex("00 05 00 00 00") + Scramble.first(8) + Hex("00");
    struct Case {
        const char* name;
        QByteArray payload;
        Greeting expected;
    };
    // In the third case the two bytes 2c 82 after the filler read little-endian as capabilities
    // 0x822C, while language and status stay 0. So a greeting may stop after any field that
    // follows the filler.
    const QList<Case> cases {
        {"4.1 and later", greeting41(), Greeting {10, "5.5.62-log", 7, Scramble, 0xF7FF, 8, 2}},
        {"ends after the filler: an old server", old, Greeting {10, "3.23.58", 5, Scramble.first(8), 0, 0, 0}},
        {"capabilities only", old + Hex("2c 82"), Greeting {10, "3.23.58", 5, Scramble.first(8), 0x822C, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Greeting g = ParseGreeting(c.payload);
        EXPECT_EQ(g, c.expected);
        // scrambleComplete must be true only for the 20-byte scramble of the 4.1 greeting and
        // false for the 8-byte ones.
        EXPECT_EQ(g.scrambleComplete(), c.expected.scramble.size() == 20);
    }
}

TEST(HandshakeMessages, BadGreetingsRaise)
{
    struct Case {
        const char* name;
        QByteArray payload;
        int code;
    };
    // Protocol byte 9 raises VersionError. The other cases raise MalformedPacket: a version with
    // no 0 byte, a scramble of 3 bytes where 8 are needed, and an empty payload.
    const QList<Case> cases {
        {"protocol 9", Hex("09") + "4.0" + Hex("00"), cr::VersionError},
        {"no end of the version", Hex("0a") + "5.5.62", cr::MalformedPacket},
        {"scramble cut short", Hex("0a 35 00 07 00 00 00 41 42 43"), cr::MalformedPacket},
        {"empty", QByteArray(), cr::MalformedPacket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Raised([&] { ParseGreeting(c.payload); }).ErrorCode(), c.code);
    }
}

TEST(HandshakeMessages, LoginRequestsInBothLayouts)
{
    // 20 bytes, so in the length-prefixed layout its length byte is 0x14.
    const QByteArray proof(20, '\x5a');
    struct Case {
        const char* name;
        LoginRequest login;
        QByteArray bytes;
    };
    // The 4.1 bytes are flags 0x3A28F as 8f a2 03 00, the size 0x40000000 as 00 00 00 40, the
    // charset byte (0x21 is 33), 23 zero bytes, then the user and a 0. LengthPrefixed puts a
    // length byte before the proof, 00 when there is none. ZeroEnded puts the proof and then a 0.
    // In the third case the flag is false and the database empty, so nothing follows the proof's
    // 0. With flags 0xA08D, flags take 2 bytes and the size 3, and there is no charset byte or
    // filler.
    const QList<Case> cases {
        {"the road: 4.1, utf8, proof, database",
            LoginRequest {0x3A28F, 0x40000000, 33, "sa", AuthLayout::LengthPrefixed, proof, true, "VelkaroDB"},
            Hex("8f a2 03 00 00 00 00 40 21") + QByteArray(23, '\0') + "sa" + Hex("00 14") + proof + "VelkaroDB"
                + Hex("00")},
        {"no password, latin1",
            LoginRequest {0x3A28F, 0x40000000, 8, "sa", AuthLayout::LengthPrefixed, {}, true, "VelkaroDB"},
            Hex("8f a2 03 00 00 00 00 40 08") + QByteArray(23, '\0') + "sa" + Hex("00 00") + "VelkaroDB" + Hex("00")},
        {"8 scramble bytes only: eight x",
            LoginRequest {0x3A28F, 0x40000000, 33, "sa", AuthLayout::ZeroEnded, "xxxxxxxx", false, {}},
            Hex("8f a2 03 00 00 00 00 40 21") + QByteArray(23, '\0') + "sa" + Hex("00") + "xxxxxxxx" + Hex("00")},
        {"pre-4.1: 2-byte flags, 3-byte size",
            LoginRequest {0xA08D, 0, 0, "sa", AuthLayout::ZeroEnded, "PQRSTUVW", true, "VelkaroDB"},
            Hex("8d a0 00 00 00") + "sa" + Hex("00") + "PQRSTUVW" + Hex("00") + "VelkaroDB" + Hex("00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request must round-trip both ways. The layout is passed to the parser because the
        // bytes do not say whether the proof is length-prefixed.
        EXPECT_EQ(ToHex(Serialize(c.login)), ToHex(c.bytes));
        EXPECT_EQ(ParseLoginRequest(c.bytes, c.login.authLayout), c.login);
    }
    // Five bytes hold the flags and one more byte, which is too short for the 4.1 header, so
    // parsing raises.
    EXPECT_EQ(Raised([] { ParseLoginRequest(Hex("8f a2 03 00 00"), AuthLayout::LengthPrefixed); }).ErrorCode(),
        cr::MalformedPacket);
}

TEST(HandshakeMessages, LoginRepliesAreToldApart)
{
    struct Case {
        const char* name;
        QByteArray payload;
        bool secure;
        LoginReplyKind kind;
    };
    const QByteArray twoStage = "*" + QByteArray(23, 'r');
    // The kind depends on the first byte, the length and the secure flag. 0xFE with more bytes is
    // an auth switch either way. 0xFE alone asks for the old scramble only when secure and is Ok
    // otherwise. Exactly 24 bytes is a two-stage request unless the first byte is 0. A payload of
    // 23 bytes falls back to Ok, and so does an empty one.
    const QList<Case> cases {
        {"OK", Hex("00 00 00 02 00 00 00"), true, LoginReplyKind::Ok},
        {"auth switch", Hex("fe") + "mysql_native_password" + Hex("00") + Scramble, true, LoginReplyKind::AuthSwitch},
        {"auth switch from a server without secure connection", Hex("fe 61 00"), false, LoginReplyKind::AuthSwitch},
        {"0xFE alone: the pre-4.1 scramble wanted", Hex("fe"), true, LoginReplyKind::OldPasswordRequest},
        {"0xFE alone without secure connection", Hex("fe"), false, LoginReplyKind::Ok},
        {"24 bytes: early 4.1", twoStage, true, LoginReplyKind::TwoStageRequest},
        {"24 bytes starting with 0", QByteArray(24, '\0'), true, LoginReplyKind::Ok},
        {"23 bytes", twoStage.first(23), true, LoginReplyKind::Ok},
        {"empty", QByteArray(), true, LoginReplyKind::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ClassifyLoginReply(c.payload, c.secure), c.kind);
    }
}

TEST(HandshakeMessages, AuthSwitchRequestAndAnswer)
{
    // The parsed data keeps the final 0 after the 20 scramble bytes. Serialize writes it back, so
    // the round trip is byte for byte.
    const QByteArray bytes = Hex("fe") + "mysql_native_password" + Hex("00") + Scramble + Hex("00");
    const AuthSwitchRequest request {"mysql_native_password", Scramble + Hex("00")};
    EXPECT_EQ(ParseAuthSwitchRequest(bytes), request);
    EXPECT_EQ(ToHex(Serialize(request)), ToHex(bytes));
    // A method name without its 0 byte runs to the end; no data follows.
    EXPECT_EQ(ParseAuthSwitchRequest(Hex("fe 61 62")), (AuthSwitchRequest {"ab", {}}));
    // A payload whose first byte is not 0xFE is no auth switch request and raises.
    EXPECT_EQ(Raised([] { ParseAuthSwitchRequest(Hex("00 61")); }).ErrorCode(), cr::MalformedPacket);
    // An answer is sent as its bare bytes with no length or marker, and an empty answer gives an
    // empty payload.
    EXPECT_EQ(Serialize(AuthAnswer {Scramble}), Scramble);
    EXPECT_TRUE(Serialize(AuthAnswer {}).isEmpty());
}
