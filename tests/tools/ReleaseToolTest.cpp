// velkaro-release, the real program, against the throwaway MariaDB: each
// test has a release site of its own (support/ReleaseSite.h).

#include "tools/DatabaseGate.h"

#include "core/ReleaseManifest.h"
#include "support/Fixtures.h"
#include "support/MySqlTestServer.h"
#include "support/ReleaseSite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

// Path of the velkaro-release program, given by the build as VELKARO_RELEASE_TOOL; the fixture's
// ReleaseSite and the help test both run this one program.
const QString Tool = QStringLiteral(VELKARO_RELEASE_TOOL);

// An unreadable or missing file gives an empty array instead of an error, so comparing it with
// expected bytes simply fails the expectation.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A failed open or a short write (fewer bytes written than given) throws std::runtime_error naming
// the path, which ends the running test instead of letting it go on with a wrong file.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// Puts the exit code, stdout and stderr of one run into the failure message, so a failing
// expectation shows what the tool said.
std::string show(const ReleaseSite::Result& r)
{
    return QStringLiteral("exit %1\nout: %2\nerr: %3").arg(r.exitCode).arg(r.out, r.err).toStdString();
}

class ReleaseTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The server check comes before the site is made, because every test of this fixture runs
        // the tool against the throwaway MariaDB.
        VELKARO_NEED_MYSQL_SERVER();
        site = std::make_unique<ReleaseSite>(Tool);
    }

    // A program file of the test's folder.
    QString program(const QString& name, const QByteArray& bytes) const
    {
        // The same path is returned so the call can stand as the program argument of publish.
        writeFile(site->Path(name), bytes);
        return site->Path(name);
    }
    // The port and the limit go to ReleaseSite::Run unchanged; the tests give a DatabaseGate port
    // to cut the database off, or a shell ulimit line to cap the file size, and keep the defaults
    // otherwise.
    ReleaseSite::Result publish(
        const QString& file, const QString& version, quint16 port = 0, const QString& limit = {})
    {
        return site->Run({QStringLiteral("publish"), file, QStringLiteral("--version"), version}, port, limit);
    }
    // The row verifies with the key for these facts.
    static void expectSignedRow(const QStringList& row, const QString& publicKey, const QByteArray& bytes)
    {
        // The row is read as Version, Size, Sha256, Seq and Signature, in that order; the size and
        // hash must describe exactly the bytes that were published.
        ASSERT_EQ(row.size(), 5);
        EXPECT_EQ(row[1], QString::number(bytes.size()));
        EXPECT_EQ(row[2], release::Sha256Hex(bytes));
        QString why;
        QString keyWhy;
        // The manifest is rebuilt from the row's text with the fixed product name; Seq and Size
        // are parsed back to numbers, so a Seq edited by hand no longer matches what was signed.
        const TReleaseManifest manifest {
            QStringLiteral("Velkaro"), row[0], row[3].toLongLong(), row[1].toLongLong(), row[2]};
        // Verification runs with the key printed by keygen; when it fails, the reason from Verify
        // is added to the message.
        EXPECT_EQ(release::Verify(manifest, row[4], release::DecodePublicKey(publicKey, keyWhy), why),
            release::Verdict::Valid)
            << S(why);
    }

    // A fresh release site per test, made in SetUp, so no two tests share a folder, key file or
    // version table.
    std::unique_ptr<ReleaseSite> site;
};

