/*
 * Drives TDataBlockInterpreter through scripted links to pin down the exact blocks each call sends
 * and how each reply, error block or incoming request is handled. ScriptedLink records every send
 * and hands out queued reply bytes, and can serve a nested request before the reply. LoopLink
 * joins two interpreters, so a request is served by the peer at once and its reply waits in the
 * sender's inbox. Programs and Pinger are the local dispatch objects that the serving side
 * reaches. The Serving fixture runs each request both through InterpretData and through
 * DecodeRequest followed by Serve, and expects one unwaited block back or none.
 */
#include "remote/DataBlockInterpreter.h"

#include "core/LateBound.h"
#include "remote/RemoteErrors.h"
#include "remote/RemoteTestSupport.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

// ---- the link's other end, scripted ----------------------------------------

// Records every block the interpreter sends and answers each awaited one
// with the next scripted reply. WhileWaiting runs once inside the next
// awaited Send, before the reply: a request of the other side arriving in
// the middle of a call.
class ScriptedLink : public ISendDataBlock {
public:
    // Every block is recorded together with its wait flag, unwaited ones included, so tests can
    // index sent and waited in step. The nested request runs before this call's reply is taken, so
    // any block it sends is recorded after this call's own block.
    DataBlockRef Send(const DataBlockRef& block, bool waitForResult) override
    {
        sent.push_back(block->GetStream());
        waited.push_back(waitForResult);
        if (!waitForResult)
            return nullptr;
        if (whileWaiting) {
            // Moved out and cleared before running, so an awaited Send made by the nested request
            // cannot start it a second time.
            auto serve = std::move(whileWaiting);
            whileWaiting = nullptr;
            serve();
        }
        // Running out of scripted replies throws instead of blocking, so a call that needs more
        // round trips than scripted fails at once.
        if (replies.empty())
            throw Exception(QStringLiteral("test: no reply scripted"));
        QByteArray bytes = std::move(replies.front());
        replies.pop_front();
        const DataBlockRef reply = TDataBlock::FromBytes(std::move(bytes));
        // Kept so a test can compare a result's data pointer with the start of the payload in the
        // block returned here.
        lastReplyPayload = reply->Unread().data();
        return reply;
    }

    std::vector<QByteArray> sent;
    std::vector<bool> waited;
    std::deque<QByteArray> replies;
    std::function<void()> whileWaiting;
    const char* lastReplyPayload = nullptr;
};

// Two interpreters back to back in the test process: requests are served by
// the other side at once, replies wait in the sender's inbox.
class LoopLink : public ISendDataBlock {
public:
    // A result block goes into the peer link's inbox. Any other block is interpreted by the peer
    // before this Send returns, and whatever the peer answers is pushed into this link's inbox by
    // the peer's own link. That is why the inbox is read only after the peer has run, and why a
    // callback from the server is served while the client is still waiting.
    DataBlockRef Send(const DataBlockRef& block, bool waitForResult) override
    {
        const QByteArray bytes = block->GetStream();
        sent.push_back(bytes);
        if ((block->GetSignature() & KindMask) == ResultSig)
            peerLink->inbox.push_back(bytes);
        else
            peer->InterpretData(TDataBlock::FromBytes(bytes));
        if (!waitForResult)
            return nullptr;
        if (inbox.empty())
            throw Exception(QStringLiteral("test: no reply"));
        const DataBlockRef reply = TDataBlock::FromBytes(inbox.front());
        inbox.pop_front();
        return reply;
    }

    // Both pointers must be set, crossing the two links over, before the first Send.
    TDataBlockInterpreter* peer = nullptr;
    LoopLink* peerLink = nullptr;
    std::deque<QByteArray> inbox;
    std::vector<QByteArray> sent;
};

// ---- local objects ---------------------------------------------------------

// The application server's object, as the update client knows it, with two
// members for the tests: Echo changes its by-reference arguments, CallMeBack
// calls Ping on the object it is given.
class Programs : public IDispatch {
public:
    // Appends one identifier per name and stops at the first unknown name. Identifiers for the
    // names before it stay appended.
    HRESULT GetIDsOfNames(const QStringList& names, quint32, std::vector<qint32>& dispIds) override
    {
        for (const QString& name : names) {
            if (!members.contains(name))
                return ResultCode::UnknownName;
            dispIds.push_back(members.value(name));
        }
        return ResultCode::Ok;
    }

