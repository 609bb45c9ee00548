#pragma once
// The INI files our programs and tools read (the update client's deployment
// file, the release tool's settings): one reader for the text and its lines,
// one checker of names against a program's schema, so that every program
// reports a faulty file the same way. Each program keeps its own schema and
// the values' meaning.
//
// The text: UTF-8 (a leading byte-order mark is skipped) of at most 64 KiB,
// without control characters other than tabs. Blank lines and lines starting
// with ";" or "#" are ignored; blanks around names and values are dropped.
// "[Section]" starts a section; every other line is "Key=Value" inside one.
// Section and key names compare without regard to case. A section may appear
// more than once; each key may be given once.
//
// Every error is an Exception whose text names the file and line, and the
// section and key where there is one:
//   "<file>, line 2: unknown key Active in section [cdsAnyPropose]; ..."
// Texts from the file are shortened in messages.

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace velkaro {

struct TIniLine {
    int Number = 0; // from 1
    bool IsSection = false;
    QString Section; // the section line's name, or the section a key stands in (as written)
    QString Key;
    QString Value;
};

namespace ini {

inline constexpr qint64 MaxFileSize = 64 * 1024;

// The section and key lines of the file at Path. A file that is not a
// regular file (or a link to one) raises EFOpenError "Cannot open file ...";
// Kind names the file in the size error ("a deployment file").
std::vector<TIniLine> ReadLines(const QString& path, const QString& kind);

[[noreturn]] void Fail(const QString& path, int line, const QString& what);
QString Shortened(const QString& text);
bool SameName(const QString& a, const QString& b);

} // namespace ini

// A key a program takes. Excludes names a key of the same section that may
// not be given with this one.
struct TIniKey {
    QString Section;
    QString Key;
    QString Excludes;
};

// A checked setting, with the schema's spelling of its names.
struct TIniSetting {
    QString Section;
    QString Key;
    QString Value;
    int Line = 0;
};

class TIniSchema {
public:
    // NoKeysHint says, with %1 for the section, why a section the program
    // knows takes no key ("[%1] has no deployment settings").
    TIniSchema(std::vector<TIniKey> keys, QString noKeysHint);

    // Finds a section by its written name: the schema's spelling, or an empty
    // text after which Check reports UnknownSection (with %1 for the name).
    using SectionFinder = std::function<QString(const QString& written)>;

    // Why a value does not suit its key, or an empty text; reported as
    // "invalid value "<value>" for key <key> in section [<section>]: <why>".
    using ValueCheck = std::function<QString(const TIniSetting&)>;

    // The file's settings, checked against the schema line by line: every
    // section known, every key known in its section, given once, without the
    // key it excludes, with a value that passes CheckValue (when given).
    std::vector<TIniSetting> Check(
        const QString& path, const std::vector<TIniLine>& lines, const ValueCheck& checkValue = {}) const;
    std::vector<TIniSetting> Check(const QString& path, const std::vector<TIniLine>& lines,
        const SectionFinder& findSection, const QString& unknownSection, const ValueCheck& checkValue = {}) const;

    // Sections of the schema, in their order.
    QStringList Sections() const;
    QStringList KeysOf(const QString& section) const;

private:
    const TIniKey* find(const QString& section, const QString& key) const;
    std::vector<TIniKey> keys_;
    QString noKeysHint_;
};

} // namespace velkaro
