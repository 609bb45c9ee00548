/*
 * Checks the link message codec. Each request and reply type encodes to fixed bytes, and those
 * bytes, passed through TBlockReader in five-byte pieces, decode back to an equal message.
 * Truncated, ill-typed, malformed and trailing input is refused with a message that names what
 * went wrong. fieldBoundaries reads a payload value by value to find where each field ends, which
 * lets the truncation test cut a request at every byte and predict the error. The last tests cover
 * the encoder that writes only the head of a byte-array invoke reply and InvokeBytesCount, which
 * recognises such a reply.
 */
#include "remote/LinkMessages.h"

#include "remote/BlockReader.h"
#include "remote/RemoteErrors.h"
#include "remote/RemoteTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

// Wire bytes through the one block reader both ends use, fed a few bytes
// at a time as a socket might deliver them.
DataBlockRef throughReader(const QByteArray& wire)
{
    // Feeds the wire in five-byte slices, so a block is assembled across many Feed calls. Each
    // call must take some bytes and the reader must not fail. A missing block gives an empty
    // block, so the caller's checks fail instead of dereferencing null.
    TBlockReader reader;
    for (qsizetype at = 0; at < wire.size(); at += 5)
        EXPECT_GT(reader.Feed(QByteArrayView(wire).sliced(at, std::min<qsizetype>(5, wire.size() - at))), 0);
    EXPECT_FALSE(reader.Failed()) << S(reader.ErrorDetail());
    DataBlockRef block = reader.TakeBlock();
    EXPECT_NE(block, nullptr);
    return block ? block : TDataBlock::Create();
}

QByteArray wire(IDataBlock& block)
{
    // The block's whole memory, head included, as it goes on the wire.
    return block.GetMemory().toByteArray();
}

QString raised(const std::function<void()>& fn)
{
    // Returns the message of an EInterpreterError. Any other Exception gives a marked text, so a
    // wrong class fails the comparison, and a normal return gives "nothing raised".
    try {
        fn();
    } catch (const EInterpreterError& e) {
        return e.Message();
    } catch (const Exception& e) {
        return QStringLiteral("wrong class %1: %2").arg(QLatin1String(e.ClassName()), e.Message());
    }
    return QStringLiteral("nothing raised");
}

TInvokeRequest downloadCall(qint32 index, qint32 dispId)
{
    // One call as the update client makes it: kind 1, a result wanted and the single name
    // argument, with no named arguments.
    TInvokeRequest r;
    r.DispatchIndex = index;
    r.DispId = dispId;
    r.Kind = 1;
    r.ResultWanted = true;
    r.Args = {TLinkArgument {Variant(u"Velkaro"), {}}};
    return r;
}