    HRESULT Invoke(
        qint32 dispId, quint32, quint16 flags, DispParams& params, Variant* result, ExcepInfo* excepInfo) override
    {
        // Flags are recorded on every call, calls to unknown members included, so a test can count
        // the invocations that reached the object.
        kinds.push_back(flags);
        switch (dispId) {
        // Reads the program name from the first argument. Any name but the expected one fails with
        // exception code 0x0A and a description that the caller later sees. Otherwise the result
        // is a byte array.
        case 7: {
            const QString name = params.args.at(0).ToString();
            if (name != QStringLiteral("Velkaro")) {
                excepInfo->code = 0x0A;
                excepInfo->description = QStringLiteral("No program named %1. \r\n").arg(name);
                return ResultCode::ExceptionOccurred;
            }
            *result = Variant::FromBytes(QByteArray("MZ program"));
            return ResultCode::Ok;
        }
        case 8:
            // Changes each by-reference argument through its reference, according to its type:
            // integers gain one, strings gain '!' and variants become "changed". Plain arguments
            // are left as they are, and the result is the count of all arguments. For example 41
            // becomes 42 and "hi" becomes "hi!".
            for (Variant& arg : params.args) {
                if (arg.VType() == (varByRef | varInteger))
                    arg.StoreThroughRef(Variant(arg.ToInt() + 1));
                else if (arg.VType() == (varByRef | varOleStr))
                    arg.StoreThroughRef(Variant(arg.ToString() + u'!'));
                else if (arg.VType() == (varByRef | varVariant))
                    arg.StoreThroughRef(Variant(u"changed"));
            }
            *result = Variant(int(params.args.size()));
            return ResultCode::Ok;
        // Calls Ping on the object passed as the first argument and returns its answer. Over a
        // link this makes the server call back into the client while the client's call is still
        // open.
        case 9:
            *result = DispatchInvoke(params.args.at(0), MakeCallDesc(DispatchKind::Method, {}, "Ping"), {});
            return ResultCode::Ok;
        default:
            return ResultCode::MemberNotFound;
        }
    }

    // Names mapped to the dispatch identifiers used by the switch in Invoke.
    QHash<QString, qint32> members {{"DownloadUpdate", 7}, {"Echo", 8}, {"CallMeBack", 9}};
    std::vector<quint16> kinds;
};

class Pinger : public IDispatch {
public:
    // Answers only a lookup of exactly the single name Ping. Invoke ignores its identifier and
    // arguments, counts the call, and writes "pong" only when a result is asked for.
    HRESULT GetIDsOfNames(const QStringList& names, quint32, std::vector<qint32>& dispIds) override
    {
        if (names != QStringList {QStringLiteral("Ping")})
            return ResultCode::UnknownName;
        dispIds.push_back(5);
        return ResultCode::Ok;
    }
    HRESULT Invoke(qint32, quint32, quint16, DispParams&, Variant* result, ExcepInfo*) override
    {
        ++pings;
        if (result != nullptr)
            *result = Variant(u"pong");
        return ResultCode::Ok;
    }
    int pings = 0;
};

// Call description for DownloadUpdate with one argument type, shared by every test that invokes it
// late-bound through a proxy.
const QByteArray DownloadUpdate = MakeCallDesc(DispatchKind::Method, QByteArray(1, char(varUStrArg)), "DownloadUpdate");

// ---- the client side -------------------------------------------------------

