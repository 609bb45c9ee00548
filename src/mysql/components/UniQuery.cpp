/*
 * Implements a query dataset bound to a TUniConnection. Each open or execute connects through the
 * connection's counted InternalConnect, builds a native record set from the connection's internal
 * session, applies SpecificOptions through the provider, hands it the SQL and keeps its final
 * text. Open fetches every row and copies the field definitions and table name, while Execute
 * keeps only the affected-row count. The counted_ flag ties a successful open to one
 * InternalDisconnect at close, and both open and execute disconnect again on failure before
 * rethrowing. A small tokenizer reads the SQL text so PSGetDefaultOrder can find the outer ORDER
 * BY list.
 */
#include "mysql/components/UniQuery.h"

#include "core/Exceptions.h"
#include "mysql/components/UniProvider.h"
#include "mysql/session/CRConnection.h"
#include "mysql/session/CRRecordSet.h"

namespace velkaro {

namespace {

bool isWordChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_' || c == u'$';
}

// The statement's words outside quotes and comments, with their depth in
// parentheses; quoted identifiers come without their quotes.
struct Token {
    QString text;
    int depth = 0;
    bool word = false;
};

QList<Token> tokens(const QString& sql)
{
    QList<Token> out;
    int depth = 0;
    qsizetype i = 0;
    const qsizetype n = sql.size();
    while (i < n) {
        const QChar c = sql[i];
        if (c.isSpace()) {
            ++i;
        } else if (c == u'-' && i + 1 < n && sql[i + 1] == u'-') {
            while (i < n && sql[i] != u'\n')
                ++i;
        } else if (c == u'#') {
            while (i < n && sql[i] != u'\n')
                ++i;
        } else if (c == u'/' && i + 1 < n && sql[i + 1] == u'*') {
            // An unclosed block comment swallows the rest of the text.
            const qsizetype end = sql.indexOf(QStringLiteral("*/"), i + 2);
            i = end < 0 ? n : end + 2;
        } else if (c == u'\'' || c == u'"' || c == u'`') {
            QString text;
            ++i;
            while (i < n) {
                // A doubled quote adds one quote character and stays inside the token, so 'it''s'
                // yields it's.
                if (sql[i] == c) {
                    if (i + 1 < n && sql[i + 1] == c) {
                        text += c;
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                // Only inside single-quoted strings does a backslash take the next character
                // literally.
                if (c == u'\'' && sql[i] == u'\\' && i + 1 < n)
                    ++i;
                text += sql[i++];
            }
            // Single-quoted text is a string rather than a word, so it never matches a keyword;
            // double- and back-quoted text counts as a word.
            out.append({text, depth, c != u'\''});
        } else if (isWordChar(c)) {
            const qsizetype start = i;
            while (i < n && (isWordChar(sql[i]) || sql[i] == u'.'))
                ++i;
            out.append({sql.mid(start, i - start), depth, true});
        } else {
            if (c == u'(')
                ++depth;
            else if (c == u')')
                depth = std::max(0, depth - 1);
            out.append({QString(c), c == u'(' ? depth - 1 : depth, false});
            ++i;
        }
    }
    return out;
}

bool is(const Token& t, const char* keyword)
{
    return t.word && t.text.compare(QLatin1String(keyword), Qt::CaseInsensitive) == 0;
}

} // namespace

TUniQuery::TUniQuery(QObject* owner)
    : TCustomQuery(owner)
{
}

TUniQuery::~TUniQuery()
{
    // Close can raise; the error is swallowed so the query still leaves the connection's list.
    try {
        Close();
    } catch (const Exception&) {
        // Going away; the rows go with it.
    }
    if (connection_)
        connection_->RemoveQuery(this);
}

void TUniQuery::SetConnection(TUniConnection* connection)
{
    // Setting the same connection again leaves an open query open.
    if (connection == connection_)
        return;
    // Closing first releases this query's connect count on the old connection before it is
    // replaced.
    Close();
    if (connection_)
        connection_->RemoveQuery(this);
    connection_ = connection;
    if (connection_)
        connection_->AddQuery(this);
}

TUniConnection* TUniQuery::checkConnection() const
{
    if (!connection_)
        RaiseError(QStringLiteral("Connection is not defined"));
    return connection_;
}

std::unique_ptr<TCRRecordSet> TUniQuery::makeRecordSet(TUniConnection& connection)
{
    TCRConnection* native = connection.InternalConnection();
    std::unique_ptr<TCRRecordSet> recordSet = native->CreateRecordSet();
    TCRRecordSet* target = recordSet.get();
    // The provider's options reach the record set before the SQL is set, and the final text is
    // kept even if the later Open or Execute fails.
    connection.Provider()->SetDataSetProps(target->ClassName(), specificOptions_,
        [target](int propId, const Variant& value) { target->SetProp(propId, value); });
    target->SetSQL(SQL());
    finalSql_ = target->FinalSQL();
    return recordSet;
}

void TUniQuery::InternalOpen()
{
    TUniConnection* connection = checkConnection();
    // Cleared first so that a failed open leaves no table name behind.
    tableName_.clear();
    // The connect happens before counted_ is set, so a failed connect leaves nothing to undo.
    connection->InternalConnect();
    counted_ = true;
    try {
        std::unique_ptr<TCRRecordSet> recordSet = makeRecordSet(*connection);
        recordSet->Open();
        rowsAffected_ = recordSet->RowsAffected();
        FieldDefs() = recordSet->FieldDefs();
        tableName_ = recordSet->TableName();
        recordSet->FetchAll(AppendRows());
    } catch (...) {
        counted_ = false;
        if (connection_)
            connection_->InternalDisconnect();
        throw;
    }
}

void TUniQuery::InternalClose()
{
    tableName_.clear();
    // A close without a successful open, or a second close, leaves the connection's count alone.
    if (!counted_)
        return;
    counted_ = false;
    if (connection_)
        connection_->InternalDisconnect();
}

void TUniQuery::Execute()
{
    Close();
    TUniConnection* connection = checkConnection();
    connection->InternalConnect();
    try {
        std::unique_ptr<TCRRecordSet> recordSet = makeRecordSet(*connection);
        recordSet->Execute();
        rowsAffected_ = recordSet->RowsAffected();
    } catch (...) {
        if (connection_)
            connection_->InternalDisconnect();
        throw;
    }
    // Success and failure both end with one InternalDisconnect, matching the single
    // InternalConnect above.
    connection->InternalDisconnect();
}

void TUniQuery::PSReset()
{
    // A closed query stays closed; an open one runs its statement again.
    if (!Active())
        return;
    Close();
    Open();
}

void TUniQuery::PSSetCommandText(const QString& text)
{
    if (text.isEmpty())
        return;
    Close();
    // The text becomes the single SQL line.
    SQL() = QStringList {text};
}

QString TUniQuery::PSGetDefaultOrder() const
{
    const QList<Token> t = tokens(SQLText());
    // The last ORDER BY of the statement itself, not of a sub-query.
    qsizetype start = -1;
    // Scans every token and keeps the last ORDER BY at depth 0, so an ORDER BY inside parentheses
    // is ignored.
    for (qsizetype i = 0; i + 1 < t.size(); ++i) {
        if (t[i].depth == 0 && is(t[i], "ORDER") && is(t[i + 1], "BY"))
            start = i + 2;
    }
    if (start < 0)
        return QString();
    QStringList fields;
    QString current;
    // Collects tokens until a clause keyword, ; or ) at depth 0. Commas at depth 0 separate
    // fields, ASC and DESC are dropped, and the remaining tokens are joined without spaces.
    // Example: ORDER BY `t`.`a` DESC, b LIMIT 5 gives t.a and b, which end as a;b.
    for (qsizetype i = start; i < t.size(); ++i) {
        const Token& token = t[i];
        if (token.depth == 0
            && (is(token, "LIMIT") || is(token, "PROCEDURE") || is(token, "INTO") || is(token, "FOR")
                || is(token, "LOCK") || token.text == u";" || token.text == u")"))
            break;
        if (token.depth == 0 && token.text == u",") {
            fields.append(current);
            current.clear();
            continue;
        }
        if (token.depth == 0 && (is(token, "ASC") || is(token, "DESC")))
            continue;
        current += token.text;
    }
    if (!current.isEmpty())
        fields.append(current);
    // A qualified column orders by its field name.
    for (QString& field : fields) {
        const qsizetype dot = field.lastIndexOf(u'.');
        if (dot >= 0)
            field = field.mid(dot + 1);
    }
    return fields.join(u';');
}

bool TUniQuery::PSInTransaction() const
{
    return connection_ && connection_->InTransaction();
}

void TUniQuery::PSStartTransaction()
{
    // Starts a transaction only when none is running, so a second call does nothing.
    if (!PSInTransaction())
        checkConnection()->StartTransaction();
}

} // namespace velkaro
