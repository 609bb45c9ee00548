#include "updater/RunUpdater.h"

#include "core/ErrorDisplay.h"
#include "core/Exceptions.h"
#include "platform/AppPaths.h"
#include "platform/Termination.h"
#include "updater/uVersionControl.h"

#include <QApplication>
#include <QPointer>

namespace velkaro {

int RunUpdater()
{
    QPointer<TfrmVersionControl> form;
    try {
        form = new TfrmVersionControl(platform::ExecutableFolder() + QStringLiteral("VelkaroVersionControl.ini"));
    } catch (const std::exception& e) {
        // A signal that came while the window was being made is why it
        // failed (the links were closed for it): the program ends as the
        // signal ends it, as it would have once the window were up.
        if (platform::TerminationRequests* requests = platform::TerminationRequests::Instance())
            requests->EndIfSignalled();
        ShowFatalError(e);
        return 1;
    }
    form->show();
    const int code = QApplication::exec();
    // A window the loop left behind still says goodbye to both servers.
    delete form.data();
    return code;
}

} // namespace velkaro
