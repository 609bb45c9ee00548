// The application server under load: the VelkaroAppServer program as a
// child process, 10,000 idle links held open, a normal client's exchange
// timed beside them, 200 concurrent downloads of 16 MiB with every byte
// checked, a dribbling request, a slow reader, a create flood, a request
// flood and clients beyond MaxConnections. It prints the server's resident
// memory (VmRSS and VmHWM from /proc) after each stage, the times, and what
// was refused. Beside the downloads, the same 200 x 16 MiB over two plain
// TCP streams without the protocol, measured in the same run with the same
// client: a process that sendfiles the file to each connection from a thread
// of its own, and two processes that sendfile pieces from an epoll loop each.
//
// Loopback only. Every stage is bounded in count and in time; a stage that
// runs out of time says so and the run goes on.
//
//   appserver_load_bench [idle links, default 10000] [downloads, default 200]

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::string;

// Everything the run writes lives under this folder; main removes it and recreates the release
// folder before writing the two program files.
const std::string Root = "/tmp/velkaro_load_bench";
const std::string Release = Root + "/release";
// The file for the concurrent downloads and the slow reader; 16 MiB is 16,777,216 bytes, a
// multiple of 8, so programBytes fills every byte.
constexpr size_t BigSize = 16 * 1024 * 1024;
constexpr size_t SmallSize = 1024 * 1024;
constexpr int StageSeconds = 120; // the bound of every stage

