/* A libvlccore whose functions exist but do nothing; some may be left out. */
#define VLC_STANDIN_STUB(name) \
    void* name(void) { return 0; }

VLC_STANDIN_STUB(vlc_object_create)
VLC_STANDIN_STUB(vlc_object_release)
VLC_STANDIN_STUB(es_format_Init)
VLC_STANDIN_STUB(es_format_Clean)
VLC_STANDIN_STUB(module_need)
VLC_STANDIN_STUB(module_unneed)
#ifndef VLC_STANDIN_WITHOUT_MODULE_GET_NAME
VLC_STANDIN_STUB(module_get_name)
#endif
VLC_STANDIN_STUB(vlc_module_load)
VLC_STANDIN_STUB(vlc_module_unload)
VLC_STANDIN_STUB(block_Alloc)
VLC_STANDIN_STUB(picture_NewFromFormat)
#ifndef VLC_STANDIN_WITHOUT_PICTURE_HOLD
VLC_STANDIN_STUB(picture_Hold)
VLC_STANDIN_STUB(picture_Release)
#endif
