#pragma once
// The requests and replies of the application-server link as values, with
// their encoders and decoders over the variant codec. Both ends speak
// through these: the client's interpreter for the calls it makes, and a
// server, which decodes each request once (for its log, for its own fast
// paths and for serving) and encodes its replies.
//
//   request (CallSig | action)          reply (ResultSig | action)
//   asCreateObject  TCreateObjectRequest  TCreateObjectReply
//   asGetID         TGetIDRequest         TGetIDReply
//   asInvoke        TInvokeRequest        TInvokeReply
//   asFreeObject    TFreeObjectRequest    (none)
//   asGetServers,   TServerListRequest    TServerListReply
//   asGetAppServers
//   any other       TUnservedRequest      (an error block)
//   a failure at the receiver:            TErrorReply (asError)
//
// Int fields are read by converting whatever value arrives to a 32-bit
// integer, text fields by converting it to text, as the link always has.
// Decoders raise EInterpreterError; a request must be whole and exact:
//   a payload that ends before a field: "A GetIDsOfNames request ends
//     before its name"
//   bytes after the last field: "A FreeObject request has 4 bytes after
//     its last value"
//   a value that does not convert (an array for an int), a payload that
//     ends inside a value, counts that do not fit the payload
// A reply must hold its fixed fields; what follows them is read as the
// caller asked for it (by-reference values and a result may be missing:
// the peer's server may answer a failed call without them), and bytes after
// it are left unread, since a peer may add a result it was not asked for.

#include "core/Dispatch.h"
#include "core/Variant.h"
#include "remote/DataBlock.h"
#include "remote/VariantCodec.h"

#include <QString>

#include <optional>
#include <tuple>
#include <variant>
#include <vector>

