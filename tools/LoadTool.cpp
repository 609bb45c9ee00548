// velkaro-load: simulated workstations of a site, for figures. Each does what
// the update client does, with the update client's own classes:
//   the version check: TUniConnection, TUniQuery and a TDataSetProvider
//     through ObjAppServerUNI->CentralDataRequest (TCP connect, login,
//     "SET NAMES utf8", "Select * From tbVersionControl" twice, COM_QUIT);
//   when its simulated version differs from the one read, the download:
//     TSocketConnection (asCreateObject "VelkaroAS.VelkaroDM"), the late-bound
//     DownloadUpdate("Velkaro") (asGetID, asInvoke), and the close
//     (asFreeObject); the answer is compared with the released program.
// With --link-at-start every workstation opens its link before the check and
// keeps it to its end, as the update client does; the download then times
// the call and the close only.
//
// Workstations arrive evenly over the given seconds. They are served by a
// fixed pool of worker threads, each taking the next workstation that is due
// and running it to its end: the MySQL client and the link are blocking, as
// the update client uses them, so a worker is the cheapest way to run them
// unchanged, and the pool bounds the threads whatever the count. A
// workstation that is due while every worker is busy starts late; that
// delay is measured and printed ("start delay"), so a pool too small for the
// load shows itself. The link runs without callbacks (no transport thread):
// the same blocks on the wire, one thread less per link.
//
// Loopback addresses only; the counts and the run time are bounded.

#include "core/LateBound.h"
#include "data/Provider.h"
#include "inhouse/libAppServerUNI.h"
#include "mysql/components/MySQLUniProvider.h"
#include "mysql/components/UniConnection.h"
#include "mysql/components/UniQuery.h"
#include "mysql/wire/MyError.h"
#include "remote/SocketConnection.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace velkaro;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int MaxWorkstations = 100000;
constexpr int MaxWorkers = 512;
constexpr double MaxSeconds = 3600;

struct Endpoint {
    QString address;
    int port = 0;
};

struct Options {
    Endpoint database;
    Endpoint link;
    int workstations = 100;
    double over = 10;
    int downloaders = 10;
    int workers = 32;
    double timeLimit = 0; // 0: over + 300 s
    QString version;
    QString program;
    std::vector<int> pids;
    bool json = false;
    bool linkAtStart = false;
};

struct Released {
    QByteArray bytes;
    QByteArray sha256;
};

[[noreturn]] void usageError(const QString& text)
{
    std::fprintf(stderr, "velkaro-load: %s (see --help)\n", qPrintable(text));
    std::exit(2);
}

const char* const Usage
    = "Usage: velkaro-load --database ADDRESS:PORT --link ADDRESS:PORT --version TEXT --program FILE [options]\n"
      "Simulated workstations of a site, each doing the update client's version check and,\n"
      "when its version is older, its download; prints latencies, throughput and failures.\n"
      "\n"
      "  --database ADDRESS:PORT  the version check's MySQL server (or HAProxy in front of it)\n"
      "  --link ADDRESS:PORT      the application-server link (or HAProxy in front of it)\n"
      "                           addresses: dotted IPv4 in 127.0.0.0/8 only\n"
      "  --version TEXT           the released version the database holds\n"
      "  --program FILE           the released program: every download is checked against\n"
      "                           its size and SHA-256\n"
      "  --workstations N         workstations, 1 to 100000 (100)\n"
      "  --over SECONDS           they arrive evenly over this time, 0 to 3600 (10)\n"
      "  --downloaders N          how many of them have an older version and download (10)\n"
      "  --workers N              worker threads serving the workstations, 1 to 512 (32)\n"
      "  --time-limit SECONDS     the whole run, at most 7200 (--over + 300); workstations not\n"
      "                           started by then are counted as not started\n"
      "  --pid PID                a server process whose peak memory (VmHWM) is reported;\n"
      "                           may be given more than once\n"
      "  --link-at-start          every workstation opens its link (connect, asCreateObject) before\n"
      "                           its check and keeps it to its end, as the update client does;\n"
      "                           without it only the downloaders open one, for their download\n"
      "  --json                   one JSON object on standard output instead of the text\n"
      "Exit code: 0 when every workstation succeeded, 1 when any failed, 2 for a usage error.\n";

