/*
 * Checks the option lists that turn "Name=Value" lines into numbered property calls. Import
 * collects every call that TOptionsList::ImportOptions makes through its callback into a vector of
 * id and Variant pairs, so each test can compare the ids, the values and their order. An import
 * with no lines still produces one call per option, carrying its default, in the list's order. The
 * tests cover the connection list and the dataset list, the class names each list applies to, how
 * prefixes, case and trimming are handled, which line wins, the EDatabaseError message for a value
 * that does not fit, and the provider calls that put CheckPrecision first.
 */
#include "mysql/components/MySQLOptions.h"
#include "mysql/components/MySQLUniProvider.h"

#include "core/Exceptions.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

using namespace velkaro;

namespace {

// Default class name for Import. The connection list makes calls only for this class, and an
// import under another class name makes none.
const QString Connection = QString::fromLatin1(MySQLConnectionClass);

// The SetProp calls an import makes, in order.
std::vector<std::pair<int, Variant>> Import(
    const TOptionsList& list, const QStringList& lines, const QString& className = Connection)
{
    // The callback appends to this vector in call order, so a test can check both which ids were
    // set and the order they were set in.
    std::vector<std::pair<int, Variant>> calls;
    list.ImportOptions(lines, className, [&](int id, const Variant& v) { calls.emplace_back(id, v); });
    return calls;
}

// Returns the value of the first call with the id, which is how the first-line-wins cases are
// read. When the id never appears, it records a non-fatal failure and returns an empty Variant, so
// the caller's comparison fails as well.
Variant ValueOf(const std::vector<std::pair<int, Variant>>& calls, int id)
{
    for (const auto& [callId, value] : calls) {
        if (callId == id)
            return value;
    }
    ADD_FAILURE() << "no SetProp for " << id;
    return Variant();
}

// Returns the message of the EDatabaseError that the import throws, or an empty string when the
// import succeeds. Any other exception escapes and fails the test.
QString ImportError(const QStringList& lines)
{
    try {
        Import(MySQLConnectionOptions(), lines);
    } catch (const EDatabaseError& e) {
        return e.Message();
    }
    return QString();
}

} // namespace

TEST(Options, TheConnectionOptionsInListOrderWithTheirDefaults)
{
    struct Expected {
        const char* name;
        int id;
        Variant value;
    };
    const QString empty;
    // Each row gives an option's name, the property id its call uses and the default sent when no
    // line names it. The rows follow the list's order.
    const Expected expected[] = {
        {"ConnectionTimeout", 1001, Variant(15)},
        {"Charset", 1009, Variant(empty)},
        {"UseUnicode", 1018, Variant(false)},
        {"OptimizedBigint", 1033, Variant(false)},
        {"NullForZeroDateValue", 1041, Variant(false)},
        {"Compress", 1007, Variant(false)},
        {"Protocol", 1011, Variant(0)},
        {"Embedded", 1030, Variant(false)},
        {"Direct", 1031, Variant(true)},
        {"EmbeddedParams", 1019, Variant(empty)},
        {"SSLChipherList", 1020, Variant(empty)},
        {"SSLCACert", 1021, Variant(empty)},
        {"SSLKey", 1022, Variant(empty)},
        {"SSLCert", 1023, Variant(empty)},
        {"HttpUrl", 57, Variant(empty)},
        {"HttpUsername", 58, Variant(empty)},
        {"HttpPassword", 59, Variant(empty)},
        {"ProxyHostname", 60, Variant(empty)},
        {"ProxyPort", 61, Variant(0)},
        {"ProxyUsername", 62, Variant(empty)},
        {"ProxyPassword", 63, Variant(empty)},
    };
    const TOptionsList& list = MySQLConnectionOptions();
    EXPECT_EQ(list.Prefix(), QStringLiteral("MySQL"));
    // Asserted rather than expected, so the loop below never indexes past the list.
    ASSERT_EQ(list.Options().size(), std::size(expected));
    // With no lines, every option still produces exactly one call, carrying its default.
    const auto calls = Import(list, {});
    ASSERT_EQ(calls.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(list.Options()[i]->Name(), QString::fromLatin1(expected[i].name));
        EXPECT_EQ(calls[i].first, expected[i].id);
        // The type is checked on its own, so a default is pinned to its Variant type and not only
        // to whatever equality between Variants accepts.
        EXPECT_EQ(calls[i].second.VType(), expected[i].value.VType());
        EXPECT_EQ(calls[i].second, expected[i].value);
    }
    // Not for other classes.
    EXPECT_TRUE(Import(list, {QStringLiteral("UseUnicode=True")}, QStringLiteral("TMySQLRecordset")).empty());
}

