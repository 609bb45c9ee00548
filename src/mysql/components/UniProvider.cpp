/*
 * Implements the provider base's option hand-off and the registry. A name maps to a creator, and
 * the provider object is built from that creator on the first lookup and kept in the entry. All
 * public registry operations lock one mutex, and FindDesc relies on its caller holding it.
 */
#include "mysql/components/UniProvider.h"

#include "core/Exceptions.h"

namespace velkaro {

void TUniProvider::SetConnectionProps(
    const QString& className, const QStringList& specificOptions, const TSetPropFunc& setProp) const
{
    GetConnectionOptions().ImportOptions(specificOptions, className, setProp);
}

void TUniProvider::SetDataSetProps(
    const QString& className, const QStringList& specificOptions, const TSetPropFunc& setProp) const
{
    GetDataSetOptions().ImportOptions(specificOptions, className, setProp);
}

const TCRConnectionFactory& TUniProvider::ConnectionFactory() const
{
    // An empty std::function means no connection class was set for this provider.
    if (!connectionFactory_)
        throw EDatabaseError(QStringLiteral("Provider %1 has no connection class").arg(GetProviderName()));
    return connectionFactory_;
}

TUniProviders::TUniProviderDesc* TUniProviders::FindDesc(const QString& providerName)
{
    for (const auto& desc : list_) {
        if (desc->ProviderName.compare(providerName, Qt::CaseInsensitive) == 0)
            return desc.get();
    }
    return nullptr;
}

void TUniProviders::RegisterProvider(const QString& providerName, TUniProviderCreate create)
{
    const std::lock_guard guard(lock_);
    if (TUniProviderDesc* desc = FindDesc(providerName)) {
        // Only the creator changes; a provider object already made by an earlier lookup stays in
        // use.
        desc->Create = std::move(create);
        return;
    }
    list_.push_back(std::make_unique<TUniProviderDesc>(TUniProviderDesc {providerName, std::move(create), nullptr}));
}

void TUniProviders::UnRegisterProvider(const QString& providerName)
{
    const std::lock_guard guard(lock_);
    std::erase_if(
        list_, [&](const auto& desc) { return desc->ProviderName.compare(providerName, Qt::CaseInsensitive) == 0; });
}

TUniProvider* TUniProviders::FindProvider(const QString& providerName)
{
    const std::lock_guard guard(lock_);
    TUniProviderDesc* desc = FindDesc(providerName);
    if (desc == nullptr)
        return nullptr;
    // Creation runs under the lock, so concurrent first lookups make only one provider.
    if (!desc->Provider)
        desc->Provider = desc->Create();
    return desc->Provider.get();
}

TUniProvider* TUniProviders::GetProvider(const QString& providerName)
{
    // Example: " MySQL " is trimmed to "MySQL" and then matched without regard to case, so "mysql"
    // finds it too.
    const QString name = providerName.trimmed();
    if (name.isEmpty())
        throw EDatabaseError(QString::fromLatin1(msg::ProviderNotDefined));
    TUniProvider* provider = FindProvider(name);
    if (provider == nullptr)
        throw EDatabaseError(QString::fromLatin1(msg::InvalidProviderName).arg(name));
    return provider;
}

QStringList TUniProviders::ProviderNames() const
{
    const std::lock_guard guard(lock_);
    QStringList names;
    for (const auto& desc : list_)
        names << desc->ProviderName;
    return names;
}

TUniProviders& UniProviders()
{
    // A function-local static is built on its first call, so providers' static registrations can
    // use it whatever order the units are initialised in.
    static TUniProviders registry;
    return registry;
}

} // namespace velkaro
