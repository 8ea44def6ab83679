#pragma once

#include "Server/Core/Library/ItemLoader.h"
#include "Server/Foundation/List.h"

#include <Poco/Timestamp.h>

namespace Ombrik::Talveen::Model {

// A load result that only collects, for a load that answers once it has run: the item, the
// children in order and the result properties. After a second the loader is asked to drop
// slow work for the remaining children. Lives on the stack of one call.
class SimpleLoadResult : public ItemLoader::LoadResult
{
public:
    static constexpr Poco::Timestamp::TimeDiff kPartialResultMicroseconds = 1000000;

    // Always true: such a load is not cancelled through its result.
    bool isActive() override { return true; }
    bool shouldSendPartialResult() override { return creationTime.elapsed() > kPartialResultMicroseconds; }
    // Poco::IllegalStateException "Result item can only be set once" the second time.
    void setItem(const Foundation::AutoPtr<Item>& newItem) override;
    void setExpectedChildrenCount(int) override {}
    void addChild(const Foundation::AutoPtr<Item>& child) override { children.append(child); }
    void setProperty(const Foundation::String& key, const Value& value) override { (*properties)[key] = value; }

    Poco::Timestamp creationTime;
    Foundation::AutoPtr<Item> item;
    Foundation::List<Foundation::AutoPtr<Item>> children;
    Foundation::Map<Foundation::String, Value> properties;
};

} // namespace Ombrik::Talveen::Model
