#pragma once

#include "Server/Core/Data/DataUtil.h"
#include "Server/Core/Logging/Logging.h"
#include "Server/Core/Model/ItemId.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

namespace Ombrik::Talveen::Model {

// Remembers which clients use which converted files ("Data/ItemCleanupManager.db", table
// record) and deletes a file once every client that used it is done and at least one asked
// for it to go. A pass runs when the manager is made, every hour on the run loop, and at once
// after a finished download.
//
// Linux, unlike Windows, deletes a file that is open, and a download would then end early as
// if complete; a file that this process is sending (see Reader) is never deleted.
class ItemCleanupManager : public Data::DatabaseAccess
{
public:
    OMBRIK_DECLARE_LOGGER();

    static constexpr int kSchemaVersion = 1;
    static constexpr long kCleanupIntervalMilliseconds = 3600000;
    // How long a client that cancelled a download still counts as using the file.
    static constexpr Poco::Int64 kCancelledGraceMicroseconds = 14400000000LL;

    enum DoneMode
    {
        eReleased = 0,
        eFinished = 1,
        eCancelled = 2
    };

    // The process-wide manager, made on first use (which runs the first pass on the calling
    // thread); Poco::NotFoundException "Singleton has already been released!" after
    // releaseInstance. No reference is added: callers use it while the server runs.
    static ItemCleanupManager& instance();
    // Drops the process-wide reference; a pass still running keeps the manager until it ends.
    static void releaseInstance();

    // Test hook: the time between two scheduled passes.
    static void setCleanupIntervalForTesting(long milliseconds);

    // While one exists, the file at the path counts as open in this process and no pass
    // deletes it.
    class Reader
    {
    public:
        explicit Reader(const Foundation::String& path);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

    private:
        Foundation::String path;
    };
    static bool isBeingRead(const Foundation::String& path);

    // Opens (or creates) the database in the data folder and runs the first pass; the next one
    // follows after the interval.
    ItemCleanupManager();

    void clientAccessedItem(const Foundation::String& clientId, const ItemId& itemId);
    // mode: see DoneMode; eFinished starts a pass at once.
    void clientDoneWithItem(const Foundation::String& clientId, const ItemId& itemId, int mode);
    void performCleanup();
    // A pass, then the next one scheduled unless the manager was shut down.
    void scheduledCleanup();
    // Cancels the pending scheduled pass, which holds a reference to the manager, and
    // schedules no further one; releaseInstance does it for the process-wide manager.
    void shutdown();

protected:
    ~ItemCleanupManager() override;
    void createSchema() override;

private:
    void failed(const Poco::Exception& exception);

    Poco::FastMutex scheduleMutex;
    Poco::Int64 cleanupTaskId = 0;
    bool schedulingStopped = false;
};

} // namespace Ombrik::Talveen::Model
