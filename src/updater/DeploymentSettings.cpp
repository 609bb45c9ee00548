/*
 * Reads an INI-style deployment file and uses it to set connection properties on the owner's
 * components, plus the client's own trust key and start-check delay. Each section and key must
 * match a row of Deployable, checked through the schema built from that table, and typedValue both
 * validates a value and converts it. Every value is checked and converted before the first
 * property is written. Trust and Update values are returned in TDeploymentSettings; all others are
 * written by name through Qt's meta-object property system, and a failure is reported against the
 * line of the file it came from.
 */
#include "updater/DeploymentSettings.h"

#include "core/Component.h"
#include "core/Exceptions.h"
#include "core/IniFile.h"
#include "core/ReleaseManifest.h"

#include <QFileInfo>
#include <QMetaProperty>
#include <QStringList>

#include <optional>
#include <vector>

namespace velkaro {

namespace {

// Picks the rule typedValue applies to a raw value and the type it produces.
enum class Kind { HostName, IPv4, Port, Name, Text, Options, PublicKey, Seconds, Timeout };

// Sections of the update client's own, beside the components' settings.
const QString TrustSection = QStringLiteral("Trust");
const QString UpdateSection = QStringLiteral("Update");
// A start check longer than this is a typing error, not a plan.
constexpr int MaxStartCheckSeconds = 3600;
constexpr int MaxConnectTimeout = 3600;

// One allowed key: component is the section it must appear in, and key is both the INI key and the
// Qt property name that gets written.
struct Setting {
    const char* component;
    const char* key;
    Kind kind;
    const char* excludes = nullptr; // a setting of the same component that empties this one
};

// What a site deploys: the connection settings of the two links.
constexpr Setting Deployable[] = {
    {"uniConnDataCenter", "Server", Kind::HostName},
    {"uniConnDataCenter", "Port", Kind::Port},
    {"uniConnDataCenter", "Database", Kind::Text},
    {"uniConnDataCenter", "Username", Kind::Text},
    {"uniConnDataCenter", "Password", Kind::Text},
    {"uniConnDataCenter", "ProviderName", Kind::Name},
    {"uniConnDataCenter", "SpecificOptions", Kind::Options},
    {"Socket1", "Host", Kind::HostName, "Address"},
    {"Socket1", "Address", Kind::IPv4, "Host"},
    {"Socket1", "Port", Kind::Port},
    {"Socket1", "ServerName", Kind::Name},
    {"Socket1", "ConnectTimeout", Kind::Timeout},
    {"Trust", "PublicKey", Kind::PublicKey},
    {"Update", "StartCheckSeconds", Kind::Seconds},
};

// Section and key are compared with ini::SameName. Returns null for any pair that is not in the
// table.
const Setting* findSetting(const QString& section, const QString& key)
{
    for (const Setting& s : Deployable) {
        if (ini::SameName(section, QLatin1String(s.component)) && ini::SameName(key, QLatin1String(s.key)))
            return &s;
    }
    return nullptr;
}

const TIniSchema& schema()
{
    // Built once, on the first call. Each key carries its excludes partner, or an empty string if
    // it has none.
    static const TIniSchema deployable = [] {
        std::vector<TIniKey> keys;
        for (const Setting& s : Deployable)
            keys.push_back({QLatin1String(s.component), QLatin1String(s.key),
                s.excludes != nullptr ? QLatin1String(s.excludes) : QString()});
        return TIniSchema(std::move(keys),
            QStringLiteral("[%1] has no deployment settings (only [uniConnDataCenter], [Socket1], [Trust] and "
                           "[Update] have)"));
    }();
    return deployable;
}

// Checks only the length (1 to 255) and the absence of whitespace; no other character is rejected.
bool isHostName(const QString& value)
{
    if (value.isEmpty() || value.size() > 255)
        return false;
    for (const QChar c : value) {
        if (c.isSpace())
            return false;
    }
    return true;
}

// Needs exactly four parts of one to three digits, each at most 255. Leading zeros such as "010"
// pass, while signs and blanks fail the digit check.
bool isIPv4(const QString& value)
{
    const QStringList parts = value.split(u'.');
    if (parts.size() != 4)
        return false;
    for (const QString& part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return false;
        for (const QChar c : part) {
            if (c < u'0' || c > u'9')
                return false;
        }
        if (part.toInt() > 255)
            return false;
    }
    return true;
}

// At most five digits, in the range 1 to 65535: "0" and "65536" fail, while "08080" gives 8080.
std::optional<int> portNumber(const QString& value)
{
    if (value.isEmpty() || value.size() > 5)
        return std::nullopt;
    for (const QChar c : value) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    const int port = value.toInt();
    if (port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

// "Prefix.Name=Value" entries separated by ";"; blanks around each dropped.
std::optional<QStringList> providerOptions(const QString& value)
{
    QStringList options;
    for (const QString& entry : value.split(u';')) {
        const QString option = entry.trimmed();
        if (option.isEmpty())
            continue;
        const qsizetype eq = option.indexOf(u'=');
        const qsizetype dot = option.indexOf(u'.');
        if (eq <= 0 || dot <= 0 || dot + 1 >= eq)
            return std::nullopt;
        options.append(option);
    }
    return options;
}

// The value as the setting takes it, or the reason it cannot.
QVariant typedValue(Kind kind, const QString& value, QString& why)
{
    switch (kind) {
    case Kind::HostName:
        if (isHostName(value))
            return value;
        why = QStringLiteral("a host name or address: not empty, no blanks, at most 255 characters");
        return {};
    case Kind::IPv4:
        if (isIPv4(value))
            return value;
        why = QStringLiteral("a dotted IPv4 address such as 10.0.0.5");
        return {};
    case Kind::Port:
        if (const auto port = portNumber(value))
            return *port;
        why = QStringLiteral("a port is a whole number from 1 to 65535");
        return {};
    case Kind::Name:
        if (!value.isEmpty())
            return value;
        why = QStringLiteral("it may not be empty");
        return {};
    case Kind::Text:
        return value;
    case Kind::Options:
        if (const auto options = providerOptions(value))
            return *options;
        why = QStringLiteral("options are Prefix.Name=Value entries separated by \";\"");
        return {};
    case Kind::PublicKey: {
        // DecodePublicKey fills in why itself; an empty result counts as failure.
        const QByteArray key = release::DecodePublicKey(value, why);
        if (!key.isEmpty())
            return key;
        return {};
    }
    case Kind::Seconds: {
        bool ok = false;
        const int seconds = value.toInt(&ok);
        // toInt accepts a leading "+", so it is turned away here to allow only plain digits.
        if (ok && seconds >= 0 && seconds <= MaxStartCheckSeconds && !value.startsWith(u'+'))
            return seconds;
        why = QStringLiteral("a whole number of seconds from 0 to %1").arg(MaxStartCheckSeconds);
        return {};
    }
    case Kind::Timeout: {
        bool ok = false;
        const int seconds = value.toInt(&ok);
        if (ok && seconds >= 0 && seconds <= MaxConnectTimeout && !value.startsWith(u'+'))
            return seconds;
        why = QStringLiteral("a whole number of seconds from 0 to %1 (0: the system's)").arg(MaxConnectTimeout);
        return {};
    }
    }
    return {};
}

// One property write waiting to happen; line is kept so that a failed write can name the line in
// the file.
struct Assignment {
    QObject* component;
    const Setting* setting;
    QVariant value;
    int line;
};

} // namespace

TDeploymentSettings ApplyDeploymentSettings(QObject* owner, const QString& path)
{
    TDeploymentSettings own;
    // A path that exists, or a symbolic link even if it points nowhere, goes on to ReadLines. Only
    // a path that is neither yields the default settings.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
        return own;
    const std::vector<TIniLine> lines = ini::ReadLines(path, QStringLiteral("a deployment file"));
    // Turns the section name as written into its proper spelling: Trust or Update, or the found
    // component's objectName. An empty result means the section is unknown.
    const auto findSection = [owner](const QString& written) {
        for (const QString& section : {TrustSection, UpdateSection}) {
            if (ini::SameName(written, section))
                return section;
        }
        const QObject* component = FindComponent(owner, written);
        return component != nullptr ? component->objectName() : QString();
    };
    // Hands the schema check the reason a value fails; an empty string means the value parses.
    const auto checkValue = [](const TIniSetting& s) {
        QString why;
        typedValue(findSetting(s.Section, s.Key)->kind, s.Value, why);
        return why;
    };
    const std::vector<TIniSetting> settings = schema().Check(path, lines, findSection,
        QStringLiteral("unknown section [%1]: the window has no component of that name"), checkValue);

    std::vector<Assignment> assignments;
    // Values are converted a second time here, now to keep the result; the Trust and Update keys
    // never become property writes.
    for (const TIniSetting& s : settings) {
        const Setting* setting = findSetting(s.Section, s.Key);
        QString why;
        const QVariant typed = typedValue(setting->kind, s.Value, why);
        if (setting->kind == Kind::PublicKey)
            own.TrustedKey = typed.toByteArray();
        else if (setting->kind == Kind::Seconds)
            own.StartCheckSeconds = typed.toInt();
        else
            assignments.push_back({FindComponent(owner, s.Section), setting, typed, s.Line});
    }

    for (const Assignment& a : assignments) {
        const QString name = QLatin1String(a.setting->key);
        const QString section = a.component->objectName();
        const QMetaObject* meta = a.component->metaObject();
        const int index = meta->indexOfProperty(a.setting->key);
        QVariant value = a.value;
        // The property is looked up by the key's exact name. A missing or read-only property, or a
        // value that will not convert to the property's type, is reported against the line.
        if (index < 0 || !meta->property(index).isWritable() || !value.convert(meta->property(index).metaType()))
            ini::Fail(
                path, a.line, QStringLiteral("key %1 in section [%2] cannot be set on this build").arg(name, section));
        // An Exception thrown by the property write is reported with the file line; any other
        // exception passes through unchanged.
        try {
            meta->property(index).write(a.component, value);
        } catch (const Exception& e) {
            ini::Fail(path, a.line, QStringLiteral("key %1 in section [%2]: %3").arg(name, section, e.Message()));
        }
    }
    return own;
}

} // namespace velkaro
