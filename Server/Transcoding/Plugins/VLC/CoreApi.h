#pragma once

#include <Poco/SharedLibrary.h>

#include <cstddef>
#include <cstdint>

namespace VLC {

// The libvlccore functions the codec wrappers call, looked up by name. Objects, formats, modules,
// blocks and pictures are libvlccore records, opaque here.
struct CoreFunctions
{
    void* (*vlc_object_create)(void* parent, std::size_t size) = nullptr;
    void (*vlc_object_release)(void* object) = nullptr;
    void (*es_format_Init)(void* format, int category, uint32_t codec) = nullptr;
    void (*es_format_Clean)(void* format) = nullptr;
    void* (*module_need)(void* object, const char* capability, const char* name, bool strict) = nullptr;
    void (*module_unneed)(void* object, void* module) = nullptr;
    const char* (*module_get_name)(const void* module, bool longName) = nullptr;
    void* (*vlc_module_load)(void* object, const char* capability, const char* name, bool strict, void* probe,
                             ...) = nullptr;
    void (*vlc_module_unload)(void* module, void* deactivate, ...) = nullptr;
    void* (*block_Alloc)(std::size_t size) = nullptr;
    void* (*picture_NewFromFormat)(const void* videoFormat) = nullptr;
    void* (*picture_Hold)(void* picture) = nullptr;
    void (*picture_Release)(void* picture) = nullptr;

    // The names in lookup order.
    static const char* const names[13];

    // Looks the functions up in the library. A missing required function throws
    // Poco::NotFoundException; a missing picture_Hold or picture_Release takes the replacement.
    void resolve(Poco::SharedLibrary& library, void* (*holdReplacement)(void*), void (*releaseReplacement)(void*));
};

// The function table of one libvlccore layout. Constructing it retains the VLC libraries and
// destroying it releases them; construction throws when the libraries are not loaded or a
// required function is missing.
template <class Structures>
class CoreApi : public CoreFunctions
{
public:
    CoreApi();
    ~CoreApi();
    CoreApi(const CoreApi&) = delete;
    CoreApi& operator=(const CoreApi&) = delete;

    // What stands in for picture_Hold and picture_Release when libvlccore lacks them: in 2.0 the
    // picture's own reference count and release function, in 2.1 and 2.2 nothing.
    static void* holdReplacement(void* picture);
    static void releaseReplacement(void* picture);
};

} // namespace VLC
