/*
 * Checks the provider registry: the global UniProviders() instance already holds MySQL, names
 * resolve after trimming and without regard to case, failures raise EDatabaseError with fixed
 * messages, a provider's connection factory makes the native connection, and registration from
 * several threads loses no entry.
 */
#include "mysql/components/MySQLUniProvider.h"

#include "core/Exceptions.h"
#include "mysql/components/MySQLOptions.h"
#include "mysql/session/MySQLConnection.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace velkaro;

namespace {

// Returns the EDatabaseError message GetProvider raises, or a null QString when the name resolves;
// any other exception passes through to the test.
QString ResolveError(TUniProviders& registry, const QString& name)
{
    try {
        registry.GetProvider(name);
    } catch (const EDatabaseError& e) {
        return e.Message();
    }
    return QString();
}

} // namespace

TEST(UniProviders, TheMySQLProviderIsRegisteredAtStart)
{
    // Naming the component class links its unit, whose start-up registers it.
    const TMySQLUniProvider onTheWindow;
    // The surrounding blanks and lower case show that lookup trims the name and ignores case
    // before matching "MySQL".
    TUniProvider* provider = UniProviders().GetProvider(QStringLiteral("  mysql "));
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->GetProviderName(), QStringLiteral("MySQL"));
    // The registry hands out an object made by its own factory, not the instance declared above.
    EXPECT_NE(provider, &onTheWindow);
    EXPECT_EQ(UniProviders().GetProvider(QStringLiteral("MySQL")), provider);
    EXPECT_TRUE(UniProviders().ProviderNames().contains(QStringLiteral("MySQL")));
    EXPECT_NE(qobject_cast<TMySQLUniProvider*>(provider), nullptr);
}

TEST(UniProviders, ResolutionErrors)
{
    TUniProviders registry;
    registry.RegisterProvider(QStringLiteral("MySQL"), [] { return std::make_unique<TMySQLUniProvider>(); });
    EXPECT_EQ(ResolveError(registry, QString()), QStringLiteral("Provider is not defined"));
    EXPECT_EQ(ResolveError(registry, QStringLiteral(" \t")), QStringLiteral("Provider is not defined"));
    // The message quotes the trimmed name, so "Oracle" appears without its blanks.
    EXPECT_EQ(
        ResolveError(registry, QStringLiteral(" Oracle ")), QStringLiteral("Oracle is not a valid provider name"));
    // Only the ends are trimmed; the inner blank keeps "My SQL" from matching.
    EXPECT_EQ(ResolveError(registry, QStringLiteral("My SQL")), QStringLiteral("My SQL is not a valid provider name"));
    EXPECT_EQ(ResolveError(registry, QStringLiteral("MYSQL")), QString());
    // FindProvider answers an unknown name with null instead of raising.
    EXPECT_EQ(registry.FindProvider(QStringLiteral("Oracle")), nullptr);

    // Removal also ignores case, so lower-case "mysql" drops the entry registered as "MySQL".
    registry.UnRegisterProvider(QStringLiteral("mysql"));
    EXPECT_EQ(ResolveError(registry, QStringLiteral("MySQL")), QStringLiteral("MySQL is not a valid provider name"));
    EXPECT_EQ(QString::fromLatin1(msg::ActiveConnection),
        QStringLiteral("This operation is not allowed on active connection"));
}

TEST(UniProviders, TheNativeConnectionComesFromTheProvider)
{
    TMySQLUniProvider provider;
    const std::unique_ptr<TCRConnection> native = provider.ConnectionFactory()();
    EXPECT_NE(dynamic_cast<TMySQLConnection*>(native.get()), nullptr);
    EXPECT_EQ(native->ClassName(), "TMySQLConnection");

    class Bare : public TUniProvider {
    public:
        QString GetProviderName() const override { return QStringLiteral("Bare"); }
        const TOptionsList& GetConnectionOptions() const override { return MySQLConnectionOptions(); }
        const TOptionsList& GetDataSetOptions() const override { return MySQLDataSetOptions(); }
    } bare;
    try {
        // Bare supplies a name and option lists but no connection class, so asking for the factory
        // raises.
        bare.ConnectionFactory();
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Message(), QStringLiteral("Provider Bare has no connection class"));
    }
}

TEST(UniProviders, RegistrationFromManyThreads)
{
    TUniProviders registry;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&registry, t] {
            for (int i = 0; i < 50; ++i) {
                const QString name = QStringLiteral("P%1_%2").arg(QString::number(t), QString::number(i));
                registry.RegisterProvider(name, [] { return std::make_unique<TMySQLUniProvider>(); });
                registry.FindProvider(name);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    // Four threads times fifty distinct names gives 200; any lost registration would show as a
    // smaller count.
    EXPECT_EQ(registry.ProviderNames().size(), 200);
}