TEST_F(ReleaseTool, PublishRollbackListAndVerifyKeepOneSignedRowAndTheLinkInStep)
{
    // 44 characters is the base64 text of a 32-byte public key.
    const QString publicKey = site->KeygenAndInit();
    ASSERT_EQ(publicKey.size(), 44);
    // The key file must be readable and writable only by its owner.
    EXPECT_EQ(QFileInfo(site->KeyFile()).permissions(),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    const QByteArray key = readFile(site->KeyFile());
    // A second keygen is refused with exit code 3, and the comparison below checks that the file
    // kept its bytes.
    const ReleaseSite::Result again = site->Run({QStringLiteral("keygen")});
    EXPECT_EQ(again.exitCode, 3) << show(again);
    EXPECT_EQ(readFile(site->KeyFile()), key) << "a key is never overwritten";
    // After init the table still holds its one row, with the four columns that init adds (Size,
    // Sha256, Seq, Signature) left NULL.
    EXPECT_EQ(site->Rows(), (QList<QStringList> {{"1.0.0", "NULL", "NULL", "NULL", "NULL"}})) << "init keeps the row";

    const QByteArray one = "the program, version 1.0.1";
    const QByteArray two = "the program, version 1.0.2 (larger)";
    // A publish copies the program into the folder under a versioned name and points the
    // Velkaro.exe link at that copy; FolderEntries shows a link as "name -> target".
    const ReleaseSite::Result first = publish(program("one.exe", one), "1.0.1");
    ASSERT_EQ(first.exitCode, 0) << show(first);
    EXPECT_EQ(site->FolderEntries(), (QStringList {"Velkaro-1.0.1.exe", "Velkaro.exe -> Velkaro-1.0.1.exe"}));
    EXPECT_EQ(readFile(site->Folder() + "/Velkaro.exe"), one);
    QList<QStringList> rows = site->Rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0][0], "1.0.1");
    EXPECT_EQ(rows[0][3], "1") << "one more than the NULL of the site's first row";
    expectSignedRow(rows[0], publicKey, one);

    // The older copy stays in the folder, while the single row is rewritten for the new version
    // with Seq 2.
    const ReleaseSite::Result second = publish(program("two.exe", two), "1.0.2");
    ASSERT_EQ(second.exitCode, 0) << show(second);
    rows = site->Rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0][0], "1.0.2");
    EXPECT_EQ(rows[0][3], "2");
    expectSignedRow(rows[0], publicKey, two);
    EXPECT_EQ(site->FolderEntries(),
        (QStringList {"Velkaro-1.0.1.exe", "Velkaro-1.0.2.exe", "Velkaro.exe -> Velkaro-1.0.2.exe"}));

    // In the list output the current release is marked with "* " and any other release starts with
    // two spaces; each line gives the size in bytes and the sha256 of the program.
    const ReleaseSite::Result list = site->Run({QStringLiteral("list")});
    EXPECT_EQ(list.exitCode, 0) << show(list);
    EXPECT_TRUE(
        list.out.contains("  1.0.1  " + QString::number(one.size()) + " bytes  sha256 " + release::Sha256Hex(one)))
        << show(list);
    EXPECT_TRUE(list.out.contains("* 1.0.2  ")) << show(list);
    EXPECT_TRUE(list.out.contains("Public key: " + publicKey)) << show(list);
    EXPECT_TRUE(list.out.contains("Row of tbVersionControl: Version=1.0.2 Seq=2")) << show(list);
    ReleaseSite::Result verify = site->Run({QStringLiteral("verify")});
    EXPECT_EQ(verify.exitCode, 0) << show(verify);

    // A rollback points the link back at the kept 1.0.1 copy and signs a new row for it.
    const ReleaseSite::Result back
        = site->Run({QStringLiteral("rollback"), QStringLiteral("--to"), QStringLiteral("1.0.1")});
    ASSERT_EQ(back.exitCode, 0) << show(back);
    rows = site->Rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0][0], "1.0.1");
    EXPECT_EQ(rows[0][3], "3") << "a rollback moves forward in Seq, so workstations take it";
    expectSignedRow(rows[0], publicKey, one);
    EXPECT_EQ(readFile(site->Folder() + "/Velkaro.exe"), one);
    verify = site->Run({QStringLiteral("verify")});
    EXPECT_EQ(verify.exitCode, 0) << show(verify);

    // What verify watches for.
    struct Fault {
        const char* name;
        std::function<void()> make;
        const char* reason;
    };
    // Each fault breaks one thing verify checks: the program's bytes against Size, the row's
    // version against the link, the number of rows, the presence of a Signature, and the signature
    // over Seq.
    const Fault faults[] = {
        {"a program changed in the folder", [&] { writeFile(site->Folder() + "/Velkaro-1.0.1.exe", "tampered"); },
            "the row's Size"},
        {"a row edited by hand", [&] { site->Execute("UPDATE tbVersionControl SET Version = '1.0.2'"); },
            "the row names version 1.0.2 but Velkaro.exe points at Velkaro-1.0.1.exe"},
        {"a second row", [&] { site->Execute("INSERT INTO tbVersionControl (Version) VALUES ('9')"); },
            "2 rows, not one"},
        {"a row signed by nobody", [&] { site->Execute("UPDATE tbVersionControl SET Signature = NULL"); },
            "the row has no Signature"},
        {"a Seq changed by hand", [&] { site->Execute("UPDATE tbVersionControl SET Seq = 99"); },
            "the Signature does not verify"},
    };
    // Faults that edit the row are undone by the rollback at the start of the next round, which
    // writes the row again.
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // Each fault starts from a fresh, whole release.
        ASSERT_EQ(site->Run({QStringLiteral("rollback"), QStringLiteral("--to"), QStringLiteral("1.0.1")}).exitCode, 0);
        // The 1.0.1 program is copied aside before the fault, so bytes tampered by the first fault
        // can be put back after verify has run.
        writeFile(site->Folder() + "/Velkaro-1.0.1.exe.keep", readFile(site->Folder() + "/Velkaro-1.0.1.exe"));
        fault.make();
        const ReleaseSite::Result r = site->Run({QStringLiteral("verify")});
        // Exit code 1 is what verify gives for a release that is not whole; 0 means it passed.
        EXPECT_EQ(r.exitCode, 1) << show(r);
        EXPECT_TRUE(r.err.contains(QLatin1String(fault.reason))) << show(r);
        // The kept copy replaces the program, whether or not this fault changed it.
        QFile::remove(site->Folder() + "/Velkaro-1.0.1.exe");
        QFile::rename(site->Folder() + "/Velkaro-1.0.1.exe.keep", site->Folder() + "/Velkaro-1.0.1.exe");
        // Removes the extra row of the "a second row" fault; for the other faults no row has
        // version '9', so this deletes nothing.
        site->Execute("DELETE FROM tbVersionControl WHERE Version = '9'");
    }
}

