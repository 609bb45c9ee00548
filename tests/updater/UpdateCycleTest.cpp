// The update cycle from the window's point of view: the status line, the
// message boxes, the files beside the program and the program started. The
// window's real components talk to scripted servers on local sockets: its
// database to a scripted MySQL server (or to the throwaway MariaDB), Socket1
// to a scripted application server, reached through the deployment file.

#include "config/libConfigManager.h"
#include "core/Dispatch.h"
#include "core/Exceptions.h"
#include "data/ClientDataSet.h"
#include "data/Provider.h"
#include "inhouse/InhouseUnits.h"
#include "mysql/components/MySQLUniProvider.h"
#include "mysql/components/UniConnection.h"
#include "mysql/components/UniQuery.h"
#include "platform/Launcher.h"
#include "platform/MessageDisplay.h"
#include "platform/Socket.h"
#include "remote/SocketConnection.h"
#include "support/AppServerPeer.h"
#include "support/Fixtures.h"
#include "support/MySqlTestServer.h"
#include "support/ScriptedMySqlServer.h"
#include "support/ScriptedVio.h"
#include "updater/DeploymentSettings.h"
#include "updater/RunUpdater.h"
#include "updater/uVersionControl.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMap>
#include <QMetaProperty>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sys/resource.h>

using namespace velkaro;
using namespace velkaro::testing;
using platform::MessageIcon;

namespace {

// The exact statement the window sends; its bytes are the key of the scripted server's answers and
// appear in its recorded statements.
const QString VersionQuery = QStringLiteral("Select * From tbVersionControl");
const QByteArray VersionQueryBytes = VersionQuery.toLatin1();

// A port on this machine where nobody listens.
int closedPort()
{
    // Port 0 makes the system choose a free loopback port; the listener exists only inside this
    // function.
    platform::TcpListener listener;
    listener.Listen(platform::SocketAddress {platform::SocketAddress::Loopback, 0});
    return listener.Port();
}

// What the scripted application server hears from one window.
const QString Created = QStringLiteral("create VelkaroAS.VelkaroDM");
// Released is the last request of each window; Downloaded lists, in order, the requests of a
// window that downloads the program.
const QString Released = QStringLiteral("free 1");
const QStringList Downloaded = {Created, "getid DownloadUpdate", "invoke 21 Velkaro"};

// Values as the link carries them, for answers the update client cannot use.
QByteArray LinkValue(const char* hex)
{
    // Spaces in the hex text are dropped before decoding, e.g. "0800 0000" gives four bytes.
    return QByteArray::fromHex(QByteArray(hex).replace(' ', ""));
}
QByteArray TextValue(const QString& text)
{
    // Four fixed leading bytes, then the count of UTF-16 units as a 32-bit number in host byte
    // order, then the units; "oops" gives 4 + 4 + 8 = 16 bytes.
    QByteArray b = LinkValue("08000000");
    const qint32 n = qint32(text.size());
    b.append(reinterpret_cast<const char*>(&n), 4);
    b.append(reinterpret_cast<const char*>(text.utf16()), n * 2);
    return b;
}

// Each test builds the window against a temporary program folder, a scripted application server
// and a database server, and records message boxes and launched programs instead of showing or
// starting them.
class UpdateCycle : public ::testing::Test {
public:
    void SetUp() override
    {
        // The server's table holds 2.0.1, the database is up, the application server's script has
        // no extras, and Velkaro.exe holds the old bytes; loops over cases call this again to
        // start each case afresh.
        versions = VersionRows({"2.0.1"});
        databaseUp = true;
        appScript = AppServerPeer::Script {};
        folder.Write(QStringLiteral("Velkaro.exe"), QByteArray("old program"));
    }

    // The deployment file beside the program: Socket1 goes to Port, and
    // the lines of Extra follow.
    QString deploy(int port, const QByteArray& extra = {})
    {
        // For port 5000 and no extra lines the file reads "[Socket1]\nPort=5000\n".
        folder.Write(
            QStringLiteral("VelkaroVersionControl.ini"), "[Socket1]\nPort=" + QByteArray::number(port) + "\n" + extra);
        return folder.File(QStringLiteral("VelkaroVersionControl.ini"));
    }

    // A configuration file as the editor writes it, with these rows.
    void writeConfig(const QList<QStringList>& rows)
    {
        WriteConfigFile(folder.File(QStringLiteral("Config.cds")), rows);
    }

    // Loads Config.cds indexed on Section;Key and returns the Value of ClientVersion/Velkaro, or
    // "<no row>" when there is none.
    QString recordedVersion()
    {
        TClientDataSet table;
        table.SetName(QStringLiteral("check"));
        table.SetIndexFieldNames(QStringLiteral("Section;Key"));
        table.LoadFromFile(folder.File(QStringLiteral("Config.cds")));
        if (!table.FindKey({Variant(QStringLiteral("ClientVersion")), Variant(QStringLiteral("Velkaro"))}))
            return QStringLiteral("<no row>");
        return table.FieldByName(QStringLiteral("Value"))->AsString();
    }

    // Creates the window with its application server on a scripted one
    // that plays AppScript; the database stays where the window has it.
    void openWindow()
    {
        // The application server is made first because the window opens Socket1 while it is being
        // built.
        appServer = std::make_unique<AppServerPeer>(appScript);
        form = new TfrmVersionControl(deploy(appServer->Port(), deployExtra));
    }

    // The same, with the database on a scripted server that
    // answers the version query with Versions (or on a port where nobody
    // listens).
    void createWindow()
    {
        // The database port is set after the window is built but before the tick, since the window
        // does not connect to the database at load.
        openWindow();
        if (databaseUp) {
            mysql = std::make_unique<ScriptedMySqlServer>(
                QHash<QByteArray, ScriptedMySqlServer::Answer> {{VersionQueryBytes, versions}});
            form->uniConnDataCenter->SetPort(mysql->Port());
        } else {
            // A port with no listener, so the connection is refused.
            form->uniConnDataCenter->SetPort(closedPort());
        }
    }

