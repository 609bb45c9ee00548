#pragma once
// A folder with the update client (the real program), its Config.cds and its
// deployment file, for the end-to-end tests.

#include "data/ClientDataSet.h"
#include "data/Field.h"
#include "support/Fixtures.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <stdexcept>

namespace velkaro::testing {

inline constexpr int Patience = 60000;
inline const QString Updater = QStringLiteral(VELKARO_UPDATER_PROGRAM);

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A folder with the update client, its Config.cds and its deployment file.
class UpdaterFolder {
public:
    // Deployment: more lines for the deployment file (a section may come
    // again).
    UpdaterFolder(
        quint16 databasePort, quint16 appServerPort, const QList<QStringList>& rows, const QByteArray& deployment = {})
    {
        if (!QFile::copy(Updater, Path(QStringLiteral("VelkaroVersionControl"))))
            throw std::runtime_error("cannot copy the update client");
        WriteConfigFile(Path(QStringLiteral("Config.cds")), rows);
        QFile ini(Path(QStringLiteral("VelkaroVersionControl.ini")));
        if (!ini.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the deployment file");
        ini.write(
            QStringLiteral("[uniConnDataCenter]\nServer=127.0.0.1\nPort=%1\n\n[Socket1]\nAddress=127.0.0.1\nPort=%2\n")
                .arg(QString::number(databasePort), QString::number(appServerPort))
                .toUtf8()
            + deployment);
    }

    QString Path(const QString& name) const { return dir_.path() + u'/' + name; }

    // The configuration value of Section/Key, "" when there is no such row.
    QString ConfigValue(const QString& section, const QString& key) const
    {
        TClientDataSet table;
        table.LoadFromFile(Path(QStringLiteral("Config.cds")));
        for (table.First(); !table.Eof(); table.Next()) {
            if (table.FieldByName(QStringLiteral("Section"))->AsString() == section
                && table.FieldByName(QStringLiteral("Key"))->AsString() == key)
                return table.FieldByName(QStringLiteral("Value"))->AsString();
        }
        return {};
    }

    // The lines the sample client wrote when it started ("<version> <pid>").
    QStringList Started(int atLeast = 0) const
    {
        QStringList lines;
        for (int waited = 0; waited < Patience; waited += 50) {
            lines = QString::fromUtf8(readFile(Path(QStringLiteral("started.txt")))).split(u'\n', Qt::SkipEmptyParts);
            if (lines.size() >= atLeast)
                break;
            QThread::msleep(50);
        }
        return lines;
    }

    struct Run {
        bool ended = false; // by itself, rather than stopped by the test
        int exitCode = -1;
        QString errors; // its standard error
    };

    // Runs the update client. With Until, it is stopped once its standard
    // error holds that text: a failed cycle leaves the window open.
    Run RunUpdater(const QString& until = {}) const
    {
        QProcess updater;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("VELKARO_SAMPLE_CLIENT_MARKER"), Path(QStringLiteral("started.txt")));
        updater.setProcessEnvironment(environment);
        updater.setReadChannel(QProcess::StandardError);
        updater.start(Path(QStringLiteral("VelkaroVersionControl")), {});
        Run run;
        QByteArray errors;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < Patience) {
            if (updater.waitForFinished(50)) {
                run.ended = true;
                break;
            }
            errors += updater.readAllStandardError();
            if (!until.isEmpty() && QString::fromUtf8(errors).contains(until))
                break;
        }
        if (!run.ended) {
            updater.kill();
            updater.waitForFinished(Patience);
        }
        errors += updater.readAllStandardError();
        run.exitCode = run.ended ? updater.exitCode() : -1;
        run.errors = QString::fromUtf8(errors);
        return run;
    }

private:
    QTemporaryDir dir_;
};

} // namespace velkaro::testing