// Each refusal leaves the folder and the row as they were.
TEST_F(ReleaseTool, RefusalsChangeNothing)
{
    site->KeygenAndInit();
    const QByteArray one = "the program 1.0.1";
    // One published release serves as the state that every refusal below must leave untouched.
    ASSERT_EQ(publish(program("one.exe", one), "1.0.1").exitCode, 0);
    // Snapshot of the folder and the rows, compared again after each refused run.
    const QStringList folder = site->FolderEntries();
    const QList<QStringList> rows = site->Rows();
    // bad.ini fails on its fourth line, where Host is not among the keys [Database] takes.
    writeFile(site->Path("bad.ini"), "[Release]\nFolder=/tmp\n[Database]\nHost=x\n");
    writeFile(site->Path("empty.exe"), "");
    writeFile(site->Path("section.ini"), "\xEF\xBB\xBF; a site's file\n[release]\nfolder=/tmp\n[Releases]\n");
    struct Case {
        const char* name;
        QStringList arguments;
        int exitCode;
        const char* message;
    };
    // Exit code 3 is a refusal because of what is already published, 2 is a bad command line or
    // settings file; program() writes other.exe while this array is built, before the loop runs.
    const Case cases[] = {
        {"a published version with other bytes", {"publish", program("other.exe", "other bytes"), "--version", "1.0.1"},
            3, "version 1.0.1 is already published with other bytes"},
        {"a rollback to a version never published", {"rollback", "--to", "0.9"}, 3, "there is no release 0.9"},
        {"an empty program", {"publish", site->Path("empty.exe"), "--version", "1.0.3"}, 3, "is empty"},
        {"a version naming a folder", {"publish", site->Path("one.exe"), "--version", "../1.0.3"}, 2,
            "holds the character /"},
        {"a version with a quote", {"publish", site->Path("one.exe"), "--version", "1.0'3"}, 2,
            "holds the character '"},
        {"publish without a version", {"publish", site->Path("one.exe")}, 2, "publish needs --version"},
        {"an unknown option", {"list", "--verbose"}, 2, "unknown option --verbose"},
        {"an unknown command", {"delete"}, 2, "unknown command delete"},
        {"a settings file with an unknown key", {"--config", site->Path("bad.ini"), "list"}, 2,
            "bad.ini, line 4: unknown key Host in section [Database]; [Database] takes Server, Port, Database, "
            "Username, Password"},
        {"a settings file with an unknown section", {"--config", site->Path("section.ini"), "list"}, 2,
            "section.ini, line 4: unknown section [Releases]; the file takes [Release], [Database]"},
        {"a port out of range", {"--port", "70000", "list"}, 2, "--port: a port is a whole number from 1 to 65535"},
        {"a key file that is not one",
            {"--key", site->Path("one.exe"), "publish", site->Path("one.exe"), "--version", "1.0.3"}, 2,
            "is not a velkaro-release key file"},
    };
    // Each case runs against the same published state and must leave both the folder and the rows
    // equal to the snapshot.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReleaseSite::Result r = site->Run(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << show(r);
        EXPECT_TRUE(r.err.contains(QLatin1String(c.message))) << show(r);
        EXPECT_EQ(site->FolderEntries(), folder);
        EXPECT_EQ(site->Rows(), rows);
    }
}

