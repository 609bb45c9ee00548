#pragma once
// The messages of the MySQL protocol as plain values: each payload the
// client receives has a pure Parse function (payload bytes -> value), each
// one it sends a pure Serialize function (value -> payload bytes). No
// endpoint, no session state: the session decides which message to expect
// and hands the payload over.
//
// A payload that does not hold its message raises EMyError 2027
// "Malformed packet" with a line naming the message; nothing else is
// raised, and nothing is allocated for what a length merely claims.

#include "mysql/messages/MySqlFieldInfo.h"
#include "mysql/messages/MySqlProtocol.h"
#include "mysql/wire/MySqlNet.h"

#include <QByteArray>
#include <QByteArrayView>

#include <span>

namespace velkaro::mysqlmsg {

// --- the login: greeting, login request, the answers of older servers,
// --- the auth switch

// The server's greeting. Past the first scramble part every field is
// optional: a short greeting comes from an old server.
struct Greeting {
    quint8 protocol = mysqlproto::ProtocolVersion;
    QByteArray serverVersion;
    quint32 threadId = 0;
    // 8 bytes, or 20 when the greeting holds the rest (ScrambleComplete).
    QByteArray scramble;
    quint16 capabilities = 0; // the low 16 bits
    quint8 language = 0;
    quint16 status = 0;
    bool scrambleComplete() const { return scramble.size() == 20; }
    bool operator==(const Greeting&) const = default;
};
// A protocol other than 10 raises 2007 before anything else is read.
Greeting ParseGreeting(QByteArrayView payload);

// How the login request carries the password's proof: after a 1-byte
// length (a 4.1 server with secure connection), or followed by a 0 byte.
enum class AuthLayout { LengthPrefixed, ZeroEnded };

struct LoginRequest {
    // CLIENT_PROTOCOL_41 in ClientFlags selects the 4.1 layout (4-byte
    // flags, 4-byte packet size, the character set and 23 zero bytes);
    // otherwise the old one (2-byte flags, 3-byte packet size).
    quint32 clientFlags = 0;
    quint32 maxPacket = 0;
    quint8 charset = 0;
    QByteArray user;
    AuthLayout authLayout = AuthLayout::LengthPrefixed;
    QByteArray auth;
    // Sent only when the server can take it (CLIENT_CONNECT_WITH_DB).
    bool withDatabase = false;
    QByteArray database;
    bool operator==(const LoginRequest&) const = default;
};
QByteArray Serialize(const LoginRequest& login);
LoginRequest ParseLoginRequest(QByteArrayView payload, AuthLayout authLayout);

// What the server answers the login request with.
enum class LoginReplyKind {
    Ok, // anything else that is not an error: the login is done
    AuthSwitch, // 0xFE and a method name
    OldPasswordRequest, // 0xFE alone: a 4.1 server wants the pre-4.1 scramble
    TwoStageRequest, // 24 bytes, the first not 0: an early 4.1 server
};
// SecureConnection: whether the server offered CLIENT_SECURE_CONNECTION
// (without it only an auth switch is told apart).
LoginReplyKind ClassifyLoginReply(QByteArrayView payload, bool secureConnection);

// 0xFE, the method's name and a 0 byte, then the method's data (for the
// native method a fresh 20-byte scramble, usually followed by a 0 byte).
struct AuthSwitchRequest {
    QByteArray method;
    QByteArray data;
    bool operator==(const AuthSwitchRequest&) const = default;
};
AuthSwitchRequest ParseAuthSwitchRequest(QByteArrayView payload);
QByteArray Serialize(const AuthSwitchRequest& request);

// The answers to an auth switch, an old-password request and a two-stage
// request are the proof bytes alone (an empty payload for no password).
struct AuthAnswer {
    QByteArray proof;
    bool operator==(const AuthAnswer&) const = default;
};
QByteArray Serialize(const AuthAnswer& answer);

// --- the answers to a command

struct OkPacket {
    qint64 affectedRows = 0;
    quint64 insertId = 0;
    // Present with the 4.1 protocol or transactions; 4.1 only.
    bool hasStatus = false;
    quint16 status = 0;
    bool hasWarnings = false;
    quint16 warnings = 0;
    QByteArray info; // length-coded, as servers have always sent it
    bool operator==(const OkPacket&) const = default;
};
OkPacket ParseOk(QByteArrayView payload, bool protocol41, bool transactions);

// 0xFF, the 2-byte code, then the message up to a 0 byte or the end (with
// the 4.1 protocol it starts with "#" and the SQL state).
struct ErrorPacket {
    qint16 code = 0; // signed, as the server's codes have always been read
    QByteArray message;
    bool operator==(const ErrorPacket&) const = default;
};
ErrorPacket ParseError(QByteArrayView payload);
// The message the error is raised with (ServerErrorMessage): the server's
// text, or, when it sends none, "MySQL server error <code>".
QString ErrorText(const ErrorPacket& error, TextCoding coding);

// 0xFE and, with the 4.1 protocol, warnings and status.
struct EofPacket {
    bool has41 = false;
    quint16 warnings = 0;
    quint16 status = 0;
    bool operator==(const EofPacket&) const = default;
};
bool IsEof(QByteArrayView payload);
EofPacket ParseEof(QByteArrayView payload);

enum class ResponseKind { Ok, LocalInfile, ResultSet };
ResponseKind ClassifyResponse(QByteArrayView payload);

// The first packet of a result: the column count and, from some servers,
// one more number.
struct ResultHeader {
    quint64 columnCount = 0;
    qint64 extra = 0;
    bool operator==(const ResultHeader&) const = default;
};
ResultHeader ParseResultHeader(QByteArrayView payload);

// 0xFB and the file's name (to the end of the payload or a 0 byte).
struct LocalInfileRequest {
    QByteArray fileName;
    bool operator==(const LocalInfileRequest&) const = default;
};
LocalInfileRequest ParseLocalInfileRequest(QByteArrayView payload);

// --- a result's columns and rows

// LongFlag: the server's CLIENT_LONG_FLAG (pre-4.1 layout: 2-byte flags).
// NUM_FLAG is added to numeric columns.
TMySqlFieldInfo ParseColumnDefinition41(QByteArrayView payload);
TMySqlFieldInfo ParseColumnDefinitionPre41(QByteArrayView payload, bool longFlag);

// One value of a text row: its bytes as offset and length into the
// payload; a NULL value has length 0.
struct RowCell {
    qsizetype offset = 0;
    qsizetype length = 0;
    bool null = true;
    bool operator==(const RowCell&) const = default;
};
// Fills one cell per column; the payload must hold exactly that many
// values. Marker 255 and lengths beyond the payload raise.
void ParseTextRow(QByteArrayView payload, std::span<RowCell> cells);

// A length-coded integer at Pos (moved past it); -1 for the NULL marker.
qint64 ReadLengthCoded(QByteArrayView payload, qsizetype& pos);

} // namespace velkaro::mysqlmsg
