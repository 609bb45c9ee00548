/*
 * Finds the file name in a LOAD DATA ... LOCAL INFILE statement with a small forward-only reader
 * over the statement bytes. The reader's position advances only when a keyword matches, so
 * optional keywords can be tried and skipped. The literal is read twice, with and without
 * backslash escapes, and each distinct complete reading is returned. A break in the keyword
 * sequence returns an empty list.
 */
#include "mysql/messages/MySqlLoadData.h"

namespace velkaro {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

class StatementWords {
public:
    explicit StatementWords(QByteArrayView text)
        : text_(text)
    {
    }
    void SkipBlanks()
    {
        while (pos_ < text_.size() && isSpace(text_[pos_]))
            ++pos_;
    }
    // The next word, when it is Word (any case) and followed by a blank.
    bool Take(QByteArrayView word)
    {
        SkipBlanks();
        // The word must be followed by a blank, so a keyword at the very end of the text, or one
        // glued to the next token, does not match; on failure the position stays where it was.
        const qsizetype end = pos_ + word.size();
        if (end >= text_.size() || !isSpace(text_[end]))
            return false;
        if (QByteArrayView(text_.sliced(pos_, word.size())).compare(word, Qt::CaseInsensitive) != 0)
            return false;
        pos_ = end;
        return true;
    }
    // A quoted literal, read with and without backslash escapes.
    bool Literal(QList<QByteArray>& readings)
    {
        SkipBlanks();
        if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"'))
            return false;
        const char quote = text_[pos_];
        QByteArray escaped;
        QByteArray plain;
        bool escapedDone = false;
        bool plainDone = false;
        // Without escapes: up to the first single quote that is not doubled.
        for (qsizetype i = pos_ + 1; i < text_.size(); ++i) {
            if (text_[i] == quote) {
                if (i + 1 < text_.size() && text_[i + 1] == quote) {
                    plain.append(quote);
                    ++i;
                    continue;
                }
                plainDone = true;
                break;
            }
            plain.append(text_[i]);
        }
        // In the escape reading, \0, \b, \n, \r, \t and \Z become control bytes, \% and \_ keep
        // their backslash, and any other escaped character stands for itself.
        for (qsizetype i = pos_ + 1; i < text_.size(); ++i) {
            const char c = text_[i];
            if (c == '\\' && i + 1 < text_.size()) {
                const char n = text_[++i];
                switch (n) {
                case '0':
                    escaped.append('\0');
                    break;
                case 'b':
                    escaped.append('\b');
                    break;
                case 'n':
                    escaped.append('\n');
                    break;
                case 'r':
                    escaped.append('\r');
                    break;
                case 't':
                    escaped.append('\t');
                    break;
                case 'Z':
                    escaped.append('\x1A');
                    break;
                case '%':
                case '_':
                    escaped.append('\\');
                    escaped.append(n);
                    break;
                default:
                    escaped.append(n);
                }
                continue;
            }
            if (c == quote) {
                if (i + 1 < text_.size() && text_[i + 1] == quote) {
                    escaped.append(quote);
                    ++i;
                    continue;
                }
                escapedDone = true;
                break;
            }
            escaped.append(c);
        }
        if (escapedDone)
            readings.append(escaped);
        if (plainDone && (!escapedDone || plain != escaped))
            readings.append(plain);
        return !readings.isEmpty();
    }

private:
    QByteArrayView text_;
    qsizetype pos_ = 0;
};

} // namespace

QList<QByteArray> LocalInfileNames(QByteArrayView sql)
{
    QList<QByteArray> names;
    StatementWords words(sql);
    if (!words.Take("LOAD") || !words.Take("DATA"))
        return names;
    // At most one of LOW_PRIORITY or CONCURRENT is accepted.
    if (!words.Take("LOW_PRIORITY"))
        words.Take("CONCURRENT");
    if (!words.Take("LOCAL") || !words.Take("INFILE"))
        return names;
    // A literal that closes in neither reading adds nothing, so the list stays empty.
    words.Literal(names);
    return names;
}

} // namespace velkaro