// No fixture and so no database: --help gives the usage and exit code 0; no arguments at all gives
// 2.
TEST(ReleaseToolHelp, TheUsageNamesEveryCommandAndTheExitCodes)
{
    QProcess tool;
    tool.start(Tool, {QStringLiteral("--help")});
    // Up to 60 seconds for the program to end.
    ASSERT_TRUE(tool.waitForFinished(60000));
    EXPECT_EQ(tool.exitCode(), 0);
    const QString usage = QString::fromUtf8(tool.readAllStandardOutput());
    for (const char* text : {"keygen", "init", "publish PROGRAM --version TEXT", "rollback --to VERSION", "list",
             "verify", "Exit codes:", "  4  the file system or the database failed"})
        EXPECT_TRUE(usage.contains(QLatin1String(text))) << text;
    // The same QProcess object is started again once the first run has finished.
    tool.start(Tool, {});
    ASSERT_TRUE(tool.waitForFinished(60000));
    EXPECT_EQ(tool.exitCode(), 2) << "no command at all";
}

TEST_F(ReleaseTool, PublishBeforeInitChangesNothing)
{
    // Without a key file publish gives exit code 2 before anything else happens.
    const ReleaseSite::Result withoutKey = publish(program("one.exe", "bytes"), "1.0.1");
    EXPECT_EQ(withoutKey.exitCode, 2) << show(withoutKey);
    EXPECT_TRUE(withoutKey.err.contains("cannot read the key file")) << show(withoutKey);
    // With a key but no init, the table lacks the added columns, so publish is refused with 3 and
    // the folder stays empty.
    ASSERT_EQ(site->Run({QStringLiteral("keygen")}).exitCode, 0);
    const ReleaseSite::Result r = publish(program("one.exe", "bytes"), "1.0.1");
    EXPECT_EQ(r.exitCode, 3) << show(r);
    EXPECT_TRUE(r.err.contains("tbVersionControl lacks the columns Size, Sha256, Seq, Signature: run velkaro-release "
                               "init first; nothing was changed"))
        << show(r);
    EXPECT_TRUE(site->FolderEntries().isEmpty());
}

