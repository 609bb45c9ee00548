/*
 * Helpers for peers at the socket seam. They split the incoming stream into blocks by the 8-byte
 * header, whose second I32 is the payload size. They also flood a client with requests while
 * draining whatever it sends.
 */
#include "support/LinkPeer.h"

#include "core/Bytes.h"
#include "support/TcpPeer.h"

#include <QElapsedTimer>

#include <thread>

namespace velkaro::testing {

QByteArray ReadLinkBlock(platform::TcpSocket& socket)
{
    const QByteArray header = TcpPeer::ReadExactly(socket, 8);
    if (header.size() < 8)
        return header;
    const qint32 size = ByteReader(QByteArrayView(header).sliced(4)).I32();
    return header + TcpPeer::ReadExactly(socket, qMax(size, 0));
}

bool AwaitClientClose(platform::TcpSocket& socket, QList<QByteArray>* blocks)
{
    for (;;) {
        char first = 0;
        // One byte is read first so that a clean close (0 bytes) can be told from the start of a
        // block; only a timeout gives false.
        const platform::SocketResult r = socket.Read(&first, 1);
        // A client that closes with bytes unread resets the connection.
        if (!r.Ok())
            return r.status != platform::SocketStatus::TimedOut;
        if (r.count == 0)
            return true;
        const QByteArray rest = TcpPeer::ReadExactly(socket, 7);
        QByteArray block = QByteArray(1, first) + rest;
        // A block cut short inside its header is appended as it came.
        if (block.size() == 8) {
            const qint32 size = ByteReader(QByteArrayView(block).sliced(4)).I32();
            block += TcpPeer::ReadExactly(socket, qMax(size, 0));
        }
        if (blocks != nullptr)
            blocks->append(block);
    }
}

void FloodWithRequests(platform::TcpSocket& client, std::atomic<int>& written, Flag& stop)
{
    // The drain reads the client's replies so they do not pile up in the socket buffers; it ends
    // when a read fails or gives 0 bytes.
    std::thread drain([&] {
        char sink[65536];
        for (;;) {
            const platform::SocketResult r = client.Read(sink, sizeof sink);
            if (!r.Ok() || r.count == 0)
                return;
        }
    });
    const QByteArray request("\x12\xDA\0\0\0\0\0\0", 8); // signature 0xDA12, no payload
    QElapsedTimer timer;
    timer.start();
    // Await with 0 ms only polls the flag.
    while (written < 1000000 && timer.elapsed() < 10000 && !stop.Await(std::chrono::milliseconds(0))) {
        if (!client.WriteAll(request.data(), request.size()).Ok())
            break;
        ++written;
    }
    client.Shutdown();
    drain.join();
}

} // namespace velkaro::testing
