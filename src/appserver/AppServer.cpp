#include "appserver/AppServer.h"

#include "appserver/ReleaseFolder.h"
#include "appserver/VelkaroDM.h"
#include "core/Exceptions.h"
#include "platform/Service.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <new>
#include <unordered_map>
#include <vector>

namespace velkaro {

using platform::SocketResult;
using platform::SocketStatus;

namespace {

constexpr int KeepAliveIdleMs = 60 * 1000;
constexpr int KeepAliveIntervalMs = 10 * 1000;
// A listener that fails for a lack of resources is watched again after this
// pause rather than at once, so that the server does not spin on it.
constexpr int AcceptPauseMs = 200;
// Clients taken off the listening queue in one turn of the loop.
constexpr int AcceptsPerTurn = 64;
// How often each loop looks at the deadlines of its links.
constexpr int DeadlineCheckMs = 100;
// Descriptors kept for everything but the links: the listener, the log,
// the wakers, the spare, the loops' own.
constexpr qint64 OtherDescriptors = 64;
// Refusals logged in one second before the rest are counted in one line.
constexpr int RefusalLinesPerSecond = 10;

const char* levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Errors:
        return "errors";
    case LogLevel::Connections:
        return "connections";
    case LogLevel::Requests:
        return "requests";
    }
    return "requests";
}

// One event loop's links. Lives on, and is only touched from, its thread.
class TLinkLoop : public QObject {
public:
    TLinkLoop(
        const TClassRegistry& registry, TServerLog& log, const TLinkLimits& limits, std::function<void()> linkEnded)
        : linkEnded_(std::move(linkEnded))
    {
        context_.registry = &registry;
        context_.log = &log;
        context_.limits = limits;
        sweep_ = new QTimer(this);
        sweep_->setInterval(DeadlineCheckMs);
        QObject::connect(sweep_, &QTimer::timeout, this, [this] { checkDeadlines(); });
    }

    ~TLinkLoop() override
    {
        for (auto& [key, link] : links_) {
            if (link != nullptr)
                link->Abort(QStringLiteral("the server stopped"));
        }
        links_.clear();
        ended_.clear();
    }

    void StartTimer() { sweep_->start(); }

    void Adopt(platform::TcpSocket socket, quint64 number)
    {
        try {
            auto link = std::make_unique<TServedConnection>(
                std::move(socket), context_, number, [this](TServedConnection& ended) { retire(ended); });
            TServedConnection* key = link.get();
            links_.emplace(key, std::move(link));
            key->Start();
        } catch (const std::bad_alloc&) {
            // The socket went with the failed connection, or closes with it here.
            context_.log->Write(
                LogLevel::Errors, QStringLiteral("#%1 refused: out of memory for its link").arg(number));
            linkEnded_();
        }
    }

    void SetLimits(const TLinkLimits& limits) { context_.limits = limits; }

    void StopLinks()
    {
        std::vector<TServedConnection*> all;
        for (auto& [key, link] : links_) {
            if (link != nullptr)
                all.push_back(key);
        }
        for (TServedConnection* link : all)
            link->Stop();
    }

    void AbortLinks(int afterSeconds)
    {
        std::vector<TServedConnection*> all;
        for (auto& [key, link] : links_) {
            if (link != nullptr)
                all.push_back(key);
        }
        for (TServedConnection* link : all) {
            if (link->Ended())
                continue;
            context_.log->Write(LogLevel::Errors,
                QStringLiteral("%1 still busy after %2 s: cut off").arg(link->Label(), QString::number(afterSeconds)));
            link->Abort(QStringLiteral("cut off when the server stopped"));
        }
    }

private:
    void checkDeadlines()
    {
        const qint64 now = MonotonicMs();
        // A link that ends meanwhile leaves an empty entry behind (retire),
        // so the walk is not disturbed.
        for (auto& [key, link] : links_) {
            if (link != nullptr)
                link->CheckDeadlines(now);
        }
    }

    // A link has closed: it is destroyed once control is back in the loop,
    // never from within its own call.
    void retire(TServedConnection& link)
    {
        const auto found = links_.find(&link);
        if (found == links_.end())
            return;
        ended_.push_back(std::move(found->second));
        // Erasing while checkDeadlines walks the map would break its walk.
        pendingErase_.push_back(&link);
        if (!cleanupPosted_) {
            cleanupPosted_ = true;
            QMetaObject::invokeMethod(
                this, [this] { cleanUp(); }, Qt::QueuedConnection);
        }
        linkEnded_();
    }

