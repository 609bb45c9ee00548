/*
 * Keeps three flags common to every native connection, read and written by property id through
 * SetProp and GetProp, which answer false for any other id. It also routes errors through DoError,
 * which marks the connection invalid on a fatal error and then calls the component's handler.
 */
#include "mysql/session/CRConnection.h"

#include "mysql/components/MySQLOptions.h"

namespace velkaro {

TCRConnection::~TCRConnection() = default;

bool TCRConnection::SetProp(int prop, const Variant& value)
{
    switch (prop) {
    case prop::DisconnectedMode:
        disconnectedMode_ = value.ToBool();
        return true;
    case prop::EnableBCD:
        enableBCD_ = value.ToBool();
        return true;
    case prop::EnableFMTBCD:
        enableFMTBCD_ = value.ToBool();
        return true;
    default:
        return false;
    }
}

bool TCRConnection::GetProp(int prop, Variant& value) const
{
    switch (prop) {
    case prop::DisconnectedMode:
        value = Variant(disconnectedMode_);
        return true;
    case prop::EnableBCD:
        value = Variant(enableBCD_);
        return true;
    case prop::EnableFMTBCD:
        value = Variant(enableFMTBCD_);
        return true;
    default:
        return false;
    }
}

void TCRConnection::DoError(const Exception& error, bool fatal)
{
    // Invalid is set before the handler runs, so a handler that checks IsValid or disconnects
    // already sees the connection as unusable.
    if (fatal)
        isValid_ = false;
    if (!onError_)
        return;
    try {
        onError_(error, fatal);
    } catch (...) {
        // The error being raised is what the caller must see.
    }
}

} // namespace velkaro