TEST_F(ReleaseTool, TheDatabaseDownAfterTheFileIsPlacedIsCompletedByRunningAgain)
{
    const QString publicKey = site->KeygenAndInit();
    const QByteArray bytes = "the program 2.0";
    const QString file = program("two.exe", bytes);
    {
        // The check before the folder is touched gets through; the
        // transaction's connection finds the database gone.
        DatabaseGate gate(quint16(TestServer().port), 1);
        // The run goes through the gate's port; exit code 4 is the tool's code for a failed file
        // system or database.
        const ReleaseSite::Result r = publish(file, "2.0", gate.Port());
        EXPECT_EQ(r.exitCode, 4) << show(r);
        EXPECT_TRUE(r.err.contains("is in place as Velkaro-2.0.exe, but the row was not written")) << show(r);
        EXPECT_TRUE(r.err.contains("Run the same publish again to complete it.")) << show(r);
        // Exactly one connection was closed by the gate, the transaction's.
        EXPECT_EQ(gate.Refused(), 1);
    }
    // The gate is gone by now; the program and the link are in place while the row is untouched,
    // so verify finds the two disagreeing and gives 1.
    EXPECT_EQ(site->FolderEntries(), (QStringList {"Velkaro-2.0.exe", "Velkaro.exe -> Velkaro-2.0.exe"}));
    EXPECT_EQ(site->Rows(), (QList<QStringList> {{"1.0.0", "NULL", "NULL", "NULL", "NULL"}}));
    EXPECT_EQ(site->Run({QStringLiteral("verify")}).exitCode, 1);

    // Running the same publish again without the gate writes the row; Seq is 1 because the row's
    // Seq was still NULL.
    const ReleaseSite::Result again = publish(file, "2.0");
    ASSERT_EQ(again.exitCode, 0) << show(again);
    const QList<QStringList> rows = site->Rows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0][3], "1");
    expectSignedRow(rows[0], publicKey, bytes);
    EXPECT_EQ(site->FolderEntries(), (QStringList {"Velkaro-2.0.exe", "Velkaro.exe -> Velkaro-2.0.exe"}));
    EXPECT_EQ(site->Run({QStringLiteral("verify")}).exitCode, 0);
}

TEST_F(ReleaseTool, AFullDiskWhileCopyingNamesTheFileAndLeavesTheFolderAsItWas)
{
    site->KeygenAndInit();
    ASSERT_EQ(publish(program("one.exe", "the small program"), "1.0").exitCode, 0);
    const QStringList folder = site->FolderEntries();
    const QList<QStringList> rows = site->Rows();
    // The file-size limit stands in for the full disk: the copy's write
    // fails part way, as it does when the disk fills (the reason differs).
    const QString big = program("big.exe", QByteArray(1024 * 1024, 'x'));
    // Port 0 keeps the site's own database; only the tool's process runs under the limit.
    const ReleaseSite::Result r = publish(big, "2.0", 0, QStringLiteral("ulimit -f 256"));
    EXPECT_EQ(r.exitCode, 4) << show(r);
    EXPECT_TRUE(r.err.contains("cannot write " + site->Folder()
        + "/Velkaro-2.0.exe (copying): File too large; the "
          "release folder is unchanged"))
        << show(r);
    EXPECT_EQ(site->FolderEntries(), folder) << "no temporary file, no half program, the link as it was";
    EXPECT_EQ(site->Rows(), rows);
    EXPECT_EQ(site->Run({QStringLiteral("verify")}).exitCode, 0);
}

