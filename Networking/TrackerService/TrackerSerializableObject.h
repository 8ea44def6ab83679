#pragma once

#include "Server/Foundation/RefCountedObject.h"

#include <json/value.h>

namespace Ombrik::Talveen::Networking::TrackerService {

// An object sent to or read from the tracker in its JSON form.
class TrackerSerializableObject : public Foundation::RefCountedObject
{
public:
    ~TrackerSerializableObject() override = default;
    // Writes the object's members into out; false when it can't be written.
    virtual bool serialize(Json::Value& out) const = 0;
    // False when a member is missing or unreadable; what was read before stays.
    virtual bool deserialize(const Json::Value& in) = 0;
};

} // namespace Ombrik::Talveen::Networking::TrackerService
