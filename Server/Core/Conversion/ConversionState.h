#pragma once

#include "Server/Core/Conversion/ConversionItem.h"
#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Foundation/List.h"

#include <cstdint>

namespace Ombrik::Talveen::Model {

// A snapshot of the conversion service.
struct ConversionService::ConversionState
{
    bool paused = false;
    // Of the running conversion, 0 to 1; 0 when none runs.
    float progress = 0;
    // -1 when no estimate can be made.
    std::int32_t secondsRemaining = -1;
    // The running conversion's file size.
    std::uint64_t bytesWritten = 0;
    ConversionItem currentItem;
    Foundation::List<ConversionItem> queue;
    // In the order they finished, since the service was last idle.
    Foundation::List<ConversionItem> finished;
};

// The answer to an order: the converted file it makes (or made), or the refusal.
struct ConversionService::InitConversionResult
{
    ItemId targetItemId;
    Foundation::String targetFileName;
    Foundation::String errorMessage;
    // The state version that published the accepted order; 0 when an existing conversion answered.
    std::int64_t managerStateVersion = 0;

    static InitConversionResult refusal(const Foundation::String& message)
    {
        InitConversionResult result;
        result.errorMessage = message;
        return result;
    }
};

} // namespace Ombrik::Talveen::Model
