// The whole MySQL road against any server, from one input: the fuzzer's
// bytes are everything the server sends, from the greeting to the last row.
// The connection logs in, starts the session, opens the version query twice
// into a query dataset (every value decoded and read as a string), runs a
// LOAD DATA LOCAL INFILE and a text of two statements, and says goodbye.
// Whatever the bytes, each step works or raises one of the system's errors,
// and after an error the session is closed or ready: never half-way (a
// breach aborts, so the fuzzer reports it).
#include "core/Exceptions.h"
#include "mysql/components/MySQLUniProvider.h"
#include "mysql/components/UniConnection.h"
#include "mysql/components/UniQuery.h"
#include "mysql/session/MySQLConnection.h"
#include "mysql/session/MySqlSession.h"
#include "mysql/wire/CRVio.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using namespace velkaro;

// The server's bytes, shared by every endpoint a reconnect makes.
struct Stream {
    const char* data;
    qsizetype size;
    qsizetype pos = 0;
};

class FuzzVio : public TCRVio {
public:
    explicit FuzzVio(Stream& stream)
        : stream_(stream)
    {
    }
    int GetTimeout() const override { return 0; }
    void SetTimeout(int) override { }
    void Connect() override { open_ = true; }
    void Close() override { open_ = false; }
    qsizetype ReadNoWait(char* buffer, qsizetype count) override
    {
        // Pieces of varying size, so that reads spanning them are exercised.
        const qsizetype piece = 1 + (stream_.pos * 7 + 5) % 4093;
        const qsizetype n = open_ ? std::min({count, stream_.size - stream_.pos, piece}) : 0;
        std::memcpy(buffer, stream_.data + stream_.pos, n);
        stream_.pos += n;
        return n;
    }
    qsizetype WriteNoWait(const char*, qsizetype count) override { return open_ ? count : 0; }
    bool WaitForData(int) override { return stream_.pos < stream_.size; }
    qintptr GetSocket() const override { return open_ ? 1 : -1; }

protected:
    void Pause(int) override { }

private:
    Stream& stream_;
    bool open_ = false;
};

// Closed or ready for the next command.
void checkSettled(TUniConnection& connection)
{
    auto* native = static_cast<TMySQLConnection*>(connection.InternalConnection());
    TMySqlSession* session = native != nullptr ? native->Session() : nullptr;
    if (session == nullptr || session->Closed())
        return;
    if (session->State() != mysqlmsg::SessionState::Ready)
        std::abort();
}

void run(TUniConnection& connection, const char* sql)
{
    TUniQuery query;
    query.SetConnection(&connection);
    query.SQL() = {QString::fromLatin1(sql)};
    try {
        query.Open();
        volatile qsizetype sink = 0;
        for (query.First(); !query.Eof(); query.Next())
            for (int i = 0; i < query.FieldCount(); ++i)
                sink = sink + query.Fields(i)->AsString().size();
        query.Close();
    } catch (const Exception&) {
    }
    checkSettled(connection);
}

// One connection for the whole run, as the window holds one: every input
// starts from its closed state and ends with the goodbye.
struct Road {
    Stream stream {nullptr, 0};
    TMySQLUniProvider provider;
    TUniConnection connection;

    Road()
    {
        connection.SetProviderName(QStringLiteral("MySQL"));
        connection.SetServer(QStringLiteral("db.example.org"));
        connection.SetDatabase(QStringLiteral("VelkaroDB"));
        connection.SetUsername(QStringLiteral("sa"));
        connection.SetPassword(QStringLiteral("plovexirquan"));
        connection.SetSpecificOptions({QStringLiteral("MySQL.UseUnicode=True")});
        static_cast<TMySQLConnection*>(connection.CheckIConnection())->SetVioFactory([this](const QByteArray&, int) {
            return std::make_unique<FuzzVio>(stream);
        });
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    static Road road;
    road.stream = Stream {reinterpret_cast<const char*>(data), qsizetype(size)};
    // An old server switches UseUnicode off; each input starts with it on.
    road.connection.SetSpecificOptions({});
    road.connection.SetSpecificOptions({QStringLiteral("MySQL.UseUnicode=True")});
    for (const char* sql : {"Select * From tbVersionControl", "Select * From tbVersionControl",
             "LOAD DATA LOCAL INFILE '/nonexistent/velkaro-fuzz' INTO TABLE t", "SELECT 1; SELECT 2"}) {
        run(road.connection, sql);
        if (road.stream.pos == road.stream.size)
            break;
    }
    try {
        road.connection.Disconnect();
    } catch (const Exception&) {
    }
    if (road.connection.Connected())
        std::abort();
    return 0;
}