TEST(DataBlockInterpreter, TheDownloadExchangeBlockByBlock)
{
    ScriptedLink link;
    auto interpreter = std::make_unique<TDataBlockInterpreter>(link);
    const QByteArray program = QByteArray(1000, 'x') + QByteArray("MZ");

    // 1 and 2: the remote object is created when the link opens.
    link.replies.push_back(Hex("04DB0000 08000000 09000000 03000000"));
    // Waits on the first scripted reply. The proxy takes its dispatch index, 3, from that reply.
    Variant appServer = interpreter->CallCreateObject(QStringLiteral("VelkaroAS.VelkaroDM"));
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(ToHex(link.sent[0]),
        ToHex(Hex("04DA0000 2E000000 08000000 13000000") + Utf16(QStringLiteral("VelkaroAS.VelkaroDM"))));
    // 54 bytes are the 16 written in hex plus 38 for the 19 UTF-16 characters of the class name.
    EXPECT_EQ(link.sent[0].size(), 54);
    ASSERT_EQ(appServer.VType(), varDispatch);
    EXPECT_EQ(std::dynamic_pointer_cast<TDataDispatch>(appServer.Dispatch())->DispatchIndex(), 3);

    // 3 to 6: the late-bound call through the proxy, as the update cycle makes it.
    link.replies.push_back(Hex("03DB0000 10000000 03000000 00000000 03000000 2A000000"));
    link.replies.push_back(Block(0xDB02, Int(0) + ByteArray(program)));
    // 8 bytes of block head, then 28 payload bytes (an 8-byte result code and a 20-byte array
    // head), then the 1002 program bytes. The 8 + 20 further down is that same offset into the
    // payload.
    EXPECT_EQ(link.replies.back().size(), 8 + 28 + program.size());
    const QString name = QStringLiteral("Velkaro");
    // One DispatchInvoke costs two round trips, a name lookup and then the invoke, and each
    // consumes one scripted reply.
    const Variant answer = DispatchInvoke(appServer, DownloadUpdate, {CallArg(name)});
    ASSERT_EQ(link.sent.size(), 3u);
    EXPECT_EQ(ToHex(link.sent[1]),
        ToHex(Hex("03DA0000 2C000000 03000000 03000000 08000000 0E000000") + Utf16(QStringLiteral("DownloadUpdate"))));
    // 52 is 24 fixed bytes plus 28 for the 14 characters of DownloadUpdate. The 76 below is 62
    // fixed bytes plus 14 for the seven-character name.
    EXPECT_EQ(link.sent[1].size(), 52);
    EXPECT_EQ(ToHex(link.sent[2]),
        ToHex(Hex("02DA0000 44000000 03000000 03000000 03000000 2A000000 03000000 01000000 0B000000 FFFF"
                  "03000000 01000000 03000000 00000000 08000000 07000000")
            + Utf16(name)));
    EXPECT_EQ(link.sent[2].size(), 76);
    EXPECT_EQ(answer.ByteArrayData(), program);
    // The program's bytes stay where they arrived.
    EXPECT_EQ(answer.ByteArrayData().constData(), link.lastReplyPayload + 8 + 20);

    // A second call repeats the name lookup.
    link.replies.push_back(Hex("03DB0000 10000000 03000000 00000000 03000000 2A000000"));
    link.replies.push_back(Block(0xDB02, Int(0) + ByteArray(Hex("01"))));
    DispatchInvoke(appServer, DownloadUpdate, {CallArg(name)});
    // Two more blocks are sent: the lookup is not remembered by the proxy, so block 3 equals block
    // 1 byte for byte.
    EXPECT_EQ(link.sent.size(), 5u);
    EXPECT_EQ(link.sent[3], link.sent[1]);

    // 7: releasing the last copy frees the object, waiting for nothing.
    Variant copy = appServer;
    appServer = Variant();
    // The count stays at 5 after the first copy is dropped. Only dropping the second copy produces
    // the sixth block.
    EXPECT_EQ(link.sent.size(), 5u);
    copy = Variant();
    ASSERT_EQ(link.sent.size(), 6u);
    EXPECT_EQ(ToHex(link.sent[5]), "05 da 00 00 08 00 00 00 03 00 00 00 03 00 00 00");
    EXPECT_FALSE(link.waited[5]);
}

// Each case scripts the replies for one late-bound call and gives the exception class, the message
// and, for an EOleException, the error code that DispatchInvoke must raise.
TEST(DataBlockInterpreter, ServerFailuresReachTheCallerAsTheirErrors)
{
    // The successful lookup reply, reused by the cases that fail at the invoke step.
    const QByteArray lookedUp = Hex("03DB0000 10000000 03000000 00000000 03000000 2A000000");
    const struct {
        const char* name;
        std::vector<QByteArray> replies;
        const char* errorClass;
        const char* message;
        qint32 code;
    } cases[] = {
        {"server method raised an error",
            {lookedUp,
                Block(0xDB02,
                    Int(qint32(0x80020009)) + Int(0x0A) + Text(QStringLiteral("Program not found. \r\n")) + Int(0))},
            "EOleException", "Program not found", 0x0A},
        {"error block", {lookedUp, ErrorBlock(QStringLiteral("Access violation at address 0040"))}, "Exception",
            "Access violation at address 0040", 0},
        {"error block for the lookup", {ErrorBlock(QStringLiteral("Invalid action received: 3"))}, "Exception",
            "Invalid action received: 3", 0},
        {"unknown member", {Block(0xDB03, Int(qint32(0x80020006)))}, "EOleError",
            "Method 'DownloadUpdate' not supported by automation object", 0},
        {"other result code", {lookedUp, Block(0xDB02, Int(qint32(0x80020005)))}, "EOleException", "Type mismatch",
            qint32(0x80020005)},
    };
    // A fresh link and interpreter for each case, with a proxy made directly at index 3, so no
    // create exchange is needed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        TDataBlockInterpreter interpreter(link);
        const Variant appServer(interpreter.MakeProxy(3));
        link.replies.assign(c.replies.begin(), c.replies.end());
        const QString name = QStringLiteral("Velkaro");
        try {
            DispatchInvoke(appServer, DownloadUpdate, {CallArg(name)});
            ADD_FAILURE() << "no error";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.ClassName(), c.errorClass);
            // In the first case the server's description arrives without its trailing ". \r\n", as
            // "Program not found".
            EXPECT_EQ(S(e.Message()), c.message);
            if (const auto* ole = dynamic_cast<const EOleException*>(&e)) {
                EXPECT_EQ(ole->ErrorCode(), c.code);
            }
        }
        // Every scripted reply must have been used. The cases that fail at the lookup script only
        // one reply, so their invoke is never sent.
        EXPECT_TRUE(link.replies.empty());
    }
}