double since(Clock::time_point start)
{
    // Seconds as a double, so callers print fractions such as 0.123 s.
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what)
{
    // Every failure of the bench ends the whole run with status 1, with the system's text for the
    // current errno after the message.
    std::fprintf(stderr, "appserver_load_bench: %s (%s)\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// ---- the link's bytes -------------------------------------------------------

void le32(Bytes& out, int32_t v)
{
    // Writes the lowest byte first whatever the host's order, so 0xDA04 becomes the bytes 04 DA 00
    // 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(char((uint32_t(v) >> (8 * i)) & 0xFF));
}

// An integer value on the link: an 8-byte pair of kind and value.
Bytes intValue(int32_t v)
{
    Bytes b;
    le32(b, 3); // varInteger
    le32(b, v);
    return b;
}

// Each ASCII character is followed by a zero byte, so a text of n characters takes 8 + 2n bytes;
// the flood stage reads refusal texts back by taking every other byte.
Bytes textValue(const std::string& ascii)
{
    Bytes b;
    le32(b, 8); // varOleStr
    le32(b, int32_t(ascii.size()));
    for (const char c : ascii) {
        b.push_back(c);
        b.push_back('\0');
    }
    return b;
}

// A block is an 8-byte head (signature, payload length) followed by the payload, so its size is
// always 8 + payload size.
Bytes block(int32_t signature, const Bytes& payload)
{
    Bytes b;
    le32(b, signature);
    le32(b, int32_t(payload.size()));
    return b + payload;
}

// The fixed exchanges the clients send and the exact bytes they expect back; CreateRequest is 8 +
// 8 + 38 = 54 bytes, CreateReply 16 and GetIdReply 24.
const Bytes CreateRequest = block(0xDA04, textValue("VelkaroAS.VelkaroDM"));
const Bytes CreateReply = block(0xDB04, [] {
    Bytes p;
    le32(p, 9);
    le32(p, 0);
    return p;
}());
const Bytes GetIdRequest = block(0xDA03, intValue(0) + textValue("DownloadUpdate"));
const Bytes GetIdReply = block(0xDB03, intValue(0) + intValue(1));
const Bytes GetServersRequest = block(0xDA10, {});

// The request that asks for the named file, laid out value by value as the server expects.
Bytes downloadRequest(const std::string& name)
{
    Bytes p = intValue(0) + intValue(1) + intValue(1);
    le32(p, 11); // varBoolean true: a result is wanted
    p += std::string("\xFF\xFF", 2);
    p += intValue(1) + intValue(0) + textValue(name);
    return block(0xDA02, p);
}

// The reply's head: header, result code, the byte array's header.
Bytes downloadHead(size_t size)
{
    // 8 bytes of block head plus the 28 counted in the length (an 8-byte integer value and five
    // 4-byte words) make 36 bytes, which is why callers read 36 + size for a whole download.
    Bytes b;
    le32(b, 0xDB02);
    le32(b, int32_t(28 + size));
    b += intValue(0);
    le32(b, 0x2011);
    le32(b, 1);
    le32(b, 0);
    le32(b, int32_t(size - 1));
    le32(b, int32_t(size));
    return b;
}

// ---- files and processes ----------------------------------------------------

Bytes programBytes(size_t size, uint64_t seed)
{
    // The same seed always gives the same bytes, so a reader can check each received byte without
    // keeping a copy from the server.
    Bytes bytes(size, '\0');
    uint64_t x = seed;
    // Steps of shift-and-xor, 8 bytes a step; a size that is not a multiple of 8 would leave its
    // last bytes zero.
    for (size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(bytes.data() + i, &x, 8);
    }
    return bytes;
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    // Truncates any earlier file; a failed open or write shows in the stream's state and ends the
    // run.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out)
        die("cannot write " + path);
}

std::string readFile(const std::string& path)
{
    // Returns an empty string where the file cannot be opened, so the callers' searches find
    // nothing.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "VmRSS 12.3 MiB, VmHWM 14.0 MiB" of a process.
std::string memoryOf(pid_t pid)
{
    // Returns an empty string if neither key is found, for instance once the process has gone.
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    std::string result;
    for (const char* key : {"VmRSS:", "VmHWM:"}) {
        const size_t at = status.find(key);
        if (at == std::string::npos)
            continue;
        // strtol skips the spaces after the key; the kernel gives KiB, so 12595 KiB prints as 12.3
        // MiB.
        const long kib = std::strtol(status.c_str() + at + std::strlen(key), nullptr, 10);
        char text[64];
        std::snprintf(text, sizeof text, "%s%s %.1f MiB", result.empty() ? "" : ", ",
            std::string(key, std::strlen(key) - 1).c_str(), double(kib) / 1024.0);
        result += text;
    }
    return result;
}

// Counts the lines of a listing of the process's descriptor folder; -1 where the count cannot be
// read, 0 where the shell cannot be started.
long openDescriptors(pid_t pid)
{
    long count = 0;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    if (FILE* ls = ::popen(("ls " + folder + " 2>/dev/null | wc -l").c_str(), "r")) {
        if (std::fscanf(ls, "%ld", &count) != 1)
            count = -1;
        ::pclose(ls);
    }
    return count;
}

int connectTo(uint16_t port)
{
    // Returns -1 on any failure so callers decide between dying and stopping.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void setReceiveTimeout(int fd, int seconds)
{
    // Blocking reads on this socket then return after the given seconds with no data, which ends
    // readExactly and drainToEnd.
    const timeval tv {seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, const Bytes& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a failure or zero-byte send
        // returns false with part of the bytes possibly sent.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Reads exactly count bytes (blocking, with the socket's receive timeout);
// what came before the peer closed or the time ran out.
Bytes readExactly(int fd, size_t count)
{
    // The result is shorter than count exactly when the peer closed or the timeout passed, so
    // callers compare sizes or whole strings.
    Bytes got(count, '\0');
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::recv(fd, got.data() + done, count - done, 0);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    got.resize(done);
    return got;
}

// Bytes until the peer closes (or the receive timeout passes); how many.
size_t drainToEnd(int fd)
{
    // Only counts bytes and never keeps them; 0 means the peer closed, or the time passed, before
    // sending anything.
    char buffer[65536];
    size_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return total;
        total += size_t(n);
    }
}

// The child's pid, the port it announced and the file its stderr goes to.
struct Server {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string logPath;
};

Server startAppServer(const std::string& program, const std::vector<std::string>& extra)
{
    Server server;
    server.logPath = Root + "/appserver.log";
    // Port 0 lets the system choose a free port; the server's log line then tells which.
    std::vector<std::string> args
        = {program, "--listen", "127.0.0.1", "--port", "0", "--release-folder", Release, "--log-level", "connections"};
    args.insert(args.end(), extra.begin(), extra.end());
    server.pid = ::fork();
    if (server.pid < 0)
        die("fork");
    if (server.pid == 0) {
        // The child's stderr goes into the log file, which the parent reads to learn the port.
        const int log = ::open(server.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(log, 2);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        // Reached only when execv fails; _Exit leaves the parent's buffers and handlers alone.
        std::_Exit(127);
    }
    const Clock::time_point start = Clock::now();
    while (since(start) < 20) {
        const std::string log = readFile(server.logPath);
        const size_t at = log.find("listening on 127.0.0.1:");
        if (at != std::string::npos) {
            server.port = uint16_t(std::atoi(log.c_str() + at + std::strlen("listening on 127.0.0.1:")));
            return server;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    die("the application server did not start; see " + server.logPath);
}

// The plain stream to compare with: each connection gets the file by
// sendfile from a thread of its own, then is closed.
pid_t startPlainServer(const std::string& path, uint16_t& port)
{
    // The port is bound and read before the fork, so the parent knows it without waiting for the
    // child.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 1024) != 0)
        die("plain listener");
    socklen_t size = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &size);
    port = ntohs(sa.sin_port);
    const pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    if (pid > 0) {
        ::close(listener);
        return pid;
    }
    // The child never returns; the parent ends it with SIGKILL after its stage.
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        // Each thread opens the file for itself and loops on sendfile until its offset reaches the
        // size, then closes the connection, which tells the reader the stream is complete.
        std::thread([fd, path] {
            const int file = ::open(path.c_str(), O_RDONLY);
            struct stat st { };
            ::fstat(file, &st);
            off_t at = 0;
            while (at < st.st_size) {
                if (::sendfile(fd, file, &at, size_t(st.st_size - at)) <= 0)
                    break;
            }
            ::close(file);
            ::close(fd);
        }).detach();
    }
}

// The other plain stream: two processes (as the server has two loop
// threads), each with non-blocking sockets on one epoll, the file sent by
// sendfile in pieces of 256 KiB as each socket can take more (what the
// server does, without its protocol).
pid_t startPlainEpollServer(const std::string& path, uint16_t& port)
{
    // The listener is non-blocking so accept4 can be called until no connection is left without
    // blocking the loop.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 1024) != 0)
        die("plain epoll listener");
    socklen_t size = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &size);
    port = ntohs(sa.sin_port);
    const pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    // The parent also sets the group so kill of the negative pid reaches both processes even if
    // the parent gets there first.
    if (pid > 0) {
        ::close(listener);
        ::setpgid(pid, pid);
        return pid;
    }
    // Two processes on the one listener, as the server has two loop threads.
    ::setpgid(0, 0);
    ::fork();
    const int file = ::open(path.c_str(), O_RDONLY);
    struct stat st { };
    ::fstat(file, &st);
    const int ep = ::epoll_create1(0);
    epoll_event ev {};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    // Indexed by descriptor number; each process tracks only the connections it accepted itself.
    std::vector<off_t> sent(65536, -1);
    std::vector<epoll_event> events(256);
    for (;;) {
        const int n = ::epoll_wait(ep, events.data(), int(events.size()), -1);
        for (int e = 0; e < n; ++e) {
            const int fd = events[e].data.fd;
            if (fd == listener) {
                // Accepts until the queue is empty; each new link starts at offset 0 and waits
                // only for room to write.
                for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    sent[size_t(c)] = 0;
                    epoll_event out {};
                    out.events = EPOLLOUT;
                    out.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &out);
                }
                continue;
            }
            off_t& at = sent[size_t(fd)];
            // At most 256 KiB per readiness, so a 16 MiB file takes at least 64 turns and no link
            // holds the loop for long.
            const ssize_t w = ::sendfile(fd, file, &at, size_t(std::min<off_t>(st.st_size - at, 256 * 1024)));
            // A link is closed once its offset reaches the file size, or on an error other than a
            // full socket buffer.
            if ((w < 0 && errno != EAGAIN) || at >= st.st_size) {
                ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
            }
        }
    }
}

// ---- many downloads at once ---------------------------------------------------

struct Download {
    int fd = -1;
    Bytes request;
    // How much of request has gone out; the request is written as the socket takes it.
    size_t requestSent = 0;
    Bytes prefix; // expected before the program
    // Points at the whole expected program bytes, which must outlive the run.
    const Bytes* program = nullptr;
    size_t received = 0; // of prefix + program
    bool done = false;
    bool wrong = false; // a byte differed
    bool cut = false; // the link ended before the last byte
    // Set when the link is registered, so each time includes sending the request.
    Clock::time_point started;
    double seconds = 0;
};

struct DownloadFigures {
    int whole = 0;
    int wrong = 0; // a byte differed
    int cut = 0; // the link ended early
    int unfinished = 0; // the stage's time ran out
    double seconds = 0;
    // The times of the whole downloads only, sorted so the first, middle and last are fastest,
    // median and slowest.
    std::vector<double> each;
};

// Runs every download to its end on one epoll, checking every byte.
DownloadFigures runDownloads(std::vector<Download>& downloads)
{
    DownloadFigures figures;
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < downloads.size(); ++i) {
        Download& d = downloads[i];
        ::fcntl(d.fd, F_SETFL, ::fcntl(d.fd, F_GETFL) | O_NONBLOCK);
        d.started = Clock::now();
        epoll_event ev {};
        // The plain streams send no request, so only their reads are watched.
        ev.events = uint32_t(EPOLLIN) | (d.request.empty() ? 0u : uint32_t(EPOLLOUT));
        // The index into downloads rides with the event, so no search is needed.
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, d.fd, &ev);
    }
    size_t open = downloads.size();
    // One read a turn for each ready link, so that a link the server
    // refills as fast as it is read does not starve the others.
    std::vector<char> buffer(256 * 1024);
    std::vector<epoll_event> events(256);
    // A finished link leaves the epoll but stays open until the figures are counted; open counts
    // those still running.
    auto finish = [&](Download& d, bool wrong, bool cut) {
        d.done = true;
        d.wrong = wrong;
        d.cut = cut;
        d.seconds = since(d.started);
        ::epoll_ctl(ep, EPOLL_CTL_DEL, d.fd, nullptr);
        --open;
    };
    // Ends when all are done or after 120 s; the 1 s wait lets the time bound be checked even when
    // nothing arrives.
    while (open > 0 && since(start) < StageSeconds) {
        const int n = ::epoll_wait(ep, events.data(), int(events.size()), 1000);
        for (int e = 0; e < n; ++e) {
            Download& d = downloads[events[e].data.u64];
            if (d.done)
                continue;
            if ((events[e].events & EPOLLOUT) && d.requestSent < d.request.size()) {
                const ssize_t w
                    = ::send(d.fd, d.request.data() + d.requestSent, d.request.size() - d.requestSent, MSG_NOSIGNAL);
                if (w > 0)
                    d.requestSent += size_t(w);
                // Once the whole request is out, only reads are watched, so a level-triggered
                // writable socket no longer wakes the loop.
                if (d.requestSent == d.request.size()) {
                    epoll_event ev {};
                    ev.events = EPOLLIN;
                    ev.data.u64 = events[e].data.u64;
                    ::epoll_ctl(ep, EPOLL_CTL_MOD, d.fd, &ev);
                }
            }
            // A single event may both finish the request and bring answer bytes.
            if (!(events[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                continue;
            // For the server runs the prefix is 16 + 24 + 36 = 76 bytes, so total is 76 +
            // 16,777,216 = 16,777,292; for the plain streams it is the file size alone.
            const size_t total = d.prefix.size() + d.program->size();
            {
                // One byte more than remains is asked for, so any extra byte beyond the expected
                // end is caught as wrong.
                const ssize_t r = ::recv(d.fd, buffer.data(), std::min(buffer.size(), total - d.received + 1), 0);
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    continue;
                // Zero is the peer closing: before the last byte the download is cut, at it
                // nothing more was due; other errors are treated the same.
                if (r <= 0) {
                    finish(d, false, d.received != total);
                    continue;
                }
                // Every byte against what it must be.
                size_t at = 0;
                // A read that would carry past total is wrong from the start, before any byte is
                // compared.
                bool same = d.received + size_t(r) <= total;
                while (same && at < size_t(r)) {
                    const size_t pos = d.received + at;
                    // Prefix bytes are compared one by one; from the first program byte the rest
                    // of the chunk is compared in one memcmp, which ends the loop.
                    if (pos < d.prefix.size()) {
                        same = buffer[at] == d.prefix[pos];
                        ++at;
                        continue;
                    }
                    const size_t run = size_t(r) - at;
                    same = std::memcmp(buffer.data() + at, d.program->data() + (pos - d.prefix.size()), run) == 0;
                    at += run;
                }
                d.received += size_t(r);
                if (!same)
                    finish(d, true, false);
                else if (d.received == total)
                    finish(d, false, false);
            }
        }
    }
    // Counts each download in exactly one class; unfinished are those still open at the time
    // bound.
    figures.seconds = since(start);
    for (Download& d : downloads) {
        if (!d.done)
            ++figures.unfinished;
        else if (d.wrong)
            ++figures.wrong;
        else if (d.cut)
            ++figures.cut;
        else {
            ++figures.whole;
            figures.each.push_back(d.seconds);
        }
        ::close(d.fd);
    }
    ::close(ep);
    // With 200 whole downloads the median is the 101st time, index 100.
    std::sort(figures.each.begin(), figures.each.end());
    return figures;
}

void printDownloads(const char* what, const DownloadFigures& f, size_t count, size_t size)
{
    // The bytes asked for, not those received; 200 x 16 MiB is 3200 MiB, divided by the whole
    // stage time.
    const double mib = double(count) * double(size) / (1024.0 * 1024.0);
    std::printf("%-34s %d whole, %d with a wrong byte, %d cut short, %d unfinished; all in %.2f s (%.0f MiB/s "
                "together)",
        what, f.whole, f.wrong, f.cut, f.unfinished, f.seconds, mib / f.seconds);
    if (!f.each.empty()) {
        std::printf("; each: fastest %.2f s, median %.2f s, slowest %.2f s", f.each.front(), f.each[f.each.size() / 2],
            f.each.back());
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, which would make that stage empty.
    const int idleCount = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int downloadCount = argc > 2 ? std::atoi(argv[2]) : 200;
    const std::string program = VELKARO_APPSERVER_PROGRAM;
    // A write to a link the server closed then fails with EPIPE instead of ending the bench.
    std::signal(SIGPIPE, SIG_IGN);

    // Room for the idle links, the downloads and the rest.
    rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit is raised to the hard one; the default 10,000 idle links plus 200 downloads
    // need more than common soft limits.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::printf("bench descriptor limit: %llu\n", static_cast<unsigned long long>(limit.rlim_cur));

    ::system(("rm -rf " + Root + " && mkdir -p " + Release).c_str());
    // Different seeds, so the two files differ and a server that sent the wrong one fails the byte
    // checks.
    const Bytes big = programBytes(BigSize, 88172645463325252ull);
    const Bytes small = programBytes(SmallSize, 1234567ull);
    writeFile(Release + "/Velkaro.exe", big);
    writeFile(Release + "/Small.exe", small);

    // Default 10,000 + 200 + 10 = 10,210, room for every idle link and download with a little to
    // spare.
    const int maxConnections = idleCount + downloadCount + 10;
    const Server server = startAppServer(program,
        {"--max-connections", std::to_string(maxConnections), "--request-timeout", "2", "--min-send-rate", "262144",
            "--send-rate-window", "2"});
    std::printf("VelkaroAppServer pid %d on port %u, MaxConnections %d, RequestTimeout 2 s, MinSendRate 256 KiB/s "
                "over 2 s\n",
        int(server.pid), unsigned(server.port), maxConnections);
    std::printf("%-34s %s\n", "server at start:", memoryOf(server.pid).c_str());

    // 1. Idle links.
    std::vector<int> idle;
    Clock::time_point start = Clock::now();
    // A connect that fails ends the run, since the later stages rely on all idle links being open.
    while (int(idle.size()) < idleCount && since(start) < StageSeconds) {
        const int fd = connectTo(server.port);
        if (fd < 0)
            die("connect of idle link " + std::to_string(idle.size()));
        idle.push_back(fd);
    }
    const double openSeconds = since(start);
    // Every idle link is answered, so each is known to be held by the server
    // and not waiting in its queue.
    int answered = 0;
    start = Clock::now();
    // 64 requests go out before their 64 answers are read, so at most 64 wait at once.
    for (size_t i = 0; i < idle.size(); i += 64) {
        const size_t end = std::min(idle.size(), i + 64);
        for (size_t j = i; j < end; ++j)
            sendAll(idle[j], GetServersRequest);
        for (size_t j = i; j < end; ++j) {
            setReceiveTimeout(idle[j], 10);
            const Bytes head = readExactly(idle[j], 8);
            // The first two head bytes must be those of signature 0xDB10, the answer to
            // GetServersRequest; the length then says how many payload bytes to wait for.
            if (head.size() == 8 && uint8_t(head[0]) == 0x10 && uint8_t(head[1]) == 0xDB) {
                int32_t size = 0;
                std::memcpy(&size, head.data() + 4, 4);
                if (readExactly(idle[j], size_t(size)).size() == size_t(size))
                    ++answered;
            }
        }
    }
    std::printf("%-34s %zu opened in %.2f s, %d answered a request (%.2f s); server holds %ld descriptors\n",
        "idle links:", idle.size(), openSeconds, answered, since(start), openDescriptors(server.pid));
    std::printf("%-34s %s\n", "server with the idle links:", memoryOf(server.pid).c_str());

    // 2. A normal client beside them.
    {
        start = Clock::now();
        const int fd = connectTo(server.port);
        setReceiveTimeout(fd, 10);
        sendAll(fd, CreateRequest);
        // Each answer must equal the expected bytes exactly, not merely have the right length.
        const bool created = readExactly(fd, CreateReply.size()) == CreateReply;
        sendAll(fd, GetIdRequest);
        const bool found = readExactly(fd, GetIdReply.size()) == GetIdReply;
        sendAll(fd, downloadRequest("Small"));
        // 36 bytes of head and 1,048,576 bytes of program, compared as one string.
        const bool whole = readExactly(fd, 36 + SmallSize) == downloadHead(SmallSize) + small;
        const double seconds = since(start);
        ::close(fd);
        std::printf("%-34s connect, create, get ids and 1 MiB download in %.3f s (%s)\n", "normal client:", seconds,
            created && found && whole ? "every byte right" : "WRONG ANSWER");
    }

    // 3. Concurrent downloads, then the same over the plain stream.
    {
        // Each download pipelines its three requests at once and expects the three answers in
        // order before the program bytes.
        std::vector<Download> downloads(static_cast<size_t>(downloadCount));
        for (Download& d : downloads) {
            d.fd = connectTo(server.port);
            d.request = CreateRequest + GetIdRequest + downloadRequest("Velkaro");
            d.prefix = CreateReply + GetIdReply + downloadHead(BigSize);
            d.program = &big;
        }
        const DownloadFigures f = runDownloads(downloads);
        printDownloads("VelkaroAppServer downloads:", f, downloads.size(), BigSize);
        std::printf("%-34s %s\n", "server after the downloads:", memoryOf(server.pid).c_str());
    }
    {
        uint16_t plainPort = 0;
        const pid_t plain = startPlainServer(Release + "/Velkaro.exe", plainPort);
        std::vector<Download> downloads(static_cast<size_t>(downloadCount));
        for (Download& d : downloads) {
            // No request and no prefix: the plain server starts sending on connect and the stream
            // is only the file.
            d.fd = connectTo(plainPort);
            d.program = &big;
        }
        const DownloadFigures f = runDownloads(downloads);
        printDownloads("plain sendfile, thread each:", f, downloads.size(), BigSize);
        ::kill(plain, SIGKILL);
        ::waitpid(plain, nullptr, 0);
    }
    {
        uint16_t plainPort = 0;
        const pid_t plain = startPlainEpollServer(Release + "/Velkaro.exe", plainPort);
        std::vector<Download> downloads(static_cast<size_t>(downloadCount));
        for (Download& d : downloads) {
            d.fd = connectTo(plainPort);
            d.program = &big;
        }
        const DownloadFigures f = runDownloads(downloads);
        printDownloads("plain sendfile, two epoll loops:", f, downloads.size(), BigSize);
        ::kill(-plain, SIGKILL);
        ::waitpid(plain, nullptr, 0);
    }

    // 4. A dribbling request: the header, then one byte every 200 ms.
    {
        const int fd = connectTo(server.port);
        // Payload 8 + 400 = 408 bytes, 416 with the head; at one byte per 200 ms it would take
        // over 80 s, so the 30 s bound ends it first unless the server acts sooner.
        const Bytes request = block(0xDA04, textValue(std::string(200, 'x')));
        sendAll(fd, request.substr(0, 8));
        start = Clock::now();
        size_t sent = 8;
        bool closed = false;
        while (sent < request.size() && since(start) < 30 && !closed) {
            if (!sendAll(fd, request.substr(sent, 1)))
                break;
            ++sent;
            // Anything readable, data or the close, stops the dribble; which it was is told by
            // drainToEnd.
            pollfd p {fd, POLLIN, 0};
            if (::poll(&p, 1, 200) > 0)
                closed = true;
        }
        setReceiveTimeout(fd, 10);
        // Zero bytes before the end means the server closed without answering.
        const bool ended = drainToEnd(fd) == 0;
        std::printf("%-34s cut after %.2f s and %zu of its %zu bytes (%s)\n", "dribbling request:", since(start), sent,
            request.size(), ended ? "closed, no answer" : "ANSWERED");
        ::close(fd);
    }

    // 5. A slow reader: takes the head of a download, then nothing.
    {
        const int fd = connectTo(server.port);
        sendAll(fd, CreateRequest + GetIdRequest + downloadRequest("Velkaro"));
        setReceiveTimeout(fd, 60);
        // The 16 + 24 + 36 = 76 bytes up to the program data; everything after is left unread.
        readExactly(fd, CreateReply.size() + GetIdReply.size() + 36);
        // Nothing is read for a while; then what the socket buffers held,
        // to the end the server made.
        std::this_thread::sleep_for(std::chrono::seconds(8));
        // Counts what the socket buffers held plus whatever the server sent before closing, or
        // until 60 s pass with nothing.
        const size_t buffered = drainToEnd(fd);
        std::printf("%-34s read nothing for 8 s, then got %zu of %zu bytes before the end\n", "slow reader:", buffered,
            BigSize);
        ::close(fd);
    }

    // 6. Floods on one link each: creations, then plain requests.
    for (const auto& [what, request, reply] : {std::tuple {"create flood (1000 pipelined):", CreateRequest, 0xDB04},
             std::tuple {"request flood (1000 pipelined):", GetServersRequest, 0xDB10}}) {
        const int fd = connectTo(server.port);
        Bytes all;
        for (int i = 0; i < 1000; ++i)
            all += request;
        // The writer runs beside the reader so neither side's buffers fill and stall both; 1000
        // creations are 54,000 bytes, 1000 plain requests 8,000.
        std::thread writer([fd, &all] { sendAll(fd, all); });
        setReceiveTimeout(fd, 10);
        int answers = 0;
        std::string refusal;
        start = Clock::now();
        for (;;) {
            // Stops at the first incomplete head, that is when the server closed or 10 s passed
            // with nothing.
            const Bytes head = readExactly(fd, 8);
            if (head.size() < 8)
                break;
            int32_t signature = 0;
            int32_t size = 0;
            std::memcpy(&signature, head.data(), 4);
            std::memcpy(&size, head.data() + 4, 4);
            const Bytes payload = readExactly(fd, size_t(size));
            // A 0xDB01 block carries a text value; its characters start at payload byte 8 and are
            // read one byte in two.
            if (signature == reply) {
                ++answers;
            } else if (signature == 0xDB01 && payload.size() >= 8) {
                for (size_t i = 8; i + 1 < payload.size(); i += 2)
                    refusal.push_back(payload[i]);
            }
        }
        const double seconds = since(start);
        ::shutdown(fd, SHUT_RDWR);
        writer.join();
        ::close(fd);
        std::printf("%-34s %d answered, then \"%s\" and closed, in %.3f s\n", what, answers, refusal.c_str(), seconds);
    }

    // 7. Clients beyond MaxConnections, with the idle links still open.
    {
        std::vector<int> extra;
        int busy = 0;
        int served = 0;
        // At default counts 10,000 idle links plus these 220 connections are held against a cap of
        // 10,210.
        for (int i = 0; i < downloadCount + 20; ++i) {
            const int fd = connectTo(server.port);
            if (fd < 0)
                break;
            extra.push_back(fd);
            sendAll(fd, GetServersRequest);
            setReceiveTimeout(fd, 10);
            const Bytes head = readExactly(fd, 8);
            // A head whose signature is 0xDB01 counts as refused, any other whole head as served;
            // a link that gave no head counts as neither.
            if (head.size() == 8 && uint8_t(head[0]) == 0x01 && uint8_t(head[1]) == 0xDB)
                ++busy;
            else if (head.size() == 8)
                ++served;
        }
        std::printf("%-34s %d served up to MaxConnections, %d told \"busy\" and closed at once\n",
            "clients beyond the cap:", served, busy);
        for (const int fd : extra)
            ::close(fd);
    }
    std::printf("%-34s %s\n", "server at the end:", memoryOf(server.pid).c_str());

    // 8. Stopping with the idle links open.
    start = Clock::now();
    ::kill(server.pid, SIGTERM);
    // The status is read after the server exits; the idle links are closed only afterwards, so
    // they are still open while it stops.
    int status = 0;
    ::waitpid(server.pid, &status, 0);
    std::printf("%-34s exited with %d after %.2f s, %zu idle links open\n",
        "SIGTERM:", WIFEXITED(status) ? WEXITSTATUS(status) : -1, since(start), idle.size());
    for (const int fd : idle)
        ::close(fd);
    // Read after the server has exited, so the log is complete.
    const std::string log = readFile(server.logPath);
    // The server's own words for what it cut and refused.
    std::printf("server log: %zu bytes; lines about limits:\n", log.size());
    std::istringstream lines(log);
    std::string line;
    int shown = 0;
    // At most 40 lines; each line is printed once, on its first matching phrase.
    while (std::getline(lines, line) && shown < 40) {
        for (const char* part : {"descriptor limit", "below the least rate", "not whole after", "more than", "refused",
                 "left out", "stopping: ", "still busy"}) {
            if (line.find(part) != std::string::npos) {
                std::printf("  %s\n", line.c_str());
                ++shown;
                break;
            }
        }
    }
    return 0;
}