Endpoint parseEndpoint(const QString& option, const QString& text)
{
    const int colon = text.lastIndexOf(u':');
    bool portOk = false;
    const int port = colon > 0 ? text.mid(colon + 1).toInt(&portOk) : 0;
    if (!portOk || port < 1 || port > 65535)
        usageError(QStringLiteral("--%1 wants ADDRESS:PORT, not \"%2\"").arg(option, text));
    const QString address = text.left(colon);
    const QStringList parts = address.split(u'.');
    bool valid = parts.size() == 4;
    for (const QString& part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        valid = valid && ok && value >= 0 && value <= 255 && !part.isEmpty() && part.size() <= 3;
    }
    // Load of this kind is only ever aimed at this machine.
    if (!valid || parts.first() != u"127")
        usageError(
            QStringLiteral("--%1: only loopback addresses (127.x.x.x) may be loaded, not \"%2\"").arg(option, address));
    return {address, port};
}

double parseNumber(const QString& option, const QString& text, double low, double high)
{
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || value < low || value > high)
        usageError(QStringLiteral("--%1 wants a number from %2 to %3, not \"%4\"")
                       .arg(option, QString::number(low), QString::number(high), text));
    return value;
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    bool haveDatabase = false, haveLink = false, haveVersion = false;
    for (int i = 1; i < argc; ++i) {
        const QString name = QString::fromLocal8Bit(argv[i]);
        if (name == u"--help" || name == u"-h") {
            std::fputs(Usage, stdout);
            std::exit(0);
        }
        if (name == u"--json") {
            options.json = true;
            continue;
        }
        if (name == u"--link-at-start") {
            options.linkAtStart = true;
            continue;
        }
        if (i + 1 >= argc)
            usageError(QStringLiteral("%1 needs a value").arg(name));
        const QString value = QString::fromLocal8Bit(argv[++i]);
        if (name == u"--database") {
            options.database = parseEndpoint(QStringLiteral("database"), value);
            haveDatabase = true;
        } else if (name == u"--link") {
            options.link = parseEndpoint(QStringLiteral("link"), value);
            haveLink = true;
        } else if (name == u"--version") {
            options.version = value;
            haveVersion = true;
        } else if (name == u"--program") {
            options.program = value;
        } else if (name == u"--workstations") {
            options.workstations = int(parseNumber(QStringLiteral("workstations"), value, 1, MaxWorkstations));
        } else if (name == u"--over") {
            options.over = parseNumber(QStringLiteral("over"), value, 0, MaxSeconds);
        } else if (name == u"--downloaders") {
            options.downloaders = int(parseNumber(QStringLiteral("downloaders"), value, 0, MaxWorkstations));
        } else if (name == u"--workers") {
            options.workers = int(parseNumber(QStringLiteral("workers"), value, 1, MaxWorkers));
        } else if (name == u"--time-limit") {
            options.timeLimit = parseNumber(QStringLiteral("time-limit"), value, 1, 2 * MaxSeconds);
        } else if (name == u"--pid") {
            options.pids.push_back(int(parseNumber(QStringLiteral("pid"), value, 1, 1 << 22)));
        } else {
            usageError(QStringLiteral("unknown option %1").arg(name));
        }
    }
    if (!haveDatabase || !haveLink || !haveVersion || options.program.isEmpty())
        usageError(QStringLiteral("--database, --link, --version and --program are needed"));
    if (options.downloaders > options.workstations)
        usageError(QStringLiteral("--downloaders is more than --workstations"));
    if (options.timeLimit == 0)
        options.timeLimit = options.over + 300;
    return options;
}

