/*
 * Checks DecodeValue, which turns one text-protocol cell of a result row into a StoredValue
 * according to the kind its TMySQLFieldDesc gives. It also checks DecodeUtf8 and the AppendValue
 * path, which writes cells straight into a dataset record. Desc builds descriptors named f on
 * table t, while Decode and DecodeError run a decode on a freshly allocated Cell and report the
 * value or the exception. Ole gives the expected day numbers. The last tests fill a dataset both
 * through DecodeValue with datapacket::EncodeRecord and through AppendedRow's AppendValue, and
 * require the same packet bytes and the same refusals with the same class and message.
 */
#include "mysql/session/MySQLFieldValue.h"

#include "core/Exceptions.h"
#include "data/ClientDataSet.h"
#include "data/DataSet.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>

using namespace velkaro;
using velkaro::testing::U;
using enum MySqlFieldKind;

namespace {

// A cell's bytes in a heap block exactly as long as they are, so the
// sanitizers see any read past them.
class Cell {
public:
    // Allocates even for size 0 but copies only for a positive size, since an empty or null array
    // may hand over a null data pointer.
    Cell(const char* data, qsizetype size)
        : data_(new char[size_t(size)])
        , size_(size)
    {
        if (size > 0)
            std::memcpy(data_.get(), data, size_t(size));
    }
    explicit Cell(QByteArrayView bytes)
        : Cell(bytes.data(), bytes.size())
    {
    }
    // The view points into the owned block, so it is valid only while the Cell lives.
    QByteArrayView View() const { return QByteArrayView(data_.get(), size_); }

private:
    std::unique_ptr<char[]> data_;
    qsizetype size_;
};

// Defaults to charset 33 and field number 1. The name f is why every error message below names
// field f.
TMySQLFieldDesc Desc(quint8 type, quint32 length, quint32 flags = 0, const TMySQLFieldOptions& options = {},
    quint32 charset = 33, quint32 scale = 0)
{
    TMySqlFieldInfo info;
    info.Name = "f";
    info.Table = info.OrgTable = "t";
    info.Type = type;
    info.Length = length;
    info.Flags = flags;
    info.CharsetNr = charset;
    info.Scale = scale;
    return MakeFieldDesc(info, 1, options);
}

// The cell is freed when Decode returns, so every test reads the returned value only after its
// source bytes are gone.
StoredValue Decode(const TMySQLFieldDesc& desc, QByteArrayView bytes)
{
    const Cell cell(bytes);
    return DecodeValue(desc, cell.View());
}

// The error a decode raises: class name and message ("" when none).
std::pair<std::string, QString> DecodeError(const TMySQLFieldDesc& desc, QByteArrayView bytes)
{
    try {
        Decode(desc, bytes);
    } catch (const Exception& e) {
        return {e.ClassName(), e.Message()};
    }
    return {};
}

// Days are counted from 30 December 1899 as 0; for example, 1 January 2000 is 36526, as
// DatesAndDateTimes checks.
double Ole(int y, int m, int d, int h = 0, int n = 0, int s = 0)
{
    return OleDateTime(y, m, d, h, n, s);
}

// The dataset fields of descriptors, named apart.
QList<TFieldDef> Defs(const QList<TMySQLFieldDesc>& descs)
{
    // Every Desc column is named f, so each definition is renamed by position: defs.size() after
    // the append gives f1, f2, f3.
    QList<TFieldDef> defs;
    for (const TMySQLFieldDesc& desc : descs) {
        defs << ToFieldDef(desc);
        defs.back().Name = QStringLiteral("f%1").arg(defs.size());
    }
    return defs;
}

// A dataset filled as a record set fills it: one row, each cell straight
// into the record through AppendValue.
class AppendedRow : public TDataSet {
public:
    QList<TMySQLFieldDesc> descs;
    QList<QByteArray> cells; // a null array: NULL

protected:
    // Sets the same definitions that Defs builds for the comparison, then appends a single row
    // cell by cell and closes it with EndRow.
    void InternalOpen() override
    {
        FieldDefs() = Defs(descs);
        RowAppender& rows = AppendRows();
        for (qsizetype i = 0; i < descs.size(); ++i) {
            // Each cell is copied into its own exact-size block, as in Decode. A null QByteArray
            // is passed as NULL, while an empty one stays an empty value.
            const Cell cell(cells[i]);
            AppendValue(descs[i], cell.View(), cells[i].isNull(), rows);
        }
        rows.EndRow();
    }
};

} // namespace

// A NULL cell gives the default StoredValue for every kind listed, including INT, whose decode
// otherwise refuses an empty text.
TEST(MySQLFieldValue, NullForEveryKind)
{
    const TMySQLFieldDesc descs[] = {
        Desc(mtVarString, 60),
        Desc(mtVarString, 300),
        Desc(mtLong, 11),
        Desc(mtTiny, 1),
        Desc(mtDouble, 22),
        Desc(mtDateTime, 19),
        Desc(mtTime, 10),
        Desc(mtBlob, 65535, BINARY_FLAG, {}, 63),
        Desc(mtBlob, 196605),
        Desc(mtNewDecimal, 10, 0, {.EnableFMTBCD = true}, 63, 2),
    };
    for (const TMySQLFieldDesc& d : descs) {
        SCOPED_TRACE(FieldKindName(d.Kind).toStdString());
        // The view is empty, and the third argument marks the cell as NULL.
        const StoredValue v = DecodeValue(d, QByteArrayView(), true);
        EXPECT_EQ(v, StoredValue());
        EXPECT_TRUE(v.isNull);
    }
}

