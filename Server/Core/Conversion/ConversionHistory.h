#pragma once

#include "Server/Core/Conversion/ConversionRequest.h"
#include "Server/Core/Conversion/ConversionService.h"
#include "Server/Core/Data/DataUtil.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/ItemId.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/Set.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Model {

// What was converted from what ("Data/ConversionHistory.db", table conversion_request): one
// row per converted file with the order that made it and, once finished, the file's
// resource hash. Finds earlier conversions of a source and the origin of a converted file.
//
// Database errors are logged; the caller gets what was read so far.
class ConversionHistory : public Data::DatabaseAccess
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();
    Logging::LoggingContext loggingContext() const;

    static constexpr int kSchemaVersion = 11;

    // One row.
    struct Item
    {
        ConversionService::ConversionRequest request;
        ItemId targetItemId;
        // Empty until the conversion has finished.
        Foundation::String targetItemResourceHash;
    };

    // Created on first use; the file is opened by the first operation.
    static ConversionHistory& instance();
    // After this instance throws Poco::NotFoundException "Singleton has already been released!".
    static void releaseInstance();
    // Test hook: the next instance starts as in a fresh process (the file is kept).
    static void resetInstanceForTesting();

    // The database of the data folder.
    ConversionHistory();
    // Another file (tests).
    explicit ConversionHistory(const Foundation::String& path);

    // Whether the database opens (made with its schema when new); the error is logged when not.
    bool isAvailable();
    // Every row of the source's resource hash.
    Foundation::Pick<Foundation::List<Item>> loadItems(const Foundation::String& resourceHash);
    // The origin of each target that has a row; the others are absent.
    Foundation::Pick<Foundation::Map<ItemId, ConversionService::OriginalItemInfo>> loadOriginalItemInfo(
        const Foundation::Set<ItemId>& targetItemIds);
    // The row of the target, replacing an earlier one; an empty hash is stored as NULL.
    void storeItem(const ItemId& targetItemId, const ConversionService::ConversionRequest& request,
                   const Foundation::String& targetItemResourceHash);

protected:
    void createSchema() override;
    void migrateSchema(int fromVersion, int toVersion) override;

private:
    void failed(const Poco::Exception& exception);
};

} // namespace Ombrik::Talveen::Model
