#pragma once

#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Model/ItemId.h"
#include "Server/Foundation/String.h"

#include <json/value.h>

#include <cstdint>

namespace Ombrik::Talveen::Model {

// One order as the conversion service keeps it: the order, the name of its source file and
// the converted file it makes. The item with an empty order stands for none.
class ConversionService::ConversionItem
{
public:
    Foundation::String name;
    ConversionRequest initRequest;
    // An item of the converted-files share named by targetFileName.
    ItemId targetItemId;
    Foundation::String targetFileName;
    std::int64_t estimatedTargetFileSize = 0;
    // The converted file's size once finished.
    std::int64_t actualTargetFileSize = 0;

    bool isEmpty() const { return initRequest.isEmpty(); }
    // null for the empty item.
    Json::Value toJson() const;
};

} // namespace Ombrik::Talveen::Model