    // Creates the window, runs one tick of the timer and lets a closing
    // window go. Settle: the event loop runs first until the link is no
    // longer connected (it dropped while idle).
    void runCycle(bool settle = false)
    {
        createWindow();
        if (settle) {
            QElapsedTimer waited;
            waited.start();
            // Waits in 5 ms slices, at most 10 seconds, for the dropped link to be noticed.
            while (form->Socket1->Connected() && waited.elapsed() < 10000)
                QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        form->show();
        // The timer's handler is called directly instead of waiting for the timer.
        form->Timer1Timer();
        // The status is read before deferred deletes run, so a window that scheduled its own close
        // still has its label here; a window already destroyed leaves the text empty.
        statusAfter = form != nullptr ? form->lbStatus->text() : QString();
        // Runs the pending deferred deletes: a window that closed is destroyed now and form
        // becomes null.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QStringList boxTexts() const
    {
        QStringList texts;
        for (const auto& e : messages.shown)
            texts.append(e.text);
        return texts;
    }

    TempExeFolder folder;
    InhouseUnits units;
    platform::RecordingMessageDisplay messages;
    // Declared after messages, so it is destroyed first and never outlives the display it
    // installs.
    platform::ScopedMessageDisplay messagesInstalled {messages};
    platform::RecordingLauncher launcher;
    AppServerPeer::Script appScript;
    QByteArray deployExtra; // more lines of the deployment file
    // Created in openWindow and kept after the window, so its requests can still be read.
    std::unique_ptr<AppServerPeer> appServer; // outlives the window, which releases its object
    ScriptedMySqlServer::Answer versions;
    bool databaseUp = true;
    std::unique_ptr<ScriptedMySqlServer> mysql; // outlives the window, which says goodbye to it
    // QPointer, so it turns null when the window deletes itself at the end of a cycle.
    QPointer<TfrmVersionControl> form;
    QString statusAfter;

public:
    // Each launch goes to the recording launcher for the test's lifetime.
    UpdateCycle() { platform::SetLauncher(&launcher); }
    ~UpdateCycle() override
    {
        platform::SetLauncher(nullptr);
        // The window is deleted here, before the fields it talks to on its way out; delete does
        // nothing when form is already null.
        delete form.data();
    }
};

// All bytes of a literal, zero bytes inside included.
template <size_t N> QByteArray Bytes(const char (&literal)[N])
{
    // N - 1 drops only the terminating zero; building from a plain char pointer would stop at the
    // first zero byte inside.
    return QByteArray(literal, N - 1);
}

// The message as the window shows it, trailing spaces included.
const QString MissingConfigText = QStringLiteral("ไม่พบไฟล์บันทึกการตั้งค่าของระบบ   ");

} // namespace

TEST_F(UpdateCycle, EqualVersionsLaunchWithoutDownloadOrWrite)
{
    writeConfig({{"ClientVersion", "Velkaro", "2.0.1"}, {"Other", "Key", "x"}});
    // Snapshot of the configuration file, to show that an equal version writes nothing.
    const QByteArray configBefore = folder.Read(QStringLiteral("Config.cds"));

    runCycle();

    EXPECT_TRUE(messages.shown.isEmpty()) << boxTexts().join(u'|').toStdString();
    // The status never moved past Checking, because there was nothing to download.
    EXPECT_EQ(statusAfter, status::Checking);
    EXPECT_EQ(folder.Read(QStringLiteral("Velkaro.exe")), QByteArray("old program"));
    EXPECT_EQ(folder.Read(QStringLiteral("Config.cds")), configBefore);
    EXPECT_EQ(launcher.opened, QStringList {folder.File(QStringLiteral("Velkaro.exe"))});
    EXPECT_TRUE(form.isNull()) << "the window closes after launching";
    // One login, one SET NAMES, and the statement twice: the provider resets
    // the query after packaging. Closing the window ends the session.
    const ScriptedMySqlServer::Record seen = mysql->WaitUntilGone();
    EXPECT_EQ(seen.logins, 1);
    EXPECT_EQ(seen.user, "sa");
    EXPECT_EQ(seen.database, "VelkaroDB");
    EXPECT_EQ(seen.charset, 33);
    EXPECT_EQ(seen.statements, QList<QByteArray>({"SET NAMES utf8", VersionQueryBytes, VersionQueryBytes}));
    EXPECT_TRUE(seen.quit);
    // The link opened as the window was made; nothing was downloaded, and
    // the window's end released the object once.
    EXPECT_EQ(appServer->WaitUntilGone(), QStringList({Created, Released}));
}

TEST_F(UpdateCycle, DifferingVersionsDownloadRecordAndLaunch)
{
    struct Case {
        const char* name;
        QList<QStringList> config;
        QList<QByteArray> serverVersions;
        QString recorded;
    };
    const Case cases[] = {
        {"first run creates the row with 0", {{"Other", "Key", "x"}}, {"2.0.1"}, "2.0.1"},
        {"a lower server version still installs", {{"ClientVersion", "Velkaro", "9.9"}}, {"2.0.1"}, "2.0.1"},
        {"case counts", {{"ClientVersion", "Velkaro", "2.0.1-A"}}, {"2.0.1-a"}, "2.0.1-a"},
        {"the first row decides", {{"ClientVersion", "Velkaro", "1"}}, {"3", "4"}, "3"},
        {"an empty version table downloads every run", {{"ClientVersion", "Velkaro", "1"}}, {}, ""},
    };
    // The fixture set up only once for this test, so the boxes, launches, program and server rows
    // are reset by hand for each case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages.shown.clear();
        launcher.opened.clear();
        folder.Write(QStringLiteral("Velkaro.exe"), QByteArray("old program"));
        writeConfig(c.config);
        versions = VersionRows(c.serverVersions);

        runCycle();

        EXPECT_TRUE(messages.shown.isEmpty()) << boxTexts().join(u'|').toStdString();
        // The window's requests: create, the download's two, then free.
        EXPECT_EQ(appServer->WaitUntilGone(), Downloaded + QStringList {Released});
        EXPECT_EQ(folder.Read(QStringLiteral("Velkaro.exe")), QByteArray("new program"));
        EXPECT_EQ(recordedVersion(), c.recorded);
        EXPECT_EQ(statusAfter, status::Done);
        EXPECT_EQ(launcher.opened, QStringList {folder.File(QStringLiteral("Velkaro.exe"))});
        EXPECT_TRUE(form.isNull());
        const ScriptedMySqlServer::Record seen = mysql->WaitUntilGone();
        EXPECT_EQ(seen.logins, 1);
        EXPECT_EQ(seen.statements, QList<QByteArray>({"SET NAMES utf8", VersionQueryBytes, VersionQueryBytes}));
        EXPECT_TRUE(seen.quit);
    }
}

// Paints of the download's progress bar: its text each time it is painted.
class PaintLog : public QObject {
public:
    // Receives the bar's text; it is called on the window's thread during painting.
    std::function<void(const QString&)> painted;

protected:
    // Returns false so the paint still reaches the bar; the cast assumes the filter is installed
    // only on a QProgressBar.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted(static_cast<QProgressBar*>(watched)->text());
        return false;
    }
};

