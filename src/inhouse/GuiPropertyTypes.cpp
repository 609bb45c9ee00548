/*
 * Registers streaming converters for fonts, colours and palettes, each a pair of functions that
 * turn a QVariant into a StreamValue and back. Colours travel as hex text with alpha first, and an
 * invalid colour as empty text; fonts travel as QFont's own description string. Palettes travel as
 * a list of group, role and colour triples that holds only the brushes the palette sets. Each
 * reader answers nullopt for a value of the wrong shape.
 */
#include "inhouse/GuiPropertyTypes.h"

#include "streaming/ComponentStreaming.h"

#include <QColor>
#include <QFont>
#include <QMetaEnum>
#include <QPalette>

#include <mutex>

namespace velkaro {

namespace {

StreamValue colorValue(const QColor& color)
{
    // Example: opaque red is written #ffff0000; with the alpha written first, translucency
    // survives the round trip.
    return StreamValue::OfString(color.isValid() ? color.name(QColor::HexArgb) : QString());
}

std::optional<QColor> toColor(const StreamValue& v)
{
    if (v.Type != StreamValue::Kind::WString)
        return std::nullopt;
    // An empty text reads back as the invalid colour that colorValue writes for one; any other
    // text that does not parse is refused.
    if (v.Text.isEmpty())
        return QColor();
    const QColor color = QColor::fromString(v.Text);
    return color.isValid() ? std::optional(color) : std::nullopt;
}

StreamValue paletteValue(const QPalette& palette)
{
    const QMetaEnum groups = QMetaEnum::fromType<QPalette::ColorGroup>();
    const QMetaEnum roles = QMetaEnum::fromType<QPalette::ColorRole>();
    std::vector<StreamValue> entries;
    for (int g = 0; g < QPalette::NColorGroups; ++g) {
        for (int r = 0; r < QPalette::NColorRoles; ++r) {
            const auto group = QPalette::ColorGroup(g);
            const auto role = QPalette::ColorRole(r);
            // NoRole has no brush, and brushes that were not set are left out, so reading back
            // leaves them as a default QPalette has them.
            if (role == QPalette::NoRole || !palette.isBrushSet(group, role))
                continue;
            // Group and role are written by their enum key names, not numbers.
            entries.push_back(StreamValue::OfList({StreamValue::OfIdent(QString::fromLatin1(groups.valueToKey(g))),
                StreamValue::OfIdent(QString::fromLatin1(roles.valueToKey(r))),
                colorValue(palette.color(group, role))}));
        }
    }
    return StreamValue::OfList(std::move(entries));
}

std::optional<QPalette> toPalette(const StreamValue& v)
{
    if (v.Type != StreamValue::Kind::List)
        return std::nullopt;
    const QMetaEnum groups = QMetaEnum::fromType<QPalette::ColorGroup>();
    const QMetaEnum roles = QMetaEnum::fromType<QPalette::ColorRole>();
    QPalette palette;
    // One malformed entry refuses the whole palette rather than loading part of it.
    for (const StreamValue& entry : v.Items) {
        if (entry.Type != StreamValue::Kind::List || entry.Items.size() != 3
            || entry.Items[0].Type != StreamValue::Kind::Ident || entry.Items[1].Type != StreamValue::Kind::Ident)
            return std::nullopt;
        bool groupOk = false;
        bool roleOk = false;
        const int g = groups.keyToValue(entry.Items[0].Text.toLatin1().constData(), &groupOk);
        const int r = roles.keyToValue(entry.Items[1].Text.toLatin1().constData(), &roleOk);
        const std::optional<QColor> color = toColor(entry.Items[2]);
        // The ok flags catch unknown names. The range checks keep out keys of the enums that lie
        // outside the groups or roles, such as the count members.
        if (!groupOk || !roleOk || g < 0 || g >= QPalette::NColorGroups || r < 0 || r >= QPalette::NColorRoles
            || r == QPalette::NoRole || !color)
            return std::nullopt;
        palette.setColor(QPalette::ColorGroup(g), QPalette::ColorRole(r), *color);
    }
    return palette;
}

} // namespace

void RegisterGuiPropertyTypes()
{
    // call_once registers the converters once, however many times and from whichever threads this
    // is called.
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterPropertyType(QMetaType::fromType<QFont>(),
            {[](const QVariant& v) { return StreamValue::OfString(v.value<QFont>().toString()); },
                [](const StreamValue& v) -> std::optional<QVariant> {
                    QFont font;
                    // fromString fails on text that is not a font description, and that refuses
                    // the value.
                    if (v.Type != StreamValue::Kind::WString || !font.fromString(v.Text))
                        return std::nullopt;
                    return QVariant(font);
                }});
        RegisterPropertyType(QMetaType::fromType<QColor>(),
            {[](const QVariant& v) { return colorValue(v.value<QColor>()); },
                [](const StreamValue& v) -> std::optional<QVariant> {
                    const std::optional<QColor> color = toColor(v);
                    return color ? std::optional(QVariant(*color)) : std::nullopt;
                }});
        RegisterPropertyType(QMetaType::fromType<QPalette>(),
            {[](const QVariant& v) { return paletteValue(v.value<QPalette>()); },
                [](const StreamValue& v) -> std::optional<QVariant> {
                    const std::optional<QPalette> palette = toPalette(v);
                    return palette ? std::optional(QVariant(*palette)) : std::nullopt;
                }});
    });
}

} // namespace velkaro
