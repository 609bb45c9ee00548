// Trusted releases end to end: velkaro-release publishes into the release
// folder of our own application server and into a database of its own on
// the throwaway MariaDB; the real update client, with the release key in its
// deployment file, takes what is signed and refuses the rest. The programs
// it installs are small shell scripts that note their start as the sample
// client does ("<version> <pid>" in started.txt).

#include "endtoend/LinkProxy.h"
#include "endtoend/UpdaterFolder.h"

#include "core/ReleaseManifest.h"
#include "support/MySqlTestServer.h"
#include "support/ReleaseSite.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <gtest/gtest.h>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

// Both paths come from build-time macros: the release tool and the application server program.
const QString Tool = QStringLiteral(VELKARO_RELEASE_TOOL);
const QString AppServerProgram = QStringLiteral(VELKARO_APPSERVER_PROGRAM);

// A client program that notes its start, then ends with ExitCode.
QByteArray script(const QString& version, int exitCode = 0)
{
    // The script appends "<version> <pid>" ($$ is the shell's pid) to the marker file named in the
    // environment, then exits with the given code. For example, script("2.0", 3) notes "2.0 <pid>"
    // and exits 3. Each version gives different bytes, so the installed program shows which
    // release it is.
    return QStringLiteral("#!/bin/sh\necho \"%1 $$\" >> \"$VELKARO_SAMPLE_CLIENT_MARKER\"\nexit %2\n")
        .arg(version, QString::number(exitCode))
        .toUtf8();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A short write is treated like a failed open and throws.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

class TrustedRelease : public ::testing::Test {
protected:
    void SetUp() override
    {
        VELKARO_NEED_MYSQL_SERVER();
        // Each test gets its own release site. KeygenAndInit returns the public key that the
        // workstations are given to trust.
        site = std::make_unique<ReleaseSite>(Tool);
        publicKey = site->KeygenAndInit();
        server.setReadChannel(QProcess::StandardError);
        // The port is discovered the same way as in the end-to-end test: port 0, then the
        // "listening on" line read from stderr.
        server.start(AppServerProgram,
            {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QStringLiteral("0"),
                QStringLiteral("--release-folder"), site->Folder()});
        QByteArray log;
        const QRegularExpression listening(QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        while (appServerPort == 0 && server.waitForReadyRead(Patience)) {
            log += server.readAllStandardError();
            const QRegularExpressionMatch m = listening.match(QString::fromUtf8(log));
            if (m.hasMatch())
                appServerPort = quint16(m.captured(1).toUInt());
        }
        ASSERT_NE(appServerPort, 0) << log.toStdString();
    }
    void TearDown() override
    {
        // The server is terminated only if it is still running.
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            server.waitForFinished(Patience);
        }
    }

    void publish(const QByteArray& program, const QString& version)
    {
        // The program file is named after its version inside the site and published with that
        // version.
        const QString file = site->Path(QStringLiteral("program-%1").arg(version));
        writeFile(file, program);
        const ReleaseSite::Result r
            = site->Run({QStringLiteral("publish"), file, QStringLiteral("--version"), version});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    }
    void rollback(const QString& version)
    {
        const ReleaseSite::Result r = site->Run({QStringLiteral("rollback"), QStringLiteral("--to"), version});
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    }

    // The deployment lines: the site's database, the key (when given) and
    // more lines.
    QByteArray deployment(const QString& key, const QByteArray& more = {}) const
    {
        // The leading newline keeps the section header off the end of any line before it. An empty
        // key leaves out the [Trust] section entirely, which is the keyless case.
        QByteArray lines = "\n[uniConnDataCenter]\nDatabase=" + site->Database().toUtf8() + "\n";
        if (!key.isEmpty())
            lines += "[Trust]\nPublicKey=" + key.toUtf8() + "\n";
        return lines + more;
    }
    // A workstation with version 1.0.0 and its program installed; Seq as
    // recorded there ("" for none).
    std::unique_ptr<UpdaterFolder> workstation(const QString& key, const QString& seq = {}, const QByteArray& more = {})
    {
        QList<QStringList> rows = {{"ClientVersion", "Velkaro", "1.0.0"}};
        // The VelkaroSeq row is written only when a Seq is given; an empty Seq means no Seq was
        // ever recorded.
        if (!seq.isEmpty())
            rows.append({"ClientVersion", "VelkaroSeq", seq});
        auto folder
            = std::make_unique<UpdaterFolder>(quint16(TestServer().port), appServerPort, rows, deployment(key, more));
        // The installed program is script("1.0.0"), so any later replacement shows up as different
        // bytes.
        writeFile(folder->Path("Velkaro.exe"), script("1.0.0"));
        return folder;
    }

    std::unique_ptr<ReleaseSite> site;
    QString publicKey;
    QProcess server;
    quint16 appServerPort = 0;
};

TEST_F(TrustedRelease, PublishThenUpdateTakesTheSignedReleaseAndARollbackMovesBack)
{
    // Two releases are published, and the update takes the later one: version 2.0, recorded with
    // Seq 2.
    publish(script("1.5"), "1.5");
    publish(script("2.0"), "2.0");
    const auto folder = workstation(publicKey);

    UpdaterFolder::Run run = folder->RunUpdater();
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0) << S(run.errors);
    EXPECT_EQ(readFile(folder->Path("Velkaro.exe")), script("2.0"));
    // The program that was replaced is kept beside the new one as Velkaro.exe.prev.
    EXPECT_EQ(readFile(folder->Path("Velkaro.exe.prev")), script("1.0.0")) << "the program it replaced, kept";
    EXPECT_EQ(folder->ConfigValue("ClientVersion", "Velkaro"), "2.0");
    EXPECT_EQ(folder->ConfigValue("ClientVersion", "VelkaroSeq"), "2");
    QStringList started = folder->Started(1);
    ASSERT_EQ(started.size(), 1);
    EXPECT_TRUE(started[0].startsWith("2.0 ")) << S(started[0]);

    // A rollback is published as a new release, so Seq goes on rising from 2 to 3 while the
    // version moves back to 1.5.
    rollback("1.5");
    run = folder->RunUpdater();
    EXPECT_EQ(run.exitCode, 0) << S(run.errors);
    EXPECT_EQ(readFile(folder->Path("Velkaro.exe")), script("1.5"));
    EXPECT_EQ(readFile(folder->Path("Velkaro.exe.prev")), script("2.0"));
    EXPECT_EQ(folder->ConfigValue("ClientVersion", "Velkaro"), "1.5");
    EXPECT_EQ(folder->ConfigValue("ClientVersion", "VelkaroSeq"), "3");
    started = folder->Started(2);
    ASSERT_EQ(started.size(), 2);
    EXPECT_TRUE(started[1].startsWith("1.5 ")) << S(started[1]);
}

