#pragma once
// For peers that play the application server (or its client) at the socket
// seam: one data block of the link as it arrives, header and payload.

#include "platform/Socket.h"

#include <QByteArray>
#include <QList>

#include <atomic>

namespace velkaro::testing {

struct Flag;

// The next whole block, or the bytes that came before the client closed.
QByteArray ReadLinkBlock(platform::TcpSocket& socket);

// Reads blocks until the client closes its end, appending them to Blocks
// (when given). True when the client closed (also abortively, with bytes
// left unread); false when the peer's patience ran out first.
bool AwaitClientClose(platform::TcpSocket& socket, QList<QByteArray>* blocks = nullptr);

// A server that floods the client with its requests (empty 0xDA12 blocks):
// writes them as fast as the client takes them, counting them in Written,
// until Stop is set, the client takes no more, a million are out or 10 s
// have passed; meanwhile takes and drops whatever the client writes, so that
// only the requests piling up on the client can stop the flood. Then shuts
// its side down.
void FloodWithRequests(platform::TcpSocket& client, std::atomic<int>& written, Flag& stop);

} // namespace velkaro::testing
