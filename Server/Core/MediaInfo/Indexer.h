#pragma once

#include "Server/Core/MediaInfo/IndexingProgress.h"
#include "Server/Core/Model/Share.h"
#include "Server/Foundation/AutoPtr.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Talveen::Model {

// A component that walks shared folders and keeps the media-information store up to date for
// the kinds of media it handles.
class Indexer : public Foundation::RefCountedObject
{
public:
    virtual Foundation::String getIdentifier() const = 0;
    virtual Foundation::String getDisplayName() const = 0;
    // One run over the shared folders; the progress names the file being indexed.
    virtual void index(IndexingProgress& progress, Foundation::List<Foundation::AutoPtr<Share>> shares) = 0;
};

} // namespace Ombrik::Talveen::Model
