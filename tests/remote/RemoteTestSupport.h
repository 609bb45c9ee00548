#pragma once
// Helpers shared by the tests of the application-server link.

#include "core/Bytes.h"
#include "core/Dispatch.h"
#include "remote/DataBlock.h"
#include "remote/VariantCodec.h"
#include "support/Fixtures.h"

#include <QByteArray>

#include <string>
#include <vector>

namespace velkaro::testing {

// UTF-16LE bytes of a text, as texts travel on the link.
inline QByteArray Utf16(const QString& text)
{
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

// A block whose payload is exactly these bytes (buffer as long as the data).
inline DataBlockRef PayloadBlock(const QByteArray& payload, qint32 signature = 0xDB02)
{
    const DataBlockRef block = TDataBlock::Create(signature);
    block->WriteBytes(payload);
    return block;
}

inline QByteArray Payload(IDataBlock& block)
{
    return block.GetStream().mid(block.GetBytesReserved());
}

// Blocks and values as the link carries them, for scripts and expectations.
inline QByteArray Le32(qint32 v)
{
    QByteArray b;
    ByteWriter(b).I32(v);
    return b;
}
inline QByteArray Int(qint32 v)
{
    return Hex("03000000") + Le32(v);
}
inline QByteArray Text(const QString& s)
{
    return Hex("08000000") + Le32(qint32(s.size())) + Utf16(s);
}
inline QByteArray ByteArray(const QByteArray& bytes)
{
    return Hex("11200000 01000000 00000000") + Le32(qint32(bytes.size() - 1)) + Le32(qint32(bytes.size())) + bytes;
}
inline QByteArray Block(qint32 signature, const QByteArray& payload)
{
    return Le32(signature) + Le32(qint32(payload.size())) + payload;
}
inline QByteArray ErrorBlock(const QString& text)
{
    return Block(0xDB01, Text(text));
}

// Values a reader refuses, with what it raises: the text of the
// EInterpreterError, or, when Message is null, one that starts with "The
// data block ends inside a value".
struct MalformedValue {
    const char* name;
    QByteArray bytes;
    const char* message;
};

inline std::vector<MalformedValue> MalformedValues()
{
    std::vector<MalformedValue> values;
    const struct {
        const char* bytes;
        const char* code;
    } types[] = {
        {"0D000000", "000D"}, // interface reference
        {"0D400000", "000D"},
        {"0C000000", "000C"}, // a variant not held by reference
        {"0C400000", "000C"},
        {"14000000 0100000000000000", "0014"}, // 8-byte integers
        {"15000000 0100000000000000", "0015"},
        {"FF0F0000", "0FFF"},
        {"03100000 01000000", "1003"}, // bits outside 0x6FFF
        {"03800000 01000000", "8003"},
        {"03000100 01000000", "0003"},
        {"0A200000 01000000 00000000 00000000 04000000 00000000", "200A"}, // arrays of error codes
        {"00200000 01000000 00000000 FFFFFFFF", "2000"},
        {"01200000 01000000 00000000 FFFFFFFF", "2001"},
        {"0D200000 01000000 00000000 FFFFFFFF", "200D"},
        {"14200000 01000000 00000000 FFFFFFFF", "2014"},
    };
    // The messages live as long as the tests.
    static const std::vector<std::string> typeMessages = [&] {
        std::vector<std::string> m;
        for (const auto& t : types)
            m.push_back(std::string("Unsupported variant type: ") + t.code);
        return m;
    }();
    for (size_t i = 0; i < std::size(types); ++i)
        values.push_back({types[i].bytes, Hex(types[i].bytes), typeMessages[i].c_str()});
    const MalformedValue arrays[] = {
        {"2 GiB byte array, nothing after", Hex("11200000 01000000 00000000 FEFFFF7F FFFFFF7F"),
            "An array of 2147483647 elements does not fit in the 0 bytes left in the data block"},
        {"byte count larger than the elements", Hex("11200000 01000000 00000000 02000000 04000000 01020304"),
            "An array's byte count 4 is not its 3 elements of 1 bytes"},
        {"byte count smaller than the elements", Hex("03200000 01000000 00000000 01000000 04000000 01000000"),
            "An array's byte count 4 is not its 2 elements of 4 bytes"},
        {"negative byte count", Hex("11200000 01000000 00000000 FFFFFFFF FFFFFFFF"),
            "An array's byte count -1 is not its 0 elements of 1 bytes"},
        {"huge variant array", Hex("0C200000 01000000 00000000 FFFFFF3F 03000000 01000000"),
            "An array of 1073741824 elements does not fit in the 8 bytes left in the data block"},
        {"huge text array", Hex("08200000 01000000 00000000 FFFFFF7F"),
            "An array of 2147483648 elements does not fit in the 0 bytes left in the data block"},
        {"element counts that multiply past 32 bits",
            Hex("11200000 03000000 00000000 00000000 00000000 FFFF0000 FFFF0000 FFFF0000"),
            "An array of 4294967296 elements does not fit in the 0 bytes left in the data block"},
        {"reversed bounds", Hex("11200000 01000000 05000000 02000000 00000000"),
            "Array bounds 5 to 2 are not possible"},
        {"no dimensions", Hex("11200000 00000000 00000000"), "An array of 0 dimensions is not accepted (1 to 64)"},
        {"negative dimensions", Hex("11200000 FFFFFFFF"), "An array of -1 dimensions is not accepted (1 to 64)"},
        {"65 dimensions", Hex("11200000 41000000") + QByteArray(65 * 8, '\0'),
            "An array of 65 dimensions is not accepted (1 to 64)"},
        {"negative text length", Hex("08000000 FFFFFFFF"), "A text of -1 characters is not possible"},
        {"text longer than the payload", Hex("08000000 FFFFFF7F 6100"), nullptr},
        {"text array holding a number", Hex("08200000 01000000 00000000 00000000 03000000 01000000"),
            "An array of OleStr holds a value of type Integer"},
        {"variant array cut after its first element", Hex("0C200000 01000000 00000000 01000000 03000000 01000000"),
            nullptr},
    };
    values.insert(values.end(), std::begin(arrays), std::end(arrays));
    return values;
}

// An object that answers nothing; it stands for any object in a value.
class NoObject : public IDispatch {
public:
    explicit NoObject(qint32 index = -1)
        : index(index)
    {
    }
    HRESULT GetIDsOfNames(const QStringList&, quint32, std::vector<qint32>&) override
    {
        return ResultCode::UnknownName;
    }
    HRESULT Invoke(qint32, quint32, quint16, DispParams&, Variant*, ExcepInfo*) override
    {
        return ResultCode::MemberNotFound;
    }
    qint32 index;
};

// Object references without an interpreter: stored objects get slots from
// 40 on, and received indexes become NoObject stand-ins that remember them.
class RecordingReferences : public IObjectReferences {
public:
    qint32 StoreObject(const DispatchRef& object) override
    {
        stored.push_back(object);
        return qint32(40 + stored.size() - 1);
    }
    DispatchRef MakeProxy(qint32 index) override
    {
        proxies.push_back(index);
        return std::make_shared<NoObject>(index);
    }
    std::vector<DispatchRef> stored;
    std::vector<qint32> proxies;
};

} // namespace velkaro::testing
