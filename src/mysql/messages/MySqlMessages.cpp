/*
 * Parses and builds MySQL client-server messages: login greetings and requests, authentication
 * switches, OK, error and end packets, result headers, column definitions and text rows. Most
 * parsers run inside reading, which turns any read past the payload's end into a MyError naming
 * the short message, so callers see one error kind. The classification functions look only at the
 * leading bytes to choose the parser a payload needs, and the length-coded helpers treat a NULL
 * length as negative. ParseTextRow reads bytes directly and records each cell as an offset and
 * length into the payload instead of copying it.
 */
#include "mysql/messages/MySqlMessages.h"

#include "core/Bytes.h"
#include "mysql/wire/MyError.h"

#include <limits>

namespace velkaro::mysqlmsg {

namespace {

[[noreturn]] void malformed(const char* message)
{
    throw MakeMyError(
        cr::MalformedPacket, QStringLiteral("The %1 does not hold its fields.").arg(QLatin1String(message)));
}

// Runs Read over the payload; a read past its end is the message's fault.
template <class F> auto reading(QByteArrayView payload, const char* message, F read)
{
    ByteReader r(payload);
    try {
        return read(r);
    } catch (const EByteReadError&) {
        // malformed never returns, so no value is needed after it.
        malformed(message);
    }
}

qint64 lengthCoded(ByteReader& r)
{
    return ReadLengthCoded(r);
}

// A length-coded string; NULL reads as a null array.
QByteArray lengthCodedString(ByteReader& r)
{
    const qint64 length = lengthCoded(r);
    if (length < 0)
        return QByteArray();
    // Need is called with the full 64-bit length before it is narrowed to qsizetype.
    r.Need(length);
    return r.Bytes(qsizetype(length)).toByteArray();
}

QByteArrayView lengthCodedView(ByteReader& r)
{
    const qint64 length = lengthCoded(r);
    if (length < 0)
        return QByteArrayView();
    r.Need(length);
    return r.Bytes(qsizetype(length));
}

} // namespace

qint64 ReadLengthCoded(QByteArrayView payload, qsizetype& pos)
{
    ByteReader r(payload);
    try {
        r.Seek(pos);
        const qint64 v = lengthCoded(r);
        // Pos moves only on success; on a short payload it is left where it was.
        pos = r.Position();
        return v;
    } catch (const EByteReadError&) {
        throw MakeMyError(cr::MalformedPacket);
    }
}

// --- login

Greeting ParseGreeting(QByteArrayView payload)
{
    // An empty payload passes this check and then fails inside reading as a malformed greeting.
    if (!payload.isEmpty() && quint8(payload[0]) != mysqlproto::ProtocolVersion)
        throw MakeMyError(cr::VersionError);
    return reading(payload, "greeting", [&](ByteReader& r) {
        Greeting g;
        g.protocol = r.U8();
        g.serverVersion = r.ZeroEnded().toByteArray();
        g.threadId = r.U32();
        g.scramble = r.Bytes(8).toByteArray();
        r.Skip(1); // filler
        // P is the index of the filler byte. Example: with server version 5.7 the version and its
        // zero fill 1 to 4, the thread id 5 to 8 and the scramble 9 to 16, so p is 17 and the rest
        // of the scramble is read from 36 when the payload holds at least 48 bytes.
        const qsizetype p = r.Position() - 1;
        const qsizetype length = payload.size();
        if (length > p + 2)
            g.capabilities = r.U16();
        if (length >= p + 18) {
            g.language = r.U8();
            g.status = r.U16();
        }
        // The rest of the scramble: 12 bytes from p + 19 (the upper
        // capability flags, the scramble length and reserved bytes come
        // before).
        if (length >= p + 31) {
            r.Seek(p + 19);
            g.scramble += r.Bytes(12);
        }
        return g;
    });
}

QByteArray Serialize(const LoginRequest& login)
{
    QByteArray out;
    ByteWriter w(out);
    // The 4.1 layout writes 32-bit flags and max packet, the charset and 23 filler bytes; the old
    // layout keeps the low 16 flag bits and 24 bits of the max packet.
    if (login.clientFlags & CLIENT_PROTOCOL_41) {
        w.U32(login.clientFlags);
        w.U32(login.maxPacket);
        w.U8(login.charset);
        w.Fill(0, 23);
    } else {
        w.U16(quint16(login.clientFlags));
        w.U24(login.maxPacket & 0xFFFFFF);
    }
    w.ZeroEnded(login.user);
    if (login.authLayout == AuthLayout::LengthPrefixed) {
        // The length prefix is a single byte.
        w.U8(quint8(login.auth.size()));
        w.Bytes(login.auth);
    } else {
        w.ZeroEnded(login.auth);
    }
    if (login.withDatabase)
        w.ZeroEnded(login.database);
    return out;
}

LoginRequest ParseLoginRequest(QByteArrayView payload, AuthLayout authLayout)
{
    return reading(payload, "login request", [&](ByteReader& r) {
        LoginRequest l;
        // A second reader peeks at the low flag bits, so the layout is chosen before r consumes
        // anything.
        const quint16 low = ByteReader(payload).U16();
        if (low & CLIENT_PROTOCOL_41) {
            l.clientFlags = r.U32();
            l.maxPacket = r.U32();
            l.charset = r.U8();
            r.Skip(23);
        } else {
            l.clientFlags = r.U16();
            l.maxPacket = r.U24();
        }
        l.user = r.ZeroEnded().toByteArray();
        l.authLayout = authLayout;
        if (authLayout == AuthLayout::LengthPrefixed)
            l.auth = r.Bytes(r.U8()).toByteArray();
        else
            l.auth = r.ZeroEnded().toByteArray();
        // Any bytes after the auth data are read as the database name.
        l.withDatabase = !r.AtEnd();
        if (l.withDatabase)
            l.database = r.ZeroEnded().toByteArray();
        return l;
    });
}

LoginReplyKind ClassifyLoginReply(QByteArrayView payload, bool secureConnection)
{
    // Order matters: a marker with more bytes is always a switch request, and without a secure
    // connection anything else is OK. Otherwise a bare marker asks for the old password, and 24
    // bytes with a nonzero first byte start the two-stage exchange.
    const bool switchMarker = !payload.isEmpty() && quint8(payload[0]) == mysqlproto::EofMarker;
    if (switchMarker && payload.size() > 1)
        return LoginReplyKind::AuthSwitch;
    if (!secureConnection)
        return LoginReplyKind::Ok;
    if (switchMarker)
        return LoginReplyKind::OldPasswordRequest;
    if (payload.size() == 24 && payload[0] != 0)
        return LoginReplyKind::TwoStageRequest;
    return LoginReplyKind::Ok;
}

AuthSwitchRequest ParseAuthSwitchRequest(QByteArrayView payload)
{
    return reading(payload, "authentication switch request", [&](ByteReader& r) {
        if (r.U8() != mysqlproto::EofMarker)
            r.BadValue(QStringLiteral("no switch marker"));
        AuthSwitchRequest a;
        a.method = r.UpToZeroOrEnd().toByteArray();
        a.data = r.Rest().toByteArray();
        return a;
    });
}

QByteArray Serialize(const AuthSwitchRequest& request)
{
    QByteArray out(1, char(mysqlproto::EofMarker));
    out += request.method;
    out += '\0';
    out += request.data;
    return out;
}

QByteArray Serialize(const AuthAnswer& answer)
{
    return answer.proof;
}

// --- answers to a command

OkPacket ParseOk(QByteArrayView payload, bool protocol41, bool transactions)
{
    return reading(payload, "OK packet", [&](ByteReader& r) {
        lengthCoded(r); // the 0 that makes it an OK packet
        OkPacket ok;
        ok.affectedRows = lengthCoded(r);
        ok.insertId = quint64(lengthCoded(r));
        // The status word is present with protocol 4.1 or transactions; the warning count only
        // with 4.1.
        if (protocol41 || transactions) {
            ok.hasStatus = true;
            ok.status = r.U16();
        }
        if (protocol41) {
            ok.hasWarnings = true;
            ok.warnings = r.U16();
        }
        // Info is optional and is read only when bytes remain.
        if (!r.AtEnd())
            ok.info = lengthCodedString(r);
        return ok;
    });
}

ErrorPacket ParseError(QByteArrayView payload)
{
    return reading(payload, "error packet", [&](ByteReader& r) {
        r.U8();
        ErrorPacket e;
        e.code = r.I16();
        e.message = r.UpToZeroOrEnd().toByteArray();
        return e;
    });
}

QString ErrorText(const ErrorPacket& error, TextCoding coding)
{
    return ServerErrorMessage(error.code, DecodeText(error.message, coding));
}

bool IsEof(QByteArrayView payload)
{
    // The size limit tells a real end packet from a longer packet that starts with the same byte.
    return !payload.isEmpty() && quint8(payload[0]) == mysqlproto::EofMarker && payload.size() < mysqlproto::EofLimit;
}

EofPacket ParseEof(QByteArrayView payload)
{
    if (!IsEof(payload))
        malformed("end packet");
    EofPacket eof;
    // Only 4.1 end packets carry warnings and status; a shorter one leaves has41 false.
    if (payload.size() >= 5) {
        ByteReader r(payload.sliced(1));
        eof.has41 = true;
        eof.warnings = r.U16();
        eof.status = r.U16();
    }
    return eof;
}

ResponseKind ClassifyResponse(QByteArrayView payload)
{
    qsizetype pos = 0;
    // A short payload raises a malformed-packet error here.
    const qint64 first = ReadLengthCoded(payload, pos);
    if (first == 0)
        return ResponseKind::Ok;
    // A first item that reads as NULL (negative) marks the local-file request.
    if (first < 0)
        return ResponseKind::LocalInfile;
    return ResponseKind::ResultSet;
}

ResultHeader ParseResultHeader(QByteArrayView payload)
{
    return reading(payload, "result header", [&](ByteReader& r) {
        ResultHeader h;
        h.columnCount = quint64(lengthCoded(r));
        // The optional second number defaults to 0.
        h.extra = r.AtEnd() ? 0 : lengthCoded(r);
        return h;
    });
}

LocalInfileRequest ParseLocalInfileRequest(QByteArrayView payload)
{
    return reading(payload, "local file request", [&](ByteReader& r) {
        if (r.U8() != mysqlproto::LocalInfileMarker)
            r.BadValue(QStringLiteral("no local file marker"));
        return LocalInfileRequest {r.UpToZeroOrEnd().toByteArray()};
    });
}

// --- columns and rows

TMySqlFieldInfo ParseColumnDefinition41(QByteArrayView payload)
{
    return reading(payload, "column definition", [&](ByteReader& r) {
        TMySqlFieldInfo f;
        lengthCodedView(r); // catalog
        f.Database = lengthCodedString(r);
        f.Table = lengthCodedString(r);
        f.OrgTable = lengthCodedString(r);
        f.Name = lengthCodedString(r);
        f.OrgName = lengthCodedString(r);
        // The fixed-length numbers arrive as one length-coded block with its own reader, so bytes
        // after the scale in that block are ignored and a short block fails as malformed.
        ByteReader fixed(lengthCodedView(r));
        f.CharsetNr = fixed.U16();
        f.Length = fixed.U32();
        f.Type = fixed.U8();
        f.Flags = fixed.U16();
        f.Scale = fixed.U8();
        // NUM_FLAG is added from the type, whatever flags the server sent.
        if (IsNumericType(f.Type, f.Length))
            f.Flags |= NUM_FLAG;
        return f;
    });
}

TMySqlFieldInfo ParseColumnDefinitionPre41(QByteArrayView payload, bool longFlag)
{
    return reading(payload, "column definition", [&](ByteReader& r) {
        // Before 4.1 every item is length-coded, the numbers included.
        TMySqlFieldInfo f;
        f.Table = lengthCodedString(r);
        f.Name = lengthCodedString(r);
        ByteReader length(lengthCodedView(r));
        const QByteArrayView type = lengthCodedView(r);
        ByteReader flags(lengthCodedView(r));
        // Checked by hand because flags and scale need 2 or 3 bytes depending on longFlag; an
        // empty length item still fails inside U24 as malformed.
        if (type.isEmpty() || flags.Remaining() < (longFlag ? 3 : 2))
            r.BadValue(QStringLiteral("short column numbers"));
        f.Length = length.U24();
        f.Type = quint8(type[0]);
        f.Flags = longFlag ? flags.U16() : flags.U8();
        f.Scale = flags.U8();
        if (IsNumericType(f.Type, f.Length))
            f.Flags |= NUM_FLAG;
        return f;
    });
}

void ParseTextRow(QByteArrayView payload, std::span<RowCell> cells)
{
    // The hot loop of every fetch: the length prefixes read in place.
    const auto* data = reinterpret_cast<const quint8*>(payload.data());
    const qsizetype size = payload.size();
    qsizetype pos = 0;
    // Cells are filled in order, and the row must supply exactly one value per cell; fewer values
    // or trailing bytes raise malformed.
    for (RowCell& cell : cells) {
        if (pos >= size)
            malformed("row");
        const quint8 first = data[pos];
        qint64 length;
        if (first < 251) {
            length = first;
            ++pos;
        } else if (first == 251) {
            // A NULL cell points just past its marker, with length 0.
            cell = RowCell {pos + 1, 0, true};
            ++pos;
            continue;
        } else {
            // Markers 252 to 254 give widths 2, 3 and 8; 255 gives 0 and is malformed. The bytes
            // are little-endian: 252, 0x10, 0x01 gives 0x0110, which is 272.
            const int width = first == 252 ? 2 : first == 253 ? 3 : first == 254 ? 8 : 0;
            if (width == 0 || size - pos - 1 < width)
                malformed("row");
            quint64 v = 0;
            for (int i = width; i > 0; --i)
                v = (v << 8) | data[pos + i];
            pos += 1 + width;
            // Checked before the cast so an 8-byte length cannot turn negative as a qint64.
            if (v > quint64(size - pos))
                malformed("row");
            length = qint64(v);
        }
        if (length > size - pos)
            malformed("row");
        cell = RowCell {pos, qsizetype(length), false};
        pos += length;
    }
    if (pos != size)
        malformed("row");
}

} // namespace velkaro::mysqlmsg
