#pragma once
// velkaro-release: the one writer of the release folder and of
// tbVersionControl. It publishes a client program (the file first, then the
// link "<name>.exe", then the row, so that a workstation sees either the old
// release whole or the new one), rolls back to an earlier one, lists and
// verifies what is published, makes the signing key and adds the release
// columns to the table. The usage text (--help) is the manual; the exit
// codes are ExitCode below.

#include <QStringList>

namespace velkaro::release {

enum ExitCode : int {
    Success = 0,
    Disagrees = 1, // verify: the row, the folder and the signature do not agree
    Usage = 2, // the command line or the settings file is wrong
    Refused = 3, // the request contradicts what is published, or another run holds the folder
    Failed = 4, // the file system or the database failed; the message says what to do
};

// Runs one command line (without the program name); prints to standard
// output and error; returns the exit code.
int RunReleaseTool(const QStringList& arguments);

} // namespace velkaro::release
