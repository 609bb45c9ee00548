/*
 * Builds the socket transport for a TStreamedConnection from settings held here. Each open copies
 * them into a new TSocketTransport, so a change takes effect from the next open.
 */
#include "remote/SocketConnection.h"

#include "remote/RemoteErrors.h"

namespace velkaro {

TSocketConnection::TSocketConnection(QObject* owner)
    : TStreamedConnection(owner)
{
}

// Closing runs in the base class, which needs nothing of this one.
TSocketConnection::~TSocketConnection() = default;

// Host and Address clear each other only when the new value is non-empty; setting one to empty
// leaves the other as it was.
void TSocketConnection::SetHost(const QString& host)
{
    host_ = host;
    if (!host.isEmpty())
        address_.clear();
}

void TSocketConnection::SetAddress(const QString& address)
{
    address_ = address;
    if (!address.isEmpty())
        host_.clear();
}

void TSocketConnection::SetConnectTimeout(int seconds)
{
    // A day is far beyond any connect the system would wait for itself.
    if (seconds < 0 || seconds > 86400)
        throw Exception(QStringLiteral("%1 is not a connect timeout in seconds").arg(seconds));
    // Kept in seconds; CreateTransport multiplies by 1000, so 15 becomes 15000 ms.
    connectTimeout_ = seconds;
}

std::unique_ptr<ITransport> TSocketConnection::CreateTransport()
{
    if (address_.isEmpty() && host_.isEmpty())
        throw ESocketConnectionError(QString::fromLatin1(msg::NoAddress));
    // SetPort accepts any int, so the port is range-checked here; the cast to quint16 below is
    // exact only within 0 to 65535.
    if (port_ < 0 || port_ > 65535)
        throw ESocketConnectionError(QStringLiteral("%1 is not a TCP port").arg(port_));
    auto transport = std::make_unique<TSocketTransport>();
    transport->SetHost(host_);
    transport->SetAddress(address_);
    transport->SetPort(quint16(port_));
    transport->SetConnectTimeoutMs(connectTimeout_ * 1000);
    transport->SetSendStallMs(sendStallMs_);
    transport->SetReplyFiles(replyFiles_);
    return transport;
}

} // namespace velkaro