TEST(Options, TheDataSetOptionsWithTheirDefaults)
{
    const TOptionsList& list = MySQLDataSetOptions();
    EXPECT_EQ(list.Prefix(), QStringLiteral("MySQL"));
    // Under the recordset class, every option in the dataset list produces a call.
    const auto calls = Import(list, {}, QString::fromLatin1(MySQLRecordsetClass));
    const std::vector<std::pair<int, Variant>> expected = {
        {prop::FetchAll, Variant(true)},
        {prop::CommandTimeout, Variant(0)},
        {prop::FieldsAsString, Variant(false)},
        {prop::NullForZeroDate, Variant(true)},
        {prop::CheckRowVersion, Variant(false)},
        {prop::EnableBoolean, Variant(true)},
        {prop::CreateConnection, Variant(true)},
        {prop::BinaryAsString, Variant(true)},
    };
    EXPECT_EQ(calls, expected);
    QStringList names;
    for (const auto& option : list.Options())
        names << option->Name();
    // The names are joined so the list's order is checked in one readable comparison.
    EXPECT_EQ(names.join(u','),
        QStringLiteral(
            "FetchAll,CommandTimeout,FieldsAsString,NullForZeroDate,CheckRowVersion,EnableBoolean,CreateConnection,"
            "BinaryAsString"));
    // The command takes only its timeout.
    const auto command = Import(list, {QStringLiteral("CommandTimeout=30"), QStringLiteral("FetchAll=False")},
        QString::fromLatin1(MySQLCommandClass));
    // Under the command class only CommandTimeout is set, taken from its line. The FetchAll line
    // is ignored, and no defaults are sent for the other options.
    EXPECT_EQ(command, (std::vector<std::pair<int, Variant>> {{prop::CommandTimeout, Variant(30)}}));
}

TEST(Options, SpecificOptionLines)
{
    struct Case {
        const char* name;
        QStringList lines;
        bool useUnicode;
    };
    // UseUnicode defaults to false, so an expected false means the line was passed over. The
    // exception is first-line-wins, where the first line itself sets False and the later prefixed
    // line is ignored.
    const Case cases[] = {
        {"with the prefix", {QStringLiteral("MySQL.UseUnicode=True")}, true},
        {"without a prefix", {QStringLiteral("UseUnicode=True")}, true},
        {"lower case", {QStringLiteral("mysql.useunicode=true")}, true},
        {"value trimmed", {QStringLiteral("UseUnicode=  TRUE ")}, true},
        {"another prefix", {QStringLiteral("Other.UseUnicode=True")}, false},
        {"empty prefix", {QStringLiteral(".UseUnicode=True")}, false},
        {"name not trimmed", {QStringLiteral("UseUnicode =True")}, false},
        {"no equals sign", {QStringLiteral("UseUnicode")}, false},
        {"first line wins", {QStringLiteral("UseUnicode=False"), QStringLiteral("MySQL.UseUnicode=True")}, false},
        {"first matching line wins", {QStringLiteral("Other.UseUnicode=False"), QStringLiteral("UseUnicode=True")},
            true},
        {"a dot after the equals sign", {QStringLiteral("UseUnicode=True"), QStringLiteral("Charset=a.b")}, true},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ValueOf(Import(MySQLConnectionOptions(), c.lines), prop::UseUnicode), Variant(c.useUnicode));
    }
    // The prefix ends at the first "." only when it comes before the "=".
    auto calls = Import(MySQLConnectionOptions(), {QStringLiteral("Charset=latin1.x"), QStringLiteral("a=b.c")});
    EXPECT_EQ(ValueOf(calls, prop::Charset), Variant(QStringLiteral("latin1.x")));
    // Values are trimmed, so " 30 " becomes 30. The name mptcp maps to the mpTCP enumerator, sent
    // as an int, and ProxyPort accepts a negative number.
    calls = Import(MySQLConnectionOptions(),
        {QStringLiteral("MySQL.ConnectionTimeout= 30 "), QStringLiteral("Protocol=mptcp"),
            QStringLiteral("MySQL.ProxyPort=-1")});
    EXPECT_EQ(ValueOf(calls, prop::ConnectionTimeout), Variant(30));
    EXPECT_EQ(ValueOf(calls, prop::Protocol), Variant(int(mpTCP)));
    EXPECT_EQ(ValueOf(calls, prop::ProxyPort), Variant(-1));
}

