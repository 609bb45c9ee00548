/*
 * Helpers for the tests: a temporary folder set as the executable's folder while it lives,
 * whole-file reading and writing, fixed regional names taken from QLocale, and byte vectors for
 * noise and hex.
 */
#include "support/Fixtures.h"

#include "core/Exceptions.h"

#include <QFile>
#include <QLocale>

namespace velkaro::testing {

TempExeFolder::TempExeFolder()
{
    platform::SetExecutableFolderForTesting(dir_.path());
}

TempExeFolder::~TempExeFolder()
{
    platform::SetExecutableFolderForTesting(QString());
}

void TempExeFolder::Write(const QString& name, const QByteArray& bytes) const
{
    WriteFile(File(name), bytes);
}

QByteArray TempExeFolder::Read(const QString& name) const
{
    QFile f(File(name));
    if (!f.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("test fixture: cannot read ") + f.fileName());
    return f.readAll();
}

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    // A missing or unreadable file gives the bytes <unreadable> instead of raising.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // A short write raises just as a failed open does.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        throw Exception(QStringLiteral("test fixture: cannot write ") + path);
}

bool TempExeFolder::Exists(const QString& name) const
{
    return QFile::exists(File(name));
}

QDate FixedRegionalSettings::ReadSlashedDate(const QString& text) const
{
    return platform::ReadDayMonthYear(text);
}

QString FixedRegionalSettings::LongMonthName(int month) const
{
    const QLocale locale(names_ == Names::Thai ? QLocale::Thai : QLocale::English);
    return locale.standaloneMonthName(month, QLocale::LongFormat);
}

QString FixedRegionalSettings::ShortDayName(const QDate& date) const
{
    const QLocale locale(names_ == Names::Thai ? QLocale::Thai : QLocale::English);
    return locale.dayName(date.dayOfWeek(), QLocale::ShortFormat);
}

QByteArray NoiseBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = seed;
    // Xorshift with shifts 13, 17 and 5; each byte is the top 8 bits of the next state, so the
    // same size and seed always give the same bytes.
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x >> 24);
    }
    return bytes;
}

QByteArray Hex(const char* spacedHex)
{
    // Spaces are dropped first, so "0a 1b" and "0a1b" give the same two bytes.
    return QByteArray::fromHex(QByteArray(spacedHex).replace(' ', ""));
}

QString ToHex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}

} // namespace velkaro::testing
