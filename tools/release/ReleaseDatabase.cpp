/*
 * Reads, checks and replaces the single release row of the table named by Table, through a
 * Database object that bundles a MySQL provider, a connection and one query. Each exported
 * function builds its own Database from the Settings, so every call runs in a separate session,
 * and the destructor rolls back whatever that session left uncommitted. writeRow is the only
 * writer: it starts a transaction, reads the row with FOR UPDATE, derives the next Seq, optionally
 * signs the new facts, then deletes and inserts before committing. sqlText quotes every text value
 * put into those statements.
 */
#include "release/ReleaseTool_p.h"

#include "core/ReleaseManifest.h"
#include "data/Field.h"
#include "mysql/components/MySQLUniProvider.h"
#include "mysql/components/UniConnection.h"
#include "mysql/components/UniQuery.h"

namespace velkaro::release::detail {

QString sqlText(const QString& text)
{
    // Versions and names hold no quote or backslash (nameProblem); account
    // names and passwords of init may.
    QString quoted = text;
    // Neither replacement adds the other's character, so their order does not matter; a'b\c
    // becomes 'a''b\\c'.
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    quoted.replace(u'\'', QStringLiteral("''"));
    return u'\'' + quoted + u'\'';
}

namespace {

class Database {
public:
    // Only configures the objects; no statement is sent here.
    explicit Database(const Settings& s)
    {
        provider_.SetName(QStringLiteral("MySQLUniProvider1"));
        connection_.SetProviderName(QStringLiteral("MySQL"));
        connection_.SetServer(s.server);
        connection_.SetPort(s.port);
        connection_.SetDatabase(s.database);
        connection_.SetUsername(s.username);
        connection_.SetPassword(s.password);
        connection_.SetSpecificOptions({QStringLiteral("MySQL.UseUnicode=True")});
        query_.SetConnection(&connection_);
    }
    // When writeRow throws, for instance with Refusal after Read(true), this rollback undoes the
    // transaction and releases its lock; errors are swallowed because a destructor must not throw.
    ~Database()
    {
        try {
            if (connection_.Connected()) {
                connection_.Rollback();
                connection_.Disconnect();
            }
        } catch (const std::exception&) {
            // The session ends with the process either way.
        }
    }

    void Execute(const QString& sql)
    {
        // Closing first drops any previous result before the SQL text is replaced.
        query_.Close();
        query_.SQL() = {sql};
        query_.Execute();
    }

    Row Read(bool forUpdate)
    {
        query_.Close();
        // Run inside writeRow's transaction, FOR UPDATE holds the row until Commit or Rollback.
        query_.SQL()
            = {QStringLiteral("SELECT * FROM %1%2").arg(Table, forUpdate ? QStringLiteral(" FOR UPDATE") : QString())};
        query_.Open();
        Row row;
        row.rows = query_.RecordCount();
        // Checked from the field list, so missing columns are reported even when the table has no
        // row.
        for (const char* column : {"Size", "Sha256", "Seq", "Signature"}) {
            if (query_.FindField(QLatin1String(column)) == nullptr)
                row.missingColumns.append(QLatin1String(column));
        }
        query_.First();
        // Only the first row's values are taken; rows still counts them all.
        if (!query_.Eof()) {
            row.present = true;
            const auto text = [this](const char* name, bool* null = nullptr) {
                TField* field = query_.FindField(QLatin1String(name));
                // The caller's null flag is set when the column is absent as well as when it is
                // NULL; the value is trimmed.
                if (null != nullptr)
                    *null = field == nullptr || field->IsNull();
                return field == nullptr || field->IsNull() ? QString() : field->AsString().trimmed();
            };
            const auto number = [&text](const char* name) -> std::optional<qint64> {
                bool null = true;
                const QString value = text(name, &null);
                bool ok = false;
                const qint64 n = value.toLongLong(&ok);
                // Returns nullopt for NULL or for non-integer text, so "12a" gives nullopt while "
                // 12 " gives 12 after trimming.
                if (null || !ok)
                    return std::nullopt;
                return n;
            };
            TField* version = query_.FindField(QStringLiteral("Version"));
            // Version is left untrimmed, and NULL is kept apart from an empty string.
            row.versionNull = version == nullptr || version->IsNull();
            row.version = row.versionNull ? QString() : version->AsString();
            row.size = number("Size");
            row.sha256 = text("Sha256");
            row.seq = number("Seq");
            row.signature = text("Signature");
        }
        query_.Close();
        return row;
    }

    TUniConnection& Connection() { return connection_; }

private:
    TMySQLUniProvider provider_;
    TUniConnection connection_;
    TUniQuery query_;
};

} // namespace

Row readRow(const Settings& s)
{
    Database db(s);
    return db.Read(false);
}

void execute(const Settings& s, const QStringList& statements)
{
    Database db(s);
    for (const QString& sql : statements)
        db.Execute(sql);
}

QString describe(const Row& row)
{
    if (!row.present)
        return QStringLiteral("(no row)");
    return QStringLiteral("Version=%1 Seq=%2 Size=%3 Sha256=%4 Signature=%5")
        .arg(row.versionNull ? QStringLiteral("NULL") : row.version,
            row.seq ? QString::number(*row.seq) : QStringLiteral("NULL"),
            row.size ? QString::number(*row.size) : QStringLiteral("NULL"),
            row.sha256.isEmpty() ? QStringLiteral("NULL") : row.sha256,
            row.signature.isEmpty() ? QStringLiteral("none") : QStringLiteral("yes"));
}

// The highest Seq so far is read under a lock, the table emptied and the row
// inserted, so that a reader sees the old row or the new one and never an
// empty table.
qint64 writeRow(const Settings& s, const QString& version, const FileFacts& facts, const QByteArray& secretKey)
{
    Database db(s);
    db.Connection().StartTransaction();
    const Row before = db.Read(true);
    if (!before.missingColumns.isEmpty())
        throw Refusal(QStringLiteral("%1 lacks the columns %2: run velkaro-release init first")
                          .arg(Table, before.missingColumns.join(u", ")));
    // No row or a NULL Seq gives 1; a stored Seq of 7 gives 8.
    const qint64 seq = before.seq.value_or(0) + 1;
    QString signature = QStringLiteral("NULL");
    // Without a key the Signature column gets the SQL literal NULL; with one, the signature covers
    // program, version, seq, size and SHA-256.
    if (!secretKey.isEmpty())
        signature = sqlText(Sign({s.program, version, seq, facts.size, facts.sha256}, secretKey));
    // Delete and insert share one transaction, so readers never see the table empty.
    db.Execute(QStringLiteral("DELETE FROM %1").arg(Table));
    db.Execute(QStringLiteral("INSERT INTO %1 (Version, Size, Sha256, Seq, Signature) VALUES (%2, %3, %4, %5, %6)")
                   .arg(Table, sqlText(version), QString::number(facts.size), sqlText(facts.sha256),
                       QString::number(seq), signature));
    db.Connection().Commit();
    return seq;
}

void checkTable(const Settings& s)
{
    // Reads without a lock, only to confirm that the columns exist.
    Database db(s);
    const Row row = db.Read(false);
    if (!row.missingColumns.isEmpty())
        throw Refusal(QStringLiteral("%1 lacks the columns %2: run velkaro-release init first; nothing was changed")
                          .arg(Table, row.missingColumns.join(u", ")));
}

} // namespace velkaro::release::detail
