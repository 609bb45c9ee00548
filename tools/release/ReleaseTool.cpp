/*
 * Carries out the commands: RunReleaseTool parses the settings, dispatches on the command word and
 * turns each kind of exception into an exit code. publish and rollback share one order: check
 * their inputs and read the key before anything changes, then check the table, take the folder
 * lock, put the program and link in place, and write the row last. list and verify only read the
 * folder, the row and the key file. A command that throws ends with one message on standard error.
 */
#include "release/ReleaseTool.h"

#include "core/ReleaseManifest.h"
#include "release/ReleaseTool_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace velkaro::release {

using namespace detail;

namespace {

int keygen(const Settings& s)
{
    if (s.keyFile.isEmpty())
        throw UsageError(QStringLiteral("keygen: give the key file with --key or [Release] KeyFile"));
    QFile file(s.keyFile);
    // NewOnly: an existing key is never replaced; the mode is set as the file is made.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        // A dangling symlink has no file behind it, so exists is false; isSymLink still catches it
        // and refuses instead of writing through it.
        if (QFileInfo::exists(s.keyFile) || QFileInfo(s.keyFile).isSymLink())
            throw Refusal(QStringLiteral("the key file %1 exists; it is never overwritten").arg(s.keyFile));
        throw Exception(QStringLiteral("cannot create the key file %1: %2").arg(s.keyFile, file.errorString()));
    }
    const TKeyPair pair = GenerateKeyPair();
    // Only the first 32 bytes of the secret key are stored, and readSecretKey reads them back as
    // the seed from which the whole key is derived again.
    const QByteArray text = KeyFileHeader + '\n' + pair.SecretKey.left(32).toBase64() + '\n';
    if (file.write(text) != text.size() || !file.flush() || ::fsync(file.handle()) != 0) {
        // The reason is taken before close, and the partial file is removed because NewOnly would
        // otherwise refuse the next keygen.
        const QString reason = file.errorString();
        file.close();
        file.remove();
        throw Exception(QStringLiteral("cannot write the key file %1: %2").arg(s.keyFile, reason));
    }
    say(QStringLiteral("Private key written to %1 (mode 0600). Keep it off the workstations.").arg(s.keyFile));
    say(QStringLiteral("Public key, for [Trust] PublicKey in VelkaroVersionControl.ini:"));
    say(QString::fromLatin1(pair.PublicKey.toBase64()));
    return Success;
}

QByteArray secretKeyOf(const Settings& s)
{
    // Without a key file the key is empty, and rows are written and reported as unsigned.
    return s.keyFile.isEmpty() ? QByteArray() : readSecretKey(s.keyFile);
}

int publish(const Settings& s)
{
    // Every check, the key file read and the hashing of the source come before the lock and any
    // change, so a bad request leaves the folder and the row untouched.
    needFolder(s);
    if (s.operands.size() != 1)
        throw UsageError(QStringLiteral("publish takes one PROGRAM file"));
    if (s.version.isEmpty())
        throw UsageError(QStringLiteral("publish needs --version TEXT"));
    if (const QString problem = nameProblem(s.version, QStringLiteral("version text")); !problem.isEmpty())
        throw UsageError(problem);
    const QString source = s.operands[0];
    if (!QFileInfo(source).isFile())
        throw UsageError(QStringLiteral("%1 is not a file").arg(source));
    const QByteArray secretKey = secretKeyOf(s);
    const FileFacts facts = factsOf(source);
    // Refused on the size measured here, before placeProgram compares the copy's hash with these
    // facts.
    if (facts.size == 0)
        throw Refusal(QStringLiteral("%1 is empty; an empty program is never published").arg(source));

    checkTable(s);
    // Held until publish returns, across the copy, the link and the row.
    const FolderLock lock(s);
    placeProgram(s, source, s.version, facts);
    switchLink(s, s.version);
    try {
        const qint64 seq = writeRow(s, s.version, facts, secretKey);
        say(QStringLiteral("Published %1 version %2: %3 bytes, SHA-256 %4, Seq %5%6")
                .arg(s.program, s.version, QString::number(facts.size), facts.sha256, QString::number(seq),
                    secretKey.isEmpty() ? QStringLiteral(", unsigned") : QStringLiteral(", signed")));
    } catch (const Refusal&) {
        // A Refusal from writeRow is passed on unchanged so it keeps its own exit code rather than
        // the retry message below.
        throw;
    } catch (const std::exception& e) {
        // At this point the program and the link are already switched; rerunning works because
        // placeProgram accepts the identical existing copy.
        throw Exception(QStringLiteral("%1 is in place as %2, but the row was not written: %3. Run the same publish "
                                       "again to complete it.")
                            .arg(source, releaseFileName(s, s.version), QString::fromUtf8(e.what())));
    }
    return Success;
}

