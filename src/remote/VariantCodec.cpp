/*
 * Turns variants into the bytes of a data block and back: Writer appends a tag and its value,
 * Reader reads them from the block's unread bytes, and the public functions wrap each in a guard.
 * A value is a 32-bit tag (by-reference mark, array mark, type code), then its payload: text as a
 * character count and UTF-16 units, objects as an index from IObjectReferences, scalars in
 * VariantSize bytes. Arrays carry their dimension count, every low bound, then every high bound,
 * then either a byte count and raw memory or one tagged value per element. Writing rolls the block
 * back on failure; reading moves the block only past the bytes it consumed.
 */
#include "remote/VariantCodec.h"

#include "core/Bytes.h"
#include "remote/RemoteErrors.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace velkaro {

// Text and raw arrays go as the host holds them in memory, so the format depends on the host being
// little-endian.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "text and raw arrays are copied in the host's byte order");

namespace {

// A tag has no bits beyond these: the by-reference and array marks and a
// 12-bit type code.
constexpr quint32 TagBits = varByRef | varArray | varTypeMask;
// Every element of an element-by-element array starts with a tag.
constexpr qint64 MinElementBytes = 4;

[[noreturn]] void fail(const QString& text)
{
    throw EInterpreterError(text);
}

bool isEasyArrayType(VarType code)
{
    return std::find(EasyArrayTypes.begin(), EasyArrayTypes.end(), code) != EasyArrayTypes.end();
}

bool isArrayElementType(VarType code)
{
    return (code >= varSmallint && code <= varDispatch) || code == varBoolean || code == varVariant
        || (code >= varShortInt && code <= varLongWord);
}

bool isScalar(VarType code)
{
    return (code >= varSmallint && code <= varDate) || code == varError || code == varBoolean
        || (code >= varShortInt && code <= varLongWord);
}

QString countText(qint64 n)
{
    return QString::number(n);
}

// ---- writing ---------------------------------------------------------------

class Writer {
public:
    Writer(IDataBlock& block, IObjectReferences& objects)
        : block_(block)
        , objects_(objects)
        , out_(head_)
    {
    }

    void Value(const Variant& v, int depth)
    {
        const VarType type = v.VType();
        // Bits outside the by-reference mark, the array mark and the type code cannot be encoded.
        if (type & ~TagBits)
            RaiseUnsupportedVariantType(type);
        if (type & varArray)
            return Array(v, depth);
        const VarType base = v.BaseType();
        const bool byRef = v.IsByRef();
        switch (base) {
        case varEmpty:
        case varNull:
            // 0x4000 on its own announces a variant held by reference.
            if (type == varByRef)
                RaiseUnsupportedVariantType(type);
            // Empty and null have no payload; only the tag is written.
            out_.U32(type);
            break;
        case varOleStr: {
            const QString text = v.ToString();
            out_.U32(type);
            out_.I32(qint32(text.size()));
            // The head must reach the block before the characters, which bypass the ByteWriter
            // buffer.
            Flush();
            block_.Write(text.utf16(), text.size() * 2);
            break;
        }
        case varDispatch: {
            if (byRef)
                RaiseUnsupportedVariantType(type);
            const DispatchRef object = v.Dispatch();
            if (!object)
                fail(QStringLiteral("A reference to no object cannot be sent"));
            // The peer refers to the object by this index; MakeProxy turns the index back into an
            // object on reading.
            const qint32 index = objects_.StoreObject(object);
            out_.U32(type);
            out_.I32(index);
            break;
        }
        case varVariant:
            if (!byRef)
                RaiseUnsupportedVariantType(type);
            // A variant held by reference goes as a bare 0x4000 tag followed by the value it
            // points to; Reader's loop on varByRef undoes this.
            out_.U32(varByRef);
            Value(v.Deref(), depth);
            break;
        case varDecimal:
        case varReserved:
            // The code travels; the value never does.
            out_.U32(type);
            break;
        default: {
            if (!isScalar(base))
                RaiseUnsupportedVariantType(type);
            const Variant value = byRef ? v.Deref() : v;
            out_.U32(type);
            // Writes the low VariantSize[base] bytes of the value, so the reader reads back the
            // same width for the same tag.
            out_.UInt(quint64(value.Bits()), VariantSize[base]);
            break;
        }
        }
        Flush();
    }

