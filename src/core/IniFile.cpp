/*
 * Reads an INI file into lines and checks them against a program's schema. ReadLines opens the
 * file and bounds its size, decodes each line as UTF-8, rejects control characters, skips blanks
 * and comments, and records section and key lines, each key with the section it stands in as
 * written. TIniSchema::Check then walks those lines in order, maps written section names to the
 * schema's spelling, and rejects unknown sections and keys, repeated keys and excluded pairs, and
 * runs an optional value check. Every fault throws, through ini::Fail or as EFOpenError, so
 * reading stops at the first one.
 */
#include "core/IniFile.h"

#include "core/Exceptions.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace velkaro {

namespace {

// Texts from the file are shown at most this long in messages.
constexpr qsizetype MaxQuoted = 60;

} // namespace

namespace ini {

QString Shortened(const QString& text)
{
    // Example: a 100-character text becomes its first 60 characters plus "...", 63 in all; a text
    // of 60 or fewer stays whole.
    return text.size() <= MaxQuoted ? text : text.left(MaxQuoted) + QStringLiteral("...");
}

void Fail(const QString& path, int line, const QString& what)
{
    // Messages read "<path>, line N: <what>"; Fail never returns, so the code after a failed test
    // in its callers can assume the test passed.
    throw Exception(QStringLiteral("%1, line %2: %3").arg(path, QString::number(line), what));
}

bool SameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

std::vector<TIniLine> ReadLines(const QString& path, const QString& kind)
{
    const QFileInfo info(path);
    if (!info.isFile()) {
        // isFile follows links, so a link to a regular file passes; a link to nothing is neither a
        // folder nor existing, hence the last reason.
        const QString reason = info.isDir() ? QStringLiteral("Is a directory")
            : info.exists()                 ? QStringLiteral("Not a regular file")
                                            : QStringLiteral("No such file or directory"); // a link to nothing
        throw EFOpenError(QString::fromLatin1(msg::FOpenError).arg(path, reason));
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EFOpenError(QString::fromLatin1(msg::FOpenError).arg(path, file.errorString()));
    // Reading one byte past the limit tells a file of exactly 65536 bytes from a larger one
    // without reading all of a large file.
    QByteArray bytes = file.read(MaxFileSize + 1);
    if (file.error() != QFileDevice::NoError)
        throw EFOpenError(QString::fromLatin1(msg::FOpenError).arg(path, file.errorString()));
    if (bytes.size() > MaxFileSize)
        throw Exception(QStringLiteral("%1: %2 holds at most %3 bytes; this one is larger")
                            .arg(path, kind, QString::number(MaxFileSize)));
    // The byte-order mark is dropped before splitting, so it does not become part of the first
    // line.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);

    std::vector<TIniLine> lines;
    QString section;
    bool inSection = false;
    // Splitting on '\n' alone leaves '\r' at the end of each line of a CRLF file, which is chopped
    // below; a final newline yields an empty last line, skipped as blank.
    const QList<QByteArray> raw = bytes.split('\n');
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const int lineNo = int(i) + 1;
        // Each line gets its own stateless decoder, so a broken UTF-8 sequence is reported on the
        // line that holds it.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(raw[i]);
        if (decoder.hasError())
            Fail(path, lineNo, QStringLiteral("not UTF-8 text"));
        if (text.endsWith(u'\r'))
            text.chop(1);
        for (const QChar c : text) {
            // Tabs are the only control character allowed; a NUL, for example, is reported as
            // "U+0000".
            if ((c < u' ' && c != u'\t') || c == QChar(0x7F))
                Fail(path, lineNo,
                    QStringLiteral("control character U+%1 in the line")
                        .arg(QString::number(c.unicode(), 16).toUpper().rightJustified(4, u'0')));
        }
        // The control check runs before trimming, so characters such as form feeds are caught even
        // in leading or trailing blanks.
        const QString line = text.trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[')) {
            // size() < 2 covers a lone "[", which both starts and ends with a bracket.
            if (!line.endsWith(u']') || line.size() < 2)
                Fail(path, lineNo, QStringLiteral("malformed section line \"%1\"").arg(Shortened(line)));
            // The name is trimmed inside the brackets, so "[ Main ]" names Main; "[]" gives an
            // empty name, which Check reports as an unknown section.
            section = line.mid(1, line.size() - 2).trimmed();
            inSection = true;
            lines.push_back({lineNo, true, section, {}, {}});
            continue;
        }
        // Only the first '=' splits the line, so "a=b=c" gives key a and value "b=c".
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            Fail(path, lineNo, QStringLiteral("expected key=value, found \"%1\"").arg(Shortened(line)));
        const QString key = line.left(eq).trimmed();
        if (!inSection)
            Fail(path, lineNo, QStringLiteral("key %1 stands before any [section]").arg(Shortened(key)));
        lines.push_back({lineNo, false, section, key, line.mid(eq + 1).trimmed()});
    }
    return lines;
}

} // namespace ini

