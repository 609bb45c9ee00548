/*
 * Converts live QObject trees to the format's tree of Object and StreamValue and back, driven by
 * Qt's meta-object properties. Writing walks a component with TreeWriter, collecting streamable
 * properties, sub-object properties as dotted names, collection items and streamed children, then
 * hands the Root to Encode. Reading decodes a Root, and TreeReader applies names and properties,
 * reuses matching existing children or creates new ones through registered factories, and queues
 * pointer links. ResolveLinks must run after the whole tree is read so that links may point at
 * components that appear later in the stream. One process-wide registry, guarded by a single
 * mutex, holds the class factories and the extra property codecs.
 */
#include "streaming/ComponentStreaming.h"

#include "core/Component.h"
#include "streaming/Collection.h"
#include "streaming/ComponentFormat_p.h"

#include <QHash>
#include <QMetaEnum>
#include <QMetaProperty>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QSize>
#include <QStringList>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace velkaro {

using componentformat::Expect;
using componentformat::Object;
using componentformat::Root;
using Kind = StreamValue::Kind;

// ---- Registries -----------------------------------------------------------

namespace {

// The meta-object is kept beside the factory so that UnRegisterClass can tell whether the entry
// under a name still belongs to the meta-object being removed.
struct ClassEntry {
    const QMetaObject* metaObject = nullptr;
    ClassFactory create;
};

// One mutex guards both hashes. Classes are keyed by meta-object class name and codecs by
// QMetaType id.
struct Registries {
    std::mutex mutex;
    QHash<QByteArray, ClassEntry> classes;
    QHash<int, PropertyTypeCodec> types;
};

// A function-local static, built on first use; C++ makes that initialisation thread-safe, so
// registering from static initialisers of several units works.
Registries& registries()
{
    static Registries r;
    return r;
}

// Returns a copy of the entry, so the caller runs the factory after the lock is released; a
// factory that itself touches the registry would otherwise relock the non-recursive mutex.
std::optional<ClassEntry> findClass(const QByteArray& className)
{
    Registries& r = registries();
    const std::lock_guard lock(r.mutex);
    const auto it = r.classes.constFind(className);
    if (it == r.classes.constEnd())
        return std::nullopt;
    return *it;
}

// Also returns a copy, so codecs run outside the lock.
std::optional<PropertyTypeCodec> findType(QMetaType type)
{
    Registries& r = registries();
    const std::lock_guard lock(r.mutex);
    const auto it = r.types.constFind(type.id());
    if (it == r.types.constEnd())
        return std::nullopt;
    return *it;
}

} // namespace

// QHash::insert replaces any entry under the same class name, which is how registering again swaps
// the factory.
void RegisterClass(const QMetaObject& metaObject, ClassFactory create)
{
    Registries& r = registries();
    const std::lock_guard lock(r.mutex);
    r.classes.insert(QByteArray(metaObject.className()), ClassEntry {&metaObject, std::move(create)});
}

// The identity check keeps an entry that a different meta-object with the same class name
// registered later; only the matching registration is removed.
void UnRegisterClass(const QMetaObject& metaObject)
{
    Registries& r = registries();
    const std::lock_guard lock(r.mutex);
    const auto it = r.classes.find(QByteArray(metaObject.className()));
    if (it != r.classes.end() && it->metaObject == &metaObject)
        r.classes.erase(it);
}

const QMetaObject* GetClass(const QString& className)
{
    const auto entry = findClass(className.toLatin1());
    return entry ? entry->metaObject : nullptr;
}

// A second codec for the same type id replaces the first.
void RegisterPropertyType(QMetaType type, PropertyTypeCodec codec)
{
    Registries& r = registries();
    const std::lock_guard lock(r.mutex);
    r.types.insert(type.id(), std::move(codec));
}