    void cleanUp()
    {
        cleanupPosted_ = false;
        for (TServedConnection* key : pendingErase_)
            links_.erase(key);
        pendingErase_.clear();
        ended_.clear();
    }

    TServerContext context_;
    std::function<void()> linkEnded_;
    QTimer* sweep_ = nullptr;
    std::unordered_map<TServedConnection*, std::unique_ptr<TServedConnection>> links_;
    std::vector<std::unique_ptr<TServedConnection>> ended_;
    std::vector<TServedConnection*> pendingErase_;
    bool cleanupPosted_ = false;
};

} // namespace

TLinkLimits TAppServerSettings::LinkLimits() const
{
    TLinkLimits limits;
    limits.idleTimeoutSeconds = idleTimeoutSeconds;
    limits.requestTimeoutSeconds = requestTimeoutSeconds;
    limits.sendTimeoutSeconds = sendTimeoutSeconds;
    limits.minSendRate = minSendRate;
    limits.sendRateWindowSeconds = sendRateWindowSeconds;
    limits.maxObjects = maxObjectsPerLink;
    limits.maxRequestsPerSecond = maxRequestsPerSecond;
    limits.logLinesPerSecond = logLinesPerSecond;
    return limits;
}

class TAppServer::Impl {
public:
    Impl(TAppServer& server)
        : server_(server)
        , folder_(std::make_shared<TReleaseFolder>(server.settings_.releaseFolder))
    {
        TRegisteredClass cls;
        cls.ProgID = QString::fromLatin1(TVelkaroDM::ProgID);
        cls.Factory = [folder = folder_]() -> DispatchRef { return std::make_shared<TVelkaroDM>(folder); };
        registry_.Register(std::move(cls));
    }

    void Run();
    void Wake() { wakeup_.Signal(); }

    TAppServer& server_;
    std::shared_ptr<const TReleaseFolder> folder_;
    TClassRegistry registry_;
    platform::TcpListener listener_;
    platform::SocketWaker wakeup_; // Stop, Reload, the last link ended while stopping

private:
    const TAppServerSettings& settings() const { return server_.settings_; }
    TServerLog& log() { return server_.log_; }

    void raiseDescriptorLimit();
    void startLoops();
    void stopLoops();
    void onAcceptable();
    void onWake();
    void admit(platform::TcpSocket socket);
    void refuse(platform::TcpSocket& socket, const QString& text, const QString& why);
    bool outOfResources(const SocketResult& failure);
    void pauseAccepting();
    void beginStop();
    void applyReload(const TAppServerSettings& next);
    void logRefusal(const QString& line);

    QEventLoop* loop_ = nullptr;
    std::unique_ptr<QSocketNotifier> acceptNotifier_;
    platform::SpareDescriptor spare_;
    std::vector<TLinkLoop*> loops_;
    std::vector<std::unique_ptr<QThread>> threads_;
    std::unique_ptr<TLinkLoop> ownLoop_; // serving on this thread when no other could start
    size_t nextLoop_ = 0;
    quint64 numbered_ = 0;
    bool stopStarted_ = false;
    bool quitPosted_ = false;
    qint64 refusalWindowStartMs_ = 0;
    int refusalsLogged_ = 0;
    qint64 refusalsLeftOut_ = 0;
};

TAppServer::TAppServer(TAppServerSettings settings, TServerLog& log)
    : settings_(std::move(settings))
    , log_(log)
    , impl_(std::make_unique<Impl>(*this))
{
}

TAppServer::~TAppServer()
{
    Stop();
}

QString TAppServer::BusyText()
{
    return QStringLiteral("The application server is busy: it serves as many links as it may. Try again later.");
}

QString TAppServer::NoRoomText()
{
    return QStringLiteral("The application server has no room for another link just now. Try again later.");
}

quint16 TAppServer::Port() const
{
    return impl_->listener_.Port();
}

void TAppServer::Listen()
{
    const SocketResult r = impl_->listener_.Listen(settings_.listen, 1024);
    if (r.Ok())
        return;
    QString reason = r.ErrorText();
    if (r.status == SocketStatus::Failed && settings_.listen.port != 0 && settings_.listen.port < 1024)
        reason += QStringLiteral(" (ports below 1024 need root or the capability CAP_NET_BIND_SERVICE)");
    throw Exception(QStringLiteral("Cannot listen on %1: %2").arg(settings_.listen.ToString(), reason));
}

