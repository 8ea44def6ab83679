/*
 * Fills a table of libvlccore function pointers for one record layout and keeps the VLC libraries
 * retained while the table lives. The constructor retains first and then resolves the names; the
 * destructor gives that use back. A library may lack picture_Hold and picture_Release, in which
 * case the layout's static replacements take their slots and callers can use the table without
 * checking.
 */
#include "Server/Transcoding/Plugins/VLC/CoreApi.h"

#include "Server/Transcoding/Plugins/VLC/SharedLibraryManager.h"
#include "Server/Transcoding/Plugins/VLC/Structures.h"

#include <Poco/Exception.h>

namespace VLC {

namespace {

template <class Function>
void lookUp(Poco::SharedLibrary& library, const char* name, Function& function)
{
    // getSymbol throws for a missing name, which ends resolve at the first required function not
    // found.
    function = reinterpret_cast<Function>(library.getSymbol(name));
}

template <class Function>
void lookUpOptional(Poco::SharedLibrary& library, const char* name, Function& function, Function replacement)
{
    function = library.hasSymbol(name) ? reinterpret_cast<Function>(library.getSymbol(name)) : replacement;
}

} // namespace

// resolve picks these by index, so a name moved here must move there too, or a pointer gets the
// address of a function with another signature.
const char* const CoreFunctions::names[13] = {"vlc_object_create", "vlc_object_release", "es_format_Init",
                                              "es_format_Clean",   "module_need",        "module_unneed",
                                              "module_get_name",   "vlc_module_load",    "vlc_module_unload",
                                              "block_Alloc",       "picture_NewFromFormat", "picture_Hold",
                                              "picture_Release"};

void CoreFunctions::resolve(Poco::SharedLibrary& library, void* (*holdReplacement)(void*),
                            void (*releaseReplacement)(void*))
{
    lookUp(library, names[0], vlc_object_create);
    lookUp(library, names[1], vlc_object_release);
    lookUp(library, names[2], es_format_Init);
    lookUp(library, names[3], es_format_Clean);
    lookUp(library, names[4], module_need);
    lookUp(library, names[5], module_unneed);
    lookUp(library, names[6], module_get_name);
    lookUp(library, names[7], vlc_module_load);
    lookUp(library, names[8], vlc_module_unload);
    lookUp(library, names[9], block_Alloc);
    lookUp(library, names[10], picture_NewFromFormat);
    lookUpOptional(library, names[11], picture_Hold, holdReplacement);
    lookUpOptional(library, names[12], picture_Release, releaseReplacement);
}

template <class Structures>
CoreApi<Structures>::CoreApi()
{
    SharedLibraryManager& manager = SharedLibraryManager::getInstance();
    const bool retained = manager.retain();
    try
    {
        resolve(manager.getCoreLibrary(), &CoreApi::holdReplacement, &CoreApi::releaseReplacement);
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor threw, so the use taken
        // above has to be given back here, and only if it was taken.
        if (retained)
            manager.release();
        throw;
    }
}

template <class Structures>
CoreApi<Structures>::~CoreApi()
{
    try
    {
        SharedLibraryManager::getInstance().release();
    }
    catch (const Poco::Exception&)
    {
        // Nothing was retained: the constructor would have thrown.
    }
}

template <class Structures>
void* CoreApi<Structures>::holdReplacement(void* picture)
{
    // The count goes up only for a picture that carries a release function. A null picture is
    // returned as it came, and layouts without a count compile to just the return.
    if constexpr (Structures::hasPictureReferenceCount)
    {
        RecordView record(static_cast<uint8_t*>(picture), Structures::pictureRecordSize);
        if (picture && record.template get<uint32_t>(Structures::pictureRelease) != 0)
            record.template set<int32_t>(Structures::pictureReferenceCount,
                                         record.template get<int32_t>(Structures::pictureReferenceCount) + 1);
    }
    return picture;
}

template <class Structures>
void CoreApi<Structures>::releaseReplacement(void* picture)
{
    // Leaves the count alone and hands the picture to the function stored in its record; with a
    // null function nothing happens.
    if constexpr (Structures::hasPictureReferenceCount)
    {
        if (!picture)
            return;
        RecordView record(static_cast<uint8_t*>(picture), Structures::pictureRecordSize);
        // The release function is a 32-bit pointer of the picture's own record.
        const uintptr_t release = record.template get<uint32_t>(Structures::pictureRelease);
        if (release)
            reinterpret_cast<void (*)(void*)>(release)(picture);
    }
}

// The template's members are defined in this source file, so each layout used elsewhere needs its
// instantiation here; a new layout needs another line.
template class CoreApi<Structures_2_0>;
template class CoreApi<Structures_2_1>;
template class CoreApi<Structures_2_2>;

} // namespace VLC