// The download exchange of the update client as the link carries it, block
// by block: each message encodes to exactly these bytes, and these bytes
// alone decode to the message.
TEST(LinkMessages, TheDownloadExchangeBlockByBlock)
{
    RecordingReferences objects;
    const auto program = std::make_shared<NoObject>();
    // The explicit length 10 keeps the embedded NUL and the bytes after it, which constructing
    // from a C string alone would cut off.
    const QByteArray bytes("MZ\x90\x00program", 10);
    struct Step {
        const char* name;
        std::function<DataBlockRef()> encode;
        QByteArray bytes;
        std::function<void(IDataBlock&)> decodeAndCheck;
    };
    const Step steps[] = {
        {"1 create", [&] { return EncodeRequest(TCreateObjectRequest {u"VelkaroAS.VelkaroDM"_qs}, objects); },
            Hex("04da0000 2e000000 08000000 13000000") + Utf16(u"VelkaroAS.VelkaroDM"_qs),
            [&](IDataBlock& b) {
                EXPECT_EQ(DecodeRequest(b, objects), TLinkRequest(TCreateObjectRequest {u"VelkaroAS.VelkaroDM"_qs}));
            }},
        {"2 created",
            [&] {
                const DataBlockRef b = TDataBlock::Create();
                EncodeReply(TCreateObjectReply {Variant(DispatchRef(program))}, *b, objects);
                return b;
            },
            Hex("04db0000 08000000 09000000 28000000"),
            [&](IDataBlock& b) {
                // Decoding the object records a proxy, and the index it records, 40, is the one
                // the reply carries.
                const Variant object = DecodeCreateObjectReply(b, objects).Object;
                EXPECT_EQ(object.VType(), varDispatch);
                EXPECT_EQ(objects.proxies.back(), 40);
            }},
        {"3 look up",
            [&] {
                return EncodeRequest(TGetIDRequest {40, u"DownloadUpdate"_qs}, objects);
            },
            Hex("03da0000 2c000000 03000000 28000000 08000000 0e000000") + Utf16(u"DownloadUpdate"_qs),
            [&](IDataBlock& b) {
                EXPECT_EQ(DecodeRequest(b, objects), TLinkRequest(TGetIDRequest {40, u"DownloadUpdate"_qs}));
            }},
        {"4 looked up",
            [&] {
                const DataBlockRef b = TDataBlock::Create();
                EncodeReply(TGetIDReply {0, 12}, *b, objects);
                return b;
            },
            Hex("03db0000 10000000 03000000 00000000 03000000 0c000000"),
            [&](IDataBlock& b) {
                EXPECT_EQ(DecodeGetIDReply(b, objects), (TGetIDReply {0, 12}));
            }},
        {"5 invoke", [&] { return EncodeRequest(downloadCall(40, 12), objects); },
            Hex("02da0000 44000000 03000000 28000000 03000000 0c000000 03000000 01000000 0b000000 ffff"
                "03000000 01000000 03000000 00000000 08000000 07000000")
                + Utf16(u"Velkaro"_qs),
            [&](IDataBlock& b) { EXPECT_EQ(DecodeRequest(b, objects), TLinkRequest(downloadCall(40, 12))); }},
        {"6 the program",
            [&] {
                const DataBlockRef b = TDataBlock::Create();
                EncodeReply(TInvokeReply {0, 0, {}, {}, Variant::FromBytes(bytes)}, *b, objects);
                return b;
            },
            Hex("02db0000 26000000 03000000 00000000 11200000 01000000 00000000 09000000 0a000000") + bytes,
            [&](IDataBlock& b) {
                // The decoder is told that the call expected no by-reference values and wanted a
                // result.
                const TInvokeReply r = DecodeInvokeReply(b, objects, 0, true);
                EXPECT_EQ(r.Code, 0);
                ASSERT_TRUE(r.Result.has_value());
                ASSERT_NE(r.Result->Array(), nullptr);
                EXPECT_EQ(r.Result->Array()->RawData(), bytes);
            }},
        {"7 free", [&] { return EncodeRequest(TFreeObjectRequest {40}, objects); },
            Hex("05da0000 08000000 03000000 28000000"),
            [&](IDataBlock& b) { EXPECT_EQ(DecodeRequest(b, objects), TLinkRequest(TFreeObjectRequest {40})); }},
    };
    // Lengths of the seven blocks in order. For the program reply that is 36 + 10 = 46, 36 of them
    // before the raw bytes.
    const qsizetype sizes[] = {54, 16, 52, 24, 76, 36 + bytes.size(), 16};
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(s.name);
        // Each step checks the encoder's exact bytes and their length, then decodes the same bytes
        // after the reader and checks the message.
        const DataBlockRef encoded = s.encode();
        EXPECT_EQ(ToHex(wire(*encoded)), ToHex(s.bytes));
        EXPECT_EQ(s.bytes.size(), sizes[i]);
        const DataBlockRef received = throughReader(s.bytes);
        s.decodeAndCheck(*received);
    }
}

