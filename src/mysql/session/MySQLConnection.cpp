/*
 * Keeps the MySQL provider's connection options and drives the session's life. Connect builds a
 * fresh TMySqlSession, bumps generation_, logs in, decodes the server version, starts the session
 * with SET NAMES and can read sql_mode. The statements the connection runs for itself use
 * short-lived TMySQLCommand objects over this connection's session. Session errors end in
 * RaiseError, which marks the connection disconnected when the session closed itself, hands the
 * error to DoError and throws it. SetProp and GetProp map option ids onto fields and pass unknown
 * ids to TCRConnection.
 */
#include "mysql/session/MySQLConnection.h"

#include "core/Exceptions.h"
#include "mysql/components/MySQLOptions.h"
#include "mysql/session/MySQLCommand.h"
#include "mysql/session/MySQLRecordset.h"
#include "mysql/wire/MyError.h"
#include "platform/RegionalSettings.h"

namespace velkaro {

namespace {

// The leading decimal digits of Text from Pos; Pos moves past them.
int digitsAt(QByteArrayView text, qsizetype& pos)
{
    // The value < 100000000 test stops after at most nine digits, so the int cannot overflow; any
    // digits past that stay unread at Pos. For example, "62-log" read from 0 gives 62 with Pos at
    // the "-".
    int value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && value < 100000000)
        value = value * 10 + (text[pos++] - '0');
    return value;
}

} // namespace

TMySQLConnection::TMySQLConnection() = default;

TMySQLConnection::~TMySQLConnection()
{
    Disconnect();
}

QString TMySQLConnection::ClassName() const
{
    return QString::fromLatin1(MySQLConnectionClass);
}

bool TMySQLConnection::SetProp(int prop, const Variant& value)
{
    switch (prop) {
    case prop::Database:
        database_ = value.ToString();
        return true;
    case prop::Port:
        port_ = value.ToInt();
        return true;
    case prop::ConnectionTimeout:
        connectionTimeout_ = value.ToInt();
        return true;
    case prop::Charset:
        charset_ = value.ToString();
        // On an open connection the new Charset takes effect at once, because startSession sends
        // SET NAMES on the live session.
        if (connected_)
            startSession();
        return true;
    case prop::UseUnicode:
        useUnicode_ = value.ToBool();
        // Coding() follows the new value at once; startSession then sends the matching SET NAMES,
        // or nothing when UseUnicode is off and Charset is empty.
        if (connected_)
            startSession();
        return true;
    case prop::Compress:
        compress_ = value.ToBool();
        return true;
    case prop::Protocol:
        protocol_ = value.ToInt();
        return true;
    case prop::Direct:
        direct_ = value.ToBool();
        return true;
    case prop::Embedded:
        embedded_ = value.ToBool();
        return true;
    case prop::OptimizedBigint:
        optimizedBigint_ = value.ToBool();
        return true;
    case prop::NullForZeroDateValue:
        nullForZeroDateValue_ = value.ToBool();
        return true;
    case prop::CheckPrecision:
        checkPrecision_ = value.ToBool();
        return true;
    case prop::CheckBackslashes:
        checkBackslashes_ = value.ToBool();
        return true;
    case prop::EmbeddedParams:
        embeddedParams_ = value.ToString();
        return true;
    case prop::SSLChipherList:
        sslCipherList_ = value.ToString();
        return true;
    case prop::SSLCACert:
        sslCACert_ = value.ToString();
        return true;
    case prop::SSLKey:
        sslKey_ = value.ToString();
        return true;
    case prop::SSLCert:
        sslCert_ = value.ToString();
        return true;
    case prop::HttpUrl:
        httpUrl_ = value.ToString();
        return true;
    case prop::HttpUsername:
        httpUsername_ = value.ToString();
        return true;
    case prop::HttpPassword:
        httpPassword_ = value.ToString();
        return true;
    case prop::ProxyHostname:
        proxyHostname_ = value.ToString();
        return true;
    case prop::ProxyPort:
        proxyPort_ = value.ToInt();
        return true;
    case prop::ProxyUsername:
        proxyUsername_ = value.ToString();
        return true;
    case prop::ProxyPassword:
        proxyPassword_ = value.ToString();
        return true;
    default:
        // Ids not listed here belong to the base connection.
        return TCRConnection::SetProp(prop, value);
    }
}

