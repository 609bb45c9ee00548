/*
 * Builds a throwaway release site against the MySQL test server: a randomly named database holding
 * tbVersionControl, a release folder, and a settings file that points the tool at both. Run starts
 * the tool with that file and collects its exit code and output. Execute, Rows and FolderEntries
 * let a test change and inspect the site, each opening a Session of its own that disconnects when
 * it goes.
 */
#include "support/ReleaseSite.h"

#include "data/Field.h"
#include "mysql/components/MySQLUniProvider.h"
#include "mysql/components/UniConnection.h"
#include "mysql/components/UniQuery.h"
#include "support/MySqlTestServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <stdexcept>

namespace velkaro::testing {

namespace {

constexpr int Patience = 60000;

// One session on the test server; Database empty for none.
struct Session {
    explicit Session(const QString& database)
    {
        const MySqlTestServer& server = TestServer();
        connection.SetProviderName(QStringLiteral("MySQL"));
        connection.SetServer(QString::fromLatin1(server.host));
        connection.SetPort(server.port);
        connection.SetDatabase(database);
        connection.SetUsername(QString::fromLatin1(server.user));
        connection.SetPassword(QString::fromLatin1(server.password));
        connection.SetSpecificOptions({QStringLiteral("MySQL.UseUnicode=True")});
        query.SetConnection(&connection);
    }
    ~Session() { connection.Disconnect(); }
    void Execute(const QString& sql)
    {
        query.SQL() = {sql};
        query.Execute();
    }
    TMySQLUniProvider provider;
    TUniConnection connection;
    TUniQuery query;
};

} // namespace

ReleaseSite::ReleaseSite(QString tool)
    : tool_(std::move(tool))
    , database_(QStringLiteral("VelkaroRelease_%1").arg(QRandomGenerator::global()->generate64(), 0, 16))
{
    Session admin(QStringLiteral("VelkaroDB"));
    admin.Execute(QStringLiteral("CREATE DATABASE %1 CHARACTER SET utf8mb3").arg(database_));
    admin.Execute(
        QStringLiteral("CREATE TABLE %1.tbVersionControl (Version VARCHAR(20)) CHARACTER SET utf8mb3").arg(database_));
    admin.Execute(QStringLiteral("INSERT INTO %1.tbVersionControl VALUES ('1.0.0')").arg(database_));
    QDir(dir_.path()).mkdir(QStringLiteral("release"));
    const MySqlTestServer& server = TestServer();
    QFile ini(Settings());
    if (!ini.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the settings file");
    // The Release section names the folder and key file; the Database section names the server,
    // port, database and account, taken from the test server's settings.
    ini.write(QStringLiteral("; the test's release site\n[Release]\nFolder=%1\nKeyFile=%2\n\n[Database]\nServer=%3\n"
                             "Port=%4\nDatabase=%5\nUsername=%6\nPassword=%7\n")
                  .arg(Folder(), KeyFile(), QString::fromLatin1(server.host), QString::number(server.port), database_,
                      QString::fromLatin1(server.user), QString::fromLatin1(server.password))
                  .toUtf8());
}

ReleaseSite::~ReleaseSite()
{
    try {
        Session admin(QStringLiteral("VelkaroDB"));
        admin.Execute(QStringLiteral("DROP DATABASE IF EXISTS %1").arg(database_));
    } catch (const std::exception&) {
        // The throwaway server goes with its data at the end of the run.
    }
}

ReleaseSite::Result ReleaseSite::Run(const QStringList& arguments, quint16 databasePort, const QString& limit) const
{
    // --config and the settings file always come first, then --port when a port other than 0 is
    // given, then the test's arguments.
    QStringList args = {QStringLiteral("--config"), Settings()};
    if (databasePort != 0)
        args << QStringLiteral("--port") << QString::number(databasePort);
    args += arguments;
    QProcess process;
    // With a limit, bash runs the limit command and then replaces itself with the tool: after -c
    // and the script, the next argument becomes $0 and the rest become $@, so exec "$0" "$@" runs
    // tool_ with args.
    if (limit.isEmpty()) {
        process.start(tool_, args);
    } else {
        // The tool inherits the limit; an ignored SIGXFSZ stays ignored
        // across exec, so a write beyond the limit fails instead of killing.
        process.start(QStringLiteral("bash"),
            QStringList {QStringLiteral("-c"), limit + QStringLiteral("; trap '' XFSZ; exec \"$0\" \"$@\""), tool_}
                + args);
    }
    Result result;
    // On a timeout the tool is killed and waited for, and the default Result is returned without
    // any output.
    if (!process.waitForFinished(Patience)) {
        process.kill();
        process.waitForFinished(Patience);
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QString ReleaseSite::KeygenAndInit() const
{
    // init runs even when keygen fails; if either fails, it raises with both error outputs.
    const Result keygen = Run({QStringLiteral("keygen")});
    const Result init = Run({QStringLiteral("init")});
    if (keygen.exitCode != 0 || init.exitCode != 0)
        throw std::runtime_error(("keygen or init failed: " + keygen.err + init.err).toStdString());
    const QStringList lines = keygen.out.split(u'\n', Qt::SkipEmptyParts);
    // The key is taken as the last non-empty line keygen printed, trimmed; no output gives an
    // empty string.
    return lines.isEmpty() ? QString() : lines.last().trimmed();
}

void ReleaseSite::Execute(const QString& sql) const
{
    Session session(database_);
    session.Execute(sql);
}

QList<QStringList> ReleaseSite::Rows() const
{
    Session session(database_);
    session.query.SQL() = {QStringLiteral("SELECT * FROM tbVersionControl")};
    session.query.Open();
    QList<QStringList> rows;
    for (session.query.First(); !session.query.Eof(); session.query.Next()) {
        QStringList row;
        // A column the table lacks gives an empty string and a NULL gives the text NULL, so the
        // two stay apart; the table as the constructor made it gives one row: 1.0.0 followed by
        // four empty strings.
        for (const char* column : {"Version", "Size", "Sha256", "Seq", "Signature"}) {
            const TField* field = session.query.FindField(QLatin1String(column));
            row.append(field == nullptr ? QString() : field->IsNull() ? QStringLiteral("NULL") : field->AsString());
        }
        rows.append(row);
    }
    session.query.Close();
    return rows;
}

QStringList ReleaseSite::FolderEntries() const
{
    QStringList entries;
    const QDir folder(Folder());
    // Hidden and system entries are listed too, sorted by name; a symbolic link shows as its name,
    // an arrow and the last path segment of its target.
    for (const QFileInfo& info :
        folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        entries.append(info.isSymLink()
                ? info.fileName() + QStringLiteral(" -> ") + QFile::symLinkTarget(info.filePath()).section(u'/', -1)
                : info.fileName());
    }
    return entries;
}

} // namespace velkaro::testing