int rollback(const Settings& s)
{
    needFolder(s);
    if (s.to.isEmpty())
        throw UsageError(QStringLiteral("rollback needs --to VERSION"));
    if (const QString problem = nameProblem(s.to, QStringLiteral("version text")); !problem.isEmpty())
        throw UsageError(problem);
    const QString file = QDir(s.folder).filePath(releaseFileName(s, s.to));
    // A missing release is a Refusal, raised before the lock and before the row is touched.
    if (!QFileInfo(file).isFile())
        throw Refusal(
            QStringLiteral("there is no release %1 in %2 (no %3)").arg(s.to, s.folder, releaseFileName(s, s.to)));
    const QByteArray secretKey = secretKeyOf(s);
    checkTable(s);
    const FolderLock lock(s);
    // The facts are measured under the lock, so they describe the file the link is switched to.
    const FileFacts facts = factsOf(file);
    switchLink(s, s.to);
    const qint64 seq = writeRow(s, s.to, facts, secretKey);
    say(QStringLiteral("Rolled back to %1 version %2: Seq %3%4")
            .arg(s.program, s.to, QString::number(seq),
                secretKey.isEmpty() ? QStringLiteral(", unsigned") : QStringLiteral(", signed")));
    return Success;
}

int list(const Settings& s)
{
    needFolder(s);
    const QString current = currentVersion(s);
    const QString prefix = s.program + u'-';
    say(QStringLiteral("Releases of %1 in %2:").arg(s.program, s.folder));
    const QStringList files
        = QDir(s.folder).entryList({prefix + QStringLiteral("*.exe")}, QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : files) {
        // Same extraction as currentVersion: for "Tool-2.0.exe", mid(5, 12 - 5 - 4) gives "2.0".
        const QString version = name.mid(prefix.size(), name.size() - prefix.size() - 4);
        // Every release is read in full to hash it, so the listing takes time in proportion to the
        // folder's total size.
        const FileFacts facts = factsOf(QDir(s.folder).filePath(name));
        say(QStringLiteral("%1 %2  %3 bytes  sha256 %4")
                .arg(version == current ? QStringLiteral("*") : QStringLiteral(" "), version,
                    QString::number(facts.size), facts.sha256));
    }
    if (files.isEmpty())
        say(QStringLiteral("  (none)"));
    say(QStringLiteral("Current (%1): %2")
            .arg(currentLinkName(s), current.isEmpty() ? QStringLiteral("not a link to a release") : current));
    if (!s.keyFile.isEmpty())
        say(QStringLiteral("Public key: %1").arg(publicKeyOf(readSecretKey(s.keyFile))));
    say(QStringLiteral("Row of %1: %2").arg(Table, describe(readRow(s))));
    return Success;
}

int verify(const Settings& s)
{
    needFolder(s);
    QByteArray publicKey;
    if (!s.keyFile.isEmpty())
        publicKey = readSecretKey(s.keyFile).mid(32);
    const Row row = readRow(s);
    QStringList problems;
    // Problems are collected rather than thrown, so a single run reports every disagreement it can
    // see.
    if (row.rows != 1)
        problems.append(QStringLiteral("%1 holds %2 rows, not one").arg(Table).arg(row.rows));
    if (!row.missingColumns.isEmpty())
        problems.append(QStringLiteral("%1 lacks the columns %2").arg(Table, row.missingColumns.join(u", ")));
    const QString current = currentVersion(s);
    if (current.isEmpty())
        problems.append(QStringLiteral("%1 in the folder is not a link to a release").arg(currentLinkName(s)));
    if (row.present && !current.isEmpty() && current != row.version)
        problems.append(QStringLiteral("the row names version %1 but %2 points at %3")
                            .arg(row.version, currentLinkName(s), releaseFileName(s, current)));
    // The file is hashed and compared only when the row count, the columns and the link already
    // agree, so these checks look at the release that the row names.
    if (row.present && !current.isEmpty() && problems.isEmpty()) {
        const FileFacts facts = factsOf(QDir(s.folder).filePath(releaseFileName(s, current)));
        if (!row.size || *row.size != facts.size)
            problems.append(QStringLiteral("the row's Size %1 is not the program's %2")
                                .arg(row.size ? QString::number(*row.size) : QStringLiteral("NULL"))
                                .arg(facts.size));
        if (row.sha256 != facts.sha256)
            problems.append(QStringLiteral("the row's Sha256 %1 is not the program's %2")
                                .arg(row.sha256.isEmpty() ? QStringLiteral("NULL") : row.sha256, facts.sha256));
        if (!row.seq)
            problems.append(QStringLiteral("the row has no Seq"));
        // The signature is checked only with a key file and with Seq and Size present, since
        // Verify needs both numbers.
        if (!publicKey.isEmpty() && row.seq && row.size) {
            QString why;
            if (row.signature.isEmpty())
                problems.append(QStringLiteral("the row has no Signature"));
            else if (Verify({s.program, row.version, *row.seq, *row.size, row.sha256}, row.signature, publicKey, why)
                != Verdict::Valid)
                problems.append(QStringLiteral("the Signature does not verify: %1").arg(why));
        }
    }
    if (!problems.isEmpty()) {
        print(stderr, QStringLiteral("velkaro-release verify: %1\n").arg(problems.join(QStringLiteral("; "))));
        // Disagreement goes to standard error as one line joined by "; " and returns a distinct
        // code, so monitoring can tell it from a failed run.
        return Disagrees;
    }
    say(QStringLiteral("ok: %1 version %2, Seq %3, %4 bytes, SHA-256 %5%6")
            .arg(s.program, row.version, QString::number(*row.seq), QString::number(*row.size), row.sha256,
                publicKey.isEmpty() ? QStringLiteral(" (signature not checked: no key file)")
                                    : QStringLiteral(", signature valid")));
    return Success;
}

