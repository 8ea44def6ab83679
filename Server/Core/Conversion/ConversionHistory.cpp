/*
 * Stores conversion orders in an SQLite table keyed by the converted file's id and reads them back
 * by source hash or by target id. The public operations first make a Connection, then fetch the
 * database and run their statements. SQLite errors in the loads and in storeItem end in failed(),
 * after which the method returns normally, so a caller sees a shorter result or no stored row
 * rather than an exception. A new order column has to be added in step to kInsert, readItem,
 * createSchema, migrateSchema and the binds of storeItem.
 */
#include "Server/Core/Conversion/ConversionHistory.h"

#include "Server/Core/Settings/PathManager.h"
#include "Server/Foundation/SingletonHolder.h"
#include "Server/SQLite/Exception.h"
#include "Server/SQLite/ScopedTransaction.h"
#include "Server/SQLite/Statement.h"

#include <optional>
#include <string>
#include <unordered_map>

OMBRIK_DEFINE_LOGGER(Ombrik::Talveen::Model::ConversionHistory, "conversion.history")

namespace Ombrik::Talveen::Model {

using Foundation::String;
using Request = ConversionService::ConversionRequest;

namespace {

// The history is reference-counted (the idle close holds it too), so the holder keeps a
// reference rather than the object.
struct HistoryReference
{
    // The initialiser makes the history together with this struct, so creating the holder's object
    // is what creates the history.
    Foundation::AutoPtr<ConversionHistory> history{new ConversionHistory};
};

Foundation::SingletonHolder<HistoryReference> holder;

// Columns added by an upgrade come after target_item_resource_hash, so rows are written and
// read by column name only.
const char* const kInsert =
    "insert into conversion_request (target_item_id, item_id, resource_hash, client_id, user_id, device_name, "
    "client_address, keep_video, keep_audio, video_stream_name, audio_stream_name, subtitle_reference, audio_gain, "
    "audio_offset, subtitle_offset, subtitle_scale_adjustment, subtitle_color, pixel_aspect_ratio_override_numerator, "
    "pixel_aspect_ratio_override_denominator, video_profile, audio_profile, force_deinterlacing, allow_soft_subtitles, "
    "target_item_resource_hash) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Builds an item from the row the statement currently stands on; step() must have returned true
// before. Columns are looked up by name, so the select has to deliver every column named here.
ConversionHistory::Item readItem(SQLite::Statement& row)
{
    ConversionHistory::Item item;
    Request& request = item.request;
    // An empty id is not handed to the parser; the request then keeps its default ItemId.
    const String itemId = row.column("item_id").getString();
    if (!itemId.isEmpty())
        request.itemId = ItemId::deserialize(itemId);
    request.resourceHash = row.column("resource_hash").getString();
    request.clientId = row.column("client_id").getString();
    request.userId = row.column("user_id").getString();
    request.deviceName = row.column("device_name").getString();
    request.clientAddress = row.column("client_address").getString();
    // Flags are stored as 0 or 1, and a nonzero number reads as true.
    request.keepVideo = row.column("keep_video").getInt(0) != 0;
    request.keepAudio = row.column("keep_audio").getInt(0) != 0;
    request.videoStreamName = row.column("video_stream_name").getString();
    request.audioStreamName = row.column("audio_stream_name").getString();
    const String reference = row.column("subtitle_reference").getString();
    // Parsed into a local first, so text that can not be parsed leaves the request's default
    // reference untouched instead of a half-filled one.
    Subtitles::SubtitleReference parsed;
    if (!reference.isEmpty() && parsed.deserialize(reference))
        request.subtitleReference = parsed;
    request.audioGain = row.column("audio_gain").getDouble(0);
    request.audioOffset = row.column("audio_offset").getDouble(0);
    request.subtitleOffset = row.column("subtitle_offset").getDouble(0);
    request.subtitleScaleAdjustment = row.column("subtitle_scale_adjustment").getFloat(0);
    request.subtitleColor = row.column("subtitle_color").getString();
    request.pixelAspectRatioOverrideNumerator = row.column("pixel_aspect_ratio_override_numerator").getInt(0);
    request.pixelAspectRatioOverrideDenominator = row.column("pixel_aspect_ratio_override_denominator").getInt(0);
    request.videoProfile = row.column("video_profile").getString();
    request.audioProfile = row.column("audio_profile").getString();
    request.forceDeinterlacing = row.column("force_deinterlacing").getInt(0) != 0;
    request.allowSoftSubtitles = row.column("allow_soft_subtitles").getInt(0) != 0;
    const String target = row.column("target_item_id").getString();
    if (!target.isEmpty())
        item.targetItemId = ItemId::deserialize(target);
    // storeItem writes NULL here for a conversion without a hash yet, which is why this field
    // alone tells finished rows from pending ones.
    item.targetItemResourceHash = row.column("target_item_resource_hash").getString();
    return item;
}

} // namespace

// The returned reference takes no share in the ownership; the counted pointer in the holder keeps
// the object alive for the callers.
ConversionHistory& ConversionHistory::instance()
{
    return *holder.get()->history;
}

void ConversionHistory::releaseInstance()
{
    holder.release();
}

void ConversionHistory::resetInstanceForTesting()
{
    holder.resetForTesting();
}

// The path is resolved during construction, so PathManager must be usable by the first call of
// instance().
ConversionHistory::ConversionHistory()
    : ConversionHistory(PathManager::instance().getFilePath(PathManager::eDataFolder, "Data/ConversionHistory.db", true))
{
}

ConversionHistory::ConversionHistory(const String& path) : Data::DatabaseAccess(kSchemaVersion, path) {}

Logging::LoggingContext ConversionHistory::loggingContext() const
{
    return Logging::LoggingContext("offline");
}

// Makes the newest layout directly, with the columns that migrateSchema adds one version at a time
// to older files. The primary key allows one row per converted file, while the index serves
// loadItems, where several rows may share a source hash.
void ConversionHistory::createSchema()
{
    SQLite::Database& database = getDatabase();
    database.exec("create table conversion_request (target_item_id text primary key not null, item_id text, "
                  "resource_hash text, client_id text, user_id text, device_name text, client_address text, "
                  "keep_video integer, keep_audio integer, video_stream_name text, audio_stream_name text, "
                  "subtitle_reference text, audio_gain real, audio_offset real, subtitle_offset real, "
                  "subtitle_scale_adjustment real, subtitle_color string, pixel_aspect_ratio_override_numerator integer, "
                  "pixel_aspect_ratio_override_denominator integer, video_profile text, audio_profile text, "
                  "force_deinterlacing integer, allow_soft_subtitles integer, target_item_resource_hash text)");
    database.exec("create index conversion_request_idx1 on conversion_request (resource_hash)");
}

// Upgrades versions 8 to 10 in place by adding columns, so their rows survive. When kSchemaVersion
// is raised, the upper bound below has to rise with it and the last step needs a version check
// like the others.
void ConversionHistory::migrateSchema(int fromVersion, int toVersion)
{
    // Versions outside the range have no upgrade steps: a file of version 7 loses its rows and
    // starts with a new schema, one of version 9 keeps them.
    if (fromVersion < 8 || fromVersion > 10)
    {
        dropSchema();
        doInitSchema();
        return;
    }
    SQLite::Database& database = getDatabase();
    // Each step brings one stored version to the next; an upgrade runs the steps from its own on.
    if (fromVersion <= 8)
    {
        // The defaults give the rows already present a neutral offset of 0, as the orders they
        // record had none.
        database.exec("alter table conversion_request add column audio_offset real default 0");
        database.exec("alter table conversion_request add column subtitle_offset real default 0");
        storeSchemaVersion();
    }
    // A file of version 8 comes through here as well after the step above; one of version 10 skips
    // both steps.
    if (fromVersion <= 9)
    {
        database.exec("alter table conversion_request add column pixel_aspect_ratio_override_numerator integer default 0");
        database.exec("alter table conversion_request add column pixel_aspect_ratio_override_denominator integer default 0");
        storeSchemaVersion();
    }
    // Needs no check, since 8, 9 and 10 all lack these columns. Existing rows get scale 1 and
    // white, not the 0 and empty text that missing values would suggest.
    database.exec("alter table conversion_request add column subtitle_scale_adjustment real default 1");
    database.exec("alter table conversion_request add column subtitle_color text default '#ffffff'");
    storeSchemaVersion();
    OMBRIK_LOG(Info, "Upgraded the conversion history from version %i to %i", fromVersion, toVersion);
}

// Shared end of the catch blocks: logs the error, then passes it to the handling of the base
// class. It does not rethrow, so the calling method goes on to its return.
void ConversionHistory::failed(const Poco::Exception& exception)
{
    OMBRIK_LOG(Error, "Unexpected exception: %s", exception.displayText().c_str());
    handleException(exception);
}

bool ConversionHistory::isAvailable()
{
    try
    {
        Connection connection(this);
        // Called only for its effect of opening the database; a failure shows as an exception.
        getDatabase();
        return true;
    }
    catch (const Poco::Exception& exception)
    {
        OMBRIK_LOG(Error, "Can not open the conversion history %s: %s", path().c_str(), exception.displayText().c_str());
        // Other Poco exceptions, such as one from the file system, are logged but are not passed
        // on as database errors.
        if (dynamic_cast<const SQLite::Exception*>(&exception))
            handleException(exception);
    }
    return false;
}

// Selects by the indexed source hash, without an order, so callers must not rely on the sequence
// of the items. An error midway keeps the items appended before it.
Foundation::Pick<Foundation::List<ConversionHistory::Item>> ConversionHistory::loadItems(const String& resourceHash)
{
    Foundation::List<Item> items;
    try
    {
        Connection connection(this);
        SQLite::Statement select(getDatabase(), "select * from conversion_request where resource_hash = ?");
        select.bind(1, resourceHash);
        while (select.step())
            items.append(readItem(select));
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
    return Foundation::Pick<Foundation::List<Item>>(items);
}

// Chooses between two ways of looking up a batch: reading the whole table when it has no more rows
// than there are targets, otherwise one keyed select per target. Both give the same map. A single
// target goes straight to the keyed select, and an empty set runs no statement.
Foundation::Pick<Foundation::Map<ItemId, ConversionService::OriginalItemInfo>> ConversionHistory::loadOriginalItemInfo(
    const Foundation::Set<ItemId>& targetItemIds)
{
    Foundation::Map<ItemId, ConversionService::OriginalItemInfo> origins;
    try
    {
        Connection connection(this);
        // One read of the file for all of them, rather than a lock and a check of the file for each.
        std::optional<SQLite::ScopedTransaction> read;
        // One select is consistent by itself; only a batch needs the transaction. It is declared
        // after the connection and so is destroyed before it, also when an exception leaves the
        // block.
        if (targetItemIds.size() > 1)
        {
            read.emplace(getDatabase());
            // A history no longer than the batch (usually empty or short) is read whole and
            // matched here: no statement per target, and no target's text for an empty one.
            Prepared all(this, "select target_item_id, item_id, resource_hash from conversion_request limit ?");
            // One row more than there are targets is asked for, to detect a longer table. With 3
            // targets the limit is 4: a fourth row proves that the table does not fit, while 3 or
            // fewer rows are the whole table.
            all->bind(1, static_cast<Poco::Int64>(targetItemIds.size()) + 1);
            // Keyed by the serialized id as stored, so a lookup compares the same text that the
            // keyed select would compare.
            std::unordered_map<std::string, ConversionService::OriginalItemInfo> rows;
            std::size_t count = 0;
            while (all->step())
            {
                ++count;
                ConversionService::OriginalItemInfo origin;
                // Positions are dependable here because the select names its columns, unlike a
                // "select *" on an upgraded file.
                const String itemId = all->column(1).getString();
                if (!itemId.isEmpty())
                    origin.itemId = ItemId::deserialize(itemId);
                origin.resourceHash = all->column(2).getString();
                rows.emplace(all->column(0).getString().str(), origin);
            }
            // Beyond this count the rows read are just a part of the table, and a target missing
            // from them could still have a row. They are then discarded and the keyed selects
            // below run in the same transaction.
            if (count <= targetItemIds.size())
            {
                for (const ItemId& target : targetItemIds)
                {
                    // With an empty table, this leaves before the first target is serialized.
                    if (rows.empty())
                        break;
                    const auto found = rows.find(target.serialize().str());
                    if (found != rows.end())
                        (*origins)[target] = found->second;
                }
                read->commit();
                return Foundation::Pick<Foundation::Map<ItemId, ConversionService::OriginalItemInfo>>(origins);
            }
        }
        for (const ItemId& target : targetItemIds)
        {
            // Asked for every item of a listing: prepared once per connection.
            Prepared select(this, "select item_id, resource_hash from conversion_request where target_item_id = ?");
            select->bind(1, target.serialize());
            // A target without a row is no error; it simply gets no entry in the map.
            if (!select->step())
                continue;
            ConversionService::OriginalItemInfo origin;
            const String itemId = select->column(0).getString();
            if (!itemId.isEmpty())
                origin.itemId = ItemId::deserialize(itemId);
            origin.resourceHash = select->column(1).getString();
            (*origins)[target] = origin;
        }
        // Empty for a single target, which ran without a transaction.
        if (read)
            read->commit();
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
    return Foundation::Pick<Foundation::Map<ItemId, ConversionService::OriginalItemInfo>>(origins);
}

// Replaces the target's row by a delete and an insert, so storing again after the conversion
// finishes swaps the row without a hash for one with it.
void ConversionHistory::storeItem(const ItemId& targetItemId, const Request& request, const String& targetItemResourceHash)
{
    try
    {
        Connection connection(this);
        SQLite::Database& database = getDatabase();
        // Joins the delete and the insert: without it, a failing insert would leave the target
        // with no row at all.
        SQLite::ScopedTransaction transaction(database);
        const String target = targetItemId.serialize();
        // Has to come before the insert, as the primary key would refuse a second row for this
        // target. Deleting nothing is fine for a new one.
        SQLite::Statement remove(database, "delete from conversion_request where target_item_id = ?");
        remove.bind(1, target);
        remove.exec();
        SQLite::Statement insert(database, kInsert);
        // Counts the placeholders from 1 up to 24, so the binds must stay in the order of the
        // column list in kInsert. Swapping two of them would store values under the wrong names
        // without an error.
        int column = 0;
        insert.bind(++column, target);
        insert.bind(++column, request.itemId.serialize());
        insert.bind(++column, request.resourceHash);
        insert.bind(++column, request.clientId);
        insert.bind(++column, request.userId);
        insert.bind(++column, request.deviceName);
        insert.bind(++column, request.clientAddress);
        insert.bind(++column, request.keepVideo ? 1 : 0);
        insert.bind(++column, request.keepAudio ? 1 : 0);
        insert.bind(++column, request.videoStreamName);
        insert.bind(++column, request.audioStreamName);
        insert.bind(++column, request.subtitleReference.serialize());
        insert.bind(++column, request.audioGain);
        insert.bind(++column, request.audioOffset);
        insert.bind(++column, request.subtitleOffset);
        insert.bind(++column, static_cast<double>(request.subtitleScaleAdjustment));
        insert.bind(++column, request.subtitleColor);
        insert.bind(++column, static_cast<int>(request.pixelAspectRatioOverrideNumerator));
        insert.bind(++column, static_cast<int>(request.pixelAspectRatioOverrideDenominator));
        insert.bind(++column, request.videoProfile);
        insert.bind(++column, request.audioProfile);
        insert.bind(++column, request.forceDeinterlacing ? 1 : 0);
        insert.bind(++column, request.allowSoftSubtitles ? 1 : 0);
        // Both branches advance the counter, so this last placeholder is bound either way.
        if (targetItemResourceHash.isEmpty())
            insert.bindNull(++column);
        else
            insert.bind(++column, targetItemResourceHash);
        insert.exec();
        transaction.commit();
    }
    catch (const SQLite::Exception& exception)
    {
        failed(exception);
    }
}

} // namespace Ombrik::Talveen::Model
