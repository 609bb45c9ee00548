// The baseline of mysql_fetch_bench: the server's own C client library
// (libmariadb) fetching the same result with mysql_store_result, every row
// fetched with mysql_fetch_row and its lengths read. Prints the same lines
// as mysql_fetch_bench so that bench/mysql-bench can set them side by side.
//
// Usage: mysql_store_result_bench ENV_FILE [runs] [statement]

#include "MySqlServerEnv.h"
#include "ProcessStatus.h"

#include <QFile>

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Prints the client's last error for this handle and ends the process with status 1, so no timing
// is ever printed for a failed connect, query or fetch.
[[noreturn]] void fail(MYSQL* mysql)
{
    std::fprintf(stderr, "libmariadb: %s\n", mysql_error(mysql));
    std::exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: mysql_store_result_bench ENV_FILE [runs] [statement]\n");
        return 2;
    }
    const velkaro::bench::MySqlServerEnv server = velkaro::bench::ReadMySqlServerEnv(argv[1]);
    // A count that is not a number, or is zero or negative, makes atoi give 0 or less, and max
    // raises it to one run; with no count given there are five.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const QByteArray sql = argc > 3 ? QByteArray(argv[3]) : QByteArray("SELECT id, name, created FROM bench_rows");

    MYSQL* mysql = mysql_init(nullptr);
    if (mysql_real_connect(mysql, server.host.toUtf8().constData(), server.user.toUtf8().constData(),
            server.password.toUtf8().constData(), server.database.toUtf8().constData(), server.port, nullptr, 0)
        == nullptr)
        fail(mysql);
    // Has the server send text columns in UTF-8, so the bytes fetched are comparable with the
    // other benchmark's.
    if (mysql_set_character_set(mysql, "utf8") != 0)
        fail(mysql);

    std::vector<double> times;
    std::vector<double> cpuTimes; // this process's processor time (user and system)
    qint64 peakGrowthKiB = 0;
    qint64 rows = 0;
    for (int run = 0; run < runs; ++run) {
        // The resident size is read before each run, but it is used only on run 0. VmHWM is the
        // process's running peak, so a later run of the same query would rarely raise it again.
        const qint64 rssBefore = velkaro::bench::ProcessStatusKiB("VmRSS:");
        const std::clock_t cpuStart = std::clock();
        const Clock::time_point start = Clock::now();
        if (mysql_real_query(mysql, sql.constData(), sql.size()) != 0)
            fail(mysql);
        MYSQL_RES* result = mysql_store_result(mysql);
        if (result == nullptr)
            fail(mysql);
        const unsigned columns = mysql_num_fields(result);
        // Through volatile, each length and first byte is really read, so the loop cannot be
        // optimised away. A cell "abc" adds 3 + 97 = 100; a NULL cell adds only its length.
        volatile unsigned long sink = 0;
        qint64 n = 0;
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
            const unsigned long* lengths = mysql_fetch_lengths(result);
            for (unsigned i = 0; i < columns; ++i)
                sink = sink + lengths[i] + (row[i] != nullptr ? quint8(row[i][0]) : 0);
            ++n;
        }
        // The clock stops after the last row and before mysql_free_result, so freeing the result
        // is not counted.
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        cpuTimes.push_back(1000.0 * double(std::clock() - cpuStart) / CLOCKS_PER_SEC);
        if (run == 0) {
            peakGrowthKiB = velkaro::bench::ProcessStatusKiB("VmHWM:") - rssBefore;
            rows = n;
        }
        mysql_free_result(result);
    }
    mysql_close(mysql);

    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::printf("libmariadb mysql_store_result: %lld rows, %d runs\n", static_cast<long long>(rows), runs);
    // With 5 runs, sorted index 2 is the middle one; with 4 runs, index 2 is the upper of the two
    // middle times. "first" is run 0, taken from the unsorted list.
    std::printf("  time: median %.0f ms, best %.0f ms, first %.0f ms\n", sorted[sorted.size() / 2], sorted.front(),
        times.front());
    std::vector<double> sortedCpu = cpuTimes;
    std::sort(sortedCpu.begin(), sortedCpu.end());
    std::printf("  processor time of this process: median %.0f ms a fetch\n", sortedCpu[sortedCpu.size() / 2]);
    std::printf("  memory, first fetch: peak growth %.1f MiB\n", peakGrowthKiB / 1024.0);
    // These lines have the same names and format as mysql_fetch_bench's, so bench/mysql-bench can
    // read both the same way.
    std::printf("  runs:");
    for (double t : times)
        std::printf(" %.1f", t);
    std::printf("\n  cpu:");
    for (double t : cpuTimes)
        std::printf(" %.1f", t);
    std::printf("\n  growth-kib: %lld\n", static_cast<long long>(peakGrowthKiB));
    return 0;
}