bool TMySQLConnection::GetProp(int prop, Variant& value) const
{
    switch (prop) {
    case prop::Database:
        value = Variant(database_);
        return true;
    case prop::Port:
        value = Variant(port_);
        return true;
    case prop::ConnectionTimeout:
        value = Variant(connectionTimeout_);
        return true;
    case prop::Charset:
        value = Variant(charset_);
        return true;
    case prop::UseUnicode:
        value = Variant(useUnicode_);
        return true;
    case prop::Compress:
        value = Variant(compress_);
        return true;
    case prop::Protocol:
        value = Variant(protocol_);
        return true;
    case prop::Direct:
        value = Variant(direct_);
        return true;
    case prop::Embedded:
        value = Variant(embedded_);
        return true;
    case prop::OptimizedBigint:
        value = Variant(optimizedBigint_);
        return true;
    case prop::NullForZeroDateValue:
        value = Variant(nullForZeroDateValue_);
        return true;
    case prop::CheckPrecision:
        value = Variant(checkPrecision_);
        return true;
    case prop::CheckBackslashes:
        value = Variant(checkBackslashes_);
        return true;
    case prop::EmbeddedParams:
        value = Variant(embeddedParams_);
        return true;
    case prop::SSLChipherList:
        value = Variant(sslCipherList_);
        return true;
    case prop::SSLCACert:
        value = Variant(sslCACert_);
        return true;
    case prop::SSLKey:
        value = Variant(sslKey_);
        return true;
    case prop::SSLCert:
        value = Variant(sslCert_);
        return true;
    case prop::HttpUrl:
        value = Variant(httpUrl_);
        return true;
    case prop::HttpUsername:
        value = Variant(httpUsername_);
        return true;
    case prop::HttpPassword:
        value = Variant(httpPassword_);
        return true;
    case prop::ProxyHostname:
        value = Variant(proxyHostname_);
        return true;
    case prop::ProxyPort:
        value = Variant(proxyPort_);
        return true;
    case prop::ProxyUsername:
        value = Variant(proxyUsername_);
        return true;
    case prop::ProxyPassword:
        value = Variant(proxyPassword_);
        return true;
    default:
        return TCRConnection::GetProp(prop, value);
    }
}

void TMySQLConnection::Connect()
{
    // A second Connect keeps the open session and resends nothing.
    if (connected_)
        return;
    // Cleared so that a failed connect leaves no version from an earlier server.
    serverVersion_.clear();
    primaryVer_ = minorVer_ = releaseVer_ = 0;
    try {
        // Only the direct protocol over TCP is built in; the other modes the
        // options name are refused rather than quietly replaced.
        if (embedded_ || !direct_)
            throw EDatabaseError(QStringLiteral("This MySQL client has only the direct protocol: set "
                                                "MySQL.Direct=True and MySQL.Embedded=False"));
        session_ = std::make_unique<TMySqlSession>();
        // Bumped for each new session, even one whose login then fails, so a command still
        // claiming a result of the old session stops treating it as its own.
        ++generation_;
        if (vioFactory_)
            session_->SetVioFactory(vioFactory_);
        session_->SetConnectTimeout(connectionTimeout_);
        // The match ignores case: Charset "UTF8" counts, "utf8mb4" does not.
        const bool utf8 = useUnicode_ || charset_.toLower() == QLatin1String("utf8");
        if (utf8)
            session_->SetCharsetName("utf8");
        // "mpTCP" is the default transport named explicitly.
        session_->SetProtocol(protocol_ == mpTCP ? mpDefault : protocol_);
        // CLIENT_MULTI_STATEMENTS lets one text hold several statements, which is why commands
        // drain further results.
        quint32 flags = CLIENT_FOUND_ROWS | CLIENT_MULTI_STATEMENTS;
        if (compress_)
            flags |= CLIENT_COMPRESS;

        // A server text of "db1,3307" connects to "db1"; whatever follows the comma is not used
        // here.
        const qsizetype comma = server_.indexOf(u',');
        QString host = comma >= 0 ? server_.left(comma) : server_;
        if (host.isEmpty())
            host = QStringLiteral("localhost");
        // Host and database always go in the ANSI code page; only the credentials follow the
        // session's text coding.
        const TextCoding credentials = utf8 ? TextCoding::Utf8 : TextCoding::Ansi;
        session_->Connect(EncodeText(host, TextCoding::Ansi), EncodeText(username_, credentials),
            EncodeText(password_, credentials), EncodeText(database_, TextCoding::Ansi), port_, flags);

        // The version is decoded before startSession, which chooses what to send by it; statements
        // run only after the login.
        connected_ = true;
        isValid_ = true;
        connectTime_ = platform::SystemClock().Now().toMSecsSinceEpoch();
        serverVersion_ = session_->ServerVersion();
        decodeServerVersion();
        startSession();
        if (checkBackslashes_)
            checkBackslashes();
    } catch (const EMyError& e) {
        // The half-open session is closed and connected_ cleared before RaiseError throws; other
        // exceptions are rethrown after the same cleanup.
        closeSession();
        RaiseError(e);
    } catch (...) {
        closeSession();
        throw;
    }
}

