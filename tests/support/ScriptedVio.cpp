/*
 * The script is a list of steps with a current index, and each step counts how many of its bytes
 * are done. Writes consume Expect steps byte by byte, possibly across several steps. Reads are
 * served only while the current step is an Answer. A Hangup step stops reads and writes until the
 * next Connect passes it. Only the first difference is kept, and Verify reports that or the first
 * unfinished step. ForwardingVio hands the session an endpoint of its own that forwards every call
 * to the shared ScriptedVio. The free functions build protocol bytes for scripts.
 */
#include "support/ScriptedVio.h"

#include "core/Bytes.h"
#include "mysql/messages/MySqlAuth.h"
#include "mysql/wire/MyError.h"

#include <algorithm>
#include <cstring>

namespace velkaro::testing {

namespace {

QString hex(QByteArrayView bytes)
{
    constexpr qsizetype Shown = 64;
    // Shows at most 64 bytes in spaced hex. A 100-byte buffer shows its first 64 bytes, then " ...
    // (100 bytes)".
    QString text = QString::fromLatin1(bytes.first(std::min(bytes.size(), Shown)).toByteArray().toHex(' '));
    if (bytes.size() > Shown)
        text += QStringLiteral(" ... (%1 bytes)").arg(bytes.size());
    return text;
}

} // namespace

ScriptedVio& ScriptedVio::Expect(QByteArray bytes)
{
    steps_.append({Kind::Expect, std::move(bytes)});
    return *this;
}

ScriptedVio& ScriptedVio::Answer(QByteArray bytes)
{
    steps_.append({Kind::Answer, std::move(bytes)});
    return *this;
}

ScriptedVio& ScriptedVio::Hangup()
{
    steps_.append({Kind::Hangup, {}});
    return *this;
}

void ScriptedVio::FailConnect(int code, QString lastError)
{
    failCode_ = code;
    failText_ = std::move(lastError);
}

void ScriptedVio::Connect()
{
    ++connects;
    ResetReadAhead();
    // A failing connect throws before touching the script, so the steps stay where they were.
    if (failCode_ != 0) {
        lastError_ = failText_;
        throw EMyError(failCode_, QStringLiteral("Socket error %1").arg(failCode_));
    }
    skipDone();
    // One Hangup is passed here, so with the script Answer A, Hangup, Answer B, a reconnect after
    // A was read starts at B.
    if (current_ < steps_.size() && steps_[current_].kind == Kind::Hangup)
        ++current_;
    open_ = true;
}

void ScriptedVio::Close()
{
    // Only a close of an open endpoint counts, so closing twice counts once.
    if (open_)
        ++closes;
    open_ = false;
}

void ScriptedVio::skipDone()
{
    // A Hangup has no bytes and would always look done, so it is never skipped here; only Connect
    // passes it.
    while (current_ < steps_.size() && steps_[current_].kind != Kind::Hangup
        && steps_[current_].done == steps_[current_].bytes.size())
        ++current_;
}

qsizetype ScriptedVio::ReadNoWait(char* buffer, qsizetype count)
{
    ++receives;
    lastError_.clear();
    skipDone();
    // Reads of 0 bytes stand for a closed peer, the end of the script and a Hangup alike.
    if (!open_ || current_ >= steps_.size() || steps_[current_].kind == Kind::Hangup)
        return 0;
    Step& step = steps_[current_];
    if (step.kind == Kind::Expect) {
        lastError_
            = QStringLiteral("scripted peer still waits for: ") + hex(QByteArrayView(step.bytes).sliced(step.done));
        return 0;
    }
    // Bounded by the request, the step's remaining bytes and maxChunk_. An 11-byte answer read 4
    // at a time comes as 4, 4 and 3 bytes.
    qsizetype n = std::min(count, step.bytes.size() - step.done);
    if (maxChunk_ > 0)
        n = std::min(n, maxChunk_);
    std::memcpy(buffer, step.bytes.constData() + step.done, n);
    step.done += n;
    return n;
}

qsizetype ScriptedVio::WriteNoWait(const char* buffer, qsizetype count)
{
    sends.append({buffer, count});
    lastError_.clear();
    skipDone();
    // A refused write leaves written_ and the script untouched.
    if (!open_ || (current_ < steps_.size() && steps_[current_].kind == Kind::Hangup)) {
        lastError_ = QStringLiteral("scripted peer closed");
        return 0;
    }
    written_.append(buffer, count);
    QByteArrayView data(buffer, count);
    // One write may span several Expect steps: 10 bytes against Expect steps of 4 and 6 bytes
    // finish both. Bytes past the script's end go to extra_.
    while (!data.isEmpty()) {
        skipDone();
        if (current_ >= steps_.size()) {
            extra_.append(data);
            break;
        }
        Step& step = steps_[current_];
        if (step.kind != Kind::Expect) {
            // Writing while an answer is still unread records the first such case and drops the
            // rest of the write. The full count is still returned, so the client goes on.
            if (mismatch_.isEmpty())
                mismatch_ = QStringLiteral("client wrote %1 while the peer's answer %2 was unread")
                                .arg(hex(data), hex(QByteArrayView(step.bytes).sliced(step.done)));
            break;
        }
        const qsizetype n = std::min(data.size(), step.bytes.size() - step.done);
        const QByteArrayView want = QByteArrayView(step.bytes).sliced(step.done, n);
        // The bytes differ somewhere, so the scan stops inside the slice. The offset reported is
        // counted from the packet's start: with 4 bytes already done and a difference at 2, it is
        // byte 6.
        if (data.first(n) != want && mismatch_.isEmpty()) {
            qsizetype at = 0;
            while (data[at] == want[at])
                ++at;
            mismatch_ = QStringLiteral("client wrote, from byte %1 of the expected packet:\n  got  %2\n  want %3")
                            .arg(QString::number(step.done + at), hex(data.sliced(at, n - at)), hex(want.sliced(at)));
        }
        // Mismatched bytes still count as played, so the script keeps its place.
        step.done += n;
        data = data.sliced(n);
    }
    return count;
}

bool ScriptedVio::WaitForData(int)
{
    skipDone();
    // The timeout is ignored: the answer is true only when an Answer step is next, and the result
    // comes at once.
    return open_ && current_ < steps_.size() && steps_[current_].kind == Kind::Answer;
}

QString ScriptedVio::Verify() const
{
    // The first mismatch wins over unplayed steps. After that the lowest-indexed unfinished step
    // is reported.
    if (!mismatch_.isEmpty())
        return mismatch_;
    for (qsizetype i = 0; i < steps_.size(); ++i) {
        const Step& step = steps_[i];
        if (step.kind != Kind::Hangup && step.done < step.bytes.size())
            return QStringLiteral("step %1 (%2) not played: %3")
                .arg(QString::number(i),
                    step.kind == Kind::Expect ? QStringLiteral("expect") : QStringLiteral("answer"),
                    hex(QByteArrayView(step.bytes).sliced(step.done)));
    }
    return QString();
}

// The endpoint a session owns, playing a peer's script; its read-ahead and
// retries are its own, every receive and send is the peer's.
class ForwardingVio : public TCRVio {
public:
    explicit ForwardingVio(ScriptedVio& peer)
        : peer_(peer)
    {
    }
    int GetTimeout() const override { return peer_.GetTimeout(); }
    void SetTimeout(int seconds) override { peer_.SetTimeout(seconds); }
    // Read-ahead is reset on this endpoint, since that buffer is its own. The peer's LastError is
    // copied before rethrowing, so the session can read it from this endpoint.
    void Connect() override
    {
        ResetReadAhead();
        try {
            peer_.Connect();
        } catch (...) {
            lastError_ = peer_.LastError();
            throw;
        }
    }
    void Close() override { peer_.Close(); }
    qsizetype ReadNoWait(char* buffer, qsizetype count) override
    {
        const qsizetype n = peer_.ReadNoWait(buffer, count);
        lastError_ = peer_.LastError();
        return n;
    }
    qsizetype WriteNoWait(const char* buffer, qsizetype count) override
    {
        const qsizetype n = peer_.WriteNoWait(buffer, count);
        lastError_ = peer_.LastError();
        return n;
    }
    bool WaitForData(int timeoutMs) override { return peer_.WaitForData(timeoutMs); }
    qintptr GetSocket() const override { return peer_.GetSocket(); }

protected:
    // Forwarded so that the peer's pauses count the session's retries.
    void Pause(int milliseconds) override { peer_.Pause(milliseconds); }

private:
    ScriptedVio& peer_;
};

TMySqlSession::VioFactory VioHandOver::Factory()
{
    // The lambda captures this, so the VioHandOver must outlive every connect the session makes.
    // Each endpoint forwards to the same peer.
    return [this](const QByteArray& h, int p) -> std::unique_ptr<TCRVio> {
        host = h;
        port = p;
        return std::make_unique<ForwardingVio>(*peer);
    };
}

// A 5-byte payload with sequence 1 becomes 05 00 00 01 followed by the payload.
QByteArray Packet(quint8 seq, const QByteArray& payload)
{
    QByteArray out;
    ByteWriter w(out);
    w.U24(quint32(payload.size()));
    w.U8(seq);
    w.Bytes(payload);
    return out;
}

QByteArray LenEnc(const QByteArray& text)
{
    QByteArray out;
    ByteWriter w(out);
    // Lengths up to 250 take one byte. Longer lengths take a marker, 252, 253 or 254, followed by
    // 2, 3 or 8 bytes: a 300-byte text gets 252 and a 16-bit 300.
    if (text.size() <= 250) {
        w.U8(quint8(text.size()));
    } else if (text.size() <= 0xFFFF) {
        w.U8(252);
        w.U16(quint16(text.size()));
    } else if (text.size() <= 0xFFFFFF) {
        w.U8(253);
        w.U24(quint32(text.size()));
    } else {
        w.U8(254);
        w.U64(quint64(text.size()));
    }
    w.Bytes(text);
    return out;
}

QByteArray Greeting41(const QByteArray& scramble, quint16 capabilities, const QByteArray& version)
{
    QByteArray out;
    ByteWriter w(out);
    // Protocol version 10. The scramble must have at least 20 bytes, since it is split as 8 here
    // and 12 below.
    w.U8(10);
    w.ZeroEnded(version);
    w.U32(7);
    w.Bytes(scramble.first(8));
    w.U8(0);
    w.U16(capabilities);
    w.U8(8);
    w.U16(2);
    w.U16(0x81BF); // upper capability flags
    // 21 is the scramble length 20 plus its terminating zero.
    w.U8(21);
    w.Fill(0, 10);
    w.Bytes(scramble.sliced(8, 12));
    w.U8(0);
    w.ZeroEnded("mysql_native_password");
    return out;
}

QByteArray OkPacket(quint64 affected, quint64 insertId, quint16 status, quint16 warnings, const QByteArray& info)
{
    QByteArray out;
    ByteWriter w(out);
    w.U8(0);
    for (quint64 v : {affected, insertId}) {
        // Values below 251 take one byte. Others take 254 and eight bytes, so an affected count of
        // 300 takes nine bytes.
        if (v < 251) {
            w.U8(quint8(v));
        } else {
            w.U8(254);
            w.U64(v);
        }
    }
    w.U16(status);
    w.U16(warnings);
    if (!info.isEmpty())
        out += LenEnc(info);
    return out;
}

QByteArray ErrorPacket(quint16 code, const QByteArray& message)
{
    QByteArray out;
    ByteWriter w(out);
    w.U8(0xFF);
    w.U16(code);
    w.Bytes(message);
    return out;
}

QByteArray EofPacket(quint16 warnings, quint16 status)
{
    QByteArray out;
    ByteWriter w(out);
    w.U8(0xFE);
    w.U16(warnings);
    w.U16(status);
    return out;
}

QByteArray ColumnDef41(const QByteArray& name, quint8 type, quint32 length, quint16 flags, quint16 charset,
    quint8 decimals, const QByteArray& table)
{
    // The catalog is def and the schema is VelkaroDB. The table and column names are each written
    // twice, once for the name and once for the original name.
    QByteArray out = LenEnc("def") + LenEnc("VelkaroDB") + LenEnc(table) + LenEnc(table) + LenEnc(name) + LenEnc(name);
    ByteWriter w(out);
    // 12 is the length of the fixed fields that follow: 2 + 4 + 1 + 2 + 1 + 2 bytes.
    w.U8(12);
    w.U16(charset);
    w.U32(length);
    w.U8(type);
    w.U16(flags);
    w.U8(decimals);
    w.U16(0);
    return out;
}

QByteArray Row(const QList<QByteArray>& values)
{
    QByteArray out;
    for (const QByteArray& v : values)
        out += v.isNull() ? QByteArray(1, char(0xFB)) : LenEnc(v);
    return out;
}

ScriptedSession::ScriptedSession()
{
    // The factory must be set before Connect, which asks it for the endpoint.
    session.SetVioFactory(hand.Factory());
    session.SetCharsetName("utf8");
}

void ScriptedSession::Connect(const QByteArray& password)
{
    session.Connect("db.example.org", "sa", password, "VelkaroDB", 0, RoadFlags);
}

void ScriptedSession::LoggedIn()
{
    // Sequences 0, 1 and 2 for greeting, login and OK. The login must match, byte for byte, the
    // native proof of RoadPassword over RoadScramble.
    peer.Answer(Packet(0, Greeting41(RoadScramble)))
        .Expect(Packet(1, RoadLogin(mysqlauth::NativeProof(RoadPassword, RoadScramble))))
        .Answer(Packet(2, OkPacket()));
    Connect();
}

QByteArray RoadLogin(const QByteArray& proof)
{
    QByteArray out;
    ByteWriter w(out);
    w.U32(0x3A28F);
    // The maximum packet size, then the character set 33, then the 23 reserved zero bytes.
    w.U32(0x40000000);
    w.U8(33);
    w.Fill(0, 23);
    w.ZeroEnded("sa");
    // The proof's length, 20, comes before the proof.
    w.U8(20);
    w.Bytes(proof);
    w.ZeroEnded("VelkaroDB");
    return out;
}

QByteArray QueryPacket(const QByteArray& sql)
{
    return Packet(0, QByteArray(1, char(3)) + sql);
}

QByteArray ResultPackets(
    const QList<QByteArray>& columnDefs, const QList<QList<QByteArray>>& rows, quint16 endStatus, quint8 firstSeq)
{
    quint8 seq = firstSeq;
    // The count takes a single byte, so it only reads as a length-coded count for up to 250
    // columns.
    QByteArray out = Packet(seq++, QByteArray(1, char(columnDefs.size())));
    for (const QByteArray& def : columnDefs)
        out += Packet(seq++, def);
    out += Packet(seq++, EofPacket());
    for (const QList<QByteArray>& row : rows)
        out += Packet(seq++, Row(row));
    // Two columns and one row from sequence 1 give: count 1, definitions 2 and 3, end packet 4,
    // row 5, final end packet 6.
    out += Packet(seq, EofPacket(0, endStatus));
    return out;
}

} // namespace velkaro::testing