namespace {

// Every property value the stream cannot apply ends here.
[[noreturn]] void invalidValue()
{
    throw EReadError(QString::fromLatin1(msg::InvalidPropertyValue));
}

// Used for structural mismatches: wrong class for a component, or a factory that returns null.
[[noreturn]] void invalidFormat()
{
    throw EReadError(QString::fromLatin1(msg::InvalidImage));
}

// ---- Which properties and children a stream holds ---------------------------

bool isStreamable(const QMetaProperty& p, const QObject& object)
{
    // Writability is not required here: collections and sub-objects are published through
    // read-only pointer properties, so each caller checks isWritable where it matters.
    if (!p.isReadable() || !p.isStored() || !p.isDesignable())
        return false;
    const QByteArrayView name(p.name());
    // The name travels in the component's header, never as a property.
    return name != "objectName" && !(name == "Name" && qobject_cast<const TComponent*>(&object) != nullptr);
}

// True for any pointer type whose pointee derives from QObject, whatever the concrete class.
bool isObjectPointer(const QMetaProperty& p)
{
    return (p.metaType().flags() & QMetaType::PointerToQObject) != 0;
}

QObject* pointee(const QObject& object, const QMetaProperty& p)
{
    return p.read(&object).value<QObject*>();
}

// An object the component owns and publishes through a pointer property:
// its properties belong to the component's own.
QObject* subObject(const QObject& object, const QMetaProperty& p)
{
    // A sub-object must be the pointee of a streamable pointer property, be non-null, have Object
    // as its direct parent and not be a collection; collections are streamed as collection values
    // instead.
    if (!isStreamable(p, object) || !isObjectPointer(p))
        return nullptr;
    QObject* target = pointee(object, p);
    if (target == nullptr || target->parent() != &object || qobject_cast<TCollection*>(target) != nullptr)
        return nullptr;
    return target;
}

// Scans every property of the parent, so the cost per child grows with the parent's property
// count; a child is a sub-object when any of them publishes it.
bool isSubObject(const QObject& child)
{
    const QObject* owner = child.parent();
    if (owner == nullptr)
        return false;
    const QMetaObject* meta = owner->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
        if (subObject(*owner, meta->property(i)) == &child)
            return true;
    }
    return false;
}

// Nameless children, Qt's own "qt_" parts, collections and sub-objects are skipped, because they
// are either unreachable by name or already streamed through a property.
bool isStreamedChild(const QObject& child)
{
    const QString name = child.objectName();
    return !name.isEmpty() && !name.startsWith(QLatin1String("qt_"))
        && qobject_cast<const TCollection*>(&child) == nullptr && !isSubObject(child);
}

// Enumerations and flags as their integer value, from storage of 1 to 8 bytes.
std::optional<qint64> enumBits(const QVariant& v)
{
    // The size of the enum's own storage picks the read width; memcpy avoids aliasing problems.
    // Reads are signed, so a one-byte value 0xFF comes back as -1.
    const qsizetype size = v.metaType().sizeOf();
    const void* data = v.constData();
    switch (size) {
    case 1: {
        qint8 b;
        std::memcpy(&b, data, 1);
        return b;
    }
    case 2: {
        qint16 b;
        std::memcpy(&b, data, 2);
        return b;
    }
    case 4: {
        qint32 b;
        std::memcpy(&b, data, 4);
        return b;
    }
    case 8: {
        qint64 b;
        std::memcpy(&b, data, 8);
        return b;
    }
    default:
        return std::nullopt;
    }
}

// The integer range a property of the given storage size takes, signed or unsigned.
bool fitsBits(qint64 value, qsizetype size)
{
    // The range spans the signed minimum to the unsigned maximum of that width, so both signed and
    // unsigned enum storage fit: for size 1 that is -128 to 255. Eight bytes takes every qint64.
    if (size >= 8)
        return true;
    const qint64 low = -(qint64(1) << (size * 8 - 1));
    const qint64 high = (qint64(1) << (size * 8)) - 1;
    return value >= low && value <= high;
}

// True when the value lies within T's limits, both widened to qint64.
template <class T> bool inRange(qint64 value)
{
    return value >= qint64(std::numeric_limits<T>::min()) && value <= qint64(std::numeric_limits<T>::max());
}

// Integer types whose whole range fits in qint64, with their bounds for the read-side check; Long
// follows the platform's size of long.
std::optional<std::pair<qint64, qint64>> integerRange(int typeId)
{
    switch (typeId) {
    case QMetaType::Char:
    case QMetaType::SChar:
        return std::pair {qint64(-128), qint64(127)};
    case QMetaType::UChar:
        return std::pair {qint64(0), qint64(255)};
    case QMetaType::Short:
        return std::pair {qint64(-32768), qint64(32767)};
    case QMetaType::UShort:
        return std::pair {qint64(0), qint64(65535)};
    case QMetaType::Int:
        return std::pair {qint64(std::numeric_limits<qint32>::min()), qint64(std::numeric_limits<qint32>::max())};
    case QMetaType::UInt:
        return std::pair {qint64(0), qint64(std::numeric_limits<quint32>::max())};
    case QMetaType::Long:
        return std::pair {qint64(std::numeric_limits<long>::min()), qint64(std::numeric_limits<long>::max())};
    case QMetaType::LongLong:
        return std::pair {std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()};
    default:
        return std::nullopt;
    }
}

