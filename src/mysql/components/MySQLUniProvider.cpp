/*
 * Registers the MySQL provider with the process-wide registry during static initialisation, and
 * makes TMySQLConnection its native connection class with the MySQL option lists.
 */
#include "mysql/components/MySQLUniProvider.h"

#include "mysql/components/MySQLOptions.h"
#include "mysql/session/MySQLConnection.h"

namespace velkaro {

namespace {

// Runs before main; the registry builds the provider object only on its first lookup.
const bool Registered = [] {
    UniProviders().RegisterProvider(QStringLiteral("MySQL"), [] { return std::make_unique<TMySQLUniProvider>(); });
    return true;
}();

} // namespace

TMySQLUniProvider::TMySQLUniProvider(QObject* owner)
    : TUniProvider(owner)
{
    (void)Registered;
    SetConnectionFactory([] { return std::make_unique<TMySQLConnection>(); });
}

const TOptionsList& TMySQLUniProvider::GetConnectionOptions() const
{
    return MySQLConnectionOptions();
}

const TOptionsList& TMySQLUniProvider::GetDataSetOptions() const
{
    return MySQLDataSetOptions();
}

void TMySQLUniProvider::SetConnectionProps(
    const QString& className, const QStringList& specificOptions, const TSetPropFunc& setProp) const
{
    // The precision property reaches the native connection before the options are imported.
    if (className == QLatin1String(MySQLConnectionClass))
        setProp(prop::CheckPrecision, Variant(true));
    TUniProvider::SetConnectionProps(className, specificOptions, setProp);
}

} // namespace velkaro
