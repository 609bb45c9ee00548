#pragma once
// The numbers of the MySQL client/server protocol this client speaks: the
// capability flags of the login, the server status bits, the commands, the
// first bytes that tell the packets apart, and the column types and flags
// of result columns.

#include <QtGlobal>

namespace velkaro {

// Capability flags of the login.
enum : quint32 {
    CLIENT_LONG_PASSWORD = 0x00001,
    CLIENT_FOUND_ROWS = 0x00002,
    CLIENT_LONG_FLAG = 0x00004,
    CLIENT_CONNECT_WITH_DB = 0x00008,
    CLIENT_COMPRESS = 0x00020,
    CLIENT_LOCAL_FILES = 0x00080,
    CLIENT_PROTOCOL_41 = 0x00200,
    CLIENT_SSL = 0x00800,
    CLIENT_TRANSACTIONS = 0x02000,
    CLIENT_SECURE_CONNECTION = 0x08000,
    CLIENT_MULTI_STATEMENTS = 0x10000,
    CLIENT_MULTI_RESULTS = 0x20000,
    // Always asked for: long password, long flag, local files, 4.1
    // protocol, transactions, secure connection, multiple results.
    ClientFixedFlags = 0x3A285,
};

// Server status bits.
enum : quint16 {
    SERVER_STATUS_IN_TRANS = 0x0001,
    SERVER_STATUS_AUTOCOMMIT = 0x0002,
    SERVER_MORE_RESULTS_EXISTS = 0x0008,
};

namespace mysqlproto {

// The greeting's protocol version this client speaks.
inline constexpr quint8 ProtocolVersion = 10;
// Character set numbers of the login packet.
inline constexpr quint8 Utf8CharsetNr = 33;
inline constexpr quint8 Latin1CharsetNr = 8;

// Commands.
inline constexpr quint8 ComQuit = 1;
inline constexpr quint8 ComQuery = 3;

// First payload bytes.
inline constexpr quint8 OkMarker = 0x00;
inline constexpr quint8 LocalInfileMarker = 0xFB; // also NULL in a row
inline constexpr quint8 EofMarker = 0xFE; // also the auth switch request
inline constexpr quint8 ErrorMarker = 0xFF;
// An end-of-data packet is 0xFE and shorter than this; a longer one is a
// row (or a length-coded 8-byte integer).
inline constexpr qsizetype EofLimit = 9;

// The only authentication method this client knows.
inline constexpr char NativePasswordMethod[] = "mysql_native_password";

} // namespace mysqlproto

// MySQL column types.
enum MySqlType : quint8 {
    mtDecimal = 0,
    mtTiny = 1,
    mtShort = 2,
    mtLong = 3,
    mtFloat = 4,
    mtDouble = 5,
    mtNull = 6,
    mtTimestamp = 7,
    mtLongLong = 8,
    mtInt24 = 9,
    mtDate = 10,
    mtTime = 11,
    mtDateTime = 12,
    mtYear = 13,
    mtNewDate = 14,
    mtVarChar = 15,
    mtBit = 16,
    mtNewDecimal = 246,
    mtEnum = 247,
    mtSet = 248,
    mtTinyBlob = 249,
    mtMediumBlob = 250,
    mtLongBlob = 251,
    mtBlob = 252,
    mtVarString = 253,
    mtString = 254,
    mtGeometry = 255,
};

// Column flags.
enum : quint32 {
    NOT_NULL_FLAG = 0x0001,
    PRI_KEY_FLAG = 0x0002,
    UNIQUE_KEY_FLAG = 0x0004,
    MULTIPLE_KEY_FLAG = 0x0008,
    BLOB_FLAG = 0x0010,
    UNSIGNED_FLAG = 0x0020,
    ZEROFILL_FLAG = 0x0040,
    BINARY_FLAG = 0x0080,
    ENUM_FLAG = 0x0100,
    AUTO_INCREMENT_FLAG = 0x0200,
    TIMESTAMP_FLAG = 0x0400,
    SET_FLAG = 0x0800,
    PART_KEY_FLAG = 0x4000,
    NUM_FLAG = 0x8000, // added by the client to numeric columns
};

// The binary character set.
inline constexpr quint32 BinaryCharsetNr = 63;

} // namespace velkaro