// Unsigned 64-bit values travel as their bit pattern.
bool isUnsigned64(int typeId)
{
    // Written as qint64 by reinterpreting the bits: 2^64 - 1 travels as -1 and the reader casts it
    // back.
    return typeId == QMetaType::ULongLong || (typeId == QMetaType::ULong && sizeof(unsigned long) == 8);
}

// Point, size and rect values travel as a list of integers in field order.
StreamValue numbers(std::initializer_list<qint64> values)
{
    std::vector<StreamValue> items;
    for (qint64 v : values)
        items.push_back(StreamValue::OfInteger(v));
    return StreamValue::OfList(std::move(items));
}

// The floating variants travel as a list of doubles.
StreamValue reals(std::initializer_list<double> values)
{
    std::vector<StreamValue> items;
    for (double v : values)
        items.push_back(StreamValue::OfDouble(v));
    return StreamValue::OfList(std::move(items));
}

// N integers of 32 bits, or N numbers.
std::optional<std::vector<qint64>> intList(const StreamValue& v, size_t n)
{
    // Exactly N items, each an integer within qint32; a real item or a wrong count rejects the
    // whole value.
    if (v.Type != Kind::List || v.Items.size() != n)
        return std::nullopt;
    std::vector<qint64> out;
    for (const StreamValue& item : v.Items) {
        if (!item.IsInteger() || !inRange<qint32>(item.Integer))
            return std::nullopt;
        out.push_back(item.Integer);
    }
    return out;
}

// Accepts integer and real items alike, each widened to double.
std::optional<std::vector<double>> realList(const StreamValue& v, size_t n)
{
    if (v.Type != Kind::List || v.Items.size() != n)
        return std::nullopt;
    std::vector<double> out;
    for (const StreamValue& item : v.Items) {
        if (!item.IsNumber())
            return std::nullopt;
        out.push_back(item.ToDouble());
    }
    return out;
}

// ---- Writing ----------------------------------------------------------------

class TreeWriter {
public:
    // Root: the component the stream starts at (links are written relative
    // to it), or null for a collection on its own.
    explicit TreeWriter(const QObject* root)
        : root_(root)
    {
    }

    // Depth starts at 1 for the root; each child adds one level, while its own properties are
    // counted from the component's depth.
    Object Component(const QObject& object, int depth)
    {
        if (depth > MaxNesting)
            throw EStreamError(QStringLiteral("Cannot stream components nested deeper than %1 levels").arg(MaxNesting));
        Object o;
        o.ClassName = object.metaObject()->className();
        o.Name = object.objectName();
        // An empty prefix gives top-level property names; sub-objects extend it.
        addProperties(object, QByteArray(), o.Properties, depth);
        // Children are written in the order children() returns them, and the reader walks them in
        // that same order.
        for (const QObject* child : object.children()) {
            if (isStreamedChild(*child))
                o.Children.push_back(Component(*child, depth + 1));
        }
        return o;
    }