// Four arguments, three of them by reference to local variables and one plain, so the reply's
// by-reference values can be traced into the right variables.
TEST(DataBlockInterpreter, AnInvokeReplyIsReadInFullWhateverItsResultCode)
{
    ScriptedLink link;
    TDataBlockInterpreter interpreter(link);
    QString text = QStringLiteral("old");
    qint32 number = 1;
    Variant variant = Variant(2);

    const auto call = [&](Variant* result, ExcepInfo* excepInfo) {
        DispParams params;
        params.args = {Variant::ByRef(varVariant, &variant), Variant(9), Variant::ByRef(varInteger, &number),
            Variant::ByRef(varOleStr, &text)};
        return interpreter.CallInvoke(3, 42, DispatchKind::Method, params, result, excepInfo);
    };

    // Even with a failure code, the reply carries the exception code and description, then one
    // value per by-reference argument in argument order (variant, integer, string, skipping the
    // plain 9), then the result. The checks below show that every one of them is applied.
    link.replies.push_back(Block(0xDB02,
        Int(qint32(0x80020009)) + Int(77) + Text(QStringLiteral("went wrong")) + Hex("00400000") + Text(u"v"_qs)
            + Hex("03400000 08000000") + Hex("08400000") + Le32(3) + Utf16(QStringLiteral("new")) + Int(5)));
    Variant result;
    ExcepInfo excepInfo;
    EXPECT_EQ(call(&result, &excepInfo), qint32(0x80020009));
    EXPECT_EQ(excepInfo.code, 77);
    EXPECT_EQ(S(excepInfo.description), "went wrong");
    EXPECT_EQ(S(variant.ToString()), "v");
    EXPECT_EQ(number, 8);
    EXPECT_EQ(S(text), "new");
    EXPECT_EQ(result.ToInt(), 5);
    // The request carries the arguments in the order given, each by-reference one with the value
    // it holds now: 2 for the variant, 1 for the integer, "old" for the string.
    EXPECT_EQ(ToHex(link.sent[0]),
        ToHex(Block(0xDA02,
            Int(3) + Int(42) + Int(1) + Hex("0B000000 FFFF") + Int(4) + Int(0) + Hex("00400000") + Int(2) + Int(9)
                + Hex("03400000 01000000") + Hex("08400000 03000000") + Utf16(QStringLiteral("old")))));

    // A reply that ends after its code leaves the caller's values alone and
    // reads the result as unassigned.
    link.replies.push_back(Block(0xDB02, Int(qint32(0x80020005))));
    result = Variant(1);
    // A null ExcepInfo is accepted here, and the result preset to 1 must not survive the call.
    EXPECT_EQ(call(&result, nullptr), qint32(0x80020005));
    EXPECT_EQ(number, 8);
    EXPECT_EQ(S(text), "new");
    EXPECT_TRUE(result.IsEmpty());
    // The first 30 payload bytes are three 8-byte integers and the 6-byte result flag, the same
    // head as the first call.
    EXPECT_EQ(ToHex(link.sent[1].mid(8, 30)), ToHex(Int(3) + Int(42) + Int(1) + Hex("0B000000 FFFF")));
}

// A lookup of two names returns NotImplemented without sending anything. With one name, a failure
// code in the reply means the identifier after it (99) is never appended.
TEST(DataBlockInterpreter, NameLookupsAskForOneNameAndReadAnIdentifierOnlyOnSuccess)
{
    ScriptedLink link;
    TDataBlockInterpreter interpreter(link);
    std::vector<qint32> ids;
    EXPECT_EQ(interpreter.CallGetIDsOfNames(3, {QStringLiteral("Open"), QStringLiteral("Mode")}, ids),
        ResultCode::NotImplemented);
    EXPECT_TRUE(link.sent.empty());

    link.replies.push_back(Block(0xDB03, Int(qint32(0x80020006)) + Int(99)));
    EXPECT_EQ(interpreter.CallGetIDsOfNames(3, {QStringLiteral("Open")}, ids), qint32(0x80020006));
    EXPECT_TRUE(ids.empty());

    // Named arguments cannot be looked up through the link.
    const Variant proxy(interpreter.MakeProxy(3));
    const QString name = QStringLiteral("Velkaro");
    try {
        // The call with a named argument fails with EOleException "Not implemented" before any
        // block goes out. The single block sent is the earlier lookup.
        DispatchInvoke(proxy, MakeCallDesc(DispatchKind::Method, QByteArray(1, char(varUStrArg)), "Open", {"Name"}),
            {CallArg(name)});
        ADD_FAILURE() << "called";
    } catch (const EOleException& e) {
        EXPECT_EQ(S(e.Message()), "Not implemented");
    }
    EXPECT_EQ(link.sent.size(), 1u);
}

