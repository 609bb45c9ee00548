/*
 * Plays a MySQL server on a real loopback socket through TcpPeer, on the peer's own thread. It
 * sends a 4.1 greeting, reads the login and records its character set, user and database, answers
 * OK, then serves commands until the client quits or goes. Each statement is looked up by its
 * exact text in the answers. An unknown SET NAMES gets an OK and any other unknown statement gets
 * error 1146. Known ones get their error, an OK with the row count, or a result set. The record is
 * shared with the test thread under lock_, and WaitUntilGone gives it final once the peer's thread
 * has ended.
 */
#include "support/ScriptedMySqlServer.h"

#include "core/Bytes.h"
#include "mysql/messages/MySqlFieldInfo.h"
#include "support/ScriptedVio.h"

namespace velkaro::testing {

namespace {

const QByteArray Scramble = "0123456789abcdefghij";

// One packet's sequence number and payload; an empty payload with seq -1
// when the client has gone.
struct Incoming {
    int seq = -1;
    QByteArray payload;
};

Incoming readPacket(platform::TcpSocket& client)
{
    const QByteArray header = TcpPeer::ReadExactly(client, 4);
    if (header.size() < 4)
        return {};
    // The length is the header's first three bytes, low byte first: a header 05 00 00 00 gives a
    // 5-byte payload with sequence 0.
    const qsizetype length = quint8(header[0]) | quint8(header[1]) << 8 | quint8(header[2]) << 16;
    QByteArray payload = TcpPeer::ReadExactly(client, length);
    if (payload.size() < length)
        return {};
    return {quint8(header[3]), payload};
}

} // namespace

ScriptedMySqlServer::ScriptedMySqlServer(QHash<QByteArray, Answer> answers)
    : answers_(std::move(answers))
{
    // The peer may call play at once on its own thread, so answers_ is already in place when the
    // peer is made.
    peer_ = std::make_unique<TcpPeer>([this](platform::TcpSocket& client) { play(client); });
    port_ = peer_->Port();
}

ScriptedMySqlServer::Record ScriptedMySqlServer::Seen() const
{
    const std::lock_guard guard(lock_);
    return record_;
}

ScriptedMySqlServer::Record ScriptedMySqlServer::WaitUntilGone()
{
    // Destroying the peer joins its thread, so the record copied next can no longer change.
    peer_.reset();
    return Seen();
}

void ScriptedMySqlServer::play(platform::TcpSocket& client)
{
    TcpPeer::WriteAll(client, Packet(0, Greeting41(Scramble)));
    const Incoming login = readPacket(client);
    if (login.seq < 0)
        return;
    {
        // 4.1 login: flags, packet size, character set, 23 zero bytes, user.
        const std::lock_guard guard(lock_);
        ++record_.logins;
        ByteReader r(login.payload);
        // Eight bytes: the four-byte client flags and the four-byte maximum packet size.
        r.Skip(8);
        record_.charset = r.U8();
        r.Skip(23);
        record_.user = r.ZeroEnded().toByteArray();
        // The auth response is length-prefixed, for example 20 then a 20-byte proof, and the whole
        // of it is skipped.
        r.Skip(r.U8());
        record_.database = r.ZeroEnded().toByteArray();
    }
    // Sequence 2 follows the greeting (0) and the login (1).
    TcpPeer::WriteAll(client, Packet(2, OkPacket()));
    for (;;) {
        const Incoming command = readPacket(client);
        if (command.seq < 0 || command.payload.isEmpty())
            return;
        // Command byte 1 is COM_QUIT. Any other command is taken as a query, and its text follows
        // the command byte.
        if (command.payload[0] == 1) {
            const std::lock_guard guard(lock_);
            record_.quit = true;
            return;
        }
        const QByteArray sql = command.payload.sliced(1);
        {
            const std::lock_guard guard(lock_);
            record_.statements.append(sql);
        }
        const auto it = answers_.constFind(sql);
        if (it == answers_.constEnd()) {
            const bool setNames = sql.startsWith("SET NAMES ");
            TcpPeer::WriteAll(client,
                Packet(1, setNames ? OkPacket() : ErrorPacket(1146, "#42S02Table 'VelkaroDB.unknown' doesn't exist")));
        } else if (it->errorCode != 0) {
            TcpPeer::WriteAll(client, Packet(1, ErrorPacket(it->errorCode, it->errorMessage)));
        } else if (it->columns.isEmpty()) {
            // A statement with rows but no columns answers as an OK whose affected count is the
            // number of rows.
            TcpPeer::WriteAll(client, Packet(1, OkPacket(quint64(it->rows.size()))));
        } else {
            TcpPeer::WriteAll(client, ResultPackets(it->columns, it->rows));
        }
    }
}

// IDs count from 1 in the order given: {"1.0.0", "1.1.0"} gives the rows {"1", "1.0.0"} and {"2",
// "1.1.0"}.
ScriptedMySqlServer::Answer VersionRows(const QList<QByteArray>& versions)
{
    ScriptedMySqlServer::Answer a;
    a.columns
        = {ColumnDef41("ID", mtLong, 11, PRI_KEY_FLAG | NOT_NULL_FLAG | AUTO_INCREMENT_FLAG, 63, 0, "tbVersionControl"),
            ColumnDef41("Version", mtVarString, 60, 0, 33, 0, "tbVersionControl")};
    int id = 1;
    for (const QByteArray& v : versions)
        a.rows.append({QByteArray::number(id++), v});
    return a;
}

} // namespace velkaro::testing
