/*
 * Plays the application server for the update client's tests over loopback TCP. The constructor
 * starts an acceptor thread, which gives each accepted connection a thread of its own running
 * play. play reads one block at a time (an 8-byte header of signature and payload size, then the
 * payload), records it and answers it as the Script asks. blocks_, requests_ and playing_ are
 * shared between these threads and the test's thread, so every access to them takes mutex_.
 */
#include "support/AppServerPeer.h"

#include "core/Bytes.h"
#include "support/TcpPeer.h"

#include <algorithm>
#include <chrono>

namespace velkaro::testing {

namespace {

// Only keeps a broken test from hanging the run.
constexpr int Patience = 10000;

QByteArray int32(qint32 v)
{
    QByteArray b;
    ByteWriter w(b);
    w.I32(3);
    w.I32(v);
    return b;
}

QByteArray reference(qint32 index)
{
    QByteArray b;
    ByteWriter w(b);
    w.I32(9);
    w.I32(index);
    return b;
}

// A text value is tag 8, then the length in UTF-16 code units, then those units as raw bytes, two
// per unit; "ab" gives 8 bytes of tag and length plus 4 bytes of text.
QByteArray text(const QString& s)
{
    QByteArray b;
    ByteWriter w(b);
    w.I32(8);
    w.I32(qint32(s.size()));
    w.Bytes(QByteArrayView(reinterpret_cast<const char*>(s.utf16()), s.size() * 2));
    return b;
}

QByteArray block(qint32 signature, const QByteArray& payload)
{
    QByteArray b;
    ByteWriter w(b);
    w.I32(signature);
    w.I32(qint32(payload.size()));
    w.Bytes(payload);
    return b;
}

// Values of a request payload, as far as the scripted server needs them:
// integers and texts, in order; other values stop the reading.
struct Values {
    QList<qint32> ints;
    QStringList texts;
};

// Reads tagged values until fewer than 4 bytes remain, an unknown tag comes, or the reader raises
// on a short payload; whatever was read before that is kept.
Values readValues(QByteArrayView payload)
{
    Values values;
    ByteReader r(payload);
    try {
        while (r.Remaining() >= 4) {
            const qint32 tag = r.I32();
            if (tag == 3 || tag == 0x4003) {
                values.ints.append(r.I32());
            } else if (tag == 11) {
                r.Skip(2);
            } else if (tag == 8 || tag == 0x4008) {
                const qint32 n = r.I32();
                const QByteArrayView bytes = r.Bytes(qsizetype(n) * 2);
                values.texts.append(QString(reinterpret_cast<const QChar*>(bytes.data()), n));
            } else {
                break;
            }
        }
    } catch (const Exception&) {
    }
    return values;
}

} // namespace

AppServerPeer::AppServerPeer(Script script, quint16 port)
    : script_(std::move(script))
{
    if (listener_.Listen(platform::SocketAddress {platform::SocketAddress::Loopback, port}).Ok())
        port_ = listener_.Port();
    acceptor_ = std::thread([this] {
        for (;;) {
            platform::TcpSocket client;
            // Accept waits with no time limit and can be woken through stop_; any result that is
            // not Ok ends the loop and with it the accepting.
            const platform::SocketResult accepted = listener_.Accept(client, platform::NoTimeLimit, &stop_);
            if (!accepted.Ok())
                break;
            client.SetReceiveTimeout(Patience);
            {
                const std::lock_guard lock(mutex_);
                // playing_ is raised here, before the thread starts, so WaitUntilGone cannot see 0
                // for a client that is already accepted but not yet playing.
                ++playing_;
            }
            clients_.emplace_back([this, client = std::move(client)]() mutable {
                play(client);
                client.Close();
                const std::lock_guard lock(mutex_);
                --playing_;
            });
        }
        // clients_ is only touched on this thread, so it is joined here without the mutex; this is
        // why the destructor waits for every accepted client to finish.
        for (std::thread& t : clients_)
            t.join();
    });
}

AppServerPeer::~AppServerPeer()
{
    // Clients that came are played with until they close.
    stop_.Signal();
    acceptor_.join();
}

QByteArray AppServerPeer::CreateRequest(const QString& name)
{
    return block(0xDA04, text(name));
}

QByteArray AppServerPeer::FreeRequest()
{
    return block(0xDA05, int32(ObjectIndex));
}

// blocks_ and requests_ grow together under one lock, so entry i of Requests() describes entry i
// of Blocks().
void AppServerPeer::record(const QByteArray& bytes, const QString& request)
{
    const std::lock_guard lock(mutex_);
    blocks_.append(bytes);
    requests_.append(request);
}

QStringList AppServerPeer::Requests() const
{
    const std::lock_guard lock(mutex_);
    return requests_;
}

QList<QByteArray> AppServerPeer::Blocks() const
{
    const std::lock_guard lock(mutex_);
    return blocks_;
}

bool AppServerPeer::WaitForBlocks(qsizetype count) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Patience);
    while (std::chrono::steady_clock::now() < until) {
        {
            const std::lock_guard lock(mutex_);
            if (blocks_.size() >= count)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Only accepted clients are counted, so a call made before a client is accepted finds 0 and
// returns at once; when the patience runs out, the requests so far are returned all the same.
QStringList AppServerPeer::WaitUntilGone() const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Patience);
    while (std::chrono::steady_clock::now() < until) {
        {
            const std::lock_guard lock(mutex_);
            if (playing_ == 0)
                return requests_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Requests();
}

void AppServerPeer::play(platform::TcpSocket& client)
{
    for (;;) {
        const QByteArray header = TcpPeer::ReadExactly(client, 8);
        if (header.size() < 8)
            return; // the client closed
        ByteReader h(header);
        const qint32 signature = h.I32();
        const qint32 size = h.I32();
        const QByteArray bytes = header + TcpPeer::ReadExactly(client, qMax(size, 0));
        const Values values = readValues(QByteArrayView(bytes).sliced(8));
        const auto firstText = [&] { return values.texts.isEmpty() ? QString() : values.texts.first(); };

        // Only the low byte of the signature chooses the action, so 0xDA04 and any other signature
        // ending in 04 are both a create.
        switch (signature & 0xFF) {
        case 0x04:
            record(bytes, QStringLiteral("create ") + firstText());
            if (!script_.refuseCreate.isEmpty()) {
                TcpPeer::WriteAll(client, block(0xDB01, text(script_.refuseCreate)));
                break;
            }
            TcpPeer::WriteAll(client, block(0xDB04, reference(ObjectIndex)));
            // Returning ends the thread, which then closes the socket, so the client sees the link
            // drop right after the reply.
            if (script_.dropAfterCreate)
                return;
            break;
        case 0x03:
            record(bytes, QStringLiteral("getid ") + firstText());
            TcpPeer::WriteAll(client,
                firstText() == QStringLiteral("DownloadUpdate") ? block(0xDB03, int32(0) + int32(DownloadId))
                                                                : block(0xDB03, int32(qint32(0x80020006u))));
            break;
        case 0x02: {
            record(bytes, QStringLiteral("invoke %1 %2").arg(QString::number(values.ints.value(1)), firstText()));
            if (!script_.failure.isEmpty()) {
                TcpPeer::WriteAll(client,
                    block(0xDB02,
                        int32(qint32(0x80020009u)) + int32(1001) + text(script_.failure)
                            + QByteArray::fromHex("00000000")));
                break;
            }
            QByteArray value = script_.result;
            if (value.isEmpty()) {
                // With no scripted result, the value is five I32s, the last one being the
                // program's size, then the program's bytes; the default 11-byte program gives 20 +
                // 11 = 31 bytes, and the whole reply 8 + 8 + 31 = 47.
                ByteWriter w(value);
                w.I32(0x2011);
                w.I32(1);
                w.I32(0);
                w.I32(qint32(script_.program.size() - 1));
                w.I32(qint32(script_.program.size()));
                w.Bytes(script_.program);
            }
            const QByteArray reply = block(0xDB02, int32(0) + value);
            // dropAfter, dropInsideReply and midReply are checked in that order, and the first one
            // that is set decides.
            if (script_.dropAfter >= 0) {
                TcpPeer::WriteAll(
                    client, QByteArrayView(reply).first(std::min(script_.dropAfter, qint64(reply.size()))));
                return;
            }
            if (script_.dropInsideReply) {
                // This is half the payload after the full header: for the 47-byte default reply it
                // is 8 + 39 / 2 = 27 bytes.
                TcpPeer::WriteAll(client, QByteArrayView(reply).first(8 + (reply.size() - 8) / 2));
                return;
            }
            if (script_.midReply) {
                const qsizetype half = 8 + (reply.size() - 8) / 2;
                TcpPeer::WriteAll(client, QByteArrayView(reply).first(half));
                script_.midReply();
                TcpPeer::WriteAll(client, QByteArrayView(reply).sliced(half));
                break;
            }
            TcpPeer::WriteAll(client, reply);
            break;
        }
        case 0x05:
            record(bytes, QStringLiteral("free %1").arg(values.ints.value(0)));
            break;
        default:
            record(bytes, QStringLiteral("action %1").arg(signature & 0xFF));
            TcpPeer::WriteAll(
                client, block(0xDB01, text(QStringLiteral("Invalid action received: %1").arg(signature & 0xFF))));
            break;
        }
    }
}

} // namespace velkaro::testing