Released readReleased(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        usageError(QStringLiteral("cannot read the program %1: %2").arg(path, file.errorString()));
    Released released;
    released.bytes = file.readAll();
    if (released.bytes.size() != file.size())
        usageError(QStringLiteral("cannot read the program %1").arg(path));
    released.sha256 = QCryptographicHash::hash(released.bytes, QCryptographicHash::Sha256);
    return released;
}

// Whether workstation I of N is one of the M that download: spread evenly
// over the arrivals, so that downloads run through the whole run.
bool downloads(int i, int n, int m)
{
    return (qint64(i) * m) / n != (qint64(i + 1) * m) / n;
}

// What went wrong, short enough to count: the error's class and text
// without the addresses and ports that would make each one unique.
QString causeOf(const char* phase, const std::exception& error)
{
    QString text;
    if (const auto* e = dynamic_cast<const Exception*>(&error))
        text = QStringLiteral("%1 %2").arg(QString::fromLatin1(e->ClassName()), e->Message());
    else
        text = QString::fromUtf8(error.what());
    static const QRegularExpression endpoint(QStringLiteral("\\d+\\.\\d+\\.\\d+\\.\\d+(:\\d+)?"));
    text.replace(endpoint, QStringLiteral("<address>"));
    if (text.size() > 160)
        text = text.left(160) + QStringLiteral("...");
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(phase), text);
}

struct Outcome {
    std::optional<double> linkMs;
    std::optional<double> checkMs;
    std::optional<double> downloadMs;
    double startDelayMs = 0;
    double checkEnd = 0; // seconds since the run began
    double downloadEnd = 0;
    qint64 bytes = 0;
    QString failure; // empty: succeeded
    double failedAt = 0;
    // Set by the worker, read by the report; a workstation still running
    // at the time limit is started and not done, and nothing else of it is
    // read.
    std::atomic<bool> started {false};
    std::atomic<bool> done {false};
};

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

QString versionCheck(const Endpoint& database)
{
    QObject window;
    auto* connection = new TUniConnection(&window);
    connection->SetProviderName(QStringLiteral("MySQL"));
    connection->SetServer(database.address);
    connection->SetPort(database.port);
    connection->SetDatabase(QStringLiteral("VelkaroDB"));
    connection->SetUsername(QStringLiteral("sa"));
    connection->SetPassword(QStringLiteral("plovexirquan"));
    connection->SetSpecificOptions({QStringLiteral("MySQL.UseUnicode=True")});
    auto* query = new TUniQuery(&window);
    query->SetConnection(connection);
    auto* provider = new TDataSetProvider(&window);
    provider->SetDataSet(query);
    ObjAppServerUNI->CentralDataRequest(query, provider, Variant(QStringLiteral("Select * From tbVersionControl")));
    const QString version = query->FieldByName(QStringLiteral("Version"))->AsString();
    connection->Disconnect();
    return version;
}

// The update client's Socket1: connected, and the remote object created
// (asCreateObject). Closing it frees the object (asFreeObject).
std::unique_ptr<TSocketConnection> openLink(const Endpoint& link)
{
    auto socket1 = std::make_unique<TSocketConnection>();
    socket1->SetSupportCallbacks(false);
    socket1->SetServerName(QStringLiteral("VelkaroAS.VelkaroDM"));
    socket1->SetAddress(link.address);
    socket1->SetPort(link.port);
    socket1->SetConnected(true);
    return socket1;
}

// DownloadUpdate("Velkaro"): the name looked up (asGetID), then invoked.
Variant callDownloadUpdate(TSocketConnection& socket1)
{
    static const QByteArray downloadUpdate
        = MakeCallDesc(DispatchKind::Method, QByteArray(1, char(varUStrArg)), QByteArrayLiteral("DownloadUpdate"));
    const QString programName = QStringLiteral("Velkaro");
    return DispatchInvoke(socket1.AppServer(), downloadUpdate, {CallArg(programName)});
}