    // Each item becomes a bare property list; items carry no class name or component name.
    StreamValue Collection(const TCollection& collection, int depth)
    {
        StreamValue v;
        v.Type = Kind::Collection;
        for (int i = 0; i < collection.Count(); ++i) {
            std::vector<StreamProperty> item;
            addProperties(*collection.Items(i), QByteArray(), item, depth + 1);
            v.CollectionItems.push_back(std::move(item));
        }
        return v;
    }

private:
    // Pointer properties take one of three routes: a collection is written as its items, even when
    // the property is read-only; a sub-object is flattened into dotted names; any other pointer
    // becomes a link, but only when writable. Other properties need to be writable and of a known
    // type.
    void addProperties(const QObject& object, const QByteArray& prefix, std::vector<StreamProperty>& out, int depth)
    {
        if (depth > MaxNesting)
            throw EStreamError(QStringLiteral("Cannot stream values nested deeper than %1 levels").arg(MaxNesting));
        const QMetaObject* meta = object.metaObject();
        for (int i = 0; i < meta->propertyCount(); ++i) {
            const QMetaProperty p = meta->property(i);
            if (!isStreamable(p, object))
                continue;
            // With prefix "Sub." and property "Caption" this gives "Sub.Caption", and deeper
            // sub-objects keep extending it.
            const QByteArray name = prefix + p.name();
            if (isObjectPointer(p)) {
                QObject* target = pointee(object, p);
                if (const auto* collection = qobject_cast<const TCollection*>(target)) {
                    out.push_back({name, Collection(*collection, depth + 1)});
                } else if (QObject* sub = subObject(object, p)) {
                    addProperties(*sub, name + '.', out, depth + 1);
                } else if (p.isWritable()) {
                    // A link that leaves the stream yields nothing, so the property is left out
                    // rather than failing.
                    if (std::optional<StreamValue> link = linkTo(target))
                        out.push_back({name, *link});
                }
                continue;
            }
            if (!p.isWritable())
                continue;
            // An unknown type yields nothing and the property is simply not streamed.
            if (std::optional<StreamValue> v = value(p, p.read(&object)))
                out.push_back({name, std::move(*v)});
        }
    }

    // Nil, or the path of names from the root to the target ("" for the root
    // itself); nothing when the target lies outside the stream.
    std::optional<StreamValue> linkTo(const QObject* target) const
    {
        // A null pointer is always writable as nil, even without a root.
        if (target == nullptr) {
            StreamValue nil;
            nil.Type = Kind::Nil;
            return nil;
        }
        // Without a root, as for a collection written on its own, no path can be formed.
        if (root_ == nullptr)
            return std::nullopt;
        QStringList parts;
        // Walks parents up to the root. Each step must be a streamed child whose name holds no
        // ".", since "." joins the parts: a "Button" owned by "Panel" under the root gives
        // "Panel.Button". Reaching null first means the target is outside the tree.
        for (const QObject* o = target; o != root_; o = o->parent()) {
            if (o == nullptr || !isStreamedChild(*o) || o->objectName().contains(u'.'))
                return std::nullopt;
            parts.prepend(o->objectName());
        }
        const QString path = parts.join(u'.');
        const QByteArray latin1 = path.toLatin1();
        // An identifier path of at most 255 Latin-1 bytes goes out as an Ident; anything else,
        // including the empty path of the root itself, goes as a string. The reader accepts both
        // kinds.
        if (QString::fromLatin1(latin1) == path && componentformat::IsIdentifier(latin1, true) && latin1.size() <= 255)
            return StreamValue::OfIdent(path);
        return StreamValue::OfString(path);
    }

    // Enumerations are tried before the integer types, so they go out by key where possible.
    static std::optional<StreamValue> value(const QMetaProperty& p, const QVariant& v)
    {
        if (p.isEnumType())
            return enumValue(p, v);
        const int id = p.metaType().id();
        if (integerRange(id))
            return StreamValue::OfInteger(v.toLongLong());
        // The cast keeps the 64-bit pattern, so the value may come out negative.
        if (isUnsigned64(id))
            return StreamValue::OfInteger(qint64(v.toULongLong()));
        switch (id) {
        case QMetaType::Bool:
            return StreamValue::OfBool(v.toBool());
        case QMetaType::Double:
            return StreamValue::OfDouble(v.toDouble());
        case QMetaType::Float:
            return StreamValue::OfSingle(v.toFloat());
        case QMetaType::QString:
            return StreamValue::OfString(v.toString());
        case QMetaType::QByteArray:
            return StreamValue::OfBytes(v.toByteArray());
        case QMetaType::QStringList: {
            std::vector<StreamValue> items;
            for (const QString& s : v.toStringList())
                items.push_back(StreamValue::OfString(s));
            return StreamValue::OfList(std::move(items));
        }
        case QMetaType::QPoint: {
            const QPoint pt = v.toPoint();
            return numbers({pt.x(), pt.y()});
        }
        case QMetaType::QSize: {
            const QSize s = v.toSize();
            return numbers({s.width(), s.height()});
        }
        case QMetaType::QRect: {
            const QRect r = v.toRect();
            return numbers({r.x(), r.y(), r.width(), r.height()});
        }
        case QMetaType::QPointF: {
            const QPointF pt = v.toPointF();
            return reals({pt.x(), pt.y()});
        }
        case QMetaType::QSizeF: {
            const QSizeF s = v.toSizeF();
            return reals({s.width(), s.height()});
        }
        case QMetaType::QRectF: {
            const QRectF r = v.toRectF();
            return reals({r.x(), r.y(), r.width(), r.height()});
        }
        default:
            break;
        }
        // Types the format itself does not cover fall back to a registered codec; with none, the
        // property is omitted.
        if (const std::optional<PropertyTypeCodec> codec = findType(p.metaType()))
            return codec->Write(v);
        return std::nullopt;
    }