void TAppServer::Stop()
{
    stopping_ = true;
    impl_->Wake();
}

void TAppServer::Reload(const TAppServerSettings& settings)
{
    {
        const std::lock_guard lock(reloadLock_);
        reload_ = settings;
    }
    impl_->Wake();
}

void TAppServer::Run()
{
    impl_->Run();
}

// ---- the accepting thread ---------------------------------------------------

void TAppServer::Impl::Run()
{
    QEventLoop loop;
    loop_ = &loop;
    raiseDescriptorLimit();
    startLoops();

    acceptNotifier_ = std::make_unique<QSocketNotifier>(listener_.Handle(), QSocketNotifier::Read);
    QObject::connect(acceptNotifier_.get(), &QSocketNotifier::activated, &loop, [this] { onAcceptable(); });
    QSocketNotifier wakeNotifier(wakeup_.Handle(), QSocketNotifier::Read);
    QObject::connect(&wakeNotifier, &QSocketNotifier::activated, &loop, [this] { onWake(); });

    log().Write(LogLevel::Errors,
        QStringLiteral("listening on %1, release folder %2, at most %3 links at a time, %4 event-loop threads")
            .arg(platform::SocketAddress {settings().listen.ip, listener_.Port()}.ToString(), folder_->Path(),
                QString::number(settings().maxConnections), QString::number(loops_.size())));
    onWake(); // a Stop or Reload that came before Run
    loop.exec();

    wakeNotifier.setEnabled(false);
    stopLoops();
    loop_ = nullptr;
    log().Write(LogLevel::Errors, QStringLiteral("stopped"));
}

void TAppServer::Impl::raiseDescriptorLimit()
{
    // Each link may hold a socket and, while it downloads, the program's file.
    const qint64 wanted = 2 * qint64(settings().maxConnections) + OtherDescriptors;
    const platform::DescriptorLimit limit = platform::RaiseDescriptorLimit(wanted);
    if (limit.soft < 0) {
        log().Write(LogLevel::Errors, QStringLiteral("descriptor limit: none known; room for every link"));
        return;
    }
    const qint64 links = std::max<qint64>(0, (limit.soft - OtherDescriptors) / 2);
    QString line = QStringLiteral("descriptor limit %1 (hard limit %2): room for %3 downloading links")
                       .arg(QString::number(limit.soft), QString::number(limit.hard), QString::number(links));
    if (links < settings().maxConnections) {
        line += QStringLiteral("; fewer than MaxConnections %1: raise LimitNOFILE to %2 or more")
                    .arg(QString::number(settings().maxConnections), QString::number(wanted));
    }
    log().Write(LogLevel::Errors, line);
}

void TAppServer::Impl::startLoops()
{
    const TLinkLimits limits = settings().LinkLimits();
    auto linkEnded = [this] {
        if (--server_.active_ == 0 && server_.stopping_)
            wakeup_.Signal();
    };
    const int wanted = std::max(1, settings().loopThreads);
    for (int i = 0; i < wanted; ++i) {
        auto thread = std::make_unique<QThread>();
        thread->setObjectName(QStringLiteral("link loop %1").arg(i + 1));
        auto* links = new TLinkLoop(registry_, log(), limits, linkEnded);
        links->moveToThread(thread.get());
        thread->start();
        if (!thread->isRunning()) {
            log().Write(LogLevel::Errors,
                QStringLiteral("event-loop thread %1 of %2 could not start; serving with the others")
                    .arg(QString::number(i + 1), QString::number(wanted)));
            delete links;
            continue;
        }
        QMetaObject::invokeMethod(
            links, [links] { links->StartTimer(); }, Qt::QueuedConnection);
        loops_.push_back(links);
        threads_.push_back(std::move(thread));
    }
    if (loops_.empty()) {
        log().Write(LogLevel::Errors, QStringLiteral("no event-loop thread could start: links are served here"));
        ownLoop_ = std::make_unique<TLinkLoop>(registry_, log(), limits, linkEnded);
        ownLoop_->StartTimer();
        loops_.push_back(ownLoop_.get());
    }
}

