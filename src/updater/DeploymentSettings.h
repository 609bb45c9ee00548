#pragma once
// The deployment file beside the update client, "VelkaroVersionControl.ini":
// what a site deploys, which is the connection settings of the window's two
// links, the release key and the start check, nothing else. One section per
// component or concern, one key per setting:
//
//   [uniConnDataCenter]
//   Server=db.example.org
//   Port=3306
//
//   [Socket1]
//   Host=appserver.example.org
//
// The settings a file may give, and the values each takes:
//
//   [uniConnDataCenter]
//     Server          host name or address: not empty, no blanks, at most
//                     255 characters
//     Port            whole number from 1 to 65535
//     Database        any text, may be empty
//     Username        any text, may be empty
//     Password        any text, may be empty
//     ProviderName    not empty
//     SpecificOptions provider options separated by ";", each
//                     "Prefix.Name=Value" ("MySQL.UseUnicode=True"); they
//                     replace the compiled-in options; empty for none
//   [Socket1]
//     Host            as Server; setting it empties Address
//     Address         dotted IPv4 address (four numbers 0 to 255); setting
//                     it empties Host
//     Port            whole number from 1 to 65535
//     ServerName      not empty
//     ConnectTimeout  0 to 3600 (default 15): seconds a connect may take;
//                     0 leaves it to the system
//   [Trust]
//     PublicKey       the release key in base64 (32 bytes): turns on the
//                     check of signed releases (docs/release-signature.md)
//   [Update]
//     StartCheckSeconds  0 to 3600 (default 0): how long the window watches
//                     a newly installed program after starting it
//
// The text and its lines follow our INI reader (core/IniFile.h); each
// setting may be given once, and Host and Address exclude each other.
//
// Anything else stops the program: an unknown section or key, a value the
// setting cannot take, a malformed line or file. The error (Exception)
// names the file and line, and the section and key where there is one:
//   "<file>, line 2: unknown key Active in section [cdsAnyPropose]; ..."
// Texts from the file are shortened in messages.

#include <QByteArray>
#include <QObject>
#include <QString>

namespace velkaro {

// The update client's own settings of the file.
struct TDeploymentSettings {
    QByteArray TrustedKey; // empty: trust is off
    int StartCheckSeconds = 0;
};

// Applies the file at Path to the components owned by Owner (looked up by
// name, as FindComponent does) through their published properties. A
// missing file changes nothing; anything at Path that is not a regular file
// (or a link to one) raises EFOpenError "Cannot open file ...". The whole
// file is checked before the first setting is written, so a faulty file
// changes nothing. Returns the settings of [Trust] and [Update].
TDeploymentSettings ApplyDeploymentSettings(QObject* owner, const QString& path);

} // namespace velkaro
