// The watched start of the real launcher: how a program's end within the
// watch is told apart from a start that went well.

#include "platform/Launcher.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velkaro::platform;

TEST(LauncherWatch, AProgramEndingBadlyWithinTheWatchIsAFailure)
{
    QTemporaryDir dir;
    struct Case {
        const char* name;
        const char* body; // of a shell script; nullptr: no file at all
        StartOutcome outcome;
    };
    const Case cases[] = {
        {"ends well", "exit 0\n", StartOutcome::Started},
        {"exit code 3", "exit 3\n", StartOutcome::Failed},
        {"killed by a signal", "kill -KILL $$\n", StartOutcome::Failed},
        {"not a program the system can run",
            "\x7f"
            "ELF garbage",
            StartOutcome::NotStarted},
        {"no file", nullptr, StartOutcome::NotStarted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name).replace(u' ', u'-'));
        if (c.body != nullptr) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            if (c.body[0] != '\x7f')
                file.write("#!/bin/sh\n");
            file.write(c.body);
        }
        EXPECT_EQ(Programs().StartWatched(path, 30), c.outcome);
    }
}