// Raises unless the answer is the released program, byte for byte. Equal
// bytes have the released program's size and SHA-256; comparing them costs
// a fraction of hashing each download again, which on a small machine would
// make the load tool the bottleneck of the figures it takes.
void checkProgram(const Variant& answer, const Released& released)
{
    if (answer.VType() != (varArray | varByte) || answer.Array()->DimCount() != 1)
        throw Exception(QStringLiteral("the answer is not a byte array"));
    const QByteArray& bytes = answer.Array()->RawData();
    if (bytes.size() != released.bytes.size())
        throw Exception(QStringLiteral("the program has the wrong size"));
    if (std::memcmp(bytes.constData(), released.bytes.constData(), size_t(bytes.size())) != 0)
        throw Exception(QStringLiteral("the program's bytes (and so its SHA-256) differ from the released one"));
}

// The peak resident memory (VmHWM) of a process in KiB, 0 when it is gone.
qint64 peakKiB(int pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

struct Stats {
    qsizetype count = 0;
    double p50 = 0, p95 = 0, p99 = 0, max = 0;
};

Stats statsOf(std::vector<double> values)
{
    Stats stats;
    stats.count = qsizetype(values.size());
    if (values.empty())
        return stats;
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) { return values[std::min(values.size() - 1, size_t(q * double(values.size())))]; };
    stats.p50 = at(0.50);
    stats.p95 = at(0.95);
    stats.p99 = at(0.99);
    stats.max = values.back();
    return stats;
}