TEST(DataBlockInterpreter, ARequestArrivingDuringACallIsServedBeforeTheReplyIsRead)
{
    ScriptedLink link;
    TDataBlockInterpreter interpreter(link);
    const auto pinger = std::make_shared<Pinger>();
    const Variant appServer(interpreter.MakeProxy(3));

    // The client hands its object over; the server calls Ping on it (slot
    // 0) before it answers.
    link.whileWaiting = [&] {
        // Asks slot 0 for member 5 with kind 1, a result wanted and no arguments. Slot 0 is where
        // the interpreter put the pinger when it sent it as an argument.
        interpreter.InterpretData(
            TDataBlock::FromBytes(Block(0xDA02, Int(0) + Int(5) + Int(1) + Hex("0B000000 FFFF") + Int(0) + Int(0))));
    };
    link.replies.push_back(Block(0xDB02, Int(0) + Text(QStringLiteral("done"))));
    DispParams params;
    params.args = {Variant(DispatchRef(pinger))};
    Variant result;
    EXPECT_EQ(interpreter.CallInvoke(3, 9, DispatchKind::Method, params, &result, nullptr), ResultCode::Ok);
    EXPECT_EQ(S(result.ToString()), "done");
    EXPECT_EQ(pinger->pings, 1);
    ASSERT_EQ(link.sent.size(), 2u);
    // After the 8-byte block head come 46 payload bytes of fixed fields (three 8-byte integers,
    // the 6-byte flag and two 8-byte counts). What follows is the one argument, sent as slot 0.
    EXPECT_EQ(ToHex(link.sent[0].mid(8 + 46)), "09 00 00 00 00 00 00 00");
    EXPECT_EQ(ToHex(link.sent[1]), ToHex(Block(0xDB02, Int(0) + Text(QStringLiteral("pong")))));
    // The nested request's reply goes out unwaited, before the scripted reply is read.
    EXPECT_FALSE(link.waited[1]);
}

// ---- the serving side ------------------------------------------------------

// Each request is served both ways: by InterpretData from its block, and,
// as a server does, decoded once and then served as a value.
class Serving : public ::testing::TestWithParam<bool> {
protected:
    // Three classes: the programs object, handed out on every create so all calls reach one
    // instance; a helper whose fourth field is false; and a class whose Sockets value is "0". The
    // steps show the first two listed as servers, only the first listed as an application server,
    // and the third refused.
    Serving()
    {
        registry.Register({QStringLiteral("VelkaroAS.VelkaroDM"), QUuid(), {{QStringLiteral("Sockets"), "1"}}, true,
            [this] { return programs; }});
        registry.Register({QStringLiteral("VelkaroAS.Helper"), QUuid(), {{QStringLiteral("Sockets"), "1"}}, false,
            [] { return std::make_shared<Programs>(); }});
        registry.Register({QStringLiteral("VelkaroAS.Disabled"), QUuid(), {{QStringLiteral("Sockets"), "0"}}, true,
            [] { return std::make_shared<Programs>(); }});
    }

    // Serves one request and returns what went back, "" when nothing did.
    QByteArray Serve(const QByteArray& request)
    {
        // Counts the blocks sent so far, so that the one reply this request produces can be picked
        // out.
        const size_t before = link.sent.size();
        const DataBlockRef block = TDataBlock::FromBytes(request);
        const qint32 signature = block->GetSignature();
        std::optional<TLinkRequest> decoded;
        // With the parameter set, every block except an error block is decoded first. Error blocks
        // always go through InterpretData, which raises their text.
        if (GetParam() && (signature & asMask) != asError) {
            try {
                decoded = DecodeRequest(*block, interpreter);
            } catch (const EInterpreterError&) {
                // A request that does not decode is answered by the
                // interpreter's own reading of it.
            }
        }
        if (decoded)
            interpreter.Serve(signature, *decoded);
        else
            interpreter.InterpretData(TDataBlock::FromBytes(request));
        // Requests that answer nothing, such as frees, return an empty array. Any other request
        // must send exactly one block, without waiting.
        if (link.sent.size() == before)
            return QByteArray();
        EXPECT_EQ(link.sent.size(), before + 1);
        EXPECT_FALSE(link.waited.back());
        return link.sent.back();
    }

