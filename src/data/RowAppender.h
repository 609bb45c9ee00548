#pragma once
// Rows straight from a reader. A query's record set hands each value of a
// fetched row in its stored form, field by field in field order, and the
// appender writes the record into the table's storage: no Variant, no text
// conversion and no allocation of its own per row (records go into large
// shared chunks).
//
// A dataset hands out its appender (TDataSet::AppendRows) while it opens,
// in InternalOpen, once FieldDefs() is final. Each Add call fills the next
// field; EndRow stores the row, and fields not given are null. What each
// call takes, by field kind:
//   AddNull     any kind.
//   AddInteger  ftShortint, ftByte, ftSmallint, ftWord, ftInteger,
//               ftLongWord, ftLargeint (a value outside the kind's range is
//               refused); ftBoolean (non-zero is true); ftBCD (the value
//               times 10000).
//   AddFloat    ftFloat (finite); ftDate, ftTime, ftDateTime (days since
//               30 December 1899 with the time as the fraction; a date keeps
//               whole days; a value outside the calendar is refused).
//   AddBytes    ftString and ftMemo (8-bit text in the code page), ftBytes,
//               ftVarBytes, ftBlob; ftFMTBcd (the decimal text).
//   AddText     ftWideString, ftWideMemo (UTF-16).
// Texts and bytes longer than a sized field (ftString, ftWideString,
// ftBytes, ftVarBytes) are cut to its Size, as writing the field cuts them.
// A call that does not fit the field's kind, a value the field cannot take,
// or a value past the last field raises EDatabaseError or EConvertError
// naming the field; nothing is stored for it and the row stays at that
// field. The appender belongs to the dataset and lives until it is open.

#include "core/Bytes.h"
#include "data/DataPacket.h"
#include "data/Field.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QStringView>
#include <QtEndian>

#include <cmath>
#include <vector>

namespace velkaro {

class TDataSet;
class RecordArena;
struct StoredValue;

class RowAppender {
public:
    RowAppender(const RowAppender&) = delete;
    RowAppender& operator=(const RowAppender&) = delete;

    void AddNull();
    void AddInteger(qint64 value);
    void AddFloat(double value);
    void AddBytes(QByteArrayView value);
    void AddText(QStringView value);
    // A text written straight into the record, sparing a copy: Fill(char*
    // at) writes at most MaxUnits UTF-16 code units at At (host order, no
    // alignment) and returns how many it wrote; they are cut as AddText cuts
    // them. When Fill raises, nothing is stored and the row stays at the
    // field.
    template <typename Fill> void AddTextWith(qsizetype maxUnits, Fill fill);
    // A value a decoder made (StoredValue, DataPacket.h), given to the call
    // its field's kind takes. The typed calls above spare the StoredValue's
    // own allocations.
    void Add(const StoredValue& value);
    void EndRow();

    // Whether a row has been started and not yet ended.
    bool InRow() const { return field_ > 0; }

private:
    friend class TDataSet;
    RowAppender(TDataSet& dataSet, const QList<TFieldDef>& defs);

    // How a field checks what it is given.
    enum class Check : quint8 {
        None, // bytes and texts of any length, ftLargeint, ftBCD
        Range, // an integer kind narrower than 64 bits
        Boolean,
        Cut, // texts and bytes cut to Size
        FmtBcd, // the decimal text made plain
        Finite, // ftFloat
        Day, // ftDate: whole days
        Moment, // ftTime, ftDateTime
    };
    // Per field, worked out once for the definitions it was made for.
    struct FieldPlan {
        quint8 takes = 0; // the calls it takes (rowcall bits)
        quint8 width = 0; // integer kinds: the stored width
        Check check = Check::None;
        qsizetype size = 0; // Check::Cut: the most bytes or code units kept
        qint64 low = 0; // Check::Range
        qint64 high = 0;
    };