namespace velkaro {

// An argument of a call as it travels: its value, never itself a reference,
// and how the sender held it. Encoding a by-reference Value writes it as it
// is held and ignores Flags.
struct TLinkArgument {
    Variant Value;
    TVarFlags Flags;
    bool operator==(const TLinkArgument&) const = default;
};

struct TCreateObjectRequest {
    QString Name; // a ProgID, or a class identifier in braces
    bool operator==(const TCreateObjectRequest&) const = default;
};

struct TGetIDRequest {
    qint32 DispatchIndex = 0;
    QString Name;
    bool operator==(const TGetIDRequest&) const = default;
};

struct TInvokeRequest {
    qint32 DispatchIndex = 0;
    qint32 DispId = 0;
    qint32 Kind = 0; // the dispatch flags: 1 method, 2 property read, ...
    bool ResultWanted = false;
    std::vector<qint32> NamedArgs;
    std::vector<TLinkArgument> Args; // last argument first
    bool operator==(const TInvokeRequest&) const = default;
};

struct TFreeObjectRequest {
    qint32 DispatchIndex = 0;
    bool operator==(const TFreeObjectRequest&) const = default;
};

struct TServerListRequest {
    qint32 Action = asGetAppServers; // asGetServers or asGetAppServers
    bool operator==(const TServerListRequest&) const = default;
};

// An action that is not served (asGetGUID, asSoapCommand, anything
// unknown); its payload is not read.
struct TUnservedRequest {
    qint32 Action = 0;
    bool operator==(const TUnservedRequest&) const = default;
};

using TLinkRequest = std::variant<TCreateObjectRequest, TGetIDRequest, TInvokeRequest, TFreeObjectRequest,
    TServerListRequest, TUnservedRequest>;

struct TCreateObjectReply {
    Variant Object; // in practice a reference
    bool operator==(const TCreateObjectReply&) const = default;
};

struct TGetIDReply {
    HRESULT Code = ResultCode::Ok;
    qint32 DispId = 0; // sent only when Code is ResultCode::Ok
    bool operator==(const TGetIDReply&) const = default;
};

struct TInvokeReply {
    HRESULT Code = ResultCode::Ok;
    // Sent only when Code is ResultCode::ExceptionOccurred.
    qint32 ErrorCode = 0;
    QString Description;
    // The new values of the arguments sent by reference, in the order sent.
    // Encoding writes each as it is held (a reference with its by-reference
    // tag); decoding gives the values.
    std::vector<Variant> ByRefArgs;
    std::optional<Variant> Result; // sent when the caller wanted a result
    bool operator==(const TInvokeReply&) const = default;
};

// The reply to an invoke whose whole result is one run of bytes, the way a
// program is downloaded: int 0 (the result code), then a one-dimensional
// byte array with low bound 0 whose bytes end the payload. Its first
// InvokeBytesHeadSize bytes say so, before the bytes themselves arrive.
inline constexpr qsizetype InvokeBytesHeadSize = 28;
// The count of the array's bytes, when Head (the payload's first
// InvokeBytesHeadSize bytes) begins such a reply of PayloadSize bytes;
// -1 for any other payload.
qint64 InvokeBytesCount(QByteArrayView head, qint64 payloadSize);

struct TServerListReply {
    qint32 Action = asGetAppServers; // asGetServers or asGetAppServers
    Variant Names; // Null, or an array of text
    bool operator==(const TServerListReply&) const = default;
};

struct TErrorReply {
    QString Message;
    bool operator==(const TErrorReply&) const = default;
};

// Local storage for an argument held by reference: one place of each
// storage type a by-reference variant can point at. It must not move while
// a variant made by HeldAs points into it.
struct TArgumentPlace {
    std::tuple<Variant, QString, DispatchRef, qint8, quint8, qint16, quint16, qint32, quint32, qint64, quint64, float,
        double>
        Storage;
};

// The argument as its sender held it, for an invoke: a variant held by
// reference (vfVariant) or a reference of the value's own type (vfByRef) to
// a copy of the value in Place, or the value itself. Objects, and values
// that have no storage of their own type, held by reference go as a variant
// held by reference, the one form the encoding can carry for them.
Variant HeldAs(const TLinkArgument& argument, TArgumentPlace& place);

// Object references for values that carry none, or whose objects are not
// wanted (a log line): storing an object raises EInterpreterError, and a
// received reference becomes a reference to nothing.
class TNoObjectReferences final : public IObjectReferences {
public:
    qint32 StoreObject(const DispatchRef& object) override;
    DispatchRef MakeProxy(qint32 dispatchIndex) override;
};

// ---- requests ----

// The request's action: asCreateObject, asGetID, ...
qint32 RequestAction(const TLinkRequest& request);
// Empties the block, sets its signature (CallSig | the action) and writes
// the request's payload (none for TUnservedRequest). Raises
// EInterpreterError for a value the codec cannot carry.
void EncodeRequest(const TLinkRequest& request, IDataBlock& block, IObjectReferences& objects);
DataBlockRef EncodeRequest(const TLinkRequest& request, IObjectReferences& objects);
// The request a block carries, read from its read position by the action
// of its signature (its kind is not looked at). Object references in it
// become proxies made by Objects.
TLinkRequest DecodeRequest(IDataBlock& block, IObjectReferences& objects);
// A short description for a log line: "CreateObject VelkaroAS.VelkaroDM",
// "GetIDsOfNames #0 DownloadUpdate", "Invoke #1 id 5 (1 arg)", "FreeObject
// #1", "GetAppServers", "GetGUID". Names are cut to 64 characters and their
// control characters shown as '?'.
QString DescribeRequest(const TLinkRequest& request);
// "Invoke", "GetIDsOfNames", ...; "Action 51" for one without a name.
QString ActionName(qint32 action);

// ---- replies ----

// Each empties the block, sets its signature (ResultSig | the action) and
// writes the reply's payload.
void EncodeReply(const TCreateObjectReply& reply, IDataBlock& block, IObjectReferences& objects);
void EncodeReply(const TGetIDReply& reply, IDataBlock& block, IObjectReferences& objects);
void EncodeReply(const TInvokeReply& reply, IDataBlock& block, IObjectReferences& objects);
void EncodeReply(const TServerListReply& reply, IDataBlock& block, IObjectReferences& objects);
void EncodeReply(const TErrorReply& reply, IDataBlock& block);

TCreateObjectReply DecodeCreateObjectReply(IDataBlock& block, IObjectReferences& objects);
TGetIDReply DecodeGetIDReply(IDataBlock& block, IObjectReferences& objects);
// ByRefCount values are read while the payload lasts; the result, when
// wanted, is unassigned if the payload ends before it.
TInvokeReply DecodeInvokeReply(IDataBlock& block, IObjectReferences& objects, qsizetype byRefCount, bool resultWanted);
TServerListReply DecodeServerListReply(IDataBlock& block, IObjectReferences& objects);
// The text of an error block; an empty payload is an empty text.
TErrorReply DecodeErrorReply(IDataBlock& block);

// The head of an invoke reply (result code 0) whose result is a
// one-dimensional byte array, bounds 0 to ByteCount - 1, whose ByteCount
// bytes the caller sends right after the head (from a file, say): the block
// header with the size of head and bytes together, the result code, the
// by-reference values, and the array's tag, dims, bounds and byte count.
// Head and bytes are exactly what EncodeReply sends for the same reply with
// the array as its result. Raises EInterpreterError when the bytes would
// not fit a block.
QByteArray EncodeByteArrayReplyHead(
    qint64 byteCount, const std::vector<Variant>& byRefArgs, IObjectReferences& objects);

} // namespace velkaro