TEST(Options, ValuesThatDoNotFitTheirOption)
{
    struct Case {
        QString line;
        const char* message;
    };
    // Each message reads "Invalid value: ", then the raw value, then " for option " and the name,
    // so an empty value leaves two spaces. Booleans refuse 1 and yes, integers refuse a unit
    // suffix and a number as large as 99999999999, and Protocol refuses a name it does not know.
    const Case cases[] = {
        {QStringLiteral("MySQL.UseUnicode=yes"), "Invalid value: yes for option UseUnicode"},
        {QStringLiteral("UseUnicode="), "Invalid value:  for option UseUnicode"},
        {QStringLiteral("UseUnicode=1"), "Invalid value: 1 for option UseUnicode"},
        {QStringLiteral("ConnectionTimeout=15s"), "Invalid value: 15s for option ConnectionTimeout"},
        {QStringLiteral("ConnectionTimeout=99999999999"), "Invalid value: 99999999999 for option ConnectionTimeout"},
        {QStringLiteral("ConnectionTimeout="), "Invalid value:  for option ConnectionTimeout"},
        {QStringLiteral("Protocol=tcp"), "Invalid value: tcp for option Protocol"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ImportError({c.line}), QString::fromLatin1(c.message));
    }
    // A line for an option that is not in the list is no error.
    EXPECT_EQ(ImportError({QStringLiteral("Unknown=whatever")}), QString());
}

TEST(Options, TheMySQLProviderSetsCheckPrecisionFirst)
{
    // The provider sends CheckPrecision=true before the list's calls. The connection import
    // therefore makes one call more than the list has options, and ConnectionTimeout, the list's
    // first option, comes second.
    const TMySQLUniProvider provider;
    std::vector<std::pair<int, Variant>> calls;
    const auto record = [&](int id, const Variant& v) { calls.emplace_back(id, v); };
    provider.SetConnectionProps(Connection, {QStringLiteral("MySQL.UseUnicode=True")}, record);
    ASSERT_EQ(calls.size(), 1 + MySQLConnectionOptions().Options().size());
    EXPECT_EQ(calls[0], std::make_pair(prop::CheckPrecision, Variant(true)));
    EXPECT_EQ(calls[1], std::make_pair(prop::ConnectionTimeout, Variant(15)));
    EXPECT_EQ(ValueOf(calls, prop::UseUnicode), Variant(true));

    calls.clear();
    // Dataset properties get no extra call: the count equals the list's option count, and FetchAll
    // still comes first.
    provider.SetDataSetProps(QString::fromLatin1(MySQLRecordsetClass), {}, record);
    EXPECT_EQ(calls.size(), MySQLDataSetOptions().Options().size());
    EXPECT_EQ(calls[0], std::make_pair(prop::FetchAll, Variant(true)));
}
