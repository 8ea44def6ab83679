#pragma once

#include "Server/Core/Data/DataUtil.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Services/SharedDataEntry.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/Pick.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

#include <Poco/Timestamp.h>
#include <Poco/Types.h>

namespace Ombrik::Talveen::Model {

// The shared entries of every user in "Data/SharedData.db": user and client ids as integer
// quarks, the entries, and the types each entry cancels. A newer entry deletes the older ones
// of its user, type and item (of every item when it has none), whatever client wrote them; an
// entry that lists a type among its types to remove blocks entries of that type that are not
// newer than it. Its one owner, the shared-data manager, calls every operation under its own
// lock and a Connection; each throws Ombrik::SQLite::Exception on a database error.
class SharedDataStore : public Data::DatabaseAccess
{
public:
    OMBRIK_DECLARE_LOGGER();

    static constexpr int kSchemaVersion = 2;

    // The quarks one operation of the manager has looked up, both ways.
    struct QuarkCache
    {
        Foundation::Map<Foundation::String, Poco::Int64> ids;
        Foundation::Map<Poco::Int64, Foundation::String> strings;
    };

    using Entries = Foundation::Vector<SharedDataEntry>;

    // The file in the data folder, its folders made when missing.
    SharedDataStore();

    // The quark of the id string, made when there is none yet.
    Poco::Int64 getQuarkId(const Foundation::String& id, QuarkCache& cache);
    // The quark of the id string without making one; false when it has none. Reads use it, so
    // that looking up ids nobody saved leaves the file as it was.
    bool findQuarkId(const Foundation::String& id, QuarkCache& cache, Poco::Int64& quark);
    // The string of the quark; empty when there is no such quark.
    Foundation::String getQuarkString(Poco::Int64 quark, QuarkCache& cache);

    // Stores the entry unless a stored one blocks it; true when stored.
    bool addEntry(const SharedDataEntry& entry, QuarkCache& cache);
    // The client's entries of the user that are newer than since, each once with all its
    // types to remove, in the order of the rows.
    Foundation::Pick<Entries> getEntries(const Foundation::String& userId, const Foundation::String& clientId,
                                         const Poco::Timestamp& since, QuarkCache& cache);
    Foundation::Vector<Foundation::String> getUserIds(QuarkCache& cache);
    Foundation::Vector<Foundation::String> getClientIds(const Foundation::String& userId, QuarkCache& cache);
    // The time of the client's newest entry of the user; 0 when it has none.
    Poco::Timestamp getLastTimestamp(const Foundation::String& userId, const Foundation::String& clientId,
                                     QuarkCache& cache);

    // The base's: a file SQLite calls malformed is deleted.
    void handleException(const Poco::Exception& exception) override;

protected:
    ~SharedDataStore() override;
    void createSchema() override;

private:
    void removeSupersededEntries(const SharedDataEntry& entry, int type, const Foundation::String* itemId,
                                 const Poco::Timestamp& timestamp, QuarkCache& cache);
};

} // namespace Ombrik::Talveen::Model