void TMySQLConnection::closeSession()
{
    // The closed session object is kept, so Session() stays non-null; ReleaseResult checks
    // Closed() before sending anything.
    if (session_)
        session_->Close();
    connected_ = false;
}

void TMySQLConnection::Disconnect()
{
    closeSession();
}

// The primary number before the first "."; the minor, the digits after it;
// the release, the digits from one character after the minor's end.
void TMySQLConnection::decodeServerVersion()
{
    // For "5.5.62-log" the dot is at 1 and primary is 5; minor reads 5 from position 2, one
    // character is skipped, and release reads 62. A version of "10" with no dot gives primary 10,
    // and minor and release keep the zeros Connect set.
    const QByteArrayView v = serverVersion_;
    const qsizetype dot = v.indexOf('.');
    if (dot < 0) {
        qsizetype pos = 0;
        primaryVer_ = digitsAt(v, pos);
        return;
    }
    // QByteArray::toInt gives 0 when the prefix is not a number.
    primaryVer_ = v.first(dot).toByteArray().toInt();
    qsizetype pos = dot + 1;
    minorVer_ = digitsAt(v, pos);
    pos += 1;
    releaseVer_ = digitsAt(v, pos);
}

void TMySQLConnection::startSession()
{
    // Versions 4.0.30 and 3.23 take this branch; 4.1 and later go on. Forcing useUnicode_ off also
    // makes Coding() ANSI for later statements.
    if (primaryVer_ < 4 || (primaryVer_ == 4 && minorVer_ == 0)) {
        // Servers before 4.1 know no character sets to name.
        useUnicode_ = false;
        session_->Net().SetTextCoding(TextCoding::Ansi);
        return;
    }
    // UseUnicode wins over Charset, and Charset is appended to SET NAMES as given.
    if (useUnicode_)
        ExecuteStatement(QStringLiteral("SET NAMES utf8"));
    else if (!charset_.isEmpty())
        ExecuteStatement(QStringLiteral("SET NAMES ") + charset_);
}

void TMySQLConnection::checkBackslashes()
{
    // The command expects a result set so its first row can be read; ReleaseResult then drains the
    // rest before the session is used again.
    TMySQLCommand command(this);
    command.SetSQL({QStringLiteral("SELECT @@session.sql_mode")});
    command.SetCommandTimeout(connectionTimeout_);
    command.SetExpectResultSet(true);
    command.Execute();
    QByteArray mode;
    if (command.Result() != nullptr && command.Fetch())
        mode = command.Result()->Value(0).toByteArray();
    command.ReleaseResult();
    // The test ignores case: a mode of "STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES" makes it false,
    // and an empty or missing row leaves it true.
    needBackslashes_ = !mode.toUpper().contains("NO_BACKSLASH_ESCAPES");
}

void TMySQLConnection::ExecuteStatement(const QString& sql)
{
    // Without ExpectResultSet, Execute reads and drops every result, so the session is ready when
    // the command goes out of scope.
    TMySQLCommand command(this);
    command.SetSQL({sql});
    command.SetCommandTimeout(connectionTimeout_);
    command.Execute();
}

bool TMySQLConnection::InTransaction() const
{
    // False whenever the connection is disconnected or before the first session exists.
    return connected_ && session_ && (session_->ServerStatus() & SERVER_STATUS_IN_TRANS) != 0;
}

std::unique_ptr<TCRRecordSet> TMySQLConnection::CreateRecordSet()
{
    return std::make_unique<TMySQLRecordset>(this);
}

void TMySQLConnection::RaiseError(const EMyError& error)
{
    // A session that closed itself over the error is gone, whatever the code.
    const bool sessionGone = session_ && session_->Closed();
    if (sessionGone)
        connected_ = false;
    // A non-fatal code is still passed as fatal when the session closed itself, and DoError runs
    // before the throw.
    DoError(error, error.IsFatal() || sessionGone);
    throw error;
}

} // namespace velkaro