TEST(LinkMessages, TheOtherBlocksOfTheTable)
{
    RecordingReferences objects;
    SafeArray names(varOleStr, {ArrayBound {0, 1}});
    names.SetElement(0, Variant(u"A"));
    names.SetElement(1, Variant(u"Bc"));
    const struct {
        const char* name;
        std::function<void(IDataBlock&)> encode;
        QByteArray bytes;
    } cases[] = {
        {"error block", [](IDataBlock& b) { EncodeReply(TErrorReply {u"Object not available: X"_qs}, b); },
            Block(0xDB01, Text(u"Object not available: X"_qs))},
        {"no servers",
            [&](IDataBlock& b) {
                // A null list encodes as a single 4-byte value.
                EncodeReply(TServerListReply {asGetServers, Variant::Null()}, b, objects);
            },
            Hex("10db0000 04000000 01000000")},
        {"two application servers",
            [&](IDataBlock& b) {
                EncodeReply(TServerListReply {asGetAppServers, Variant(names)}, b, objects);
            },
            Hex("12db0000 26000000 08200000 01000000 00000000 01000000 08000000 01000000 4100"
                "08000000 02000000 42006300")},
        {"application servers asked for",
            [&](IDataBlock& b) { EncodeRequest(TServerListRequest {asGetAppServers}, b, objects); },
            Hex("12da0000 00000000")},
        {"name unknown",
            [&](IDataBlock& b) {
                EncodeReply(TGetIDReply {qint32(0x80020006), 99}, b, objects);
            },
            Hex("03db0000 08000000 03000000 06000280")},
        {"server method failed, no result asked for",
            [&](IDataBlock& b) {
                EncodeReply(TInvokeReply {qint32(0x80020009), 10, u"No"_qs, {}, {}}, b, objects);
            },
            Hex("02db0000 1c000000 03000000 09000280 03000000 0a000000 08000000 02000000 4e006f00")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DataBlockRef block = TDataBlock::Create(0xDA02); // refilled, as a reply reuses its request's block
        // Neither the prefilled bytes nor the 0xDA02 signature may survive: each expected output
        // holds only the reply's own signature and payload.
        block->WriteBytes(Hex("01020304"));
        c.encode(*block);
        EXPECT_EQ(ToHex(wire(*block)), ToHex(c.bytes));
    }
    const DataBlockRef list = throughReader(Hex("12db0000 26000000 08200000 01000000 00000000 01000000 08000000 "
                                                "01000000 4100 08000000 02000000 42006300"));
    // The two-name list decodes back to a SafeArray equal to names, with bounds 0 to 1.
    EXPECT_EQ(DecodeServerListReply(*list, objects), (TServerListReply {asGetAppServers, Variant(names)}));
    const DataBlockRef error = throughReader(Block(0xDB01, Text(u"Bad\r\n"_qs)));
    EXPECT_EQ(S(DecodeErrorReply(*error).Message), "Bad\r\n");
    // An error block with an empty payload decodes to an empty message instead of failing.
    EXPECT_EQ(S(DecodeErrorReply(*throughReader(Hex("01db0000 00000000"))).Message), "");
}

TEST(LinkMessages, RequestsAndRepliesSurviveTheRoundTrip)
{
    RecordingReferences objects;
    TInvokeRequest call;
    call.DispatchIndex = 3;
    call.DispId = -7;
    call.Kind = 4;
    call.ResultWanted = false;
    call.NamedArgs = {-3, 5};
    TVarFlags byRef;
    byRef.Include(vfByRef);
    TVarFlags asVariant = byRef;
    asVariant.Include(vfVariant);
    call.Args = {TLinkArgument {Variant(7), byRef}, TLinkArgument {Variant(u"text"), asVariant},
        TLinkArgument {Variant::FromBytes("\x01\x02"), {}}, TLinkArgument {Variant::Null(), {}},
        TLinkArgument {Variant(u""_qs), byRef}};
    // Edge cases: empty names, a negative index, non-ASCII text, the largest index, and actions
    // the decoder keeps as TUnservedRequest.
    const TLinkRequest requests[] = {
        TCreateObjectRequest {u"{6F0C5C1E-3D6B-4B8E-9B1A-2A4C8E5D7F10}"_qs},
        TCreateObjectRequest {u""_qs},
        TGetIDRequest {-1, u"Ünïcode name"_qs},
        call,
        TInvokeRequest {},
        TFreeObjectRequest {0x7FFFFFFF},
        TServerListRequest {asGetServers},
        TServerListRequest {asGetAppServers},
        TUnservedRequest {asGetGUID},
        TUnservedRequest {0x33},
    };
    for (const TLinkRequest& request : requests) {
        SCOPED_TRACE(S(DescribeRequest(request)));
        const DataBlockRef encoded = EncodeRequest(request, objects);
        // The signature is CallSig combined with the request's action.
        EXPECT_EQ(encoded->GetSignature(), CallSig | RequestAction(request));
        const DataBlockRef received = throughReader(wire(*encoded));
        EXPECT_EQ(DecodeRequest(*received, objects), request);
    }

    // An argument held by reference at the sender travels with its
    // by-reference tag.
    const QByteArray heldArgs = Hex("03400000 07000000 00400000 08000000 04000000") + Utf16(u"text"_qs)
        + Hex("11200000 01000000 00000000 01000000 02000000 0102 01000000 08400000 00000000");
    // The five arguments come last, in the order given, each by-reference one marked so and the
    // variant one wrapping its string.
    EXPECT_EQ(ToHex(wire(*EncodeRequest(call, objects)).right(heldArgs.size())), ToHex(heldArgs));

    const TInvokeReply replies[] = {
        {0, 0, {}, {}, {}},
        {0, 0, {}, {Variant(8), Variant(u"new"_qs)}, Variant(2.5)},
        {qint32(0x80020009), 77, u"went wrong"_qs, {Variant(1)}, Variant()},
        {qint32(0x80020005), 0, {}, {}, {}},
    };
    // Decoding needs the number of by-reference values and whether a result was wanted, both taken
    // here from the reply being checked.
    for (const TInvokeReply& reply : replies) {
        SCOPED_TRACE(reply.Code);
        const DataBlockRef block = TDataBlock::Create();
        EncodeReply(reply, *block, objects);
        const DataBlockRef received = throughReader(wire(*block));
        EXPECT_EQ(
            DecodeInvokeReply(*received, objects, qsizetype(reply.ByRefArgs.size()), reply.Result.has_value()), reply);
    }
}

// The positions in a payload where one value ends and the next begins.
std::vector<qsizetype> fieldBoundaries(const QByteArray& payload)
{
    // Starts with 0 and appends the offset after each value read, so a payload of n values gives n
    // + 1 offsets. A value cut short throws out of ReadVariant.
    const DataBlockRef block = PayloadBlock(payload);
    RecordingReferences objects;
    std::vector<qsizetype> ends {0};
    while (!block->Unread().isEmpty()) {
        TVarFlags flags;
        ReadVariant(flags, *block, objects);
        ends.push_back(payload.size() - block->Unread().size());
    }
    return ends;
}

TEST(LinkMessages, ARequestMustBeWholeAndExact)
{
    RecordingReferences objects;
    TInvokeRequest named = downloadCall(2, 9);
    named.NamedArgs = {-3};
    const struct {
        TLinkRequest request;
        std::vector<const char*> fields; // in the order they are sent
    } cases[] = {
        {TCreateObjectRequest {u"VelkaroAS.VelkaroDM"_qs}, {"name"}},
        {TGetIDRequest {0, u"DownloadUpdate"_qs}, {"dispatch index", "name"}},
        {downloadCall(0, 7),
            {"dispatch index", "dispatch identifier", "invoke kind", "result flag", "argument count",
                "named-argument count", "argument"}},
        {named,
            {"dispatch index", "dispatch identifier", "invoke kind", "result flag", "argument count",
                "named-argument count", "named-argument identifier", "argument"}},
        {TFreeObjectRequest {1}, {"dispatch index"}},
        {TServerListRequest {asGetServers}, {}},
    };
    for (const auto& c : cases) {
        const QString name = DescribeRequest(c.request);
        SCOPED_TRACE(S(name));
        const DataBlockRef encoded = EncodeRequest(c.request, objects);
        const qint32 signature = encoded->GetSignature();
        const QByteArray payload = Payload(*encoded);
        const QString message = QStringLiteral("A %1 request").arg(ActionName(RequestAction(c.request)));
        const std::vector<qsizetype> ends = fieldBoundaries(payload);
        // fieldBoundaries includes offset 0, hence one more entry than there are fields.
        ASSERT_EQ(ends.size(), c.fields.size() + 1);

        // Every proper prefix of the payload must fail, the empty one included.
        for (qsizetype cut = 0; cut < payload.size(); ++cut) {
            SCOPED_TRACE(cut);
            const DataBlockRef block = throughReader(Block(signature, payload.left(cut)));
            const QString error = raised([&] { DecodeRequest(*block, objects); });
            const auto at = std::find(ends.begin(), ends.end(), cut);
            // An invoke's counts are checked against what is left before
            // the named identifiers and arguments are read.
            const bool counted = std::holds_alternative<TInvokeRequest>(c.request) && cut >= ends[6];
            // At an exact boundary before the counts are checked, the message names the next
            // missing field. For downloadCall, ends[6] is the end of the named-argument count;
            // from there on, the counts are checked against the remaining bytes first. Any other
            // cut may give any of the truncation messages.
            if (at != ends.end() && !counted) {
                EXPECT_EQ(S(error),
                    S(QStringLiteral("%1 ends before its %2")
                            .arg(message, QLatin1String(c.fields[size_t(at - ends.begin())]))));
            } else {
                EXPECT_TRUE(error.startsWith(u"The data block ends inside a value")
                    || error.startsWith(u"A call with 1 arguments") || error.startsWith(message + u" ends before"_qs))
                    << S(error);
            }
        }
        // Trailing junk of 1, 4 and 8 bytes is reported by its size and is not read as a value.
        for (const QByteArray& junk : {Hex("00"), Hex("00000000"), Int(1)}) {
            SCOPED_TRACE(S(ToHex(junk)));
            const DataBlockRef block = throughReader(Block(signature, payload + junk));
            EXPECT_EQ(S(raised([&] { DecodeRequest(*block, objects); })),
                S(QStringLiteral("%1 has %2 bytes after its last value").arg(message).arg(junk.size())));
        }
    }
}

TEST(LinkMessages, AFieldOfTheWrongTypeIsRefused)
{
    RecordingReferences objects;
    const QByteArray bytes = ByteArray("ab");
    const struct {
        const char* name;
        QByteArray block;
        const char* error; // the start of the message
    } cases[] = {
        {"an array for an index", Block(0xDA05, bytes), "Could not convert variant of type"},
        {"an array for a name", Block(0xDA04, bytes), "Could not convert variant of type"},
        {"an object for a name", Block(0xDA03, Int(0) + Hex("09000000 01000000")), "Could not convert variant of type"},
        {"a text that is no number for a count",
            Block(0xDA02, Int(0) + Int(7) + Int(1) + Hex("0B000000 FFFF") + Text(u"x"_qs) + Int(0) + Text(u"V"_qs)),
            "Could not convert variant"},
        {"an interface in an argument",
            Block(0xDA02, Int(0) + Int(7) + Int(1) + Hex("0B000000 FFFF") + Int(1) + Int(0) + Hex("0D000000")),
            "Unsupported variant type: 000D"},
        {"a tag no value has", Block(0xDA05, Hex("FFFFFFFF")), "Unsupported variant type: FFFF"},
        {"negative counts", Block(0xDA02, Int(0) + Int(7) + Int(1) + Hex("0B000000 FFFF") + Int(-1) + Int(0)),
            "A call with -1 arguments, 0 of them named, does not fit in its request"},
        {"more named than arguments",
            Block(0xDA02, Int(0) + Int(7) + Int(1) + Hex("0B000000 FFFF") + Int(0) + Int(1) + Int(-3)),
            "A call with 0 arguments, 1 of them named, does not fit in its request"},
    };
    // Each case puts a value of an unusable type where a field is expected, and only the start of
    // the message is compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DataBlockRef block = throughReader(c.block);
        const QString error = raised([&] { DecodeRequest(*block, objects); });
        EXPECT_TRUE(error.startsWith(QLatin1String(c.error))) << S(error);
    }
}