TEST_F(UpdateCycle, TheWindowPaintsTheDownloadsProgressWhileItWaitsForTheProgram)
{
    writeConfig({{"ClientVersion", "Velkaro", "1"}});
    // 4 << 20 bytes, i.e. 4 MiB of 'p'.
    appScript.program = QByteArray(4 << 20, 'p');
    // Half the reply is the 24 bytes before the program and half of it.
    const QString half = QStringLiteral("50% (2.0 of 4.0 MiB)");
    std::mutex mutex;
    std::condition_variable changed;
    bool halfPainted = false;
    // The scripted server calls this in the middle of its reply and holds up to 10 seconds until
    // the half text has been painted, so the check below passes only if the window paints while it
    // is still receiving.
    appScript.midReply = [&] {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return halfPainted; });
    };
    createWindow();
    QStringList texts;
    PaintLog log;
    // Sets the flag under the mutex and wakes the server's thread waiting in midReply.
    log.painted = [&](const QString& text) {
        texts.append(text);
        if (text == half) {
            const std::lock_guard lock(mutex);
            halfPainted = true;
            changed.notify_all();
        }
    };
    // Installed before the first show, so every paint of the bar is logged.
    form->pbDownload->installEventFilter(&log);
    EXPECT_TRUE(form->pbDownload->isHidden()) << "no bar before the download";
    form->show();
    form->Timer1Timer();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_TRUE(messages.shown.isEmpty()) << boxTexts().join(u'|').toStdString();
    EXPECT_EQ(folder.Read(QStringLiteral("Velkaro.exe")), appScript.program);
    EXPECT_TRUE(texts.contains(half)) << "painted: " << texts.join(u'|').toStdString();
    // What is painted only grows.
    int last = -1;
    for (const QString& text : texts) {
        // The number before '%', e.g. 50 for "50% (2.0 of 4.0 MiB)"; each must be at least the one
        // painted before.
        const int percent = text.section(u'%', 0, 0).toInt();
        EXPECT_GE(percent, last) << text.toStdString();
        last = percent;
    }
}

TEST_F(UpdateCycle, FailuresShowTheErrorAndLaunchNothing)
{
    struct Case {
        const char* name;
        std::function<void(UpdateCycle&)> arrange;
        QStringList boxes;
        QString status;
        // When true, runCycle first lets the event loop notice a link that dropped while idle.
        bool settle = false; // the event loop runs before the tick
    };
    const QString exe = folder.File(QStringLiteral("Velkaro.exe"));
    // The database failures stop at Checking, the application server's at Updating; each case ends
    // with exactly the listed boxes.
    const Case cases[] = {
        {"database unreachable", [](UpdateCycle& t) { t.databaseUp = false; },
            {"Can't connect to MySQL server on '127.0.0.1' (10061)\nSocket error on connect. WSAGetLastError return "
             "111($6F)"},
            status::Checking},
        {"query fails",
            [](UpdateCycle& t) {
                t.versions.errorCode = 1146;
                t.versions.errorMessage = "#42S02Table 'VelkaroDB.tbVersionControl' doesn't exist";
            },
            {"\n#42S02Table 'VelkaroDB.tbVersionControl' doesn't exist"}, status::Checking},
        {"no Version column",
            [](UpdateCycle& t) {
                // Column 1 of the answer is given another name, so the result set has no Version
                // field.
                t.versions.columns[1] = ColumnDef41("Release", mtVarString, 60, 0, 33, 0, "tbVersionControl");
            },
            {"cdsAnyPropose: Field 'Version' not found"}, status::Checking},
        {"remote method raises",
            [](UpdateCycle& t) { t.appScript.failure = QStringLiteral("Update package missing. \r\n"); },
            {"Update package missing"}, status::Updating},
        {"the link drops while idle: the error once, then the call finds no object",
            [](UpdateCycle& t) { t.appScript.dropAfterCreate = true; },
            {"Error reading from socket", "Invalid variant operation"}, status::Updating, true},
        {"the link drops during the download", [](UpdateCycle& t) { t.appScript.dropInsideReply = true; },
            {"Error reading from socket"}, status::Updating},
        {"answer is not a byte array", [](UpdateCycle& t) { t.appScript.result = TextValue(QStringLiteral("oops")); },
            {QStringLiteral("The application server's answer to DownloadUpdate is not a program (expected bytes, got "
                            "OleStr); \"%1\" was left unchanged")
                    .arg(exe)},
            status::Updating},
        {"answer is an empty array",
            [](UpdateCycle& t) { t.appScript.result = LinkValue("11200000 01000000 00000000 FFFFFFFF 00000000"); },
            {QStringLiteral("The application server's answer to DownloadUpdate is not a program (expected bytes, got "
                            "an empty array); \"%1\" was left unchanged")
                    .arg(exe)},
            status::Updating},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from the fixture's defaults before its own changes are applied.
        SetUp();
        messages.shown.clear();
        launcher.opened.clear();
        writeConfig({{"ClientVersion", "Velkaro", "1.0"}});
        c.arrange(*this);

        runCycle(c.settle);

        EXPECT_EQ(boxTexts(), c.boxes);
        ASSERT_FALSE(messages.shown.isEmpty());
        // The last box uses the Stop icon and the application's name as caption.
        EXPECT_EQ(messages.shown.last().icon, MessageIcon::Stop);
        EXPECT_EQ(messages.shown.last().caption, QApplication::applicationName());
        EXPECT_FALSE(form.isNull()) << "the window stays open";
        EXPECT_EQ(statusAfter, c.status);
        // The timer is off, so the failed cycle does not run again.
        EXPECT_FALSE(form->Timer1->isActive());
        EXPECT_TRUE(launcher.opened.isEmpty());
        EXPECT_EQ(folder.Read(QStringLiteral("Velkaro.exe")), QByteArray("old program"));
        EXPECT_EQ(recordedVersion(), "1.0");
        // The window is destroyed before the servers it talks to on its way out.
        delete form.data();
        mysql.reset();
        appServer.reset();
    }
}

// A program larger than what the link keeps in memory: it arrives into a
// file beside Velkaro.exe.
QByteArray largeProgram()
{
    // Uninitialized, since the loop below writes every byte.
    QByteArray bytes(3 * (1 << 20) + 11, Qt::Uninitialized);
    quint32 x = 123456789u;
    for (char& c : bytes) {
        // Linear congruential steps with unsigned 32-bit wraparound and a fixed seed, so every
        // call gives the same bytes; each byte comes from bits 23 and up, not the low bits.
        x = x * 1103515245u + 12345u;
        c = char(x >> 23);
    }
    return bytes;
}

