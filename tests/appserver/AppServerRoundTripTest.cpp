// The application server over real sockets: the exchange the update client
// makes, its failures, many clients at once, and clients that misbehave.

#include "appserver/AppServerTestSupport.h"
#include "appserver/VelkaroDM.h"
#include "core/Exceptions.h"
#include "core/LateBound.h"
#include "remote/RemoteErrors.h"
#include "remote/RemoteTestSupport.h"

#include <QFile>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace velkaro;
using namespace velkaro::testing;

namespace {

// Built once and shared by every downloadUpdate call: a method call named DownloadUpdate that
// takes one argument of the varUStrArg kind.
const QByteArray DownloadUpdateDesc
    = MakeCallDesc(DispatchKind::Method, QByteArray(1, char(varUStrArg)), QByteArrayLiteral("DownloadUpdate"));

// Calls DownloadUpdate on the remote object by late binding, with the name as its only argument.
// It returns a byte array variant on success; the failure test catches EOleException from it.
Variant downloadUpdate(const Variant& appServer, const QString& name)
{
    return DispatchInvoke(appServer, DownloadUpdateDesc, {CallArg(name)});
}

// True when some single line contains every part, so parts split across two lines do not match; an
// empty list of lines gives false.
bool anyLine(const QStringList& lines, std::initializer_list<const char*> parts)
{
    for (const QString& line : lines) {
        bool all = true;
        for (const char* part : parts)
            all = all && line.contains(QString::fromUtf8(part));
        if (all)
            return true;
    }
    return false;
}

// The whole exchange as the update client makes it, with programs of a few
// sizes, on one link; releasing the object sends the one free request.
TEST(AppServerRoundTrip, TheUpdateClientsExchangeDownloadsProgramsOfEverySize)
{
    RunningAppServer server;
    // The sizes are 1 byte, 100003 bytes and 24 MiB plus 5, and each is checked whole.
    const QByteArray small = ProgramBytes(1);
    const QByteArray medium = ProgramBytes(100 * 1000 + 3, 11);
    const QByteArray large = ProgramBytes(24 * 1024 * 1024 + 5, 12);
    server.Release(QStringLiteral("Velkaro.exe"), medium);
    server.Release(QStringLiteral("Small.exe"), small);
    server.Release(QStringLiteral("Large.exe"), large);

    {
        LinkClient client(server.Port());
        Variant appServer = client.interpreter.CallCreateObject(QStringLiteral("VelkaroAS.VelkaroDM"));
        ASSERT_EQ(appServer.VType(), varDispatch);

        for (const auto& [name, bytes] : {std::pair {QStringLiteral("Velkaro"), medium},
                 std::pair {QStringLiteral("Small"), small}, std::pair {QStringLiteral("Large"), large}}) {
            SCOPED_TRACE(S(name));
            const Variant answer = downloadUpdate(appServer, name);
            ASSERT_EQ(answer.VType(), varArray | varByte);
            // The array is one-dimensional and indexed from 0, so its upper bound is size − 1; for
            // the one-byte program the bounds are {0, 0}.
            EXPECT_EQ(answer.Array()->Bounds().front(), (ArrayBound {0, qint32(bytes.size() - 1)}));
            EXPECT_TRUE(answer.ByteArrayData() == bytes);
        }
        // The name is looked up as the platform looks names up: without case.
        std::vector<qint32> ids;
        // The lowercase spelling must still resolve, so this checks that lookup ignores case
        // rather than matching "DownloadUpdate" exactly.
        EXPECT_EQ(client.interpreter.CallGetIDsOfNames(0, {QStringLiteral("downloadupdate")}, ids), ResultCode::Ok);
        // Dropping the last reference to the dispatch variant sends the free request; the log line
        // below confirms the server freed object 0.
        appServer = Variant();
        EXPECT_TRUE(server.WaitForLog(QStringLiteral("FreeObject object 0: done")));
    }
    // Leaving the block destroys the LinkClient, which closes the socket and ends the link on the
    // server side.
    EXPECT_TRUE(server.WaitForLog(QStringLiteral("closed: the client closed the link")));
    const QStringList log = server.Log();
    EXPECT_TRUE(anyLine(log, {"connected"}));
    EXPECT_TRUE(anyLine(log, {"CreateObject \"VelkaroAS.VelkaroDM\": ok, object 0"}));
    EXPECT_TRUE(anyLine(log, {"GetIDsOfNames \"DownloadUpdate\" on object 0: ok, dispid 1"}));
    // 25165865 is the 25165829-byte program plus 36: an 8-byte block header and 28 bytes of reply
    // before the array data. The "Small" line gives 1 + 36 = 37 the same way.
    EXPECT_TRUE(anyLine(log, {"DownloadUpdate \"Large\": ok; 25165865 bytes in "}));
    EXPECT_TRUE(anyLine(log, {"DownloadUpdate \"Small\": ok; 37 bytes"}));
}

// The blocks on the wire, byte for byte: the reply carries the result code
// and a one-dimensional byte array with lower bound 0.
TEST(AppServerRoundTrip, RepliesAreTheBlocksTheClientExpects)
{
    RunningAppServer server;
    server.Release(QStringLiteral("Velkaro.exe"), "MZ!");
    // A RawClient writes and reads exact bytes, so every reply here is compared byte for byte in
    // hex.
    RawClient client(server.Port());

    client.Write(CreateObjectRequest());
    EXPECT_EQ(ToHex(client.ReadBlock()), ToHex(Block(0xDB04, Hex("09000000 00000000"))));
    client.Write(GetIDRequest(0));
    // The result code 0 comes first, then dispid 1, which is the dispid the log reports for
    // DownloadUpdate.
    EXPECT_EQ(ToHex(client.ReadBlock()), ToHex(Block(0xDB03, Int(0) + Int(1))));
    client.Write(DownloadRequest(0, 1, QStringLiteral("Velkaro")));
    EXPECT_EQ(ToHex(client.ReadBlock()), ToHex(Block(0xDB02, Int(0) + ByteArray("MZ!"))));

    // A name the object does not know.
    client.Write(GetIDRequest(0, QStringLiteral("Upload")));
    EXPECT_EQ(ToHex(client.ReadBlock()), ToHex(Block(0xDB03, Int(qint32(0x80020006)))));
    // The name passed by reference comes back in the reply, before the result.
    client.Write(Block(0xDA02,
        Int(0) + Int(1) + Int(1) + Hex("0B000000 FFFF") + Int(1) + Int(0) + Hex("08400000 07000000")
            + Utf16(u"Velkaro"_qs)));
    // The by-reference string comes back with its type, length and UTF-16 text before the byte
    // array. The 7 is the length of "Velkaro".
    EXPECT_EQ(ToHex(client.ReadBlock()),
        ToHex(Block(0xDB02, Int(0) + Hex("08400000 07000000") + Utf16(u"Velkaro"_qs) + ByteArray("MZ!"))));
    // So does a name held as a variant by reference, in the same form.
    client.Write(Block(0xDA02,
        Int(0) + Int(1) + Int(1) + Hex("0B000000 FFFF") + Int(1) + Int(0) + Hex("00400000 08000000 07000000")
            + Utf16(u"Velkaro"_qs)));
    EXPECT_EQ(ToHex(client.ReadBlock()),
        ToHex(Block(0xDB02, Int(0) + Hex("00400000 08000000 07000000") + Utf16(u"Velkaro"_qs) + ByteArray("MZ!"))));
    // No result wanted: nothing of the program is sent.
    client.Write(
        Block(0xDA02, Int(0) + Int(1) + Int(1) + Hex("0B000000 0000") + Int(1) + Int(0) + Text(u"Velkaro"_qs)));
    // With no result wanted, the reply holds only the result code, however large the program is.
    EXPECT_EQ(ToHex(client.ReadBlock()), ToHex(Block(0xDB02, Int(0))));
    // An empty program is an empty array.
    server.Release(QStringLiteral("Empty.exe"), {});
    client.Write(DownloadRequest(0, 1, QStringLiteral("Empty")));
    // An empty program still gets an array header, not a missing value: its upper bound is −1, one
    // below the lower bound of 0.
    EXPECT_EQ(
        ToHex(client.ReadBlock()), ToHex(Block(0xDB02, Int(0) + Hex("11200000 01000000 00000000 FFFFFFFF 00000000"))));
}

// What a client asks that cannot be answered with a program: a clear
// DISP_E_EXCEPTION description, and the link goes on.
TEST(AppServerRoundTrip, NamesThatAreNotProgramsAndMissingProgramsFailClearly)
{
    RunningAppServer server;
    server.Release(QStringLiteral("Velkaro.exe"), "program");
    // The file sits beside the release folder, not in it. The Escape.exe symlink inside the folder
    // points to it, so serving that name would mean leaving the folder.
    QFile outside(server.Folder() + QStringLiteral("/../appserver-outside-secret.exe"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("secret");
    outside.close();
    ASSERT_TRUE(QFile::link(outside.fileName(), server.Folder() + QStringLiteral("/Escape.exe")));

    // Each name is paired with the message and error code the client must receive. Escape and
    // Nothing share one message but differ in code, and the log lines at the end show the real
    // cause.
    const struct {
        QString name;
        const char* message;
        qint32 code;
    } cases[] = {
        {u"Nothing"_qs, "The application server has no program \"Nothing\" to hand out",
            TReleaseFolder::ErrorFileNotFound},
        {u"Escape"_qs, "The application server has no program \"Escape\" to hand out",
            TReleaseFolder::ErrorAccessDenied},
        {u"../appserver-outside-secret"_qs,
            "\"../appserver-outside-secret\" is not a program name: it contains a folder separator",
            TReleaseFolder::ErrorInvalidName},
        {u"..\\Velkaro"_qs, "\"..\\Velkaro\" is not a program name: it contains a folder separator",
            TReleaseFolder::ErrorInvalidName},
        {u".."_qs, "\"..\" is not a program name: it starts with a dot", TReleaseFolder::ErrorInvalidName},
        {u""_qs, "\"\" is not a program name: it is empty", TReleaseFolder::ErrorInvalidName},
        {u"Velkaro\n"_qs, "\"Velkaro\\x0A\" is not a program name: it contains a control character",
            TReleaseFolder::ErrorInvalidName},
    };
    LinkClient client(server.Port());
    const Variant appServer = client.interpreter.CallCreateObject(QStringLiteral("VelkaroAS.VelkaroDM"));
    for (const auto& c : cases) {
        SCOPED_TRACE(S(c.name));
        // If no EOleException is thrown, ADD_FAILURE records it; any other exception type escapes
        // and fails the test.
        try {
            downloadUpdate(appServer, c.name);
            ADD_FAILURE() << "no error";
        } catch (const EOleException& e) {
            EXPECT_EQ(e.Message(), QString::fromUtf8(c.message));
            EXPECT_EQ(e.ErrorCode(), c.code);
        }
    }
    // The link is still open and serves the next call.
    EXPECT_TRUE(downloadUpdate(appServer, QStringLiteral("Velkaro")).ByteArrayData() == "program");
    const QStringList log = server.Log();
    EXPECT_TRUE(anyLine(log, {"DownloadUpdate \"Escape\": failed:", "Escape.exe leads outside the release folder"}));
    EXPECT_TRUE(anyLine(log, {"DownloadUpdate \"Nothing\": failed:", "no file Nothing.exe in the release folder"}));
    // The file was made outside the release folder, so it is removed here explicitly.
    QFile::remove(outside.fileName());
}

TEST(AppServerRoundTrip, ServerListsCreationsAndActionsItDoesNotServe)
{
    RunningAppServer server;
    LinkClient client(server.Port());
    const Variant list = client.interpreter.CallGetServerList();
    ASSERT_EQ(list.VType(), varArray | varOleStr);
    // Exactly one creatable name is listed, so a second registered class would fail this test.
    ASSERT_EQ(list.Array()->ElementCount(), 1);
    EXPECT_EQ(list.Array()->GetElement(0).ToString(), QStringLiteral("VelkaroAS.VelkaroDM"));

    RawClient raw(server.Port());
    // The reply to a raw server-list request is checked byte for byte: an array header, then the
    // single name.
    raw.Write(Block(0xDA10, {}));
    EXPECT_EQ(ToHex(raw.ReadBlock()),
        ToHex(Block(0xDB10, Hex("08200000 01000000 00000000 00000000") + Text(u"VelkaroAS.VelkaroDM"_qs))));
    raw.Write(CreateObjectRequest(u"VelkaroAS.Other"_qs));
    EXPECT_EQ(ToHex(raw.ReadBlock()), ToHex(ErrorBlock(u"Object not available: VelkaroAS.Other"_qs)));
    raw.Write(Block(0xDA11, {}));
    // The action number in the message is the low byte of 0xDA11, which is 0x11 = 17.
    EXPECT_EQ(ToHex(raw.ReadBlock()), ToHex(ErrorBlock(u"Invalid action received: 17"_qs)));
    // Only object 0 was created on the client link, and none on this raw link, so index 3 is out
    // of range.
    raw.Write(DownloadRequest(3, 1, u"Velkaro"_qs)); // no object 3
    EXPECT_EQ(ToHex(raw.ReadBlock()), ToHex(ErrorBlock(u"Variant or safe array index out of bounds"_qs)));

    // Objects created by name or by class identifier are independent.
    EXPECT_EQ(client.interpreter.CallCreateObject(u"VelkaroAS.VelkaroDM"_qs).VType(), varDispatch);
}

// A request that is not whole and exact is answered with an error block
// naming what is wrong, and the link goes on; what needs no answer (a
// release, an error or a reply of the client's) gets none.
TEST(AppServerRoundTrip, RequestsThatDoNotDecodeAreAnsweredWithAnErrorAndTheLinkGoesOn)
{
    RunningAppServer server;
    server.Release(QStringLiteral("Velkaro.exe"), "MZ!");
    RawClient client(server.Port());
    client.Write(CreateObjectRequest());
    // Object 0 is created before the bad requests so that the end of the test can prove it
    // survived them.
    ASSERT_EQ(ToHex(client.ReadBlock()), ToHex(Block(0xDB04, Hex("09000000 00000000"))));

    // Requests that get no answer are followed by a server-list request. Reading its reply next
    // proves the server sent nothing for the bad request.
    const QByteArray serverList
        = Block(0xDB12, Hex("08200000 01000000 00000000 00000000") + Text(u"VelkaroAS.VelkaroDM"_qs));
    const struct {
        const char* name;
        QByteArray request;
        QByteArray answer; // the server list when nothing is answered
        const char* logged;
    } cases[] = {
        {"a name missing", Block(0xDA03, Int(0)), ErrorBlock(u"A GetIDsOfNames request ends before its name"_qs),
            "GetIDsOfNames (malformed): failed: \"A GetIDsOfNames request ends before its name\"; 104 bytes in "},
        {"bytes after the name", Block(0xDA04, Text(u"VelkaroAS.VelkaroDM"_qs) + Int(1)),
            ErrorBlock(u"A CreateObject request has 8 bytes after its last value"_qs),
            "CreateObject (malformed): failed: \"A CreateObject request has 8 bytes after its last value\""},
        {"more arguments than bytes",
            Block(0xDA02, Int(0) + Int(1) + Int(1) + Hex("0B000000 FFFF") + Int(1000) + Int(0)),
            ErrorBlock(u"A call with 1000 arguments, 0 of them named, does not fit in its request"_qs),
            "Invoke (malformed): failed: \"A call with 1000 arguments, 0 of them named, does not fit"},
        {"a release without its object", Block(0xDA05, {}), serverList,
            "FreeObject (malformed): ignored: \"A FreeObject request ends before its dispatch index\"; 0 bytes"},
        {"an error of the client's", Block(0xDA01, Text(u"client trouble"_qs)), serverList,
            "Error: ignored: \"client trouble\"; 0 bytes"},
        {"a reply nobody asked for", Block(0xDB04, Hex("09000000 00000000")), serverList,
            "CreateObject: ignored: a reply that no request of the server waits for; 0 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.Write(c.request);
        // The server list doubles as a marker: when it is the expected answer, the bad request
        // itself must produce no block.
        if (c.answer == serverList)
            client.Write(Block(0xDA12, {}));
        EXPECT_EQ(ToHex(client.ReadBlock()), ToHex(c.answer));
        EXPECT_TRUE(server.WaitForLog(QString::fromUtf8(c.logged)));
    }
    // The object made before is still there and served.
    client.Write(DownloadRequest(0, 1, QStringLiteral("Velkaro")));
    EXPECT_EQ(ToHex(client.ReadBlock()), ToHex(Block(0xDB02, Int(0) + ByteArray("MZ!"))));
    EXPECT_TRUE(server.WaitForLog(QStringLiteral("DownloadUpdate \"Velkaro\": ok; 39 bytes in ")));
}

TEST(AppServerRoundTrip, ManyClientsAtOnceEachGetTheirProgramWhole)
{
    RunningAppServer server;
    const QByteArray program = ProgramBytes(3 * 1024 * 1024 + 17);
    server.Release(QStringLiteral("Velkaro.exe"), program);

    constexpr int Clients = 12; // more than the loop threads: they share them
    // Atomic because the client threads increment it at the same time.
    std::atomic<int> whole = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < Clients; ++i) {
        // The lambda captures server and program by reference. This is sound only because every
        // thread is joined below, before they go out of scope.
        threads.emplace_back([&] {
            try {
                LinkClient client(server.Port());
                const Variant appServer = client.interpreter.CallCreateObject(u"VelkaroAS.VelkaroDM"_qs);
                for (int round = 0; round < 3; ++round) {
                    // A mismatch returns without counting, so the final check fails without
                    // stopping other threads. Exceptions are reported as failures instead.
                    if (downloadUpdate(appServer, u"Velkaro"_qs).ByteArrayData() != program)
                        return;
                }
                ++whole;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(whole, Clients);
}

// Each hostile client loses its own link only; a well-behaved client served
// at the same time notices nothing.
TEST(AppServerRoundTrip, HostileClientsAreDroppedWithoutHarmToOthers)
{
    // The one-second request deadline ends the "half a block, then silence" case quickly.
    RunningAppServer server([](TAppServerSettings& s) { s.requestTimeoutSeconds = 1; });
    const QByteArray program = ProgramBytes(2 * 1024 * 1024);
    server.Release(QStringLiteral("Velkaro.exe"), program);

    LinkClient good(server.Port());
    const Variant appServer = good.interpreter.CallCreateObject(u"VelkaroAS.VelkaroDM"_qs);

    const struct {
        const char* name;
        QByteArray bytes;
        const char* logged;
    } cases[] = {
        {"junk", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "invalid data packet (signature 0x20544547)"},
        {"2 GiB announced", Hex("02DA0000 FFFFFF7F"), "a request of 2147483647 bytes was refused"},
        {"negative size", Hex("02DA0000 FFFFFFFF"), "invalid data packet (size -1)"},
        {"half a block, then silence", Hex("03DA0000 40000000 03000000"), "the client stopped sending inside a block"},
        {"half a header, then gone", Hex("03DA"), "the client closed the link inside a block header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            RawClient hostile(server.Port());
            hostile.Write(c.bytes);
            // In the half-header case nothing is read, so the destructor closes the socket at
            // once. The server then sees the client close mid-header, not a timeout.
            if (QByteArray(c.name) != "half a header, then gone") {
                EXPECT_EQ(hostile.ReadToEnd(), QByteArray()); // dropped, nothing answered
            }
        }
        EXPECT_TRUE(server.WaitForLog(QString::fromUtf8(c.logged)));
        // After each hostile link is dropped, the good client must still get the whole program.
        EXPECT_TRUE(downloadUpdate(appServer, u"Velkaro"_qs).ByteArrayData() == program);
    }
}

// The reply's size is the open file's; a file that ends early drops the
// link, so the client never takes a short program for a whole one.
TEST(AppServerRoundTrip, AFileThatShrinksWhileSentDropsTheLink)
{
    RunningAppServer server;
    const qint64 size = 64 * 1024 * 1024;
    server.Release(QStringLiteral("Velkaro.exe"), ProgramBytes(size));
    RawClient client(server.Port());
    client.Write(CreateObjectRequest() + GetIDRequest(0) + DownloadRequest(0, 1, u"Velkaro"_qs));
    client.ReadBlock();
    client.ReadBlock();
    // The first 8 bytes are the block header and the next 28 are the reply's fields before the
    // program bytes.
    const QByteArray head = client.Read(8 + 28);
    ASSERT_EQ(head.size(), 36);
    // The announced size is 28 plus the file's size when opened, so shrinking the file later
    // cannot change what the client was promised.
    EXPECT_EQ(ToHex(head.first(8)), ToHex(Hex("02DB0000") + Le32(qint32(28 + size))));

    QFile file(server.Folder() + QStringLiteral("/Velkaro.exe"));
    // The client has read only 36 bytes of 64 MiB, so the send is still under way when the file is
    // cut to 1 MiB.
    ASSERT_TRUE(file.resize(1024 * 1024));
    const QByteArray rest = client.ReadToEnd();
    EXPECT_LT(rest.size(), size);
    EXPECT_TRUE(server.WaitForLog(QStringLiteral("the program's file ended after")));
}

TEST(AppServerRoundTrip, AFileReplacedWhileSentIsSentAsItWasOpened)
{
    RunningAppServer server;
    const QByteArray program = ProgramBytes(32 * 1024 * 1024);
    server.Release(QStringLiteral("Velkaro.exe"), program);
    RawClient client(server.Port());
    client.Write(CreateObjectRequest() + GetIDRequest(0) + DownloadRequest(0, 1, u"Velkaro"_qs));
    client.ReadBlock();
    client.ReadBlock();
    const QByteArray head = client.Read(36);
    server.Release(QStringLiteral("new.tmp"), "a new release");
    // Removing and renaming replaces the directory entry but leaves the already open file intact,
    // so the download in progress still delivers the old bytes.
    ASSERT_TRUE(QFile::remove(server.Folder() + QStringLiteral("/Velkaro.exe")));
    ASSERT_TRUE(
        QFile::rename(server.Folder() + QStringLiteral("/new.tmp"), server.Folder() + QStringLiteral("/Velkaro.exe")));
    EXPECT_TRUE(client.Read(program.size()) == program);
    // And the next call gets the new release.
    client.Write(DownloadRequest(0, 1, u"Velkaro"_qs));
    // The next request opens the file afresh and gets the 13-byte new release.
    EXPECT_EQ(ToHex(client.ReadBlock()), ToHex(Block(0xDB02, Int(0) + ByteArray("a new release"))));
}

TEST(AppServerRoundTrip, IdleLinksAndClientsThatStopReadingAreClosed)
{
    RunningAppServer server([](TAppServerSettings& s) {
        s.idleTimeoutSeconds = 1;
        s.sendTimeoutSeconds = 1;
    });
    server.Release(QStringLiteral("Velkaro.exe"), ProgramBytes(64 * 1024 * 1024));
    RawClient idle(server.Port());
    // This client never sends a request, so the idle limit closes it and the read finds end of
    // stream.
    EXPECT_EQ(idle.ReadToEnd(), QByteArray());
    EXPECT_TRUE(server.WaitForLog(QStringLiteral("closed: no request for 1 s")));

    RawClient stalled(server.Port());
    // This client never reads its 64 MiB download, so the server's sends stall until the
    // one-second send timeout closes the link.
    stalled.Write(CreateObjectRequest() + GetIDRequest(0) + DownloadRequest(0, 1, u"Velkaro"_qs));
    EXPECT_TRUE(server.WaitForLog(QStringLiteral("closed: the client took no bytes for too long")));
}

// Stopping: idle links close at once, a download in progress is cut off
// after the stop time, and Run returns.
TEST(AppServerRoundTrip, StoppingClosesIdleLinksAndCutsOffStalledDownloads)
{
    RunningAppServer server([](TAppServerSettings& s) { s.stopTimeoutSeconds = 1; });
    server.Release(QStringLiteral("Velkaro.exe"), ProgramBytes(64 * 1024 * 1024));
    RawClient idle(server.Port());
    RawClient stalled(server.Port());
    stalled.Write(CreateObjectRequest() + GetIDRequest(0) + DownloadRequest(0, 1, u"Velkaro"_qs));
    stalled.ReadBlock();
    stalled.ReadBlock();
    // Reading the 36-byte head confirms the download has started before the server is stopped.
    ASSERT_EQ(stalled.Read(36).size(), 36);
    EXPECT_TRUE(server.WaitForLog(QStringLiteral("GetIDsOfNames")));

    // Stop returns only after the stalled download is cut off, so the log and client count below
    // are final.
    server.Stop();
    EXPECT_EQ(idle.ReadToEnd(), QByteArray());
    const QStringList log = server.Log();
    EXPECT_TRUE(anyLine(log, {"closed: the server is stopping"}));
    EXPECT_TRUE(anyLine(log, {"still busy after 1 s: cut off"}));
    EXPECT_TRUE(anyLine(log, {"stopped"}));
    // No link survives the stop, neither the idle one nor the stalled download.
    EXPECT_EQ(server.Server().ActiveClients(), 0);
}

} // namespace
