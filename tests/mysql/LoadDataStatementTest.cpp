// Which local file a statement lets the server ask for.

#include "mysql/messages/MySqlLoadData.h"

#include <gtest/gtest.h>

using namespace velkaro;

TEST(LoadDataStatement, TheFileAStatementNames)
{
    struct Case {
        const char* sql;
        QList<QByteArray> names;
    };
    // Keywords match in any case across any whitespace. LOW_PRIORITY or CONCURRENT may stand
    // between DATA and LOCAL. Either quote character works, and a doubled quote gives one quote.
    const QList<Case> cases {
        {"LOAD DATA LOCAL INFILE '/tmp/a.txt' INTO TABLE t", {"/tmp/a.txt"}},
        {"  load\tdata\nlocal infile \"/tmp/a.txt\" into table t", {"/tmp/a.txt"}},
        {"LOAD DATA LOW_PRIORITY LOCAL INFILE '/tmp/a' INTO TABLE t", {"/tmp/a"}},
        {"LOAD DATA CONCURRENT LOCAL INFILE '/tmp/a' INTO TABLE t", {"/tmp/a"}},
        // With and without backslash escapes: the server's mode decides.
        {"LOAD DATA LOCAL INFILE 'C:\\\\data\\\\a.txt' INTO TABLE t", {"C:\\data\\a.txt", "C:\\\\data\\\\a.txt"}},
        {"LOAD DATA LOCAL INFILE 'it''s' INTO TABLE t", {"it's"}},
        {"LOAD DATA LOCAL INFILE 'a\\nb' INTO TABLE t", {"a\nb", "a\\nb"}},
        // Not a local file statement.
        {"LOAD DATA INFILE '/tmp/a' INTO TABLE t", {}},
        {"SELECT 'LOAD DATA LOCAL INFILE ''/tmp/a'''", {}},
        {"LOAD DATA LOCAL INFILE /tmp/a INTO TABLE t", {}},
        {"LOAD DATA LOCAL INFILE '/tmp/unterminated", {}},
        {"LOADDATA LOCAL INFILE '/tmp/a'", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // The result is a list because a name with backslashes has two readings: escapes decoded
        // first, then raw. Other names give one entry. A statement without LOCAL, text inside
        // another statement's literal, an unquoted or unterminated name, LOADDATA and the empty
        // string all give an empty list.
        EXPECT_EQ(LocalInfileNames(c.sql), c.names);
    }
}