// Every refusal: the error on stderr (and in the box) names what did not
// match; Velkaro.exe, Config.cds and the started programs stay as they were.
TEST_F(TrustedRelease, RefusedReleasesChangeNothing)
{
    const QByteArray program = script("2.0");
    publish(program, "2.0");
    // The release folder holds the published program as Velkaro-<version>.exe.
    const QString released = site->Folder() + "/Velkaro-2.0.exe";
    // This key pair is unknown to the workstation, so its signatures must fail to verify.
    const release::TKeyPair stranger = release::GenerateKeyPair();
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<void()> undo;
        QString seq; // recorded on the workstation ("current": the row's)
        const char* reason;
    };
    // Each case changes the site with make and restores it with undo. Most cases undo with
    // rollback("2.0"), which publishes a freshly signed row, so the next case starts from a valid
    // release.
    const Case cases[] = {
        {"a program tampered with in the release folder (same size)",
            [&] { writeFile(released, QByteArray(program).replace("2.0", "6.6")); },
            [&] { writeFile(released, program); }, {}, "the downloaded program's SHA-256 is "},
        {"a row signed by another key",
            [&] {
                const QStringList row = site->Rows()[0];
                // The row's own fields are re-signed with the stranger's secret key, so only the
                // key fails to match.
                const QString signature = release::Sign(
                    {"Velkaro", row[0], row[3].toLongLong(), row[1].toLongLong(), row[2]}, stranger.SecretKey);
                // The UPDATE has no WHERE clause and so changes every row; here the table holds
                // the one published row.
                site->Execute("UPDATE tbVersionControl SET Signature = '" + signature + "'");
            },
            [&] { rollback("2.0"); }, {}, "the signature of version 2.0 (Seq 1) does not verify with the trusted key"},
        {"an older Seq replayed", [] {}, [] {}, "99",
            "of version 2.0 is older than Seq 99, the last release taken here"},
        {"the same Seq for another version", [] {}, [] {}, "current",
            "was taken here for version 1.0.0, not for version 2.0"},
        {"a row without signature", [&] { site->Execute("UPDATE tbVersionControl SET Signature = NULL"); },
            [&] { rollback("2.0"); }, {}, "the row has no Signature, so the release is not signed"},
        {"a row with its version changed by hand",
            [&] { site->Execute("UPDATE tbVersionControl SET Version = '2.1'"); }, [&] { rollback("2.0"); }, {},
            "the signature of version 2.1"},
        {"an empty table", [&] { site->Execute("DELETE FROM tbVersionControl"); }, [&] { rollback("2.0"); }, {},
            "the table has no row"},
        {"a NULL version", [&] { site->Execute("UPDATE tbVersionControl SET Version = NULL"); },
            [&] { rollback("2.0"); }, {}, "its Version is NULL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // "current" is replaced by the row's own Seq, so the same Seq is recorded here for version
        // 1.0.0 but offered for version 2.0.
        const auto folder = workstation(publicKey, c.seq == "current" ? site->Rows()[0][3] : c.seq);
        const QByteArray config = readFile(folder->Path("Config.cds"));
        const UpdaterFolder::Run run = folder->RunUpdater(QStringLiteral("was refused"));
        EXPECT_FALSE(run.ended) << "a refused cycle keeps the window open with its error";
        EXPECT_TRUE(run.errors.contains("VelkaroVersionControl: The release in tbVersionControl was refused: "))
            << S(run.errors);
        EXPECT_TRUE(run.errors.contains(QLatin1String(c.reason))) << S(run.errors);
        EXPECT_EQ(readFile(folder->Path("Velkaro.exe")), script("1.0.0"));
        EXPECT_EQ(readFile(folder->Path("Config.cds")), config);
        // Nothing was replaced, so no previous program may have been kept.
        EXPECT_FALSE(QFileInfo::exists(folder->Path("Velkaro.exe.prev")));
        EXPECT_TRUE(folder->Started().isEmpty());
        // The EXPECT checks do not return early, so undo still runs after a failed case.
        c.undo();
    }
}