    // A key (or a set of keys for flags) when the value has one; the number otherwise.
    static std::optional<StreamValue> enumValue(const QMetaProperty& p, const QVariant& v)
    {
        // Storage sizes other than 1, 2, 4 or 8 bytes cannot be read, and the property is omitted.
        const std::optional<qint64> bits = enumBits(v);
        if (!bits)
            return std::nullopt;
        const QMetaEnum e = p.enumerator();
        // QMetaEnum works on int, so keys are looked up only for values within qint32; anything
        // else goes out as a number.
        if (e.isValid() && inRange<qint32>(*bits)) {
            if (p.isFlagType()) {
                const QByteArray keys = e.valueToKeys(int(*bits));
                bool ok = false;
                // Keys are used only when they convert back to exactly the same bits. With keys
                // A=1 and C=4, the value 5 gives "A|C" and the set {A, C}; a bit without a key
                // fails the round trip and the number is written. Zero with no keys gives an empty
                // set.
                if (keys.isEmpty() ? *bits == 0 : (e.keysToValue(keys.constData(), &ok) == *bits && ok)) {
                    StreamValue set;
                    set.Type = Kind::Set;
                    for (const QByteArray& key : keys.split('|')) {
                        if (!key.isEmpty())
                            set.Items.push_back(StreamValue::OfIdent(QString::fromLatin1(key)));
                    }
                    return set;
                }
            } else if (const char* key = e.valueToKey(int(*bits))) {
                return StreamValue::OfIdent(QString::fromLatin1(key));
            }
        }
        return StreamValue::OfInteger(*bits);
    }

    const QObject* root_;
};

// ---- Reading ----------------------------------------------------------------

class TreeReader {
public:
    // Root: the component links are resolved from, or null.
    explicit TreeReader(QObject* root)
        : root_(root)
    {
    }

    // Existing children matched by name are read in place, and their class must match the stream
    // exactly. Other children are created through the registry. Because read_ holds every object
    // already named in this read, a second stream child with the same name raises the
    // duplicate-name error instead of being read twice into one object.
    void Component(QObject& object, const Object& node, int depth)
    {
        setName(object, node.Name);
        Properties(object, node.Properties, depth);
        for (const Object& child : node.Children) {
            QObject* existing = FindComponent(&object, child.Name);
            if (existing != nullptr) {
                if (read_.contains(existing))
                    throw EComponentError(QString::fromLatin1(msg::DuplicateName).arg(child.Name));
                if (child.ClassName != existing->metaObject()->className())
                    invalidFormat();
                Component(*existing, child, depth + 1);
                continue;
            }
            const std::optional<ClassEntry> entry = findClass(child.ClassName);
            if (!entry)
                throw EClassNotFound(QString::fromLatin1(msg::ClassNotFound).arg(QString::fromLatin1(child.ClassName)));
            // The factory receives Object as owner, so a creation that later fails is freed
            // together with Object and its tree.
            QObject* created = entry->create(&object);
            if (created == nullptr)
                invalidFormat();
            Component(*created, child, depth + 1);
        }
    }

    // Each property is applied in stream order, so a setter sees earlier properties already set.
    void Properties(QObject& object, const std::vector<StreamProperty>& properties, int depth)
    {
        for (const StreamProperty& p : properties)
            property(object, p.Name, p.Value, depth + 1);
    }

    // A value of any other kind is rejected before the collection is touched.
    void Collection(TCollection& collection, const StreamValue& v, int depth)
    {
        if (v.Type != Kind::Collection)
            invalidValue();
        // An empty stored collection leaves the current items in place rather than clearing them.
        if (v.CollectionItems.empty())
            return;
        // Built aside, so that a failure leaves the collection as it was.
        std::vector<std::unique_ptr<TCollectionItem>> items;
        for (const std::vector<StreamProperty>& stored : v.CollectionItems) {
            // Items are created detached and filled before Replace, so a failing property or an
            // exception leaves the unique_ptrs to free them and the collection unchanged.
            std::unique_ptr<TCollectionItem> item(collection.ItemClass().Create());
            Properties(*item, stored, depth + 1);
            items.push_back(std::move(item));
        }
        collection.Replace(std::move(items));
    }

