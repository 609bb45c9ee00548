/*
 * Carries dispatch calls across one connection in both directions. Outgoing calls become request
 * blocks that are sent through ISendDataBlock and waited on. Incoming request blocks are decoded,
 * served against local objects and answered without waiting. Local objects handed to the other
 * side sit in the slot vector FDispList and are addressed by slot number. Remote objects are
 * TDataDispatch proxies that register with their interpreter, so its destructor can detach them; a
 * proxy's destructor sends asFreeObject, and an incoming free request empties a slot.
 * TClassRegistry supplies the classes an incoming create request may build, filtered by the
 * interpreter's check value.
 */
#include "remote/DataBlockInterpreter.h"

#include "remote/RemoteErrors.h"

#include <QDebug>

#include <algorithm>

namespace velkaro {

namespace {

// The object list starts with this many slots and grows by as many.
constexpr qsizetype DispListStep = 11;

// The name space of the class identifiers derived from ProgIDs.
const QUuid ProgIDNamespace = QUuid::fromString(QStringLiteral("{6F0C5C1E-3D6B-4B8E-9B1A-2A4C8E5D7F10}"));

// Never returns, which lets callers such as LockObject and creatableClass skip the null case after
// calling it.
[[noreturn]] void fail(const QString& text)
{
    throw EInterpreterError(text);
}

// The arguments of a call being served. They live until its reply has gone:
// releasing an object the other side handed over sends a request of its
// own, and that comes after the reply.
struct ServedArguments {
    // One storage place per served argument; params.args point into these places, so the vector
    // must not reallocate once it is filled.
    std::vector<TArgumentPlace> places;
    DispParams params;
};

// Prefers the project's Exception message over what(), so asError replies and log lines carry the
// QString text.
QString errorText(const std::exception& e)
{
    if (const auto* error = dynamic_cast<const Exception*>(&e))
        return error->Message();
    return QString::fromUtf8(e.what());
}

} // namespace

// ---- TClassRegistry --------------------------------------------------------

void TClassRegistry::Register(TRegisteredClass cls)
{
    // An empty ProgID or a missing factory is refused before any class identifier is derived.
    if (cls.ProgID.isEmpty() || !cls.Factory)
        throw EInvalidOperation(QStringLiteral("A class needs a name and a factory to be registered"));
    // A null ClassID is replaced by a name-based version 5 UUID of the ProgID in ProgIDNamespace,
    // so the same ProgID yields the same ClassID on every run; the derivation uses the ProgID's
    // exact case.
    if (cls.ClassID.isNull())
        cls.ClassID = QUuid::createUuidV5(ProgIDNamespace, cls.ProgID);
    // The duplicate check runs after the derivation, and FindByProgID ignores case, so "A.B" is
    // refused once "a.b" is registered.
    if (FindByProgID(cls.ProgID) != nullptr || FindByClassID(cls.ClassID) != nullptr)
        throw EInvalidOperation(QStringLiteral("The class %1 is already registered").arg(cls.ProgID));
    // Pointers from the Find methods point into this vector and may be invalidated when a later
    // Register reallocates it.
    classes_.push_back(std::move(cls));
}

const TRegisteredClass* TClassRegistry::FindByProgID(const QString& progID) const
{
    for (const TRegisteredClass& c : classes_) {
        // Case-insensitive, so "x.y" and "X.Y" find the same class.
        if (c.ProgID.compare(progID, Qt::CaseInsensitive) == 0)
            return &c;
    }
    return nullptr;
}

const TRegisteredClass* TClassRegistry::FindByClassID(const QUuid& classID) const
{
    for (const TRegisteredClass& c : classes_) {
        if (c.ClassID == classID)
            return &c;
    }
    return nullptr;
}

QString TClassRegistry::ClassIDText(const QUuid& classID)
{
    // Gives the upper-case braced form used in error texts and as the display id in
    // creatableClass.
    return classID.toString(QUuid::WithBraces).toUpper();
}

// ---- TDataDispatch ---------------------------------------------------------

TDataDispatch::TDataDispatch(TDataBlockInterpreter* interpreter, qint32 dispatchIndex)
    : interpreter_(interpreter)
    , dispatchIndex_(dispatchIndex)
{
    // A proxy made without an interpreter stays detached: its calls raise through attached() and
    // its destructor sends nothing.
    if (interpreter_ != nullptr)
        interpreter_->AddDispatch(this);
}

TDataDispatch::~TDataDispatch()
{
    if (interpreter_ == nullptr)
        return;
    TDataBlockInterpreter* interpreter = interpreter_;
    // A destructor must not throw, so a failed send is handed to ReportReleaseError instead.
    try {
        interpreter->CallFreeObject(dispatchIndex_);
    } catch (...) {
        interpreter->ReportReleaseError(std::current_exception());
    }
    // Runs whether or not the send failed, so the interpreter never keeps a pointer to a destroyed
    // proxy.
    interpreter->RemoveDispatch(this);
}

TDataBlockInterpreter& TDataDispatch::attached() const
{
    // Checked before every forwarded call, so a proxy whose interpreter has been destroyed raises
    // EVariantError instead of using a dangling pointer.
    if (interpreter_ == nullptr)
        throw EVariantError(QString::fromLatin1(msg::InvalidVariantOperation));
    return *interpreter_;
}

HRESULT TDataDispatch::GetTypeInfoCount(quint32* count)
{
    *count = 0;
    return ResultCode::Ok;
}

HRESULT TDataDispatch::GetTypeInfo(quint32, quint32)
{
    return ResultCode::NotImplemented;
}

HRESULT TDataDispatch::GetIDsOfNames(const QStringList& names, quint32, std::vector<qint32>& dispIds)
{
    // Forwarded as an asGetID request for this proxy's index; the lcid is not sent.
    return attached().CallGetIDsOfNames(dispatchIndex_, names, dispIds);
}

HRESULT TDataDispatch::Invoke(
    qint32 dispId, quint32, quint16 flags, DispParams& params, Variant* result, ExcepInfo* excepInfo)
{
    // The lcid is dropped, and the flags travel as the request's Kind.
    return attached().CallInvoke(dispatchIndex_, dispId, flags, params, result, excepInfo);
}

// ---- TDataBlockInterpreter -------------------------------------------------

TDataBlockInterpreter::TDataBlockInterpreter(
    ISendDataBlock& sendDataBlock, const TClassRegistry* registry, QString checkRegValue)
    : sendDataBlock_(sendDataBlock)
    , registry_(registry)
    , checkRegValue_(std::move(checkRegValue))
{
}

TDataBlockInterpreter::~TDataBlockInterpreter()
{
    // Nulling each back pointer makes later proxy destructors return early, so no asFreeObject
    // goes through an interpreter that no longer exists.
    for (TDataDispatch* proxy : proxies_)
        proxy->interpreter_ = nullptr;
    // Emptied before the object list is released, so proxies destroyed while that list empties
    // find themselves already detached.
    proxies_.clear();
    // Objects of the list may hold proxies; those are detached now.
    std::vector<DispatchRef> objects = std::move(FDispList);
}

// ---- outgoing requests ----

DataBlockRef TDataBlockInterpreter::sendWaiting(const TLinkRequest& request)
{
    // Blocks until the reply arrives; Send may serve incoming requests meanwhile, so the object
    // list can change during this call.
    DataBlockRef reply = sendDataBlock_.Send(EncodeRequest(request, *this), true);
    // A null reply to a waited request is a protocol failure.
    if (!reply)
        fail(QString::fromLatin1(msg::NoReturnValue));
    // An asError reply goes to InterpretData, whose first check raises its message as Exception,
    // so callers never decode an error block.
    if ((reply->GetSignature() & asMask) == asError)
        InterpretData(reply);
    return reply;
}

Variant TDataBlockInterpreter::CallCreateObject(const QString& name)
{
    const DataBlockRef reply = sendWaiting(TCreateObjectRequest {name});
    // Passing *this as the object references lets the decoder resolve the returned reference
    // against this interpreter.
    return DecodeCreateObjectReply(*reply, *this).Object;
}

HRESULT TDataBlockInterpreter::CallGetIDsOfNames(
    qint32 dispatchIndex, const QStringList& names, std::vector<qint32>& dispIds)
{
    // The asGetID request carries one name, so zero names or several are refused locally without
    // sending anything.
    if (names.size() != 1)
        return ResultCode::NotImplemented;
    const DataBlockRef reply = sendWaiting(TGetIDRequest {dispatchIndex, names.first()});
    const TGetIDReply answer = DecodeGetIDReply(*reply, *this);
    // DispIds is left untouched for any other code.
    if (answer.Code == ResultCode::Ok)
        dispIds.assign(1, answer.DispId);
    return answer.Code;
}

HRESULT TDataBlockInterpreter::CallInvoke(
    qint32 dispatchIndex, qint32 dispId, quint16 flags, DispParams& params, Variant* result, ExcepInfo* excepInfo)
{
    TInvokeRequest request;
    request.DispatchIndex = dispatchIndex;
    request.DispId = dispId;
    request.Kind = flags;
    request.ResultWanted = result != nullptr;
    request.NamedArgs = params.namedArgs;
    request.Args.reserve(params.args.size());
    // Counted so the decoder knows how many by-reference values to read back; arguments (by ref,
    // by value, by ref) give 2.
    qsizetype byRefCount = 0;
    for (const Variant& arg : params.args) {
        request.Args.push_back(TLinkArgument {arg, {}});
        byRefCount += arg.IsByRef() ? 1 : 0;
    }

    const DataBlockRef reply = sendWaiting(request);
    TInvokeReply answer = DecodeInvokeReply(*reply, *this, byRefCount, result != nullptr);
    // ExcepInfo is reset first so fields from an earlier call do not mix in; only code and
    // description are filled.
    if (answer.Code == ResultCode::ExceptionOccurred && excepInfo != nullptr) {
        *excepInfo = ExcepInfo();
        excepInfo->code = answer.ErrorCode;
        excepInfo->description = answer.Description;
    }
    // Returned values are matched to by-reference arguments in the order of params.args; when
    // fewer values come back, the later arguments keep their old values.
    auto value = answer.ByRefArgs.begin();
    for (Variant& arg : params.args) {
        if (!arg.IsByRef() || value == answer.ByRefArgs.end())
            continue;
        try {
            // A failed store raises EInterpreterError, which ends the loop and leaves the result
            // unassigned.
            arg.StoreThroughRef(*value++);
        } catch (const EVariantError& e) {
            throw EInterpreterError(e.Message());
        }
    }
    if (result != nullptr)
        *result = std::move(*answer.Result);
    return answer.Code;
}

void TDataBlockInterpreter::CallFreeObject(qint32 dispatchIndex)
{
    // Not waited on and the returned block is ignored, since asFreeObject is never answered.
    sendDataBlock_.Send(EncodeRequest(TFreeObjectRequest {dispatchIndex}, *this), false);
}

Variant TDataBlockInterpreter::CallGetServerList()
{
    // Asks with asGetAppServers, which doGetServers answers with application-server classes only.
    const DataBlockRef reply = sendWaiting(TServerListRequest {asGetAppServers});
    return DecodeServerListReply(*reply, *this).Names;
}

// ---- incoming blocks ----

void TDataBlockInterpreter::InterpretData(const DataBlockRef& block)
{
    const qint32 signature = block->GetSignature();
    const qint32 action = signature & asMask;
    // An asError block is raised rather than served; this is how sendWaiting turns an error reply
    // into an exception.
    if (action == asError)
        throw Exception(DecodeErrorReply(*block).Message);
    // A reply arriving here has no waiting request and is refused before any decoding.
    refuseReply(signature);
    TLinkRequest request;
    try {
        // Decode failures are answered here rather than raised, so a malformed request does not
        // unwind the caller that delivered it.
        request = DecodeRequest(*block, *this);
    } catch (const std::exception& e) {
        // Nobody waits for the answer to a release.
        if (action != asFreeObject)
            sendDataBlock_.Send(errorReply(e), false);
        return;
    }
    Serve(request);
}

void TDataBlockInterpreter::Serve(qint32 signature, const TLinkRequest& request)
{
    refuseReply(signature);
    Serve(request);
}

void TDataBlockInterpreter::refuseReply(qint32 signature)
{
    // The kind bits, not the action, tell a reply from a request: any block whose KindMask bits
    // equal ResultSig is a reply.
    if ((signature & KindMask) == ResultSig)
        fail(QStringLiteral("A reply arrived that no request waits for (action %1)").arg(signature & asMask));
}

DataBlockRef TDataBlockInterpreter::errorReply(const std::exception& error)
{
    const DataBlockRef reply = TDataBlock::Create();
    EncodeReply(TErrorReply {errorText(error)}, *reply);
    return reply;
}

void TDataBlockInterpreter::Serve(const TLinkRequest& request)
{
    // Free requests are handled first and return without any reply.
    if (const auto* r = std::get_if<TFreeObjectRequest>(&request)) {
        ReleaseObject(r->DispatchIndex);
        return;
    }
    DataBlockRef reply = TDataBlock::Create();
    // The arguments of a call live until its reply has gone.
    std::shared_ptr<void> arguments;
    try {
        // Only invoke hands back arguments to keep alive; for the other actions arguments stays
        // empty.
        if (const auto* r = std::get_if<TInvokeRequest>(&request))
            arguments = doInvoke(*r, *reply);
        else if (const auto* r = std::get_if<TGetIDRequest>(&request))
            doGetID(*r, *reply);
        else if (const auto* r = std::get_if<TCreateObjectRequest>(&request))
            doCreateObject(*r, *reply);
        else if (const auto* r = std::get_if<TServerListRequest>(&request))
            doGetServers(*r, *reply);
        else
            fail(QString::fromLatin1(msg::InvalidAction).arg(RequestAction(request)));
    } catch (const std::exception& e) {
        // The partly written reply is dropped and replaced by a fresh asError block, so the other
        // side never reads half a reply.
        reply = errorReply(e);
    }
    // arguments is still in scope here; its release at the closing brace may itself send
    // asFreeObject requests.
    sendDataBlock_.Send(reply, false);
}

std::shared_ptr<void> TDataBlockInterpreter::doInvoke(const TInvokeRequest& request, IDataBlock& reply)
{
    // Shared so Serve can hold it as shared_ptr<void> after this returns; that pointer's deleter
    // still destroys the ServedArguments.
    const auto arguments = std::make_shared<ServedArguments>();
    DispParams& params = arguments->params;
    params.namedArgs = request.NamedArgs;
    // The places do not move once arguments point into them.
    arguments->places.resize(request.Args.size());
    params.args.reserve(request.Args.size());
    for (size_t i = 0; i < request.Args.size(); ++i)
        params.args.push_back(HeldAs(request.Args[i], arguments->places[i]));

    // The copy returned by value keeps the object alive even if a re-entrant free request empties
    // its slot during Invoke; a bad index raises before the call.
    const DispatchRef object = LockObject(request.DispatchIndex);
    Variant result;
    ExcepInfo excepInfo;
    TInvokeReply answer;
    // The lcid is 0, and Kind is narrowed back to the 16-bit flags.
    answer.Code = object->Invoke(request.DispId, 0, quint16(request.Kind), params, &result, &excepInfo);
    // Error code and description are filled only for ExceptionOccurred, matching what CallInvoke
    // reads back.
    if (answer.Code == ResultCode::ExceptionOccurred) {
        answer.ErrorCode = excepInfo.code;
        answer.Description = excepInfo.description;
    }
    // By-reference arguments are sent back in argument order, the order in which CallInvoke stores
    // them.
    for (const Variant& arg : params.args) {
        if (arg.IsByRef())
            answer.ByRefArgs.push_back(arg);
    }
    // The result stays unset when the caller did not ask for one.
    if (request.ResultWanted)
        answer.Result = std::move(result);
    EncodeReply(answer, reply, *this);
    return arguments;
}

void TDataBlockInterpreter::doGetID(const TGetIDRequest& request, IDataBlock& reply)
{
    const DispatchRef object = LockObject(request.DispatchIndex);
    std::vector<qint32> ids;
    TGetIDReply answer;
    answer.Code = object->GetIDsOfNames(QStringList {request.Name}, 0, ids);
    // An Ok with no identifiers becomes UnknownName, so ids.front() below never reads an empty
    // vector.
    if (answer.Code == ResultCode::Ok && ids.empty())
        answer.Code = ResultCode::UnknownName;
    if (answer.Code == ResultCode::Ok)
        answer.DispId = ids.front();
    EncodeReply(answer, reply, *this);
}

const TRegisteredClass& TDataBlockInterpreter::creatableClass(const QString& name) const
{
    const TRegisteredClass* cls = nullptr;
    QString id = name;
    // Braces mark a class identifier; any other text is looked up as a ProgID.
    if (name.startsWith(u'{') && name.endsWith(u'}')) {
        const QUuid classID = QUuid::fromString(name);
        // A braced text that does not parse leaves cls null, and the error names the text as
        // given.
        if (!classID.isNull()) {
            id = TClassRegistry::ClassIDText(classID);
            cls = registry_ != nullptr ? registry_->FindByClassID(classID) : nullptr;
        }
    } else if (registry_ != nullptr) {
        cls = registry_->FindByProgID(name);
        // A found ProgID is reported by its class identifier text in any later error.
        if (cls != nullptr)
            id = TClassRegistry::ClassIDText(cls->ClassID);
    }
    // A registered class is still refused unless its value under checkRegValue_ is exactly "1"; a
    // missing value reads as empty and is refused too.
    if (cls == nullptr || cls->Values.value(checkRegValue_) != QStringLiteral("1"))
        fail(QString::fromLatin1(msg::ObjectNotAvailable).arg(id));
    return *cls;
}

void TDataBlockInterpreter::doCreateObject(const TCreateObjectRequest& request, IDataBlock& reply)
{
    const TRegisteredClass& cls = creatableClass(request.Name);
    // A factory returning null is reported like an unknown class.
    const DispatchRef object = cls.Factory();
    if (!object)
        fail(QString::fromLatin1(msg::ObjectNotAvailable).arg(TClassRegistry::ClassIDText(cls.ClassID)));
    EncodeReply(TCreateObjectReply {Variant(object)}, reply, *this);
}

void TDataBlockInterpreter::doGetServers(const TServerListRequest& request, IDataBlock& reply)
{
    // Any action other than asGetAppServers lists every creatable class.
    const bool appServersOnly = request.Action == asGetAppServers;
    QStringList names;
    if (registry_ != nullptr) {
        for (const TRegisteredClass& c : registry_->Classes()) {
            // The same check-value test as creation, so only classes the other side could create
            // are listed.
            if (c.Values.value(checkRegValue_) == QStringLiteral("1") && (c.AppServer || !appServersOnly))
                names.append(c.ProgID);
        }
    }
    // No matching class gives Null rather than an empty array.
    Variant list = Variant::Null();
    if (!names.isEmpty()) {
        // The bounds run from 0 to count−1; three names give 0..2.
        SafeArray array(varOleStr, {ArrayBound {0, qint32(names.size() - 1)}});
        for (qsizetype i = 0; i < names.size(); ++i)
            array.SetElement(i, Variant(names[i]));
        list = Variant(std::move(array));
    }
    EncodeReply(TServerListReply {request.Action, list}, reply, *this);
}

// ---- the object list ----

qint32 TDataBlockInterpreter::StoreObject(const DispatchRef& object)
{
    // Null is refused because an empty slot means a free slot.
    if (!object)
        fail(QStringLiteral("A reference to no object cannot be sent"));
    // The first store creates slots 0 to 10.
    if (FDispList.empty())
        FDispList.resize(DispListStep);
    // The lowest free slot is reused, so numbers freed by ReleaseObject come back.
    const auto empty = std::find(FDispList.begin(), FDispList.end(), nullptr);
    if (empty != FDispList.end()) {
        *empty = object;
        return qint32(empty - FDispList.begin());
    }
    // With all 11 slots taken, the list grows to 22 slots and the object goes into slot 11.
    const qsizetype first = qsizetype(FDispList.size());
    FDispList.resize(size_t(first + DispListStep));
    FDispList[size_t(first)] = object;
    return qint32(first);
}

DispatchRef TDataBlockInterpreter::LockObject(qint32 dispatchIndex) const
{
    // Negative or past-the-end indexes fail before the slot is read.
    if (dispatchIndex < 0 || size_t(dispatchIndex) >= FDispList.size())
        fail(QStringLiteral("Variant or safe array index out of bounds"));
    const DispatchRef& object = FDispList[size_t(dispatchIndex)];
    if (!object)
        fail(QStringLiteral("No object is held at dispatch index %1").arg(dispatchIndex));
    // Returned by value, so the caller's copy keeps the object alive even if its slot is emptied
    // while in use.
    return object;
}

void TDataBlockInterpreter::ReleaseObject(qint32 dispatchIndex)
{
    // Bad indexes are ignored, since a free request gets no reply that could report them.
    if (dispatchIndex < 0 || size_t(dispatchIndex) >= FDispList.size())
        return;
    // The object may be a proxy whose release sends a request: the slot is
    // empty before that happens.
    const DispatchRef released = std::move(FDispList[size_t(dispatchIndex)]);
    FDispList[size_t(dispatchIndex)] = nullptr;
}

DispatchRef TDataBlockInterpreter::MakeProxy(qint32 dispatchIndex)
{
    // The proxy registers itself with this interpreter in its constructor.
    return std::make_shared<TDataDispatch>(this, dispatchIndex);
}

void TDataBlockInterpreter::AddDispatch(TDataDispatch* proxy)
{
    proxies_.insert(proxy);
}

void TDataBlockInterpreter::RemoveDispatch(TDataDispatch* proxy)
{
    proxies_.erase(proxy);
    // Clearing the back pointer stops the proxy from reaching this interpreter again.
    proxy->interpreter_ = nullptr;
}

void TDataBlockInterpreter::SetReleaseErrorHandler(std::function<void(std::exception_ptr)> handler)
{
    releaseErrorHandler_ = std::move(handler);
}

void TDataBlockInterpreter::ReportReleaseError(std::exception_ptr error) const
{
    // A set handler receives every release error; without one they are logged.
    if (releaseErrorHandler_) {
        releaseErrorHandler_(error);
        return;
    }
    try {
        // Rethrown only to read its message.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        qWarning().noquote() << "Releasing a remote object failed:" << errorText(e);
    } catch (...) {
        qWarning().noquote() << "Releasing a remote object failed";
    }
}

} // namespace velkaro