    void Array(const Variant& v, int depth)
    {
        const Variant value = v.IsByRef() ? v.Deref() : v;
        const SafeArray* array = value.Array();
        if (array == nullptr)
            RaiseUnsupportedVariantType(v.VType());
        const VarType element = array->ElementType();
        // The tag keeps the by-reference mark of the outer variant, but its type code comes from
        // the array's elements.
        const VarType tag = VarType((v.VType() & varByRef) | varArray | element);
        if (!isArrayElementType(element))
            RaiseUnsupportedVariantType(tag);
        // Depth is 1 for the outermost array and grows by one for each element array, so nesting
        // past MaxArrayNesting is refused before anything is written.
        if (depth > MaxArrayNesting)
            fail(QStringLiteral("Arrays nested deeper than %1 levels cannot be sent").arg(MaxArrayNesting));
        ArrayHead(tag, array->Bounds());
        if (isEasyArrayType(element)) {
            const QByteArray& raw = array->RawData();
            out_.I32(qint32(raw.size()));
            Flush();
            block_.Write(raw.constData(), raw.size());
            return;
        }
        // This flush puts the head into the block even when the array has no elements and no Value
        // call would flush it.
        Flush();
        const qint64 count = array->ElementCount();
        for (qint64 i = 0; i < count; ++i) {
            const Variant item = array->GetElement(i);
            switch (element) {
            case varOleStr:
                // Each text element is rebuilt as a plain string variant, so it is written as
                // varOleStr with its own tag.
                Value(Variant(item.ToString()), depth + 1);
                break;
            case varDispatch:
                if (item.BaseType() != varDispatch)
                    fail(QStringLiteral("A reference to no object cannot be sent"));
                Value(item, depth + 1);
                break;
            default:
                Value(item, depth + 1);
                break;
            }
        }
    }

    // The tag, the dimensions and the bounds of an array.
    void ArrayHead(VarType tag, std::span<const ArrayBound> bounds)
    {
        out_.U32(tag);
        out_.I32(qint32(bounds.size()));
        for (const ArrayBound& b : bounds)
            out_.I32(b.low);
        for (const ArrayBound& b : bounds)
            out_.I32(b.high);
    }

    // The head of a raw-memory array whose bytes the caller sends.
    void RawArrayHead(VarType elementType, std::span<const ArrayBound> bounds)
    {
        const VarType tag = VarType(varArray | elementType);
        if (!isEasyArrayType(elementType))
            RaiseUnsupportedVariantType(tag);
        // For example, bounds with 10 elements of a 4-byte type give 40 bytes, which is written
        // after the head; the caller must then write exactly that many raw bytes.
        const qint64 bytes = SafeArray::ElementCountOf(bounds) * VariantSize[elementType];
        if (bytes > MaxPayloadSize)
            fail(QStringLiteral("An array of %1 bytes cannot be sent").arg(bytes));
        ArrayHead(tag, bounds);
        out_.I32(qint32(bytes));
        Flush();
    }

private:
    void Flush()
    {
        block_.WriteBytes(head_);
        head_.clear();
    }

    IDataBlock& block_;
    IObjectReferences& objects_;
    QByteArray head_;
    ByteWriter out_;
};

template <class Fn> void writeAtomically(IDataBlock& block, Fn&& write)
{
    // Failure truncates the block back to this size, so a value is either written whole or not at
    // all.
    const qint64 before = block.GetSize();
    try {
        write();
    } catch (const EInterpreterError&) {
        block.SetSize(before);
        throw;
    } catch (const Exception& e) {
        block.SetSize(before);
        // Other library errors are reported as interpreter errors with their message unchanged.
        throw EInterpreterError(e.Message());
    } catch (...) {
        block.SetSize(before);
        throw;
    }
}

// ---- reading ---------------------------------------------------------------

class Reader {
public:
    Reader(IDataBlock& block, IObjectReferences& objects)
        : block_(block)
        , objects_(objects)
        , in_(block.Unread())
        , start_(block.GetSize() - block.Unread().size())
    {
    }
    // Whether reading ended normally or raised, the block is moved past exactly the bytes consumed
    // and not yet skipped.
    ~Reader() { block_.Skip(in_.Position() - committed_); }

