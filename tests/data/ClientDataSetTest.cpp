/*
 * Tests TClientDataSet, an in-memory table, through its public calls. Fields are defined and rows
 * appended, edited, inserted and deleted as the state moves between browse, edit and insert.
 * IndexFieldNames keeps the rows sorted and lets FindKey search them, and errors carry the
 * object's name. Tables are saved, loaded and written back on Close. They can also be filled by a
 * data request through a TDataSetProvider over a scripted dataset. ConfigTable, AddConfigRow and
 * Rows build a three-column table of text and list its rows for comparison.
 */
#include "data/ClientDataSet.h"
#include "core/Exceptions.h"
#include "data/Provider.h"
#include "support/FileSizeLimit.h"
#include "support/Fixtures.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>

using namespace velkaro;
using velkaro::testing::FileSizeLimit;
using velkaro::testing::TempExeFolder;
using enum TFieldType;

namespace {

// Widths are in characters stored. The tests show longer text cut to 20 for Section and Key, and
// to 255 for Value.
QList<TFieldDef> ConfigDefs()
{
    return {{QStringLiteral("Section"), ftString, 20}, {QStringLiteral("Key"), ftString, 20},
        {QStringLiteral("Value"), ftString, 255}};
}

// Append, set, then Post. After Post the new row is the current one.
void AddConfigRow(TDataSet& t, const QString& section, const QString& key, const QString& value)
{
    t.Append();
    t.FieldByName(QStringLiteral("Section"))->SetAsString(section);
    t.FieldByName(QStringLiteral("Key"))->SetAsString(key);
    t.FieldByName(QStringLiteral("Value"))->SetAsString(value);
    t.Post();
}

// "Section/Key=Value" of every row, first to last; the cursor is put back.
QStringList Rows(TDataSet& t)
{
    // The cursor is restored only when RecNo was above 0; an empty table reports 0 and has no row
    // to go back to.
    const int at = t.RecNo();
    QStringList rows;
    for (t.First(); !t.Eof(); t.Next()) {
        rows.append(t.FieldByName(QStringLiteral("Section"))->AsString() + u'/'
            + t.FieldByName(QStringLiteral("Key"))->AsString() + u'='
            + t.FieldByName(QStringLiteral("Value"))->AsString());
    }
    if (at > 0)
        t.SetRecNo(at);
    return rows;
}

QString Current(const TDataSet& t)
{
    return t.FieldByName(QStringLiteral("Value"))->AsString();
}

// An empty index string gives a table that keeps rows in entry order. The object name "cdsTest"
// shows in error messages, and CreateDataSet opens the table empty with these fields.
std::unique_ptr<TClientDataSet> ConfigTable(const QString& index = QStringLiteral("Section;Key"))
{
    auto t = std::make_unique<TClientDataSet>();
    t->setObjectName(QStringLiteral("cdsTest"));
    t->FieldDefs() = ConfigDefs();
    t->SetIndexFieldNames(index);
    t->CreateDataSet();
    return t;
}

} // namespace

