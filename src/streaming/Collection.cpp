/*
 * Keeps a collection's items as owning unique_ptrs in one vector, in order. Each item carries a
 * back pointer to its collection, set whenever the collection takes the item over through Add,
 * Adopt or Replace. Index finds an item by scanning that vector.
 */
#include "streaming/Collection.h"

#include "core/Exceptions.h"

namespace velkaro {

int TCollectionItem::Index() const
{
    if (collection_ == nullptr)
        return -1;
    // A linear scan that compares pointers, so its cost grows with Count.
    for (int i = 0; i < collection_->Count(); ++i) {
        if (collection_->Items(i) == this)
            return i;
    }
    return -1;
}

TCollection::TCollection(TCollectionItemClass itemClass, QObject* owner)
    : QObject(owner)
    , itemClass_(itemClass)
{
}

TCollection::~TCollection() = default;

TCollectionItem* TCollection::Items(int index) const
{
    if (index < 0 || index >= Count())
        throw EListError(QString::fromLatin1(msg::ListIndexError).arg(index));
    return items_[size_t(index)].get();
}

TCollectionItem* TCollection::Add()
{
    Adopt(std::unique_ptr<TCollectionItem>(itemClass_.Create()));
    return items_.back().get();
}

void TCollection::Adopt(std::unique_ptr<TCollectionItem> item)
{
    // The back pointer is set before the move, while item still refers to the object.
    item->collection_ = this;
    items_.push_back(std::move(item));
}

void TCollection::Delete(int index)
{
    // Called only for its EListError on a bad index, so erase never gets an out-of-range iterator;
    // erasing the unique_ptr frees the item.
    Items(index); // checks the index
    items_.erase(items_.begin() + index);
}

void TCollection::Clear()
{
    items_.clear();
}

void TCollection::Replace(std::vector<std::unique_ptr<TCollectionItem>> items)
{
    for (auto& item : items)
        item->collection_ = this;
    // After the swap the parameter holds the old items, which are freed when it goes out of scope
    // at return.
    items_.swap(items);
}

} // namespace velkaro