// Every value the codec refuses is refused in each place a message carries
// a value, after the block has come through the reader.
TEST(LinkMessages, AMalformedValueIsRefusedWhereverAMessageCarriesIt)
{
    RecordingReferences objects;
    // The head announces one argument and none named, so the malformed value is read as that
    // argument.
    const QByteArray invokeHead = Int(0) + Int(7) + Int(1) + Hex("0B000000 FFFF") + Int(1) + Int(0);
    const struct {
        const char* place;
        std::function<QByteArray(const QByteArray&)> wrap;
        std::function<void(IDataBlock&)> decode;
    } places[] = {
        {"name to create", [](const QByteArray& v) { return Block(0xDA04, v); },
            [&](IDataBlock& b) { DecodeRequest(b, objects); }},
        {"name to look up", [](const QByteArray& v) { return Block(0xDA03, Int(0) + v); },
            [&](IDataBlock& b) { DecodeRequest(b, objects); }},
        {"argument", [&](const QByteArray& v) { return Block(0xDA02, invokeHead + v); },
            [&](IDataBlock& b) { DecodeRequest(b, objects); }},
        {"created object", [](const QByteArray& v) { return Block(0xDB04, v); },
            [&](IDataBlock& b) { DecodeCreateObjectReply(b, objects); }},
        {"by-reference value", [](const QByteArray& v) { return Block(0xDB02, Int(0) + v); },
            [&](IDataBlock& b) { DecodeInvokeReply(b, objects, 1, false); }},
        {"result", [](const QByteArray& v) { return Block(0xDB02, Int(0) + v); },
            [&](IDataBlock& b) { DecodeInvokeReply(b, objects, 0, true); }},
        {"server list", [](const QByteArray& v) { return Block(0xDB10, v); },
            [&](IDataBlock& b) { DecodeServerListReply(b, objects); }},
    };
    for (const auto& p : places) {
        SCOPED_TRACE(p.place);
        // Each bad value comes with its exact expected message, or with null when only a
        // truncation error is expected.
        for (const MalformedValue& value : MalformedValues()) {
            SCOPED_TRACE(value.name);
            const DataBlockRef block = throughReader(p.wrap(value.bytes));
            const QString error = raised([&] { p.decode(*block); });
            if (value.message != nullptr)
                EXPECT_EQ(S(error), value.message);
            else
                EXPECT_TRUE(error.startsWith(u"The data block ends inside a value")) << S(error);
        }
    }
}

