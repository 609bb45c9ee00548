/*
 * Turns the link's requests and replies into block payloads and back, over the variant codec.
 * Encoders empty the block, set a signature of CallSig or ResultSig with the masked action, and
 * write fields in a fixed order. Each decoder reads the same fields in that order through Fields,
 * which names the message and the field in every failure. Codec and conversion errors all surface
 * as EInterpreterError, through fail and converted. HeldAs rebuilds an argument's by-reference
 * form in a TArgumentPlace before it is written; the byte-array helpers recognise a large invoke
 * result from its fixed head, or send it after one.
 */
#include "remote/LinkMessages.h"

#include "core/Bytes.h"
#include "remote/RemoteErrors.h"

#include <array>
#include <type_traits>

namespace velkaro {

namespace {

[[noreturn]] void fail(const QString& text)
{
    throw EInterpreterError(text);
}

// Lets an EInterpreterError pass unchanged and raises any other Exception again as an
// EInterpreterError with the same message, so decoders raise one error type.
template <class Fn> auto converted(Fn&& convert) -> decltype(convert())
{
    try {
        return convert();
    } catch (const EInterpreterError&) {
        throw;
    } catch (const Exception& e) {
        throw EInterpreterError(e.Message());
    }
}

// Reads the fields of one message in order, naming the message and the
// field in what it raises.
class Fields {
public:
    Fields(IDataBlock& block, IObjectReferences& objects, QString message)
        : block_(block)
        , objects_(objects)
        , message_(std::move(message))
    {
    }

    bool AtEnd() const { return block_.Unread().isEmpty(); }

    // Checks for the end before reading, so a missing field raises the message-and-field text
    // rather than whatever the codec raises on an empty payload. Flags go to a local first and are
    // copied out only when asked for.
    Variant Value(const char* field, TVarFlags* flags = nullptr)
    {
        if (AtEnd())
            fail(QStringLiteral("%1 ends before its %2").arg(message_, QLatin1String(field)));
        TVarFlags read;
        Variant value = ReadVariant(read, block_, objects_);
        if (flags != nullptr)
            *flags = read;
        return value;
    }

    // The value is read first and converted afterwards, so any type that converts to an int is
    // accepted.
    qint32 Int(const char* field)
    {
        const Variant value = Value(field);
        return converted([&] { return value.ToInt(); });
    }

    QString Text(const char* field)
    {
        const Variant value = Value(field);
        return converted([&] { return value.ToString(); });
    }

    bool Bool(const char* field)
    {
        const Variant value = Value(field);
        return converted([&] { return value.ToBool(); });
    }

