/*
 * Rewrites statement text for MySQL in one left-to-right pass. Each step finds where the construct
 * at the current position ends, and strings, back-quoted names and comments are copied whole, so
 * quote or dash characters inside them are never rewritten. Closed double-quoted names become
 * back-quoted ones, and qualifying -- comments become block comments. UniSqlFinalText joins the
 * lines and trims the tail before the rewrite.
 */
#include "mysql/components/UniSqlText.h"

namespace velkaro {

namespace {

bool IsLineEnd(QChar c)
{
    return c == u'\n' || c == u'\r';
}

// The index just past a quoted token that starts at From (the opening
// quote), or the end of the text when it is not closed (Closed false). A
// doubled quote stays inside; with Backslash, a backslash takes the next
// character with it.
qsizetype QuotedEnd(const QString& s, qsizetype from, QChar quote, bool backslash, bool* closed = nullptr)
{
    qsizetype i = from + 1;
    while (i < s.size()) {
        // A backslash skips itself and the next character; at the very end this steps past the
        // text, and the quote then counts as not closed.
        if (backslash && s[i] == u'\\') {
            i += 2;
            continue;
        }
        if (s[i] == quote) {
            if (i + 1 < s.size() && s[i + 1] == quote) {
                i += 2;
                continue;
            }
            if (closed)
                *closed = true;
            return i + 1;
        }
        ++i;
    }
    if (closed)
        *closed = false;
    return s.size();
}

qsizetype LineEnd(const QString& s, qsizetype from)
{
    qsizetype i = from;
    while (i < s.size() && !IsLineEnd(s[i]))
        ++i;
    return i;
}

} // namespace

QString UniSqlRewrite(const QString& s)
{
    QString out;
    out.reserve(s.size() + 8);
    qsizetype i = 0;
    while (i < s.size()) {
        const QChar c = s[i];
        qsizetype end = i + 1;
        if (c == u'\'') {
            end = QuotedEnd(s, i, c, true);
        } else if (c == u'`') {
            end = QuotedEnd(s, i, c, false);
        } else if (c == u'"') {
            bool closed = false;
            end = QuotedEnd(s, i, c, false, &closed);
            if (closed) {
                // Strips both quotes: "a""b" gives a""b, then a"b, and is written out as `a"b`.
                QString name = s.mid(i + 1, end - i - 2);
                name.replace(QStringLiteral("\"\""), QStringLiteral("\""));
                name.replace(QStringLiteral("`"), QStringLiteral("``"));
                out += u'`' + name + u'`';
                i = end;
                continue;
            }
        } else if (c == u'/' && i + 1 < s.size() && s[i + 1] == u'*') {
            const qsizetype close = s.indexOf(QStringLiteral("*/"), i + 2);
            end = close < 0 ? s.size() : close + 2;
        } else if (c == u'#') {
            end = LineEnd(s, i);
        } else if (c == u'-' && i + 1 < s.size() && s[i + 1] == u'-'
            && (i + 2 == s.size() || s[i + 2].unicode() <= 32)) {
            end = LineEnd(s, i);
            const QString body = s.mid(i + 2, end - i - 2);
            if (!body.contains(QStringLiteral("*/"))) {
                out += QStringLiteral("/*") + body + QStringLiteral("*/");
                i = end;
                continue;
            }
        }
        // Any other character copies one character at a time; an unclosed double quote copies
        // everything to the end.
        out += QStringView(s).sliced(i, end - i);
        i = end;
    }
    return out;
}

QString UniSqlFinalText(const QStringList& sql)
{
    QString text;
    for (const QString& line : sql)
        text += line + QStringLiteral("\r\n");
    qsizetype n = text.size();
    // Example: the lines SELECT 1 and an empty line give SELECT 1, with both trailing \r\n pairs
    // removed; line breaks between lines stay.
    while (n > 0 && text[n - 1].unicode() <= 32)
        --n;
    text.truncate(n);
    return UniSqlRewrite(text);
}

} // namespace velkaro
