#pragma once

#include "Server/Core/Model/Share.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/String.h"

#include <Poco/Mutex.h>
#include <Poco/Types.h>

namespace Ombrik {
namespace Talveen {
namespace Model {

// The process-wide registry of the shares clients may browse. Readers keep the change
// counter they saw and compare it later to notice that the list was rebuilt. Every
// operation holds the registry's lock; results are copies.
class ShareManager
{
public:
    static ShareManager& instance();
    static void releaseInstance();

    void addShare(const Foundation::AutoPtr<Share>& share);
    void clear();

    Foundation::List<Foundation::AutoPtr<Share>> shares() const;
    Foundation::AutoPtr<Share> findShare(const Foundation::String& id) const;

    // The share with the id first, then every other share whose display name matches its
    // one ignoring case and surrounding blanks; empty when no share has the id.
    Foundation::List<Foundation::AutoPtr<Share>> sharesWithSameDisplayName(const Foundation::String& id) const;

    Poco::UInt64 changeCounter() const;

    ShareManager();
    ShareManager(const ShareManager&) = delete;
    ShareManager& operator=(const ShareManager&) = delete;

private:
    mutable Poco::Mutex _lock;
    Foundation::List<Foundation::AutoPtr<Share>> _shares;
    Poco::UInt64 _changeCounter;
};

} // namespace Model
} // namespace Talveen
} // namespace Ombrik