// Every file of the folder with its bytes.
QMap<QString, QByteArray> folderFiles(const TempExeFolder& folder)
{
    // Hidden files are included, so a dot file left behind by a download shows in the comparison.
    QMap<QString, QByteArray> files;
    for (const QString& name : QDir(folder.Path()).entryList(QDir::Files | QDir::Hidden))
        files.insert(name, folder.Read(name));
    return files;
}

TEST_F(UpdateCycle, ALargeProgramArrivesIntoAFileThatBecomesVelkaroExe)
{
    writeConfig({{"ClientVersion", "Velkaro", "1.0"}});
    appScript.program = largeProgram();

    runCycle();

    EXPECT_TRUE(messages.shown.isEmpty()) << boxTexts().join(u'|').toStdString();
    EXPECT_TRUE(folder.Read(QStringLiteral("Velkaro.exe")) == appScript.program);
    // The old program is kept beside the new one as Velkaro.exe.prev.
    EXPECT_EQ(folder.Read(QStringLiteral("Velkaro.exe.prev")), QByteArray("old program"));
    EXPECT_EQ(recordedVersion(), "2.0.1");
    // Nothing but these four files: the file the program arrived into has become Velkaro.exe.
    EXPECT_EQ(QDir(folder.Path()).entryList(QDir::Files | QDir::Hidden),
        QStringList({"Config.cds", "Velkaro.exe", "Velkaro.exe.prev", "VelkaroVersionControl.ini"}));
}