    // Declared before interpreter so that the registry and the link exist when the interpreter is
    // built with references to them.
    std::shared_ptr<Programs> programs = std::make_shared<Programs>();
    TClassRegistry registry;
    ScriptedLink link;
    TDataBlockInterpreter interpreter {link, &registry};
};

TEST_P(Serving, AnswersEachRequestAsTheClientExpectsIt)
{
    // The disabled class's identifier in the registry's own text form, as the refusal message
    // prints it.
    const QString disabledID = TClassRegistry::ClassIDText(registry.FindByProgID("VelkaroAS.Disabled")->ClassID);
    // The programs class identifier in lowercase with braces. Creating by this text reaches the
    // same object again, at slot 1.
    const QString programsID
        = registry.FindByProgID("VelkaroAS.VelkaroDM")->ClassID.toString(QUuid::WithBraces).toLower();
    // The six fixed invoke fields: slot 0, member 7 (DownloadUpdate in Programs), kind 1, a result
    // wanted, one argument and none named.
    const QByteArray invoke = Int(0) + Int(7) + Int(1) + Hex("0B000000 FFFF") + Int(1) + Int(0);
    const struct {
        const char* name;
        QByteArray request;
        QByteArray reply;
    } steps[] = {
        {"create", Block(0xDA04, Text("VelkaroAS.VelkaroDM")), Hex("04DB0000 08000000 09000000 00000000")},
        {"look up", Block(0xDA03, Int(0) + Text("DownloadUpdate")),
            Hex("03DB0000 10000000 03000000 00000000 03000000 07000000")},
        {"look up an unknown name", Block(0xDA03, Int(0) + Text("Nope")), Block(0xDB03, Int(qint32(0x80020006)))},
        {"invoke", Block(0xDA02, invoke + Text("Velkaro")),
            Block(0xDB02, Int(0) + ByteArray(QByteArray("MZ program")))},
        {"invoke without a result wanted",
            Block(0xDA02, Int(0) + Int(7) + Int(1) + Hex("0B000000 0000") + Int(1) + Int(0) + Text("Velkaro")),
            Block(0xDB02, Int(0))},
        {"invoke that fails", Block(0xDA02, invoke + Text("Other")),
            Block(
                0xDB02, Int(qint32(0x80020009)) + Int(0x0A) + Text("No program named Other. \r\n") + Hex("00000000"))},
        {"invoke with arguments by reference",
            Block(0xDA02,
                Int(0) + Int(8) + Int(1) + Hex("0B000000 FFFF") + Int(4) + Int(0) + Hex("03400000 07000000")
                    + Hex("08400000") + Le32(2) + Utf16("ok") + Hex("00400000") + Int(1) + Int(6)),
            Block(0xDB02,
                Int(0) + Hex("03400000 08000000") + Hex("08400000") + Le32(3) + Utf16("ok!") + Hex("00400000")
                    + Text("changed") + Int(4))},
        {"servers", Block(0xDA10, {}),
            Block(0xDB10,
                Hex("08200000 01000000 00000000 01000000") + Text("VelkaroAS.VelkaroDM") + Text("VelkaroAS.Helper"))},
        {"application servers", Block(0xDA12, {}),
            Block(0xDB12, Hex("08200000 01000000 00000000 00000000") + Text("VelkaroAS.VelkaroDM"))},
        {"create a class not open to the link", Block(0xDA04, Text("VelkaroAS.Disabled")),
            ErrorBlock("Object not available: " + disabledID)},
        {"create an unknown class", Block(0xDA04, Text("Nobody.Here")),
            ErrorBlock("Object not available: Nobody.Here")},
        {"create by class identifier", Block(0xDA04, Text(programsID)), Hex("04DB0000 08000000 09000000 01000000")},
        {"free", Block(0xDA05, Int(1)), {}},
        {"free what is not there", Block(0xDA05, Int(99)), {}},
        {"free without an index", Block(0xDA05, Hex("FFFFFFFF")), {}},
        {"look up on a freed object", Block(0xDA03, Int(1) + Text("DownloadUpdate")),
            ErrorBlock("No object is held at dispatch index 1")},
        {"look up outside the list", Block(0xDA03, Int(500) + Text("DownloadUpdate")),
            ErrorBlock("Variant or safe array index out of bounds")},
        {"class identifier request", Block(0xDA11, {}), ErrorBlock("Invalid action received: 17")},
        {"soap command", Block(0xDA14, {}), ErrorBlock("Invalid action received: 20")},
        {"action 0", Block(0xDA00, {}), ErrorBlock("Invalid action received: 0")},
        {"invoke claiming a million arguments",
            Block(0xDA02, Int(0) + Int(7) + Int(1) + Hex("0B000000 FFFF") + Int(1000000) + Int(0)),
            ErrorBlock("A call with 1000000 arguments, 0 of them named, does not fit in its request")},
        {"invoke cut inside an argument", Block(0xDA02, invoke + Hex("08000000 05000000 6100")),
            ErrorBlock("The data block ends inside a value (payload byte 54)")},
    };
    // The steps share one interpreter and depend on order: create puts programs at slot 0, create
    // by class identifier puts it at slot 1, free empties slot 1, and the lookup there then fails.
    // Frees of slot 99 or without a readable index answer nothing.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(ToHex(Serve(s.request)), ToHex(s.reply));
    }
    // Four invokes reached the object: the successful one, the one without a result, the failing
    // one and the Echo. The million-argument and truncated requests were refused before any call.
    EXPECT_EQ(programs->kinds, (std::vector<quint16> {1, 1, 1, 1}));

    // A server that sends the program from its file sends the same bytes.
    TNoObjectReferences none;
    // 10 is the length of "MZ program". The head plus those bytes must equal the ordinary reply
    // exactly.
    EXPECT_EQ(ToHex(Serve(Block(0xDA02, invoke + Text("Velkaro")))),
        ToHex(EncodeByteArrayReplyHead(10, {}, none) + QByteArray("MZ program")));
}