    // Only request decoders call this; reply decoders leave trailing bytes unread.
    void End() const
    {
        const qsizetype rest = block_.Unread().size();
        if (rest > 0)
            fail(QStringLiteral("%1 has %2 bytes after its last value").arg(message_).arg(rest));
    }

private:
    IDataBlock& block_;
    IObjectReferences& objects_;
    QString message_;
};

QString request(qint32 action)
{
    return QStringLiteral("A %1 request").arg(ActionName(action));
}

QString reply(qint32 action)
{
    return QStringLiteral("A %1 reply").arg(ActionName(action));
}

void start(IDataBlock& block, qint32 signature)
{
    block.Clear();
    block.SetSignature(signature);
}

// A name as a log line shows it: short, and nothing in it that could end or
// forge a line.
QString shown(const QString& name)
{
    // Example: a 70-character name keeps its first 64 characters with "..." appended, and a tab or
    // newline among them becomes '?'.
    constexpr qsizetype MaxShown = 64;
    QString text = name.left(MaxShown);
    for (QChar& c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = u'?';
    }
    if (name.size() > MaxShown)
        text += QStringLiteral("...");
    return text;
}

} // namespace

// vfVariant is tested first, so an argument flagged both ways goes as a variant held by reference.
// For vfByRef, the value's type picks the slot in Place: one of its own storage type, or else the
// Variant slot under a varVariant reference. StoreThroughRef then copies the value into that slot,
// so the result is valid only while Place lives and stays put.
Variant HeldAs(const TLinkArgument& argument, TArgumentPlace& place)
{
    if (argument.Flags.Contains(vfVariant)) {
        Variant& local = std::get<Variant>(place.Storage);
        local = argument.Value;
        return Variant::ByRef(varVariant, &local);
    }
    if (!argument.Flags.Contains(vfByRef))
        return argument.Value;
    const Variant& value = argument.Value;
    const VarType type = value.VType();
    Variant ref = VisitRefStorage(type, [&]<class S>() {
        if constexpr (std::is_same_v<S, NoStorage> || std::is_same_v<S, DispatchRef> || std::is_same_v<S, InterfaceRef>)
            return Variant::ByRef(varVariant, &std::get<Variant>(place.Storage));
        else
            return Variant::ByRef(type, &std::get<S>(place.Storage));
    });
    ref.StoreThroughRef(value);
    return ref;
}

// Raising here makes any object in a value written with this table fail the whole encoding.
qint32 TNoObjectReferences::StoreObject(const DispatchRef&)
{
    fail(QStringLiteral("No object is sent from here"));
}

DispatchRef TNoObjectReferences::MakeProxy(qint32)
{
    return nullptr;
}

// ---- requests ----

qint32 RequestAction(const TLinkRequest& request)
{
    // The server-list and unserved alternatives carry their own action because each covers more
    // than one; the others map to a fixed action.
    struct {
        qint32 operator()(const TCreateObjectRequest&) const { return asCreateObject; }
        qint32 operator()(const TGetIDRequest&) const { return asGetID; }
        qint32 operator()(const TInvokeRequest&) const { return asInvoke; }
        qint32 operator()(const TFreeObjectRequest&) const { return asFreeObject; }
        qint32 operator()(const TServerListRequest& r) const { return r.Action; }
        qint32 operator()(const TUnservedRequest& r) const { return r.Action; }
    } action;
    return std::visit(action, request);
}

void EncodeRequest(const TLinkRequest& request, IDataBlock& block, IObjectReferences& objects)
{
    // Masking keeps the action inside its bits of the signature. TServerListRequest and
    // TUnservedRequest match no branch below, so their blocks carry the signature alone.
    start(block, CallSig | (RequestAction(request) & asMask));
    const auto write = [&](const Variant& value) { WriteVariant(value, block, objects); };
    if (const auto* r = std::get_if<TCreateObjectRequest>(&request)) {
        write(Variant(r->Name));
    } else if (const auto* r = std::get_if<TGetIDRequest>(&request)) {
        write(Variant(int(r->DispatchIndex)));
        write(Variant(r->Name));
    } else if (const auto* r = std::get_if<TInvokeRequest>(&request)) {
        // DecodeRequest reads the fields in exactly this order. Both counts come before the lists,
        // so the decoder can check them against the payload before reading either list.
        write(Variant(int(r->DispatchIndex)));
        write(Variant(int(r->DispId)));
        write(Variant(int(r->Kind)));
        write(Variant(r->ResultWanted));
        write(Variant(int(r->Args.size())));
        write(Variant(int(r->NamedArgs.size())));
        for (const qint32 id : r->NamedArgs)
            write(Variant(int(id)));
        for (const TLinkArgument& arg : r->Args) {
            // Each argument gets a fresh place, because the reference HeldAs returns points into
            // it, and the value is written before the iteration ends. A Value already held by
            // reference is written as it stands.
            TArgumentPlace place;
            write(arg.Value.IsByRef() ? arg.Value : converted([&] { return HeldAs(arg, place); }));
        }
    } else if (const auto* r = std::get_if<TFreeObjectRequest>(&request)) {
        write(Variant(int(r->DispatchIndex)));
    }
}

DataBlockRef EncodeRequest(const TLinkRequest& request, IObjectReferences& objects)
{
    const DataBlockRef block = TDataBlock::Create();
    EncodeRequest(request, *block, objects);
    return block;
}

TLinkRequest DecodeRequest(IDataBlock& block, IObjectReferences& objects)
{
    const qint32 action = block.GetSignature() & asMask;
    Fields in(block, objects, request(action));
    switch (action) {
    case asCreateObject: {
        TCreateObjectRequest r;
        r.Name = in.Text("name");
        in.End();
        return r;
    }
    case asGetID: {
        TGetIDRequest r;
        r.DispatchIndex = in.Int("dispatch index");
        r.Name = in.Text("name");
        in.End();
        return r;
    }
    case asInvoke: {
        TInvokeRequest r;
        r.DispatchIndex = in.Int("dispatch index");
        r.DispId = in.Int("dispatch identifier");
        r.Kind = in.Int("invoke kind");
        r.ResultWanted = in.Bool("result flag");
        const qint32 argCount = in.Int("argument count");
        const qint32 namedCount = in.Int("named-argument count");
        // Each named identifier and each argument takes a tag at the least.
        if (argCount < 0 || namedCount < 0 || namedCount > argCount
            || qint64(argCount) + namedCount > block.Unread().size() / 4) {
            // Example: with 20 bytes left after the counts, at most 5 entries fit, so 4 arguments
            // with 2 of them named (6) fail. The sum is taken in 64 bits, so two large counts
            // cannot wrap past the test.
            fail(QStringLiteral("A call with %1 arguments, %2 of them named, does not fit in its request")
                     .arg(QString::number(argCount), QString::number(namedCount)));
        }
        // reserve and resize run only after the check above, so a forged count cannot ask for more
        // elements than a quarter of the remaining bytes.
        r.NamedArgs.reserve(size_t(namedCount));
        for (qint32 i = 0; i < namedCount; ++i)
            r.NamedArgs.push_back(in.Int("named-argument identifier"));
        r.Args.resize(size_t(argCount));
        for (TLinkArgument& arg : r.Args)
            arg.Value = in.Value("argument", &arg.Flags);
        in.End();
        return r;
    }
    case asFreeObject: {
        TFreeObjectRequest r;
        r.DispatchIndex = in.Int("dispatch index");
        in.End();
        return r;
    }
    // These requests carry no fields, so End rejects any payload.
    case asGetServers:
    case asGetAppServers:
        in.End();
        return TServerListRequest {action};
    // Returns without End, so an unserved action's payload is never read or rejected.
    default:
        return TUnservedRequest {action};
    }
}

QString ActionName(qint32 action)
{
    switch (action) {
    case asError:
        return QStringLiteral("Error");
    case asInvoke:
        return QStringLiteral("Invoke");
    case asGetID:
        return QStringLiteral("GetIDsOfNames");
    case asCreateObject:
        return QStringLiteral("CreateObject");
    case asFreeObject:
        return QStringLiteral("FreeObject");
    case asGetServers:
        return QStringLiteral("GetServers");
    case asGetGUID:
        return QStringLiteral("GetGUID");
    case asGetAppServers:
        return QStringLiteral("GetAppServers");
    case asSoapCommand:
        return QStringLiteral("SoapCommand");
    default:
        return QStringLiteral("Action %1").arg(action);
    }
}

QString DescribeRequest(const TLinkRequest& request)
{
    const QString name = ActionName(RequestAction(request));
    if (const auto* r = std::get_if<TCreateObjectRequest>(&request))
        return QStringLiteral("%1 %2").arg(name, shown(r->Name));
    if (const auto* r = std::get_if<TGetIDRequest>(&request))
        return QStringLiteral("%1 #%2 %3").arg(name).arg(r->DispatchIndex).arg(shown(r->Name));
    if (const auto* r = std::get_if<TInvokeRequest>(&request)) {
        // Example: two arguments, one of them named, at index 1 with identifier 5 give "Invoke #1
        // id 5 (2 args, 1 named)".
        QString args = QStringLiteral("%1 arg%2").arg(r->Args.size()).arg(r->Args.size() == 1 ? "" : "s");
        if (!r->NamedArgs.empty())
            args += QStringLiteral(", %1 named").arg(r->NamedArgs.size());
        return QStringLiteral("%1 #%2 id %3 (%4)").arg(name).arg(r->DispatchIndex).arg(r->DispId).arg(args);
    }
    if (const auto* r = std::get_if<TFreeObjectRequest>(&request))
        return QStringLiteral("%1 #%2").arg(name).arg(r->DispatchIndex);
    return name;
}

// ---- replies ----

void EncodeReply(const TCreateObjectReply& reply, IDataBlock& block, IObjectReferences& objects)
{
    start(block, ResultSig | asCreateObject);
    WriteVariant(reply.Object, block, objects);
}

void EncodeReply(const TGetIDReply& reply, IDataBlock& block, IObjectReferences& objects)
{
    start(block, ResultSig | asGetID);
    // DispId follows only on Ok, and DecodeGetIDReply reads it on the same condition.
    WriteVariant(Variant(int(reply.Code)), block, objects);
    if (reply.Code == ResultCode::Ok)
        WriteVariant(Variant(int(reply.DispId)), block, objects);
}

void EncodeReply(const TInvokeReply& reply, IDataBlock& block, IObjectReferences& objects)
{
    start(block, ResultSig | asInvoke);
    WriteVariant(Variant(int(reply.Code)), block, objects);
    // The order is: the code, the error code and description only for ExceptionOccurred, the
    // by-reference values, then the result when present. DecodeInvokeReply reads them in this
    // order.
    if (reply.Code == ResultCode::ExceptionOccurred) {
        WriteVariant(Variant(int(reply.ErrorCode)), block, objects);
        WriteVariant(Variant(reply.Description), block, objects);
    }
    for (const Variant& value : reply.ByRefArgs)
        WriteVariant(value, block, objects);
    if (reply.Result)
        WriteVariant(*reply.Result, block, objects);
}

void EncodeReply(const TServerListReply& reply, IDataBlock& block, IObjectReferences& objects)
{
    start(block, ResultSig | (reply.Action & asMask));
    WriteVariant(reply.Names, block, objects);
}

void EncodeReply(const TErrorReply& reply, IDataBlock& block)
{
    start(block, ResultSig | asError);
    TNoObjectReferences none;
    WriteVariant(Variant(reply.Message), block, none);
}

TCreateObjectReply DecodeCreateObjectReply(IDataBlock& block, IObjectReferences& objects)
{
    Fields in(block, objects, reply(asCreateObject));
    // Value raises on an empty payload, so a create reply must carry its object; nothing after the
    // object is checked.
    return TCreateObjectReply {in.Value("object")};
}

TGetIDReply DecodeGetIDReply(IDataBlock& block, IObjectReferences& objects)
{
    Fields in(block, objects, reply(asGetID));
    TGetIDReply r;
    r.Code = in.Int("result code");
    if (r.Code == ResultCode::Ok)
        r.DispId = in.Int("dispatch identifier");
    return r;
}

qint64 InvokeBytesCount(QByteArrayView head, qint64 payloadSize)
{
    // The head holds seven 32-bit fields read in order: the result code's tag and value, then the
    // array's tag, dimension count, low bound, high bound and element count.
    if (head.size() < InvokeBytesHeadSize)
        return -1;
    ByteReader in(head.first(InvokeBytesHeadSize));
    const quint32 codeTag = in.U32();
    const qint32 code = in.I32();
    const quint32 arrayTag = in.U32();
    const qint32 dims = in.I32();
    const qint32 low = in.I32();
    const qint32 high = in.I32();
    const qint32 count = in.I32();
    // Example: for a 38-byte payload whose head gives high 9 and count 10, the result is 10, since
    // 28 + 10 = 38. Both high + 1 and the size sum are taken in 64 bits, so extreme bounds cannot
    // wrap into a match.
    const bool bytesReply = codeTag == varInteger && code == ResultCode::Ok && arrayTag == (varArray | varByte)
        && dims == 1 && low == 0 && count >= 0 && qint64(high) + 1 == count
        && InvokeBytesHeadSize + qint64(count) == payloadSize;
    return bytesReply ? count : -1;
}

TInvokeReply DecodeInvokeReply(IDataBlock& block, IObjectReferences& objects, qsizetype byRefCount, bool resultWanted)
{
    Fields in(block, objects, reply(asInvoke));
    TInvokeReply r;
    r.Code = in.Int("result code");
    if (r.Code == ResultCode::ExceptionOccurred) {
        r.ErrorCode = in.Int("error code");
        r.Description = in.Text("description");
    }
    // Stops when the payload runs out, so ByRefArgs may hold fewer than byRefCount values.
    for (qsizetype i = 0; i < byRefCount && !in.AtEnd(); ++i)
        r.ByRefArgs.push_back(in.Value("argument"));
    if (resultWanted)
        r.Result = in.AtEnd() ? Variant() : in.Value("result");
    return r;
}

TServerListReply DecodeServerListReply(IDataBlock& block, IObjectReferences& objects)
{
    const qint32 action = block.GetSignature() & asMask;
    Fields in(block, objects, reply(action));
    return TServerListReply {action, in.Value("list")};
}

TErrorReply DecodeErrorReply(IDataBlock& block)
{
    TNoObjectReferences none;
    Fields in(block, none, reply(asError));
    return TErrorReply {in.AtEnd() ? QString() : in.Text("message")};
}

QByteArray EncodeByteArrayReplyHead(qint64 byteCount, const std::vector<Variant>& byRefArgs, IObjectReferences& objects)
{
    // A byteCount of zero is allowed and gives bounds 0 to -1, an empty array.
    if (byteCount < 0 || byteCount > MaxPayloadSize)
        fail(QStringLiteral("A reply of %1 bytes cannot be sent").arg(byteCount));
    const DataBlockRef head = TDataBlock::Create(ResultSig | asInvoke);
    WriteVariant(Variant(int(ResultCode::Ok)), *head, objects);
    for (const Variant& value : byRefArgs)
        WriteVariant(value, *head, objects);
    const std::array<ArrayBound, 1> bounds {ArrayBound {0, qint32(byteCount - 1)}};
    WriteRawArrayHead(varByte, bounds, *head);
    // The total counts the head plus the bytes still to come. It is checked again because the
    // by-reference values and the array head add to byteCount.
    const qint64 size = head->GetSize() + byteCount;
    if (size > MaxPayloadSize)
        fail(QStringLiteral("A reply of %1 bytes cannot be sent").arg(size));
    // The size field counts the bytes that follow the head as well.
    QByteArray bytes = head->GetStream();
    // Overwrites the four bytes at offset 4 with the total in little-endian order; the check above
    // keeps the total within MaxPayloadSize before it is cast to 32 bits.
    StoreLittleEndian<4>(bytes.data() + 4, quint64(quint32(size)));
    return bytes;
}

} // namespace velkaro
