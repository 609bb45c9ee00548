/*
 * Builds each record in place inside the table's arena. Plan turns the field definitions into
 * per-field checks once, Start opens a record and clears its null flags, and each Add call writes
 * one value after the flags, growing the record through MakeRoom. EndRow fills the fields not
 * given with nulls, hands the used bytes to the arena with Finish and keeps the view in stored_.
 * Rare cases, such as a wrong call, a field past the last or a value a check refuses, go to
 * out-of-line helpers that raise before any of the value is written.
 */
#include "data/RowAppender.h"

#include "core/Bytes.h"
#include "core/Exceptions.h"
#include "data/DataSet.h"
#include "data/FieldValue_p.h"
#include "data/RecordArena_p.h"
#include "data/ShortCopy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

namespace velkaro {

namespace {

using enum TFieldType;

// These four sets decide which call a field kind takes, and Add uses them too, so a StoredValue
// goes to the same call that the plan admits.
bool TakesInteger(TFieldType t)
{
    return t == ftShortint || t == ftByte || t == ftSmallint || t == ftWord || t == ftInteger || t == ftLongWord
        || t == ftLargeint || t == ftBoolean || t == ftBCD;
}

bool TakesFloat(TFieldType t)
{
    return t == ftFloat || t == ftDate || t == ftTime || t == ftDateTime;
}

bool TakesBytes(TFieldType t)
{
    return t == ftString || t == ftMemo || t == ftBytes || t == ftVarBytes || t == ftBlob || t == ftFMTBcd;
}

bool TakesText(TFieldType t)
{
    return t == ftWideString || t == ftWideMemo;
}

} // namespace

RowAppender::RowAppender(TDataSet& dataSet, const QList<TFieldDef>& defs)
    : defs_(defs)
    , arena_(*dataSet.arena_)
{
}

void RowAppender::Plan()
{
    plan_.resize(size_t(defs_.size()));
    for (qsizetype i = 0; i < defs_.size(); ++i) {
        const TFieldDef& def = defs_[i];
        const TFieldType t = def.DataType;
        FieldPlan& p = plan_[size_t(i)];
        // Each entry is reset, so no check is left over from earlier definitions.
        p = FieldPlan();
        // takes holds one bit per group of kinds: ftBoolean and ftBCD sit in the integer group,
        // and ftFMTBcd sits in the bytes group.
        p.takes = quint8((TakesInteger(t) ? rowcall::Integer : 0) | (TakesFloat(t) ? rowcall::Float : 0)
            | (TakesBytes(t) ? rowcall::Bytes : 0) | (TakesText(t) ? rowcall::Text : 0));
        if (TakesInteger(t)) {
            p.width = quint8(datapacket::ValueWidth(t));
            if (t == ftBoolean) {
                p.check = Check::Boolean;
            } else if (t != ftBCD && t != ftLargeint) {
                p.check = Check::Range;
                std::tie(p.low, p.high) = fieldvalue::IntegerLimits(t);
            }
        } else if (t == ftFloat) {
            p.check = Check::Finite;
        } else if (t == ftDate) {
            p.check = Check::Day;
        } else if (TakesFloat(t)) {
            p.check = Check::Moment;
        } else if (t == ftFMTBcd) {
            p.check = Check::FmtBcd;
        } else if (t != ftMemo && t != ftBlob && t != ftWideMemo && def.Size > 0) {
            p.check = Check::Cut;
            p.size = def.Size;
        }
    }
    plannedFor_ = defs_.constData();
    fields_ = int(defs_.size());
    // One flag bit per field, rounded up: 8 fields need 1 byte and 9 fields need 2.
    bitmap_ = (defs_.size() + 7) / 8;
}

void RowAppender::Start()
{
    // The definitions are replaced, never changed in place, while rows come.
    if (plannedFor_ != defs_.constData() || plan_.size() != size_t(defs_.size())) [[unlikely]]
        Plan();
    // Room for the null flags and a little more; up to eight of them are
    // cleared with one store.
    record_ = arena_.Open(0, bitmap_ + 8);
    room_ = arena_.Room();
    used_ = bitmap_;
    // Open asked for bitmap_ + 8 bytes, so the 8-byte store stays inside the granted room; values
    // later overwrite the extra bytes.
    if (bitmap_ <= 8) {
        const quint64 none = 0;
        std::memcpy(record_, &none, 8);
    } else {
        std::memset(record_, 0, size_t(bitmap_));
    }
}

void RowAppender::MakeRoom(qsizetype n)
{
    // A record that outgrows its chunk moves once per doubling.
    record_ = arena_.Open(used_, std::max(used_ + n, used_ * 2));
    room_ = arena_.Room();
}

const RowAppender::FieldPlan& RowAppender::NextSlow(quint8 takes, const char* call)
{
    // Only Next's slow path gets here. It tells a value past the last field apart from a kind that
    // does not take the call; AddNull passes Any, so it is refused only past the end.
    if (field_ >= defs_.size())
        throw EDatabaseError(QStringLiteral("A row has %1 fields; no field is left for another value")
                                 .arg(QString::number(defs_.size())));
    const TFieldDef& def = defs_[field_];
    if (!(plan_[size_t(field_)].takes & takes) && takes != rowcall::Any) {
        throw EDatabaseError(QStringLiteral("Field '%1' (%2) does not take %3")
                                 .arg(def.Name, FieldTypeName(def.DataType), QString::fromLatin1(call)));
    }
    return plan_[size_t(field_)];
}

void RowAppender::Refuse(qint64 value) const
{
    fieldvalue::CheckedInteger(defs_[field_], value);
    // CheckedInteger raises for every value the plan refuses.
    Q_UNREACHABLE();
}

void RowAppender::AddFloatSlow(const FieldPlan& p, double value)
{
    const TFieldDef& def = defs_[field_];
    // Only values that AddFloat's fast path turned down arrive here. A non-finite float raises,
    // and date and time values go through CheckedDate, which refuses values outside the calendar
    // and otherwise gives the value to store.
    if (p.check == Check::Finite) {
        if (!std::isfinite(value))
            throw EConvertError(QStringLiteral("'%1' is not a valid floating point value").arg(value));
    } else {
        value = fieldvalue::CheckedDate(def, value);
    }
    qToLittleEndian(DoubleBits(value), Grow(8));
    ++field_;
}

void RowAppender::AddBytes(QByteArrayView value)
{
    const FieldPlan& p = Next(rowcall::Bytes, "AddBytes");
    QByteArrayView cut = value;
    // plain keeps the converted bytes alive while cut views them.
    StoredValue plain;
    if (p.check == Check::FmtBcd) {
        // Made plain ("+1" and ".5" are written "1" and "0.5") and checked.
        plain = fieldvalue::FromVariant(defs_[field_], Variant(QString::fromLatin1(value)));
        cut = plain.bytes;
    } else if (p.check == Check::Cut && value.size() > p.size) {
        cut = value.first(p.size);
    }
    // A 32-bit little-endian length comes first; an empty value stores only the length.
    PutLength(quint32(cut.size()));
    if (!cut.isEmpty())
        CopyShort(Grow(cut.size()), cut.data(), cut.size());
    ++field_;
}

void RowAppender::AddText(QStringView value)
{
    const FieldPlan& p = Next(rowcall::Text, "AddText");
    const QStringView cut = p.check == Check::Cut && value.size() > p.size ? value.first(p.size) : value;
    // The length and the UTF-16 code units little-endian, as the host holds
    // them, in one go.
    char* at = Grow(4 + cut.size() * 2);
    qToLittleEndian(quint32(cut.size()), at);
    if (!cut.isEmpty())
        CopyShort(at + 4, reinterpret_cast<const char*>(cut.utf16()), cut.size() * 2);
    ++field_;
}

void RowAppender::Add(const StoredValue& value)
{
    // A null value, or one past the last field, goes to AddNull, which sets the null flag or, past
    // the end, raises through NextSlow.
    if (value.isNull || field_ >= defs_.size()) {
        AddNull();
        return;
    }
    const TFieldType type = defs_[field_].DataType;
    if (TakesInteger(type))
        AddInteger(value.integer);
    else if (TakesFloat(type))
        AddFloat(value.real);
    else if (TakesText(type))
        AddText(value.text);
    else
        AddBytes(value.bytes);
}

void RowAppender::EndRow()
{
    // A packet holds rows only with fields to tell them apart.
    if (defs_.isEmpty())
        throw EDatabaseError(QStringLiteral("A row needs at least one field"));
    // A row with no values yet has no open record, so Start opens one before the remaining fields
    // are padded with nulls.
    if (field_ == 0)
        Start();
    while (field_ < fields_)
        AddNull();
    // Finish takes the first used_ bytes from where Open left the record. Setting field_ back to 0
    // makes the next call start a new record.
    stored_.push_back(arena_.Finish(used_));
    field_ = 0;
}

} // namespace velkaro
