/*
 * Tests the configuration manager against a Config.cds table in a temporary executable folder.
 * WriteConfig writes the file as the editor does, and FileRows reads it back with a separate
 * dataset, so checks see what is on disk rather than what cdsConfig holds. The ConfigStore fixture
 * initializes the library for each test, names cdsConfig, gives it an index on Section and Key,
 * and records message boxes instead of showing them. The tests cover loading, getting and setting
 * values, a missing or unreadable file, paths that are not regular files, and a save refused by a
 * size limit.
 */
#include "config/libConfigManager.h"
#include "core/Exceptions.h"
#include "platform/MessageDisplay.h"
#include "support/FileSizeLimit.h"
#include "support/Fixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace velkaro;
using velkaro::platform::MessageButtons;
using velkaro::platform::MessageIcon;
using velkaro::platform::RecordingMessageDisplay;
using velkaro::platform::ScopedMessageDisplay;
using velkaro::testing::FileSizeLimit;
using velkaro::testing::TempExeFolder;

namespace {

struct Row {
    QString section;
    QString key;
    QString value;
};

// Writes Config.cds as the configuration editor does: declared fields, no index.
void WriteConfig(const QList<Row>& rows)
{
    TClientDataSet editor;
    // Value is 255 characters wide, which is why a 300-character value keeps only its first 255.
    // Without an index, rows are saved in the order they were appended.
    editor.FieldDefs() = {{QStringLiteral("Section"), TFieldType::ftString, 20},
        {QStringLiteral("Key"), TFieldType::ftString, 20}, {QStringLiteral("Value"), TFieldType::ftString, 255}};
    editor.CreateDataSet();
    for (const Row& r : rows) {
        editor.Append();
        editor.FieldByName(QStringLiteral("Section"))->SetAsString(r.section);
        editor.FieldByName(QStringLiteral("Key"))->SetAsString(r.key);
        editor.FieldByName(QStringLiteral("Value"))->SetAsString(r.value);
        editor.Post();
    }
    editor.SaveToFile(TObjConfigManager::ConfigFilePath());
}

// The rows of Config.cds as another program reads them.
QStringList FileRows()
{
    TClientDataSet reader;
    reader.LoadFromFile(TObjConfigManager::ConfigFilePath());
    QStringList rows;
    // Fields are read by position and shown as Section/Key=Value, in file order.
    for (reader.First(); !reader.Eof(); reader.Next())
        rows.append(
            reader.Fields(0)->AsString() + u'/' + reader.Fields(1)->AsString() + u'=' + reader.Fields(2)->AsString());
    return rows;
}

// cdsConfig as the update client's window declares it.
class ConfigStore : public ::testing::Test {
protected:
    // shown_ is declared before messages_, so it exists before messages_ is built from it. The
    // library is initialized and finalized once per test.
    ConfigStore()
        : messages_(shown_)
    {
        InitializeLibConfigManager();
        cdsConfig.setObjectName(QStringLiteral("cdsConfig"));
        cdsConfig.SetFileName(QStringLiteral("Config.cds"));
        // The index makes the loaded table run in Section, then Key order rather than file order.
        cdsConfig.SetIndexFieldNames(QStringLiteral("Section;Key"));
    }
    ~ConfigStore() override { FinalizeLibConfigManager(); }

    TempExeFolder folder;
    RecordingMessageDisplay shown_;
    ScopedMessageDisplay messages_;
    TClientDataSet cdsConfig;
};

// The rows are written out of index order, so a test can tell file order from index order.
const QList<Row> Seed = {{"Zeta", "a", "z"}, {"ClientVersion", "Velkaro", "1.0.7"}, {"ClientVersion", "Other", "x"}};

} // namespace

TEST_F(ConfigStore, LoadConfigurationOpensTheFileInIndexOrder)
{
    WriteConfig(Seed);
    EXPECT_EQ(TObjConfigManager::ConfigFilePath(), folder.File(QStringLiteral("Config.cds")));
    EXPECT_TRUE(ObjConfigManager->LoadConfiguration(&cdsConfig));
    EXPECT_TRUE(cdsConfig.Active());
    // In index order the first row is ClientVersion/Other, because Other sorts before Velkaro; the
    // last row is the Zeta section.
    EXPECT_EQ(cdsConfig.FieldByName(QStringLiteral("Key"))->AsString(), QStringLiteral("Other"));
    cdsConfig.Last();
    EXPECT_EQ(cdsConfig.FieldByName(QStringLiteral("Section"))->AsString(), QStringLiteral("Zeta"));
    EXPECT_TRUE(shown_.shown.isEmpty());
}

