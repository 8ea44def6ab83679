#include "Server/Transcoding/Plugins/VLC/Core.h"
#include "Server/Transcoding/Plugins/VLC/CoreApi.h"
#include "Server/Transcoding/Plugins/VLC/Structures.h"

#include <Poco/Exception.h>

#include <atomic>

namespace VLC {

BlockPtr ObjectOwner::newAudioBuffer(Object&, unsigned)
{
    return nullptr;
}

int ObjectOwner::audioFormatUpdate(Object&)
{
    return 0;
}

namespace {

// The core over libvlccore 2.x of one layout. Its records carry 32-bit pointers, so objects can
// be made only in a 32-bit process; elsewhere the core refuses once its functions are found.
template <class Structures>
class CoreImpl : public Core
{
public:
    explicit CoreImpl(Instance&)
    {
        if (sizeof(void*) != 4)
            throw Poco::NotImplementedException("libvlccore 2.x records need a 32-bit process");
    }

    std::unique_ptr<Object> createObject(ObjectKind, const EsFormat&, const EsFormat&, ObjectOwner*) override
    {
        throw Poco::NotImplementedException("libvlccore 2.x records need a 32-bit process");
    }

    BlockPtr allocateBlock(std::size_t) override
    {
        throw Poco::NotImplementedException("libvlccore 2.x records need a 32-bit process");
    }

private:
    // Built first: the libraries stay retained while the core lives.
    CoreApi<Structures> api;
};

std::atomic<CoreFactory> coreFactory{nullptr};

} // namespace

void setCoreFactoryForTesting(CoreFactory factory)
{
    coreFactory.store(factory);
}

std::unique_ptr<Core> makeCore(Instance& instance, int version)
{
    if (CoreFactory factory = coreFactory.load())
        return factory(instance, version);
    switch (version)
    {
    case Structures_2_0::version:
        return std::make_unique<CoreImpl<Structures_2_0>>(instance);
    case Structures_2_1::version:
        return std::make_unique<CoreImpl<Structures_2_1>>(instance);
    case Structures_2_2::version:
        return std::make_unique<CoreImpl<Structures_2_2>>(instance);
    default:
        throw Poco::InvalidArgumentException("unsupported libvlccore version");
    }
}

} // namespace VLC
