#pragma once

#include <json/value.h>

#include <string>

namespace Ombrik::TestSupport {

// A LOAD_ITEMS body asking for the children of itemId (the top level when empty), each with
// its details.
inline Json::Value loadChildrenRequest(const std::string& itemId)
{
    Json::Value load(Json::objectValue);
    load["type"] = "LOAD_ITEMS";
    if (!itemId.empty())
        load["itemId"] = itemId;
    load["properties"]["LoadChildren"] = true;
    load["properties"]["ChildrenDetailsLoadPolicy"] = 1;
    return load;
}

} // namespace Ombrik::TestSupport