    // Depth: the nesting level an array read here would have. Owed: bytes
    // that values still to come after this one need at the least.
    Variant Value(TVarFlags& flags, int depth, qint64 owed)
    {
        // A payload that ends before a top-level value reads as unassigned.
        if (in_.AtEnd()) {
            // Past the end of the payload a value reads as unassigned, but an
            // array promised all of its elements.
            if (depth > 1)
                in_.Need(MinElementBytes);
            return Variant();
        }
        quint32 tag = Tag();
        if (tag & varByRef)
            flags.Include(vfByRef);
        // Each bare 0x4000 marks a variant held by reference; the loop reads tags until a real
        // type arrives.
        while (tag == varByRef) {
            flags.Include(vfVariant);
            tag = Tag();
        }
        tag &= ~quint32(varByRef);
        if (tag & varArray)
            return Array(tag, depth, owed);
        switch (tag) {
        case varEmpty:
            return Variant();
        case varNull:
            return Variant::Null();
        case varOleStr: {
            const qint32 count = in_.I32();
            // A negative count is refused before it can size the string or the byte read.
            if (count < 0)
                fail(QStringLiteral("A text of %1 characters is not possible").arg(count));
            const QByteArrayView bytes = in_.Bytes(qsizetype(count) * 2);
            QString text(count, Qt::Uninitialized);
            std::memcpy(text.data(), bytes.data(), size_t(bytes.size()));
            return Variant(text);
        }
        case varDispatch:
            return Variant(objects_.MakeProxy(in_.I32()));
        case varDecimal:
        case varReserved:
            return Variant::TagOnly(VarType(tag));
        default:
            if (!isScalar(VarType(tag)))
                RaiseUnsupportedVariantType(tag);
            // The width read comes from VariantSize for the tag, matching Writer's default case.
            return Variant::Typed(VarType(tag), qint64(in_.UInt(VariantSize[tag])));
        }
    }

    Variant Array(quint32 tag, int depth, qint64 owed)
    {
        tag &= ~quint32(varByRef);
        if (tag & ~TagBits || !(tag & varArray))
            RaiseUnsupportedVariantType(tag);
        const VarType element = VarType(tag & varTypeMask);
        if (!isArrayElementType(element))
            RaiseUnsupportedVariantType(tag);
        if (depth > MaxArrayNesting)
            fail(QStringLiteral("Arrays nested deeper than %1 levels are not accepted").arg(MaxArrayNesting));

        const qint32 dims = in_.I32();
        if (dims < 1 || dims > MaxArrayDims)
            fail(QStringLiteral("An array of %1 dimensions is not accepted (1 to %2)").arg(dims).arg(MaxArrayDims));
        // Checks that every bound is present before the bound vector is sized from dims.
        in_.Need(qsizetype(dims) * 8);
        std::vector<ArrayBound> bounds(static_cast<size_t>(dims));
        for (ArrayBound& b : bounds)
            b.low = in_.I32();
        for (ArrayBound& b : bounds)
            b.high = in_.I32();
        qint64 count = 1;
        for (const ArrayBound& b : bounds) {
            if (b.Count() < 0)
                fail(QStringLiteral("Array bounds %1 to %2 are not possible").arg(b.low).arg(b.high));
            count *= b.Count();
            // Refuses once the running product passes MaxPayloadSize, which also keeps the product
            // from overflowing on later dimensions.
            if (count > MaxPayloadSize)
                tooMany(count);
        }

        if (isEasyArrayType(element)) {
            const qint32 byteCount = in_.I32();
            const int width = VariantSize[element];
            // For example, 30 elements of a 4-byte type must announce exactly 120 bytes; any other
            // count is refused.
            if (byteCount != count * width) {
                fail(QStringLiteral("An array's byte count %1 is not its %2 elements of %3 bytes")
                         .arg(countText(byteCount), countText(count), countText(width)));
            }
            // A large reply's bytes may have been kept in a file as they
            // arrived; they are the rest of the payload, and stay there.
            if (in_.AtEnd() && byteCount > 0 && block_.FileTailSize() == byteCount) {
                // Moves the block to the file tail before the tail is taken, so the destructor has
                // nothing left to skip.
                block_.Skip(in_.Position() - committed_);
                committed_ = in_.Position();
                return Variant(SafeArray::FromFile(element, std::move(bounds), block_.TakeFileTail()));
            }
            if (byteCount > in_.Remaining())
                tooMany(count);
            // The last value of the payload keeps the block's buffer; any
            // other is copied once, straight into the array's storage.
            QByteArray data;
            // When the array's bytes are everything that remains, TakeRest hands over the block's
            // buffer instead of copying.
            if (byteCount == in_.Remaining()) {
                data = TakeRest();
            } else {
                const QByteArrayView bytes = in_.Bytes(byteCount);
                data = QByteArray(bytes.data(), bytes.size());
            }
            return Variant(SafeArray::FromRaw(element, std::move(bounds), std::move(data)));
        }

        // Each remaining element needs at least its 4-byte tag, and the values after the array
        // need owed bytes. For example, 3 elements with 8 bytes owed and 16 remaining: 12 exceeds
        // 8, so the array is refused before anything is built.
        if (count * MinElementBytes > in_.Remaining() - owed)
            tooMany(count);
        SafeArrayBuilder array(element, std::move(bounds));
        for (qint64 i = 0; i < count; ++i) {
            TVarFlags flags;
            // The element passes on what the later elements owe: with count 3 and owed 0, element
            // 0 is owed 8 bytes and the last element 0.
            const Variant item = Value(flags, depth + 1, owed + (count - 1 - i) * MinElementBytes);
            // Unless the elements are variants, every item must carry exactly the array's element
            // type.
            if (element != varVariant && item.VType() != element) {
                fail(QStringLiteral("An array of %1 holds a value of type %2")
                         .arg(Variant::TypeName(element), Variant::TypeName(item.VType())));
            }
            array.Append(item);
        }
        return Variant(array.Finish());
    }