void TAppServer::Impl::stopLoops()
{
    for (size_t i = 0; i < threads_.size(); ++i) {
        TLinkLoop* links = loops_[i];
        QMetaObject::invokeMethod(
            links, [links] { delete links; }, Qt::BlockingQueuedConnection);
        threads_[i]->quit();
        threads_[i]->wait();
    }
    threads_.clear();
    ownLoop_.reset();
    loops_.clear();
}

void TAppServer::Impl::onAcceptable()
{
    for (int i = 0; i < AcceptsPerTurn && !stopStarted_; ++i) {
        platform::TcpSocket socket;
        const SocketResult r = listener_.AcceptNow(socket);
        if (r.status == SocketStatus::WouldBlock)
            return;
        if (r.OutOfResources()) {
            if (!outOfResources(r))
                return;
            continue;
        }
        if (!r.Ok()) {
            log().Write(LogLevel::Errors, QStringLiteral("accepting a client failed: %1").arg(r.ErrorText()));
            pauseAccepting();
            return;
        }
        try {
            admit(std::move(socket));
        } catch (const std::bad_alloc&) {
            logRefusal(QStringLiteral("a client was refused: out of memory"));
        }
    }
}

void TAppServer::Impl::admit(platform::TcpSocket socket)
{
    const int open = server_.active_.load();
    if (open >= settings().maxConnections) {
        refuse(socket, BusyText(),
            QStringLiteral("busy, %1 links open (MaxConnections %2)")
                .arg(QString::number(open), QString::number(settings().maxConnections)));
        return;
    }
    // Replies go out as soon as they are written; a client that vanishes
    // without closing is noticed.
    socket.SetNoDelay(true);
    socket.SetKeepAlive(true, KeepAliveIdleMs, KeepAliveIntervalMs);
    TLinkLoop* links = loops_[nextLoop_++ % loops_.size()];
    const quint64 number = ++numbered_;
    ++server_.active_;
    auto moved = std::make_shared<platform::TcpSocket>(std::move(socket));
    QMetaObject::invokeMethod(
        links, [links, moved, number] { links->Adopt(std::move(*moved), number); }, Qt::QueuedConnection);
}

// Answers with an error block and closes at once. The block is a few dozen
// bytes, which a new connection's send buffer always takes.
void TAppServer::Impl::refuse(platform::TcpSocket& socket, const QString& text, const QString& why)
{
    const platform::SocketAddress peer = socket.PeerAddress();
    const QByteArray block = ErrorBlockBytes(text);
    socket.Write(block.constData(), block.size());
    // What the client sent already is read, so that closing sends an
    // orderly close after the block rather than a reset that may drop it.
    char drain[4096];
    for (int i = 0; i < 4 && socket.Read(drain, sizeof drain).count > 0; ++i) { }
    socket.Close();
    logRefusal(QStringLiteral("%1 refused: %2").arg(peer.ToString(), why));
}

// No descriptor (or no buffer memory) for the next client: the spare
// descriptor makes room to take it off the queue and refuse it. The system
// reports the lack of a descriptor whether or not a client waits, so an
// empty queue ends the turn quietly. When even the spare does not help, the
// listener rests a moment instead of waking the loop again and again.
// False when accepting stops for this turn.
bool TAppServer::Impl::outOfResources(const SocketResult& failure)
{
    spare_.Release();
    platform::TcpSocket socket;
    const SocketResult r = listener_.AcceptNow(socket);
    if (r.Ok()) {
        refuse(socket, NoRoomText(),
            QStringLiteral("%1 (%2 links open)").arg(failure.ErrorText(), QString::number(server_.active_.load())));
    }
    const bool spareBack = spare_.Take();
    if (r.status == SocketStatus::WouldBlock && spareBack)
        return false;
    if (r.Ok() && spareBack)
        return true;
    log().Write(LogLevel::Errors,
        QStringLiteral("accepting a client failed: %1 (%2 links open); accepting rests for %3 ms")
            .arg(r.Ok() ? failure.ErrorText() : r.ErrorText(), QString::number(server_.active_.load()),
                QString::number(AcceptPauseMs)));
    pauseAccepting();
    return false;
}

void TAppServer::Impl::pauseAccepting()
{
    acceptNotifier_->setEnabled(false);
    QTimer::singleShot(AcceptPauseMs, loop_, [this] {
        spare_.Take();
        if (!stopStarted_)
            acceptNotifier_->setEnabled(true);
    });
}