TEST_F(ConfigStore, GetAndSetValues)
{
    struct Case {
        const char* name;
        QList<Row> file;
        QString section, key, value; // value written; empty: only read
        QString read; // GetConfigValue afterwards
        QStringList fileRows; // Config.cds afterwards
    };
    const QString v300 = QString(300, u'9');
    // After any write, FileRows comes back in index order because the saved table was the indexed
    // one, while a plain read leaves the file order alone. In "key compares with case", velkaro is
    // a new key, and its row sorts after Velkaro.
    const Case cases[] = {
        {"read a row", Seed, "ClientVersion", "Velkaro", {}, "1.0.7",
            {"Zeta/a=z", "ClientVersion/Velkaro=1.0.7", "ClientVersion/Other=x"}},
        {"missing row reads empty", {{"Zeta", "a", "z"}}, "ClientVersion", "Velkaro", {}, "", {"Zeta/a=z"}},
        {"missing row is appended and saved", {{"Zeta", "a", "z"}}, "ClientVersion", "Velkaro", "0", "0",
            {"ClientVersion/Velkaro=0", "Zeta/a=z"}},
        {"existing row changes only its value", Seed, "ClientVersion", "Velkaro", "2.0", "2.0",
            {"ClientVersion/Other=x", "ClientVersion/Velkaro=2.0", "Zeta/a=z"}},
        {"key compares with case", Seed, "ClientVersion", "velkaro", "3", "3",
            {"ClientVersion/Other=x", "ClientVersion/Velkaro=1.0.7", "ClientVersion/velkaro=3", "Zeta/a=z"}},
        {"300 characters keep the first 255", {}, "S", "K", v300, v300.left(255), {"S/K=" + v300.left(255)}},
        {"thai value", {}, "S", "K", "เวอร์ชั่นใหม่", "เวอร์ชั่นใหม่", {"S/K=เวอร์ชั่นใหม่"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfig(c.file);
        // An empty value means the case only reads, so writing an empty value is not tested here.
        if (!c.value.isEmpty()) {
            ObjConfigManager->SetConfigValue(&cdsConfig, c.section, c.key, c.value);
            // Setting a value saves the table and leaves it closed.
            EXPECT_FALSE(cdsConfig.Active());
        }
        EXPECT_EQ(ObjConfigManager->GetConfigValue(&cdsConfig, c.section, c.key), c.read);
        EXPECT_FALSE(cdsConfig.Active());
        EXPECT_EQ(FileRows(), c.fileRows);
    }
    EXPECT_TRUE(shown_.shown.isEmpty());
}

TEST_F(ConfigStore, GetOnAnOpenTableReadsItWithoutReloading)
{
    WriteConfig(Seed);
    ASSERT_TRUE(ObjConfigManager->LoadConfiguration(&cdsConfig));
    // The file on disk changes while cdsConfig is still open with the old rows.
    WriteConfig({{"ClientVersion", "Velkaro", "changed on disk"}});
    const QByteArray onDisk = folder.Read(QStringLiteral("Config.cds"));
    EXPECT_EQ(ObjConfigManager->GetConfigValue(&cdsConfig, QStringLiteral("ClientVersion"), QStringLiteral("Velkaro")),
        QStringLiteral("1.0.7"));
    EXPECT_FALSE(cdsConfig.Active());
    EXPECT_EQ(folder.Read(QStringLiteral("Config.cds")), onDisk); // unchanged rows are not written back
    // The table is closed now, so this read loads the file again and sees the new row.
    EXPECT_EQ(ObjConfigManager->GetConfigValue(&cdsConfig, QStringLiteral("ClientVersion"), QStringLiteral("Velkaro")),
        QStringLiteral("changed on disk"));
}

TEST_F(ConfigStore, MissingFile)
{
    const QString message = QStringLiteral("ไม่พบไฟล์บันทึกการตั้งค่าของระบบ   ");
    // The length check keeps the three trailing spaces of the expected text from being lost.
    ASSERT_EQ(message.size(), 35);

    EXPECT_FALSE(ObjConfigManager->LoadConfiguration(&cdsConfig));
    ASSERT_EQ(shown_.shown.size(), 1);
    EXPECT_EQ(shown_.shown[0].caption, platform::ApplicationTitle());
    EXPECT_EQ(shown_.shown[0].text, message);
    EXPECT_EQ(shown_.shown[0].icon, MessageIcon::Stop);
    EXPECT_EQ(shown_.shown[0].buttons, MessageButtons::Ok);
    EXPECT_FALSE(cdsConfig.Active());

    shown_.shown.clear();
    // Setting a value with no file shows the same message and creates no file.
    ObjConfigManager->SetConfigValue(
        &cdsConfig, QStringLiteral("ClientVersion"), QStringLiteral("Velkaro"), QStringLiteral("1"));
    EXPECT_EQ(shown_.shown.size(), 1);
    EXPECT_FALSE(folder.Exists(QStringLiteral("Config.cds")));

    shown_.shown.clear();
    try {
        ObjConfigManager->GetConfigValue(&cdsConfig, QStringLiteral("ClientVersion"), QStringLiteral("Velkaro"));
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
        // The error names the dataset by its object name, set in the fixture.
        EXPECT_EQ(e.Message(), QStringLiteral("cdsConfig: Cannot perform this operation on a closed dataset"));
    }
    EXPECT_EQ(shown_.shown.size(), 1);
    EXPECT_FALSE(cdsConfig.Active());
    EXPECT_FALSE(folder.Exists(QStringLiteral("Config.cds")));
}

TEST_F(ConfigStore, MissingFileLeavesAnOpenTableAsItWas)
{
    WriteConfig(Seed);
    ASSERT_TRUE(ObjConfigManager->LoadConfiguration(&cdsConfig));
    cdsConfig.SetFileName(QString()); // so closing later writes nothing
    QFile::remove(TObjConfigManager::ConfigFilePath());
    // A failed load leaves an already open table open, with its three rows.
    EXPECT_FALSE(ObjConfigManager->LoadConfiguration(&cdsConfig));
    EXPECT_TRUE(cdsConfig.Active());
    EXPECT_EQ(cdsConfig.RecordCount(), 3);
}

TEST_F(ConfigStore, UnreadableFileTravelsWithoutAMessage)
{
    // The text is not a table, so loading and setting throw EDatabaseError without a message, and
    // the file is left byte for byte.
    folder.Write(QStringLiteral("Config.cds"), QByteArray("[ClientVersion]\nVelkaro=1\n"));
    EXPECT_THROW(ObjConfigManager->LoadConfiguration(&cdsConfig), EDatabaseError);
    EXPECT_THROW(
        ObjConfigManager->SetConfigValue(&cdsConfig, QStringLiteral("S"), QStringLiteral("K"), QStringLiteral("V")),
        EDatabaseError);
    EXPECT_FALSE(cdsConfig.Active());
    EXPECT_TRUE(shown_.shown.isEmpty());
    EXPECT_EQ(folder.Read(QStringLiteral("Config.cds")), QByteArray("[ClientVersion]\nVelkaro=1\n"));
}

TEST_F(ConfigStore, OnlyARegularFileIsTheTableFile)
{
    const QString path = TObjConfigManager::ConfigFilePath();
    QTemporaryDir elsewhere;
    const QString realFile = elsewhere.filePath(QStringLiteral("real.cds"));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool loaded;
    };
    // Only a regular file, or a link that leads to one, loads. Anything else counts as missing and
    // shows the missing-file message.
    const Case cases[] = {
        {"a folder of that name", [&] { ASSERT_TRUE(QDir().mkdir(path)); }, false},
        {"a link to nothing", [&] { ASSERT_TRUE(QFile::link(elsewhere.filePath("gone"), path)); }, false},
        {"a link to a folder", [&] { ASSERT_TRUE(QFile::link(elsewhere.path(), path)); }, false},
        {"a link to a regular file", [&] { ASSERT_TRUE(QFile::link(realFile, path)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfig(Seed);
        // The seeded table moves to realFile so the case can put something else at the path; a
        // link to realFile then loads the three seeded rows.
        ASSERT_TRUE(QFile::rename(path, realFile));
        c.arrange();
        shown_.shown.clear();

        EXPECT_EQ(ObjConfigManager->LoadConfiguration(&cdsConfig), c.loaded);
        EXPECT_EQ(cdsConfig.Active(), c.loaded);
        if (c.loaded) {
            EXPECT_EQ(cdsConfig.RecordCount(), 3);
        } else {
            EXPECT_EQ(shown_.shown.size(), 1) << "the missing-file message";
        }
        // remove deletes a file or a link and rmdir deletes the folder case; realFile goes too, so
        // the next rename succeeds.
        cdsConfig.Close();
        QFile::remove(path);
        QDir().rmdir(path);
        QFile::remove(realFile);
    }
}

TEST_F(ConfigStore, SaveRefusedPartWayNamesTheSystemsReason)
{
    WriteConfig(Seed);
    const QByteArray before = folder.Read(QStringLiteral("Config.cds"));
    QString message;
    {
        // A disk that takes 64 bytes: the table is written part way, then refused.
        const FileSizeLimit fullDisk(64);
        // ASSERT stops the test if the size limit cannot be set, since nothing after it would mean
        // anything.
        ASSERT_TRUE(fullDisk.Active());
        try {
            // Only EFCreateError is caught; any other exception leaves the test as an error.
            ObjConfigManager->SetConfigValue(&cdsConfig, "ClientVersion", "Velkaro", "2.0");
        } catch (const EFCreateError& e) {
            message = e.Message();
        }
    }

    EXPECT_EQ(
        message, QStringLiteral("Cannot create file \"%1\". File too large").arg(TObjConfigManager::ConfigFilePath()));
    // After the refused save, the file on disk is byte for byte what it was before.
    EXPECT_EQ(folder.Read(QStringLiteral("Config.cds")), before);
}