TEST(LinkMessages, AReplyMustHoldItsFixedFieldsAndMayEndAfterThem)
{
    RecordingReferences objects;
    const struct {
        const char* name;
        QByteArray block;
        std::function<void(IDataBlock&)> decode;
        const char* error; // null: decodes
    } cases[] = {
        {"created, empty", Block(0xDB04, {}), [&](IDataBlock& b) { DecodeCreateObjectReply(b, objects); },
            "A CreateObject reply ends before its object"},
        {"looked up, empty", Block(0xDB03, {}), [&](IDataBlock& b) { DecodeGetIDReply(b, objects); },
            "A GetIDsOfNames reply ends before its result code"},
        {"looked up, no identifier", Block(0xDB03, Int(0)), [&](IDataBlock& b) { DecodeGetIDReply(b, objects); },
            "A GetIDsOfNames reply ends before its dispatch identifier"},
        {"looked up, cut inside the identifier", Block(0xDB03, Int(0) + Hex("03000000 0C00")),
            [&](IDataBlock& b) { DecodeGetIDReply(b, objects); }, "The data block ends inside a value"},
        {"invoked, empty", Block(0xDB02, {}), [&](IDataBlock& b) { DecodeInvokeReply(b, objects, 1, true); },
            "A Invoke reply ends before its result code"},
        {"exception without its code", Block(0xDB02, Int(qint32(0x80020009))),
            [&](IDataBlock& b) { DecodeInvokeReply(b, objects, 0, false); },
            "A Invoke reply ends before its error code"},
        {"exception without its description", Block(0xDB02, Int(qint32(0x80020009)) + Int(3)),
            [&](IDataBlock& b) { DecodeInvokeReply(b, objects, 0, false); },
            "A Invoke reply ends before its description"},
        {"an array for a result code", Block(0xDB02, ByteArray("x")),
            [&](IDataBlock& b) { DecodeInvokeReply(b, objects, 0, false); }, "Could not convert variant"},
        {"server list, empty", Block(0xDB12, {}), [&](IDataBlock& b) { DecodeServerListReply(b, objects); },
            "A GetAppServers reply ends before its list"},
        {"error block with an array", Block(0xDB01, ByteArray("x")), [&](IDataBlock& b) { DecodeErrorReply(b); },
            "Could not convert variant"},
        {"junk after a lookup is left unread", Block(0xDB03, Int(1) + Hex("AABB")),
            [&](IDataBlock& b) {
                // A nonzero code stops reading before the identifier, so the identifier is 0 and
                // the two trailing bytes stay unread. Replies, unlike requests, are not checked
                // for leftover bytes.
                EXPECT_EQ(DecodeGetIDReply(b, objects), (TGetIDReply {1, 0}));
                EXPECT_EQ(b.Unread().size(), 2);
            },
            nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DataBlockRef block = throughReader(c.block);
        const QString error = raised([&] { c.decode(*block); });
        if (c.error == nullptr)
            EXPECT_EQ(S(error), "nothing raised");
        else
            EXPECT_TRUE(error.startsWith(QLatin1String(c.error))) << S(error);
    }

    // By-reference values and the result may be missing; what is there is
    // read, what is not keeps its place empty.
    const DataBlockRef partial = throughReader(Block(0xDB02, Int(0) + Int(5)));
    // Two by-reference values and a result are expected, but only one value follows the code. It
    // fills the first by-reference place, and the result is present but empty.
    const TInvokeReply r = DecodeInvokeReply(*partial, objects, 2, true);
    ASSERT_EQ(r.ByRefArgs.size(), 1u);
    EXPECT_EQ(r.ByRefArgs[0].ToInt(), 5);
    ASSERT_TRUE(r.Result.has_value());
    EXPECT_TRUE(r.Result->IsEmpty());
}

TEST(LinkMessages, TheHeadOfADownloadIsTheStartOfTheSameReplyEncodedWhole)
{
    RecordingReferences objects;
    qint32 count = 4;
    for (const qsizetype n : {0, 1, 10, 70000}) {
        SCOPED_TRACE(n);
        QByteArray bytes(n, '\0');
        for (qsizetype i = 0; i < n; ++i)
            bytes[i] = char(i * 7);
        for (const bool withByRef : {false, true}) {
            std::vector<Variant> byRef;
            if (withByRef)
                byRef = {Variant::ByRef(varInteger, &count), Variant(u"t"_qs)};
            const DataBlockRef whole = TDataBlock::Create();
            EncodeReply(TInvokeReply {0, 0, {}, byRef, Variant::FromBytes(bytes)}, *whole, objects);
            const QByteArray head = EncodeByteArrayReplyHead(n, byRef, objects);
            EXPECT_EQ(ToHex(head + bytes), ToHex(wire(*whole)));
            // The head is 36 bytes. The two by-reference values add 8 for the integer and 10 for
            // the one-character string.
            EXPECT_EQ(head.size(), withByRef ? 36 + 8 + 10 : 36);
        }
    }
    // A count whose bytes would not fit in a payload is refused, and so is a negative count.
    EXPECT_TRUE(raised([&] { EncodeByteArrayReplyHead(MaxPayloadSize - 10, {}, objects); }).startsWith(u"A reply of"));
    EXPECT_TRUE(raised([&] { EncodeByteArrayReplyHead(-1, {}, objects); }).startsWith(u"A reply of"));
}

TEST(LinkMessages, ARequestIsDescribedInOneShortLine)
{
    TInvokeRequest two = downloadCall(1, 5);
    two.Args.push_back(TLinkArgument {Variant(1), {}});
    two.NamedArgs = {-3};
    const struct {
        TLinkRequest request;
        const char* text;
    } cases[] = {
        {TCreateObjectRequest {u"VelkaroAS.VelkaroDM"_qs}, "CreateObject VelkaroAS.VelkaroDM"},
        {TCreateObjectRequest {u"a\nb\x01"_qs + QString(70, u'x')},
            "CreateObject a?b?xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx..."},
        {TGetIDRequest {0, u"DownloadUpdate"_qs}, "GetIDsOfNames #0 DownloadUpdate"},
        {downloadCall(1, 5), "Invoke #1 id 5 (1 arg)"},
        {two, "Invoke #1 id 5 (2 args, 1 named)"},
        {TInvokeRequest {}, "Invoke #0 id 0 (0 args)"},
        {TFreeObjectRequest {3}, "FreeObject #3"},
        {TServerListRequest {asGetServers}, "GetServers"},
        {TServerListRequest {asGetAppServers}, "GetAppServers"},
        {TUnservedRequest {asSoapCommand}, "SoapCommand"},
        {TUnservedRequest {0}, "Action 0"},
    };
    // Control characters become '?' and long names are cut with "...". Arguments are counted with
    // singular or plural, named ones are shown only when present, and unknown actions print their
    // number.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(S(DescribeRequest(c.request)), c.text);
    }
}

} // namespace