// Wherever the link drops in the program's reply, nothing of the folder
// changes: no program, no configuration, no file left behind.
TEST_F(UpdateCycle, ADownloadCutAnywhereLeavesTheFolderAsItWas)
{
    const QByteArray program = largeProgram();
    // The 8 header bytes, the 28 bytes of the array's head and the program; for 3 MiB + 11 bytes
    // that is 3145775, so "the middle" cuts at 1572887.
    const qint64 reply = 8 + 28 + program.size();
    const struct {
        const char* name;
        qint64 cut; // bytes of the reply sent before the link drops
    } cases[] = {
        {"before the reply", 0},
        {"inside the header", 5},
        {"after the header", 8},
        {"the first byte of the head", 9},
        {"inside the array's head", 8 + 20},
        {"the head whole", 8 + 28},
        {"the first byte of the program", 8 + 28 + 1},
        {"a piece of 128 KiB", 8 + 28 + (128 << 10)},
        {"a piece of 128 KiB and one", 8 + 28 + (128 << 10) + 1},
        {"1 MiB", 8 + 28 + (1 << 20)},
        {"the middle", reply / 2},
        {"all but the last byte", reply - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        messages.shown.clear();
        launcher.opened.clear();
        writeConfig({{"ClientVersion", "Velkaro", "1.0"}});
        appScript.program = program;
        appScript.dropAfter = c.cut;
        // The deployment file is written again for each window, so it is left out of both
        // snapshots.
        QMap<QString, QByteArray> before = folderFiles(folder);
        // The deployment file is written for each window, the same.
        before.remove(QStringLiteral("VelkaroVersionControl.ini"));

        runCycle();

        EXPECT_EQ(boxTexts(), QStringList {"Error reading from socket"});
        EXPECT_EQ(statusAfter, status::Updating);
        EXPECT_TRUE(launcher.opened.isEmpty());
        // The window and the servers go first, so the folder is compared after everything that
        // could still write to it.
        delete form.data();
        mysql.reset();
        appServer.reset();
        QMap<QString, QByteArray> after = folderFiles(folder);
        after.remove(QStringLiteral("VelkaroVersionControl.ini"));
        EXPECT_EQ(after.keys(), before.keys());
        EXPECT_TRUE(after == before) << "a file of the folder changed";
        EXPECT_EQ(folder.Read(QStringLiteral("Velkaro.exe")), QByteArray("old program"));
    }
}

TEST_F(UpdateCycle, MissingConfigurationShowsTheMessageTwiceThenTheClosedTableError)
{
    // No Config.cds was written for this test.
    runCycle();

    EXPECT_EQ(boxTexts(),
        QStringList(
            {MissingConfigText, MissingConfigText, "cdsConfig: Cannot perform this operation on a closed dataset"}));
    EXPECT_EQ(statusAfter, status::Checking);
    EXPECT_TRUE(launcher.opened.isEmpty());
    // The missing configuration is not created by the cycle.
    EXPECT_FALSE(folder.Exists(QStringLiteral("Config.cds")));
    EXPECT_EQ(appServer->Requests(), QStringList {Created}) << "nothing downloaded";
}

TEST_F(UpdateCycle, ProgramThatCannotBeReplacedKeepsOldProgramAndVersion)
{
    writeConfig({{"ClientVersion", "Velkaro", "1.0"}});
    // A folder where the program should be: no write can replace it.
    QFile::remove(folder.File(QStringLiteral("Velkaro.exe")));
    QDir(folder.Path()).mkdir(QStringLiteral("Velkaro.exe"));

    runCycle();

    // One box, naming the file that could not be created.
    ASSERT_EQ(messages.shown.size(), 1);
    EXPECT_TRUE(messages.shown[0].text.startsWith(
        QStringLiteral("Cannot create file \"%1\". ").arg(folder.File(QStringLiteral("Velkaro.exe")))))
        << messages.shown[0].text.toStdString();
    EXPECT_EQ(statusAfter, status::Updating);
    EXPECT_EQ(recordedVersion(), "1.0");
    EXPECT_TRUE(launcher.opened.isEmpty());
}

TEST_F(UpdateCycle, FailedLaunchStillClosesTheWindow)
{
    writeConfig({{"ClientVersion", "Velkaro", "2.0.1"}});
    // The launch fails, yet no box is shown and the window closes as after a good launch.
    launcher.succeed = false;
    runCycle();
    EXPECT_TRUE(messages.shown.isEmpty());
    EXPECT_EQ(launcher.opened.size(), 1);
    EXPECT_TRUE(form.isNull());
}

TEST_F(UpdateCycle, ANewProgramThatDoesNotStartIsReplacedByThePreviousOne)
{
    const QString program = folder.File(QStringLiteral("Velkaro.exe"));
    struct Case {
        const char* name;
        QByteArray deployment;
        bool starts; // whether the program can be started at all
        QString told;
        QString failed; // ClientVersion/VelkaroFailed afterwards
    };
    // A program that cannot start leaves no VelkaroFailed row; one that starts and ends badly
    // within StartCheckSeconds records 2.0.1 there.
    const Case cases[] = {
        {"cannot be started", {}, false, "could not be started", "<no row>"},
        {"ends badly within the start check", "[Update]\nStartCheckSeconds=5\n", true,
            "ended with a failure within 5 seconds of its start", "2.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages.shown.clear();
        launcher.opened.clear();
        launcher.succeed = c.starts;
        // The launcher reports a failure for the watched program only when it can be started at
        // all.
        launcher.failWatched = c.starts ? QStringList {program} : QStringList {};
        // The extra lines go into the deployment file when openWindow writes it.
        deployExtra = c.deployment;
        folder.Write(QStringLiteral("Velkaro.exe"), QByteArray("old program"));
        writeConfig({{"ClientVersion", "Velkaro", "1.0"}});

        runCycle();

        EXPECT_EQ(folder.Read(QStringLiteral("Velkaro.exe.prev")), QByteArray("old program"));
        EXPECT_EQ(folder.Read(QStringLiteral("Velkaro.exe")), QByteArray("old program"));
        EXPECT_EQ(recordedVersion(), "1.0");
        ASSERT_EQ(messages.shown.size(), 1);
        EXPECT_EQ(messages.shown[0].text,
            QStringLiteral("The new \"Velkaro.exe\" (version 2.0.1) %1. The previous program (version 1.0) was put "
                           "back and is started instead.")
                .arg(c.told));
        // The new program is launched first and, after it failed, the previous one.
        EXPECT_EQ(launcher.opened, QStringList({program, program})) << "the new program, then the previous one";
        EXPECT_TRUE(form.isNull());
        TClientDataSet table;
        table.SetIndexFieldNames(QStringLiteral("Section;Key"));
        table.LoadFromFile(folder.File(QStringLiteral("Config.cds")));
        EXPECT_EQ(table.FindKey({Variant(QStringLiteral("ClientVersion")), Variant(QStringLiteral("VelkaroFailed"))})
                ? table.FieldByName(QStringLiteral("Value"))->AsString()
                : QStringLiteral("<no row>"),
            c.failed);
    }

    // The version that failed its start check is not downloaded again.
    messages.shown.clear();
    launcher.opened.clear();
    // The last case's state stays: VelkaroFailed is 2.0.1, which the server still offers, so this
    // run only creates and frees the object and launches once.
    runCycle();
    EXPECT_EQ(appServer->WaitUntilGone(), QStringList({Created, Released}));
    EXPECT_EQ(launcher.opened, QStringList {program});
    EXPECT_TRUE(messages.shown.isEmpty());
}

TEST_F(UpdateCycle, AFullDiskNamesTheProgramItCouldNotWrite)
{
    const struct {
        const char* name;
        QByteArray program;
        // Largest size in bytes any file of this process may reach while the cycle runs.
        rlim_t room;
        QStringList files; // of the folder afterwards
    } cases[] = {
        {"written from memory", QByteArray(10000, 'x'), 4096,
            {"Config.cds", "Velkaro.exe", "Velkaro.exe.prev", "VelkaroVersionControl.ini"}},
        {"arriving into a file", largeProgram(), rlim_t(1 << 20) + 5,
            {"Config.cds", "Velkaro.exe", "VelkaroVersionControl.ini"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // A .prev left by the previous case would hide what this case leaves.
        QFile::remove(folder.File(QStringLiteral("Velkaro.exe.prev")));
        messages.shown.clear();
        launcher.opened.clear();
        writeConfig({{"ClientVersion", "Velkaro", "1.0"}});
        appScript.program = c.program;
        // Files of this process may not grow beyond Room bytes for a
        // moment, as on a full disk.
        rlimit saved {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        // Ignored, because growing a file past the limit otherwise ends the process by default;
        // with it ignored the write fails with "File too large".
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = c.room;
        // The limit is set only around the cycle; Config.cds was written before it.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        runCycle();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        // Both the limit and the signal are restored before any assertion can end the case early.
        std::signal(SIGXFSZ, previousHandler);

        ASSERT_EQ(messages.shown.size(), 1);
        EXPECT_EQ(messages.shown[0].text,
            QStringLiteral("Stream write error: File too large (writing \"%1\")")
                .arg(folder.File(QStringLiteral("Velkaro.exe"))));
        EXPECT_EQ(folder.Read(QStringLiteral("Velkaro.exe")), QByteArray("old program"));
        EXPECT_EQ(recordedVersion(), "1.0");
        EXPECT_TRUE(launcher.opened.isEmpty());
        delete form.data();
        mysql.reset();
        appServer.reset();
        // Afterwards only the expected files remain: no partial download.
        EXPECT_EQ(QDir(folder.Path()).entryList(QDir::Files | QDir::Hidden), c.files);
    }
}

TEST_F(UpdateCycle, TimerRunsTheCycleOnceAboutASecondAfterShowing)
{
    writeConfig({{"ClientVersion", "Velkaro", "2.0.1"}});
    createWindow();
    // The timer is off until the window is shown and then runs once a second.
    EXPECT_FALSE(form->Timer1->isActive()) << "disabled until shown";
    EXPECT_EQ(form->Timer1->interval(), 1000);
    form->show();
    EXPECT_TRUE(form->Timer1->isActive());

    QElapsedTimer waited;
    waited.start();
    // Processes events and deferred deletes until the timer's cycle has closed the window, at most
    // 10 seconds.
    while (!form.isNull() && waited.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    EXPECT_TRUE(form.isNull()) << "the cycle closed the window";
    EXPECT_EQ(launcher.opened.size(), 1);
}

TEST_F(UpdateCycle, WindowIsAsDescribed)
{
    openWindow();
    EXPECT_EQ(form->windowTitle(), "Velkaro Updater");
    EXPECT_EQ(form->size(), QSize(825, 113));
    EXPECT_EQ(form->lbStatus->geometry(), QRect(8, 32, 809, 45));
    EXPECT_EQ(form->lbStatus->text(), status::Checking);
    EXPECT_EQ(form->lbStatus->palette().color(QPalette::WindowText), QColor(Qt::blue));
    EXPECT_EQ(form->lbStatus->font().pixelSize(), 37);
    EXPECT_TRUE(form->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    // The link's settings as built into the window, with Port set by the deployment file.
    const TSocketConnection& link = *form->Socket1;
    EXPECT_EQ(link.Host(), "127.0.0.1");
    EXPECT_EQ(link.Address(), "");
    EXPECT_EQ(link.ServerName(), "VelkaroAS.VelkaroDM");
    EXPECT_TRUE(link.ServerGUID().isNull());
    EXPECT_TRUE(link.SupportCallbacks());
    EXPECT_FALSE(link.LoginPrompt());
    EXPECT_TRUE(link.Connected()) << "connected at load";
    EXPECT_EQ(appServer->Requests(), QStringList {Created});
    EXPECT_NE(qobject_cast<TMySQLUniProvider*>(form->MySQLUniProvider1), nullptr);
    // The database connection as built into the window, not yet connected.
    const TUniConnection& db = *form->uniConnDataCenter;
    EXPECT_EQ(db.ProviderName(), "MySQL");
    EXPECT_EQ(db.Database(), "VelkaroDB");
    EXPECT_EQ(db.SpecificOptions(), QStringList {"MySQL.UseUnicode=True"});
    EXPECT_EQ(db.Username(), "sa");
    EXPECT_EQ(db.Password(), "plovexirquan");
    EXPECT_EQ(db.Server(), "127.0.0.1");
    EXPECT_EQ(db.Port(), 0) << "not set: the MySQL default port";
    EXPECT_FALSE(db.Connected()) << "not connected at load";
    EXPECT_EQ(form->qryAnyPropose->Connection(), form->uniConnDataCenter);
    EXPECT_EQ(form->dspAnyPropose->DataSet(), form->qryAnyPropose);
    // The provider allows command text and quoting.
    EXPECT_EQ(form->dspAnyPropose->Options(), poAllowCommandText | poUseQuoteChar);
    EXPECT_EQ(form->cdsConfig->FileName(), "Config.cds");
}

// Without a deployment file the link goes where the window description says.
// Only when this machine's port 216 is free for the test.
TEST_F(UpdateCycle, WithoutADeploymentFileTheLinkGoesTo127001Port216)
{
    // Asks for port 216; the peer reports another port when 216 cannot be had, and the test is
    // skipped then.
    appServer = std::make_unique<AppServerPeer>(appScript, 216);
    if (appServer->Port() != 216)
        GTEST_SKIP() << "port 216 on 127.0.0.1 is in use here";
    // An empty path means no deployment file is read.
    form = new TfrmVersionControl(QString());
    EXPECT_EQ(form->Socket1->Port(), 216);
    EXPECT_EQ(appServer->Requests(), QStringList {Created});
}

TEST_F(UpdateCycle, UnreachableApplicationServerEndsWithTheFatalBoxAndALineOnStderr)
{
    // Socket1 points at a port with no listener, so building the window fails inside RunUpdater.
    deploy(closedPort());
    ::testing::internal::CaptureStderr();
    // The failure ends the program with exit code 1.
    EXPECT_EQ(RunUpdater(), 1);
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    const QString module = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString error = QStringLiteral("Windows socket error: Connection refused (111), on API 'connect'.");
    ASSERT_EQ(messages.shown.size(), 1);
    EXPECT_EQ(messages.shown[0].caption, "Application Error");
    EXPECT_EQ(messages.shown[0].text, QStringLiteral("Exception ESocketError in module %1.\n%2").arg(module, error));
    // The same text goes to stderr, prefixed with the application's name, with ". " in place of
    // the box's line break.
    EXPECT_EQ(stderrText,
        QStringLiteral("%1: Exception ESocketError in module %2. %3\n")
            .arg(QCoreApplication::applicationName(), module, error)
            .toStdString());
    EXPECT_TRUE(launcher.opened.isEmpty());
}

TEST_F(UpdateCycle, ErrorBoxOfTheCycleIsAlsoALineOnStderr)
{
    writeConfig({{"ClientVersion", "Velkaro", "1.0"}});
    versions.errorCode = 1146;
    versions.errorMessage = "#42S02Table 'VelkaroDB.tbVersionControl' doesn't exist";
    ::testing::internal::CaptureStderr();
    runCycle();
    // The cycle's error box is also one stderr line, prefixed with the application's name.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
        QCoreApplication::applicationName().toStdString()
            + ": #42S02Table 'VelkaroDB.tbVersionControl' doesn't exist\n");
}

// The deployment file: what a site deploys reaches the links before they open.
TEST_F(UpdateCycle, DeploymentFileSetsTheLinksConnectionSettingsBeforeTheyOpen)
{
    appServer = std::make_unique<AppServerPeer>();
    const QByteArray port = QByteArray::number(appServer->Port());
    // The file mixes a byte order mark, CRLF and LF endings, spaces around keys and values, a
    // lower-case key, an empty Database, a password holding = and ;, a section spelled [SOCKET1]
    // and a repeated section holding a # comment.
    folder.Write(QStringLiteral("VelkaroVersionControl.ini"),
        "\xEF\xBB\xBF; site settings\r\n[uniConnDataCenter]\r\nServer=db.example.org\r\n  port = 3307 \r\n"
        "Database=\nUsername=velkaro\nPassword= p=w;rd \nProviderName=MySQL\n"
        "SpecificOptions=MySQL.UseUnicode=True; MySQL.ConnectionTimeout=5\n\n"
        "[Socket1]\nHost=localhost\n[SOCKET1]\nPort="
            + port
            + "\nServerName=VelkaroAS.Other\nConnectTimeout=7\n"
              "[uniConnDataCenter]\n# a section may come back\n");
    form = new TfrmVersionControl(folder.File(QStringLiteral("VelkaroVersionControl.ini")));
    const TUniConnection& db = *form->uniConnDataCenter;
    EXPECT_EQ(db.Server(), "db.example.org");
    EXPECT_EQ(db.Port(), 3307);
    EXPECT_EQ(db.Database(), "");
    EXPECT_EQ(db.Username(), "velkaro");
    // Spaces around the value are dropped; = and ; inside it are kept.
    EXPECT_EQ(db.Password(), "p=w;rd");
    EXPECT_EQ(db.ProviderName(), "MySQL");
    EXPECT_EQ(db.SpecificOptions(), QStringList({"MySQL.UseUnicode=True", "MySQL.ConnectionTimeout=5"}));
    EXPECT_FALSE(db.Connected());
    EXPECT_EQ(form->qryAnyPropose->Connection(), form->uniConnDataCenter)
        << "the query runs on the deployed connection";
    EXPECT_EQ(form->Socket1->Host(), "localhost");
    EXPECT_EQ(form->Socket1->Port(), appServer->Port());
    EXPECT_EQ(form->Socket1->ServerName(), "VelkaroAS.Other");
    EXPECT_EQ(form->Socket1->ConnectTimeout(), 7);
    // One create request with the deployed ServerName: the link opened only after the file was
    // applied.
    EXPECT_EQ(appServer->Requests(), QStringList {"create VelkaroAS.Other"})
        << "the link opened after the file was applied";

    // A second file with only Address and Port; ConnectTimeout falls back to the default.
    folder.Write(QStringLiteral("VelkaroVersionControl.ini"), "[Socket1]\nAddress=127.0.0.1\nPort=" + port + "\n");
    delete form.data();
    form = new TfrmVersionControl(folder.File(QStringLiteral("VelkaroVersionControl.ini")));
    EXPECT_EQ(form->Socket1->Address(), "127.0.0.1");
    EXPECT_EQ(form->Socket1->Host(), "") << "an address empties the host name";
    EXPECT_EQ(form->Socket1->ConnectTimeout(), TSocketConnection::DefaultConnectTimeout);
    EXPECT_TRUE(form->Socket1->Connected());
}

TEST_F(UpdateCycle, DeploymentFileRefusesAnythingButTheLinksSettings)
{
    const QString ini = folder.File(QStringLiteral("VelkaroVersionControl.ini"));
    const QString socketKeys = "; [Socket1] takes Host, Address, Port, ServerName, ConnectTimeout";
    const QString dbKeys
        = "; [uniConnDataCenter] takes Server, Port, Database, Username, Password, ProviderName, SpecificOptions";
    const QString port = ": a port is a whole number from 1 to 65535";
    const QString host = ": a host name or address: not empty, no blanks, at most 255 characters";
    struct Case {
        const char* name;
        QByteArray content;
        // The expected text after the file's path and ", ".
        QString message; // after "<file>, "
    };
    const Case cases[] = {
        {"a table opened from the file (crashed once)", "[cdsAnyPropose]\nActive=true\n",
            "line 2: unknown key Active in section [cdsAnyPropose]; [cdsAnyPropose] has no deployment settings (only "
            "[uniConnDataCenter], [Socket1], [Trust] and [Update] have)"},
        {"the query's text", "[qryAnyPropose]\nSQL=drop table x\n",
            "line 2: unknown key SQL in section [qryAnyPropose]; [qryAnyPropose] has no deployment settings (only "
            "[uniConnDataCenter], [Socket1], [Trust] and [Update] have)"},
        {"a component's name", "[Socket1]\nName=Socket2\n",
            "line 2: unknown key Name in section [Socket1]" + socketKeys},
        {"a misspelled key", "[uniConnDataCenter]\nHost=x\n",
            "line 2: unknown key Host in section [uniConnDataCenter]" + dbKeys},
        {"unknown section", "[uniConnDataCentre]\nServer=x\n",
            "line 1: unknown section [uniConnDataCentre]: the window has no component of that name"},
        {"the window itself", "[frmVersionControl]\n",
            "line 1: unknown section [frmVersionControl]: the window has no component of that name"},
        {"empty section name", "[]\n", "line 1: unknown section []: the window has no component of that name"},
        {"unclosed section", "[Socket1\n", "line 1: malformed section line \"[Socket1\""},
        {"key before any section", "Host=x\n", "line 1: key Host stands before any [section]"},
        {"line without =", "[Socket1]\nHost\n", "line 2: expected key=value, found \"Host\""},
        {"port not a number", "[Socket1]\nPort=abc\n",
            "line 2: invalid value \"abc\" for key Port in section [Socket1]" + port},
        {"port that wrapped once", "[uniConnDataCenter]\nPort=99999999999\n",
            "line 2: invalid value \"99999999999\" for key Port in section [uniConnDataCenter]" + port},
        {"negative port", "[Socket1]\nPort=-5\n",
            "line 2: invalid value \"-5\" for key Port in section [Socket1]" + port},
        {"port 0", "[Socket1]\nPort=0\n", "line 2: invalid value \"0\" for key Port in section [Socket1]" + port},
        {"port 65536", "[Socket1]\nPort=65536\n",
            "line 2: invalid value \"65536\" for key Port in section [Socket1]" + port},
        {"empty port", "[Socket1]\nPort=\n", "line 2: invalid value \"\" for key Port in section [Socket1]" + port},
        {"empty server", "[uniConnDataCenter]\nServer=\n",
            "line 2: invalid value \"\" for key Server in section [uniConnDataCenter]" + host},
        {"blank in a host", "[Socket1]\nHost=app server\n",
            "line 2: invalid value \"app server\" for key Host in section [Socket1]" + host},
        {"connect timeout beyond an hour", "[Socket1]\nConnectTimeout=3601\n",
            "line 2: invalid value \"3601\" for key ConnectTimeout in section [Socket1]: a whole number of seconds "
            "from 0 to 3600 (0: the system's)"},
        {"negative connect timeout", "[Socket1]\nConnectTimeout=-1\n",
            "line 2: invalid value \"-1\" for key ConnectTimeout in section [Socket1]: a whole number of seconds "
            "from 0 to 3600 (0: the system's)"},
        {"empty server name", "[Socket1]\nServerName=\n",
            "line 2: invalid value \"\" for key ServerName in section [Socket1]: it may not be empty"},
        {"address out of range", "[Socket1]\nAddress=10.0.0.256\n",
            "line 2: invalid value \"10.0.0.256\" for key Address in section [Socket1]: a dotted IPv4 address such as "
            "10.0.0.5"},
        {"option without prefix", "[uniConnDataCenter]\nSpecificOptions=UseUnicode=True\n",
            "line 2: invalid value \"UseUnicode=True\" for key SpecificOptions in section [uniConnDataCenter]: options "
            "are Prefix.Name=Value entries separated by \";\""},
        {"a key given twice, across repeated sections",
            "[Socket1]\nPort=216\n[uniConnDataCenter]\n[Socket1]\nport=217\n",
            "line 5: key Port in section [Socket1] was already set on line 2"},
        {"host and address", "[Socket1]\nAddress=10.0.0.5\nHost=app\n",
            "line 3: key Host in section [Socket1]: Address was set on line 2; give one of the two"},
        {"binary junk", Bytes("[Socket1]\n\xff\xfe\x00\x01junk"), "line 2: not UTF-8 text"},
        {"a control character", Bytes("[Socket1]\nHost=a\x00\x1b[2Jb\n"),
            "line 2: control character U+0000 in the line"},
        {"a public key one byte short", "[Trust]\nPublicKey=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ==\n",
            "line 2: invalid value \"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ==\" for key PublicKey in section "
            "[Trust]: a public key is 32 bytes (44 base64 characters); this one has 31 bytes"},
        {"a start check beyond an hour", "[update]\nStartCheckSeconds=3601\n",
            "line 2: invalid value \"3601\" for key StartCheckSeconds in section [Update]: a whole number of seconds "
            "from 0 to 3600"},
        {"a trust key twice", "[Trust]\nPublicKey=a\n[trust]\npublickey=b\n",
            "line 2: invalid value \"a\" for key PublicKey in section [Trust]: the public key is not standard base64 "
            "text"},
        {"a huge key is shortened", "[Socket1]\n" + QByteArray(5000, 'k') + "=1\n",
            "line 2: unknown key " + QString(60, u'k') + "... in section [Socket1]" + socketKeys},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.Write(QStringLiteral("VelkaroVersionControl.ini"), c.content);
        try {
            // Building the window must throw, with a message that starts with the file's path.
            TfrmVersionControl refused(ini);
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), ini + ", " + c.message);
        }
    }

    // Upper-case [UPDATE], a lower-case key and spaces around = are all accepted.
    folder.Write(QStringLiteral("VelkaroVersionControl.ini"),
        "[Trust]\nPublicKey = 11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n[UPDATE]\nstartcheckseconds=30\n");
    QObject owner;
    // The settings for [Trust] and [Update] are returned to the caller, even for an owner without
    // the window's components.
    const TDeploymentSettings own = ApplyDeploymentSettings(&owner, ini);
    EXPECT_EQ(own.TrustedKey.toBase64(), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    EXPECT_EQ(own.StartCheckSeconds, 30);

    // 64 KiB + 1 bytes is refused even though the file has no key at all.
    folder.Write(QStringLiteral("VelkaroVersionControl.ini"), QByteArray(64 * 1024 + 1, '#'));
    EXPECT_THROW(TfrmVersionControl {ini}, Exception) << "a file beyond 64 KiB";
    QFile::remove(ini);
    // A folder named like the file is refused when it is opened, with EFOpenError.
    QDir(folder.Path()).mkdir(QStringLiteral("VelkaroVersionControl.ini"));
    try {
        TfrmVersionControl refused(ini);
        ADD_FAILURE() << "a folder was read";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Cannot open file \"%1\". Is a directory").arg(ini));
    }
}

TEST_F(UpdateCycle, DeploymentFileCanSetNoOtherPropertyOfAnyComponent)
{
    openWindow();
    const QString ini = folder.File(QStringLiteral("VelkaroVersionControl.ini"));
    const QStringList deployable = {"uniConnDataCenter.Server", "uniConnDataCenter.Port", "uniConnDataCenter.Database",
        "uniConnDataCenter.Username", "uniConnDataCenter.Password", "uniConnDataCenter.ProviderName",
        "uniConnDataCenter.SpecificOptions", "Socket1.Host", "Socket1.Address", "Socket1.Port", "Socket1.ServerName",
        "Socket1.ConnectTimeout"};
    int tried = 0;
    // Every named component and every Qt property of it goes into a one-line file with the value
    // 1, applied to the same window one after another.
    for (QObject* component : form->children()) {
        if (component->objectName().isEmpty())
            continue;
        const QMetaObject* meta = component->metaObject();
        for (int i = 0; i < meta->propertyCount(); ++i) {
            const QString name = QString::fromLatin1(meta->property(i).name());
            const QString setting = component->objectName() + u'.' + name;
            SCOPED_TRACE(setting.toStdString());
            folder.Write(QStringLiteral("VelkaroVersionControl.ini"),
                QStringLiteral("[%1]\n%2=1\n").arg(component->objectName(), name).toUtf8());
            ++tried;
            try {
                ApplyDeploymentSettings(form, ini);
                EXPECT_TRUE(deployable.contains(setting)) << "set by the file";
            } catch (const Exception& e) {
                // A refused setting names the key as unknown exactly when it is not deployable; a
                // deployable one may still be refused for the value 1, such as Address.
                EXPECT_EQ(
                    e.Message().contains(QStringLiteral("unknown key %1 ").arg(name)), !deployable.contains(setting))
                    << e.what();
            }
        }
    }
    // More than 100 tries shows that the loop really went through the components' properties.
    EXPECT_GT(tried, 100);
    EXPECT_EQ(form->Socket1->Port(), 1) << "the one setting of each kind that was valid";

    // A faulty file changes nothing, not even the lines before the fault.
    folder.Write(QStringLiteral("VelkaroVersionControl.ini"), "[Socket1]\nServerName=changed\nPort=0\n");
    EXPECT_THROW(ApplyDeploymentSettings(form, ini), Exception);
    EXPECT_EQ(form->Socket1->ServerName(), "1");
}

TEST_F(UpdateCycle, DeploymentFileFaultEndsTheProgramWithTheFatalBox)
{
    appServer = std::make_unique<AppServerPeer>();
    // A faulty section in the deployment file, otherwise pointing at a live application server.
    deploy(appServer->Port(), "[cdsAnyPropose]\nActive=true\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunUpdater(), 1);
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(messages.shown.size(), 1);
    EXPECT_EQ(messages.shown[0].caption, "Application Error");
    EXPECT_TRUE(messages.shown[0].text.contains("unknown key Active in section [cdsAnyPropose]"));
    EXPECT_NE(stderrText.find("unknown key Active in section [cdsAnyPropose]"), std::string::npos) << stderrText;
    // The settings are checked before the link opens, so the application server hears nothing.
    EXPECT_TRUE(appServer->Requests().isEmpty()) << "the link never opened";
    EXPECT_TRUE(launcher.opened.isEmpty());
}

// The whole version check against the throwaway MariaDB (its version table
// holds "1.0.0"), reached through the deployment file.
TEST_F(UpdateCycle, VersionCheckAgainstTheRealServer)
{
    VELKARO_NEED_MYSQL_SERVER();
    const MySqlTestServer& server = TestServer();
    appServer = std::make_unique<AppServerPeer>();
    // The deployment file points the database at the throwaway server.
    const QString ini = deploy(appServer->Port(),
        QStringLiteral("[uniConnDataCenter]\nServer=%1\nPort=%2\n")
            .arg(QString::fromLatin1(server.host), QString::number(server.port))
            .toUtf8());
    struct Case {
        const char* local;
        bool downloads;
    };
    // The same version as the server downloads nothing; an older one downloads.
    for (const Case& c : {Case {"1.0.0", false}, Case {"0.9", true}}) {
        SCOPED_TRACE(c.local);
        writeConfig({{"ClientVersion", "Velkaro", c.local}});
        // One application server serves both windows, so requests are counted from this point on.
        const qsizetype heardBefore = appServer->Requests().size();
        launcher.opened.clear();
        form = new TfrmVersionControl(ini);
        form->show();
        form->Timer1Timer();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

        EXPECT_TRUE(messages.shown.isEmpty()) << boxTexts().join(u'|').toStdString();
        // 2 requests (create, free) without a download and 4 with one.
        EXPECT_TRUE(appServer->WaitForBlocks(heardBefore + (c.downloads ? 4 : 2)));
        EXPECT_EQ(appServer->Requests().mid(heardBefore),
            (c.downloads ? Downloaded : QStringList {Created}) + QStringList {Released});
        // 1.0.0 in both cases: already recorded in the first, written after the download in the
        // second.
        EXPECT_EQ(recordedVersion(), "1.0.0");
        EXPECT_EQ(launcher.opened.size(), 1);
        EXPECT_TRUE(form.isNull());
    }
}