// An error block raises its text as sent, trailing CRLF included, and is not answered. A reply
// arriving with no call waiting raises EInterpreterError. Neither sends a block.
TEST_P(Serving, AnErrorBlockRaisesItsTextAndAStrayReplyIsNotServed)
{
    try {
        Serve(ErrorBlock(QStringLiteral("Invalid data packet. Bad things\r\n")));
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.ClassName(), "Exception");
        EXPECT_EQ(S(e.Message()), "Invalid data packet. Bad things\r\n");
    }
    EXPECT_THROW(Serve(Block(0xDB02, Int(0))), EInterpreterError);
    EXPECT_TRUE(link.sent.empty());
}

// Each Serving test runs twice, named after the path that serves the requests.
INSTANTIATE_TEST_SUITE_P(BothWays, Serving, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "DecodedThenServed" : "InterpretData"; });

TEST(DataBlockInterpreter, TheObjectListStartsWithElevenSlotsAndGrowsByEleven)
{
    ScriptedLink link;
    TDataBlockInterpreter interpreter(link);
    EXPECT_EQ(interpreter.DispListCount(), 0);
    // Releasing on an empty list, an empty slot (21), an index past the end (22) or -1 is ignored
    // without throwing.
    interpreter.ReleaseObject(0);
    std::vector<DispatchRef> objects;
    for (int i = 0; i < 12; ++i) {
        objects.push_back(std::make_shared<NoObject>(i));
        EXPECT_EQ(interpreter.StoreObject(objects.back()), i);
        EXPECT_EQ(interpreter.DispListCount(), i < 11 ? 11 : 22);
    }
    interpreter.ReleaseObject(5);
    interpreter.ReleaseObject(21);
    interpreter.ReleaseObject(22);
    interpreter.ReleaseObject(-1);
    // A store takes the lowest free slot, here the released 5, even for an object already held at
    // slot 0.
    EXPECT_EQ(interpreter.StoreObject(objects[0]), 5);
    EXPECT_EQ(interpreter.LockObject(11), objects[11]);
    // Locking past the end or an empty slot throws, and so does storing null. None of these
    // shrinks the list from 22.
    EXPECT_THROW(interpreter.LockObject(22), EInterpreterError);
    EXPECT_THROW(interpreter.LockObject(12), EInterpreterError);
    EXPECT_THROW(interpreter.StoreObject(nullptr), EInterpreterError);
    EXPECT_EQ(interpreter.DispListCount(), 22);
}

