#pragma once
// The application server's settings: an INI file and the command line, the
// command line winning. The file (deploy/VelkaroAppServer.ini is a sample):
//
//   [Server]
//   Listen=0.0.0.0        IPv4 address or host name to listen on
//   Port=216              1 to 65535 (0: any free port, for tests)
//   MaxConnections=10000  links open at a time; more are refused as busy
//   LoopThreads=2         event-loop threads serving the links
//   IdleTimeout=900       seconds without a request before a link is closed
//   RequestTimeout=30     seconds a request may take from its first byte to its last
//   SendTimeout=60        seconds a reply may move no byte before the link is cut
//   MinSendRate=1024      bytes a second a reply must move over each window (0: none)
//   SendRateWindow=30     seconds of that window
//   MaxObjectsPerLink=16  objects one link may hold
//   MaxRequestsPerSecond=50  requests one link may make in a second
//   StopTimeout=10        seconds replies being sent get to finish when stopping
//   [Release]
//   Folder=/srv/velkaro/release   the programs, "<name>.exe"; relative to the file's folder
//   [Log]
//   Level=requests        errors, connections or requests
//   LinesPerSecond=20     log lines of one link in a second; the rest are counted
//
// The file is read by core/IniFile, with the rules of every INI file of ours:
// UTF-8 of at most 64 KiB, names not case-sensitive, ";" and "#" comment
// lines, a section may come again but a key only once. Anything else (an
// unknown section or key, a value out of range, a key given twice) is an
// error that names the file and the line.

#include "appserver/AppServer.h"

#include <QString>
#include <QStringList>

namespace velkaro {

struct TCommandLine {
    enum class Action { Serve, Help, Version };
    Action action = Action::Serve;
    TAppServerSettings settings;
};

// Reads the command line (without the program name) and the file it names
// with --config. Raises Exception with a text for the administrator.
TCommandLine ParseCommandLine(const QStringList& arguments);

// Applies the settings of an INI file; a file with a mistake changes none.
void ReadSettingsFile(const QString& path, TAppServerSettings& settings);

// The text of --help.
QString UsageText();

} // namespace velkaro