    // The plan of the field the next value goes to, checked to take the
    // call Takes (a rowcall bit); Call names the call for the error. Starts
    // the row at its first field.
    const FieldPlan& Next(quint8 takes, const char* call);
    const FieldPlan& NextSlow(quint8 takes, const char* call);
    void Start();
    void Plan();
    // Room for N more bytes at the end of the record, written in place.
    char* Grow(qsizetype n);
    // The same without taking them yet.
    char* Reserve(qsizetype n);
    void MakeRoom(qsizetype n);
    void PutLength(quint32 length) { qToLittleEndian(length, Grow(4)); }
    [[noreturn]] void Refuse(qint64 value) const;
    void AddFloatSlow(const FieldPlan& plan, double value);

    const QList<TFieldDef>& defs_;
    RecordArena& arena_;
    // The record being built: its first used_ bytes, written straight into
    // the arena's current chunk, with room_ bytes there.
    char* record_ = nullptr;
    qsizetype used_ = 0;
    qsizetype room_ = 0;
    std::vector<FieldPlan> plan_;
    const TFieldDef* plannedFor_ = nullptr;
    int fields_ = 0; // the number of definitions planned for
    qsizetype bitmap_ = 0; // the bytes of a record's null flags
    int field_ = 0;
    // The stored rows in order, for the dataset's index: noted as each row
    // ends, while the reader mostly waits for the next, rather than all at
    // once when the last has come.
    std::vector<QByteArrayView> stored_;
};

// The calls fields take, for Next.
namespace rowcall {
enum : quint8 { Integer = 1, Float = 2, Bytes = 4, Text = 8, Any = 15 };
} // namespace rowcall

inline const RowAppender::FieldPlan& RowAppender::Next(quint8 takes, const char* call)
{
    if (field_ == 0)
        Start();
    if (field_ >= fields_ || !(plan_[size_t(field_)].takes & takes)) [[unlikely]]
        return NextSlow(takes, call);
    return plan_[size_t(field_)];
}

inline char* RowAppender::Reserve(qsizetype n)
{
    if (room_ - used_ < n) [[unlikely]]
        MakeRoom(n);
    return record_ + used_;
}

inline char* RowAppender::Grow(qsizetype n)
{
    char* at = Reserve(n);
    used_ += n;
    return at;
}

template <typename Fill> void RowAppender::AddTextWith(qsizetype maxUnits, Fill fill)
{
    const FieldPlan& p = Next(rowcall::Text, "AddText");
    char* const at = Reserve(4 + maxUnits * 2);
    qsizetype units = fill(at + 4);
    if (p.check == Check::Cut && units > p.size)
        units = p.size;
    qToLittleEndian(quint32(units), at);
    used_ += 4 + units * 2;
    ++field_;
}

inline void RowAppender::AddNull()
{
    Next(rowcall::Any, "AddNull");
    record_[field_ / 8] = char(quint8(record_[field_ / 8]) | (1u << (field_ % 8)));
    ++field_;
}

inline void RowAppender::AddInteger(qint64 value)
{
    const FieldPlan& p = Next(rowcall::Integer, "AddInteger");
    if (p.check == Check::Boolean)
        value = value != 0 ? 1 : 0;
    else if (p.check == Check::Range && (value < p.low || value > p.high)) [[unlikely]]
        Refuse(value);
    char* at = Grow(p.width);
    switch (p.width) {
    case 1:
        *at = char(value);
        break;
    case 2:
        qToLittleEndian(quint16(value), at);
        break;
    case 4:
        qToLittleEndian(quint32(value), at);
        break;
    default:
        qToLittleEndian(quint64(value), at);
        break;
    }
    ++field_;
}

inline void RowAppender::AddFloat(double value)
{
    const FieldPlan& p = Next(rowcall::Float, "AddFloat");
    bool plain = false;
    double stored = value;
    switch (p.check) {
    case Check::Finite:
        plain = std::isfinite(value);
        break;
    case Check::Day:
        plain = value >= datapacket::FirstDay && value <= datapacket::LastDay;
        stored = std::trunc(value);
        break;
    default:
        // Well inside the calendar no rounding of the time of day leaves it.
        plain = value > datapacket::FirstDay + 1 && value < datapacket::LastDay;
        break;
    }
    if (!plain) [[unlikely]] {
        AddFloatSlow(p, value);
        return;
    }
    qToLittleEndian(DoubleBits(stored), Grow(8));
    ++field_;
}

} // namespace velkaro
