/*
 * Implements the connection component. It keeps the published settings, resolves its provider by
 * name, and lazily builds one native connection that it configures and connects on demand. Queries
 * register here and count their opens and closes, which drives the automatic disconnect in
 * disconnected mode. Disconnect closes the registered queries before the session and guards itself
 * against re-entry.
 */
#include "mysql/components/UniConnection.h"

#include "core/Exceptions.h"
#include "mysql/components/MySQLOptions.h"
#include "mysql/components/UniProvider.h"
#include "mysql/components/UniQuery.h"
#include "mysql/session/CRConnection.h"

#include <QScopedValueRollback>

namespace velkaro {

TUniConnection::TUniConnection(QObject* owner)
    : TComponent(owner)
{
}

TUniConnection::~TUniConnection()
{
    // Disconnect closes the queries first; the queries that remain then stop pointing at this
    // component.
    Disconnect();
    for (const QPointer<TUniQuery>& query : queries_) {
        if (query)
            query->connection_ = nullptr;
    }
}

void TUniConnection::SetProviderName(const QString& name)
{
    if (name == providerName_)
        return;
    if (Connected())
        throw EDatabaseError(QString::fromLatin1(msg::ActiveConnection));
    // Another provider makes another kind of native connection.
    if (name.trimmed().compare(providerName_.trimmed(), Qt::CaseInsensitive) != 0)
        iconnection_.reset();
    providerName_ = name;
}

void TUniConnection::disconnectFor(const QString& current, const QString& next)
{
    if (current != next && Connected())
        Disconnect();
}

void TUniConnection::SetServer(const QString& server)
{
    disconnectFor(server_, server);
    server_ = server;
}

void TUniConnection::SetPort(int port)
{
    if (port != port_ && Connected())
        Disconnect();
    port_ = port;
}

void TUniConnection::SetDatabase(const QString& database)
{
    disconnectFor(database_, database);
    database_ = database;
}

void TUniConnection::SetUsername(const QString& username)
{
    disconnectFor(username_, username);
    username_ = username;
}

void TUniConnection::SetPassword(const QString& password)
{
    disconnectFor(password_, password);
    password_ = password;
}

void TUniConnection::SetSpecificOptions(const QStringList& options)
{
    if (options == specificOptions_)
        return;
    specificOptions_ = options;
    optionsChanged_ = true;
    // With no native connection yet, the flag alone defers the import to CheckIConnection.
    if (iconnection_)
        importOptions();
}

TUniProvider* TUniConnection::Provider() const
{
    return UniProviders().GetProvider(providerName_);
}

void TUniConnection::importOptions()
{
    TCRConnection* native = iconnection_.get();
    Provider()->SetConnectionProps(native->ClassName(), specificOptions_,
        [native](int propId, const Variant& value) { native->SetProp(propId, value); });
    optionsChanged_ = false;
}

TCRConnection* TUniConnection::CheckIConnection()
{
    if (!iconnection_) {
        TUniProvider* provider = Provider();
        std::unique_ptr<TCRConnection> native = provider->ConnectionFactory()();
        // A fatal error disconnects the component, which also closes its queries.
        native->SetOnError([this](const Exception&, bool fatal) {
            if (fatal)
                Disconnect();
        });
        iconnection_ = std::move(native);
        // A new native object has none of the options yet, so the import is forced here.
        optionsChanged_ = true;
    }
    if (optionsChanged_)
        importOptions();
    return iconnection_.get();
}

bool TUniConnection::Connected() const
{
    return iconnection_ && iconnection_->GetConnected();
}

void TUniConnection::SetConnected(bool connected)
{
    if (connected)
        Connect();
    else
        Disconnect();
}

void TUniConnection::Connect()
{
    if (Connected())
        return;
    TCRConnection* native = CheckIConnection();
    // These settings are pushed on every connect, not only when the native object is made, so
    // changes made while disconnected take effect.
    native->SetProp(prop::Database, Variant(database_));
    native->SetProp(prop::Port, Variant(port_));
    native->SetProp(prop::DisconnectedMode, Variant(disconnectedMode_));
    native->SetProp(prop::EnableBCD, Variant(enableBCD_));
    native->SetProp(prop::EnableFMTBCD, Variant(enableFMTBCD_));
    native->SetUsername(username_);
    native->SetPassword(password_);
    native->SetServer(server_);
    native->Connect();
    if (database_.isEmpty()) {
        Variant database;
        if (native->GetProp(prop::Database, database))
            database_ = database.ToString();
    }
}

void TUniConnection::Disconnect()
{
    if (disconnecting_)
        return;
    // The flag is restored to false on every exit, even by exception. While it is set, re-entrant
    // calls return at once and InternalDisconnect does nothing.
    const QScopedValueRollback guard(disconnecting_, true);
    // The loop runs over a copy, so changes to queries_ during a Close do not disturb the
    // iteration.
    for (const QPointer<TUniQuery>& query : QList<QPointer<TUniQuery>>(queries_)) {
        if (!query || !query->Active())
            continue;
        try {
            query->Close();
        } catch (const Exception&) {
            // Closing its rows cannot fail for want of the session; nothing
            // else may keep the connection from closing.
        }
    }
    if (iconnection_)
        iconnection_->Disconnect();
    connectCount_ = 0;
}

void TUniConnection::InternalConnect()
{
    // The count goes up before the check so that every open pairs with one close. Example: a
    // failed first Connect moves the count from 0 to 1 and back to 0 before the exception is
    // rethrown.
    ++connectCount_;
    if (Connected())
        return;
    try {
        Connect();
    } catch (...) {
        if (connectCount_ > 0)
            --connectCount_;
        throw;
    }
}

void TUniConnection::InternalDisconnect()
{
    if (connectCount_ > 0)
        --connectCount_;
    // Example: two open queries give a count of 2. The first close leaves 1 and keeps the session;
    // the second reaches 0 and disconnects only in disconnected mode with no open transaction.
    if (connectCount_ == 0 && disconnectedMode_ && !disconnecting_ && !InTransaction())
        Disconnect();
}

void TUniConnection::AddQuery(TUniQuery* query)
{
    if (!queries_.contains(query))
        queries_.append(query);
}

void TUniConnection::RemoveQuery(TUniQuery* query)
{
    queries_.removeAll(query);
    // A QPointer becomes null when its query is destroyed; this removes such entries.
    queries_.removeAll(nullptr);
}

bool TUniConnection::InTransaction() const
{
    return Connected() && iconnection_->InTransaction();
}

void TUniConnection::StartTransaction()
{
    Connect();
    iconnection_->ExecuteStatement(QStringLiteral("START TRANSACTION"));
}

void TUniConnection::Commit()
{
    if (Connected())
        iconnection_->ExecuteStatement(QStringLiteral("COMMIT"));
}

void TUniConnection::Rollback()
{
    if (Connected())
        iconnection_->ExecuteStatement(QStringLiteral("ROLLBACK"));
}

} // namespace velkaro