    // Links are set once everything they may point at exists.
    void ResolveLinks()
    {
        // Links are only queued while reading, because a target may appear later in the stream.
        // QPointer skips objects destroyed in the meantime.
        for (const Link& link : links_) {
            if (link.object.isNull())
                continue;
            // Each part is looked up by name under the previous one, starting from root_; an empty
            // path means the root itself, and any missing part is an invalid value.
            QObject* target = root_;
            if (!link.path.isEmpty()) {
                for (const QString& part : link.path.split(u'.')) {
                    target = FindComponent(target, part);
                    if (target == nullptr)
                        invalidValue();
                }
            }
            // A write the property refuses, for example a target of another pointer type, raises
            // the same error.
            if (!link.property.write(link.object.data(), QVariant::fromValue(target)))
                invalidValue();
        }
    }

private:
    // One pending link: the object holding the pointer property, the property itself and the name
    // path read from the stream.
    struct Link {
        QPointer<QObject> object;
        QMetaProperty property;
        QString path;
    };

    void setName(QObject& object, const QString& name)
    {
        // Marked before naming, so the object counts as read even when naming then throws.
        read_.insert(&object);
        if (auto* component = qobject_cast<TComponent*>(&object)) {
            component->SetName(name);
            return;
        }
        // Objects that are not TComponent get the duplicate check here, against the other children
        // of the same parent; the object itself may already carry the name.
        const QObject* existing = FindComponent(object.parent(), name);
        if (existing != nullptr && existing != &object)
            throw EComponentError(QString::fromLatin1(msg::DuplicateName).arg(name));
        object.setObjectName(name);
    }

    // A dotted name descends through sub-objects one part at a time: "Sub.Caption" resolves "Sub"
    // on Object and then "Caption" on that sub-object. Depth is passed on unchanged.
    void property(QObject& object, const QByteArray& name, const StreamValue& v, int depth)
    {
        const QMetaObject* meta = object.metaObject();
        const qsizetype dot = name.indexOf('.');
        if (dot >= 0) {
            const int index = meta->indexOfProperty(name.left(dot).constData());
            QObject* sub = index < 0 ? nullptr : subObject(object, meta->property(index));
            if (sub == nullptr)
                throw EReadError(QString::fromLatin1(msg::InvalidPropertyPath));
            property(*sub, name.mid(dot + 1), v, depth);
            return;
        }
        const int index = meta->indexOfProperty(name.constData());
        if (index < 0)
            throw EReadError(QString::fromLatin1(msg::UnknownProperty).arg(QString::fromLatin1(name)));
        const QMetaProperty p = meta->property(index);
        // A name the writer never emits, such as objectName or a stored-false property, is
        // rejected rather than applied.
        if (!isStreamable(p, object))
            invalidValue();
        if (isObjectPointer(p)) {
            pointerProperty(object, p, v, depth);
            return;
        }
        if (!p.isWritable())
            invalidValue();
        const std::optional<QVariant> value = toProperty(p, v);
        if (!value || !p.write(&object, *value))
            invalidValue();
    }

    // A collection pointee takes the value as its items. A sub-object pointer cannot be assigned,
    // since its properties come as dotted names. Otherwise nil writes a null pointer, and an Ident
    // or string is queued as a link.
    void pointerProperty(QObject& object, const QMetaProperty& p, const StreamValue& v, int depth)
    {
        if (auto* collection = qobject_cast<TCollection*>(pointee(object, p))) {
            Collection(*collection, v, depth);
            return;
        }
        if (!p.isWritable() || subObject(object, p) != nullptr)
            invalidValue();
        switch (v.Type) {
        case Kind::Nil:
            // A QVariant of the property's pointer type, default-constructed, holds a null
            // pointer.
            if (!p.write(&object, QVariant(p.metaType())))
                invalidValue();
            break;
        case Kind::Ident:
        case Kind::WString:
            // A collection read on its own has no components to link to.
            if (root_ == nullptr)
                invalidValue();
            links_.push_back({&object, p, v.Text});
            break;
        default:
            invalidValue();
        }
    }

