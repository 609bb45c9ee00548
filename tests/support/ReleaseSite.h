#pragma once
// A release site for the tests of velkaro-release and of trusted updates: a
// database of its own on the test MariaDB (dropped at the end) holding
// tbVersionControl with the row "1.0.0", as a site has it before its first
// release, a release folder, a settings file for the tool and a place for
// its key. Run starts the real velkaro-release program.

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace velkaro::testing {

class ReleaseSite {
public:
    // Tool: the velkaro-release program.
    explicit ReleaseSite(QString tool);
    ~ReleaseSite();
    ReleaseSite(const ReleaseSite&) = delete;
    ReleaseSite& operator=(const ReleaseSite&) = delete;

    QString Database() const { return database_; }
    QString Folder() const { return dir_.path() + QStringLiteral("/release"); }
    QString Settings() const { return dir_.path() + QStringLiteral("/release.ini"); }
    QString KeyFile() const { return dir_.path() + QStringLiteral("/release.key"); }
    QString Path(const QString& name) const { return dir_.path() + u'/' + name; }

    struct Result {
        int exitCode = -1; // -1: did not end in time, or crashed
        QString out;
        QString err;
    };
    // Runs the tool with the site's settings file first. DatabasePort, when
    // not 0, replaces the database's port; Limit, when not empty, is a bash
    // command run before the tool (such as "ulimit -f 64").
    Result Run(const QStringList& arguments, quint16 databasePort = 0, const QString& limit = {}) const;

    // keygen, then init: the public key in base64.
    QString KeygenAndInit() const;

    // A statement on the site's database.
    void Execute(const QString& sql) const;
    // The rows of tbVersionControl: Version, Size, Sha256, Seq, Signature
    // ("NULL" for a null value, "" for a missing column).
    QList<QStringList> Rows() const;
    // The folder's entries (hidden ones too), sorted, links as "name -> target".
    QStringList FolderEntries() const;

    const QString& Tool() const { return tool_; }

private:
    QString tool_;
    QString database_;
    QTemporaryDir dir_;
};

} // namespace velkaro::testing
