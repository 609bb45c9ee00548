/*
 * Runs a statement on a MySQL connection through its TMySQLCommand and turns the result into field
 * descriptors and dataset rows. Open executes expecting a result set and builds one descriptor per
 * column from FieldOptions, which merges the connection's settings with this record set's own
 * flags. FetchAll then walks the command's rows and appends each cell by its column's descriptor.
 * Close and the failure paths follow one order: mark inactive, then release the command's result.
 * The active_ flag is set only at the end of a successful Open, and FetchAll does nothing without
 * it.
 */
#include "mysql/session/MySQLRecordset.h"

#include "core/Exceptions.h"
#include "mysql/components/MySQLOptions.h"
#include "mysql/session/MySQLConnection.h"
#include "mysql/session/MySQLFieldValue.h"

#include <vector>

namespace velkaro {

namespace {
const char* const NoResultSet = "Query must return exactly result set - use Execute";
} // namespace

TMySQLRecordset::TMySQLRecordset(TMySQLConnection* connection)
    : connection_(connection)
    , command_(connection)
{
}

TMySQLRecordset::~TMySQLRecordset() = default;

QString TMySQLRecordset::ClassName() const
{
    return QString::fromLatin1(MySQLRecordsetClass);
}

// Returns true for the ids it keeps. CommandTimeout is handed to the command and the command's
// answer is returned. Any other id returns false, so the caller can tell the property was not
// taken.
bool TMySQLRecordset::SetProp(int prop, const Variant& value)
{
    switch (prop) {
    case prop::FetchAll:
        fetchAll_ = value.ToBool();
        return true;
    case prop::CommandTimeout:
        return command_.SetProp(prop, value);
    case prop::FieldsAsString:
        fieldsAsString_ = value.ToBool();
        return true;
    case prop::NullForZeroDate:
        nullForZeroDate_ = value.ToBool();
        return true;
    case prop::CheckRowVersion:
        checkRowVersion_ = value.ToBool();
        return true;
    case prop::EnableBoolean:
        enableBoolean_ = value.ToBool();
        return true;
    case prop::CreateConnection:
        createConnection_ = value.ToBool();
        return true;
    case prop::BinaryAsString:
        binaryAsString_ = value.ToBool();
        return true;
    default:
        return false;
    }
}

bool TMySQLRecordset::GetProp(int prop, Variant& value) const
{
    switch (prop) {
    case prop::FetchAll:
        value = Variant(fetchAll_);
        return true;
    case prop::CommandTimeout:
        return command_.GetProp(prop, value);
    case prop::FieldsAsString:
        value = Variant(fieldsAsString_);
        return true;
    case prop::NullForZeroDate:
        value = Variant(nullForZeroDate_);
        return true;
    case prop::CheckRowVersion:
        value = Variant(checkRowVersion_);
        return true;
    case prop::EnableBoolean:
        value = Variant(enableBoolean_);
        return true;
    case prop::CreateConnection:
        value = Variant(createConnection_);
        return true;
    case prop::BinaryAsString:
        value = Variant(binaryAsString_);
        return true;
    default:
        return false;
    }
}

TMySQLFieldOptions TMySQLRecordset::FieldOptions() const
{
    TMySQLFieldOptions o;
    o.UseUnicode = connection_->UseUnicode();
    o.OptimizedBigint = connection_->OptimizedBigint();
    o.NullForZeroDateValue = connection_->NullForZeroDateValue();
    o.EnableBCD = connection_->EnableBCD();
    o.EnableFMTBCD = connection_->EnableFMTBCD();
    o.CheckPrecision = connection_->CheckPrecision();
    o.FieldsAsString = fieldsAsString_;
    o.NullForZeroDate = nullForZeroDate_;
    o.EnableBoolean = enableBoolean_;
    o.BinaryAsString = binaryAsString_;
    return o;
}

void TMySQLRecordset::Open()
{
    // Closing first means a second Open starts with no descriptors and no result pending from the
    // previous statement.
    Close();
    command_.SetExpectResultSet(true);
    command_.Execute();
    try {
        const TMySqlResultSet* result = command_.Result();
        // The statement produced no result columns. Its result is released before raising, so the
        // connection is free for the next command.
        if (result == nullptr) {
            command_.ReleaseResult();
            throw EDatabaseError(QString::fromLatin1(NoResultSet));
        }
        const TMySQLFieldOptions options = FieldOptions();
        const QList<TMySqlFieldInfo>& columns = result->Fields();
        fields_.reserve(columns.size());
        // Field numbers passed to MakeFieldDesc start at 1, so column 0 becomes field 1.
        for (int i = 0; i < columns.size(); ++i)
            fields_.append(MakeFieldDesc(columns[i], i + 1, options));
    } catch (...) {
        fields_.clear();
        releaseQuietly();
        throw;
    }
    active_ = true;
}

QList<TFieldDef> TMySQLRecordset::FieldDefs() const
{
    QStringList columnNames;
    columnNames.reserve(fields_.size());
    for (const TMySQLFieldDesc& desc : fields_)
        columnNames.append(desc.Name);
    // The names are produced from all column names together and replace the definitions' names by
    // position, one per column.
    const QStringList names = ResultFieldNames(columnNames);
    QList<TFieldDef> defs;
    defs.reserve(fields_.size());
    for (int i = 0; i < fields_.size(); ++i) {
        defs.append(ToFieldDef(fields_[i]));
        defs.back().Name = names[i];
    }
    return defs;
}

void TMySQLRecordset::FetchAll(RowAppender& rows)
{
    // Nothing is fetched unless Open succeeded. A call after Close or Execute returns without
    // touching the rows.
    if (!active_)
        return;
    try {
        const TMySqlResultSet* result = command_.Result();
        const int count = int(fields_.size());
        // The count and data pointer are taken once, since fields_ is not changed inside the loop.
        const TMySQLFieldDesc* const fields = fields_.constData();
        command_.SetCursorState(csFetchingAll);
        while (command_.Fetch()) {
            const QByteArrayView row = result->Row();
            for (int i = 0; i < count; ++i)
                AppendValue(fields[i], row.sliced(result->Offset(i), result->Length(i)), result->IsNull(i), rows);
            rows.EndRow();
        }
        // Cursor state becomes fetched and the result is released only after the last row. A
        // failure inside the loop goes to releaseQuietly instead.
        command_.SetCursorState(csFetched);
        command_.ReleaseResult();
    } catch (...) {
        releaseQuietly();
        throw;
    }
}

void TMySQLRecordset::Close()
{
    // State is cleared before the release, so the record set reads as inactive even if
    // ReleaseResult throws.
    active_ = false;
    fields_.clear();
    command_.ReleaseResult();
}

void TMySQLRecordset::releaseQuietly()
{
    active_ = false;
    try {
        command_.ReleaseResult();
    } catch (const Exception&) {
        // The error already on its way is the one that explains the failure.
    }
}

void TMySQLRecordset::Execute()
{
    // Runs the statement without expecting a result set. Its effect is then read through
    // RowsAffected.
    Close();
    command_.SetExpectResultSet(false);
    command_.Execute();
}

QString TMySQLRecordset::TableName() const
{
    // The first column with a non-empty actual table name gives the answer. A result whose columns
    // all lack one, such as pure expressions, gives an empty string.
    for (const TMySQLFieldDesc& desc : fields_) {
        if (!desc.ActualTableName.isEmpty())
            return desc.ActualTableName;
    }
    return QString();
}

} // namespace velkaro