    // Kinds are matched strictly: an Ident is not a string, and a real is not an integer.
    static std::optional<QVariant> toProperty(const QMetaProperty& p, const StreamValue& v)
    {
        if (p.isEnumType())
            return toEnum(p, v);
        const QMetaType type = p.metaType();
        const int id = type.id();
        // The range check runs before conversion so that out-of-range values are rejected instead
        // of truncated: 300 for an unsigned char fails here.
        if (const auto range = integerRange(id)) {
            if (!v.IsInteger() || v.Integer < range->first || v.Integer > range->second)
                return std::nullopt;
            QVariant out(QVariant::fromValue(v.Integer));
            return out.convert(type) ? std::optional(out) : std::nullopt;
        }
        if (isUnsigned64(id)) {
            if (!v.IsInteger())
                return std::nullopt;
            // The reverse of the writer's bit cast: -1 becomes 2^64 - 1.
            QVariant out(QVariant::fromValue(quint64(v.Integer)));
            return out.convert(type) ? std::optional(out) : std::nullopt;
        }
        switch (id) {
        case QMetaType::Bool:
            if (v.Type != Kind::True && v.Type != Kind::False)
                return std::nullopt;
            return QVariant(v.Type == Kind::True);
        case QMetaType::Double:
            return v.IsNumber() ? std::optional(QVariant(v.ToDouble())) : std::nullopt;
        case QMetaType::Float: {
            // A finite double beyond the float range has no float.
            const double d = v.ToDouble();
            // Infinities and NaN pass because float has them; 1e39 is finite but above the float
            // maximum and is rejected.
            if (!v.IsNumber() || (std::isfinite(d) && std::fabs(d) > double(std::numeric_limits<float>::max())))
                return std::nullopt;
            return QVariant(float(d));
        }
        case QMetaType::QString:
            return v.Type == Kind::WString ? std::optional(QVariant(v.Text)) : std::nullopt;
        case QMetaType::QByteArray:
            return v.Type == Kind::Binary ? std::optional(QVariant(v.Bytes)) : std::nullopt;
        case QMetaType::QStringList: {
            if (v.Type != Kind::List)
                return std::nullopt;
            QStringList list;
            for (const StreamValue& item : v.Items) {
                if (item.Type != Kind::WString)
                    return std::nullopt;
                list.append(item.Text);
            }
            return QVariant(list);
        }
        case QMetaType::QPoint:
            if (const auto n = intList(v, 2))
                return QVariant(QPoint(int((*n)[0]), int((*n)[1])));
            return std::nullopt;
        case QMetaType::QSize:
            if (const auto n = intList(v, 2))
                return QVariant(QSize(int((*n)[0]), int((*n)[1])));
            return std::nullopt;
        case QMetaType::QRect:
            if (const auto n = intList(v, 4))
                return QVariant(QRect(int((*n)[0]), int((*n)[1]), int((*n)[2]), int((*n)[3])));
            return std::nullopt;
        case QMetaType::QPointF:
            if (const auto n = realList(v, 2))
                return QVariant(QPointF((*n)[0], (*n)[1]));
            return std::nullopt;
        case QMetaType::QSizeF:
            if (const auto n = realList(v, 2))
                return QVariant(QSizeF((*n)[0], (*n)[1]));
            return std::nullopt;
        case QMetaType::QRectF:
            if (const auto n = realList(v, 4))
                return QVariant(QRectF((*n)[0], (*n)[1], (*n)[2], (*n)[3]));
            return std::nullopt;
        default:
            break;
        }
        // A codec may return a variant of a related type; it is converted to the property's exact
        // type, and a failed conversion rejects the value.
        if (const std::optional<PropertyTypeCodec> codec = findType(type)) {
            std::optional<QVariant> out = codec->Read(v);
            if (out && out->metaType() != type && !out->convert(type))
                return std::nullopt;
            return out;
        }
        return std::nullopt;
    }

