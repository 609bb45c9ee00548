// velkaro-release: publishes, rolls back, lists and verifies client releases.

#include "release/ReleaseTool.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return velkaro::release::RunReleaseTool(QCoreApplication::arguments().mid(1));
}
