#pragma once

#include "Server/Core/Model/Value.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Ombrik {
namespace Talveen {
namespace Core {

// A settings document over one file: a tree of dictionaries, arrays and values. The file
// holds the members of one JSON object without its outer braces. The document has no lock;
// its owner serialises access.
//
// Loading and saving remove the temporary files (the file name, "." and six letters or digits)
// that saves of an earlier process left when it was killed.
//
// A file that cannot be read whole (not JSON, truncated, values of unreadable form) loads as
// far as it can; before the next save overwrites it, the file is copied aside under a name
// that ends in ".unreadable-" and a time stamp.
class Preferences
{
public:
    class Item : public Foundation::RefCountedObject
    {
    };

    class ValueItem : public Item
    {
    public:
        explicit ValueItem(const Model::Value& value);
        Model::Value value;
    };

    class ArrayItem;

    class DictionaryItem : public Item
    {
    public:
        DictionaryItem();

        bool contains(const Foundation::String& key) const;
        Foundation::AutoPtr<Item> item(const Foundation::String& key) const;
        Foundation::AutoPtr<Item> item(const Foundation::String& key, const Foundation::AutoPtr<Item>& defaultItem) const;
        // A copy of the entry's value when it is a value item, else of defaultValue.
        Model::Value value(const Foundation::String& key, const Model::Value& defaultValue) const;
        void setValue(const Foundation::String& key, const Model::Value& value);
        void setItem(const Foundation::String& key, const Foundation::AutoPtr<Item>& item);
        Foundation::Set<Foundation::String> keys() const;

        // Walks a dotted path. A null itemToCreate looks up; otherwise missing dictionaries
        // on the way and the last entry (as itemToCreate) are created.
        Foundation::AutoPtr<Item> itemAtPath(const Foundation::String& path, const Foundation::AutoPtr<Item>& itemToCreate);
        Foundation::AutoPtr<ArrayItem> arrayAtPath(const Foundation::String& path, bool create);

        Foundation::Map<Foundation::String, Foundation::AutoPtr<Item>> items;
    };

    class ArrayItem : public Item
    {
    public:
        ArrayItem();

        std::size_t count() const;
        Foundation::AutoPtr<Item> item(std::size_t index) const;

        Foundation::Vector<Foundation::AutoPtr<Item>> items;
    };

    explicit Preferences(const Foundation::String& filePath);
    Preferences(const Preferences& other);
    ~Preferences();
    Preferences& operator=(const Preferences&) = delete;

    // Reads the file again, replacing the tree. False when the file is missing or empty.
    bool load();

    // Writes the whole tree to a temporary file with mode 0600 and renames it over the file.
    // False when it cannot be written; the old file is then unchanged.
    bool save();

    Foundation::AutoPtr<DictionaryItem> root() const;

    // Whether the last load met content it could not read.
    bool hasUnreadableContent() const;
    // Lets the owner report content that the document read but its owner could not use, so
    // that the file is kept aside before the next save.
    void markUnreadableContent();

private:
    Foundation::AutoPtr<DictionaryItem> _root;
    Foundation::String _filePath;
    bool _unreadable;
};

} // namespace Core
} // namespace Talveen
} // namespace Ombrik