// A program larger than the link keeps in memory arrives into a file beside
// Velkaro.exe and is hashed on its way in: a signed one becomes the program,
// one tampered with is refused before anything is replaced, and neither
// leaves a file behind.
TEST_F(TrustedRelease, ALargeProgramIsCheckedAsItArrivesAndLeavesNoFileBehind)
{
    // The shell ends at "exit", before the padding.
    const QByteArray program = script("2.0") + "#" + QByteArray(3 << 20, 'x') + "\n";
    // The 3 MiB of padding makes the program larger than the link keeps in memory, so it is
    // written to a file beside Velkaro.exe as it arrives.
    publish(program, "2.0");
    const QString released = site->Folder() + "/Velkaro-2.0.exe";
    // The names are in QDir's default order, by name and ignoring case. No Velkaro.exe.download-*
    // file may remain.
    const QStringList expected = {"Config.cds", "started.txt", "Velkaro.exe", "Velkaro.exe.prev",
        "VelkaroVersionControl", "VelkaroVersionControl.ini"};

    const auto signed_ = workstation(publicKey);
    const UpdaterFolder::Run run = signed_->RunUpdater();
    EXPECT_EQ(run.exitCode, 0) << S(run.errors);
    EXPECT_TRUE(readFile(signed_->Path("Velkaro.exe")) == program);
    EXPECT_EQ(signed_->Started(1).size(), 1);
    EXPECT_EQ(QDir(signed_->Path({})).entryList(QDir::Files | QDir::Hidden), expected);

    QByteArray tampered = program;
    // One padding byte is changed. The size and the shell's behaviour stay the same, and only the
    // hash differs.
    tampered[tampered.size() - 2] = 'y';
    writeFile(released, tampered);
    const auto refused = workstation(publicKey);
    const QByteArray config = readFile(refused->Path("Config.cds"));
    const UpdaterFolder::Run second = refused->RunUpdater(QStringLiteral("was refused"));
    EXPECT_TRUE(second.errors.contains("the downloaded program's SHA-256 is ")) << S(second.errors);
    EXPECT_EQ(readFile(refused->Path("Velkaro.exe")), script("1.0.0"));
    EXPECT_EQ(readFile(refused->Path("Config.cds")), config);
    // There is no started.txt and no .prev, because nothing was started or replaced.
    EXPECT_EQ(QDir(refused->Path({})).entryList(QDir::Files | QDir::Hidden),
        QStringList({"Config.cds", "Velkaro.exe", "VelkaroVersionControl", "VelkaroVersionControl.ini"}));
}