TEST(ClientDataSet, IndexOrdersByExactTextAndFindKeyFindsRows)
{
    auto t = ConfigTable();
    AddConfigRow(*t, QStringLiteral("b"), QStringLiteral("2"), QStringLiteral("b2"));
    AddConfigRow(*t, QStringLiteral("ClientVersion"), QStringLiteral("Velkaro"), QStringLiteral("1.0"));
    AddConfigRow(*t, QStringLiteral("B"), QStringLiteral("1"), QStringLiteral("B1"));
    AddConfigRow(*t, QStringLiteral("ก"), QStringLiteral("x"), QStringLiteral("thai"));
    AddConfigRow(*t, QStringLiteral("b"), QStringLiteral("1"), QStringLiteral("b1"));
    AddConfigRow(*t, QStringLiteral("caf\u00E9"), QStringLiteral("a\U0001F600"), QStringLiteral("latin"));
    AddConfigRow(*t, QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), QStringLiteral("k"), QStringLiteral("long"));
    // Order follows exact text: upper case before lower, ASCII before Thai. "ABCD…Z" is cut to its
    // first 20 letters. é and the emoji are stored as "?", one "?" for the emoji's surrogate pair,
    // because the code page lacks them.
    EXPECT_EQ(Rows(*t),
        (QStringList {"ABCDEFGHIJKLMNOPQRST/k=long", "B/1=B1", "ClientVersion/Velkaro=1.0", "b/1=b1", "b/2=b2",
            "caf?/a?=latin", "ก/x=thai"}));
    // Each posted row is current.
    EXPECT_EQ(t->RecNo(), 1);

    // A by-reference variant pointing at this string must be read through to its text as a key.
    QString byRefSection = QStringLiteral("ClientVersion");
    struct Case {
        const char* name;
        QList<Variant> key;
        bool found;
        QString value;
    };
    // Keys that are too long or hold characters the code page lacks match the stored form. A
    // number matches its text, and a single value matches on the leading index field alone.
    const Case cases[] = {
        {"exact", {QStringLiteral("ClientVersion"), QStringLiteral("Velkaro")}, true, QStringLiteral("1.0")},
        {"case counts", {QStringLiteral("clientversion"), QStringLiteral("Velkaro")}, false, {}},
        {"second field decides", {QStringLiteral("b"), QStringLiteral("2")}, true, QStringLiteral("b2")},
        {"thai", {QStringLiteral("ก"), QStringLiteral("x")}, true, QStringLiteral("thai")},
        {"leading index field only", {QStringLiteral("b")}, true, QStringLiteral("b1")},
        {"key cut to the width as stored", {QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), QStringLiteral("k")}, true,
            QStringLiteral("long")},
        // Characters the code page lacks were stored as its default character.
        {"characters the code page lacks", {QStringLiteral("caf\u00E9"), QStringLiteral("a\U0001F600")}, true,
            QStringLiteral("latin")},
        {"their default character", {QStringLiteral("caf?"), QStringLiteral("a?")}, true, QStringLiteral("latin")},
        {"a number as text", {QStringLiteral("b"), Variant(2)}, true, QStringLiteral("b2")},
        {"text by reference", {Variant::ByRef(varOleStr, &byRefSection), QStringLiteral("Velkaro")}, true,
            QStringLiteral("1.0")},
        {"missing", {QStringLiteral("b"), QStringLiteral("3")}, false, {}},
        {"past the end", {QStringLiteral("zzz"), QStringLiteral("1")}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Row 3 is ClientVersion/Velkaro with value "1.0", so after a miss Value must still read
        // "1.0".
        t->SetRecNo(3);
        EXPECT_EQ(t->FindKey(c.key), c.found);
        EXPECT_EQ(Current(*t), c.found ? c.value : QStringLiteral("1.0")); // a miss leaves the cursor
    }
    // Four key values for a two-field index raise EDatabaseError instead of being ignored.
    EXPECT_THROW(t->FindKey({Variant(QStringLiteral("a")), Variant(QStringLiteral("b")), Variant(QStringLiteral("c")),
                     Variant(QStringLiteral("d"))}),
        EDatabaseError);
}