    // An integer is accepted for both enumerations and flags; a key only for a plain enumeration,
    // and a set of keys only for flags.
    static std::optional<QVariant> toEnum(const QMetaProperty& p, const StreamValue& v)
    {
        const QMetaEnum e = p.enumerator();
        qint64 bits = 0;
        if (v.IsInteger()) {
            bits = v.Integer;
        } else if (e.isValid() && !p.isFlagType() && v.Type == Kind::Ident) {
            bool ok = false;
            bits = e.keyToValue(v.Text.toLatin1().constData(), &ok);
            if (!ok)
                return std::nullopt;
        } else if (e.isValid() && p.isFlagType() && v.Type == Kind::Set) {
            for (const StreamValue& key : v.Items) {
                bool ok = false;
                // Keys are ORed together, so an empty set gives 0, and one unknown key rejects the
                // whole set.
                bits |= e.keyToValue(key.Text.toLatin1().constData(), &ok);
                if (!ok)
                    return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
        // A plain enumeration holds only the values of its keys: any other
        // value may not even fit the type (its range is that of its keys).
        if (e.isValid() && !p.isFlagType() && (!inRange<qint32>(bits) || e.valueToKey(int(bits)) == nullptr))
            return std::nullopt;
        // The bits must fit the enum's storage width: 256 into one-byte storage is rejected.
        const qsizetype size = p.metaType().sizeOf();
        if ((size != 1 && size != 2 && size != 4 && size != 8) || !fitsBits(bits, size))
            return std::nullopt;
        // Starts from a default value of the enum's own type, and the chosen bytes are then copied
        // over its storage.
        QVariant out(p.metaType());
        std::memcpy(out.data(), &bits, size_t(size)); // the low bytes: little-endian
        return out;
    }

    QObject* root_;
    // Every object named during this read, used to catch two stream children landing on one
    // existing child.
    QSet<const QObject*> read_;
    std::vector<Link> links_;
};

} // namespace

// ---- The forms ------------------------------------------------------------

QByteArray ComponentToBinary(const QObject& component)
{
    // The component itself is the root, so links are written as paths relative to it.
    Root root;
    root.Component = TreeWriter(&component).Component(component, 1);
    return componentformat::Encode(root);
}

std::unique_ptr<QObject> BinaryToComponent(QByteArrayView bytes)
{
    // Trailing bytes after the component are an error here.
    const Root root = componentformat::Decode(bytes, Expect::Component, false);
    const std::optional<ClassEntry> entry = findClass(root.Component.ClassName);
    if (!entry)
        throw EClassNotFound(
            QString::fromLatin1(msg::ClassNotFound).arg(QString::fromLatin1(root.Component.ClassName)));
    // Created without an owner; the unique_ptr frees the whole tree if reading or link resolution
    // throws.
    std::unique_ptr<QObject> component(entry->create(nullptr));
    if (component == nullptr)
        invalidFormat();
    TreeReader reader(component.get());
    reader.Component(*component, root.Component, 1);
    reader.ResolveLinks();
    return component;
}

// The class name must match exactly, so a subclass of the streamed class is rejected.
void ReadComponentInto(QByteArrayView bytes, QObject& component)
{
    const Root root = componentformat::Decode(bytes, Expect::Component, false);
    if (root.Component.ClassName != component.metaObject()->className())
        invalidFormat();
    TreeReader reader(&component);
    reader.Component(component, root.Component, 1);
    reader.ResolveLinks();
}

QByteArray CollectionToBinary(const TCollection& collection)
{
    Root root;
    root.IsCollection = true;
    // A null root means pointer links inside the items are left out of the stream.
    root.Collection = TreeWriter(nullptr).Collection(collection, 1);
    return componentformat::Encode(root);
}

qsizetype BinaryToCollection(QByteArrayView bytes, TCollection& collection)
{
    qsizetype consumed = 0;
    // Trailing data is allowed, and the count of consumed bytes lets the caller continue after the
    // collection.
    const Root root = componentformat::Decode(bytes, Expect::Collection, true, &consumed);
    // With a null root, any link value inside the items raises "Invalid property value".
    TreeReader reader(nullptr);
    reader.Collection(collection, root.Collection, 1);
    reader.ResolveLinks();
    return consumed;
}

QString ObjectBinaryToText(QByteArrayView bytes)
{
    // Converts through the Root tree alone; this code creates no objects and consults no registry.
    return componentformat::ToText(componentformat::Decode(bytes, Expect::Any, false));
}

QByteArray ObjectTextToBinary(const QString& text)
{
    // Encode's limits apply to text input just as to components, so overlong names or excessive
    // nesting raise EStreamError.
    return componentformat::Encode(componentformat::FromText(text));
}

} // namespace velkaro