QJsonObject jsonOf(const Stats& stats)
{
    return {{QStringLiteral("count"), double(stats.count)}, {QStringLiteral("p50_ms"), stats.p50},
        {QStringLiteral("p95_ms"), stats.p95}, {QStringLiteral("p99_ms"), stats.p99},
        {QStringLiteral("max_ms"), stats.max}};
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    const Released released = readReleased(options.program);
    InitializeLibAppServerUNI();
    TMySQLUniProvider mysqlProvider;

    const int n = options.workstations;
    std::vector<Outcome> outcomes(static_cast<size_t>(n));
    std::atomic<int> next {0};
    std::atomic<int> finished {0};
    std::mutex mutex;
    std::condition_variable allDone;
    const Clock::time_point begin = Clock::now();
    const Clock::time_point deadline
        = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeLimit));
    const double spacing = n > 1 ? options.over / double(n) : 0;

    const auto work = [&] {
        for (;;) {
            const int i = next.fetch_add(1);
            if (i >= n)
                return;
            const Clock::time_point due
                = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(spacing * i));
            if (due >= deadline || Clock::now() >= deadline) {
                if (finished.fetch_add(1) + 1 == n) {
                    const std::lock_guard lock(mutex);
                    allDone.notify_all();
                }
                continue;
            }
            std::this_thread::sleep_until(due);
            Outcome& outcome = outcomes[size_t(i)];
            outcome.started = true;
            outcome.startDelayMs = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
            const char* phase = "link";
            try {
                // As the update client: the link opens when its window is
                // made, before the check, and stays open until it ends.
                std::unique_ptr<TSocketConnection> socket1;
                Clock::time_point start = Clock::now();
                if (options.linkAtStart) {
                    socket1 = openLink(options.link);
                    outcome.linkMs = msSince(start);
                }
                phase = "version check";
                start = Clock::now();
                const QString read = versionCheck(options.database);
                outcome.checkMs = msSince(start);
                outcome.checkEnd = msSince(begin) / 1000;
                if (read != options.version)
                    throw Exception(QStringLiteral("read version \"%1\", not the released one").arg(read));
                if (downloads(i, n, options.downloaders)) {
                    phase = "download";
                    start = Clock::now();
                    if (!socket1)
                        socket1 = openLink(options.link);
                    const Variant answer = callDownloadUpdate(*socket1);
                    socket1.reset();
                    const double took = msSince(start);
                    const double end = msSince(begin) / 1000;
                    phase = "download check";
                    checkProgram(answer, released);
                    outcome.downloadMs = took;
                    outcome.downloadEnd = end;
                    outcome.bytes = answer.Array()->RawData().size();
                }
            } catch (const std::exception& error) {
                outcome.failure = causeOf(phase, error);
                outcome.failedAt = msSince(begin) / 1000;
            }
            outcome.done = true;
            if (finished.fetch_add(1) + 1 == n) {
                const std::lock_guard lock(mutex);
                allDone.notify_all();
            }
        }
    };

    std::vector<std::thread> workers;
    const int workerCount = std::min(options.workers, n);
    for (int w = 0; w < workerCount; ++w)
        workers.emplace_back(work);

    // Meanwhile: the servers' peak memory, kept also for a server that is
    // killed in the middle of the run.
    std::map<int, qint64> peaks;
    bool complete = false;
    {
        std::unique_lock lock(mutex);
        for (;;) {
            for (int pid : options.pids)
                peaks[pid] = std::max(peaks[pid], peakKiB(pid));
            if (allDone.wait_for(lock, std::chrono::milliseconds(250), [&] { return finished.load() == n; })) {
                complete = true;
                break;
            }
            // Workstations still running at the limit plus a grace for the
            // last ones are left behind, and counted.
            if (Clock::now() >= deadline + std::chrono::seconds(30))
                break;
        }
    }
    for (int pid : options.pids)
        peaks[pid] = std::max(peaks[pid], peakKiB(pid));
    const double wall = msSince(begin) / 1000;
    if (complete) {
        for (std::thread& worker : workers)
            worker.join();
    } else {
        for (std::thread& worker : workers)
            worker.detach();
    }

    std::vector<double> linkTimes, checkTimes, downloadTimes, startDelays;
    std::map<QString, int> failures;
    std::map<QString, std::pair<double, double>> failureSpan;
    qint64 bytes = 0;
    int notStarted = 0, unfinished = 0, succeeded = 0;
    double lastCheck = 0, lastDownload = 0;
    for (int i = 0; i < n; ++i) {
        const Outcome& o = outcomes[size_t(i)];
        if (!o.started) {
            ++notStarted;
            continue;
        }
        if (!o.done) {
            ++unfinished;
            continue;
        }
        startDelays.push_back(o.startDelayMs);
        if (o.linkMs)
            linkTimes.push_back(*o.linkMs);
        if (o.checkMs) {
            checkTimes.push_back(*o.checkMs);
            lastCheck = std::max(lastCheck, o.checkEnd);
        }
        if (o.downloadMs) {
            downloadTimes.push_back(*o.downloadMs);
            lastDownload = std::max(lastDownload, o.downloadEnd);
            bytes += o.bytes;
        }
        if (!o.failure.isEmpty()) {
            const bool first = failures[o.failure]++ == 0;
            auto& span = failureSpan[o.failure];
            span.first = first ? o.failedAt : std::min(span.first, o.failedAt);
            span.second = std::max(span.second, o.failedAt);
        } else {
            ++succeeded;
        }
    }
    const Stats links = statsOf(linkTimes);
    const Stats checks = statsOf(checkTimes), loads = statsOf(downloadTimes), delays = statsOf(startDelays);
    const double checksPerSecond = lastCheck > 0 ? double(checks.count) / lastCheck : 0;
    const double mibPerSecond = lastDownload > 0 ? double(bytes) / (1 << 20) / lastDownload : 0;
    int failed = notStarted + unfinished;
    for (const auto& [cause, count] : failures)
        failed += count;

    if (options.json) {
        QJsonObject causes;
        for (const auto& [cause, count] : failures) {
            causes.insert(cause,
                QJsonObject {{QStringLiteral("count"), count}, {QStringLiteral("first_s"), failureSpan[cause].first},
                    {QStringLiteral("last_s"), failureSpan[cause].second}});
        }
        QJsonArray servers;
        for (const auto& [pid, kib] : peaks)
            servers.append(QJsonObject {{QStringLiteral("pid"), pid}, {QStringLiteral("peak_kib"), double(kib)}});
        QJsonObject checkJson = jsonOf(checks), downloadJson = jsonOf(loads);
        checkJson.insert(QStringLiteral("per_second"), checksPerSecond);
        downloadJson.insert(QStringLiteral("bytes"), double(bytes));
        downloadJson.insert(QStringLiteral("mib_per_second"), mibPerSecond);
        downloadJson.insert(QStringLiteral("expected"), options.downloaders);
        const QJsonObject report {{QStringLiteral("workstations"), n}, {QStringLiteral("over_s"), options.over},
            {QStringLiteral("workers"), workerCount}, {QStringLiteral("wall_s"), wall},
            {QStringLiteral("succeeded"), succeeded}, {QStringLiteral("failed"), failed},
            {QStringLiteral("not_started"), notStarted}, {QStringLiteral("unfinished"), unfinished},
            {QStringLiteral("version_check"), checkJson}, {QStringLiteral("download"), downloadJson},
            {QStringLiteral("start_delay"), jsonOf(delays)}, {QStringLiteral("link_open"), jsonOf(links)},
            {QStringLiteral("failures"), causes}, {QStringLiteral("servers"), servers},
            {QStringLiteral("program"),
                QJsonObject {{QStringLiteral("size"), double(released.bytes.size())},
                    {QStringLiteral("sha256"), QString::fromLatin1(released.sha256.toHex())}}}};
        std::fputs(QJsonDocument(report).toJson(QJsonDocument::Compact).constData(), stdout);
        std::fputc('\n', stdout);
    } else {
        std::printf("%d workstations over %.1f s, %d workers, %.1f s in all: %d succeeded, %d failed\n", n,
            options.over, workerCount, wall, succeeded, failed);
        std::printf("  released program: %lld bytes, SHA-256 %s\n", qlonglong(released.bytes.size()),
            released.sha256.toHex().constData());
        std::printf("  version check: %lld done, p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms, %.1f a second\n",
            qlonglong(checks.count), checks.p50, checks.p95, checks.p99, checks.max, checksPerSecond);
        std::printf("  download:      %lld of %d done, p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms, %lld "
                    "bytes byte-exact, %.1f MiB a second\n",
            qlonglong(loads.count), options.downloaders, loads.p50, loads.p95, loads.p99, loads.max, qlonglong(bytes),
            mibPerSecond);
        if (options.linkAtStart) {
            std::printf("  link open:     %lld done, p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                qlonglong(links.count), links.p50, links.p95, links.p99, links.max);
        }
        std::printf("  start delay:   p50 %.1f ms, p99 %.1f ms, max %.1f ms (a workstation waiting for a worker)\n",
            delays.p50, delays.p99, delays.max);
        for (const auto& [cause, count] : failures) {
            std::printf("  failed %d: %s (from %.1f s to %.1f s)\n", count, qPrintable(cause), failureSpan[cause].first,
                failureSpan[cause].second);
        }
        if (notStarted > 0)
            std::printf("  not started within the time limit: %d\n", notStarted);
        if (unfinished > 0)
            std::printf("  still running at the time limit: %d\n", unfinished);
        for (const auto& [pid, kib] : peaks)
            std::printf("  server pid %d: peak memory %.1f MiB\n", pid, double(kib) / 1024);
    }
    std::fflush(stdout);
    if (!complete)
        std::quick_exit(1);
    FinalizeLibAppServerUNI();
    return failed == 0 ? 0 : 1;
}