    // The payload offset reached, used to say where a truncated block ended.
    qint64 Offset() const { return start_ + in_.Position(); }

private:
    quint32 Tag()
    {
        const quint32 tag = in_.U32();
        if (tag & ~TagBits)
            RaiseUnsupportedVariantType(tag);
        return tag;
    }

    [[noreturn]] void tooMany(qint64 count) const
    {
        fail(QStringLiteral("An array of %1 elements does not fit in the %2 bytes left in the data block")
                 .arg(countText(count), countText(in_.Remaining())));
    }

    // Everything left in the payload, without a copy. The reader is at the
    // end afterwards and never looks at those bytes again.
    QByteArray TakeRest()
    {
        // Skips the block past bytes already read, so the unread bytes taken start right after
        // them.
        block_.Skip(in_.Position() - committed_);
        QByteArray rest = block_.TakeUnread();
        in_.Skip(in_.Remaining());
        // After this the destructor's skip is zero, as the block has handed over its unread bytes.
        committed_ = in_.Position();
        return rest;
    }

    IDataBlock& block_;
    IObjectReferences& objects_;
    ByteReader in_;
    qint64 start_; // payload offset of the first byte of in_
    qint64 committed_ = 0; // bytes of in_ the block has been moved past
};

template <class Fn> Variant readChecked(Reader& reader, Fn&& read)
{
    try {
        return read();
    } catch (const EByteReadError&) {
        throw EInterpreterError(
            QStringLiteral("The data block ends inside a value (payload byte %1)").arg(reader.Offset()));
    } catch (const EInterpreterError&) {
        throw;
    } catch (const Exception& e) {
        throw EInterpreterError(e.Message());
    }
}

} // namespace

void RaiseUnsupportedVariantType(quint32 code)
{
    // The code shows as four upper-case hex digits of its low 16 bits.
    throw EInterpreterError(QString::fromLatin1(msg::UnsupportedVariantType)
                                .arg(QStringLiteral("%1").arg(code & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper()));
}

void WriteVariant(const Variant& value, IDataBlock& block, IObjectReferences& objects)
{
    writeAtomically(block, [&] { Writer(block, objects).Value(value, 1); });
}

void WriteArray(const Variant& value, IDataBlock& block, IObjectReferences& objects)
{
    writeAtomically(block, [&] { Writer(block, objects).Array(value, 1); });
}

void WriteRawArrayHead(VarType elementType, std::span<const ArrayBound> bounds, IDataBlock& block)
{
    writeAtomically(block, [&] {
        // Nothing in a head refers to an object.
        class NoObjects : public IObjectReferences {
        public:
            // Both are stubs: a head refers to no object, so neither is ever used.
            qint32 StoreObject(const DispatchRef&) override { return 0; }
            DispatchRef MakeProxy(qint32) override { return nullptr; }
        } none;
        Writer(block, none).RawArrayHead(elementType, bounds);
    });
}

Variant ReadVariant(TVarFlags& flags, IDataBlock& block, IObjectReferences& objects)
{
    // Flags are reset first, so only the marks of this value remain.
    flags = TVarFlags();
    Reader reader(block, objects);
    return readChecked(reader, [&] { return reader.Value(flags, 1, 0); });
}

Variant ReadArray(quint32 tag, IDataBlock& block, IObjectReferences& objects)
{
    // The caller has already read the tag and passes it in; the dimensions follow in the block.
    Reader reader(block, objects);
    return readChecked(reader, [&] { return reader.Array(tag, 1, 0); });
}

} // namespace velkaro