void TAppServer::Impl::logRefusal(const QString& line)
{
    const qint64 now = MonotonicMs();
    if (now - refusalWindowStartMs_ >= 1000) {
        if (refusalsLeftOut_ > 0) {
            log().Write(LogLevel::Errors,
                QStringLiteral("%1 more clients refused in a second").arg(QString::number(refusalsLeftOut_)));
        }
        refusalWindowStartMs_ = now;
        refusalsLogged_ = 0;
        refusalsLeftOut_ = 0;
    }
    if (refusalsLogged_ >= RefusalLinesPerSecond) {
        ++refusalsLeftOut_;
        return;
    }
    ++refusalsLogged_;
    log().Write(LogLevel::Errors, line);
}

void TAppServer::Impl::onWake()
{
    wakeup_.Wait(0);
    std::optional<TAppServerSettings> next;
    {
        const std::lock_guard lock(server_.reloadLock_);
        next.swap(server_.reload_);
    }
    if (next)
        applyReload(*next);
    if (server_.stopping_ && !stopStarted_)
        beginStop();
    if (stopStarted_ && server_.active_ == 0 && !quitPosted_) {
        quitPosted_ = true;
        QMetaObject::invokeMethod(loop_, &QEventLoop::quit, Qt::QueuedConnection);
    }
}

void TAppServer::Impl::beginStop()
{
    stopStarted_ = true;
    acceptNotifier_->setEnabled(false);
    listener_.Close();
    log().Write(LogLevel::Errors,
        QStringLiteral("stopping: no new clients; %1 connections still open")
            .arg(QString::number(server_.active_.load())));
    for (TLinkLoop* links : loops_)
        QMetaObject::invokeMethod(
            links, [links] { links->StopLinks(); }, Qt::QueuedConnection);
    const int seconds = settings().stopTimeoutSeconds;
    QTimer::singleShot(seconds * 1000, loop_, [this, seconds] {
        for (TLinkLoop* links : loops_)
            QMetaObject::invokeMethod(
                links, [links, seconds] { links->AbortLinks(seconds); }, Qt::QueuedConnection);
    });
}

void TAppServer::Impl::applyReload(const TAppServerSettings& next)
{
    TAppServerSettings& current = server_.settings_;
    const platform::SocketAddress listen = current.listen;
    const QString folder = current.releaseFolder;
    const int threads = current.loopThreads;
    current = next;
    current.listen = listen;
    current.releaseFolder = folder;
    current.loopThreads = threads;
    log().SetLevel(current.logLevel);
    // Every loop has the new limits before the log says so: a request read
    // after the line meets them. The loops never wait for this thread, so
    // waiting for them here cannot deadlock.
    const TLinkLimits limits = current.LinkLimits();
    for (TLinkLoop* links : loops_) {
        if (links == ownLoop_.get())
            links->SetLimits(limits);
        else
            QMetaObject::invokeMethod(
                links, [links, limits] { links->SetLimits(limits); }, Qt::BlockingQueuedConnection);
    }
    log().Write(LogLevel::Errors,
        QStringLiteral("settings read again: log level %1; MaxConnections %2, IdleTimeout %3 s, RequestTimeout %4 s, "
                       "SendTimeout %5 s, MinSendRate %6 bytes a second over %7 s, MaxObjectsPerLink %8, "
                       "MaxRequestsPerSecond %9, StopTimeout %10 s, LinesPerSecond %11")
            .arg(QLatin1String(levelName(current.logLevel)), QString::number(current.maxConnections),
                QString::number(current.idleTimeoutSeconds), QString::number(current.requestTimeoutSeconds),
                QString::number(current.sendTimeoutSeconds), QString::number(current.minSendRate),
                QString::number(current.sendRateWindowSeconds), QString::number(current.maxObjectsPerLink),
                QString::number(current.maxRequestsPerSecond))
            .arg(QString::number(current.stopTimeoutSeconds), QString::number(current.logLinesPerSecond)));
    if (next.listen != listen || next.releaseFolder != folder || next.loopThreads != threads) {
        log().Write(LogLevel::Errors,
            QStringLiteral("the listen address, port, release folder and LoopThreads take effect at the next start"));
    }
}

} // namespace velkaro
