/*
 * Registers with the streaming layer, one RegisterClass call per type and after the GUI property
 * types, the classes that the update client's window is built from: Qt's widget, label and timer,
 * then the component base and the MySQL provider, connection, query, socket, provider and client
 * data set components.
 */
#include "updater/StreamClasses.h"

#include "core/Component.h"
#include "data/ClientDataSet.h"
#include "data/Provider.h"
#include "inhouse/GuiPropertyTypes.h"
#include "mysql/components/MySQLUniProvider.h"
#include "mysql/components/UniConnection.h"
#include "mysql/components/UniQuery.h"
#include "remote/SocketConnection.h"
#include "streaming/ComponentStreaming.h"

#include <QLabel>
#include <QTimer>
#include <QWidget>

namespace velkaro {

void RegisterUpdaterClasses()
{
    RegisterGuiPropertyTypes();

    // Qt's widgets and timer on the window.
    RegisterClass<QWidget>();
    RegisterClass<QLabel>();
    RegisterClass<QTimer>();

    // The components.
    RegisterClass<TComponent>();
    RegisterClass<TMySQLUniProvider>();
    RegisterClass<TUniConnection>();
    RegisterClass<TUniQuery>();
    RegisterClass<TSocketConnection>();
    RegisterClass<TDataSetProvider>();
    RegisterClass<TClientDataSet>();
}

} // namespace velkaro