TIniSchema::TIniSchema(std::vector<TIniKey> keys, QString noKeysHint)
    : keys_(std::move(keys))
    , noKeysHint_(std::move(noKeysHint))
{
}

QStringList TIniSchema::Sections() const
{
    QStringList sections;
    for (const TIniKey& k : keys_) {
        // Sections are listed in the order of their first key, each spelling once.
        if (!sections.contains(k.Section))
            sections.append(k.Section);
    }
    return sections;
}

QStringList TIniSchema::KeysOf(const QString& section) const
{
    QStringList keys;
    for (const TIniKey& k : keys_) {
        if (ini::SameName(section, k.Section))
            keys.append(k.Key);
    }
    return keys;
}

const TIniKey* TIniSchema::find(const QString& section, const QString& key) const
{
    for (const TIniKey& k : keys_) {
        // A linear search; the first key matching both names without regard to case is returned.
        if (ini::SameName(section, k.Section) && ini::SameName(key, k.Key))
            return &k;
    }
    return nullptr;
}

std::vector<TIniSetting> TIniSchema::Check(
    const QString& path, const std::vector<TIniLine>& lines, const ValueCheck& checkValue) const
{
    const QStringList sections = Sections();
    // Returns the schema's spelling of a written name, or an empty text when no section matches.
    const auto findSection = [&sections](const QString& written) {
        for (const QString& s : sections) {
            if (ini::SameName(written, s))
                return s;
        }
        return QString();
    };
    QStringList bracketed;
    for (const QString& s : sections)
        bracketed.append(u'[' + s + u']');
    // The message leaves %1 open for the other Check to fill with the written name, giving for
    // example "unknown section [%1]; the file takes [A], [B]".
    return Check(path, lines, findSection,
        QStringLiteral("unknown section [%1]; the file takes ") + bracketed.join(QStringLiteral(", ")), checkValue);
}

std::vector<TIniSetting> TIniSchema::Check(const QString& path, const std::vector<TIniLine>& lines,
    const SectionFinder& findSection, const QString& unknownSection, const ValueCheck& checkValue) const
{
    std::vector<TIniSetting> settings;
    QString section;
    for (const TIniLine& line : lines) {
        if (line.IsSection) {
            // An empty name skips the finder and is reported as unknown.
            section = line.Section.isEmpty() ? QString() : findSection(line.Section);
            if (section.isEmpty())
                ini::Fail(path, line.Number, unknownSection.arg(ini::Shortened(line.Section)));
            continue;
        }
        // section holds the schema's spelling, so the key is looked up the same way whatever case
        // the file uses.
        const TIniKey* key = find(section, line.Key);
        if (key == nullptr) {
            const QStringList keys = KeysOf(section);
            // A section the schema knows but that has no keys gets noKeysHint_; otherwise the
            // section's keys are listed.
            const QString hint = keys.isEmpty() ? noKeysHint_.arg(section)
                                                : QStringLiteral("[%1] takes %2").arg(section, keys.join(u", "));
            ini::Fail(path, line.Number,
                QStringLiteral("unknown key %1 in section [%2]; %3").arg(ini::Shortened(line.Key), section, hint));
        }
        for (const TIniSetting& earlier : settings) {
            // Earlier settings hold schema spellings, so exact comparison catches a key repeated
            // across [Main] and a later [main].
            if (earlier.Section != section)
                continue;
            if (earlier.Key == key->Key)
                ini::Fail(path, line.Number,
                    QStringLiteral("key %1 in section [%2] was already set on line %3")
                        .arg(key->Key, section, QString::number(earlier.Line)));
            // Only the current key's Excludes is compared with earlier settings, so a pair is
            // caught when the key that names the other comes second.
            if (!key->Excludes.isEmpty() && ini::SameName(earlier.Key, key->Excludes))
                ini::Fail(path, line.Number,
                    QStringLiteral("key %1 in section [%2]: %3 was set on line %4; give one of the two")
                        .arg(key->Key, section, earlier.Key, QString::number(earlier.Line)));
        }
        TIniSetting setting {section, key->Key, line.Value, line.Number};
        if (checkValue) {
            // The check receives the schema's spellings, and a non-empty reason stops the whole
            // check at this line.
            if (const QString why = checkValue(setting); !why.isEmpty())
                ini::Fail(path, line.Number,
                    QStringLiteral("invalid value \"%1\" for key %2 in section [%3]: %4")
                        .arg(ini::Shortened(line.Value), key->Key, section, why));
        }
        settings.push_back(std::move(setting));
    }
    return settings;
}

} // namespace velkaro