// Without a key the cycle is today's: the signed columns are not looked at
// (a broken signature, a lower Seq do not matter) and no Seq is recorded.
TEST_F(TrustedRelease, WithoutAKeyTheCycleIsTodays)
{
    publish(script("2.0"), "2.0");
    // The signed columns are spoiled: a broken signature, Seq 0 and no Sha256. A run with a key
    // would refuse all of these.
    site->Execute("UPDATE tbVersionControl SET Signature = 'not a signature', Seq = 0, Sha256 = NULL");
    LinkProxy proxy(appServerPort);
    const auto folder = std::make_unique<UpdaterFolder>(quint16(TestServer().port), proxy.Port(),
        QList<QStringList> {{"ClientVersion", "Velkaro", "1.0.0"}, {"ClientVersion", "VelkaroSeq", "7"}},
        deployment({}));
    const UpdaterFolder::Run run = folder->RunUpdater();
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0) << S(run.errors);
    EXPECT_EQ(readFile(folder->Path("Velkaro.exe")), script("2.0"));
    EXPECT_EQ(folder->ConfigValue("ClientVersion", "Velkaro"), "2.0");
    EXPECT_EQ(folder->ConfigValue("ClientVersion", "VelkaroSeq"), "7") << "neither read nor written";
    // These are the same four blocks as a download in the unsigned end-to-end test.
    EXPECT_EQ(proxy.ClientBlocks(), (QList<qint32> {0xDA04, 0xDA03, 0xDA02, 0xDA05}));
    EXPECT_EQ(folder->Started(1).size(), 1);
}

TEST_F(TrustedRelease, AFailedStartWithinTheStartCheckPutsThePreviousProgramBack)
{
    // Exit code 3 makes the new program fail within the start check.
    publish(script("2.0", 3), "2.0");
    const auto folder = workstation(publicKey, {}, "[Update]\nStartCheckSeconds=30\n");

    UpdaterFolder::Run run = folder->RunUpdater();
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exitCode, 0) << S(run.errors);
    EXPECT_TRUE(run.errors.contains("The new \"Velkaro.exe\" (version 2.0) ended with a failure within 30 seconds of "
                                    "its start. The previous program (version 1.0.0) was put back and is started "
                                    "instead."))
        << S(run.errors);
    EXPECT_EQ(readFile(folder->Path("Velkaro.exe")), script("1.0.0"));
    EXPECT_EQ(folder->ConfigValue("ClientVersion", "Velkaro"), "1.0.0");
    // The Seq goes back to what it was before the update, which here is no value. VelkaroFailed
    // records the version that failed.
    EXPECT_EQ(folder->ConfigValue("ClientVersion", "VelkaroSeq"), "") << "the Seq it had: none";
    EXPECT_EQ(folder->ConfigValue("ClientVersion", "VelkaroFailed"), "2.0");
    QStringList started = folder->Started(2);
    ASSERT_EQ(started.size(), 2);
    EXPECT_TRUE(started[0].startsWith("2.0 ")) << S(started[0]);
    EXPECT_TRUE(started[1].startsWith("1.0.0 ")) << S(started[1]);

    // The failed version is not downloaded again; the previous program starts.
    run = folder->RunUpdater();
    // With 2.0 recorded as failed, it is not taken again, and the previous program is started a
    // third time.
    EXPECT_EQ(run.exitCode, 0) << S(run.errors);
    EXPECT_EQ(readFile(folder->Path("Velkaro.exe")), script("1.0.0"));
    started = folder->Started(3);
    ASSERT_EQ(started.size(), 3);
    EXPECT_TRUE(started[2].startsWith("1.0.0 ")) << S(started[2]);

    // A new release is taken again.
    publish(script("2.1"), "2.1");
    // Version 2.1 is published as Seq 2 and differs from the failed 2.0, so it is downloaded and
    // installed.
    run = folder->RunUpdater();
    EXPECT_EQ(run.exitCode, 0) << S(run.errors);
    EXPECT_EQ(readFile(folder->Path("Velkaro.exe")), script("2.1"));
    EXPECT_EQ(folder->ConfigValue("ClientVersion", "VelkaroSeq"), "2");
}

TEST_F(TrustedRelease, LeftoversOfAnInterruptedRunAreRemovedAtTheNextStart)
{
    publish(script("2.0"), "2.0");
    const auto folder = workstation(publicKey);
    // Each leftover name is a known program or config name followed by a suffix. Velkaro.exe.notes
    // has a different shape and must survive.
    const QStringList leftovers
        = {"Velkaro.exe.a1B2c3", "Config.cds.XyZ123", "Velkaro.exe.prev.000000", "Velkaro.exe.download-Q1w2E3"};
    for (const QString& name : leftovers)
        writeFile(folder->Path(name), "half");
    writeFile(folder->Path("Velkaro.exe.notes"), "not ours");
    const UpdaterFolder::Run run = folder->RunUpdater();
    EXPECT_EQ(run.exitCode, 0) << S(run.errors);
    for (const QString& name : leftovers)
        EXPECT_FALSE(QFileInfo::exists(folder->Path(name))) << S(name);
    EXPECT_TRUE(QFileInfo::exists(folder->Path("Velkaro.exe.notes"))) << "another pattern is left alone";
}

} // namespace
