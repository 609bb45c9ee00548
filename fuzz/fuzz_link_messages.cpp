// The message decoders of the link: any payload, read as the request or
// the reply its signature names, either decodes or raises the link's error.
// What decodes encodes again, and that encoding decodes to a message that
// encodes to the same bytes; a request's description is one short line.
//
// Input: bytes 0 to 3 the signature (little-endian), byte 4 the number of
// by-reference values an invoke reply is read with and whether it carries a
// result, the rest the payload.
#include "remote/LinkMessages.h"

#include "remote/RemoteErrors.h"

#include <QByteArray>

namespace {

using namespace velkaro;

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Object references that keep their index both ways, so encodings compare.
class SameIndex : public IObjectReferences {
public:
    class Proxy : public IDispatch {
    public:
        explicit Proxy(qint32 index)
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
    qint32 StoreObject(const DispatchRef& object) override
    {
        const auto* proxy = dynamic_cast<const Proxy*>(object.get());
        return proxy != nullptr ? proxy->index : -1;
    }
    DispatchRef MakeProxy(qint32 index) override { return std::make_shared<Proxy>(index); }
};

DataBlockRef blockOf(qint32 signature, QByteArrayView payload)
{
    const DataBlockRef block = TDataBlock::Create(signature);
    block->WriteBytes(payload);
    return block;
}

QByteArray bytesOf(IDataBlock& block)
{
    return block.GetStream();
}

// Encode, decode the encoding, encode again: the same bytes.
template <class Message, class Encode, class Decode> void settles(const Message& message, Encode encode, Decode decode)
{
    const DataBlockRef first = TDataBlock::Create();
    encode(message, *first);
    const QByteArray bytes = bytesOf(*first);
    const DataBlockRef again = TDataBlock::FromBytes(bytes);
    Message back;
    try {
        back = decode(*again);
    } catch (const EInterpreterError&) {
        __builtin_trap(); // what was encoded must decode
    }
    const DataBlockRef second = TDataBlock::Create();
    encode(back, *second);
    check(bytesOf(*second) == bytes);
}

template <class Fn> void attempt(Fn&& fn)
{
    try {
        fn();
    } catch (const EInterpreterError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size < 5)
        return 0;
    const qint32 signature
        = qint32(quint32(data[0]) | quint32(data[1]) << 8 | quint32(data[2]) << 16 | quint32(data[3]) << 24);
    const qsizetype byRefCount = data[4] & 0x7F;
    const bool resultWanted = (data[4] & 0x80) != 0;
    const QByteArrayView payload(reinterpret_cast<const char*>(data + 5), qsizetype(size - 5));
    SameIndex objects;

    attempt([&] {
        const DataBlockRef block = blockOf(signature, payload);
        const TLinkRequest request = DecodeRequest(*block, objects);
        const QString line = DescribeRequest(request);
        check(!line.isEmpty() && line.size() <= 100);
        for (const QChar c : line)
            check(c.unicode() >= 0x20 && c.unicode() != 0x7F);
        settles(
            request, [&](const TLinkRequest& r, IDataBlock& b) { EncodeRequest(r, b, objects); },
            [&](IDataBlock& b) { return DecodeRequest(b, objects); });
    });

    switch (signature & asMask) {
    case asCreateObject:
        attempt([&] {
            const DataBlockRef block = blockOf(signature, payload);
            settles(
                DecodeCreateObjectReply(*block, objects),
                [&](const TCreateObjectReply& r, IDataBlock& b) { EncodeReply(r, b, objects); },
                [&](IDataBlock& b) { return DecodeCreateObjectReply(b, objects); });
        });
        break;
    case asGetID:
        attempt([&] {
            const DataBlockRef block = blockOf(signature, payload);
            settles(
                DecodeGetIDReply(*block, objects),
                [&](const TGetIDReply& r, IDataBlock& b) { EncodeReply(r, b, objects); },
                [&](IDataBlock& b) { return DecodeGetIDReply(b, objects); });
        });
        break;
    case asInvoke:
        attempt([&] {
            const DataBlockRef block = blockOf(signature, payload);
            const TInvokeReply reply = DecodeInvokeReply(*block, objects, byRefCount, resultWanted);
            check(qsizetype(reply.ByRefArgs.size()) <= byRefCount);
            check(reply.Result.has_value() == resultWanted);
            // Read back with as many by-reference values as were there.
            const qsizetype present = qsizetype(reply.ByRefArgs.size());
            settles(
                reply, [&](const TInvokeReply& r, IDataBlock& b) { EncodeReply(r, b, objects); },
                [&](IDataBlock& b) { return DecodeInvokeReply(b, objects, present, resultWanted); });
        });
        break;
    case asGetServers:
    case asGetAppServers:
        attempt([&] {
            const DataBlockRef block = blockOf(signature, payload);
            settles(
                DecodeServerListReply(*block, objects),
                [&](const TServerListReply& r, IDataBlock& b) { EncodeReply(r, b, objects); },
                [&](IDataBlock& b) { return DecodeServerListReply(b, objects); });
        });
        break;
    default:
        attempt([&] {
            const DataBlockRef block = blockOf(signature, payload);
            settles(
                DecodeErrorReply(*block), [&](const TErrorReply& r, IDataBlock& b) { EncodeReply(r, b); },
                [&](IDataBlock& b) { return DecodeErrorReply(b); });
        });
        break;
    }

    // The head of a download is the head of the same reply encoded whole.
    const qint64 n = qint64(payload.size());
    attempt([&] {
        const QByteArray head = EncodeByteArrayReplyHead(n, {}, objects);
        const DataBlockRef whole = TDataBlock::Create();
        EncodeReply(TInvokeReply {0, 0, {}, {}, Variant::FromBytes(payload.toByteArray())}, *whole, objects);
        check(head + payload.toByteArray() == bytesOf(*whole));
    });
    return 0;
}