TEST(MySQLFieldValue, Integers)
{
    constexpr qint64 i64min = std::numeric_limits<qint64>::min();
    constexpr qint64 i64max = std::numeric_limits<qint64>::max();
    struct Case {
        const char* name;
        TMySQLFieldDesc desc;
        const char* text;
        std::optional<qint64> value; // none: an error
        const char* error = "";
    };
    const TMySQLFieldDesc tiny = Desc(mtTiny, 4);
    const TMySQLFieldDesc utiny = Desc(mtTiny, 3, UNSIGNED_FLAG);
    const TMySQLFieldDesc small = Desc(mtShort, 6);
    const TMySQLFieldDesc usmall = Desc(mtShort, 5, UNSIGNED_FLAG);
    const TMySQLFieldDesc int32 = Desc(mtLong, 11);
    const TMySQLFieldDesc uint32 = Desc(mtLong, 10, UNSIGNED_FLAG);
    const TMySQLFieldDesc bigint = Desc(mtLongLong, 20);
    const TMySQLFieldDesc ubigint = Desc(mtLongLong, 20, UNSIGNED_FLAG);
    const TMySQLFieldDesc narrowed = Desc(mtLongLong, 11, 0, {.OptimizedBigint = true});
    const TMySQLFieldDesc boolean = Desc(mtTiny, 1);
    const TMySQLFieldDesc year = Desc(mtYear, 4, UNSIGNED_FLAG);
    // Each type's signed or unsigned limits are checked at the edge and one step past it. BIGINT
    // UNSIGNED is still held to the signed 64-bit range, and OptimizedBigint narrows BIGINT(11) to
    // the 32-bit range. "-0" passes for an unsigned column, and leading zeros beyond the width are
    // accepted. A boolean turns any non-zero value into 1. A plus sign, a blank, a decimal point
    // or a second minus is a format error.
    const Case cases[] = {
        {"tiny", tiny, "-128", -128},
        {"tiny max", tiny, "127", 127},
        {"tiny over", tiny, "128", {}, "Value 128 is out of range for field 'f' (-128 to 127)"},
        {"tiny under", tiny, "-129", {}, "Value -129 is out of range for field 'f' (-128 to 127)"},
        {"unsigned tiny", utiny, "255", 255},
        {"unsigned tiny over", utiny, "256", {}, "Value 256 is out of range for field 'f' (0 to 255)"},
        {"unsigned negative", utiny, "-1", {}, "Value -1 is out of range for field 'f' (0 to 255)"},
        {"unsigned minus zero", utiny, "-0", 0},
        {"small", small, "-32768", -32768},
        {"unsigned small", usmall, "65535", 65535},
        {"int", int32, "-2147483648", -2147483648LL},
        {"int over", int32, "2147483648", {},
            "Value 2147483648 is out of range for field 'f' (-2147483648 to 2147483647)"},
        {"unsigned int", uint32, "4294967295", 4294967295LL},
        {"bigint min", bigint, "-9223372036854775808", i64min},
        {"bigint max", bigint, "9223372036854775807", i64max},
        {"bigint over", bigint, "9223372036854775808", {},
            "Value 9223372036854775808 is out of range for field 'f' (-9223372036854775808 to 9223372036854775807)"},
        {"bigint unsigned, 19 digits", ubigint, "9223372036854775807", i64max},
        {"bigint unsigned, 20 digits", ubigint, "18446744073709551615", {},
            "Value 18446744073709551615 is out of range for field 'f' (-9223372036854775808 to "
            "9223372036854775807)"},
        {"21 digits", bigint, "184467440737095516150", {},
            "Value 184467440737095516150 is out of range for field 'f' (-9223372036854775808 to "
            "9223372036854775807)"},
        {"zerofill", int32, "00000000000000000000000000000042", 42},
        {"narrowed bigint", narrowed, "2147483647", 2147483647},
        {"narrowed bigint over", narrowed, "99999999999", {},
            "Value 99999999999 is out of range for field 'f' (-2147483648 to 2147483647)"},
        {"year", year, "2024", 2024},
        {"boolean true", boolean, "1", 1},
        {"boolean other", boolean, "-5", 1},
        {"boolean false", boolean, "0", 0},
        {"empty", int32, "", {}, "Wrong integer format. Field f, value "},
        {"minus alone", int32, "-", {}, "Wrong integer format. Field f, value -"},
        {"letters", int32, "12a", {}, "Wrong integer format. Field f, value 12a"},
        {"plus", int32, "+1", {}, "Wrong integer format. Field f, value +1"},
        {"blank", int32, " 1", {}, "Wrong integer format. Field f, value  1"},
        {"decimal", bigint, "1.0", {}, "Wrong integer format. Field f, value 1.0"},
        {"two signs", int32, "--1", {}, "Wrong integer format. Field f, value --1"},
        {"boolean letters", boolean, "t", {}, "Wrong integer format. Field f, value t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A row with a value must decode to a non-null integer; a row without one must raise
        // exactly the listed message.
        if (c.value) {
            const StoredValue v = Decode(c.desc, c.text);
            EXPECT_FALSE(v.isNull);
            EXPECT_EQ(v.integer, *c.value);
        } else {
            const auto [cls, message] = DecodeError(c.desc, c.text);
            EXPECT_EQ(message, QString::fromLatin1(c.error));
            // Messages starting with W are format errors raised as EConvertError; the range
            // messages come with EDatabaseError.
            EXPECT_EQ(cls, message.startsWith(u'W') ? "EConvertError" : "EDatabaseError");
        }
    }
}

TEST(MySQLFieldValue, LongWrongValuesAreCutInTheMessage)
{
    // One hundred sevens followed by an x: the message quotes only the first 64 characters, so the
    // x that caused the error is not shown.
    const QByteArray text = QByteArray(100, '7') + 'x';
    EXPECT_EQ(DecodeError(Desc(mtLong, 11), text).second,
        QStringLiteral("Wrong integer format. Field f, value ") + QString(64, u'7'));
}

TEST(MySQLFieldValue, BitColumnsAreBigEndianBytes)
{
    // bit16 uses OptimizedBigint, so narrowing is exercised on BIT as well.
    const TMySQLFieldDesc bit64 = Desc(mtBit, 64, UNSIGNED_FLAG);
    const TMySQLFieldDesc bit16 = Desc(mtBit, 16, UNSIGNED_FLAG, {.OptimizedBigint = true});
    // Bytes are read big-endian: 01 02 gives 0x0102, and an empty cell gives 0.
    EXPECT_EQ(Decode(bit16, QByteArray("\x01\x02", 2)).integer, 0x0102);
    EXPECT_EQ(Decode(bit64, QByteArray("\x00", 1)).integer, 0);
    EXPECT_EQ(
        Decode(bit64, QByteArray("\x7f\xff\xff\xff\xff\xff\xff\xff", 8)).integer, std::numeric_limits<qint64>::max());
    EXPECT_EQ(Decode(bit64, QByteArray()).integer, 0);
    // Beyond the signed 64 bits of the field.
    EXPECT_EQ(DecodeError(bit64, QByteArray("\x80\x00\x00\x00\x00\x00\x00\x00", 8)).second,
        QStringLiteral("Value 9223372036854775808 is out of range for field 'f' (-9223372036854775808 to "
                       "9223372036854775807)"));
    // A nine-byte value is shown in hexadecimal with a 0x prefix, unlike the eight-byte value
    // above, which is shown in decimal.
    EXPECT_EQ(DecodeError(bit64, QByteArray("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9)).second,
        QStringLiteral("Value 0x010000000000000000 is out of range for field 'f' (-9223372036854775808 to "
                       "9223372036854775807)"));
}

TEST(MySQLFieldValue, FloatsAndDecimals)
{
    const TMySQLFieldDesc dbl = Desc(mtDouble, 22);
    struct Case {
        const char* text;
        double value;
    };
    // Accepted float forms include a leading plus, an exponent in either case and a missing
    // leading digit.
    for (const Case& c : {Case {"1.5", 1.5}, Case {"-0.25", -0.25}, Case {"+3", 3}, Case {"1e3", 1000},
             Case {"2.5E-3", 0.0025}, Case {"-1.7976931348623157e308", -1.7976931348623157e308}, Case {".5", 0.5}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Decode(dbl, c.text).real, c.value);
    }
    // Refused forms: an empty text, a decimal comma, a bare exponent, overflow to infinity, inf,
    // nan, hexadecimal and a trailing blank, each as EConvertError with the value quoted.
    for (const char* bad : {"", "abc", "1,5", "1e", "1e999", "--1", "+-1", "+", "inf", "nan", "0x10", "1 "}) {
        SCOPED_TRACE(bad);
        const auto [cls, message] = DecodeError(dbl, bad);
        EXPECT_EQ(cls, "EConvertError");
        EXPECT_EQ(message, QStringLiteral("'%1' is not a valid floating point value").arg(QString::fromLatin1(bad)));
    }
    // Fifty ones followed by an x: the quoted value is cut to its first 36 characters.
    EXPECT_EQ(DecodeError(dbl, QByteArray(50, '1') + 'x').second,
        QStringLiteral("'%1' is not a valid floating point value").arg(QString(36, u'1')));

    // BCD values are held as integers scaled by 10000, even with scale 2: "12.34" gives 123400 and
    // "7" gives 70000. A fifth decimal rounds half away from zero, so 1.23455 gives 12346 and
    // -1.23455 gives -12346, while 1.23454 gives 12345.
    const TMySQLFieldDesc bcd = Desc(mtNewDecimal, 10, 0, {.EnableBCD = true}, 63, 2);
    struct BcdCase {
        const char* text;
        qint64 scaled;
    };
    for (const BcdCase& c : {BcdCase {"12.34", 123400}, BcdCase {"-0.01", -100}, BcdCase {"7", 70000},
             BcdCase {"1.23455", 12346}, BcdCase {"-1.23455", -12346}, BcdCase {"1.23454", 12345},
             BcdCase {"922337203685477.5807", std::numeric_limits<qint64>::max()}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Decode(bcd, c.text).integer, c.scaled);
    }
    // 922337203685477.5807 is the largest qint64 divided by 10000. One unit more, or a far longer
    // number, is refused as EDatabaseError.
    EXPECT_EQ(DecodeError(bcd, "922337203685477.5808").first, "EDatabaseError");
    EXPECT_EQ(DecodeError(bcd, "99999999999999999999999").first, "EDatabaseError");

    const TMySQLFieldDesc fmt = Desc(mtNewDecimal, 22, 0, {.EnableFMTBCD = true}, 63, 6);
    // FMTBcd keeps the text bytes exactly as they came.
    EXPECT_EQ(Decode(fmt, "-123456789012345.123456").bytes, QByteArray("-123456789012345.123456"));
    for (const TMySQLFieldDesc& d : {bcd, fmt}) {
        // Both decimal kinds refuse the same forms with the same message: an empty text, a bare
        // sign, a dot at either end, an exponent, two dots, a plus sign and letters.
        for (const char* bad : {"", "-", "1.", ".5", "1e5", "1.2.3", "+1", "12a"}) {
            SCOPED_TRACE(bad);
            EXPECT_EQ(DecodeError(d, bad),
                std::make_pair(std::string("EConvertError"),
                    QStringLiteral("'%1' is not a valid BCD value").arg(QString::fromLatin1(bad))));
        }
    }
}

TEST(MySQLFieldValue, DatesAndDateTimes)
{
    const TMySQLFieldDesc date = Desc(mtDate, 10);
    const TMySQLFieldDesc dt = Desc(mtDateTime, 19);
    // dtKeep and dateKeep turn NullForZeroDate off; zeroIsNull also makes a value equal to day 0
    // null.
    const TMySQLFieldDesc dtKeep = Desc(mtDateTime, 19, 0, {.NullForZeroDate = false});
    const TMySQLFieldDesc dateKeep = Desc(mtDate, 10, 0, {.NullForZeroDate = false});
    const TMySQLFieldDesc zeroIsNull = Desc(mtDateTime, 19, 0, {.NullForZeroDateValue = true});
    const TMySQLFieldDesc dt6 = Desc(mtDateTime, 26);
    // Equals Ole(100, 1, 1), checked below. It is the value that zero and invalid dates take when
    // they are kept instead of made null.
    const double year100 = -657434; // 1 January 100
    struct Case {
        const char* name;
        TMySQLFieldDesc desc;
        const char* text;
        std::optional<double> value; // none: null
    };
    // By default a zero date, and dates that fail the calendar (29 February 2023, month 13, day 0,
    // hour 24), come out null. With NullForZeroDate off, such values give 1 January 100, as
    // "minute 60" shows. Before the epoch the time fraction lowers the value: 06:00 on 1 January
    // 1800 is Ole(1800,1,1) - 0.25. A fraction is read for length 26 and also for length 19.
    const Case cases[] = {
        {"date", date, "2024-02-29", Ole(2024, 2, 29)},
        {"last date", date, "9999-12-31", Ole(9999, 12, 31)},
        {"first date", date, "0001-01-01", Ole(1, 1, 1)},
        {"epoch", date, "1899-12-30", 0.0},
        {"zero date", date, "0000-00-00", {}},
        {"zero date kept", dateKeep, "0000-00-00", year100},
        {"no such day", date, "2023-02-29", {}},
        {"February 30", dt, "2024-02-30 10:00:00", {}},
        {"month 13", date, "2024-13-01", {}},
        {"day 0", date, "2024-01-00", {}},
        {"date-time", dt, "2024-03-01 13:45:30", Ole(2024, 3, 1, 13, 45, 30)},
        {"last date-time", dt, "9999-12-31 23:59:59", Ole(9999, 12, 31, 23, 59, 59)},
        {"before the epoch", dt, "1800-01-01 06:00:00", Ole(1800, 1, 1) - 0.25},
        {"zero date-time", dt, "0000-00-00 00:00:00", {}},
        {"zero date-time kept", dtKeep, "0000-00-00 00:00:00", year100},
        {"hour 24", dt, "2024-01-01 24:00:00", {}},
        {"minute 60", dtKeep, "2024-01-01 10:60:00", year100},
        {"epoch as null", zeroIsNull, "1899-12-30 00:00:00", {}},
        {"just after the epoch", zeroIsNull, "1899-12-30 00:00:01", 1.0 / 86400},
        {"fraction", dt6, "2024-01-01 00:00:00.500000", Ole(2024, 1, 1) + 0.5 / 86400},
        {"short fraction", dt, "2024-01-01 00:00:00.5", Ole(2024, 1, 1) + 0.5 / 86400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StoredValue v = Decode(c.desc, c.text);
        // A row without an expected value must decode to null.
        EXPECT_EQ(v.isNull, !c.value.has_value());
        if (c.value) {
            EXPECT_DOUBLE_EQ(v.real, *c.value);
        }
    }
    EXPECT_DOUBLE_EQ(Ole(100, 1, 1), year100);
    EXPECT_DOUBLE_EQ(Ole(2000, 1, 1), 36526);

    struct Bad {
        TMySQLFieldDesc desc;
        const char* text;
    };
    // Refused shapes: digits must fill each place and separators must be exact. A date column
    // takes no time part, and a DATETIME needs one. A fraction needs one to six digits after the
    // dot, and nothing may follow the value.
    for (const Bad& b : {Bad {date, ""}, Bad {date, "2024-1-01"}, Bad {date, "2024/01/01"}, Bad {date, "2024-01-01 "},
             Bad {date, "24-01-01"}, Bad {date, "2024-01-01 00:00:00"}, Bad {dt, "2024-01-01"},
             Bad {dt, "2024-01-01T00:00:00"}, Bad {dt, "2024-01-01 0:00:00"}, Bad {dt, "2024-01-01 00:00:00."},
             Bad {dt, "2024-01-01 00:00:00.1234567"}, Bad {dt, "2024-01-01 00:00:00x"}, Bad {dt, "abcd-ef-gh ij:kl:mn"},
             Bad {date, "+024-01-01"}}) {
        SCOPED_TRACE(b.text);
        EXPECT_EQ(DecodeError(b.desc, b.text),
            std::make_pair(std::string("EConvertError"),
                QStringLiteral("Wrong date format. Field f, value %1").arg(QString::fromLatin1(b.text))));
    }
}

TEST(MySQLFieldValue, DateTimesOfNineteenCharactersCheckEveryPlace)
{
    // The plain "yyyy-mm-dd hh:nn:ss" form is checked eight places at a
    // time: each place must still refuse the characters next to its own.
    const TMySQLFieldDesc dt = Desc(mtDateTime, 19);
    const TMySQLFieldDesc ts = Desc(mtTimestamp, 19);
    // A valid value whose places are replaced one at a time below.
    const QByteArray good = "2024-03-01 13:45:30";
    for (qsizetype i = 0; i < good.size(); ++i) {
        const bool digitPlace = good[i] >= '0' && good[i] <= '9';
        // Digit places get non-digit bytes, and separator places get digits and other separators.
        // The explicit length 7 keeps the embedded zero byte in each list.
        const QByteArray wrongs = digitPlace ? QByteArray("/:\xB0\xB9 -\x00", 7) : QByteArray("0 9-:T\xAD", 7);
        for (char wrong : wrongs) {
            // A replacement equal to the original byte would leave the value valid, so it is
            // skipped.
            if (wrong == good[i])
                continue;
            QByteArray text = good;
            text[i] = wrong;
            SCOPED_TRACE(::testing::Message() << "place " << i << " byte " << int(quint8(wrong)));
            // Both DATETIME and a TIMESTAMP of length 19 must refuse the text with the same class
            // and message.
            for (const TMySQLFieldDesc& desc : {dt, ts}) {
                EXPECT_EQ(DecodeError(desc, text),
                    std::make_pair(std::string("EConvertError"),
                        QStringLiteral("Wrong date format. Field f, value %1").arg(QString::fromUtf8(text))));
            }
        }
    }

    const TMySQLFieldDesc dtKeep = Desc(mtDateTime, 19, 0, {.NullForZeroDate = false});
    const double year100 = -657434; // 1 January 100
    struct Case {
        const char* text;
        TMySQLFieldDesc desc;
        std::optional<double> value; // none: null
    };
    // 1900 is not a leap year, so 29 February 1900 is null by default and 1 January 100 with
    // dtKeep. Second 60 and month 0 are also null. 18:00 on 29 December 1899 gives Ole(1899,12,29)
    // - 0.75, that is -1.75.
    const Case cases[] = {
        {"0001-01-01 00:00:00", dt, Ole(1, 1, 1)},
        {"9999-12-31 23:59:59", dt, Ole(9999, 12, 31, 23, 59, 59)},
        {"2000-02-29 12:00:00", dt, Ole(2000, 2, 29, 12)},
        {"1900-02-29 12:00:00", dt, {}},
        {"1900-02-29 12:00:00", dtKeep, year100},
        {"2023-04-31 00:00:00", dt, {}},
        {"2024-12-31 23:59:60", dt, {}},
        {"2024-12-31 23:60:59", dtKeep, year100},
        {"2024-00-10 10:00:00", dt, {}},
        {"2024-01-01 00:00:00", ts, Ole(2024, 1, 1)},
        {"1899-12-29 18:00:00", dt, Ole(1899, 12, 29) - 0.75},
        {"0000-00-00 00:00:00", ts, {}},
        {"0000-00-00 00:00:00", dtKeep, year100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const StoredValue v = Decode(c.desc, c.text);
        EXPECT_EQ(v.isNull, !c.value.has_value());
        if (c.value) {
            EXPECT_DOUBLE_EQ(v.real, *c.value);
        }
    }
    // NULL stays null, and the old TIMESTAMP(14) digits are not read as text.
    EXPECT_TRUE(DecodeValue(dt, {}, true).isNull);
    // A TIMESTAMP of length 14 expects 14 digits, so the dashed text is a format error.
    EXPECT_EQ(DecodeError(Desc(mtTimestamp, 14), "2024-03-01 13:45:30").first, "EConvertError");
}

TEST(MySQLFieldValue, TimestampsByLength)
{
    struct Case {
        quint32 length;
        const char* text;
        std::optional<double> value;
    };
    // The length picks the digit layout: 2 is yy, 4 yymm, 6 yymmdd, 8 yyyymmdd, 10 yymmddhhnn, 12
    // yymmddhhnnss and 14 yyyymmddhhnnss. Two-digit years "24" and "69" give 2024 and 2069, while
    // "70" and "99" give 1970 and 1999. Lengths 19 and 23 take the dashed text form.
    const Case cases[] = {
        {2, "24", Ole(2024, 1, 1)},
        {2, "69", Ole(2069, 1, 1)},
        {2, "70", Ole(1970, 1, 1)},
        {4, "9912", Ole(1999, 12, 1)},
        {6, "240229", Ole(2024, 2, 29)},
        {6, "230229", {}},
        {8, "20240229", Ole(2024, 2, 29)},
        {10, "0402291315", Ole(2004, 2, 29, 13, 15)},
        {12, "991231235959", Ole(1999, 12, 31, 23, 59, 59)},
        {14, "20240301134530", Ole(2024, 3, 1, 13, 45, 30)},
        {14, "00000000000000", {}},
        {19, "2024-03-01 13:45:30", Ole(2024, 3, 1, 13, 45, 30)},
        {19, "0000-00-00 00:00:00", {}},
        {23, "2024-03-01 13:45:30.250", Ole(2024, 3, 1, 13, 45, 30) + 0.25 / 86400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const StoredValue v = Decode(Desc(mtTimestamp, c.length), c.text);
        EXPECT_EQ(v.isNull, !c.value.has_value());
        if (c.value) {
            EXPECT_DOUBLE_EQ(v.real, *c.value);
        }
    }
    // All-zero digits with NullForZeroDate off give 1 January 100, as the text form does.
    EXPECT_DOUBLE_EQ(Decode(Desc(mtTimestamp, 14, 0, {.NullForZeroDate = false}), "00000000000000").real, -657434);

    // Every other length tried, from 0 up to 65535, is refused as EDatabaseError with the length
    // in the message.
    for (quint32 length : {0u, 1u, 3u, 5u, 9u, 11u, 13u, 15u, 18u, 20u, 27u, 65535u}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(DecodeError(Desc(mtTimestamp, length), "2024"),
            std::make_pair(std::string("EDatabaseError"),
                QStringLiteral("Invalid FIELD_TYPE_TIMESTAMP Field.Length (%1").arg(length)));
    }
    struct Bad {
        quint32 length;
        const char* text;
    };
    // The digit count must match the length exactly, dashes are refused in the digit layouts, a
    // sign is refused, and length 19 needs the dashed form.
    for (const Bad& b : {Bad {14, "2024030113453"}, Bad {14, "202403011345300"}, Bad {8, "2024-3-1"}, Bad {2, "-1"},
             Bad {19, "20240301134530"}}) {
        SCOPED_TRACE(b.text);
        EXPECT_EQ(DecodeError(Desc(mtTimestamp, b.length), b.text).second,
            QStringLiteral("Wrong date format. Field f, value %1").arg(QString::fromLatin1(b.text)));
    }
}

TEST(MySQLFieldValue, Times)
{
    // TIME values are fractions of a day and may be negative: "-00:00:01" is -1/86400.
    const TMySQLFieldDesc time = Desc(mtTime, 10);
    struct Case {
        const char* text;
        double seconds;
    };
    // Hours take one to three digits, up to 838, while minutes and seconds take exactly two.
    for (const Case& c : {Case {"00:00:00", 0}, Case {"13:45:30", 13 * 3600 + 45 * 60 + 30},
             Case {"838:59:59", 838 * 3600 + 59 * 60 + 59}, Case {"-838:59:59", -(838 * 3600 + 59 * 60 + 59)},
             Case {"-00:00:01", -1}, Case {"1:02:03", 3723}, Case {"12:00:00.5", 43200.5}}) {
        SCOPED_TRACE(c.text);
        const StoredValue v = Decode(time, c.text);
        EXPECT_FALSE(v.isNull);
        EXPECT_DOUBLE_EQ(v.real, c.seconds / 86400);
    }
    // Refused: five hour digits, or four after a minus; a missing seconds part; single-digit
    // minutes or seconds; other separators; empty hours; 60 minutes or seconds; a bare dot;
    // letters; and a trailing blank.
    for (const char* bad : {"", "12345:00:00", "-1234:00:00", "12:00", "12:0:00", "12:00:0", "12-00-00", ":00:00",
             "-:00:00", "12:60:00", "12:00:60", "12:00:00.", "1a:00:00", "12:00:00 "}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(DecodeError(time, bad),
            std::make_pair(std::string("EConvertError"),
                QStringLiteral("Wrong time format. Field f, value %1").arg(QString::fromLatin1(bad))));
    }
}

TEST(MySQLFieldValue, TextsAndBytes)
{
    const QString thai = U("เวอร์ชัน 1.2");
    // VARCHAR(20) utf8 on the road: wide, cut at 20 characters.
    const TMySQLFieldDesc version = Desc(mtVarString, 60);
    EXPECT_EQ(Decode(version, thai.toUtf8()).text, thai);
    EXPECT_EQ(Decode(version, QByteArray(25, 'x')).text, QString(20, u'x'));
    // An empty cell that is not NULL gives an empty text, and the value is not null.
    EXPECT_EQ(Decode(version, QByteArray()).text, QString());
    EXPECT_FALSE(Decode(version, QByteArray()).isNull);
    // Out of line and memo: no cut.
    const QString longThai = thai.repeated(10);
    EXPECT_EQ(Decode(Desc(mtVarString, 600), longThai.toUtf8()).text, longThai);
    EXPECT_EQ(Decode(Desc(mtBlob, 196605), longThai.toUtf8()).text, longThai);
    // CHAR keeps its blanks in the value; the field drops them when read.
    EXPECT_EQ(Decode(Desc(mtString, 30), "abcde     ").text, QStringLiteral("abcde     "));

    // 8-bit texts, bytes and blobs keep their bytes.
    const QByteArray raw("a\0\xff\x80z", 5);
    const TMySQLFieldOptions noUnicode {.UseUnicode = false};
    // With UseUnicode off, a column in a one-byte charset keeps raw bytes, cut at the column
    // length: length 3 keeps the first three bytes, zero byte included.
    EXPECT_EQ(Decode(Desc(mtVarString, 10, 0, noUnicode, 8), raw).bytes, raw);
    EXPECT_EQ(Decode(Desc(mtVarString, 3, 0, noUnicode, 8), raw).bytes, raw.left(3));
    EXPECT_EQ(Decode(Desc(mtBlob, 65535, 0, noUnicode), raw).bytes, raw);
    EXPECT_EQ(Decode(Desc(mtBlob, 65535, BINARY_FLAG, {}, 63), raw).bytes, raw);
    const TMySQLFieldOptions bytes {.BinaryAsString = false};
    EXPECT_EQ(Decode(Desc(mtVarString, 10, BINARY_FLAG, bytes, 63), raw).bytes, raw);
    // BINARY(4) read as bytes is cut to 4 bytes. BINARY(40), which goes out of line as VarBytes,
    // keeps all five.
    EXPECT_EQ(Decode(Desc(mtString, 4, BINARY_FLAG, bytes, 63), raw).bytes, raw.left(4));
    EXPECT_EQ(Decode(Desc(mtString, 40, BINARY_FLAG, bytes, 63), raw).bytes, raw);
}

TEST(MySQLFieldValue, Utf8)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        QString text;
        const char* error = "";
    };
    // The messages tell a value cut inside a character apart from bad bytes. A two-byte lead
    // followed by a non-trail byte gives the shorter "malformed trail byte". Bad bytes in longer
    // forms, stray trail bytes, overlong forms, surrogates, code points above U+10FFFF and
    // five-byte leads give the longer message.
    const Case cases[] = {
        {"ascii", "Version", QStringLiteral("Version")},
        {"two bytes", "\xc3\xa9", QStringLiteral("\u00e9")},
        {"three bytes", "\xe0\xb8\x81", U("ก")},
        {"highest of three", "\xef\xbf\xbf", QString(QChar(0xFFFF))},
        {"four bytes", "\xf0\x9f\x98\x80", U("😀")},
        {"highest", "\xf4\x8f\xbf\xbf", QString::fromUcs4(U"\U0010FFFF")},
        {"cut after the first byte", "ok\xe0", {}, "incomplete multibyte char"},
        {"cut after two of three", "ok\xe0\xb8", {}, "incomplete multibyte char"},
        {"cut two-byte", "\xc3", {}, "incomplete multibyte char"},
        {"cut four-byte", "\xf0\x9f\x98", {}, "incomplete multibyte char"},
        {"bad second of two", "\xc3\x41", {}, "malformed trail byte"},
        {"bad second of three", "\xe0\x41\x81", {}, "malformed trail byte or out of range char"},
        {"bad third of three", "\xe0\xb8\x41", {}, "malformed trail byte or out of range char"},
        {"bad trail before the end", "\xe0\x41", {}, "malformed trail byte or out of range char"},
        {"stray trail byte", "a\x80", {}, "malformed trail byte or out of range char"},
        {"overlong two", "\xc0\xaf", {}, "malformed trail byte or out of range char"},
        {"overlong three", "\xe0\x80\xaf", {}, "malformed trail byte or out of range char"},
        {"surrogate", "\xed\xa0\x80", {}, "malformed trail byte or out of range char"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", {}, "malformed trail byte or out of range char"},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", {}, "malformed trail byte or out of range char"},
        {"byte ff", "\xff", {}, "malformed trail byte or out of range char"},
        // Long values: ASCII read eight bytes at a time, around the other forms.
        {"ascii past eight", "Version 1.0.0 of the updater", QStringLiteral("Version 1.0.0 of the updater")},
        {"ascii run, then three bytes", "name 123456 \xe0\xb9\x84\xe0\xb8\x97\xe0\xb8\xa2", U("name 123456 ไทย")},
        {"two bytes amid ascii runs",
            "caf\xc3\xa9 au lait, cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
            "e",
            U("café au lait, crème brûlée")},
        {"four bytes after a run", "abcdefgh\xf0\x9f\x98\x80ijklmnop", U("abcdefgh😀ijklmnop")},
        {"stray byte inside a run", "abcdefg\x80hijklmnop", {}, "malformed trail byte or out of range char"},
        {"bad trail after a run", "abcdefghij\xc3\x41", {}, "malformed trail byte"},
        {"overlong after a run", "abcdefghij\xe0\x80\xaf", {}, "malformed trail byte or out of range char"},
        {"surrogate after a run", "abcdefghij\xed\xb0\x80xyz", {}, "malformed trail byte or out of range char"},
        {"cut after a run", "abcdefghij\xe0\xb8", {}, "incomplete multibyte char"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Cell cell(c.bytes);
        try {
            EXPECT_EQ(DecodeUtf8(cell.View()), c.text);
            // Reaching this line means no throw, so the row must expect no error.
            EXPECT_EQ(*c.error, '\0');
        } catch (const EConvertError& e) {
            // Only EConvertError is caught here; any other exception fails the test outright.
            EXPECT_EQ(e.Message(), QString::fromLatin1(c.error));
        }
    }
    // Cutting never splits a surrogate pair.
    const Cell pairs(QByteArrayView("a\xf0\x9f\x98\x80\xf0\x9f\x98\x80"));
    // The limit counts UTF-16 units, and each emoji takes two. A limit of 3 keeps "a" and one
    // emoji, 2 keeps only "a" rather than half a pair, and 5 keeps both emoji.
    EXPECT_EQ(DecodeUtf8(pairs.View(), 3), U("a😀"));
    EXPECT_EQ(DecodeUtf8(pairs.View(), 2), QStringLiteral("a"));
    EXPECT_EQ(DecodeUtf8(pairs.View(), 5), U("a😀😀"));
    // The whole value is checked, also past the cut.
    const Cell badTail(QByteArrayView("abc\xe0"));
    EXPECT_THROW(DecodeUtf8(badTail.View(), 2), EConvertError);
    // Through a field.
    EXPECT_EQ(DecodeError(Desc(mtVarString, 60), "ok\xe0").second, QStringLiteral("incomplete multibyte char"));
}

// A result as the dataset gets it: definitions from the columns, records
// from the decoded cells, then the fields read as strings.
TEST(MySQLFieldValue, ValuesReadBackThroughTheDataset)
{
    struct Column {
        const char* name;
        quint8 type;
        quint32 length;
        QByteArray value; // null: NULL
        QString asString;
    };
    // Read back as strings: VARCHAR keeps trailing blanks while CHAR loses them, and DATETIME
    // shows the day first, as in 01/03/2024. The zero date-time reads as null and empty, and TIME
    // keeps its sign and its 838 hours.
    const Column columns[] = {
        {"Version", mtVarString, 60, "1.2.3  ", QStringLiteral("1.2.3  ")},
        {"Code", mtString, 30, "abcde     ", QStringLiteral("abcde")},
        {"Name", mtVarString, 150, U("เวอร์ชันใหม่").toUtf8(), U("เวอร์ชันใหม่")},
        {"Missing", mtVarString, 60, QByteArray(), QString()},
        {"Id", mtLong, 11, "-42", QStringLiteral("-42")},
        {"Released", mtDateTime, 19, "2024-03-01 13:45:30", QStringLiteral("01/03/2024 13:45:30")},
        {"Never", mtDateTime, 19, "0000-00-00 00:00:00", QString()},
        {"Took", mtTime, 10, "-838:59:59", QStringLiteral("-838:59:59")},
        {"Notes", mtBlob, 196605, U("บันทึก").toUtf8(), U("บันทึก")},
    };
    QList<TFieldDef> defs;
    QList<StoredValue> values;
    for (const Column& c : columns) {
        TMySqlFieldInfo info;
        info.Name = c.name;
        info.Table = info.OrgTable = "tbVersionControl";
        info.Type = c.type;
        info.Length = c.length;
        info.CharsetNr = 33;
        // Field numbers follow the column order, starting at 1.
        const TMySQLFieldDesc desc = MakeFieldDesc(info, int(defs.size()) + 1, TMySQLFieldOptions());
        defs << ToFieldDef(desc);
        const Cell cell(c.value);
        values << DecodeValue(desc, cell.View(), c.value.isNull());
    }
    TClientDataSet table;
    // The definitions and the single record go into one data packet, which the client dataset
    // loads as its data.
    table.SetData(Variant::FromBytes(datapacket::Encode(defs, {datapacket::EncodeRecord(defs, values)})));
    ASSERT_EQ(table.RecordCount(), 1);
    for (const Column& c : columns) {
        SCOPED_TRACE(c.name);
        TField* field = table.FieldByName(QString::fromLatin1(c.name));
        // A field is null for a NULL cell and also for the zero date-time, the only row whose cell
        // is not null yet whose expected string is empty.
        EXPECT_EQ(field->IsNull(), c.value.isNull() || c.asString.isEmpty());
        EXPECT_EQ(field->AsString(), c.asString);
    }
}

TEST(MySQLFieldValue, TheFetchPathStoresWhatTheDecodedValuesStore)
{
    // Each column after a one-byte integer and a text, so that values sit
    // at odd places of the record.
    const TMySQLFieldDesc tiny = Desc(mtTiny, 4);
    const TMySQLFieldDesc text = Desc(mtVarString, 60);
    struct Column {
        const char* name;
        TMySQLFieldDesc desc;
        QByteArray cell; // null: NULL
    };
    // The rows cover cuts inside wide text, including one that would split a surrogate pair, an
    // ASCII run past eight bytes, empty and NULL cells, and the numeric, decimal, date and time
    // forms.
    const Column columns[] = {
        {"wide text", Desc(mtVarString, 60), U("name 123456 ไทย").toUtf8()},
        {"wide text cut", Desc(mtVarString, 9), U("กขคงจฉช").toUtf8()},
        {"wide text cut before a pair", Desc(mtVarString, 6), "a\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},
        {"long ascii", Desc(mtVarString, 300), QByteArray(200, 'v')},
        {"empty text", Desc(mtVarString, 60), ""},
        {"null text", Desc(mtVarString, 60), QByteArray()},
        {"wide memo", Desc(mtBlob, 196605), U("บันทึก and more").toUtf8()},
        {"bytes", Desc(mtBlob, 65535, BINARY_FLAG, {}, 63), QByteArray("\x00\xff\x80", 3)},
        {"8-bit text cut", Desc(mtString, 4, BINARY_FLAG, {.BinaryAsString = false}, 63), "abcdef"},
        {"tiny", Desc(mtTiny, 4), "-128"},
        {"long", Desc(mtLong, 11), "-2147483648"},
        {"long long", Desc(mtLongLong, 20), "9223372036854775807"},
        {"bit", Desc(mtBit, 8, 0, {}, 63), QByteArray("\x01\x02", 2)},
        {"double", Desc(mtDouble, 22), "-1.5e-3"},
        {"bcd", Desc(mtNewDecimal, 10, 0, {.EnableBCD = true}, 63, 2), "-12.345"},
        {"fmtbcd", Desc(mtNewDecimal, 22, 0, {.EnableFMTBCD = true}, 63, 6), "-0.000001"},
        {"date", Desc(mtDate, 10), "2024-02-29"},
        {"date-time", Desc(mtDateTime, 19), "2024-03-01 13:45:30"},
        {"zero date-time", Desc(mtDateTime, 19), "0000-00-00 00:00:00"},
        {"date-time fraction", Desc(mtDateTime, 26), "1800-01-01 06:00:00.250000"},
        {"timestamp digits", Desc(mtTimestamp, 14), "20240301134530"},
        {"time", Desc(mtTime, 10), "-838:59:59"},
    };
    // For each column, a dataset is opened and filled through AppendValue. The packet is then
    // built the other way, from DecodeValue and EncodeRecord with the same definitions, and the
    // bytes are compared.
    for (const Column& c : columns) {
        SCOPED_TRACE(c.name);
        AppendedRow fetched;
        fetched.descs = {tiny, text, c.desc};
        fetched.cells = {"7", U("ก").toUtf8(), c.cell};
        fetched.Open();
        const QList<TFieldDef> defs = Defs(fetched.descs);
        QList<StoredValue> values;
        for (qsizetype i = 0; i < fetched.descs.size(); ++i) {
            const Cell cell(fetched.cells[i]);
            values << DecodeValue(fetched.descs[i], cell.View(), fetched.cells[i].isNull());
        }
        // Defs gives the same names f1 to f3 that InternalOpen set, so both packets describe
        // identical fields.
        const QByteArray record = datapacket::EncodeRecord(defs, values);
        EXPECT_EQ(fetched.PacketBytes(), datapacket::Encode(defs, {QByteArrayView(record)}));
    }

    // A value either path refuses is refused by the other with the same words.
    struct Bad {
        TMySQLFieldDesc desc;
        QByteArray cell;
    };
    // One bad cell for each decoder: integer range, integer format, UTF-8, date format, float and
    // FMTBcd.
    for (const Bad& b : {Bad {Desc(mtTiny, 4), "128"}, Bad {Desc(mtLong, 11), "12a"},
             Bad {Desc(mtVarString, 60), "abcdefghij\xe0\x80\xaf"}, Bad {Desc(mtDateTime, 19), "2024-03-01T13:45:30"},
             Bad {Desc(mtDouble, 22), "1e"}, Bad {Desc(mtNewDecimal, 22, 0, {.EnableFMTBCD = true}, 63, 6), "1e5"}}) {
        SCOPED_TRACE(b.cell.constData());
        AppendedRow fetched;
        fetched.descs = {b.desc};
        fetched.cells = {b.cell};
        std::pair<std::string, QString> appendError;
        try {
            fetched.Open();
        } catch (const Exception& e) {
            appendError = {e.ClassName(), e.Message()};
        }
        // An empty class means Open did not throw, which fails here before the two errors are
        // compared.
        EXPECT_FALSE(appendError.first.empty());
        EXPECT_EQ(appendError, DecodeError(b.desc, b.cell));
    }
}