TEST(ClientDataSet, EditInsertPostCancelDelete)
{
    struct Case {
        const char* name;
        std::function<void(TClientDataSet&)> steps;
        QStringList rows;
        QString current;
    };
    // Field names are Latin-1 and values UTF-8, so Thai text could be passed in.
    const auto set = [](TClientDataSet& t, const char* field, const char* text) {
        t.FieldByName(QString::fromLatin1(field))->SetAsString(QString::fromUtf8(text));
    };
    // Each case starts from rows added as c, a, b, which the index holds as a, b, c.
    const Case cases[] = {
        {"edit and post moves the row by the index",
            [&](TClientDataSet& t) {
                // Changing Section from a to d moves the row to the end on Post, and it stays
                // current with value "a".
                t.FindKey({QStringLiteral("a"), QStringLiteral("1")});
                t.Edit();
                set(t, "Section", "d");
                t.Post();
            },
            {"b/1=b", "c/1=c", "d/1=a"}, "a"},
        {"edit and cancel",
            [&](TClientDataSet& t) {
                t.Last();
                t.Edit();
                set(t, "Value", "zz");
                EXPECT_EQ(Current(t), "zz");
                // Cancel restores the value seen before Edit, even though the field read "zz"
                // meanwhile.
                t.Cancel();
            },
            {"a/1=a", "b/1=b", "c/1=c"}, "c"},
        {"insert is placed by the index",
            [&](TClientDataSet& t) {
                // The new row goes where the index puts "bb", between b and c, and is current
                // after Post.
                t.Insert();
                set(t, "Section", "bb");
                set(t, "Key", "1");
                set(t, "Value", "new");
                t.Post();
            },
            {"a/1=a", "b/1=b", "bb/1=new", "c/1=c"}, "new"},
        {"insert cancelled",
            [&](TClientDataSet& t) {
                t.Insert();
                set(t, "Value", "x");
                // A cancelled insert leaves the cursor on the row it was on, b.
                t.Cancel();
            },
            {"a/1=a", "b/1=b", "c/1=c"}, "b"},
        {"moving posts a changed row",
            [&](TClientDataSet& t) {
                t.First();
                t.Edit();
                set(t, "Value", "A");
                // Moving off a row with unposted changes posts them.
                t.Next();
            },
            {"a/1=A", "b/1=b", "c/1=c"}, "b"},
        {"moving drops an unchanged new row",
            [&](TClientDataSet& t) {
                t.Append();
                // A new row with no field set is dropped on moving, not posted as an empty row.
                t.First();
            },
            {"a/1=a", "b/1=b", "c/1=c"}, "a"},
        {"delete the middle row",
            [&](TClientDataSet& t) {
                t.SetRecNo(2);
                // After deleting the middle row, the row that followed it becomes current.
                t.Delete();
                EXPECT_EQ(Current(t), "c");
            },
            {"a/1=a", "c/1=c"}, "c"},
        {"delete the last row",
            [&](TClientDataSet& t) {
                t.Last();
                // Deleting the last row leaves Eof true, with the new last row, b, current.
                t.Delete();
                EXPECT_TRUE(t.Eof());
                EXPECT_EQ(Current(t), "b");
            },
            {"a/1=a", "b/1=b"}, "b"},
        {"delete while inserting drops the new row",
            [&](TClientDataSet& t) {
                t.Insert();
                set(t, "Value", "x");
                // Delete in insert state drops the new row and deletes none of the posted ones.
                t.Delete();
            },
            {"a/1=a", "b/1=b", "c/1=c"}, "b"},
        {"value longer than the width",
            [&](TClientDataSet& t) {
                t.First();
                t.Edit();
                // 300 characters are cut to the field's 255 on Post.
                t.FieldByName("Value")->SetAsString(QString(300, u'v'));
                t.Post();
            },
            {"a/1=" + QString(255, u'v'), "b/1=b", "c/1=c"}, QString(255, u'v')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = ConfigTable();
        for (const char* s : {"c", "a", "b"})
            AddConfigRow(*t, QString::fromLatin1(s), QStringLiteral("1"), QString::fromLatin1(s));
        c.steps(*t);
        // Every case must end back in browse state, whatever it did.
        EXPECT_EQ(t->State(), TDataSetState::dsBrowse);
        EXPECT_EQ(Current(*t), c.current);
        EXPECT_EQ(Rows(*t), c.rows);
    }
}

// Without an index, Insert places the row at the cursor, and FindKey has nothing to search by and
// raises.
TEST(ClientDataSet, WithoutIndexRowsKeepTheirPlace)
{
    auto t = ConfigTable(QString());
    AddConfigRow(*t, QStringLiteral("z"), QStringLiteral("1"), QStringLiteral("first"));
    AddConfigRow(*t, QStringLiteral("a"), QStringLiteral("1"), QStringLiteral("second"));
    t->First();
    t->Insert();
    EXPECT_EQ(t->RecNo(), 1);
    t->FieldByName(QStringLiteral("Value"))->SetAsString(QStringLiteral("inserted"));
    t->Post();
    // The inserted row has empty Section and Key, so it reads "/=inserted".
    EXPECT_EQ(Rows(*t), (QStringList {"/=inserted", "z/1=first", "a/1=second"}));
    EXPECT_THROW(t->FindKey({QStringLiteral("a")}), EDatabaseError);
    // Ordering later sorts the open table.
    t->SetIndexFieldNames(QStringLiteral("Section"));
    // The empty Section sorts before "a".
    EXPECT_EQ(Rows(*t), (QStringList {"/=inserted", "a/1=second", "z/1=first"}));
}

// Each message is "<name>: " followed by the text when the object has a name, and the bare text
// when it has none.
TEST(ClientDataSet, ErrorsCarryTheTableName)
{
    TClientDataSet named;
    named.setObjectName(QStringLiteral("cdsConfig"));
    TClientDataSet unnamed;
    const QString closed = QStringLiteral("Cannot perform this operation on a closed dataset");
    struct Case {
        const char* name;
        std::function<void()> call;
        QString message;
    };
    const Case cases[] = {
        {"FindKey on closed", [&] { named.FindKey({QStringLiteral("a")}); }, "cdsConfig: " + closed},
        {"First on closed", [&] { named.First(); }, "cdsConfig: " + closed},
        {"Edit on closed", [&] { named.Edit(); }, "cdsConfig: " + closed},
        {"SaveToFile on closed", [&] { named.SaveToFile(QStringLiteral("/tmp/x.cds")); }, "cdsConfig: " + closed},
        {"unnamed closed", [&] { unnamed.Next(); }, closed},
        {"field not found", [&] { named.FieldByName(QStringLiteral("Version")); },
            QStringLiteral("cdsConfig: Field 'Version' not found")},
        {"unnamed field not found", [&] { unnamed.FieldByName(QStringLiteral("Version")); },
            QStringLiteral("Field 'Version' not found")},
        {"open without fields or source", [&] { named.Open(); },
            QStringLiteral("cdsConfig: Missing data provider or data packet")},
    };
    // Only EDatabaseError is caught, so an error of another type fails the case as an uncaught
    // exception.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

// An open table with no rows: fields read empty and null, Bof and Eof are both true, and RecNo is
// 0.
TEST(ClientDataSet, FieldsOfARowlessTableReadEmpty)
{
    auto t = ConfigTable();
    const TField* value = t->FieldByName(QStringLiteral("Value"));
    EXPECT_EQ(value->AsString(), QString());
    EXPECT_TRUE(value->Value().IsNull());
    EXPECT_TRUE(t->Eof());
    EXPECT_TRUE(t->Bof());
    EXPECT_EQ(t->RecNo(), 0);
    EXPECT_THROW(t->Delete(), EDatabaseError);
    // Writing needs edit or insert state.
    try {
        t->FieldByName(QStringLiteral("Value"))->SetAsString(QStringLiteral("x"));
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("cdsTest: Dataset not in edit or insert mode"));
    }
    // Edit on an empty table starts a new row.
    t->Edit();
    // Edit on an empty table goes to insert state, not edit.
    EXPECT_EQ(t->State(), TDataSetState::dsInsert);
}

// A read-only field refuses writes until cleared, and a required field blocks Post until it has a
// value.
TEST(ClientDataSet, ReadOnlyAndRequiredFields)
{
    TClientDataSet t;
    // The fourth member, true, makes Id required.
    t.FieldDefs() = {{QStringLiteral("Id"), ftInteger, 0, true}, {QStringLiteral("Name"), ftWideString, 10}};
    t.CreateDataSet();
    t.FieldByName(QStringLiteral("Name"))->SetReadOnly(true);
    t.Append();
    EXPECT_THROW(t.FieldByName(QStringLiteral("Name"))->SetAsString(QStringLiteral("x")), EDatabaseError);
    t.FieldByName(QStringLiteral("Name"))->SetReadOnly(false);
    t.FieldByName(QStringLiteral("Name"))->SetAsString(QStringLiteral("x"));
    try {
        t.Post();
        ADD_FAILURE() << "posted without the required field";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Field 'Id' must have a value"));
    }
    // The failed Post leaves the row in insert state, so it can be completed and posted again.
    EXPECT_EQ(t.State(), TDataSetState::dsInsert);
    // Text is accepted for the integer field.
    t.FieldByName(QStringLiteral("Id"))->SetAsString(QStringLiteral("5"));
    t.Post();
    EXPECT_EQ(t.RecordCount(), 1);
}

// Saving and loading keeps field definitions, rows and the index order, and resolves a relative
// file name.
TEST(ClientDataSet, FileRoundTripKeepsDefinitionsRowsAndOrder)
{
    TempExeFolder folder;
    auto t = ConfigTable();
    AddConfigRow(*t, QStringLiteral("ClientVersion"), QStringLiteral("Velkaro"), QStringLiteral("เวอร์ชั่น 2"));
    AddConfigRow(*t, QStringLiteral("A"), QStringLiteral("k"), QString());
    t->Edit(); // unfinished edits are posted by SaveToFile
    t->FieldByName(QStringLiteral("Value"))->SetAsString(QStringLiteral("edited"));
    t->SaveToFile(folder.File(QStringLiteral("t.cds")));
    // SaveToFile leaves the table open.
    EXPECT_TRUE(t->Active());

    TClientDataSet loaded;
    // These definitions are replaced by the file's; the index set before loading still sorts the
    // loaded rows.
    loaded.FieldDefs() = {{QStringLiteral("Other"), ftInteger}};
    loaded.SetIndexFieldNames(QStringLiteral("Section;Key"));
    loaded.LoadFromFile(folder.File(QStringLiteral("t.cds")));
    EXPECT_EQ(loaded.FieldDefs(), ConfigDefs());
    // After a load the first row is current.
    EXPECT_EQ(loaded.RecNo(), 1);
    EXPECT_EQ(Rows(loaded), (QStringList {"A/k=edited", "ClientVersion/Velkaro=เวอร์ชั่น 2"}));

    // A relative name is taken from the executable's folder.
    TClientDataSet relative;
    relative.LoadFromFile(QStringLiteral("t.cds"));
    EXPECT_EQ(relative.RecordCount(), 2);
}

// Each of three failures gives its own message, and in each case the table stays closed.
TEST(ClientDataSet, UnreadableFilesLeaveTheTableClosed)
{
    TempExeFolder folder;
    // Six bytes that start like a table file but end inside its header.
    folder.Write(QStringLiteral("junk.cds"), QByteArray("VKDS\x01\x00", 6));
    QDir(folder.Path()).mkdir(QStringLiteral("dir.cds"));
    struct Case {
        const char* name;
        QString file;
        QString message;
    };
    const QString missing = folder.File(QStringLiteral("missing.cds"));
    const QString junk = folder.File(QStringLiteral("junk.cds"));
    const QString dir = folder.File(QStringLiteral("dir.cds"));
    const Case cases[] = {
        {"missing", missing, "Cannot open file \"" + missing + "\". No such file or directory"},
        {"directory", dir, "Cannot open file \"" + dir + "\". Is a directory"},
        {"truncated", junk, "Invalid table file \"" + junk + "\": the data ends inside the header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = ConfigTable();
        try {
            t->LoadFromFile(c.file);
            ADD_FAILURE() << "loaded";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
        EXPECT_FALSE(t->Active());
    }
}

// Close writes back to FileName only when rows changed since the last read or save, or when the
// file is gone.
TEST(ClientDataSet, ClosingWritesTheFileWhenRowsChangedOrItIsMissing)
{
    TempExeFolder folder;
    const QString name = QStringLiteral("Config.cds");
    {
        // One saved row. Its bytes are put back before each case, so every case starts from the
        // same file.
        auto seed = ConfigTable();
        AddConfigRow(*seed, QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("v1"));
        seed->SaveToFile(folder.File(name));
    }
    const QByteArray original = folder.Read(name);
    // Written over the file before Close in cases that expect no write; finding it intact proves
    // Close left the file alone.
    const QByteArray marker = QByteArray("not written over");

    struct Case {
        const char* name;
        bool removeFirst;
        std::function<void(TClientDataSet&)> change;
        bool written;
    };
    const Case cases[] = {
        {"unchanged: left alone", false, [](TClientDataSet&) {}, false},
        {"changed: written", false,
            [](TClientDataSet& t) {
                t.Edit();
                t.FieldByName("Value")->SetAsString("v2");
                t.Post();
            },
            true},
        {"deleted row: written", false, [](TClientDataSet& t) { t.Delete(); }, true},
        {"changed then saved there: not again", false,
            [&](TClientDataSet& t) {
                t.Delete();
                // Saving after the delete counts as writing the change, so Close has nothing left
                // to write.
                t.SaveToFile(folder.File(name));
                folder.Write(name, marker);
            },
            false},
        {"file gone: written", true, [](TClientDataSet&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.Write(name, original);
        TClientDataSet t;
        // A relative name, read from the executable's folder.
        t.SetFileName(name);
        t.SetIndexFieldNames(QStringLiteral("Section;Key"));
        t.Open(); // reads the file of that name
        ASSERT_EQ(t.RecordCount(), 1);
        c.change(t);
        // The rows are taken before Close, to be compared with what Close wrote.
        const QStringList rows = Rows(t);
        if (c.removeFirst)
            QFile::remove(folder.File(name));
        else if (!c.written)
            folder.Write(name, marker);
        t.Close();
        if (!c.written) {
            EXPECT_EQ(folder.Read(name), marker);
            continue;
        }
        // Reloading the written file must give the same rows in the same order.
        TClientDataSet check;
        check.LoadFromFile(folder.File(name));
        EXPECT_EQ(Rows(check), rows);
    }
}

// A save that fails part-way leaves the old file byte for byte and no other file beside it.
TEST(ClientDataSet, FailedSavesLeaveThePreviousFileWhole)
{
    TempExeFolder folder;
    auto t = ConfigTable();
    AddConfigRow(*t, QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("old"));
    const QString path = folder.File(QStringLiteral("Config.cds"));
    t->SaveToFile(path);
    const QByteArray before = folder.Read(QStringLiteral("Config.cds"));
    // 2000 rows of 200-character values are far beyond 4096 bytes, so the write must fail
    // part-way.
    for (int i = 0; i < 2000; ++i)
        AddConfigRow(*t, QStringLiteral("S%1").arg(i), QStringLiteral("K"), QString(200, u'x'));

    {
        // A disk that takes 4096 bytes: the write fails part-way.
        const FileSizeLimit fullDisk(4096);
        ASSERT_TRUE(fullDisk.Active());
        try {
            t->SaveToFile(path);
            ADD_FAILURE() << "saved past the size limit";
        } catch (const EFCreateError& e) {
            // The message names the target path, followed by the system's reason.
            EXPECT_TRUE(e.Message().startsWith("Cannot create file \"" + path + "\". ")) << e.what();
        }
    }
    EXPECT_EQ(folder.Read(QStringLiteral("Config.cds")), before);
    EXPECT_EQ(QDir(folder.Path()).entryList(QDir::Files), QStringList {"Config.cds"}); // no temporary left behind

    // A name that is a folder cannot be written either.
    QDir(folder.Path()).mkdir(QStringLiteral("sub"));
    try {
        t->SaveToFile(folder.File(QStringLiteral("sub")));
        ADD_FAILURE() << "saved over a folder";
    } catch (const EFCreateError& e) {
        EXPECT_EQ(e.Message(), "Cannot create file \"" + folder.File(QStringLiteral("sub")) + "\". Is a directory");
    }
    // Failed saves leave the table open.
    EXPECT_TRUE(t->Active());
}

namespace {

// A dataset that fills itself as a query does and counts its resets.
class ScriptedQuery : public TDataSet {
public:
    using TDataSet::TDataSet;
    // Each inner list is one row, in field order Version, Build.
    QList<QList<Variant>> rows;
    // Counts InternalOpen calls, the test's own Open included.
    int opens = 0;
    int resets = 0;
    // The reset closes and reopens, so the rows are read again from rows. The test clears rows to
    // see when a reset happened.
    void ProviderReset() override
    {
        ++resets;
        Close();
        Open();
    }

protected:
    // Runs on every open: it sets the two fields, then adds one row per entry of rows.
    void InternalOpen() override
    {
        ++opens;
        FieldDefs() = {{QStringLiteral("Version"), ftWideString, 20}, {QStringLiteral("Build"), ftLargeint}};
        for (const QList<Variant>& r : rows)
            AddRow(r);
    }
};

} // namespace

TEST(ClientDataSet, DataRequestThroughAProvider)
{
    // The QObject parent owns the query, provider and client and deletes them at the end of the
    // test.
    QObject window;
    auto* query = new ScriptedQuery(&window);
    query->rows = {{QStringLiteral("1.2"), Variant::FromInt64(12)}, {QStringLiteral("1.3"), Variant::Null()}};
    auto* provider = new TDataSetProvider(&window);
    provider->SetName(QStringLiteral("dspAnyPropose"));
    provider->SetDataSet(query);
    provider->SetOptions(poAllowCommandText | poUseQuoteChar);
    auto* client = new TClientDataSet(&window);
    client->SetName(QStringLiteral("cdsAnyPropose"));
    // The client names its provider by the name set with SetName above.
    client->SetProviderName(QStringLiteral("dspAnyPropose"));

    // Without a handler the provider answers all rows of its dataset.
    query->Open();
    // The query is left on its last row, to show the answer still starts from the first.
    query->Last();
    client->SetData(client->DataRequest(QStringLiteral("Select * From tbVersionControl")));
    EXPECT_EQ(client->RecordCount(), 2);
    EXPECT_EQ(client->FieldByName(QStringLiteral("Version"))->AsString(), QStringLiteral("1.2"));
    EXPECT_EQ(query->resets, 1);
    // Two opens: the test's own and the one inside the single reset.
    EXPECT_EQ(query->opens, 2);

    // A handler sees the input; what it raises comes back unchanged.
    QString seen;
    // The handler's return value is what the client receives. sender->Data() packages the query as
    // it stands at that moment.
    provider->OnDataRequest = [&](TDataSetProvider* sender, const Variant& input) {
        EXPECT_EQ(sender, provider);
        seen = input.ToString();
        if (seen == QStringLiteral("fail"))
            throw EDatabaseError(QStringLiteral("#42000You have an error in your SQL syntax"));
        // Clearing rows here shows whether Data ran before or after any reset.
        query->rows.clear();
        return sender->Data();
    };
    client->SetData(client->DataRequest(QStringLiteral("Select 1")));
    EXPECT_EQ(seen, QStringLiteral("Select 1"));
    EXPECT_EQ(client->RecordCount(), 2); // the open result, packaged before the reset emptied it
    query->Close();
    client->SetData(client->DataRequest(QStringLiteral("Select 2")));
    // With the query closed and rows cleared, the answer has no rows, yet the client still has its
    // fields, which read empty.
    EXPECT_EQ(client->RecordCount(), 0);
    EXPECT_EQ(client->FieldByName(QStringLiteral("Version"))->AsString(), QString());
    try {
        client->DataRequest(QStringLiteral("fail"));
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
        // The handler's exception reaches the caller with its message unchanged, with no name
        // added.
        EXPECT_EQ(e.Message(), QStringLiteral("#42000You have an error in your SQL syntax"));
    }

    client->SetProviderName(QStringLiteral("dspMissing"));
    try {
        client->DataRequest(QStringLiteral("Select 1"));
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("cdsAnyPropose: Provider 'dspMissing' not found"));
    }
}

TEST(ClientDataSet, FindKeyFindsTheFirstOfEqualRowsBeforeAndAfterChanges)
{
    // The index as the leading fields in order, with a float among them or
    // without (whose keys the lookup table compares as runs of bytes), and
    // in another order.
    for (const QList<int>& index : {QList<int> {0, 1, 2}, QList<int> {0, 1}, QList<int> {2, 0, 1}}) {
        // Keys from small sets, so rows share keys; nulls and -0 among them.
        TClientDataSet t;
        // Row numbers each row in the order added, so the test can tell which of several equal
        // rows FindKey chose.
        t.FieldDefs() = {{QStringLiteral("S"), ftString, 20}, {QStringLiteral("N"), ftInteger},
            {QStringLiteral("F"), ftFloat}, {QStringLiteral("Row"), ftInteger}};
        const QStringList names {"S", "N", "F"};
        QStringList indexNames;
        for (int f : index)
            indexNames.append(names[f]);
        SCOPED_TRACE(indexNames.join(u';').toStdString());
        t.SetIndexFieldNames(indexNames.join(u';'));
        t.CreateDataSet();
        const QStringList sections {"", "a", "B", "ก"};
        // Keys come from small sets so that many rows share them. S is null when i % 11 is 0, N
        // when i % 7 is 0, and F cycles -0.0, 0.0, 1.5 by i % 3. For example, i = 22 gives S null,
        // N 2, F 0.0.
        const auto valueOf = [&](int field, int i) {
            if (field == 0)
                return i % 11 == 0 ? Variant::Null() : Variant(sections[i % sections.size()]);
            if (field == 1)
                return i % 7 == 0 ? Variant::Null() : Variant(i % 5);
            return Variant(i % 3 == 0 ? -0.0 : (i % 3 == 1 ? 0.0 : 1.5));
        };
        int next = 0;
        // Each added row gets the next Row number, in order of adding.
        const auto add = [&](int i) {
            t.Append();
            for (int f = 0; f < 3; ++f)
                t.Fields(f)->SetValue(valueOf(f, i));
            t.Fields(3)->SetValue(next++);
            t.Post();
        };
        // 7919 shares no factor with 1000, so i * 7919 % 1000 gives 300 different values for i
        // from 0 to 299.
        for (int i = 0; i < 300; ++i)
            add(i * 7919 % 1000);

        // The row a scan in index order finds first, or -1.
        const auto scan = [&](const QList<Variant>& key) {
            // Walks the rows in index order and returns the first match. Null matches only null; F
            // is compared as a double, so -0 and 0 are one key.
            for (int row = 1; row <= t.RecordCount(); ++row) {
                t.SetRecNo(row);
                bool equal = true;
                for (int k = 0; k < key.size(); ++k) {
                    const Variant v = t.Fields(index[k])->Value();
                    if (v.IsNull() || key[k].IsNull())
                        equal = equal && v.IsNull() == key[k].IsNull();
                    else if (index[k] == 2)
                        equal = equal && v.ToDouble() == key[k].ToDouble(); // -0 and 0 are one key
                    else
                        equal = equal && v == key[k];
                }
                if (equal)
                    return t.FieldByName(QStringLiteral("Row"))->AsInteger();
            }
            return qint64(-1);
        };
        // The key follows the index order. F is taken from k + i % 2, so in half the lookups its
        // part comes from a different i. For i = 1, S and N come from 31 and F from 32, which
        // gives keys that may match no row.
        const auto check = [&](int rounds) {
            for (int i = 0; i < rounds; ++i) {
                const int k = i * 31 % 1000;
                QList<Variant> key;
                for (int f : index)
                    key.append(valueOf(f, f == 2 ? k + i % 2 : k));
                SCOPED_TRACE(i);
                const qint64 expected = scan(key);
                t.First();
                // FindKey must agree with the scan on whether the key exists and on which of the
                // equal rows comes first.
                ASSERT_EQ(t.FindKey(key), expected >= 0);
                if (expected >= 0) {
                    EXPECT_EQ(t.FieldByName(QStringLiteral("Row"))->AsInteger(), expected);
                }
            }
        };
        // 80 lookups on the rows as first added, before any change.
        check(80);
        // Each change is seen by lookups that come after it (enough of them
        // to go through the lookup table again).
        for (int i = 0; i < 10; ++i) {
            add(i * 13);
            check(12);
            t.SetRecNo(1 + i * 5 % t.RecordCount());
            t.Edit();
            // Only N changes here, which can move the row within the index.
            t.Fields(1)->SetValue(i % 4 == 0 ? Variant::Null() : Variant(i % 5));
            t.Post();
            check(12);
            t.SetRecNo(1 + i * 7 % t.RecordCount());
            t.Delete();
            check(12);
        }
    }
}