TEST(DataBlockInterpreter, AProxySendsOneFreeOnItsLastReleaseUnlessItsInterpreterHasGone)
{
    ScriptedLink link;
    auto interpreter = std::make_unique<TDataBlockInterpreter>(link);
    Variant first(interpreter->MakeProxy(4));
    // Copies of one proxy share it, so only the last release sends a free.
    Variant second = first;
    first = Variant();
    EXPECT_TRUE(link.sent.empty());
    second = Variant();
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(ToHex(link.sent[0]), "05 da 00 00 08 00 00 00 03 00 00 00 04 00 00 00");

    // A release that cannot be sent goes to the handler, not to the caller.
    struct FailingLink : ISendDataBlock {
        // Every send throws, to show that a free which fails during a release is passed to the
        // release error handler.
        DataBlockRef Send(const DataBlockRef&, bool) override
        {
            throw ESocketConnectionError(QStringLiteral("Error reading from socket"));
        }
    } failing;
    std::vector<QString> reported;
    {
        TDataBlockInterpreter broken(failing);
        broken.SetReleaseErrorHandler([&](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const Exception& e) {
                reported.push_back(e.Message());
            }
        });
        // The proxy is destroyed at the end of the block, before the interpreter declared above
        // it, so the free is tried while the interpreter still exists.
        Variant proxy(broken.MakeProxy(1));
    }
    EXPECT_EQ(reported, std::vector<QString> {"Error reading from socket"});

    Variant orphan(interpreter->MakeProxy(6));
    // Once the interpreter is destroyed, invoking the proxy raises EVariantError and releasing it
    // sends nothing, so the count stays at the one earlier free.
    interpreter.reset();
    const QString name = QStringLiteral("Velkaro");
    try {
        DispatchInvoke(orphan, DownloadUpdate, {CallArg(name)});
        ADD_FAILURE() << "called";
    } catch (const EVariantError& e) {
        EXPECT_EQ(S(e.Message()), "Invalid variant operation");
    }
    orphan = Variant();
    EXPECT_EQ(link.sent.size(), 1u);
}

// The client's and the server's interpreters back to back: the late-bound
// calls of the update client reach the registered object and come back, by-
// reference arguments included, and the server may call the client back.
TEST(DataBlockInterpreter, TwoInterpretersTalkToEachOther)
{
    TClassRegistry registry;
    const auto programs = std::make_shared<Programs>();
    // The factory returns the test's single programs object so its state can be inspected
    // afterwards.
    registry.Register({QStringLiteral("VelkaroAS.VelkaroDM"), {}, {{QStringLiteral("Sockets"), "1"}}, true,
        [&] { return programs; }});
    LoopLink clientLink;
    LoopLink serverLink;
    TDataBlockInterpreter client(clientLink);
    TDataBlockInterpreter server(serverLink, &registry);
    // Each link delivers requests to the other side's interpreter and queues replies in the other
    // link's inbox.
    clientLink.peer = &server;
    clientLink.peerLink = &serverLink;
    serverLink.peer = &client;
    serverLink.peerLink = &clientLink;

    Variant appServer = client.CallCreateObject(QStringLiteral("VelkaroAS.VelkaroDM"));
    const QString name = QStringLiteral("Velkaro");
    EXPECT_EQ(DispatchInvoke(appServer, DownloadUpdate, {CallArg(name)}).ByteArrayData(), QByteArray("MZ program"));

    qint32 number = 41;
    QString text = QStringLiteral("hi");
    Variant variant = Variant(1.5);
    // All three arguments go by reference, so Echo's changes come back in the reply and land in
    // number, text and variant.
    const Variant count
        = DispatchInvoke(appServer, MakeCallDesc(DispatchKind::Method, QByteArray::fromHex("83CA8C"), "Echo"),
            {CallArg(number), CallArg(text), CallArg(variant)});
    EXPECT_EQ(count.ToInt(), 3);
    EXPECT_EQ(number, 42);
    EXPECT_EQ(S(text), "hi!");
    EXPECT_EQ(S(variant.ToString()), "changed");

    const auto pinger = std::make_shared<Pinger>();
    // Sending the pinger stores it in the client's list at slot 0. The server's CallMeBack then
    // calls Ping on its proxy over the link, and the client serves that while it is still waiting.
    const DispatchRef handedOver = pinger;
    const Variant pong = DispatchInvoke(appServer,
        MakeCallDesc(DispatchKind::Method, QByteArray(1, char(varDispatch)), "CallMeBack"), {CallArg(handedOver)});
    EXPECT_EQ(S(pong.ToString()), "pong");
    EXPECT_EQ(pinger->pings, 1);
    // The server let go of the client's object once its reply had gone.
    EXPECT_THROW(client.LockObject(0), EInterpreterError);
    ASSERT_GE(serverLink.sent.size(), 2u);
    EXPECT_EQ(ToHex(serverLink.sent.rbegin()[1].first(4)), "02 db 00 00");
    EXPECT_EQ(ToHex(serverLink.sent.back()), "05 da 00 00 08 00 00 00 03 00 00 00 00 00 00 00");

    // Releasing the last client copy sends a free that the server serves at once through the loop
    // link, emptying its slot 0.
    appServer = Variant();
    EXPECT_THROW(server.LockObject(0), EInterpreterError);
}

} // namespace
