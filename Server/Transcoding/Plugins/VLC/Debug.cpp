/*
 * Makes the "vlc" category; the static's initialiser runs once even when first calls race.
 */
#include "Server/Transcoding/Plugins/VLC/Debug.h"

namespace VLC {

GstDebugCategory* debugCategory()
{
    static GstDebugCategory* category = [] {
        GstDebugCategory* made = nullptr;
        GST_DEBUG_CATEGORY_INIT(made, "vlc", 0, "VLC based components");
        return made;
    }();
    return category;
}

} // namespace VLC
