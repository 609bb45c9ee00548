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

namespace velkaro {

namespace {

using enum TFieldType;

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

enum Call : quint8 { IntegerCall = 1, FloatCall = 2, BytesCall = 4, TextCall = 8, AnyCall = 15 };

} // namespace

RowAppender::RowAppender(TDataSet& dataSet, const QList<TFieldDef>& defs)
    : dataSet_(dataSet)
    , defs_(defs)
{
}

inline char* RowAppender::Grow(qsizetype n)
{
    if (row_.size() - used_ < n) [[unlikely]]
        row_.resize(std::max(used_ + n, row_.size() * 2));
    char* at = row_.data() + used_;
    used_ += n;
    return at;
}

void RowAppender::Plan()
{
    plan_.resize(size_t(defs_.size()));
    for (qsizetype i = 0; i < defs_.size(); ++i) {
        const TFieldType t = defs_[i].DataType;
        FieldPlan& p = plan_[size_t(i)];
        p.takes = quint8((TakesInteger(t) ? IntegerCall : 0) | (TakesFloat(t) ? FloatCall : 0)
            | (TakesBytes(t) ? BytesCall : 0) | (TakesText(t) ? TextCall : 0));
        p.width = TakesInteger(t) ? quint8(datapacket::ValueWidth(t)) : 0;
    }
    plannedFor_ = defs_.constData();
}

void RowAppender::Start()
{
    // The definitions are replaced, never changed in place, while rows come.
    if (plannedFor_ != defs_.constData() || plan_.size() != size_t(defs_.size()))
        Plan();
    used_ = 0;
    const qsizetype bitmap = (defs_.size() + 7) / 8;
    char* const at = Grow(bitmap);
    if (bitmap == 1)
        *at = 0;
    else
        std::memset(at, 0, size_t(bitmap));
}

void RowAppender::PutLength(quint32 length)
{
    StoreLittleEndian<4>(Grow(4), length);
}

const TFieldDef& RowAppender::Next(quint8 takes, const char* call)
{
    if (field_ >= defs_.size())
        throw EDatabaseError(QStringLiteral("A row has %1 fields; no field is left for another value")
                                 .arg(QString::number(defs_.size())));
    if (field_ == 0)
        Start();
    const TFieldDef& def = defs_[field_];
    if (!(plan_[size_t(field_)].takes & takes) && takes != AnyCall) {
        throw EDatabaseError(QStringLiteral("Field '%1' (%2) does not take %3")
                                 .arg(def.Name, FieldTypeName(def.DataType), QString::fromLatin1(call)));
    }
    return def;
}

void RowAppender::AddNull()
{
    Next(AnyCall, "AddNull");
    row_[field_ / 8] = char(quint8(row_[field_ / 8]) | (1u << (field_ % 8)));
    ++field_;
}

void RowAppender::AddInteger(qint64 value)
{
    const TFieldDef& def = Next(IntegerCall, "AddInteger");
    if (def.DataType == ftBoolean)
        value = value != 0 ? 1 : 0;
    else if (def.DataType != ftBCD)
        value = fieldvalue::CheckedInteger(def, value);
    const int width = plan_[size_t(field_)].width;
    char* at = Grow(width);
    for (int i = 0; i < width; ++i)
        at[i] = char((quint64(value) >> (8 * i)) & 0xFF);
    ++field_;
}

void RowAppender::AddFloat(double value)
{
    const TFieldDef& def = Next(FloatCall, "AddFloat");
    if (def.DataType == ftFloat) {
        if (!std::isfinite(value))
            throw EConvertError(QStringLiteral("'%1' is not a valid floating point value").arg(value));
    } else {
        value = fieldvalue::CheckedDate(def, value);
    }
    StoreLittleEndian<8>(Grow(8), DoubleBits(value));
    ++field_;
}

void RowAppender::AddBytes(QByteArrayView value)
{
    const TFieldDef& def = Next(BytesCall, "AddBytes");
    QByteArrayView cut = value;
    StoredValue plain;
    if (def.DataType == ftFMTBcd) {
        // Made plain ("+1" and ".5" are written "1" and "0.5") and checked.
        plain = fieldvalue::FromVariant(def, Variant(QString::fromLatin1(value)));
        cut = plain.bytes;
    } else {
        const bool sized = def.DataType != ftMemo && def.DataType != ftBlob && def.Size > 0;
        if (sized && value.size() > def.Size)
            cut = value.first(def.Size);
    }
    PutLength(quint32(cut.size()));
    if (!cut.isEmpty())
        CopyShort(Grow(cut.size()), cut.data(), cut.size());
    ++field_;
}

void RowAppender::AddText(QStringView value)
{
    const TFieldDef& def = Next(TextCall, "AddText");
    const QStringView cut
        = def.DataType == ftWideString && def.Size > 0 && value.size() > def.Size ? value.first(def.Size) : value;
    PutLength(quint32(cut.size()));
    // UTF-16 code units little-endian, as the host holds them.
    if (!cut.isEmpty())
        CopyShort(Grow(cut.size() * 2), reinterpret_cast<const char*>(cut.utf16()), cut.size() * 2);
    ++field_;
}

void RowAppender::Add(const StoredValue& value)
{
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
    if (field_ == 0)
        Start();
    while (field_ < defs_.size())
        AddNull();
    dataSet_.arena_->Store(QByteArrayView(row_.constData(), used_));
    sizes_.push_back(quint32(used_));
    storedBytes_ += used_;
    ++rows_;
    field_ = 0;
}

} // namespace velkaro