int init(const Settings& s)
{
    // User and host go through sqlText because they are placed into SQL as literals.
    const QString account = QStringLiteral("%1@%2").arg(sqlText(s.clientUser), sqlText(s.clientHost));
    const QString grant = QStringLiteral("GRANT SELECT ON `%1`.`%2` TO %3").arg(s.database, Table, account);
    // Checked before any SQL runs, so a refused request changes nothing in the database.
    if (s.createClient && s.clientPassword.isEmpty())
        throw UsageError(QStringLiteral("--create-client needs --client-password"));
    // CREATE TABLE IF NOT EXISTS and ADD COLUMN IF NOT EXISTS make a second init harmless and
    // extend a table that has only Version.
    execute(s,
        {QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (Version VARCHAR(60)) CHARACTER SET utf8mb3").arg(Table),
            QStringLiteral("ALTER TABLE %1 ADD COLUMN IF NOT EXISTS Size BIGINT NULL, ADD COLUMN IF NOT EXISTS Sha256 "
                           "CHAR(64) NULL, ADD COLUMN IF NOT EXISTS Seq BIGINT NULL, ADD COLUMN IF NOT EXISTS "
                           "Signature VARCHAR(100) NULL")
                .arg(Table)});
    say(QStringLiteral("%1 has the columns Version, Size, Sha256, Seq and Signature.").arg(Table));
    if (s.createClient) {
        execute(s,
            {QStringLiteral("CREATE USER IF NOT EXISTS %1 IDENTIFIED BY %2").arg(account, sqlText(s.clientPassword)),
                grant});
        say(QStringLiteral("Created the client account %1 with SELECT on %2 only.").arg(account, Table));
    } else {
        say(QStringLiteral("The update client's account may only read %1. As an administrator, run:").arg(Table));
        // The password is a placeholder for the administrator to replace; nothing is run in this
        // branch.
        say(QStringLiteral("  CREATE USER IF NOT EXISTS %1 IDENTIFIED BY '<the compiled-in password>';").arg(account));
        say(QStringLiteral("  %1;").arg(grant));
    }
    return Success;
}

} // namespace

int RunReleaseTool(const QStringList& arguments)
{
    // --help anywhere wins before parsing, and goes to standard output with success; an empty
    // command line goes to standard error as a usage error.
    if (arguments.isEmpty() || arguments.contains(QStringLiteral("--help"))) {
        print(arguments.isEmpty() ? stderr : stdout, QString::fromUtf8(UsageText));
        return arguments.isEmpty() ? Usage : Success;
    }
    try {
        const Settings s = parse(arguments);
        // publish is left out because it takes exactly one operand, which publish checks itself.
        const QStringList noOperands = {"keygen", "init", "rollback", "list", "verify"};
        if (noOperands.contains(s.command) && !s.operands.isEmpty())
            throw UsageError(QStringLiteral("%1 takes no arguments, found %2").arg(s.command, s.operands.first()));
        if (s.command == u"keygen")
            return keygen(s);
        if (s.command == u"init")
            return init(s);
        if (s.command == u"publish")
            return publish(s);
        if (s.command == u"rollback")
            return rollback(s);
        if (s.command == u"list")
            return list(s);
        if (s.command == u"verify")
            return verify(s);
        throw UsageError(s.command.isEmpty() ? QStringLiteral("no command given")
                                             : QStringLiteral("unknown command %1").arg(s.command));
    } catch (const UsageError& e) {
        print(stderr, QStringLiteral("velkaro-release: %1 (see --help)\n").arg(e.Message()));
        return Usage;
    } catch (const Refusal& e) {
        print(stderr, QStringLiteral("velkaro-release: %1\n").arg(e.Message()));
        return Refused;
    } catch (const std::exception& e) {
        print(stderr, QStringLiteral("velkaro-release: %1\n").arg(QString::fromUtf8(e.what())));
        return Failed;
    }
}

} // namespace velkaro::release
