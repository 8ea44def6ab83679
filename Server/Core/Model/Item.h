#pragma once

#include "Server/Core/Model/ItemId.h"
#include "Server/Core/Model/MediaInfoText.h"
#include "Server/Core/Model/SimplePropertyContainer.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Model {

class MediaInfo;

// An item of the library as a loader produced it: its id, class and properties, the id and
// resource hash of the item a converted file came from, and its media information once known.
// Shared through AutoPtr between a load result, the JSON writer and the callers.
class Item : public SimplePropertyContainer, public Foundation::RefCountedObject
{
public:
    Item();
    ~Item() override;
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    const ItemId& getItemId() const { return itemId; }
    void setItemId(const ItemId& id) { itemId = id; }
    const Foundation::String& getItemClass() const { return itemClass; }
    void setItemClass(const Foundation::String& value) { itemClass = value; }
    const ItemId& getOriginalItemId() const { return originalItemId; }
    void setOriginalItemId(const ItemId& id) { originalItemId = id; }
    const Foundation::String& getOriginalResourceHash() const { return originalResourceHash; }
    void setOriginalResourceHash(const Foundation::String& hash) { originalResourceHash = hash; }

    // A new reference, or null when none is attached.
    Foundation::AutoPtr<MediaInfo> getMediaInfo() const;
    // Replaces the attached media information, releasing the previous one.
    void setMediaInfo(const Foundation::AutoPtr<MediaInfo>& mediaInfo);

    // The media information as text, in place of the object, for an item that is only
    // written out (a listed child); JsonSerializer::writeItem uses it when its stored text is set.
    const MediaInfoText& getMediaInfoText() const { return mediaInfoText; }
    void setMediaInfoText(MediaInfoText text) { mediaInfoText = std::move(text); }

    PropertyMap& getPropertyMap() override { return properties; }
    const PropertyMap& getPropertyMap() const override { return properties; }

private:
    ItemId itemId;
    Foundation::String itemClass;
    PropertyMap properties;
    ItemId originalItemId;
    Foundation::String originalResourceHash;
    Foundation::AutoPtr<MediaInfo> mediaInfo;
    MediaInfoText mediaInfoText;
};

} // namespace Ombrik::Talveen::Model