TEST_F(ReleaseTool, TwoPublishesAtOnceLeaveOneWholeRelease)
{
    site->KeygenAndInit();
    qint64 published = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Different versions per process and per round, e.g. "3.0a" and "3.0b" in round 0.
        const QString a = QStringLiteral("3.%1a").arg(round);
        const QString b = QStringLiteral("3.%1b").arg(round);
        // Sizes 200000 and 300000, filled with a character that changes each round, so no round
        // publishes the bytes of an earlier one.
        const QString fileA = program("a.exe", QByteArray(200000, char('a' + round)));
        const QString fileB = program("b.exe", QByteArray(300000, char('A' + round)));
        QProcess first;
        QProcess second;
        // The program is started directly with the site's settings, not through site->Run, so that
        // both processes run at the same time.
        const QStringList common = {QStringLiteral("--config"), site->Settings(), QStringLiteral("publish")};
        first.start(Tool, common + QStringList {fileA, QStringLiteral("--version"), a});
        second.start(Tool, common + QStringList {fileB, QStringLiteral("--version"), b});
        ASSERT_TRUE(first.waitForFinished(60000));
        ASSERT_TRUE(second.waitForFinished(60000));
        const int codeA = first.exitCode();
        const int codeB = second.exitCode();
        // Each process either wins (0) or is refused (3); both may win when one finishes before
        // the other starts.
        EXPECT_TRUE((codeA == 0 || codeA == 3) && (codeB == 0 || codeB == 3))
            << codeA << " " << codeB << first.readAllStandardError().toStdString()
            << second.readAllStandardError().toStdString();
        EXPECT_TRUE(codeA == 0 || codeB == 0) << "one wins";
        // Running count of winning publishes, e.g. 2 after round 0 if both won; each win adds one
        // to Seq, so the row's Seq must equal this count.
        published += (codeA == 0) + (codeB == 0);

        const QList<QStringList> rows = site->Rows();
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0][3], QString::number(published)) << "one Seq per publish that won";
        const ReleaseSite::Result verify = site->Run({QStringLiteral("verify")});
        EXPECT_EQ(verify.exitCode, 0) << show(verify);
        // Only versioned programs and the link may remain: no temporary file of either process.
        for (const QString& entry : site->FolderEntries()) {
            EXPECT_TRUE(entry.startsWith("Velkaro-") || entry.startsWith("Velkaro.exe -> ")) << S(entry);
        }
    }
}

TEST_F(ReleaseTool, InitPrintsOrCreatesTheClientsSelectOnlyAccount)
{
    // Without --create-client, init only prints the GRANT statement for the named account.
    const ReleaseSite::Result printed
        = site->Run({QStringLiteral("init"), QStringLiteral("--client-user"), QStringLiteral("reader")});
    ASSERT_EQ(printed.exitCode, 0) << show(printed);
    EXPECT_TRUE(printed.out.contains("GRANT SELECT ON `" + site->Database() + "`.`tbVersionControl` TO 'reader'@'%';"))
        << show(printed);

    // "rd" plus the last 8 characters of the site's database name, so sites running side by side
    // create different accounts.
    const QString user = "rd" + site->Database().right(8);
    const ReleaseSite::Result created = site->Run({QStringLiteral("init"), QStringLiteral("--create-client"),
        QStringLiteral("--client-user"), user, QStringLiteral("--client-password"), QStringLiteral("secret")});
    ASSERT_EQ(created.exitCode, 0) << show(created);
    // The client's account reads the row and may change nothing.
    writeFile(site->Path("client.ini"),
        QStringLiteral("[Release]\nFolder=%1\n[Database]\nPort=%2\nDatabase=%3\nUsername=%4\nPassword=secret\n")
            .arg(site->Folder(), QString::number(TestServer().port), site->Database(), user)
            .toUtf8());
    const ReleaseSite::Result reads
        = site->Run({QStringLiteral("--config"), site->Path("client.ini"), QStringLiteral("list")});
    EXPECT_EQ(reads.exitCode, 0) << show(reads);
    // The SELECT-only account can list but not publish: the server denies the write, the tool
    // exits with 4, and the row keeps version 1.0.0.
    const ReleaseSite::Result writes = site->Run({QStringLiteral("--config"), site->Path("client.ini"),
        QStringLiteral("publish"), program("p.exe", "bytes"), QStringLiteral("--version"), QStringLiteral("5")});
    EXPECT_EQ(writes.exitCode, 4) << show(writes);
    EXPECT_TRUE(writes.err.contains("command denied")) << show(writes);
    EXPECT_EQ(site->Rows()[0][0], "1.0.0");
    // The account belongs to the server rather than to the site's database, so it is dropped here.
    site->Execute(QStringLiteral("DROP USER '%1'@'%'").arg(user));
}

} // namespace