namespace {

TEST(LinkMessages, AnInvokeReplyOfNothingButBytesIsKnownByItsHead)
{
    const QByteArray program = "MZ program bytes";
    // The head as our own encoder writes it.
    TInvokeReply encoded;
    encoded.Result = Variant::FromBytes(program);
    const DataBlockRef block = TDataBlock::Create();
    TNoObjectReferences none;
    EncodeReply(encoded, *block, none);
    const QByteArray written = Payload(*block);
    // The encoder's payload is just the zero code followed by the array, the shape
    // InvokeBytesCount accepts.
    ASSERT_EQ(written, Int(0) + ByteArray(program));
    EXPECT_EQ(InvokeBytesCount(written, written.size()), program.size());

    const qint64 n = program.size();
    // An array head with bounds 0 to n - 1 and count n: for the 16-byte program, 15 and 16.
    const QByteArray arrayHead = Hex("11200000 01000000 00000000") + Le32(qint32(n - 1)) + Le32(qint32(n));
    struct Case {
        const char* name;
        QByteArray head;
        qint64 payloadSize;
        qint64 count;
    };
    // Only an exact match counts: code 0 in its usual form, a one-dimensional byte array with low
    // bound 0, a count that agrees with the bounds, and a payload size of exactly 28 plus the
    // count. Every variation returns -1, and the empty array, with upper bound -1 and count 0,
    // returns 0.
    const Case cases[] = {
        {"the reply", Int(0) + arrayHead, 28 + n, n},
        {"an empty array", Int(0) + Hex("11200000 01000000 00000000 ffffffff 00000000"), 28, 0},
        {"a failed call", Int(qint32(0x80020009)) + arrayHead, 28 + n, -1},
        {"the code as a small integer", Hex("02000000 0000 0000") + arrayHead, 28 + n, -1},
        {"something after the bytes", Int(0) + arrayHead, 29 + n, -1},
        {"fewer bytes than the array", Int(0) + arrayHead, 27 + n, -1},
        {"an array of words", Int(0) + Hex("12200000") + arrayHead.mid(4), 28 + n, -1},
        {"an array by reference", Int(0) + Hex("11600000") + arrayHead.mid(4), 28 + n, -1},
        {"two dimensions", Int(0) + Hex("11200000 02000000") + arrayHead.mid(8), 28 + n, -1},
        {"low bound 1", Int(0) + Hex("11200000 01000000 01000000") + Le32(qint32(n)) + Le32(qint32(n)), 28 + n, -1},
        {"a count that is not the bounds'", Int(0) + arrayHead.left(16) + Le32(qint32(n - 1)), 27 + n, -1},
        {"a short head", (Int(0) + arrayHead).left(27), 28 + n, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InvokeBytesCount(c.head, c.payloadSize), c.count);
    }
}

} // namespace
